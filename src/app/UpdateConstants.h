#pragma once

// Values the updater, the release signer and the release server share. The
// three build-time values come from CMake cache values (src/app/CMakeLists.txt).

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The platform entry of the index and the "platform" of a manifest payload.
// A Linux build must never accept a release made for Windows.
inline constexpr char kUpdatePlatformKey[] = "linux-x64";
inline constexpr char kUpdateProductName[] = "Tarvelo";
inline constexpr char kUpdateAppId[] = "tarvelo_sign";
inline constexpr char kUpdateChannel[] = "stable";
inline constexpr char kUpdateIndexPath[] = "/apps/tarvelo_sign/latest.json";
inline constexpr char kUpdateManifestFileName[] = "update-stable.json";

inline constexpr qsizetype kUpdateMetadataMaxBytes = 65536;  // index and manifest bodies
inline constexpr qsizetype kManifestPayloadMaxBytes = 32768;
inline constexpr qsizetype kManifestMaxSignatures = 4;
inline constexpr qint64 kInstallerMaxBytes = 1073741824;        // 2^30
inline constexpr qint64 kManifestMaxRevision = 9007199254740991;  // 2^53 - 1, exact in a JSON double
inline constexpr qsizetype kManifestNotesMaxUnits = 3000;        // UTF-16 units
inline constexpr qsizetype kTrustFileMaxBytes = 4096;
inline constexpr qsizetype kSigningContextBytes = 29;

// The text prefixed to a payload before hashing, so that a signature made by
// the same key for anything else cannot pass: 29 ASCII bytes ending in a line
// feed.
QByteArray updateSigningContext();
// The build's trusted manifest keys: comma-separated hexadecimal X ‖ Y texts.
// Empty in a build without an update service.
QByteArray builtInTrustedKeys();
// The build's index URL text; empty in a build without an update service.
QString builtInIndexUrl();
// The version the program gives itself ("1.1.2"), the one updates compare with.
QString runningVersionText();

inline constexpr char kInstallerFileName[] = "TarveloSetup.exe";
inline constexpr char kInstallerUpdateArgument[] = "/UPDATE";
inline constexpr char kUpdateSettingsFileName[] = "update-settings.ini";
inline constexpr char kUpdateTrustFileName[] = "update-trust.json";
inline constexpr char kUpdateWorkspaceFileName[] = "update-workspace.json";
inline constexpr char kUpdateCacheFolderName[] = "update-cache";
inline constexpr qint64 kUpdateWorkspaceMaxBytes = 65536;
