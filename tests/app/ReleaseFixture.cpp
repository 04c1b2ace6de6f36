/*
 * Supplies release tests with signing keys, a valid manifest payload, its signed envelope and a
 * local HTTPS server. The two signing keys are created on first use and stay the same for the
 * whole process, so a signature and a public key fetched later still match. Each server start
 * makes a new self-signed certificate, writes it with its key to files for the server, and adds it
 * to Qt's default TLS configuration. That default is shared by the whole process, so a later
 * server start replaces the certificate added for an earlier one.
 */
#include "ReleaseFixture.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <memory>
#include <stdexcept>

#include "ReleaseSigning.h"
#include "app/AppUpdate.h"

namespace tvtest {

namespace {

std::unique_ptr<tv::os::P256PrivateKey> mustGenerate() {
    auto key = tv::os::P256PrivateKey::generate();
    if (!key) throw std::runtime_error("P-256 key generation failed");
    return key;
}

// The BIO keeps ownership of the memory, which has no terminating zero; the copy made with an
// explicit length outlives it.
QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(length));
}

// The certificate is given as both issuer and subject because it signs itself. X509_add_ext stores
// a copy, so the extension is freed here.
void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("certificate extension failed");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

const tv::os::P256PrivateKey& trustedSigningKey() {
    static const std::unique_ptr<tv::os::P256PrivateKey> key = mustGenerate();
    return *key;
}

const tv::os::P256PrivateKey& otherSigningKey() {
    static const std::unique_ptr<tv::os::P256PrivateKey> key = mustGenerate();
    return *key;
}

QByteArray publicKeyHex(const tv::os::P256PrivateKey& key) { return QByteArray::fromStdString(key.publicKeyXY()).toHex(); }

// A fixed time before the 2030 expiry in validPayloadObject, so that payload does not expire as
// the real clock moves on.
QDateTime manifestTestNow() { return QDateTime::fromString(QStringLiteral("2026-12-12T12:00:00Z"), Qt::ISODate); }

QJsonObject validPayloadObject() {
    ReleasePayload release;
    release.version = QStringLiteral("1.2.0");
    release.revision = 7;
    release.expiresUtc = QStringLiteral("2030-01-01T00:00:00Z");
    release.installerUrl = QUrl(QStringLiteral("https://127.0.0.1:8443/apps/tarvelo_sign/1.2.0/TarveloSetup.exe"));
    // Hash and size describe the same content, the 9 bytes of "installer"; change them together.
    release.installerSha256 = QCryptographicHash::hash("installer", QCryptographicHash::Sha256);
    release.installerSize = 9;
    release.notes = QStringLiteral("修复若干问题");
    return releasePayloadObject(release);
}

QByteArray signedEnvelope(const QByteArray& payload) {
    return manifestEnvelope(payload, QJsonArray{signManifestPayload(trustedSigningKey(), payload)});
}

LoopbackCertificate makeLoopbackCertificate() {
    const std::unique_ptr<tv::os::P256PrivateKey> key = mustGenerate();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial below 2^63, so its encoded integer fits in eight bytes
    // without a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate.get()));
    BN_free(serialNumber);
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate.get(), 2);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key->handle());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(certificate.get(), name);
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    // Clients check a numeric host against an IP entry, not a DNS one.
    addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1");
    // Comes last because the signature covers all fields and extensions set above.
    if (X509_sign(certificate.get(), key->handle(), EVP_sha256()) <= 0) {
        throw std::runtime_error("certificate signing failed");
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), certificate.get());
    return {bioBytes(bio.get()), QByteArray::fromStdString(key->toPem())};
}

// Returns the server's base URL, or an empty string if a file cannot be written, the process does
// not start or its first line is not the expected one.
QString startReleaseServer(QProcess& process, const QString& serverPath, const QString& root, const QString& certDir) {
    const LoopbackCertificate tls = makeLoopbackCertificate();
    const QString certificate = certDir + QStringLiteral("/tls.crt");
    const QString key = certDir + QStringLiteral("/tls.key");
    for (const auto& [path, bytes] : {std::pair{certificate, tls.certificatePem}, std::pair{key, tls.keyPem}}) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    }
    // Only this server's certificate: every server's is named 127.0.0.1, and
    // an older one of that name would be picked to check the new one.
    static const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration config = original;
    config.addCaCertificates(QSslCertificate::fromData(tls.certificatePem));
    QSslConfiguration::setDefaultConfiguration(config);

    process.setProgram(serverPath);
    // Port 0 lets the system choose a free port; the server's first line tells which.
    process.setArguments({QStringLiteral("--root"), root, QStringLiteral("--cert"), certificate, QStringLiteral("--key"),
                          key, QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted(10000)) return {};
    // Waits for a whole line, as output may come in pieces. After 10 s of silence or the server's
    // exit, the prefix check below rejects what is there.
    while (!process.canReadLine() && process.waitForReadyRead(10000)) {
    }
    const QByteArray first = process.readLine().trimmed();
    if (!first.startsWith("listening https://127.0.0.1:")) return {};
    // sizeof counts the terminating zero, so 11 - 1 skips the 10 characters of "listening " and
    // leaves the URL.
    return QString::fromLatin1(first.mid(static_cast<qsizetype>(sizeof "listening ") - 1));
}

}  // namespace tvtest
