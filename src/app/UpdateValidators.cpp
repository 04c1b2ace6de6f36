/*
 * Strict text checks shared by the manifest and trust code. A refusal is an empty value or false,
 * so a caller cannot tell an empty input from a bad one.
 */
#include <QRegularExpression>

#include "app/AppUpdate.h"

// For the single byte "A" only "QQ==" passes; "QQ" and "QR==" are refused because encoding that
// byte does not give them back.
QByteArray AppUpdate::decodeCanonicalBase64(const QJsonValue& value) {
    const QByteArray text = value.toString().toLatin1();
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return {};
    // Decoders forgive missing padding and stray trailing bits; one signed
    // text must have one spelling, so the text must be what encoding writes.
    if (decoded.decoded.toBase64() != text) return {};
    return decoded.decoded;
}

QVersionNumber AppUpdate::parseVersion(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("\\A(0|[1-9][0-9]{0,4})\\.(0|[1-9][0-9]{0,4})\\.(0|[1-9][0-9]{0,4})\\z"));
    if (!pattern.match(text).hasMatch()) return {};
    const QVersionNumber version = QVersionNumber::fromString(text);
    for (int part : version.segments()) {
        // The pattern allows five digits, so 70000 gets this far and is refused here.
        if (part > 65535) return {};
    }
    return version;
}

QUrl AppUpdate::parseSecureUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host(QUrl::FullyDecoded).isEmpty() ||
        !url.userInfo().isEmpty() || url.hasFragment()) {
        return {};
    }
    return url;
}

bool AppUpdate::isSha256Hex(const QString& text) {
    // \z, unlike $, does not tolerate a line feed after the last digit.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return pattern.match(text).hasMatch();
}
