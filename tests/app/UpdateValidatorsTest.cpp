#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "app/AppUpdate.h"

namespace {

TEST(DecodeCanonicalBase64, AcceptsOnlyTheEncodersOwnSpelling) {
    struct Case {
        const char* name;
        QJsonValue value;
        QByteArray expected;  // empty: refused
    };
    const QByteArray bytes("\x01\x02\xfe\xff", 4);
    const Case cases[] = {
        {"padded", QStringLiteral("AQL+/w=="), bytes},
        {"no padding needed", QStringLiteral("YWJj"), QByteArray("abc")},
        {"one pad", QStringLiteral("YWI="), QByteArray("ab")},
        {"missing both pads", QStringLiteral("AQL+/w"), {}},
        {"missing one pad", QStringLiteral("YWI"), {}},
        {"line break", QStringLiteral("AQL+\n/w=="), {}},
        {"trailing line break", QStringLiteral("AQL+/w==\n"), {}},
        {"space", QStringLiteral("AQL+ /w=="), {}},
        {"url-safe alphabet", QStringLiteral("AQL-_w=="), {}},
        {"non-zero trailing bits", QStringLiteral("AQL+/x=="), {}},
        {"non-zero trailing bits, one pad", QStringLiteral("YWJ="), {}},
        {"padding inside", QStringLiteral("YQ==YQ=="), {}},
        {"non-latin1 text", QStringLiteral("YWJj\u4e2d"), {}},
        {"empty string", QStringLiteral(""), {}},
        {"number", QJsonValue(12), {}},
        {"null", QJsonValue(), {}},
        {"array", QJsonArray{QStringLiteral("YWJj")}, {}},
        {"object", QJsonObject{{QStringLiteral("a"), QStringLiteral("YWJj")}}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppUpdate::decodeCanonicalBase64(c.value), c.expected) << c.name;
    }
}

TEST(ParseVersion, AcceptsThreePlainPartsUpTo65535) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"0.0.0", true},      {"1.1.2", true},       {"65535.0.0", true},  {"0.65535.65535", true},
        {"65536.0.0", false}, {"0.0.65536", false},  {"99999.0.0", false}, {"100000.0.0", false},
        {"1.0", false},       {"1.0.0.0", false},    {"01.0.0", false},    {"1.02.0", false},
        {"1.0.0-beta", false}, {"+1.0.0", false},    {"-1.0.0", false},    {" 1.0.0", false},
        {"1.0.0 ", false},    {"1.0.0\n", false},    {"1..0", false},      {"", false},
        {"a.b.c", false},     {"１.0.0", false},
    };
    for (const Case& c : cases) {
        const QVersionNumber version = AppUpdate::parseVersion(QString::fromUtf8(c.text));
        EXPECT_EQ(!version.isNull(), c.accepted) << '"' << c.text << '"';
        if (c.accepted) {
            EXPECT_EQ(version.toString(), QString::fromUtf8(c.text));
        }
    }
}

TEST(ParseSecureUrl, AcceptsHttpsWithAHostAndNeitherUserInfoNorFragment) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"https://releases.example.com/apps/tarvelo_sign/latest.json", true},
        {"https://127.0.0.1:8443/a/b.exe", true},
        {"https://example.com/a?x=1&y=2", true},
        {"https://example.com", true},
        {"http://example.com/a", false},
        {"HTTPS://example.com/a", true},  // the scheme is case-insensitive and normalised
        {"ftp://example.com/a", false},
        {"https://user@example.com/a", false},
        {"https://user:secret@example.com/a", false},
        {"https://:secret@example.com/a", false},
        {"https://example.com/a#part", false},
        {"https://example.com/a#", false},
        {"https:///a", false},
        {"https://", false},
        {"https:example.com/a", false},
        {"/apps/tarvelo_sign/latest.json", false},
        {"https://exa mple.com/a", false},
        {"https://example.com/a b", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!AppUpdate::parseSecureUrl(QString::fromUtf8(c.text)).isEmpty(), c.accepted) << c.text;
    }
}

TEST(IsSha256Hex, AcceptsExactly64LowercaseHexDigits) {
    const QString digest(64, QLatin1Char('a'));
    struct Case {
        const char* name;
        QString text;
        bool accepted;
    };
    const Case cases[] = {
        {"64 lowercase", QStringLiteral("0123456789abcdef").repeated(4), true},
        {"63", digest.left(63), false},
        {"65", digest + QLatin1Char('a'), false},
        {"uppercase", QStringLiteral("0123456789ABCDEF").repeated(4), false},
        {"one uppercase", digest.left(63) + QLatin1Char('A'), false},
        {"non-hex letter", digest.left(63) + QLatin1Char('g'), false},
        {"trailing line feed", digest + QLatin1Char('\n'), false},
        {"empty", QString(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppUpdate::isSha256Hex(c.text), c.accepted) << c.name;
    }
}

}  // namespace
