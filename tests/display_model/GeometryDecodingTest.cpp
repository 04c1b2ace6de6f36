/*
 * Checks the decoders that turn well-known binary and well-known text into display parts. Binary
 * input is assembled with a small byte builder, text input is written out in tables, and most
 * results are compared through a compact summary string. The tables also fix where the two formats
 * differ: binary accepts whole coordinates alone and refuses a multipolygon that holds a line,
 * while text rounds fractions and keeps the good polygons of a multipolygon.
 */
#include "display_model/GeometryDecoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

// "kind:outline points/holes" per part, joined by blanks; "" for no part.
std::string describe(const std::vector<DisplayGeometryPart>& parts) {
    // Two polygons of five points without holes give "3:5/0 3:5/0". Coordinates are left out, so
    // tests that care about them look at the outline directly.
    std::string out;
    for (const DisplayGeometryPart& part : parts) {
        if (!out.empty()) out += ' ';
        out += std::to_string(part.kind) + ':' + std::to_string(part.outline.size()) + '/' +
               std::to_string(part.holes.size());
    }
    return out;
}

// Well-known binary written by hand, in either byte order.
class Wkb {
public:
    // Writes the marker byte and also sets the order for every number written after it, so it has
    // to come first in a geometry.
    Wkb& order(bool littleEndian) {
        little_ = littleEndian;
        bytes_.push_back(littleEndian ? 1 : 0);
        return *this;
    }
    // Writes one raw byte and leaves the number order alone, which allows markers that order()
    // cannot produce.
    Wkb& byte(unsigned char b) {
        bytes_.push_back(b);
        return *this;
    }
    Wkb& u32(std::uint32_t v) {
        // Little-endian shifts by 0, 8, 16, 24 and big-endian by 24, 16, 8, 0, so 3 becomes 03 00
        // 00 00 or 00 00 00 03.
        for (int i = 0; i < 4; ++i) put(static_cast<unsigned char>(v >> (8 * (little_ ? i : 3 - i))));
        return *this;
    }
    Wkb& f64(double d) {
        // Taking the bit pattern keeps NaN and negative zero exactly as given.
        const auto v = std::bit_cast<std::uint64_t>(d);
        for (int i = 0; i < 8; ++i) put(static_cast<unsigned char>(v >> (8 * (little_ ? i : 7 - i))));
        return *this;
    }
    Wkb& points(std::initializer_list<std::pair<double, double>> pts) {
        for (const auto& [x, y] : pts) f64(x).f64(y);
        return *this;
    }
    // The count always matches the points here; a test that needs a false count writes it with
    // u32() and adds the points itself.
    Wkb& ring(std::initializer_list<std::pair<double, double>> pts) {
        u32(static_cast<std::uint32_t>(pts.size()));
        return points(pts);
    }
    // The other geometry brings its own marker byte, and this builder keeps its own order for what
    // follows. That is how one multipolygon can hold members of both byte orders.
    Wkb& append(const Wkb& other) {
        bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
        return *this;
    }
    std::vector<DisplayGeometryPart> decode() const { return decodeWkbGeometry(bytes_.data(), bytes_.size()); }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    void put(unsigned char b) { bytes_.push_back(b); }
    bool little_ = true;
    std::vector<unsigned char> bytes_;
};

// Takes 93 bytes: 1 for the order, three counts or codes of 4, and five points of 16.
Wkb square(bool littleEndian) {
    Wkb w;
    w.order(littleEndian).u32(3).u32(1).ring({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}});
    return w;
}

Wkb pointWkb(double x, double y, bool littleEndian = true) {
    Wkb w;
    w.order(littleEndian).u32(1).f64(x).f64(y);
    return w;
}

// 2^63 is exact as a double but one more than the largest int64, while -2^63 is exactly the
// smallest int64. The two limits therefore behave differently.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

TEST(WkbDecoding, Shapes) {
    struct Case {
        const char* name;
        Wkb wkb;
        std::string parts;
    };
    Wkb withHole;
    withHole.order(false).u32(3).u32(2).ring({{0, 0}, {9, 0}, {9, 9}, {0, 0}}).ring({{1, 1}, {2, 1}, {2, 2}, {1, 1}});
    Wkb threePointRing;
    // Closed, but with three points; the binary decoder refuses it, although the text decoder
    // accepts a ring of three.
    threePointRing.order(true).u32(3).u32(1).ring({{0, 0}, {10, 0}, {0, 0}});
    Wkb noRing;
    noRing.order(true).u32(3).u32(0);
    Wkb line;
    line.order(false).u32(2).u32(2).points({{0, 0}, {5, -5}});
    Wkb shortLine;
    shortLine.order(true).u32(2).u32(1).points({{0, 0}});
    Wkb mixedMulti;
    mixedMulti.order(true).u32(6).u32(2).append(square(true)).append(square(false));
    Wkb multiWithLine;
    multiWithLine.order(true).u32(6).u32(2).append(square(true)).append(line);
    Wkb emptyMulti;
    emptyMulti.order(false).u32(6).u32(0);
    Wkb nestedMulti;
    nestedMulti.order(true).u32(6).u32(1).append(mixedMulti);
    Wkb trailing = square(true);
    trailing.byte(0);
    Wkb badOrder;
    // No order() call, so the numbers stay little-endian and the marker is the only thing wrong.
    badOrder.byte(2).u32(1).points({{0, 0}});
    Wkb pointZ;
    // 1001 is the ISO code for a point with Z, so three doubles follow instead of two.
    pointZ.order(true).u32(1001).points({{0, 0}}).f64(0);
    Wkb ewkbPolygon;
    // Extended WKB sets the 0x20000000 flag on type 3 and puts the SRID before the ring count.
    ewkbPolygon.order(true).u32(0x20000003).u32(3857).u32(1).ring({{0, 0}, {1, 0}, {1, 1}, {0, 0}});
    Wkb multiPoint;
    multiPoint.order(true).u32(4).u32(1).append(pointWkb(1, 1));
    Wkb hugeCount;
    // Four points follow a claim of 4294967295. The count has to be held against the bytes that
    // remain before it is used for reserving or reading.
    hugeCount.order(true).u32(3).u32(1).u32(0xFFFFFFFFu).points({{0, 0}, {1, 0}, {1, 1}, {0, 0}});
    Wkb hugeRingCount;
    hugeRingCount.order(true).u32(3).u32(0xFFFFFFFFu).ring({{0, 0}, {1, 0}, {1, 1}, {0, 0}});
    Wkb truncated = square(false);
    Wkb cut;
    cut.order(false);
    // order(false) has already written byte 0, so copying starts at 1, and stopping before the
    // last index leaves 92 of the 93 bytes.
    for (std::size_t i = 1; i + 1 < truncated.bytes().size(); ++i) cut.byte(truncated.bytes()[i]);

    const Case cases[] = {
        {"polygon, little-endian", square(true), "3:5/0"},
        {"polygon, big-endian", square(false), "3:5/0"},
        {"polygon with a hole", withHole, "3:4/1"},
        {"ring of three points", threePointRing, ""},
        {"polygon without rings", noRing, ""},
        {"line", line, "2:2/0"},
        {"line of one point", shortLine, ""},
        {"multipolygon of mixed byte orders", mixedMulti, "3:5/0 3:5/0"},
        {"multipolygon holding a line", multiWithLine, ""},
        {"multipolygon of none", emptyMulti, ""},
        {"multipolygon inside a multipolygon", nestedMulti, ""},
        {"one byte too many", trailing, ""},
        {"one byte too few", cut, ""},
        {"byte order 2", badOrder, ""},
        {"3-D point", pointZ, ""},
        {"SRID-tagged polygon", ewkbPolygon, ""},
        {"multipoint", multiPoint, ""},
        {"point count beyond the buffer", hugeCount, ""},
        {"ring count beyond the buffer", hugeRingCount, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(c.wkb.decode()), c.parts) << c.name;

    const std::vector<DisplayGeometryPart> parts = square(false).decode();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].closed);
    EXPECT_EQ(parts[0].lineWidth, 0);
    EXPECT_EQ(parts[0].outline[2], (ShapePoint{10, 10}));
    EXPECT_EQ(parts[0].outline.back(), (ShapePoint{0, 0})) << "the closing point is kept";
    EXPECT_EQ(line.decode()[0].outline[1], (ShapePoint{5, -5}));
    EXPECT_FALSE(line.decode()[0].closed);

    // 21 is the length of a complete point, so the null pointer alone has to give the empty
    // result.
    EXPECT_TRUE(decodeWkbGeometry(nullptr, 21).empty());
    EXPECT_TRUE(decodeWkbGeometry(square(true).bytes().data(), 0).empty());
}

TEST(WkbDecoding, Coordinates) {
    struct Case {
        const char* name;
        double x;
        bool decodes;
        std::int64_t value;
    };
    // Fractions are refused, not rounded. Next to the limits, doubles are 1024 apart just below
    // 2^63 and 2048 apart just beyond -2^63, so the neighbours tested are 2^63 - 1024 and -2^63 -
    // 2048.
    const Case cases[] = {
        {"whole", 42.0, true, 42},
        {"negative zero", -0.0, true, 0},
        {"half", 1.5, false, 0},
        {"tiny fraction", 1e-300, false, 0},
        {"1e300", 1e300, false, 0},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), false, 0},
        {"infinity", std::numeric_limits<double>::infinity(), false, 0},
        {"-2^63", -kTwo63, true, std::numeric_limits<std::int64_t>::min()},
        {"2^63", kTwo63, false, 0},
        {"largest below 2^63", std::nextafter(kTwo63, 0.0), true, static_cast<std::int64_t>(std::nextafter(kTwo63, 0.0))},
        {"below -2^63", std::nextafter(-kTwo63, -1e300), false, 0},
    };
    for (const Case& c : cases) {
        for (bool little : {true, false}) {
            // Each value is tried as X and as Y, in both byte orders, with 7 in the other place so
            // that swapped axes would show.
            const std::vector<DisplayGeometryPart> asX = pointWkb(c.x, 7, little).decode();
            const std::vector<DisplayGeometryPart> asY = pointWkb(7, c.x, little).decode();
            // Must stop the test on a mismatch, because the checks below index the first part.
            ASSERT_EQ(asX.size(), c.decodes ? 1u : 0u) << c.name;
            ASSERT_EQ(asY.size(), c.decodes ? 1u : 0u) << c.name;
            if (!c.decodes) continue;
            EXPECT_EQ(asX[0].kind, 1) << c.name;
            EXPECT_EQ(asX[0].outline, (std::vector<ShapePoint>{{c.value, 7}})) << c.name;
            EXPECT_EQ(asY[0].outline, (std::vector<ShapePoint>{{7, c.value}})) << c.name;
        }
    }
}

TEST(WktDecoding, Geometries) {
    struct Case {
        const char* text;
        std::string parts;
    };
    // Keywords match in any case and outer blanks are ignored. One short ring, even a hole,
    // empties a single polygon; in a multipolygon it costs that member alone. Unbalanced brackets
    // empty the whole result.
    const Case cases[] = {
        {"POLYGON((0 0,1 0,1 1,0 0))", "3:4/0"},
        {"  polygon((0 0,1 0,1 1,0 0)) \r\n", "3:4/0"},
        {"Polygon ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))", "3:4/1"},
        {"POLYGON((0 0,1 0))", ""},
        {"POLYGON((0 0,4 0,4 4,0 0),(1 1,2 1))", ""},
        {"POLYGON((0 0,1 0,1 1,0 0)", ""},
        {"POLYGON((0 0,1 0,1 1,0 0)))", ""},
        {"POLYGON EMPTY", ""},
        {"MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5)))", "3:4/0"},
        {"multipolygon (((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5),(5 5,6 5,5 6)))", "3:4/0 3:4/1"},
        {"MULTIPOLYGON(((0 0,1 0,1 1,0 0))", ""},
        {"MULTIPOLYGON EMPTY", ""},
        {"POINT(1.5 -2.5)", "1:1/0"},
        {"point (3 4)", "1:1/0"},
        {"POINT(1 2,3 4)", ""},
        {"POINT(1)", ""},
        {"LINESTRING(0 0)", ""},
        {"LINESTRING (0 0, 3 4, 5 5)", "2:3/0"},
        {"LINESTRING(0 0,x 4)", ""},
        {"MULTIPOINT((1 1))", ""},
        {"MULTILINESTRING((0 0,1 1))", ""},
        {"GEOMETRYCOLLECTION(POINT(1 1))", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(parseWktGeometry(c.text)), c.parts) << c.text;

    const std::vector<DisplayGeometryPart> point = parseWktGeometry("POINT(1.5 -2.5)");
    // Halves round away from zero: 1.5 becomes 2 and -2.5 becomes -3.
    EXPECT_EQ(point[0].outline, (std::vector<ShapePoint>{{2, -3}}));
    EXPECT_FALSE(point[0].closed);
    const std::vector<DisplayGeometryPart> polygon = parseWktGeometry("POLYGON((0 0,1 0,1 1,0 0))");
    EXPECT_TRUE(polygon[0].closed);
    EXPECT_EQ(polygon[0].outline.back(), (ShapePoint{0, 0}));
    EXPECT_EQ(parseWktGeometry("LINESTRING(0 0,3 4)")[0].kind, 2);
}

TEST(WktDecoding, Numbers) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* text;
        bool parses;
        ShapePoint point;
    };
    // Text after the second number is ignored. Range is judged after conversion to double:
    // 9007199254740993 is 2^53 + 1 and lands on 2^53, and the largest int64 rounds up to 2^63 and
    // is refused.
    const Case cases[] = {
        {"0.5 -0.5", true, {1, -1}},
        {"2.5 -2.49", true, {3, -2}},
        {"  7\t8 trailing words", true, {7, 8}},
        {"+1 +2", true, {1, 2}},
        {"1e3 2E-1", true, {1000, 0}},
        {"-9223372036854775808 0", true, {kMin, 0}},
        {"9007199254740993 0", true, {9007199254740992, 0}},  // read as a double
        {"9223372036854775807 0", false, {}},                 // becomes 2^63 as a double
        {"1e300 0", false, {}},
        {"0 -1e300", false, {}},
        {"1e400 0", false, {}},
        {"nan 0", false, {}},
        {"0 inf", false, {}},
        {"-infinity 0", false, {}},
        {"+-1 0", false, {}},
        {"1", false, {}},
        {"a b", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        const std::vector<ShapePoint> points = parseWktPointList(c.text);
        if (!c.parses) {
            EXPECT_TRUE(points.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(points, std::vector<ShapePoint>{c.point}) << c.text;
        // The same number inside a polygon: one bad coordinate empties it.
        const std::string ring = std::string("0 0,") + c.text + ",5 5,0 0";
        EXPECT_EQ(describe(parseWktGeometry("POLYGON((" + ring + "))")), "3:4/0") << c.text;
    }
    EXPECT_EQ(describe(parseWktGeometry("POLYGON((0 0,1e300 0,5 5,0 0))")), "");
    // The NaN removes the first polygon and leaves the second.
    EXPECT_EQ(describe(parseWktGeometry("MULTIPOLYGON(((0 0,nan 0,5 5,0 0)),((0 0,1 0,1 1,0 0)))")), "3:4/0");

    EXPECT_EQ(parseWktPointList("1 2,3 4").size(), 2u);
    // An empty item, at the end or between commas, discards the points already read.
    EXPECT_TRUE(parseWktPointList("1 2,").empty());
    EXPECT_TRUE(parseWktPointList("1 2,,3 4").empty());
}

TEST(WktDecoding, TextTools) {
    EXPECT_EQ(trimWhitespace(" \t\r\nab c\n "), "ab c");
    EXPECT_EQ(trimWhitespace(" \t\r\n"), "");
    // Trimming covers blank, tab, carriage return and line feed; a vertical tab stays.
    EXPECT_EQ(trimWhitespace("\vx\v"), "\vx\v");

    // Each parser takes its own keyword alone; kind 0 marks a part that was not filled.
    EXPECT_EQ(parseWktPolygon("MULTIPOLYGON(((0 0,1 0,1 1,0 0)))").kind, 0);
    EXPECT_TRUE(parseWktMultiPolygon("POLYGON((0 0,1 0,1 1,0 0))").empty());
}

TEST(WktDecoding, DisplayGeometryFromText) {
    DisplayShapeGeometry geometry;
    const std::string text = " polygon((0 0,10 0,10 10,0 0)) ";
    ASSERT_TRUE(parseWktToDisplayGeometry(42, text, geometry));
    EXPECT_EQ(geometry.displayId, 42u);
    EXPECT_EQ(geometry.shapeType, 2);
    EXPECT_EQ(geometry.wkt, text) << "kept as passed, untrimmed";
    ASSERT_EQ(geometry.parts.size(), 1u);
    EXPECT_EQ(geometry.primaryPart, geometry.parts[0]);
    EXPECT_EQ(geometry.parts[0].outline.size(), 4u);
    EXPECT_EQ(geometry.pointCount, 4);
    EXPECT_EQ(geometry.triangleEstimate, 2);
    EXPECT_EQ(geometry.sizeClass, 1);

    DisplayShapeGeometry multi;
    // The third polygon has a point with one number and is dropped, leaving two parts.
    ASSERT_TRUE(parseWktToDisplayGeometry(
        7, "MULTIPOLYGON(((0 0,9 0,9 9,0 9,0 0),(1 1,2 1,2 2,1 1)),((20 20,21 20,21 21)),((5 5,6)))", multi));
    EXPECT_EQ(describe(multi.parts), "3:5/1 3:3/0");
    EXPECT_EQ(multi.primaryPart, multi.parts[0]);
    // 5 outline points, 4 of the hole and 3 of the second polygon; holes count, the dropped
    // polygon does not.
    EXPECT_EQ(multi.pointCount, 12);
    EXPECT_EQ(multi.sizeClass, 2);

    struct Refused {
        const char* text;
    };
    // Points and lines are valid for parseWktGeometry but refused here, where just polygons are
    // taken.
    const Refused refused[] = {
        {"POLYGON((0 0,1 0))"}, {"POINT(1 1)"}, {"LINESTRING(0 0,1 1)"}, {"MULTIPOLYGON(((0 0,1 0)))"}, {""},
        {"POLYGON((0 0,nan 0,1 1,0 0))"},
    };
    for (const Refused& r : refused) {
        // Starts from a filled geometry, so that a partial write before the refusal would show up
        // in the comparison.
        DisplayShapeGeometry untouched = geometry;
        EXPECT_FALSE(parseWktToDisplayGeometry(9, r.text, untouched)) << r.text;
        EXPECT_EQ(untouched, geometry) << r.text;
    }
}
