#pragma once

// Keys, certificates and forged manifests for the updater's tests. Keys are
// generated at run time; none is ever stored in the tree.

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include "platform/os/EcdsaP256.h"

namespace tvtest {

// Two signing keys generated once per test process: the trusted one and a
// stranger.
const tv::os::P256PrivateKey& trustedSigningKey();
const tv::os::P256PrivateKey& otherSigningKey();
// Hexadecimal X ‖ Y of a key, as the trusted key list holds it.
QByteArray publicKeyHex(const tv::os::P256PrivateKey& key);

// The "now" of the manifest tests, well before the default expiry.
QDateTime manifestTestNow();

// A payload that passes every rule at manifestTestNow().
QJsonObject validPayloadObject();

// An envelope around payload with one signature by the trusted key.
QByteArray signedEnvelope(const QByteArray& payload);

// A self-signed certificate for 127.0.0.1 and its private key, both PEM.
struct LoopbackCertificate {
    QByteArray certificatePem;
    QByteArray keyPem;
};
LoopbackCertificate makeLoopbackCertificate();

// Starts the release server of the tools (serverPath) over root, with a fresh
// certificate for 127.0.0.1 written into certDir, which this process alone
// trusts from now on. Returns the server's "https://127.0.0.1:PORT", empty
// when it did not start.
QString startReleaseServer(QProcess& process, const QString& serverPath, const QString& root, const QString& certDir);

}  // namespace tvtest
