/*
 * Checks which signed manifests AppUpdate::parseSignedManifest accepts and which it refuses. The
 * helpers start from one valid payload, change one thing, sign the bytes and wrap them in an
 * envelope, so that a verdict can be traced to that change. Payload fields are changed before
 * signing and envelope fields after it, so the signature still fits unless the payload text or the
 * signatures themselves are replaced. The tests share one trusted key and one fixed "now", and the
 * tables pair each case with the expected verdict.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <functional>
#include <random>

#include "ReleaseFixture.h"
#include "ReleaseSigning.h"
#include "app/UpdateConstants.h"
#include "app/AppUpdate.h"

namespace {

using tvtest::manifestTestNow;
using tvtest::otherSigningKey;
using tvtest::signedEnvelope;
using tvtest::trustedSigningKey;
using tvtest::validPayloadObject;

// One key is 128 hexadecimal characters and already makes a complete key list; further keys are
// joined to it with commas.
QByteArray trustedKeys() { return tvtest::publicKeyHex(trustedSigningKey()); }

// An empty result stands for every kind of refusal and gives no reason, so a case proves its rule
// only if nothing else in the body is wrong.
std::optional<UpdateManifest> parse(const QByteArray& body) {
    return AppUpdate::parseSignedManifest(body, trustedKeys(), manifestTestNow());
}

// The default payload with one field replaced (or removed, with an undefined value).
QByteArray payloadWith(const QString& key, const QJsonValue& value) {
    QJsonObject payload = validPayloadObject();
    // Undefined is how a case asks for a missing field. A null value would stay in the payload as
    // a JSON null, which is something else.
    if (value.isUndefined()) {
        payload.remove(key);
    } else {
        payload.insert(key, value);
    }
    return compactJson(payload);
}

// The default payload grown to exactly size bytes by an ignored key.
QByteArray payloadOfSize(qsizetype size) {
    // Measures the payload with an empty pad, then fills pad with the difference. Each x is one
    // byte in the JSON, so the sum comes out exactly; size must not be below the measured base.
    // The 32768 bytes of the largest case become 43692 Base64 characters, which leaves the
    // envelope well under its own limit of 65536.
    QJsonObject payload = validPayloadObject();
    payload.insert(QStringLiteral("pad"), QString());
    const qsizetype base = compactJson(payload).size();
    payload.insert(QStringLiteral("pad"), QString(size - base, QLatin1Char('x')));
    const QByteArray bytes = compactJson(payload);
    EXPECT_EQ(bytes.size(), size);
    return bytes;
}

// Takes the keyId and the raw signature bytes separately, so a case can combine parts that do not
// belong together or give a signature the wrong length.
QJsonObject entry(const QString& keyId, const QByteArray& signature) {
    return QJsonObject{{QStringLiteral("keyId"), keyId},
                       {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}};
}

QJsonObject validEntry(const QByteArray& payload) { return signManifestPayload(trustedSigningKey(), payload); }

// An entry whose keyId names no trusted key.
QJsonObject strangerEntry(const QByteArray& payload, int n) {
    // The id is replaced by the SHA-256 of n in lowercase hexadecimal: it has the form of a real
    // id, and different n give different ids, so several such entries can stand in one envelope.
    QJsonObject e = signManifestPayload(otherSigningKey(), payload);
    e.insert(QStringLiteral("keyId"),
             QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Sha256).toHex()));
    return e;
}

// Signs first and replaces the field afterwards. A new schema or pad leaves the signature valid,
// while a new payload text stands beside a signature made over the old one.
QByteArray envelopeWith(const QString& key, const QJsonValue& value, const QByteArray& payload) {
    QJsonObject envelope = QJsonDocument::fromJson(signedEnvelope(payload)).object();
    envelope.insert(key, value);
    return compactJson(envelope);
}

TEST(ParseSignedManifest, AcceptedManifestCarriesEveryPayloadField) {
    const QByteArray payload = compactJson(validPayloadObject());
    const std::optional<UpdateManifest> manifest = parse(signedEnvelope(payload));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, QVersionNumber(1, 2, 0));
    EXPECT_EQ(manifest->url, QUrl(QStringLiteral("https://127.0.0.1:8443/apps/tarvelo_sign/1.2.0/TarveloSetup.exe")));
    EXPECT_EQ(manifest->sha256, QCryptographicHash::hash("installer", QCryptographicHash::Sha256));
    // "installer", the text hashed above, has 9 bytes.
    EXPECT_EQ(manifest->size, 9);
    EXPECT_EQ(manifest->notes, QStringLiteral("修复若干问题"));
    EXPECT_EQ(manifest->expiresUtc, QDateTime::fromString(QStringLiteral("2030-01-01T00:00:00Z"), Qt::ISODate));
    EXPECT_EQ(manifest->revision, 7);
    // The hash covers the payload bytes as they were signed, not the envelope or its Base64 text.
    EXPECT_EQ(manifest->payloadSha256,
              QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex()));
}

TEST(ParseSignedManifest, CutsNotesTo3000Units) {
    // 2999 + 1 + 2000 makes 5000 units, and the cut at 3000 falls right after the Chinese
    // character. It is one UTF-16 unit but three bytes in UTF-8, so a cut counted in bytes would
    // split it.
    const QString notes = QString(2999, QLatin1Char('a')) + QStringLiteral("第") + QString(2000, QLatin1Char('b'));
    const std::optional<UpdateManifest> manifest = parse(signedEnvelope(payloadWith(QStringLiteral("notes"), notes)));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->notes, notes.left(3000));
    EXPECT_TRUE(manifest->notes.endsWith(QStringLiteral("第")));

    // notes is an optional field: without it the manifest is accepted and the notes are empty.
    const std::optional<UpdateManifest> without =
        parse(signedEnvelope(payloadWith(QStringLiteral("notes"), QJsonValue(QJsonValue::Undefined))));
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->notes.isEmpty());
}

TEST(ParseSignedManifest, SignatureRules) {
    const QByteArray payload = compactJson(validPayloadObject());
    const QJsonObject valid = validEntry(payload);
    const QString trustedId = valid.value(QStringLiteral("keyId")).toString();
    const QByteArray trustedXY = QByteArray::fromStdString(trustedSigningKey().publicKeyXY());
    const QByteArray otherXY = QByteArray::fromStdString(otherSigningKey().publicKeyXY());
    // The empty third argument takes the place of the default context, so the signature covers the
    // payload alone. It is made with the right key and still has to be refused.
    const QByteArray withoutContext = signManifestPayload(trustedSigningKey(), payload, QByteArray())
                                          .value(QStringLiteral("signature"))
                                          .toString()
                                          .toLatin1();
    const QByteArray byOtherKey =
        signManifestPayload(otherSigningKey(), payload).value(QStringLiteral("signature")).toString().toLatin1();

    // The entries below are copies of the valid one with a single field changed, so the rest of
    // each still matches the trusted key.
    QJsonObject uppercase = valid;
    uppercase.insert(QStringLiteral("keyId"), trustedId.toUpper());
    QJsonObject withoutContextEntry = valid;
    withoutContextEntry.insert(QStringLiteral("signature"), QString::fromLatin1(withoutContext));
    QJsonObject otherKeyEntry = valid;
    otherKeyEntry.insert(QStringLiteral("signature"), QString::fromLatin1(byOtherKey));
    // 64 signature bytes make 88 Base64 characters ending in "==". Dropping one leaves 87, which a
    // lenient decoder would still turn into the same bytes; only the canonical text may pass.
    QJsonObject nonCanonicalSignature = valid;
    nonCanonicalSignature.insert(QStringLiteral("signature"),
                                 valid.value(QStringLiteral("signature")).toString().chopped(1));
    // A 128-character key text that is no point of the curve, named by an
    // entry before the valid one: its import fails and the check goes on.
    const QByteArray offCurve(64, '\x01');
    const QJsonObject offCurveEntry = entry(QString::fromLatin1(manifestKeyId(offCurve)), QByteArray(64, '\x02'));

    // signatures goes into the envelope as it stands, and keys is the trusted key list for that
    // case alone.
    struct Case {
        const char* name;
        QJsonArray signatures;
        QByteArray keys;
        bool accepted;
    };
    // Four entries are accepted with the valid one in third place, while five are refused even
    // with the valid one first, so the limit counts entries and not tries. Entries that are not
    // objects or name an unknown key are passed over. A keyId is compared as text, so uppercase
    // fails, but a trusted key is decoded first, so uppercase works there. Key texts of 4, 1 and
    // 127 characters are skipped without spoiling the 128-character one between them.
    const Case cases[] = {
        {"one valid", {valid}, trustedKeys(), true},
        {"one valid among three unknown keyIds",
         {strangerEntry(payload, 1), strangerEntry(payload, 2), valid, strangerEntry(payload, 3)},
         trustedKeys(),
         true},
        {"five entries, the first valid",
         {valid, strangerEntry(payload, 1), strangerEntry(payload, 2), strangerEntry(payload, 3),
          strangerEntry(payload, 4)},
         trustedKeys(),
         false},
        {"no entry", {}, trustedKeys(), false},
        {"only unknown keyIds", {strangerEntry(payload, 1), strangerEntry(payload, 2)}, trustedKeys(), false},
        {"uppercase keyId", {uppercase}, trustedKeys(), false},
        {"signed without the context", {withoutContextEntry}, trustedKeys(), false},
        {"signed by another key under the trusted keyId", {otherKeyEntry}, trustedKeys(), false},
        {"signed by another key under its own keyId", {signManifestPayload(otherSigningKey(), payload)},
         trustedKeys(), false},
        {"signature without its padding", {nonCanonicalSignature}, trustedKeys(), false},
        {"signature of 63 bytes", {entry(trustedId, QByteArray(63, '\x05'))}, trustedKeys(), false},
        {"an entry that is a string", {QStringLiteral("not an entry"), valid}, trustedKeys(), true},
        {"entries that are strings only", {QStringLiteral("a"), QStringLiteral("b")}, trustedKeys(), false},
        {"no trusted key", {valid}, QByteArray(), false},
        {"key texts of other lengths are skipped", {valid},
         "abcd," + trustedKeys() + ",0," + trustedKeys().left(127), true},
        {"the second trusted key signs", {valid}, otherXY.toHex() + ',' + trustedXY.toHex(), true},
        {"a key off the curve does not stop the check", {offCurveEntry, valid},
         offCurve.toHex() + ',' + trustedKeys(), true},
        {"uppercase key text decodes to the same key", {valid}, trustedKeys().toUpper(), true},
    };
    for (const Case& c : cases) {
        const QByteArray body = manifestEnvelope(payload, c.signatures);
        EXPECT_EQ(AppUpdate::parseSignedManifest(body, c.keys, manifestTestNow()).has_value(), c.accepted)
            << c.name;
    }
}

TEST(ParseSignedManifest, EnvelopeAndPayloadRules) {
    // 2^53 - 1, the highest integer up to which a double, the number type of JSON in many parsers,
    // holds every whole number exactly.
    const qint64 maxRevision = 9007199254740991;
    const QByteArray payload = compactJson(validPayloadObject());
    QByteArray paddedBody = envelopeWith(QStringLiteral("pad"), QString(), payload);
    // The bytes left once the envelope has an empty pad. Filling pad with room characters gives a
    // body of 65536 bytes, and one more gives 65537. The pad lies outside the signed payload, so
    // only the size decides between the two cases.
    const qsizetype room = 65536 - paddedBody.size();

    struct Case {
        const char* name;
        // Called only in the loop at the end. Some of the lambdas capture locals by reference, so
        // those must be declared before the table and outlive it.
        std::function<QByteArray()> body;
        bool accepted;
    };
    // Limits are tested from both sides: 32768 and 32769 payload bytes, size 2^30 and 2^30 + 1,
    // revision 2^53 - 1 and 2^53. The expiry has to be later than now, which is
    // 2026-12-12T12:00:00Z: the same second is refused and 12:00:01 is accepted. A row that
    // expects true also shows that its helper builds a good body, so the refusal next to it comes
    // from the limit.
    const Case cases[] = {
        {"valid", [&] { return signedEnvelope(payload); }, true},
        {"payload of 32768 bytes", [] { return signedEnvelope(payloadOfSize(32768)); }, true},
        {"payload of 32769 bytes", [] { return signedEnvelope(payloadOfSize(32769)); }, false},
        {"body of 65536 bytes",
         [&] { return envelopeWith(QStringLiteral("pad"), QString(room, QLatin1Char('x')), payload); }, true},
        {"body of 65537 bytes",
         [&] { return envelopeWith(QStringLiteral("pad"), QString(room + 1, QLatin1Char('x')), payload); }, false},
        {"envelope schema 2", [&] { return envelopeWith(QStringLiteral("schema"), 2, payload); }, false},
        {"envelope schema as text", [&] { return envelopeWith(QStringLiteral("schema"), QStringLiteral("1"), payload); },
         false},
        {"payload with a line break",
         [&] {
             QString text = QString::fromLatin1(payload.toBase64());
             // Qt's default Base64 decoding skips characters outside the alphabet, so this text
             // would decode to the very bytes that were signed. It is refused for its form.
             text.insert(76, QLatin1Char('\n'));
             return envelopeWith(QStringLiteral("payload"), text, payload);
         },
         false},
        {"payload in the url-safe alphabet",
         [&] {
             // This alphabet differs from the standard one only in "-" for "+" and "_" for "/".
             // The payload's Base64 must therefore contain at least one of these, or the text
             // would be unchanged and accepted.
             return envelopeWith(QStringLiteral("payload"),
                                 QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding)), payload);
         },
         false},
        {"empty payload", [&] { return envelopeWith(QStringLiteral("payload"), QString(), payload); }, false},
        {"signatures not an array",
         [&] {
             // The entry itself is valid but stands alone and not inside an array.
             return envelopeWith(QStringLiteral("signatures"), validEntry(payload), payload);
         },
         false},
        {"payload schema 2", [] { return signedEnvelope(payloadWith(QStringLiteral("schema"), 2)); }, false},
        {"product in lowercase",
         [] { return signedEnvelope(payloadWith(QStringLiteral("product"), QStringLiteral("tarvelo"))); }, false},
        {"the other platform",
         [] { return signedEnvelope(payloadWith(QStringLiteral("platform"), QStringLiteral("windows-x64"))); }, false},
        {"platform missing",
         [] { return signedEnvelope(payloadWith(QStringLiteral("platform"), QJsonValue(QJsonValue::Undefined))); },
         false},
        {"version 65535.0.0",
         [] { return signedEnvelope(payloadWith(QStringLiteral("version"), QStringLiteral("65535.0.0"))); }, true},
        {"version 1.0", [] { return signedEnvelope(payloadWith(QStringLiteral("version"), QStringLiteral("1.0"))); },
         false},
        {"url with a query",
         [] { return signedEnvelope(payloadWith(QStringLiteral("url"), QStringLiteral("https://h/a.exe?x=1"))); },
         true},
        {"url over http",
         [] { return signedEnvelope(payloadWith(QStringLiteral("url"), QStringLiteral("http://h/a.exe"))); }, false},
        {"installer sha256 in uppercase",
         [] {
             // 16 characters repeated 4 times give the 64 of a SHA-256, all of them hexadecimal
             // digits, so only the letter case is wrong.
             return signedEnvelope(payloadWith(QStringLiteral("sha256"), QStringLiteral("ABCDEF0123456789").repeated(4)));
         },
         false},
        {"size 0", [] { return signedEnvelope(payloadWith(QStringLiteral("size"), 0)); }, false},
        {"size 2^30", [] { return signedEnvelope(payloadWith(QStringLiteral("size"), 1073741824)); }, true},
        {"size 2^30 + 1",
         [] { return signedEnvelope(payloadWith(QStringLiteral("size"), QJsonValue(qint64(1073741825)))); }, false},
        {"size 1.5", [] { return signedEnvelope(payloadWith(QStringLiteral("size"), 1.5)); }, false},
        {"revision 0", [] { return signedEnvelope(payloadWith(QStringLiteral("revision"), 0)); }, false},
        {"revision 2^53 - 1",
         [&] { return signedEnvelope(payloadWith(QStringLiteral("revision"), QJsonValue(maxRevision))); }, true},
        {"revision 2^53",
         [&] { return signedEnvelope(payloadWith(QStringLiteral("revision"), QJsonValue(maxRevision + 1))); }, false},
        {"revision as text",
         [] { return signedEnvelope(payloadWith(QStringLiteral("revision"), QStringLiteral("7"))); }, false},
        {"revision missing",
         [] { return signedEnvelope(payloadWith(QStringLiteral("revision"), QJsonValue(QJsonValue::Undefined))); },
         false},
        {"expiry with milliseconds",
         [] {
             // The same instant as the accepted default, written with a fraction. Only whole
             // seconds followed by Z pass.
             return signedEnvelope(payloadWith(QStringLiteral("expiresUtc"), QStringLiteral("2030-01-01T00:00:00.000Z")));
         },
         false},
        {"expiry with +00:00",
         [] {
             // A zero offset means the same as Z, but the spelling differs and is refused.
             return signedEnvelope(
                 payloadWith(QStringLiteral("expiresUtc"), QStringLiteral("2030-01-01T00:00:00+00:00")));
         },
         false},
        {"expiry without seconds",
         [] { return signedEnvelope(payloadWith(QStringLiteral("expiresUtc"), QStringLiteral("2030-01-01T00:00Z"))); },
         false},
        {"expiry without zone",
         [] { return signedEnvelope(payloadWith(QStringLiteral("expiresUtc"), QStringLiteral("2030-01-01T00:00:00"))); },
         false},
        {"expiry equal to now",
         [] { return signedEnvelope(payloadWith(QStringLiteral("expiresUtc"), QStringLiteral("2026-12-12T12:00:00Z"))); },
         false},
        {"expiry one second after now",
         [] { return signedEnvelope(payloadWith(QStringLiteral("expiresUtc"), QStringLiteral("2026-12-12T12:00:01Z"))); },
         true},
        {"expiry not a date",
         [] { return signedEnvelope(payloadWith(QStringLiteral("expiresUtc"), QStringLiteral("soon"))); }, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.body()).has_value(), c.accepted) << c.name;
    }
}

TEST(ParseSignedManifest, HostileBodiesAreRefusedWithoutACrash) {
    // The fixed seed gives the same 200 bodies on each run, so a failure can be repeated from the
    // number it prints.
    std::mt19937 random(74);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 4095, so an empty body is possible too.
        QByteArray noise(static_cast<qsizetype>(random() % 4096), '\0');
        for (char& byte : noise) byte = static_cast<char>(random());
        EXPECT_FALSE(parse(noise)) << "random body " << i;
    }

    // 20000 bytes, which is within both the body and the payload limit, so it is not refused for
    // its size.
    const QByteArray deep = QByteArray(10000, '[') + QByteArray(10000, ']');
    // Each opening is 5 bytes, so the whole text has 60001 bytes and is too long for a payload.
    // The first 32000 bytes used below hold 6400 openings, and with one closing brace they form an
    // unbalanced text that still fits.
    const QByteArray deepObject = QByteArray("{\"a\":").repeated(10000) + "1" + QByteArray(10000, '}');
    EXPECT_FALSE(parse(deep));
    // Here the nesting sits in the envelope itself, where the payload should be a string.
    EXPECT_FALSE(parse(QByteArray("{\"schema\":1,\"payload\":") + deep + "}"));
    // Deep nesting inside a validly signed payload still parses to nothing.
    EXPECT_FALSE(parse(signedEnvelope(deep)));
    EXPECT_FALSE(parse(signedEnvelope(deepObject.left(32000) + QByteArray(1, '}'))));

    const QByteArray payload = compactJson(validPayloadObject());
    // Neither array holds an object, so there is no signature to check although the payload is
    // good. The second one mixes a number, a null and an empty array.
    EXPECT_FALSE(parse(manifestEnvelope(payload, QJsonArray{QStringLiteral("AAAA"), QStringLiteral("BBBB")})));
    EXPECT_FALSE(parse(manifestEnvelope(payload, QJsonArray{1, QJsonValue(), QJsonArray{}})));
    // A payload that is valid Base64 but not JSON, signed.
    EXPECT_FALSE(parse(signedEnvelope(QByteArray("\xff\xfe not json", 11))));
    // Well-formed JSON with a valid signature, but an array and not an object, so it has no fields
    // to read.
    EXPECT_FALSE(parse(signedEnvelope(QByteArray("[1,2,3]"))));
}

}  // namespace
