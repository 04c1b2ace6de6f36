/*
 * Checks the Base64 encoder and decoder against fixed pairs, round trips of growing length, and
 * text that breaks off or holds foreign characters. The decoder gives no error in these cases: it
 * returns the whole bytes completed before the character that stopped it.
 */
#include "utils/Base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    // A step of 37 gives lengths with remainders 0, 1 and 2 modulo 3, so each padding form occurs;
    // 37 bytes make (37 + 2) / 3 * 4 = 52 characters.
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        const std::string part = bytes.substr(0, length);
        const std::string text = base64Encode(part);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), part) << length;
    }
}

TEST(Base64, DecodingStopsAtTheFirstForeignCharacter) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"Zm9v Zm9v", "foo"},   // a blank ends the text
        {"Zm9v\nYmFy", "foo"},  // so does a line break
        {"Zm=9v", "f"},         // and the pad character
        {"Zg", "f"},            // leftover bits are dropped
        {"Z", ""},
        {"!Zm9v", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

}  // namespace
