// The binary polygon form and its switch; SpatiaLite reads the bytes back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "geoformat/GeometryText.h"
#include "geoformat/PolygonWkb.h"
#include "geoformat/SpatialiteBlob.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

// Checks the binary polygon encoders against SpatiaLite itself: text or integer rings are encoded,
// SpatiaLite converts the same shape, and the results must agree as text or byte for byte. Each of
// these conversion tests opens its own in-memory database and reuses one prepared statement, which
// has to be reset before new input is bound. Input that an encoder refuses must give false and
// leave the output vector empty. Two tests need no database, one for the environment switch and
// one for the cursor that reads numbers out of WKB.
TEST(PolygonWkb, SwitchIsOffOnlyForTheFalseWords) {
    // Case does not matter, but the word has to match as a whole: "no " and " off" count as
    // enabled because of their blanks. Empty and unset (nullopt) mean enabled as well.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"OFF", false}, {"No", false},   {"0", false},    {"FALSE", false},  {"no ", true}, {" off", true},
        {"1", true},    {"yes", true},   {"2", true},     {"", true},        {std::nullopt, true},
    };
    for (const auto& [value, enabled] : cases) {
        // The variable is replaced on each round, so the switch has to read the environment at
        // each call; an answer remembered from the first row, false, would fail the later ones.
        tvtest::ScopedEnv env("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB", value);
        EXPECT_EQ(polygonDirectWkbEnabled(), enabled) << (value ? "\"" + *value + "\"" : "unset");
    }
}

TEST(PolygonWkb, SpatialiteReadsTheBytesAsTheText) {
    tvtest::SqliteTestConnection db(":memory:");
    sqlite3_stmt* read = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT ST_AsText(GeomFromWKB(?, 3857));", -1, &read, nullptr), SQLITE_OK);

    const std::pair<const char*, const char*> cases[] = {
        {"POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))"},
        {"polygon ((-5 -5,5 -5,5 5,-5 5,-5 -5),(-1 -1,-1 1,1 1,1 -1,-1 -1))",
         "POLYGON((-5 -5, 5 -5, 5 5, -5 5, -5 -5), (-1 -1, -1 1, 1 1, 1 -1, -1 -1))"},
        {"MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))",
         "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))"},
    };
    for (const auto& [text, stored] : cases) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(encodePolygonWkb(text, bytes)) << text;
        // SQLite refuses to bind to a statement that has been stepped and not reset. On the first
        // round the reset does nothing.
        sqlite3_reset(read);
        sqlite3_bind_blob(read, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(read), SQLITE_ROW) << text;
        // The text belongs to SQLite and lasts until the statement is stepped, reset or finalized,
        // so it is compared within the same round.
        const unsigned char* answer = sqlite3_column_text(read, 0);
        ASSERT_NE(answer, nullptr) << text;
        EXPECT_STREQ(reinterpret_cast<const char*>(answer), stored) << text;
    }
    sqlite3_finalize(read);

    // Header of a polygon: little-endian marker, type 3, one ring of four points.
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encodePolygonWkb("POLYGON((0 0, 1 0, 1 1, 0 0))", bytes));
    // One byte for the marker, four each for type, ring count and point count, then four points of
    // two 8-byte doubles: 13 + 64 = 77.
    EXPECT_EQ(bytes.size(), 1u + 4 + 4 + 4 + 4 * 16);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 13),
              (std::vector<std::uint8_t>{1, 3, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}));

    // The ring has three points and is refused. The vector still held the 77 bytes from before, so
    // this also shows that a refusal clears old content.
    EXPECT_FALSE(encodePolygonWkb("POLYGON((0 0, 1 0, 1 1))", bytes));
    EXPECT_TRUE(bytes.empty());
}

// Both encoders start from the same text. The WKB goes through GeomFromWKB, and the blob that
// SpatiaLite returns must equal the one from encodePolygonGeometryBlob, so any difference in
// header, box or coordinates shows up as a byte difference.
TEST(PolygonWkb, GeometryBlobIsTheBlobSpatialiteStoresForTheWkb) {
    tvtest::SqliteTestConnection db(":memory:");
    sqlite3_stmt* convert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT GeomFromWKB(?, 3857);", -1, &convert, nullptr), SQLITE_OK);
    const char* stored[] = {
        "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))",
        "POLYGON((1000000000000 -2000000000000.5, 1000000000007 -2000000000000.5, 1000000000003 -1e12, "
        "1000000000000 -2000000000000.5))",
        "polygon ((-5 -5,5 -5,5 5,-5 5,-5 -5),(-1 -1,-1 1,1 1,1 -1,-1 -1),(2 2,3 2,3 3,2 2))",
        "POLYGON((0 0, 0 10, 10 10, 10 0, 0 0), (0 0, 1 0, 1 10, 0 0))",  // hole on the outer box
        "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))",
        "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((-5 5, 6 5, 6 60, -5 5), (0 6, 1 6, 1 7, 0 6)))",
    };
    for (const char* text : stored) {
        std::vector<std::uint8_t> wkb;
        std::vector<std::uint8_t> blob;
        ASSERT_TRUE(encodePolygonWkb(text, wkb)) << text;
        ASSERT_TRUE(encodePolygonGeometryBlob(text, 3857, blob)) << text;
        sqlite3_reset(convert);
        sqlite3_bind_blob(convert, 1, wkb.data(), static_cast<int>(wkb.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(convert), SQLITE_ROW) << text;
        const auto* expected = static_cast<const std::uint8_t*>(sqlite3_column_blob(convert, 0));
        ASSERT_NE(expected, nullptr) << text;
        EXPECT_EQ(blob, std::vector<std::uint8_t>(expected, expected + sqlite3_column_bytes(convert, 0))) << text;
    }
    sqlite3_finalize(convert);

    // Left to SpatiaLite: text the reader refuses, and a hole outside the
    // outer ring, whose box SpatiaLite may draw otherwise.
    for (const char* text : {"POLYGON((0 0, 1 0, 1 1))", "POLYGON((0 0, 1 0, 1 1, 0 0), (5 5, 6 5, 6 6, 5 5))",
                             "LINESTRING(0 0, 1 1)"}) {
        // One byte is put in beforehand so that the emptiness check proves the function cleared
        // the vector.
        std::vector<std::uint8_t> blob{1};
        EXPECT_FALSE(encodePolygonGeometryBlob(text, 3857, blob)) << text;
        EXPECT_TRUE(blob.empty()) << text;
    }
}

// Integer rings straight to the stored blob: byte for byte what SpatiaLite
// makes of the rings' text, so a row written either way is the same row.
TEST(PolygonWkb, BlobFromPointsIsWhatSpatialiteStoresForTheirText) {
    tvtest::SqliteTestConnection db(":memory:");
    sqlite3_stmt* convert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT GeomFromText(?, 3857);", -1, &convert, nullptr), SQLITE_OK);
    // Gives the blob SpatiaLite makes of a text, copied out because the next reset ends the life
    // of SQLite's own bytes. A NULL answer becomes an empty vector, which then fails the
    // comparison. EXPECT is used since ASSERT returns without a value and cannot stand in a lambda
    // that returns one.
    const auto stored = [&](const std::string& text) {
        sqlite3_reset(convert);
        sqlite3_bind_text(convert, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(convert), SQLITE_ROW) << text;
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(convert, 0));
        return bytes == nullptr ? std::vector<std::uint8_t>()
                                : std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(convert, 0));
    };
    // 2^53 - 7 = 9007199254740985 is still within the range where doubles hold each whole number.
    // The refused case below uses big + 9 = 2^53 + 2, which lies past that range.
    constexpr std::int64_t big = (std::int64_t{1} << 53) - 7;
    const Paths64 cases[] = {
        {{{0, 0}, {1000, 0}, {1000, 1500}, {0, 1500}, {0, 0}}},
        {{{-3000, -1}, {3000, -1}, {3000, 1000}, {1000, 1000}, {1000, 2000}, {-3000, 2000}, {-3000, -1}}},
        {{{-big, -big}, {big, -big}, {big, big}, {-big, -big}}},
        // An open ring goes in as given, as its text would.
        {{{0, 0}, {5, 0}, {5, 5}, {0, 5}}},
        {{{-5, -5}, {5, -5}, {5, 5}, {-5, 5}, {-5, -5}}, {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}}},
    };
    for (const Paths64& rings : cases) {
        const std::string text = polygonWktFromPaths(rings);
        std::vector<std::uint8_t> blob;
        ASSERT_TRUE(polygonGeometryBlob(rings, 3857, blob)) << text;
        EXPECT_EQ(blob, stored(text)) << text;
        // A single ring can also be passed as a plain point list. That overload has no place for
        // holes, so the holed case stops here, and for the others both forms must give the same
        // blob.
        if (rings.size() != 1) continue;
        std::vector<ShapePoint> ring;
        for (const Point64& p : rings.front()) ring.push_back({p.x, p.y});
        std::vector<std::uint8_t> fromRing;
        ASSERT_TRUE(polygonGeometryBlob(ring, 3857, fromRing)) << text;
        EXPECT_EQ(fromRing, blob) << text;
    }
    sqlite3_finalize(convert);

    // Left to the text way: too few points, a hole outside the outer box, a
    // coordinate no double holds exactly.
    const Paths64 refused[] = {
        {{{0, 0}, {1, 0}, {0, 0}}},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{5, 5}, {6, 5}, {6, 6}, {5, 5}}},
        {{{0, 0}, {big + 9, 0}, {1, 1}, {0, 0}}},
        {},
    };
    // The last entry has no rings at all and is refused like the others, so callers may pass an
    // empty list without a check of their own.
    for (const Paths64& rings : refused) {
        std::vector<std::uint8_t> blob{1};
        EXPECT_FALSE(polygonGeometryBlob(rings, 3857, blob)) << polygonWktFromPaths(rings);
        EXPECT_TRUE(blob.empty());
    }
}

// Readers that hold WKB to rules of their own take its numbers through the
// cursor: both byte orders, and a short read that neither moves the cursor
// nor yields a value.
TEST(PolygonWkb, CursorTakesNumbersInEitherOrderAndNothingPastTheEnd) {
    // The first four bytes differ from one another, so a wrong byte order cannot go unnoticed:
    // they read as 0x04030201 one way and 0x01020304 the other. The last eight are the double 1.0
    // in little-endian order.
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F};
    struct Case {
        const char* name;
        bool littleEndian;
        std::size_t count;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"one byte", true, 1, 0x01},
        {"little-endian word", true, 4, 0x04030201U},
        {"big-endian word", false, 4, 0x01020304U},
        {"eight bytes", true, 8, 0x0000000004030201ULL},
    };
    for (const Case& c : cases) {
        WkbCursor cursor{bytes, sizeof bytes};
        std::uint64_t value = 0;
        ASSERT_TRUE(takeWkbUnsigned(cursor, c.littleEndian, c.count, value)) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
        // A successful read moves position and remaining by the same count, which keeps the two
        // describing one range.
        EXPECT_EQ(cursor.position, bytes + c.count) << c.name;
        EXPECT_EQ(cursor.remaining, sizeof bytes - c.count) << c.name;
    }

    // Exactly eight bytes are left, so a read that uses up the buffer to its end must succeed.
    WkbCursor doubles{bytes + 4, 8};
    double one = 0;
    ASSERT_TRUE(takeWkbDouble(doubles, true, one));
    EXPECT_EQ(one, 1.0);
    EXPECT_EQ(doubles.remaining, 0U);
    const unsigned char bigOne[] = {0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    WkbCursor big{bigOne, sizeof bigOne};
    double value = 0;
    ASSERT_TRUE(takeWkbDouble(big, false, value));
    EXPECT_EQ(value, 1.0);

    // Seven bytes are one short of a double, three are one short of a word. The outputs start at
    // 5.0 and 7 so that a partly written value would show, and the unmoved cursor lets a caller
    // try a smaller read from the same place.
    for (const bool littleEndian : {true, false}) {
        WkbCursor shortCursor{bytes, 7};
        double number = 5.0;
        EXPECT_FALSE(takeWkbDouble(shortCursor, littleEndian, number));
        EXPECT_EQ(number, 5.0);
        std::uint64_t word = 7;
        WkbCursor three{bytes, 3};
        EXPECT_FALSE(takeWkbUnsigned(three, littleEndian, 4, word));
        EXPECT_EQ(word, 7U);
        EXPECT_EQ(shortCursor.position, bytes);
        EXPECT_EQ(shortCursor.remaining, 7U);
        EXPECT_EQ(three.remaining, 3U);
    }
}

}  // namespace
