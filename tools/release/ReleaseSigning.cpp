/*
 * Turns a release request into the three files of a release folder. publishRelease checks the
 * request, streams the installer into a pending save file while hashing it, puts the hash and size
 * into a compact JSON payload, signs that and wraps it in an envelope. The envelope must pass
 * AppUpdate's own parser before the installer, the manifest and the index are committed, in that
 * order. The smaller functions build one JSON layer each and keep no state between calls; failures
 * travel back as an error text, a null pointer or an empty object.
 */
#include "ReleaseSigning.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <memory>
#include <string_view>

#include "app/AppUpdate.h"

namespace {

// The view borrows the array's memory, so the array must outlive it and stay unchanged meanwhile.
std::string_view view(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The length is passed explicitly because keys and signatures are binary and may contain zero
// bytes.
QByteArray bytesOf(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

bool saveFile(const QString& path, const QByteArray& bytes, QString& error) {
    QSaveFile file(path);
    // The data goes to a temporary file that replaces path in commit(). If an earlier step fails,
    // the destructor drops the temporary file and a previous file at path stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Streams the installer into a save file in the release folder, hashing what
// it copies, so a large installer never sits in memory whole. The copy is
// committed by the caller once the manifest that names it is ready.
std::unique_ptr<QSaveFile> copyInstaller(QFile& in, const QString& to, QByteArray& sha256, qint64& size,
                                         QString& error) {
    // Held by pointer because a QSaveFile can be neither copied nor moved, yet must reach the
    // caller uncommitted. Each early return destroys it, which discards the partial copy.
    auto out = std::make_unique<QSaveFile>(to);
    if (!out->open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(to, out->errorString());
        return nullptr;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    size = 0;
    QByteArray chunk;
    // Reads 1 MiB at a time. read() returns an empty array both at the end of the file and on an
    // error, so the loop's end alone proves nothing; in.error() is checked afterwards.
    while (!(chunk = in.read(1 << 20)).isEmpty()) {
        size += chunk.size();
        // Tested before the chunk is hashed or written, so the copy never grows past the limit. A
        // file of exactly kInstallerMaxBytes passes.
        if (size > kInstallerMaxBytes) {
            error = QStringLiteral("the installer is larger than %1 bytes").arg(kInstallerMaxBytes);
            return nullptr;
        }
        hash.addData(chunk);
        if (out->write(chunk) != chunk.size()) {
            error = QStringLiteral("cannot write %1: %2").arg(to, out->errorString());
            return nullptr;
        }
    }
    if (in.error() != QFileDevice::NoError || size < 1) {
        error = QStringLiteral("the installer %1 is empty or unreadable").arg(in.fileName());
        return nullptr;
    }
    sha256 = hash.result();
    return out;
}

}  // namespace

QByteArray manifestKeyId(const QByteArray& publicKeyXY) {
    return QCryptographicHash::hash(publicKeyXY, QCryptographicHash::Sha256).toHex();
}

QJsonObject signManifestPayload(const tv::os::P256PrivateKey& key, const QByteArray& payload,
                                const QByteArray& context) {
    // The context is hashed in front of the payload, so a signature made for one context does not
    // verify under another. Whoever verifies must prepend the same bytes.
    const QByteArray digest = QCryptographicHash::hash(context + payload, QCryptographicHash::Sha256);
    const QByteArray signature = bytesOf(key.signDigest(view(digest)));
    const QByteArray publicKey = bytesOf(key.publicKeyXY());
    // An empty object stands for failure; publishRelease tests for it with isEmpty().
    if (signature.isEmpty() || publicKey.isEmpty()) return {};
    QJsonObject entry;
    entry.insert(QLatin1String("keyId"), QString::fromLatin1(manifestKeyId(publicKey)));
    entry.insert(QLatin1String("signature"), QString::fromLatin1(signature.toBase64()));
    return entry;
}

// QJsonObject keeps its keys sorted, so the order of the insert calls has no effect on the bytes
// produced.
QByteArray compactJson(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QByteArray manifestEnvelope(const QByteArray& payload, const QJsonArray& signatures) {
    QJsonObject envelope;
    envelope.insert(QLatin1String("schema"), 1);
    // Base64 carries the exact bytes that were signed, so a reader can check the signature without
    // rebuilding the JSON.
    envelope.insert(QLatin1String("payload"), QString::fromLatin1(payload.toBase64()));
    envelope.insert(QLatin1String("signatures"), signatures);
    return compactJson(envelope);
}

QJsonObject releasePayloadObject(const ReleasePayload& release) {
    QJsonObject payload;
    payload.insert(QLatin1String("schema"), 1);
    payload.insert(QLatin1String("product"), QLatin1String(kUpdateProductName));
    payload.insert(QLatin1String("platform"), QLatin1String(kUpdatePlatformKey));
    payload.insert(QLatin1String("version"), release.version);
    // Fully encoded, so a file name with a space, "My App.exe", appears as "My%20App.exe".
    payload.insert(QLatin1String("url"), release.installerUrl.toString(QUrl::FullyEncoded));
    payload.insert(QLatin1String("sha256"), QString::fromLatin1(release.installerSha256.toHex()));
    payload.insert(QLatin1String("size"), QJsonValue(release.installerSize));
    if (release.notes) payload.insert(QLatin1String("notes"), *release.notes);
    payload.insert(QLatin1String("expiresUtc"), release.expiresUtc);
    payload.insert(QLatin1String("revision"), QJsonValue(release.revision));
    return payload;
}

QByteArray updateIndexDocument(const QString& version, const QUrl& manifestUrl, const QByteArray& manifestBody) {
    QJsonObject entry;
    entry.insert(QLatin1String("fileName"), QLatin1String(kUpdateManifestFileName));
    entry.insert(QLatin1String("url"), manifestUrl.toString(QUrl::FullyEncoded));
    // Size and hash cover the whole envelope, not the payload inside it, so manifestBody must be
    // byte for byte what is saved as the manifest.
    entry.insert(QLatin1String("size"), QJsonValue(static_cast<qint64>(manifestBody.size())));
    entry.insert(QLatin1String("sha256"),
                 QString::fromLatin1(QCryptographicHash::hash(manifestBody, QCryptographicHash::Sha256).toHex()));
    QJsonObject files;
    files.insert(QLatin1String(kUpdatePlatformKey), entry);
    QJsonObject index;
    index.insert(QLatin1String("schemaVersion"), 1);
    index.insert(QLatin1String("appId"), QLatin1String(kUpdateAppId));
    index.insert(QLatin1String("channel"), QLatin1String(kUpdateChannel));
    index.insert(QLatin1String("latestVersion"), version);
    index.insert(QLatin1String("files"), files);
    return compactJson(index);
}

bool publishRelease(const ReleaseRequest& request, const tv::os::P256PrivateKey& key, QString& error,
                    QStringList& written) {
    // Refuse what the updater would refuse, before anything is written.
    const QUrl base = AppUpdate::parseSecureUrl(request.base);
    // setPath() replaces the path of base further down, so a path given here would be lost; a lone
    // "/" is harmless and accepted.
    if (base.isEmpty() || !(base.path().isEmpty() || base.path() == QLatin1String("/")) || base.hasQuery()) {
        error = QStringLiteral("--base must be https://HOST[:PORT] without user info, path, query or fragment");
        return false;
    }
    if (AppUpdate::parseVersion(request.version).isNull()) {
        error = QStringLiteral("--version must be X.Y.Z, each part 0 to 65535 without leading zeros");
        return false;
    }
    if (request.revision < 1 || request.revision > kManifestMaxRevision) {
        error = QStringLiteral("--revision must lie in 1 to %1").arg(kManifestMaxRevision);
        return false;
    }
    const QDateTime expires = QDateTime::fromString(request.expiresUtc, Qt::ISODate);
    // The text goes into the payload as given, so it must already have the one accepted form.
    // Formatting the parsed time again and comparing enforces that: "2030-01-01T02:00:00+02:00"
    // parses, but comes back as "2030-01-01T00:00:00Z" and is refused.
    if (!expires.isValid() || expires.toUTC().toString(Qt::ISODate) != request.expiresUtc) {
        error = QStringLiteral("--expires must read YYYY-MM-DDTHH:MM:SSZ");
        return false;
    }
    if (!(QDateTime::currentDateTimeUtc() < expires)) {
        error = QStringLiteral("--expires lies in the past");
        return false;
    }
    const QString installerName = QFileInfo(request.installerPath).fileName();
    // The name is empty when the path ends in a slash. The manifest's name is refused because both
    // files share the version folder and the manifest, written later, would replace the installer.
    if (installerName.isEmpty() || installerName == QLatin1String(kUpdateManifestFileName) ||
        installerName.startsWith(QLatin1Char('.'))) {
        error = QStringLiteral("the installer needs a plain file name other than %1")
                    .arg(QLatin1String(kUpdateManifestFileName));
        return false;
    }

    QFile installer(request.installerPath);
    // Opened before any folder is made, so an unreadable installer leaves the release folder
    // untouched.
    if (!installer.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the installer %1: %2").arg(request.installerPath, installer.errorString());
        return false;
    }

    const QString appFolder = QStringLiteral("apps/%1").arg(QLatin1String(kUpdateAppId));
    const QString versionFolder = appFolder + QLatin1Char('/') + request.version;
    if (!QDir(request.root).mkpath(versionFolder)) {
        error = QStringLiteral("cannot create %1 in %2").arg(versionFolder, request.root);
        return false;
    }
    const QDir root(request.root);

    ReleasePayload release;
    release.version = request.version;
    release.revision = request.revision;
    release.expiresUtc = request.expiresUtc;
    release.notes = request.notes;
    release.installerUrl = base;
    // setPath() takes the name as decoded text, so a "%" or "#" in it is a literal character and
    // gets encoded when the URL is written out.
    release.installerUrl.setPath(QLatin1Char('/') + versionFolder + QLatin1Char('/') + installerName);
    const QString installerRelative = versionFolder + QLatin1Char('/') + installerName;
    // The payload needs the hash and size, so the copying comes first. The copy stays pending
    // until commit() below; every return before that discards it.
    const std::unique_ptr<QSaveFile> installerCopy = copyInstaller(
        installer, root.filePath(installerRelative), release.installerSha256, release.installerSize, error);
    if (!installerCopy) return false;

    const QByteArray payload = compactJson(releasePayloadObject(release));
    if (payload.size() > kManifestPayloadMaxBytes) {
        error = QStringLiteral("the payload has %1 bytes, more than %2 (shorten the notes)")
                    .arg(payload.size())
                    .arg(kManifestPayloadMaxBytes);
        return false;
    }
    const QJsonObject signature = signManifestPayload(key, payload);
    if (signature.isEmpty()) {
        error = QStringLiteral("signing failed");
        return false;
    }
    const QByteArray manifest = manifestEnvelope(payload, QJsonArray{signature});
    const QByteArray ownKey = QByteArray::fromStdString(key.publicKeyXY()).toHex();
    // Checked against the signer's own public key rather than the built-in list, so a release can
    // be signed for a build that has a different list.
    if (!AppUpdate::parseSignedManifest(manifest, ownKey, QDateTime::currentDateTimeUtc())) {
        error = QStringLiteral("the signed manifest does not pass the manifest rules");
        return false;
    }
    // The installer goes first, so that a manifest in place never names an installer that is not
    // there yet.
    if (!installerCopy->commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(installerRelative, installerCopy->errorString());
        return false;
    }
    written << installerRelative;

    QUrl indexUrl = base;
    indexUrl.setPath(QLatin1String(kUpdateIndexPath));
    // Resolving replaces the last segment of the index path: an index at /a/latest.json and
    // version 1.2.3 give /a/1.2.3/ plus the manifest name. kUpdateIndexPath must therefore lie
    // directly in the app folder used for the files, or the URL and the written manifest part
    // ways.
    const QUrl manifestUrl =
        indexUrl.resolved(QUrl(request.version + QLatin1Char('/') + QLatin1String(kUpdateManifestFileName)));
    const QString manifestRelative = versionFolder + QLatin1Char('/') + QLatin1String(kUpdateManifestFileName);
    if (!saveFile(root.filePath(manifestRelative), manifest, error)) return false;
    written << manifestRelative;
    const QString indexRelative = appFolder + QStringLiteral("/latest.json");
    // Replacing the index is the step that announces the release. If an earlier step fails, the
    // previous latest.json still stands and names the version it named before.
    if (!saveFile(root.filePath(indexRelative), updateIndexDocument(request.version, manifestUrl, manifest), error)) {
        return false;
    }
    written << indexRelative;
    return true;
}
