// SpatiaLite's geometry blob without SpatiaLite: the writers give the bytes
// GeomFromText stores for the same geometry, and the reader gives back what
// SpatiaLite wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "geoformat/PolygonWkb.h"
#include "geoformat/SpatialiteBlob.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/FallbackCounts.h"

namespace {

// The blob the query makes of the text bound to its one parameter.
std::vector<std::uint8_t> bytesOf(sqlite3* db, const std::string& sql, const std::string& text) {
    // A failed prepare is recorded by EXPECT, which does not stop the function, so the caller then
    // gets an empty vector.
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on how long the
    // string lives.
    sqlite3_bind_text(statement, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::uint8_t> bytes;
    // A NULL or text result also leaves the vector empty, which callers then see as a mismatch or
    // a refused decode.
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_BLOB) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
        // The column's memory belongs to the statement, so the bytes have to be copied out before
        // the finalize below.
        bytes.assign(data, data + sqlite3_column_bytes(statement, 0));
    }
    sqlite3_finalize(statement);
    return bytes;
}

// The SRID is fixed at 3857 here, so blobs compared with these must be written with 3857 too.
std::vector<std::uint8_t> storedBlob(sqlite3* db, const std::string& text) {
    return bytesOf(db, "SELECT GeomFromText(?, 3857);", text);
}

// Closed ring: the first point is repeated at the end, so it holds five points and takes 80 bytes
// of coordinates in a blob.
const Path64 kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
// A second ring beyond the first one's box: SpatiaLite's box ignores it.
const Path64 kFarRing{{-50, 30}, {-40, 30}, {-40, 90}, {-50, 30}};

// In the multipolygon case kFarRing is an outer ring of its own, unlike in the polygon before it,
// where it comes second and the box stays 0 to 10.
TEST(SpatialiteBlob, WritersGiveTheBytesOfGeomFromText) {
    tvtest::SqliteTestConnection db(":memory:");
    // Both values need more than 32 bits but are still exact as doubles.
    const Point64 big{-123456789012, 987654321098};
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
    // Whole blobs are compared, so the markers, the SRID, the box and the counts must match as
    // well as the coordinates.
    for (const auto& c : cases) EXPECT_EQ(c.bytes, storedBlob(db.get(), c.text)) << c.text;
}

TEST(SpatialiteBlob, ReaderTakesSpatialitesBlobsApart) {
    tvtest::SqliteTestConnection db(":memory:");
    // One object takes the result of each decode in this test, so the reader must replace what is
    // there. If it appended, the collection's 3 parts would show up as 4 after the polygon's
    // single part.
    BlobGeometry g;
    const auto polygon = storedBlob(db.get(), "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (-50 30, -40 30, -40 90, -50 30))");
    ASSERT_TRUE(decodeSpatialiteBlob(polygon.data(), polygon.size(), g));
    EXPECT_EQ(g.kind, WktGeometryKind::Polygon);
    EXPECT_EQ(g.srid, 3857);
    // ASSERT rather than EXPECT, because the lines below index parts[0].
    ASSERT_EQ(g.parts.size(), 1u);
    EXPECT_TRUE(plainIntegers(g));
    // The rings come back in stored order, outer ring first, with their closing points kept.
    EXPECT_EQ(integerPaths(g.parts[0]), (Paths64{kSquare, kFarRing}));

    const auto collection =
        storedBlob(db.get(), "GEOMETRYCOLLECTION(POINT(1 2), LINESTRING(0 0, 4 4), POLYGON((0 0, 1 0, 1 1, 0 0)))");
    ASSERT_TRUE(decodeSpatialiteBlob(collection.data(), collection.size(), g));
    EXPECT_EQ(g.kind, WktGeometryKind::GeometryCollection);
    // Each member of a collection becomes a part with its own kind, in the order written; the
    // geometry itself keeps the collection's kind.
    ASSERT_EQ(g.parts.size(), 3u);
    EXPECT_EQ(g.parts[0].kind, WktGeometryKind::Point);
    EXPECT_EQ(g.parts[1].kind, WktGeometryKind::LineString);
    EXPECT_EQ(g.parts[2].kind, WktGeometryKind::Polygon);
    EXPECT_EQ(integerPaths(g.parts[1]), (Paths64{{{0, 0}, {4, 4}}}));

    const auto lines = storedBlob(db.get(), "MULTILINESTRING((0 0, 1 1), (2 2, 3 3, 4 5))");
    ASSERT_TRUE(decodeSpatialiteBlob(lines.data(), lines.size(), g));
    EXPECT_EQ(g.kind, WktGeometryKind::MultiLineString);
    // One part per line, whatever its number of points: the 2-point and the 3-point line make two
    // parts.
    EXPECT_EQ(g.parts.size(), 2u);

    // Text would round these: only plain integers may skip it.
    for (const char* text : {"POINT(1.5 2)", "POINT(70368744177664 0)", "POINT(0 -70368744177664)"}) {
        const auto bytes = storedBlob(db.get(), text);
        // These blobs decode without trouble; it is plainIntegers that turns them down.
        // 70368744177664 is 2^46, so the limit itself is already outside the range, on both sides
        // of zero.
        ASSERT_TRUE(decodeSpatialiteBlob(bytes.data(), bytes.size(), g)) << text;
        EXPECT_FALSE(plainIntegers(g)) << text;
    }

    // Cut short, a wrong marker, a three-dimensional class: refused.
    const auto square = polygonBlob({kSquare}, 3857);
    // Two bytes less takes away the end marker and the last byte of the last coordinate: 130 bytes
    // instead of 132.
    EXPECT_FALSE(decodeSpatialiteBlob(square.data(), square.size() - 2, g));
    auto marked = square;
    // Offset 38 is the marker after the box: 1 start byte, 1 order byte, 4 of SRID and 32 of box
    // come before it.
    marked[38] = 0x7D;
    EXPECT_FALSE(decodeSpatialiteBlob(marked.data(), marked.size(), g));
    const auto z = storedBlob(db.get(), "POINTZ(1 2 3)");
    // Shows that SpatiaLite did make a blob, so the refusal below is about its class and not about
    // empty input.
    EXPECT_FALSE(z.empty());
    EXPECT_FALSE(decodeSpatialiteBlob(z.data(), z.size(), g));
}

// The polygon reader of the cutting passes gives what the general reader and
// polygonRings give, for exactly the blobs both take; on every other blob it
// leaves the row to them.
TEST(SpatialiteBlob, PolygonReaderAgreesWithTheGeneralReader) {
    tvtest::SqliteTestConnection db(":memory:");
    auto truncated = polygonBlob({kSquare}, 3857);
    // Removes the 16 bytes of the last point but keeps the end marker, so the ring still announces
    // five points and holds four.
    truncated.erase(truncated.end() - 17, truncated.end() - 1);
    auto trailing = polygonBlob({kSquare}, 3857);
    // Four spare bytes before the end marker: the markers and counts are all right, and only the
    // total length gives the blob away.
    trailing.insert(trailing.end() - 1, {0, 0, 0, 0});
    auto ringCount = polygonBlob({kSquare}, 3857);
    // The ring count follows the class at 39 to 42, low byte first, so setting byte 43 turns 1
    // into 2.
    ringCount[43] = 2;  // a second ring the blob does not hold
    auto pointCount = polygonBlob({kSquare}, 3857);
    // The first ring's point count starts at 47. With 0xFF it asks for 255 points, or 4080 bytes,
    // from a blob of 132.
    pointCount[47] = 0xFF;
    // The table gives no expected answers: agree works them out from the general reader. A new
    // case therefore needs only a name and its bytes.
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
    // Shared by all calls of agree, so the polygon reader has to replace the rings of the row
    // before and not add to them.
    Paths64 rings{{{5, 5}, {6, 6}}, {{7, 7}}};  // left over from an earlier row
    const auto agree = [&rings](const std::vector<std::uint8_t>& bytes, const std::string& name) {
        // A new geometry for each call, so that nothing from an earlier decode can decide the
        // general reader's answer.
        BlobGeometry g;
        // The order of these tests matters: plainIntegers and the kind are looked at only after a
        // successful decode.
        const bool general = decodeSpatialiteBlob(bytes.data(), bytes.size(), g) && plainIntegers(g) &&
                             g.kind == WktGeometryKind::Polygon;
        // ASSERT leaves only this lambda, so the loops below go on to the other blobs after a
        // failure. When both readers refuse, the contents of rings are not checked.
        ASSERT_EQ(plainPolygonRings(bytes.data(), bytes.size(), rings), general) << name;
        if (general) {
            // The comparison is with polygonRings and not with the raw points, so whatever it
            // makes of open or three-point rings is asked of the polygon reader too.
            EXPECT_EQ(rings, polygonRings(g.parts[0])) << name;
        }
    };
    for (const auto& c : cases) agree(c.bytes, c.name);
    // Every byte of a polygon with a hole set to a few other values.
    const auto holed = polygonBlob({kSquare, {{2, 2}, {4, 2}, {4, 4}, {2, 2}}}, 3857);
    // The blob has 200 bytes: 132 for the square alone and 68 for the hole's count and four
    // points. With five values each that makes 1000 blobs, reaching the markers, SRID, box, counts
    // and coordinates alike.
    for (std::size_t at = 0; at < holed.size(); ++at) {
        // Some values leave the byte as it was, such as 0x00 at offset 0, and the polygon is then
        // still taken. 0x7F in the top byte of the coordinate 10 makes a number far beyond 2^46.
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
    // A fixed seed, so a failing value turns up again on the next run.
    std::mt19937_64 random(20261215);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 60000; ++i) {
        // The exponent runs from -20 to 45, so the magnitudes go from about a millionth up to
        // 2^45. The cast comes before the subtraction because the generator's result is unsigned
        // and would wrap below zero.
        const double magnitude = std::ldexp(1.0, static_cast<int>(random() % 66) - 20);
        switch (i % 4) {
            case 0: values.push_back(unit(random) * magnitude); break;
            case 1: values.push_back(std::round(unit(random) * magnitude)); break;
            case 2: {
                const double whole = std::round(unit(random) * magnitude);
                // The bounds of 1e300 only give the direction: the result is the very next double
                // above or below the whole number.
                values.push_back(std::nextafter(whole, random() % 2 == 0 ? 1e300 : -1e300));
                break;
            }
            // Halves of the sixth decimal: a rounded 123456 becomes 123456.5 millionths, or
            // 0.1234565, which lies between two six-decimal texts.
            default: values.push_back((std::round(unit(random) * 1e12) + 0.5) * 1e-6); break;
        }
    }
    sqlite3_stmt* statement = nullptr;
    // Both columns use the one parameter ?1, so the text and the blob read back from it come from
    // the same polygon.
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT ST_AsText(?1), GeomFromText(ST_AsText(?1), 3857);", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    std::size_t taken = 0;
    // Each batch of 400 values makes one ring of up to 200 points, so one statement run checks
    // many values at once.
    for (std::size_t from = 0; from < values.size(); from += 400) {
        BlobPath ring;
        BlobPath readBack;
        std::vector<bool> whole;
        // Values go in pairs, x then y. The test on i + 1 leaves out a last value without a
        // partner: 60019 values end in a batch of 19, which gives 9 points.
        for (std::size_t i = from; i + 1 < std::min(values.size(), from + 400); i += 2) {
            BlobCoordinate back;
            bool wholeX = false;
            bool wholeY = false;
            // If either coordinate is refused the whole point is dropped, which keeps the three
            // lists below in step.
            if (!coordinateThroughText(values[i], back.x, wholeX) || !coordinateThroughText(values[i + 1], back.y, wholeY)) {
                continue;
            }
            ring.push_back({values[i], values[i + 1]});
            readBack.push_back(back);
            // Two flags per point, in the order in which the text writes its numbers.
            whole.insert(whole.end(), {wholeX, wholeY});
        }
        // Checked before the ring is closed. It also guards the front() calls and whole[0] and
        // whole[1] below against an empty batch.
        ASSERT_GE(ring.size(), 3u);
        ring.push_back(ring.front());
        readBack.push_back(readBack.front());
        // The closing point appears in the text as well, so the first point's two flags are
        // repeated for it.
        whole.insert(whole.end(), {whole[0], whole[1]});
        // The closing point is a repeat and is not counted.
        taken += ring.size() - 1;
        const std::vector<std::uint8_t> asked = doublePolygonBlob({ring}, 3857);
        sqlite3_bind_blob(statement, 1, asked.data(), static_cast<int>(asked.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 1));
        // Text and bytes are copied while the row is current; the reset below ends their validity
        // and makes the statement ready for the next binding.
        const std::vector<std::uint8_t> stored(bytes, bytes + sqlite3_column_bytes(statement, 1));
        sqlite3_reset(statement);
        // A comparison of bytes, not of numbers, so a zero with the wrong sign or a difference in
        // the last bit fails.
        EXPECT_EQ(stored, doublePolygonBlob({readBack}, 3857)) << text.substr(0, 300);
        // The numbers of the text, in order, whole where they have no point.
        std::vector<bool> written;
        // Starts at the first number, just after the opening brackets of the outer ring.
        std::size_t at = text.find("((") + 2;
        while (at < text.size() && text[at] != ')') {
            // A number ends at a space, a comma or the closing bracket, and skipping spaces and
            // commas leads to the next one. For 1.5 2, 3 4) the flags are false, true, true, true,
            // and the bracket ends the loop.
            const std::size_t end = text.find_first_of(" ,)", at);
            written.push_back(text.substr(at, end - at).find('.') == std::string::npos);
            at = text.find_first_not_of(" ,", end);
        }
        EXPECT_EQ(written, whole) << text.substr(0, 300);
    }
    // Refused points are skipped without a failure above, so this keeps the test from passing on
    // few of them: of 30009 pairs, more than 27008 must have been taken.
    EXPECT_GT(taken, values.size() / 2 * 9 / 10);
    sqlite3_finalize(statement);

    double value = 0.0;
    bool whole = false;
    for (const double refused : {-1e-7, -4.9e-7, 70368744177664.0, -70368744177664.0, 1e300,
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()}) {
        // The two small negatives are nearer to zero than half a millionth, 2^46 is refused on
        // both sides just as plainIntegers does, and the rest are huge or not finite.
        EXPECT_FALSE(coordinateThroughText(refused, value, whole)) << refused;
    }
}

// The wider forms (big-endian, Z and M) against SpatiaLite's own bytes, the
// WKB reader against AsBinary, and the cut's row ladder with the fallbacks
// it counts.

// One geometry of each kind but the collection.
const char* const kEveryKind[] = {
    "POINT(3 -4.5)",
    "LINESTRING(0 0, 5 5, 7 -2)",
    "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 3 2, 3 3, 2 2))",
    "MULTIPOINT(1 2, 3 4)",
    "MULTILINESTRING((0 0, 1 1), (2 2, 3 3))",
    "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))",
};

// Every coordinate of every part, in order.
std::vector<double> coordinates(const BlobGeometry& g) {
    // Part and ring borders are lost in this flat list, so callers compare kinds, and where needed
    // part counts, separately. Z and M values do not appear in it.
    std::vector<double> out;
    for (const BlobPart& part : g.parts) {
        for (const BlobPath& path : part.paths) {
            for (const BlobCoordinate& p : path) {
                out.push_back(p.x);
                out.push_back(p.y);
            }
        }
    }
    return out;
}

// The same blob in big-endian order: every count, class and coordinate
// swapped, the markers kept.
std::vector<std::uint8_t> bigEndian(const std::vector<std::uint8_t>& blob) {
    // The decoded geometry supplies the counts for the walk below, since the counts in the copy
    // are being reversed along the way.
    BlobGeometry g;
    EXPECT_TRUE(decodeSpatialiteBlob(blob.data(), blob.size(), g));
    std::vector<std::uint8_t> out(blob);
    out[1] = 0x00;
    const auto swap = [&](std::size_t at, std::size_t n) { std::reverse(out.begin() + at, out.begin() + at + n); };
    // Fixed head: SRID at 2, four box doubles from 6, class at 39. The marker at 38 is a single
    // byte and stays.
    swap(2, 4);
    for (std::size_t i = 0; i < 4; ++i) swap(6 + 8 * i, 8);
    swap(39, 4);
    std::size_t at = 43;
    // Moves at past one run of points. Rings and lines have a point count in front, a lone point
    // has none.
    const auto path = [&](bool counted, std::size_t points) {
        if (counted) {
            swap(at, 4);
            at += 4;
        }
        for (std::size_t i = 0; i < 2 * points; ++i, at += 8) swap(at, 8);
    };
    const auto part = [&](const BlobPart& p) {
        if (p.kind == WktGeometryKind::Point) return path(false, 1);
        if (p.kind == WktGeometryKind::LineString) return path(true, p.paths[0].size());
        // What remains is a polygon: a ring count, then each ring with its own point count.
        swap(at, 4);
        at += 4;
        for (const BlobPath& ring : p.paths) path(true, ring.size());
    };
    // Relies on the order of the enum, with point, line and polygon before the kinds made of
    // several parts.
    if (g.kind <= WktGeometryKind::Polygon) {
        part(g.parts[0]);
    } else {
        swap(at, 4);
        at += 4;
        for (const BlobPart& p : g.parts) {
            // Each part opens with a one-byte marker, which stays, and a four-byte class, which is
            // swapped; together they are the 5 bytes skipped.
            swap(at + 1, 4);
            at += 5;
            part(p);
        }
    }
    // The walk must stop exactly on the end marker. For a point that is 43 + 16 = 59 in a blob of
    // 60 bytes; any other end means a field was missed.
    EXPECT_EQ(at, out.size() - 1);
    return out;
}

TEST(BlobForms, WiderFormsReadAsTheirXyForm) {
    tvtest::SqliteTestConnection db(":memory:");
    for (const char* text : kEveryKind) {
        BlobGeometry xy;
        const auto plain = storedBlob(db.get(), text);
        ASSERT_TRUE(decodeSpatialiteBlob(plain.data(), plain.size(), xy)) << text;
        EXPECT_FALSE(xy.hasZorM);

        BlobGeometry g;
        const auto swapped = bigEndian(plain);
        // The default forms must refuse what the next call takes, so a caller gets big-endian
        // blobs only by asking for them.
        EXPECT_FALSE(decodeSpatialiteBlob(swapped.data(), swapped.size(), g)) << "big-endian only when asked: " << text;
        ASSERT_TRUE(decodeSpatialiteBlob(swapped.data(), swapped.size(), g, BlobForms{.bigEndian = true})) << text;
        EXPECT_EQ(g.kind, xy.kind) << text;
        EXPECT_EQ(g.srid, 3857) << text;
        EXPECT_EQ(coordinates(g), coordinates(xy)) << text;

        for (const char* cast : {"CastToXYZ", "CastToXYM", "CastToXYZM"}) {
            // The casts add Z, M or both to the same geometry, so the x and y read from it must
            // equal the plain form's, with the extra values stepped over.
            const auto wide = bytesOf(db.get(), std::string("SELECT ") + cast + "(GeomFromText(?, 3857));", text);
            ASSERT_FALSE(wide.empty()) << cast << " " << text;
            EXPECT_FALSE(decodeSpatialiteBlob(wide.data(), wide.size(), g)) << "Z and M only when asked: " << text;
            ASSERT_TRUE(decodeSpatialiteBlob(wide.data(), wide.size(), g, BlobForms{.zm = true})) << cast << " " << text;
            EXPECT_TRUE(g.hasZorM) << cast << " " << text;
            EXPECT_EQ(g.kind, xy.kind) << cast << " " << text;
            EXPECT_EQ(coordinates(g), coordinates(xy)) << cast << " " << text;
        }
    }
    // A blob cut short or one byte long refuses in every form.
    BlobGeometry g;
    auto cut = storedBlob(db.get(), kEveryKind[2]);
    // Takes out the 8 bytes of the last y but leaves the end marker, so the counts no longer fit
    // the length. Allowing both wider forms must not loosen that check.
    cut.erase(cut.end() - 9, cut.end() - 1);
    EXPECT_FALSE(decodeSpatialiteBlob(cut.data(), cut.size(), g, BlobForms{true, true}));
    auto longer = storedBlob(db.get(), kEveryKind[2]);
    longer.insert(longer.end() - 1, 0);
    EXPECT_FALSE(decodeSpatialiteBlob(longer.data(), longer.size(), g, BlobForms{true, true}));
}

// WKB carries neither SRID nor box, so only the kind, the parts and the coordinates can be
// compared.
TEST(BlobForms, WkbReaderGivesWhatAsBinaryWrote) {
    tvtest::SqliteTestConnection db(":memory:");
    for (const char* text : kEveryKind) {
        const auto blob = storedBlob(db.get(), text);
        const auto wkb = bytesOf(db.get(), "SELECT AsBinary(GeomFromText(?, 3857));", text);
        BlobGeometry fromBlob, fromWkb;
        ASSERT_TRUE(decodeSpatialiteBlob(blob.data(), blob.size(), fromBlob)) << text;
        ASSERT_TRUE(decodeWkb(wkb.data(), wkb.size(), fromWkb)) << text;
        EXPECT_EQ(fromWkb.kind, fromBlob.kind) << text;
        EXPECT_EQ(fromWkb.parts.size(), fromBlob.parts.size()) << text;
        EXPECT_EQ(coordinates(fromWkb), coordinates(fromBlob)) << text;

        BlobGeometry g;
        auto longer = wkb;
        // WKB has no end marker, so the spare byte simply goes last, and the reader must insist on
        // using up the whole length.
        longer.push_back(0);
        EXPECT_FALSE(decodeWkb(longer.data(), longer.size(), g)) << "a byte left over: " << text;
        EXPECT_FALSE(decodeWkb(wkb.data(), wkb.size() - 1, g)) << "a byte short: " << text;
    }
    BlobGeometry g;
    const auto collection = bytesOf(db.get(), "SELECT AsBinary(GeomFromText(?, 3857));", "GEOMETRYCOLLECTION(POINT(1 2))");
    // The blob reader takes collections, the WKB reader does not, even with a single point inside.
    EXPECT_FALSE(decodeWkb(collection.data(), collection.size(), g));
    EXPECT_FALSE(decodeWkb(nullptr, 0, g));
}

TEST(BlobForms, RowLadderTakesTheFastestReadAndCountsEveryFallback) {
    tvtest::SqliteTestConnection db(":memory:");
    const auto polygon = storedBlob(db.get(), "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))");
    const auto line = storedBlob(db.get(), "LINESTRING(0 0, 5 5)");
    const auto fractional = storedBlob(db.get(), "POLYGON((0 0, 10.5 0, 10 10, 0 0))");
    const auto collection = storedBlob(db.get(), "GEOMETRYCOLLECTION(POINT(1 2), LINESTRING(0 0, 4 4))");
    const auto wide = bytesOf(db.get(), "SELECT CastToXYZ(GeomFromText(?, 3857));", "POINT(1 2)");
    const std::vector<std::uint8_t> garbage{1, 2, 3};
    // Rows hold references to the vectors above, so those must outlive the table. The three flags
    // are passed to readStoredRow as they stand.
    const struct {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
        bool isBlob;
        bool polygonFirst;
        bool collections;
        StoredRowRead read;
        Fallback counted;  // Fallback::Count: nothing counted
    } cases[] = {
        {"plain polygon", polygon, true, true, true, StoredRowRead::PlainPolygon, Fallback::Count},
        {"polygon not asked first", polygon, true, false, true, StoredRowRead::Geometry, Fallback::Count},
        {"line", line, true, true, true, StoredRowRead::Geometry, Fallback::Count},
        {"not a blob", polygon, false, true, true, StoredRowRead::Text, Fallback::CutRowNotBlob},
        {"garbage", garbage, true, true, true, StoredRowRead::Text, Fallback::CutRowBlobRefused},
        {"Z form", wide, true, true, true, StoredRowRead::Text, Fallback::CutRowBlobRefused},
        {"fractional", fractional, true, true, true, StoredRowRead::Text, Fallback::CutRowNotPlain},
        {"collection taken", collection, true, true, true, StoredRowRead::Geometry, Fallback::Count},
        {"collection refused", collection, true, true, false, StoredRowRead::Text, Fallback::CutRowCollection},
    };
    for (const auto& c : cases) {
        // The counters run on from case to case. Two rows expect the same refusal counted once,
        // which works only because each summary is measured from its own snapshot.
        const FallbackSnapshot before = fallbackSnapshot();
        Paths64 rings;
        BlobGeometry geometry;
        EXPECT_EQ(readStoredRow(c.bytes.data(), c.bytes.size(), c.isBlob, c.polygonFirst, c.collections, rings, geometry),
                  c.read)
            << c.name;
        // The summary must be exactly this text, so a second fallback counted for the same row
        // would fail too.
        const std::string expected =
            c.counted == Fallback::Count ? "none" : std::string(fallbackName(c.counted)) + "=1";
        EXPECT_EQ(fallbackSummary(before), expected) << c.name;
        // Only this outcome fills rings with the polygon, so they are compared here alone, closing
        // point included.
        if (c.read == StoredRowRead::PlainPolygon) {
            EXPECT_EQ(rings, (Paths64{{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}}));
        }
    }
}

}  // namespace

namespace {

TEST(BlobForms, StoredBoxIsWhatTheMbrFunctionsRead) {
    tvtest::SqliteTestConnection db(":memory:");
    sqlite3_stmt* mbr = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT MbrMinX(g), MbrMinY(g), MbrMaxX(g), MbrMaxY(g) FROM (SELECT ?1 AS g);", -1,
                                 &mbr, nullptr),
              SQLITE_OK);
    for (const char* text : kEveryKind) {
        const auto blob = storedBlob(db.get(), text);
        // The same geometry in both byte orders, since the box has to be read by the blob's own
        // order byte.
        for (const auto& bytes : {blob, bigEndian(blob)}) {
            // A statement that has been stepped must be reset before it can be bound again; for
            // the first blob the reset changes nothing.
            sqlite3_reset(mbr);
            sqlite3_bind_blob(mbr, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(mbr), SQLITE_ROW) << text;
            const auto box = storedGeometryBox(bytes.data(), bytes.size());
            ASSERT_TRUE(box.has_value()) << text;
            // Index 0 to 3 is min x, min y, max x, max y, in the order of the query's columns.
            // Equality is exact because the numbers are read, not computed.
            for (int i = 0; i < 4; ++i) EXPECT_EQ((*box)[i], sqlite3_column_double(mbr, i)) << text << " " << i;
        }
    }
    sqlite3_finalize(mbr);
    auto broken = storedBlob(db.get(), kEveryKind[2]);
    // Offset 38 is the marker after the box; without it the box is not to be believed, though its
    // bytes are unchanged.
    broken[38] = 0;
    EXPECT_FALSE(storedGeometryBox(broken.data(), broken.size()).has_value());
    // 60 bytes is the full length of a point blob, so here it is the null pointer that must be
    // refused and not the length.
    EXPECT_FALSE(storedGeometryBox(nullptr, 60).has_value());
    EXPECT_FALSE(storedGeometryBox(broken.data(), 44).has_value());
}

}  // namespace
