// SpatiaLite's geometry blob without SpatiaLite: the writers give the bytes
// GeomFromText stores for the same geometry, and the reader gives back what
// SpatiaLite wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "db/SpatialiteBlob.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

// Gives the bytes SpatiaLite itself makes from the text, as the reference for the writers and as
// input for the readers. The result is empty when GeomFromText yields NULL, so a mistyped text
// shows up as an empty blob.
std::vector<std::uint8_t> storedBlob(sqlite3* db, const std::string& text) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT GeomFromText(?, 3857);", -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_text(statement, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::uint8_t> bytes;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_BLOB) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
        // The bytes are copied here because SQLite's pointer ends with the finalize below.
        bytes.assign(data, data + sqlite3_column_bytes(statement, 0));
    }
    sqlite3_finalize(statement);
    return bytes;
}

// Five points for four corners: the closing point is part of the ring and is expected back from
// the readers as well.
const Path64 kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
// A second ring beyond the first one's box: SpatiaLite's box ignores it.
const Path64 kFarRing{{-50, 30}, {-40, 30}, {-40, 90}, {-50, 30}};

TEST(SpatialiteBlob, WritersGiveTheBytesOfGeomFromText) {
    tvtest::SqliteTestConnection db(":memory:");
    // Both coordinates need more than 32 bits, so a writer that narrowed them would give other
    // bytes.
    const Point64 big{-123456789012, 987654321098};
    // The far ring appears in two roles. As the second ring of a polygon it must leave the box at
    // 0 to 10, while as the outer ring of a multipolygon's first part it has to widen the box to x
    // = -50 and y = 90.
    const struct {
        const char* text;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"POINT(-123456789012 987654321098)", pointBlob(big, 3857)},
        {"LINESTRING(5 -7, -3 12)", lineStringBlob({{5, -7}, {-3, 12}}, 3857)},
        {"POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", polygonBlob({kSquare}, 3857)},
        {"POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (-50 30, -40 30, -40 90, -50 30))", polygonBlob({kSquare, kFarRing}, 3857)},
        {"MULTIPOLYGON(((-50 30, -40 30, -40 90, -50 30)), ((0 0, 10 0, 10 10, 0 10, 0 0)))",
         multiPolygonBlob({{kFarRing}, {kSquare}}, 3857)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, storedBlob(db.get(), c.text)) << c.text;
}

TEST(SpatialiteBlob, ReaderTakesSpatialitesBlobsApart) {
    tvtest::SqliteTestConnection db(":memory:");
    // One object serves every decode in this test, so the part counts also show that the parts of
    // the previous geometry are gone: one part, then three, then two.
    BlobGeometry g;
    const auto polygon = storedBlob(db.get(), "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (-50 30, -40 30, -40 90, -50 30))");
    ASSERT_TRUE(decodeSpatialiteBlob(polygon.data(), polygon.size(), g));
    EXPECT_EQ(g.kind, WktGeometryKind::Polygon);
    EXPECT_EQ(g.srid, 3857);
    ASSERT_EQ(g.parts.size(), 1u);
    // integerPaths is used after this check, which rules out coordinates that whole numbers cannot
    // hold.
    EXPECT_TRUE(plainIntegers(g));
    EXPECT_EQ(integerPaths(g.parts[0]), (Paths64{kSquare, kFarRing}));

    const auto collection =
        storedBlob(db.get(), "GEOMETRYCOLLECTION(POINT(1 2), LINESTRING(0 0, 4 4), POLYGON((0 0, 1 0, 1 1, 0 0)))");
    ASSERT_TRUE(decodeSpatialiteBlob(collection.data(), collection.size(), g));
    EXPECT_EQ(g.kind, WktGeometryKind::GeometryCollection);
    ASSERT_EQ(g.parts.size(), 3u);
    EXPECT_EQ(g.parts[0].kind, WktGeometryKind::Point);
    EXPECT_EQ(g.parts[1].kind, WktGeometryKind::LineString);
    EXPECT_EQ(g.parts[2].kind, WktGeometryKind::Polygon);
    EXPECT_EQ(integerPaths(g.parts[1]), (Paths64{{{0, 0}, {4, 4}}}));

    const auto lines = storedBlob(db.get(), "MULTILINESTRING((0 0, 1 1), (2 2, 3 3, 4 5))");
    ASSERT_TRUE(decodeSpatialiteBlob(lines.data(), lines.size(), g));
    EXPECT_EQ(g.kind, WktGeometryKind::MultiLineString);
    EXPECT_EQ(g.parts.size(), 2u);

    // Text would round these: only plain integers may skip it.
    for (const char* text : {"POINT(1.5 2)", "POINT(70368744177664 0)", "POINT(0 -70368744177664)"}) {
        const auto bytes = storedBlob(db.get(), text);
        ASSERT_TRUE(decodeSpatialiteBlob(bytes.data(), bytes.size(), g)) << text;
        EXPECT_FALSE(plainIntegers(g)) << text;
    }

    // Cut short, a wrong marker, a three-dimensional class: refused.
    const auto square = polygonBlob({kSquare}, 3857);
    // Two bytes less takes the end marker and the last byte of the final coordinate.
    EXPECT_FALSE(decodeSpatialiteBlob(square.data(), square.size() - 2, g));
    auto marked = square;
    // The marker follows the start byte, the byte-order byte, 4 bytes of srid and 32 bytes of box:
    // 1 + 1 + 4 + 32 = 38.
    marked[38] = 0x7D;
    EXPECT_FALSE(decodeSpatialiteBlob(marked.data(), marked.size(), g));
    const auto z = storedBlob(db.get(), "POINTZ(1 2 3)");
    // Makes sure that SpatiaLite built the point, since an empty blob would be refused for the
    // wrong reason.
    EXPECT_FALSE(z.empty());
    EXPECT_FALSE(decodeSpatialiteBlob(z.data(), z.size(), g));
}

// The polygon reader of the cutting passes gives what the general reader and
// polygonRings give, for exactly the blobs both take; on every other blob it
// leaves the row to them.
TEST(SpatialiteBlob, PolygonReaderAgreesWithTheGeneralReader) {
    tvtest::SqliteTestConnection db(":memory:");
    auto truncated = polygonBlob({kSquare}, 3857);
    // Removes 16 bytes, one x and one y, from just before the end marker. The marker stays in
    // place and the count still promises five points, so the reader has to compare the count with
    // the size.
    truncated.erase(truncated.end() - 17, truncated.end() - 1);
    auto trailing = polygonBlob({kSquare}, 3857);
    // The extra bytes go in front of the end marker, so the blob still ends as it should and its
    // length alone gives it away.
    trailing.insert(trailing.end() - 1, {0, 0, 0, 0});
    auto ringCount = polygonBlob({kSquare}, 3857);
    // Byte 43 is the low byte of the ring count: the marker at 38 is followed by 4 bytes of
    // geometry class.
    ringCount[43] = 2;  // a second ring the blob does not hold
    auto pointCount = polygonBlob({kSquare}, 3857);
    // The first ring's point count starts 4 bytes after the ring count, at 47. Its low byte now
    // claims 255 points where five are stored.
    pointCount[47] = 0xFF;
    // The table holds no expected results, because the general reader is the reference for each
    // blob. A new case needs a name and bytes only.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"closed square", polygonBlob({kSquare}, 3857)},
        {"open ring", polygonBlob({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, 3857)},
        {"hole and far ring",
         storedBlob(db.get(), "POLYGON((0 0, 90 0, 90 90, 0 90, 0 0), (10 10, 20 10, 20 20, 10 10), "
                              "(-50 30, -40 30, -40 90, -50 30))")},
        {"open hole", polygonBlob({kSquare, {{2, 2}, {4, 2}, {4, 4}, {2, 4}}}, 3857)},
        {"three-point ring", polygonBlob({{{0, 0}, {10, 0}, {0, 0}}}, 3857)},
        {"three-point hole", polygonBlob({kSquare, {{2, 2}, {4, 2}, {2, 2}}}, 3857)},
        {"no ring", polygonBlob({}, 3857)},
        {"negative and large", polygonBlob({{{-70368744177663, 5}, {0, -70368744177663}, {7, 7}, {-70368744177663, 5}}}, 3857)},
        {"fraction", storedBlob(db.get(), "POLYGON((0 0, 10.5 0, 10 10, 0 0))")},
        {"beyond 2^46", storedBlob(db.get(), "POLYGON((0 0, 70368744177664 0, 10 10, 0 0))")},
        {"fraction in a hole", storedBlob(db.get(), "POLYGON((0 0, 9 0, 9 9, 0 0), (1 1, 2.25 1, 2 2, 1 1))")},
        {"point", pointBlob({1, 2}, 3857)},
        {"line", lineStringBlob({{1, 2}, {3, 4}}, 3857)},
        {"multipolygon", multiPolygonBlob({{kSquare}}, 3857)},
        {"collection", storedBlob(db.get(), "GEOMETRYCOLLECTION(POLYGON((0 0, 1 0, 1 1, 0 0)))")},
        {"polygon z", storedBlob(db.get(), "POLYGONZ((0 0 1, 1 0 1, 1 1 1, 0 0 1))")},
        {"cut short", truncated},
        {"trailing bytes", trailing},
        {"ring count beyond the blob", ringCount},
        {"point count beyond the blob", pointCount},
        {"empty", {}},
    };
    // Shared by all calls through the lambda's reference, so an accepted blob must replace the
    // content and not add to it. After a refusal the content is not checked.
    Paths64 rings{{{5, 5}, {6, 6}}, {{7, 7}}};  // left over from an earlier row
    const auto agree = [&rings](const std::vector<std::uint8_t>& bytes, const std::string& name) {
        BlobGeometry g;
        // The order matters: g is looked at only once the decode has succeeded. All three
        // conditions together define the blobs the polygon reader has to accept.
        const bool general = decodeSpatialiteBlob(bytes.data(), bytes.size(), g) && plainIntegers(g) &&
                             g.kind == WktGeometryKind::Polygon;
        // ASSERT leaves the lambda and not the test, so a disagreement skips the ring comparison
        // for this blob and the remaining blobs are still tried.
        ASSERT_EQ(plainPolygonRings(bytes.data(), bytes.size(), rings), general) << name;
        if (general) {
            EXPECT_EQ(rings, polygonRings(g.parts[0])) << name;
        }
    };
    for (const auto& c : cases) agree(c.bytes, c.name);
    // Every byte of a polygon with a hole set to a few other values.
    const auto holed = polygonBlob({kSquare, {{2, 2}, {4, 2}, {4, 4}, {2, 2}}}, 3857);
    // The blob has 200 bytes: 47 up to the ring count, 84 and 68 for the rings of five and four
    // points, and the end marker. That makes 1000 variants. 0x7F or 0xFF in the top byte of a
    // count asks for far more points than the blob can hold, or for a negative number if read as
    // signed.
    for (std::size_t at = 0; at < holed.size(); ++at) {
        for (const std::uint8_t value : {0x00, 0x01, 0x03, 0x7F, 0xFF}) {
            auto changed = holed;
            changed[at] = value;
            agree(changed, "byte " + std::to_string(at) + " = " + std::to_string(value));
        }
    }
}

// coordinateThroughText gives, bit for bit, what GeomFromText reads back
// from ST_AsText's writing of a polygon, and tells whole numbers as the text
// writes them: fractions of every size, halves of the sixth decimal, whole
// numbers and their neighbours, and values near 2^46 that SQLite's printf
// writes a hundredth off. What it does not know it refuses.
TEST(SpatialiteBlob, CoordinatesReadBackAsTheirText) {
    tvtest::SqliteTestConnection db(":memory:");
    std::vector<double> values = {0.1234565, 1.0 / 3.0, -2.0 / 3.0, 12.5, -3.0000005, 0.0, -0.0, 42.0, -17.0,
                                  70368744175663.0, 70368744175663.7, -70368744175663.3, 35184372088831.5,
                                  17592186044415.25, 4503599627370.4966, 1e-7, 4.9999999e-7, 5e-7, -5.0000001e-7};
    // The fixed seed repeats the same values on every run with one standard library. The real
    // distribution is left to the library, so another one may give other values.
    std::mt19937_64 random(20261215);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 60000; ++i) {
        // The exponent runs from -20 to 45, which keeps the magnitudes below the 2^46 limit.
        const double magnitude = std::ldexp(1.0, static_cast<int>(random() % 66) - 20);
        switch (i % 4) {
            case 0: values.push_back(unit(random) * magnitude); break;
            case 1: values.push_back(std::round(unit(random) * magnitude)); break;
            case 2: {
                const double whole = std::round(unit(random) * magnitude);
                // The closest double above or below a whole number, which six decimals may well
                // write as that whole number.
                values.push_back(std::nextafter(whole, random() % 2 == 0 ? 1e300 : -1e300));
                break;
            }
            // Puts a 5 in the seventh decimal, where rounding to six is a near tie: 123456 gives
            // 0.1234565.
            default: values.push_back((std::round(unit(random) * 1e12) + 0.5) * 1e-6); break;
        }
    }
    sqlite3_stmt* statement = nullptr;
    // ?1 stands in both columns, so one bound blob gives the text and the geometry read back from
    // that text.
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT ST_AsText(?1), GeomFromText(ST_AsText(?1), 3857);", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    std::size_t taken = 0;
    // Each batch of 400 values makes one ring of up to 200 points, which spares a query per value.
    for (std::size_t from = 0; from < values.size(); from += 400) {
        BlobPath ring;
        BlobPath readBack;
        std::vector<bool> whole;
        // The bound on i + 1 keeps the pair inside the list. There are 60019 values, so the last
        // one has no partner and is left out.
        for (std::size_t i = from; i + 1 < std::min(values.size(), from + 400); i += 2) {
            BlobCoordinate back;
            bool wholeX = false;
            bool wholeY = false;
            // If either value is refused, the pair is dropped from all three lists, which keeps
            // them in step.
            if (!coordinateThroughText(values[i], back.x, wholeX) || !coordinateThroughText(values[i + 1], back.y, wholeY)) {
                continue;
            }
            ring.push_back({values[i], values[i + 1]});
            readBack.push_back(back);
            whole.insert(whole.end(), {wholeX, wholeY});
        }
        // The ring needs three points before it is closed, and the lines below read the first
        // entry of each list.
        ASSERT_GE(ring.size(), 3u);
        ring.push_back(ring.front());
        readBack.push_back(readBack.front());
        // The text repeats the first point at the end, so its two flags are repeated too.
        whole.insert(whole.end(), {whole[0], whole[1]});
        // The closing point is a copy and does not count as a value tried.
        taken += ring.size() - 1;
        const std::vector<std::uint8_t> asked = doublePolygonBlob({ring}, 3857);
        sqlite3_bind_blob(statement, 1, asked.data(), static_cast<int>(asked.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 1));
        // Both the text and the blob are copied before the reset, which ends the life of SQLite's
        // pointers.
        const std::vector<std::uint8_t> stored(bytes, bytes + sqlite3_column_bytes(statement, 1));
        sqlite3_reset(statement);
        // Comparing bytes and not doubles also tells 0.0 from -0.0 and covers the box in the
        // header.
        EXPECT_EQ(stored, doublePolygonBlob({readBack}, 3857)) << text.substr(0, 300);
        // The numbers of the text, in order, whole where they have no point.
        std::vector<bool> written;
        // Starts after the opening brackets and takes one number at a time up to the closing
        // bracket. For 12.5 42 it notes false, then true.
        std::size_t at = text.find("((") + 2;
        while (at < text.size() && text[at] != ')') {
            const std::size_t end = text.find_first_of(" ,)", at);
            written.push_back(text.substr(at, end - at).find('.') == std::string::npos);
            at = text.find_first_not_of(" ,", end);
        }
        EXPECT_EQ(written, whole) << text.substr(0, 300);
    }
    // Keeps the test from passing on refusals: of 30009 pairs, more than 27008 must have been
    // taken.
    EXPECT_GT(taken, values.size() / 2 * 9 / 10);
    sqlite3_finalize(statement);

    double value = 0.0;
    bool whole = false;
    // The two small negatives round to zero at six decimals. The others are 2^46 in both signs, a
    // far larger number, the infinities and NaN.
    for (const double refused : {-1e-7, -4.9e-7, 70368744177664.0, -70368744177664.0, 1e300,
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(coordinateThroughText(refused, value, whole)) << refused;
    }
}

}  // namespace
