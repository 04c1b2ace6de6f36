/*
 * Keeps the highest accepted revision, with its version and payload digest, in a small JSON file
 * and measures each new manifest against it. checkAndRecordTrust reads the record, refuses a step
 * back and lets writeTrustRecord store a step forward. A failed write counts as a refusal, so a
 * new revision passes only once it is recorded.
 */
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "app/UpdateConstants.h"
#include "app/AppUpdate.h"
#include "platform/os/NoFollowFile.h"

namespace {

// The record through QSaveFile, so a failed write leaves the old file whole.
bool writeTrustRecord(const UpdateManifest& manifest, const QString& path) {
    QJsonObject record;
    // An integer value, so a revision near 2^53 is written digit for digit.
    record.insert(QLatin1String("revision"), QJsonValue(static_cast<qint64>(manifest.revision)));
    record.insert(QLatin1String("version"), manifest.version.toString());
    record.insert(QLatin1String("payloadSha256"), manifest.payloadSha256);
    const QByteArray bytes = QJsonDocument(record).toJson(QJsonDocument::Compact);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace

bool AppUpdate::checkAndRecordTrust(const UpdateManifest& manifest, const QString& trustFilePath) {
    using tv::os::NoFollowReadStatus;
    const tv::os::NoFollowRead read =
        tv::os::readRegularFileNoFollow(QFile::encodeName(trustFilePath).toStdString(), kTrustFileMaxBytes);
    // Only a missing file starts a new record; a read that fails in another way refuses, and the
    // file is left as it is.
    if (read.status == NoFollowReadStatus::Missing) return writeTrustRecord(manifest, trustFilePath);
    if (read.status != NoFollowReadStatus::Ok) return false;

    const QJsonObject stored =
        QJsonDocument::fromJson(QByteArray::fromStdString(read.bytes)).object();
    // Broken JSON gives an empty object, so the revision reads as 0 and the range check refuses
    // it.
    const qint64 storedRevision = stored.value(QLatin1String("revision")).toInteger(0);
    const QString storedDigest = stored.value(QLatin1String("payloadSha256")).toString();
    const QVersionNumber storedVersion = parseVersion(stored.value(QLatin1String("version")).toString());
    // Revision and version must both not fall: with revision 7 and version 1.1.2 stored, revision
    // 8 with version 1.1.1 is refused.
    if (storedRevision < 1 || storedRevision > kManifestMaxRevision || !isSha256Hex(storedDigest) ||
        storedVersion.isNull() || manifest.revision < storedRevision || manifest.version < storedVersion) {
        return false;
    }
    if (manifest.revision > storedRevision) return writeTrustRecord(manifest, trustFilePath);
    // An equal revision leaves the file untouched.
    return manifest.version == storedVersion && manifest.payloadSha256 == storedDigest;
}
