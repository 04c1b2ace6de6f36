/*
 * Authenticates a release manifest, then turns its payload into an UpdateManifest.
 * parseSignedManifest unwraps the JSON envelope, has verifyManifestSignature check the decoded
 * payload bytes against the key list, and only then parses those same bytes as JSON. The fields
 * are first read leniently, a missing or mistyped one becoming empty or zero, and the rules after
 * that turn such values down. A failed rule ends in nullopt without saying which one it was.
 */
#include "app/AppUpdate.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <string_view>

#include "app/UpdateConstants.h"
#include "platform/os/EcdsaP256.h"

namespace {

// Borrows the bytes without copying, so the array must outlive the view.
std::string_view view(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The number 1 passes, also when written 1.0; the string "1" and true do not.
bool isNumberOne(const QJsonValue& value) { return value.isDouble() && value.toDouble() == 1.0; }

// The object of a JSON text; invalid JSON or another top-level type gives an
// empty object, which then fails the first field rule.
QJsonObject jsonObject(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }

}  // namespace

bool AppUpdate::verifyManifestSignature(const QByteArray& payload, const QJsonArray& signatures, const QByteArray& trustedKeys) {
    if (signatures.isEmpty() || signatures.size() > kManifestMaxSignatures) return false;
    const QByteArray digest = QCryptographicHash::hash(updateSigningContext() + payload, QCryptographicHash::Sha256);

    for (const QByteArray& keyText : trustedKeys.split(',')) {
        // Splitting an empty key list yields one empty text, which is skipped here, so a build
        // without keys accepts no signature.
        if (keyText.size() != 128) continue;
        const QByteArray key = QByteArray::fromHex(keyText);
        const QByteArray keyId = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
        for (const QJsonValue& entryValue : signatures) {
            const QJsonObject entry = entryValue.toObject();
            // The id is the lowercase hexadecimal SHA-256 of the raw key bytes. It only picks
            // which key to try; an entry with uppercase digits matches none.
            if (entry.value(QLatin1String("keyId")).toString().toLatin1() != keyId) continue;
            const QByteArray signature = decodeCanonicalBase64(entry.value(QLatin1String("signature")));
            // fromHex skips characters that are not hexadecimal, so a 128-character text can still
            // give a short key; hence the size check on the decoded bytes.
            if (key.size() != tv::os::kP256PublicKeyBytes || signature.size() != tv::os::kP256SignatureBytes) {
                continue;
            }
            // A key the library cannot import fails this entry only; the
            // next entry or key may still verify.
            if (tv::os::verifyP256Signature(view(key), view(digest), view(signature))) return true;
        }
    }
    return false;
}

std::optional<UpdateManifest> AppUpdate::parseSignedManifest(const QByteArray& body, const QByteArray& trustedKeys,
                                                  const QDateTime& nowUtc) {
    if (body.size() > kUpdateMetadataMaxBytes) return std::nullopt;
    const QJsonObject envelope = jsonObject(body);
    if (!isNumberOne(envelope.value(QLatin1String("schema")))) return std::nullopt;
    const QByteArray payload = decodeCanonicalBase64(envelope.value(QLatin1String("payload")));
    if (payload.isEmpty() || payload.size() > kManifestPayloadMaxBytes) return std::nullopt;
    // Signatures that are missing or not an array arrive as an empty list, which is refused.
    if (!verifyManifestSignature(payload, envelope.value(QLatin1String("signatures")).toArray(), trustedKeys)) {
        return std::nullopt;
    }

    // Only signed bytes are read from here on.
    const QJsonObject fields = jsonObject(payload);
    const QString sha256Text = fields.value(QLatin1String("sha256")).toString();
    const QString expiresText = fields.value(QLatin1String("expiresUtc")).toString();
    UpdateManifest manifest;
    // A missing, non-numeric or fractional revision becomes 0 and fails the lower bound of 1
    // below.
    manifest.revision = fields.value(QLatin1String("revision")).toInteger(0);
    manifest.version = parseVersion(fields.value(QLatin1String("version")).toString());
    manifest.url = parseSecureUrl(fields.value(QLatin1String("url")).toString());
    // Meaningful only once isSha256Hex has accepted the text below, since fromHex drops invalid
    // characters silently.
    manifest.sha256 = QByteArray::fromHex(sha256Text.toLatin1());
    manifest.size = fields.value(QLatin1String("size")).toInteger(0);
    // Overlong notes are cut, not refused.
    manifest.notes = fields.value(QLatin1String("notes")).toString().left(kManifestNotesMaxUnits);
    manifest.expiresUtc = QDateTime::fromString(expiresText, Qt::ISODate);
    // Hashes the payload exactly as signed, not re-serialised JSON, so checkAndRecordTrust can
    // tell apart two payloads that carry the same revision.
    manifest.payloadSha256 =
        QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex());

    if (!isNumberOne(fields.value(QLatin1String("schema")))) return std::nullopt;
    if (fields.value(QLatin1String("product")).toString() != QLatin1String(kUpdateProductName)) return std::nullopt;
    if (fields.value(QLatin1String("platform")).toString() != QLatin1String(kUpdatePlatformKey)) return std::nullopt;
    if (manifest.version.isNull()) return std::nullopt;
    if (manifest.url.isEmpty() || !isSha256Hex(sha256Text) || manifest.size < 1 ||
        manifest.size > kInstallerMaxBytes || !manifest.expiresUtc.isValid()) {
        return std::nullopt;
    }
    // One spelling only: no fractions, no offset other than "Z", seconds present.
    if (manifest.expiresUtc.toUTC().toString(Qt::ISODate) != expiresText) return std::nullopt;
    if (manifest.revision < 1 || manifest.revision > kManifestMaxRevision) return std::nullopt;
    // The expiry second itself is already too late: a manifest expiring at 12:00:00Z is refused at
    // 12:00:00Z.
    if (!(nowUtc < manifest.expiresUtc)) return std::nullopt;
    return manifest;
}
