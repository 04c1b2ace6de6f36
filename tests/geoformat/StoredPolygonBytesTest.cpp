// A polygon's two byte forms made without SpatiaLite, held to what
// SpatiaLite itself makes of the same bytes, over the forms a cut writes and
// the ones that must be left to SpatiaLite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "WkbTestWriter.h"
#include "geoformat/SpatialiteBlob.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;
using WkbPoints = tvtest::Points;
using tvtest::polygonWkb;
using tvtest::WkbWriter;

// Two digits per byte, so 0xFE gives FE. It makes failures readable and also serves to write blob
// literals in SQL. The loop variable is unsigned because a negative char would index outside the
// digits.
std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += {"0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
    return out;
}

// Five points starting at (x0, y0), the last repeating the first, as the polygon conversions under
// test need a closed ring.
std::string rectangleWkb(double x0, double y0, double x1, double y1) {
    return polygonWkb({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
}

// The normalizer, the result reader and the source fingerprint make
// AsBinary's bytes themselves for stored polygons; where they do, the bytes
// are AsBinary's; everything else goes to AsBinary.
TEST(StoredPolygonBytes, BlobToWkbGivesWhatAsBinaryGives) {
    struct Case {
        const char* name;
        std::string blob;  // SQL of the stored value
        // True where storedPolygonAsWkb has to do the work, false where it has to decline and
        // leave it to AsBinary.
        bool madeHere;
    };
    const auto stored = [](const std::string& wkt) { return "GeomFromText('" + wkt + "',3857)"; };
    // This is SQL text and not bytes, so the damaged cases below can cut the blob up with substr
    // inside the query.
    const std::string square = stored("POLYGON((0 0,10 0,10 10,0 10,0 0))");
    // In SQL substr counts from 1, so the first 43 bytes end just before the ring count at offset
    // 43; x'05000000' puts in a count of five, and the rest goes on from position 48. The cases
    // with a byte too many or too few put the end marker back, so only the length is wrong.
    const std::vector<Case> cases = {
        {"square", square, true},
        {"slanted, fractional and huge", stored("POLYGON((0.5 0,1e300 -7,-1e15 2.25,0.5 0))"), true},
        {"negative zero", stored("POLYGON((-0 0,10 -0,0 10,-0 0))"), true},
        {"a hole", stored("POLYGON((0 0,30 0,30 30,0 30,0 0),(10 10,20 10,20 20,10 10))"), true},
        {"other SRID", "GeomFromText('POLYGON((0 0,10 0,10 10,0 0))',4326)", true},
        {"one polygon of a multipolygon", stored("MULTIPOLYGON(((0 0,10 0,10 10,0 0)))"), false},
        {"with z", stored("POLYGONZ((0 0 1,10 0 1,10 10 1,0 0 1))"), false},
        {"line", stored("LINESTRING(0 0,10 10)"), false},
        {"point", stored("POINT(1 2)"), false},
        {"a byte too many", "substr(" + square + ",1,length(" + square + ")-1)||x'00FE'", false},
        {"a byte short", "substr(" + square + ",1,length(" + square + ")-2)||x'FE'", false},
        {"ring count beyond the bytes", "substr(" + square + ",1,43)||x'05000000'||substr(" + square + ",48)", false},
        {"text", "'POLYGON((0 0,10 0,10 10,0 0))'", false},
    };
    SqliteTestConnection db(":memory:");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sqlite3_stmt* statement = nullptr;
        // The inner query names the value b, so the first column is the input and the second is
        // SpatiaLite's answer for it.
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), ("SELECT b, AsBinary(b) FROM (SELECT " + k.blob + " AS b);").c_str(), -1,
                                     &statement, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db.get());
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const auto column = [&](int c) {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, c));
            // A NULL result has no bytes to point at, and a string must not be built from a null
            // pointer, so it becomes an empty string.
            return bytes == nullptr ? std::string() : std::string(bytes, sqlite3_column_bytes(statement, c));
        };
        const std::string blob = column(0);
        // Filled beforehand, so a conversion that added to its output instead of replacing it
        // would fail the comparison.
        std::string wkb = "stale";
        const bool here = storedPolygonAsWkb(blob.data(), blob.size(), wkb);
        EXPECT_EQ(here, k.madeHere);
        if (here) {
            // AsBinary is the measure only where the conversion was made here; for declined values
            // the table's answer is the whole check.
            EXPECT_EQ(hex(wkb), hex(column(1)));
        }
        sqlite3_finalize(statement);
    }
}

// The result writer stores a fragment's polygon itself: where it does, the
// bytes are GeomFromWKB's; everything else goes to GeomFromWKB.
TEST(StoredPolygonBytes, WkbToBlobGivesWhatGeomFromWkbStores) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const WkbPoints square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    struct Case {
        const char* name;
        std::string wkb;
        bool storedHere;
    };
    const std::string rectangle = rectangleWkb(-5000, 7, 2.5e9, 1e15);
    // The octagon takes its box from points in the middle of the list, and the hole reaches x 20
    // and y -5 while the box must stay 0 to 10. The two zero cases differ in which sign comes
    // first: 0.0 and -0.0 compare equal but have different bytes, so the sign kept in the box
    // shows.
    const std::vector<Case> cases = {
        {"rectangle", rectangle, true},
        {"octagon, box from the middle points",
         polygonWkb({{3, 0}, {7, 0}, {10, 3}, {10, 7}, {7, 10}, {3, 10}, {0, 7}, {0, 3}, {3, 0}}), true},
        {"clockwise, fractional and huge", polygonWkb({{0.5, 0}, {0, 1e300}, {-1e300, 0.25}, {0.5, 0}}), true},
        {"negative zero first", polygonWkb({{-0.0, 0}, {10, -0.0}, {0, 10}, {0.0, 0.0}, {-0.0, 0}}), true},
        {"negative zero later", polygonWkb({{0.0, 0.0}, {10, 0}, {-0.0, 10}, {-0.0, -0.0}, {0.0, 0.0}}), true},
        {"hole beyond the outer box",
         WkbWriter().polygon({square, {{2, 2}, {20, 2}, {20, -5}, {2, 2}}, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}}).bytes(),
         true},
        {"big-endian", polygonWkb(square, false), false},
        {"not closed", polygonWkb({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), false},
        {"three points", polygonWkb({{0, 0}, {10, 0}, {0, 0}}), false},
        {"not a number", polygonWkb({{0, 0}, {nan, 0}, {10, 10}, {0, 0}}), false},
        {"no ring", WkbWriter().polygon({}).bytes(), false},
        {"a byte too many", rectangle + '\0', false},
        {"a byte short", rectangle.substr(0, rectangle.size() - 1), false},
        {"ring count beyond the bytes", WkbWriter().order().u32(3).u32(7).ring(square).bytes(), false},
        {"multipolygon", WkbWriter().order().u32(6).u32(1).polygon({square}).bytes(), false},
        {"line", WkbWriter().order().u32(2).u32(2).f64(0).f64(0).f64(5).f64(5).bytes(), false},
        {"point", WkbWriter().order().u32(1).f64(-3).f64(4).bytes(), false},
        {"empty", "", false},
    };
    SqliteTestConnection db(":memory:");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string stored;
        const bool here = wkbPolygonAsStoredBlob(k.wkb.data(), k.wkb.size(), 3857, stored);
        EXPECT_EQ(here, k.storedHere);
        // A refusal ends the case here; what the output string then holds is not checked.
        if (!here) continue;
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT GeomFromWKB(?1,3857);", -1, &statement, nullptr), SQLITE_OK);
        sqlite3_bind_blob(statement, 1, k.wkb.data(), static_cast<int>(k.wkb.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        // A NULL from GeomFromWKB turns into an empty string, which cannot match a blob stored
        // here.
        const std::string expected(bytes == nullptr ? "" : std::string(bytes, sqlite3_column_bytes(statement, 0)));
        sqlite3_finalize(statement);
        // Compared byte by byte, so the box, the SRID and the signs of zeros count as well as the
        // points.
        EXPECT_EQ(hex(stored), hex(expected));
    }
}

// The result writer copies a stored fragment as it is where the two
// conversions would give back its own bytes; the answer must be theirs, for
// blobs SpatiaLite stored and for blobs one detail away from that.
TEST(StoredPolygonBytes, ABlobIsItsOwnStoredFormExactlyWhereBothConversionsGiveItBack) {
    const WkbPoints square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    // Opens a database of its own for each call and gives an empty string if the query fails or
    // returns NULL.
    const auto storedBy = [](const std::string& sql) {
        SqliteTestConnection db(":memory:");
        sqlite3_stmt* statement = nullptr;
        std::string bytes;
        if (sqlite3_prepare_v2(db.get(), ("SELECT " + sql + ";").c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_blob(statement, 0) != nullptr) {
            // Copied before the finalize below, which frees the column's memory.
            bytes.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        return bytes;
    };
    // Works on its own copy of the bytes, so the blob passed in stays whole for the next case.
    // memcpy is needed because offsets such as 51 are not aligned for a double.
    const auto changed = [](std::string bytes, std::size_t at, double value) {
        std::memcpy(bytes.data() + at, &value, sizeof value);
        return bytes;
    };
    const std::string stored = storedBy("GeomFromText('POLYGON((0 0,10 0,10 10,0 10,0 0))',3857)");
    // The WKB goes into the query as a hex literal. The hole reaches x 20 and y -5, outside the
    // box stored from the outer ring.
    const std::string holeBeyond = storedBy(
        "GeomFromWKB(x'" +
        hex(WkbWriter().polygon({square, {{2, 2}, {20, 2}, {20, -5}, {2, 2}}}).bytes()) + "',3857)");
    // The first point's x is at 51: start, order, SRID, box, box end, class,
    // ring count and point count come first.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::string blob;
        // True where the blob comes back from both conversions byte for byte.
        bool own;
    };
    // Offset 6 is the box's min x, 51 + 4 * 16 = 115 the closing point's x and 51 + 16 = 67 the
    // second point's x. WKB carries no box, so a changed one is lost on the way and the rebuilt
    // blob differs, even for -0.0, which equals 0 as a number. The 4326 blob differs in its SRID,
    // since the way back writes 3857.
    const std::vector<Case> cases = {
        {"stored from text", stored, true},
        {"slanted and fractional", storedBy("GeomFromText('POLYGON((0.5 0,1e300 -7,-1e15 2.25,0.5 0))',3857)"), true},
        {"a hole beyond the outer box", holeBeyond, true},
        {"other SRID", storedBy("GeomFromText('POLYGON((0 0,10 0,10 10,0 10,0 0))',4326)"), false},
        {"box wider than the ring", changed(stored, 6, -1.0), false},
        {"box of negative zero", changed(stored, 6, -0.0), false},
        {"ring not closed", changed(stored, 51 + 4 * 16, 1.0), false},
        {"not a number", changed(stored, 51 + 16, nan), false},
        {"one polygon of a multipolygon", storedBy("GeomFromText('MULTIPOLYGON(((0 0,10 0,10 10,0 0)))',3857)"), false},
        {"with z", storedBy("GeomFromText('POLYGONZ((0 0 1,10 0 1,10 10 1,0 0 1))',3857)"), false},
        {"a byte too many", stored.substr(0, stored.size() - 1) + std::string("\0\xFE", 2), false},
        {"a byte short", stored.substr(0, stored.size() - 2) + "\xFE", false},
        {"empty", "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string wkb;
        std::string again;
        // The long way: the second conversion runs only if the first succeeded, and the result
        // must equal the input in full.
        const bool givenBack = storedPolygonAsWkb(k.blob.data(), k.blob.size(), wkb) &&
                               wkbPolygonAsStoredBlob(wkb.data(), wkb.size(), 3857, again) && again == k.blob;
        EXPECT_EQ(givenBack, k.own);
        // The shortcut is held to the same answer as the long way above, so the two cannot drift
        // apart unnoticed on these cases.
        EXPECT_EQ(storedPolygonIsItsOwnStoredForm(k.blob.data(), k.blob.size(), 3857), k.own);
    }
}

}  // namespace
