#pragma once

// The signing half of the release manifest rules: what the release signer
// writes into a release folder, and what tests use to forge manifests. Not
// linked into the workbench.
//
// A release folder holds, under apps/tarvelo_sign/:
//   latest.json                      the update index naming the newest version
//   X.Y.Z/update-stable.json         the signed envelope of that version
//   X.Y.Z/<installer file name>      the installer the payload names

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "app/UpdateConstants.h"
#include "platform/os/EcdsaP256.h"

// Lowercase hexadecimal SHA-256 of a 64-byte public key X ‖ Y.
QByteArray manifestKeyId(const QByteArray& publicKeyXY);

// One "signatures" entry: the key's id and the canonical Base64 of r ‖ s over
// SHA-256(context ‖ payload). Empty when the library fails.
QJsonObject signManifestPayload(const tv::os::P256PrivateKey& key, const QByteArray& payload,
                                const QByteArray& context = updateSigningContext());

// The envelope {"payload", "schema": 1, "signatures"}, compact.
QByteArray manifestEnvelope(const QByteArray& payload, const QJsonArray& signatures);

// The payload fields of one release.
struct ReleasePayload {
    QString version;
    qint64 revision = 0;
    QString expiresUtc;
    QUrl installerUrl;
    QByteArray installerSha256;  // 32 raw bytes
    qint64 installerSize = 0;
    std::optional<QString> notes;
};

// The payload object of a release, before it is written as compact JSON;
// callers that test the rules change fields of it.
QJsonObject releasePayloadObject(const ReleasePayload& release);
QByteArray compactJson(const QJsonObject& object);

// The update index for one version whose manifest lies at manifestUrl.
QByteArray updateIndexDocument(const QString& version, const QUrl& manifestUrl, const QByteArray& manifestBody);

// What the signer is asked to publish.
struct ReleaseRequest {
    QString root;           // release folder the server serves
    QString base;           // https://HOST:PORT of the server, no path
    QString version;
    qint64 revision = 0;
    QString expiresUtc;
    QString installerPath;
    std::optional<QString> notes;
};

// Copies the installer, writes the signed manifest and then the index (so the
// index never names a manifest that is not there yet), each through a save
// file. The manifest is checked with the manifest rules against the key's own
// public key before anything is written. False with error set on any failure;
// written lists the files written, relative to the root.
bool publishRelease(const ReleaseRequest& request, const tv::os::P256PrivateKey& key, QString& error,
                    QStringList& written);
