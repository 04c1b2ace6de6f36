#pragma once

// The rules that make a release manifest authentic and acceptable: the signed
// envelope, canonical Base64, the ECDSA P-256 check over the context-prefixed
// payload, the payload limits, the anti-rollback trust file and the three small
// validators the index and the settings share.
//
// Everything here is a pure function of its arguments except the trust file.
// A refusal is a null or empty result and never shows a message; the caller
// reports it. The functions live in the namespace AppUpdate so that callers
// already write AppUpdate::parseVersion; they become static members when the
// updater class takes that name.

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QVersionNumber>
#include <optional>

// An accepted manifest payload.
struct UpdateManifest {
    QVersionNumber version;
    QUrl url;             // the installer, https
    QByteArray sha256;    // the installer's digest, 32 raw bytes
    qint64 size = 0;      // the installer's length in bytes, 1 to 2^30
    QString notes;        // at most 3000 UTF-16 units
    QDateTime expiresUtc;
    qint64 revision = 0;  // 1 to 2^53 - 1
    QString payloadSha256;  // 64 lowercase hexadecimal characters of the exact payload bytes
};

namespace AppUpdate {

// The envelope body (at most 65536 bytes) checked against the trusted key list
// (comma-separated hexadecimal X ‖ Y texts) at the given UTC time; none when
// any rule fails.
std::optional<UpdateManifest> parseSignedManifest(const QByteArray& body, const QByteArray& trustedKeys,
                                                  const QDateTime& nowUtc);

// True when one of the 1 to 4 entries is a valid signature, by a trusted key,
// of the SHA-256 of the signing context followed by the payload.
bool verifyManifestSignature(const QByteArray& payload, const QJsonArray& signatures,
                             const QByteArray& trustedKeys);

// The bytes of a standard-alphabet Base64 string with its padding and zero
// trailing bits, written exactly as the encoder writes it; empty otherwise.
QByteArray decodeCanonicalBase64(const QJsonValue& value);

// x.y.z, each part 0 to 65535 without leading zeros, sign or suffix; null otherwise.
QVersionNumber parseVersion(const QString& text);

// A valid https URL with a host and without user info or fragment; empty otherwise.
QUrl parseSecureUrl(const QString& text);

// Exactly 64 lowercase hexadecimal characters.
bool isSha256Hex(const QString& text);

// The anti-rollback check of an installed copy against its trust file (at
// most 4096 bytes, never a symbolic link). Creates the file for the first
// manifest and advances it for a higher revision; the same revision passes
// only with the very same version and payload. A file that cannot be read or
// trusted refuses every manifest until it is removed.
bool checkAndRecordTrust(const UpdateManifest& manifest, const QString& trustFilePath);

}  // namespace AppUpdate
