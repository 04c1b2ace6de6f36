// Geometry text: what the writers put out, what the readers take back, and
// the prepared fragment insert, on plain SQLite.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "geoformat/GeometryText.h"
#include "geoformat/TvDBText.h"
#include "shapes/CurveTolerance.h"

namespace {

using Points = std::vector<ShapePoint>;

// Checks the geometry text functions against literal expected values. The writers turn point
// lists, paths and boxes into text; the readers take such text back through doubles and then round
// or truncate, depending on which reader is called. describe and readAs turn a parsed geometry
// into a short string, so that the strict and the lenient reading of one text can stand side by
// side in a table. The table-driven tests put the input text or a case name into the failure
// message. The tests share constants and these helpers but no changing state, so their order does
// not matter.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// 2^53 is 9007199254740992. Up to here a double holds each whole number exactly; 2^53 + 1 has no
// double of its own, so a round trip through doubles cannot be expected beyond this in general.
constexpr std::int64_t k2p53 = std::int64_t{1} << 53;

// These writers copy what they are given: they add no closing point and do not ask for a minimum
// number of points. Even an empty list yields the keyword with its brackets, so a caller that must
// not store an empty shape has to test for that itself.
TEST(GeometryText, WritersPutOutExactlyThePointsGiven) {
    const Points open = {{0, 0}, {10, 0}, {10, -5}};
    EXPECT_EQ(lineStringWkt(open), "LINESTRING(0 0, 10 0, 10 -5)");
    EXPECT_EQ(polygonWktFromPoints(open), "POLYGON((0 0, 10 0, 10 -5))") << "an open ring stays open";
    EXPECT_EQ(pointWkt(open), "POINT(0 0)");
    EXPECT_EQ(coordinateListText(Points{{0, 0}, {-5, 7}}), "0 0, -5 7");

    // The brackets show which level was empty. A point list stands for one ring, so no points give
    // one empty ring, "POLYGON(())"; a path list stands for the rings themselves, so no paths give
    // "POLYGON()".
    EXPECT_EQ(lineStringWkt(Points{}), "LINESTRING()");
    EXPECT_EQ(polygonWktFromPoints(Points{}), "POLYGON(())");
    EXPECT_EQ(polygonWktFromPaths(Paths64{}), "POLYGON()");
    EXPECT_EQ(coordinateListText(Points{}), "");
    // Path order carries meaning: the first path is written as the outer ring and the next one as
    // its hole, joined by the same ", " that stands between vertices.
    EXPECT_EQ(polygonWktFromPaths(Paths64{{{0, 0}, {4, 0}, {4, 4}, {0, 0}}, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}}),
              "POLYGON((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))");
    // Clipper paths are written the same way as shape contours.
    EXPECT_EQ(polygonWktFromPoints(Path64{{kMin, kMax}, {-1, 0}}),
              "POLYGON((-9223372036854775808 9223372036854775807, -1 0))");

    // This writer takes the right and top edges as exclusive: {0, 0, 10, 20} ends at 10 - 1 = 9
    // and 20 - 1 = 19. The ring repeats its first corner, so a box comes out closed without help
    // from the caller.
    EXPECT_EQ(boxPolygonWkt({0, 0, 10, 20}), "POLYGON((0 0, 9 0, 9 19, 0 19, 0 0))");
    // The one is subtracted below zero just as above it: x runs from -5 to 0 - 1 = -1, and y from
    // -5 to 1 - 1 = 0.
    EXPECT_EQ(geomFromTextSql({-5, -5, 0, 1}), "GeomFromText('POLYGON((-5 -5, -1 -5, -1 0, -5 0, -5 -5))')");
    // A clip's box reaches the far edges, so neighbouring boxes leave no strip.
    EXPECT_EQ(boxAreaPolygonWkt({0, 0, 10, 20}), "POLYGON((0 0, 10 0, 10 20, 0 20, 0 0))");
    // The same box as in the exclusive case, but with its edges as given, 0 and 1 instead of -1
    // and 0. Swapping one function for the other therefore moves the right and top edges by one
    // unit.
    EXPECT_EQ(boxAreaGeomSql({-5, -5, 0, 1}), "GeomFromText('POLYGON((-5 -5, 0 -5, 0 1, -5 1, -5 -5))')");
}

// The importers, the shape editor and the exposure pass write "," between
// vertices; their rings are closed only where they are open.
TEST(GeometryText, CompactWritersCloseRingsOnRequest) {
    const Points open = {{0, 0}, {10, 0}, {10, -5}};
    // The same ring with its start repeated. closedPolygonWkt must give one text for both forms,
    // so callers need not know whether their ring is closed already.
    const Points closed = {{0, 0}, {10, 0}, {10, -5}, {0, 0}};
    EXPECT_EQ(lineStringWkt(open, kWktCompactSeparator), "LINESTRING(0 0,10 0,10 -5)");
    EXPECT_EQ(polygonWktFromPoints(open, kWktCompactSeparator), "POLYGON((0 0,10 0,10 -5))");
    EXPECT_EQ(closedPolygonWkt(open, kWktCompactSeparator), "POLYGON((0 0,10 0,10 -5,0 0))");
    EXPECT_EQ(closedPolygonWkt(closed, kWktCompactSeparator), "POLYGON((0 0,10 0,10 -5,0 0))");
    EXPECT_EQ(closedPolygonWkt(open), "POLYGON((0 0, 10 0, 10 -5, 0 0))");
    EXPECT_EQ(closedPolygonWkt(Points{}), "POLYGON(())");
    // With a single point the first and last are the same, so the ring counts as closed and the
    // point is not written a second time.
    EXPECT_EQ(closedPolygonWkt(Path64{{kMin, kMax}}), "POLYGON((-9223372036854775808 9223372036854775807))");

    // appendClosedRing adds to whatever the string holds, here "x", and writes no brackets; those
    // are up to the caller. The -0 is an integer literal and so plain 0, which is why no sign
    // shows in the result.
    std::string text = "x";
    appendClosedRing(text, Points{{-0, 5}, {7, -0}}, kWktCompactSeparator);
    EXPECT_EQ(text, "x0 5,7 0,0 5");
}

// Writers and readers meet in SpatiaLite; the readers go through doubles, so
// a coordinate comes back exactly up to 2^53, and -2^63 because it is a power
// of two. 2^63 - 1 becomes 2^63 in a double, which no integer can hold.
TEST(GeometryText, CoordinatesRoundTripThroughEveryReader) {
    const Points ring = {{-k2p53, k2p53}, {kMin, -7}, {0, 0}, {k2p53, -1}};
    const std::string polygon = polygonWktFromPoints(ring);

    Points closed = ring;
    // The ring went into the text open with four points. outerRingFromWkt closes it and returns
    // five, while parseWktCoordinates returns the four points of the line as they stand.
    closed.push_back(ring.front());
    EXPECT_EQ(outerRingFromWkt(polygon), closed);
    EXPECT_EQ(parseWktCoordinates(lineStringWkt(ring)), ring);
    EXPECT_EQ(parseWktCoordinates(pointWkt(ring)), Points{ring.front()});

    // Four points give three segments. Endpoints come back ordered, not in drawing direction: the
    // line runs from x = -2^53 to x = -2^63, yet the first segment starts at -2^63, the smaller
    // one.
    const Paths64 segments = lineSegmentsFromWkt(lineStringWkt(ring));
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0], (Path64{{kMin, -7}, {-k2p53, k2p53}}));

    // One overflowing coordinate, two ways to fail: parseWktCoordinates throws, outerRingFromWkt
    // returns an empty ring. Code that moves from one reader to the other has to change its error
    // handling as well.
    EXPECT_THROW(parseWktCoordinates("POINT(9223372036854775807 0)"), std::out_of_range);
    EXPECT_TRUE(outerRingFromWkt("POLYGON((9223372036854775807 0, 1 0, 1 1, 0 0))").empty());
}

TEST(GeometryText, CoordinateReaders) {
    // Truncation goes towards zero on both sides: 1.9 becomes 1 and -1.9 becomes -1, where
    // rounding down would have given -2.
    EXPECT_EQ(parseWktCoordinates("LINESTRING(1.9 2, -1.9 3)"), (Points{{1, 2}, {-1, 3}}));
    EXPECT_EQ(parseWktCoordinates("POINT(3.9 -4.9)"), (Points{{3, -4}}));
    // Text SpatiaLite does not write gives no points, never invented ones.
    for (const char* text : {"POINT EMPTY", "POINT(1 2", "LINESTRING()", "LINESTRING(1 2 3)", "LINESTRING(1  2)",
                             "LINESTRING(1 2,)"}) {
        EXPECT_TRUE(parseWktCoordinates(text).empty()) << text;
    }
    // Broken structure gives an empty result, but a part without digits throws. Both the exception
    // type and its message are pinned, so a change of the number conversion behind the reader
    // shows up here.
    try {
        parseWktCoordinates("LINESTRING(1 2, a 3)");
        ADD_FAILURE() << "a part without digits must throw";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid stod argument");
    }

    // The repeated 5 0 would make a segment of no length and is dropped. The second member, 9 9 to
    // 1 1, is turned round so that the smaller end comes first, and no segment bridges the gap
    // from 5 5 to 9 9.
    EXPECT_EQ(lineSegmentsFromWkt("MULTILINESTRING((0 0, 5 0, 5 0, 5 5), (9 9, 1 1))"),
              (Paths64{{{0, 0}, {5, 0}}, {{5, 0}, {5, 5}}, {{1, 1}, {9, 9}}}));
    EXPECT_EQ(lineSegmentsFromWkt("POLYGON((0 0, 2 0, 0 2, 0 0))").size(), 3u) << "a closed ring gives every edge";
    // Nested polygons and text without brackets give no segments here instead of an exception, so
    // an empty result does not tell a caller which of the two it had.
    EXPECT_TRUE(lineSegmentsFromWkt("MULTIPOLYGON(((0 0, 2 0, 0 2, 0 0)))").empty());
    EXPECT_TRUE(lineSegmentsFromWkt("LINESTRING 0 0, 1 1").empty());

    // The hole is left out, and the ring, open in the text, is closed with its rounded first
    // point: 2.5 becomes 3 and -2.5 becomes -3.
    EXPECT_EQ(outerRingFromWkt("POLYGON((2.5 -2.5, 4 0, 4 4, 0 4), (1 1, 2 1, 2 2, 1 1))"),
              (Points{{3, -3}, {4, 0}, {4, 4}, {0, 4}, {3, -3}}));
    // Of several members just the first one's outer ring is returned; the square at 5 5 is lost to
    // a caller that uses this reader for a multipolygon.
    EXPECT_EQ(outerRingFromWkt("MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))"),
              (Points{{0, 0}, {1, 0}, {1, 1}, {0, 0}}));
    EXPECT_TRUE(outerRingFromWkt("POLYGON((0 0, 1 0, 0 0))").empty());
}

// parseWktPolygons takes the whole text or nothing. The type codes are those of WKB, 3 for a
// polygon and 6 for a multipolygon. A ring needs four points, but the second row shows that they
// need not close: its outer ring ends at 0 4 and is still accepted, so a caller that depends on
// closed rings must see to it.
TEST(GeometryText, PolygonGrammar) {
    struct Case {
        const char* text;
        bool accepted;
        int typeCode;
        std::size_t polygons;
    };
    const Case cases[] = {
        {"  polygon ((0 0,4 0,4 4,0 0))  ", true, 3, 1},
        {"POLYGON((0 0, 4 0, 4 4, 0 4), (1 1, 2 1, 2 2, 1 1))", true, 3, 1},
        {"MultiPolygon(((0 0,4 0,4 4,0 0)),((5 5,6 5,6 6,5 5)))", true, 6, 2},
        {"POLYGON((1e3 -2.5, 4 0, 4 4, 0 0))", true, 3, 1},
        {"POLYGON((0 0, 4 0, 0 0))", false, 0, 0},              // three points
        {"POLYGON((0 0 1, 4 0 1, 4 4 1, 0 0 1))", false, 0, 0},  // a third coordinate
        {"POLYGON((0 0, 4 0, 4 4, 0 0)) x", false, 0, 0},       // trailing text
        {"POLYGON((0 0, 4 0, 4 4, 0 0)),", false, 0, 0},
        {"POLYGON EMPTY", false, 0, 0},
        {"MULTIPOLYGON EMPTY", false, 0, 0},
        {"MULTIPOLYGON()", false, 0, 0},
        {"POLYGON((0 0, 4 0, 4 4, 0 0)", false, 0, 0},
        {"POLYGON((0 0, 4 0, 4 4, 0 0),)", false, 0, 0},
        {"POLYGON((0 0; 4 0, 4 4, 0 0))", false, 0, 0},
        {"POINT(0 0)", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        int typeCode = 0;
        std::vector<WktPolygon> polygons;
        const bool accepted = parseWktPolygons(c.text, typeCode, polygons);
        EXPECT_EQ(accepted, c.accepted) << c.text;
        // The outputs are compared for accepted text alone; what a refusal leaves in them is not
        // pinned down. Skipping when the reader wrongly refused also avoids further failures from
        // the same cause.
        if (!c.accepted || !accepted) continue;
        EXPECT_EQ(typeCode, c.typeCode) << c.text;
        EXPECT_EQ(polygons.size(), c.polygons) << c.text;
    }

    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    ASSERT_TRUE(parseWktPolygons("POLYGON((1e3 -2.5, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))", typeCode, polygons));
    ASSERT_EQ(polygons[0].size(), 2u);
    // The numbers arrive as plain doubles, with 1e3 read as 1000 and the fraction of -2.5 kept.
    // Turning them into whole coordinates is a separate step.
    EXPECT_EQ(polygons[0][0][0].x, 1000.0);
    EXPECT_EQ(polygons[0][0][0].y, -2.5);
}

// Coordinates as the reader gives them, shortest form: "P(x y)", "L(x y,x y)",
// "A((ring),(hole))", "M(((ring)),((ring)))"; "-" when the text is refused.
std::string describe(const WktGeometry& geometry) {
    // Without a precision, std::to_chars writes the shortest digits that read back as the same
    // double and ignores the locale, so 0.2 stays "0.2". The sign of -0 is kept too, and a
    // shortest double fits easily into 32 characters.
    const auto number = [](double value) {
        char digits[32];
        const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
        return std::string(digits, written.ptr);
    };
    const auto ring = [&](const WktRing& points) {
        std::string text = "(";
        for (const WktCoordinate& point : points) {
            // The text starts out as "(", so a length above one means that a point has been
            // written and a comma is due.
            if (text.size() > 1) text += ',';
            text += number(point.x) + ' ' + number(point.y);
        }
        return text + ')';
    };
    const auto polygon = [&](const WktPolygon& rings) {
        std::string text = "(";
        for (const WktRing& r : rings) text += (text.size() > 1 ? "," : "") + ring(r);
        return text + ')';
    };
    switch (geometry.kind) {
        case WktGeometryKind::Point: return "P" + ring(geometry.points);
        case WktGeometryKind::LineString: return "L" + ring(geometry.points);
        case WktGeometryKind::Polygon: return "A" + polygon(geometry.polygons.at(0));
        case WktGeometryKind::MultiPolygon: {
            std::string text = "M(";
            // The prefix "M(" is two characters long, hence the comparison with 2 here where the
            // ring and polygon helpers use 1.
            for (const WktPolygon& p : geometry.polygons) text += (text.size() > 2 ? "," : "") + polygon(p);
            return text + ')';
        }
        // A kind without a short form gives "?" and not "-", so a text that was accepted as an
        // unexpected kind cannot pass for a refused one.
        default: return "?";
    }
}

// A new geometry for each call keeps the strict reading from leaving points behind that the
// lenient one would then show.
std::string readAs(const std::string& text, WktReading reading) {
    WktGeometry geometry;
    return readWkt(text, reading, geometry) ? describe(geometry) : "-";
}

// Reads each text twice and compares the short forms. The lenient reading takes the first two
// numbers of a point and skips its tail, accepts rings of three points and drops unusable members
// of a multipolygon, refusing the text if none remains. So "POINT(7 8 trailing words)" is "-" when
// strict but "P(7 8)" when lenient. Lenient does not mean wider throughout: nan, 1e300 and a
// leading vertical tab pass the strict reading and fail the lenient one.
TEST(GeometryText, OneReaderStrictAndLenient) {
    struct Case {
        const char* text;
        const char* strict;
        const char* lenient;
    };
    const Case cases[] = {
        // Text as SpatiaLite writes it reads the same in both modes.
        {"POINT(1.5 -2.5)", "P(1.5 -2.5)", "P(1.5 -2.5)"},
        {"point (3 4)", "P(3 4)", "P(3 4)"},
        {"POINT(1\t2)", "P(1 2)", "P(1 2)"},
        {"LINESTRING(-1 -2, -3.5 -4e1)", "L(-1 -2,-3.5 -40)", "L(-1 -2,-3.5 -40)"},
        {"  polygon ((0 0,4 0,4 4,0 0))  ", "A((0 0,4 0,4 4,0 0))", "A((0 0,4 0,4 4,0 0))"},
        {"POLYGON((0 0, 9 0, 9 9, 0 0), (1 1, 2 1, 2 2, 1 1))", "A((0 0,9 0,9 9,0 0),(1 1,2 1,2 2,1 1))",
         "A((0 0,9 0,9 9,0 0),(1 1,2 1,2 2,1 1))"},
        {"MULTIPOLYGON(((0 0,4 0,4 4,0 0)),((5 5,6 5,6 6,5 5),(5 5,6 5,5 6,5 5)))",
         "M(((0 0,4 0,4 4,0 0)),((5 5,6 5,6 6,5 5),(5 5,6 5,5 6,5 5)))",
         "M(((0 0,4 0,4 4,0 0)),((5 5,6 5,6 6,5 5),(5 5,6 5,5 6,5 5)))"},
        // Numbers: exponents, signs, a leading "+" in both modes.
        {"POINT(1e3 2E-1)", "P(1000 0.2)", "P(1000 0.2)"},
        {"POINT(+1 -0)", "P(1 -0)", "P(1 -0)"},
        {"POINT(+-1 0)", "-", "-"},
        {"POINT(1e400 0)", "-", "-"},
        {"POINT(-9223372036854775808 0)", "P(-9223372036854775808 0)", "P(-9223372036854775808 0)"},
        // Numbers no whole coordinate can hold: the strict reader leaves them
        // to the caller's conversion, the lenient one refuses the point.
        {"POINT(nan 0)", "P(nan 0)", "-"},
        {"POINT(0 1e300)", "P(0 1e+300)", "-"},
        {"POINT(9223372036854775807 0)", "P(9223372036854775808 0)", "-"},
        // Where the modes part.
        {"POLYGON((0 0,4 0,4 4))", "-", "A((0 0,4 0,4 4))"},
        {"POLYGON((0 0,4 0,4 4,0 0),(1 1,2 1,2 2))", "-", "A((0 0,4 0,4 4,0 0),(1 1,2 1,2 2))"},
        {"POINT(7 8 trailing words)", "-", "P(7 8)"},
        {"POLYGON Z ((0 0 1, 4 0 1, 4 4 1, 0 0 1))", "-", "A((0 0,4 0,4 4,0 0))"},
        {"MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5)))", "-", "M(((0 0,1 0,1 1,0 0)))"},
        {"MULTIPOLYGON(((0 0,nan 0,5 5,0 0)),((0 0,1 0,1 1,0 0)))", "M(((0 0,nan 0,5 5,0 0)),((0 0,1 0,1 1,0 0)))",
         "M(((0 0,1 0,1 1,0 0)))"},
        {"MULTIPOLYGON(((0 0,1 0,1 1,0 0)),(5 5,6 5,6 6,5 5),((x)))", "-", "M(((0 0,1 0,1 1,0 0)))"},
        {"MULTIPOLYGON(((5 5,6 5)))", "-", "-"},
        {"POLYGON((0 0,4 0,4 4,0 0)) x", "-", "A((0 0,4 0,4 4,0 0))"},
        {"POLYGON((0 0,4 0,4 4,0 0)(1 1,2 1,2 2,1 1))", "-", "A((0 0,4 0,4 4,0 0),(1 1,2 1,2 2,1 1))"},
        {"POLYGON((0 0,4 0,4 4,0 0))((1 1,2 1,2 2,1 1))", "-", "A((0 0,4 0,4 4,0 0),(1 1,2 1,2 2,1 1))"},
        {"POLYGON((0 0 (a, b), 4 0, 4 4))", "-", "-"},
        {"POLYGON((0 0 (a), 4 0, 4 4))", "-", "A((0 0,4 0,4 4))"},
        {"\vPOINT(1 2)", "P(1 2)", "-"},
        // Refused in both: unbalanced, empty, too few points, other kinds.
        {"POLYGON((0 0,1 0,1 1,0 0)", "-", "-"},
        {"POLYGON((0 0,1 0,1 1,0 0)))", "-", "-"},
        {"MULTIPOLYGON(((0 0,1 0,1 1,0 0))", "-", "-"},
        {"MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)", "-", "-"},
        {"POLYGON)(", "-", "-"},
        {"POLYGON EMPTY", "-", "-"},
        {"MULTIPOLYGON EMPTY", "-", "-"},
        {"POINT EMPTY", "-", "-"},
        {"POLYGON()", "-", "-"},
        {"POLYGON(())", "-", "-"},
        {"MULTIPOLYGON(())", "-", "-"},
        {"POINT()", "-", "-"},
        {"POINT(1 2,3 4)", "-", "-"},
        {"POINT(1 2)(3 4)", "-", "-"},
        {"POINT((1 2))", "-", "-"},
        {"POINT(1)", "-", "-"},
        {"LINESTRING(0 0)", "-", "-"},
        {"LINESTRING(0 0,x 4)", "-", "-"},
        {"POLYGON((0 0; 4 0, 4 4, 0 0))", "-", "A((0 0,4 4,0 0))"},  // "; 4 0" is the first point's tail
        {"MULTIPOINT((1 1))", "-", "-"},
        {"GEOMETRYCOLLECTION(POINT(1 1))", "-", "-"},
        {"", "-", "-"},
        {"   ", "-", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readAs(c.text, WktReading::Strict), c.strict) << "strict: " << c.text;
        EXPECT_EQ(readAs(c.text, WktReading::Lenient), c.lenient) << "lenient: " << c.text;
    }

    // A bare list, as the points of one ring.
    const std::pair<const char*, std::size_t> lists[] = {
        {"1 2, 3 4", 2}, {"1 2 3", 0}, {"1 2,", 0}, {"1 2,,3 4", 0}, {"", 0},
    };
    // A count of 0 marks a list that must be refused, so count > 0 serves as the expected return
    // value. The size is looked at after a successful read, since a refusal promises nothing here
    // about the points.
    for (const auto& [text, count] : lists) {
        WktRing points;
        const bool read = readWktCoordinateList(text, WktReading::Strict, points);
        EXPECT_EQ(read, count > 0) << text;
        if (read) {
            EXPECT_EQ(points.size(), count) << text;
        }
    }
    WktRing tailed;
    // The tail "z )" belongs to the first point and is skipped up to the comma, so even a stray
    // closing bracket does not end the list and 3 4 is still read.
    ASSERT_TRUE(readWktCoordinateList("1 2 z ), 3 4", WktReading::Lenient, tailed));
    EXPECT_EQ(tailed.size(), 2U);
}

// Each caller converts by its own rule: the polygon readers and the display
// round, the coordinate reader of points and lines truncates.
TEST(GeometryText, CallersKeepTheirOwnConversion) {
    // The same numbers go through both conversions: 1.5 -2.5 is truncated to 1 -2 here and rounded
    // to 2 -3 in the polygon reader below. Giving the readers one shared conversion would shift
    // stored coordinates by one.
    EXPECT_EQ(parseWktCoordinates("POINT(1.5 -2.5)"), (Points{{1, -2}}));
    EXPECT_EQ(outerRingFromWkt("POLYGON((1.5 -2.5, 4 0, 4 4, 1.5 -2.5))"),
              (Points{{2, -3}, {4, 0}, {4, 4}, {2, -3}}));

    // The limits are uneven: -2^63 fits, while 2^63 is already one too many. NaN and infinity have
    // to be refused before the cast, because converting such a double to an integer is undefined
    // in C++.
    struct Case {
        double value;
        bool fits;
        std::int64_t rounded;
    };
    const Case cases[] = {
        {1.5, true, 2},
        {-2.5, true, -3},
        {2.49, true, 2},
        {-0.4, true, 0},
        {-9223372036854775808.0, true, kMin},
        {9223372036854775808.0, false, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0},
        {-std::numeric_limits<double>::infinity(), false, 0},
    };
    for (const Case& c : cases) {
        std::int64_t out = 0;
        EXPECT_EQ(roundToInt64(c.value, out), c.fits) << c.value;
        // In refused rows the expected number is a filler, so the output is compared just where
        // the value fits.
        if (c.fits) {
            EXPECT_EQ(out, c.rounded) << c.value;
        }
    }
}

// polygonPathsFromWkt returns rings in one flat list, without a mark where a member of a
// multipolygon begins. In the first case 4.49 becomes 4, 4.5 becomes 5 and -2.5 becomes -3, and
// the open ring gets its first point again. A single coordinate out of range, such as 1e19 against
// a limit near 9.22e18, empties the whole result.
TEST(GeometryText, PolygonPathsAreRoundedHalfAwayFromZeroAndClosed) {
    struct Case {
        const char* name;
        const char* text;
        Paths64 expected;
    };
    const Case cases[] = {
        {"halves away from zero, open ring closed", "POLYGON((0.5 -0.5, 4.49 0, 4 4.5, -2.5 3.51))",
         {{{1, -1}, {4, 0}, {4, 5}, {-3, 4}, {1, -1}}}},
        {"closed ring not closed twice, hole after its outer ring",
         "POLYGON((0 0, 8 0, 8 8, 0 0), (1 1, 2 1, 2 2, 1 1))",
         {{{0, 0}, {8, 0}, {8, 8}, {0, 0}}, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}}},
        {"members flattened in order", "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 6)))",
         {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{5, 5}, {6, 5}, {6, 6}, {5, 6}, {5, 5}}}},
        {"not a polygon", "LINESTRING(0 0, 1 1)", {}},
        {"unreadable", "POLYGON((0 0, 1 0, 0 0))", {}},
        {"coordinate beyond 64 bits", "POLYGON((0 0, 1e19 0, 1 1, 0 0))", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(polygonPathsFromWkt(c.text), c.expected) << c.name;
    }
}

TEST(GeometryText, CollectionMembersByKeyword) {
    struct Case {
        const char* name;
        const char* text;
        // One entry for each polygon, holding its outer ring followed by its holes. Unlike the
        // flat list of polygonPathsFromWkt this keeps polygons apart.
        std::vector<Paths64> areas;
        Paths64 lines;
    };
    const Case cases[] = {
        {"triangle and line", "GEOMETRYCOLLECTION(POLYGON((0 0, 10 0, 10 10, 0 0)), LINESTRING(1 2, 3 4))",
         {{{{0, 0}, {10, 0}, {10, 10}, {0, 0}}}},
         {{{1, 2}, {3, 4}}}},
        {"line coordinates truncate, polygon coordinates round",
         "GEOMETRYCOLLECTION(LINESTRING(1.9 -1.9, 2.5 2.5), POLYGON((0.5 0, 4 0, 4 4, 0 0)))",
         {{{{1, 0}, {4, 0}, {4, 4}, {0, 0}, {1, 0}}}},
         {{{1, -1}, {2, 2}}}},
        {"hole kept with its polygon, point ignored",
         "GEOMETRYCOLLECTION(POINT(7 7), POLYGON((0 0, 8 0, 8 8, 0 8, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2)))",
         {{{{0, 0}, {8, 0}, {8, 8}, {0, 8}, {0, 0}}, {{2, 2}, {2, 4}, {4, 4}, {4, 2}, {2, 2}}}},
         {}},
        {"multi members unread: one empty line, one area without rings",
         "GEOMETRYCOLLECTION(MULTILINESTRING((0 0, 1 1), (2 2, 3 3)), MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0))))",
         {{}},
         {{}}},
        {"keywords without brackets end the scan", "GEOMETRYCOLLECTION(LINESTRING(0 0, 1 1), LINESTRING POLYGON",
         {},
         {{{0, 0}, {1, 1}}}},
        {"a line without its closing bracket runs to the end", "LINESTRING(5 6, 7 8", {}, {{{5, 6}, {7, 8}}}},
        {"numbers stop the line at the first that cannot be read", "LINESTRING(1 2, 3 x, 5 6)", {}, {{{1, 2}}}},
    };
    for (const Case& c : cases) {
        // The list starts with an entry of its own to prove that parseCollectionWkt appends lines
        // and does not clear what the caller had collected. The areas, in contrast, come back as
        // the return value.
        Paths64 lines{{{9, 9}}};
        EXPECT_EQ(parseCollectionWkt(c.text, lines), c.areas) << c.name;
        Paths64 expectedLines{{{9, 9}}};
        expectedLines.insert(expectedLines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expectedLines) << c.name;
    }
}

// This check looks at the keyword alone, so a bare "POINT" has a kind although readWkt refuses it.
// It is also narrower than readWkt: keywords must be upper case, and a tab right after the word
// gives Other, though blanks, tabs and line ends before it are skipped.
TEST(GeometryText, GeometryKinds) {
    const std::pair<const char*, WktGeometryKind> cases[] = {
        {"  POLYGON((0 0, 1 0, 1 1, 0 0))", WktGeometryKind::Polygon},
        {"polygon((0 0, 1 0, 1 1, 0 0))", WktGeometryKind::Other},
        {"POLYGON Z ((0 0, 1 0, 1 1, 0 0))", WktGeometryKind::Polygon},
        {"POINT", WktGeometryKind::Point},
        {"\t\r\nLINESTRING(0 0, 1 1)", WktGeometryKind::LineString},
        {"POINT\t(1 2)", WktGeometryKind::Other},
        {"MULTIPOINT(1 2)", WktGeometryKind::MultiPoint},
        {"MULTILINESTRING((0 0, 1 1))", WktGeometryKind::MultiLineString},
        {"MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))", WktGeometryKind::MultiPolygon},
        {"GEOMETRYCOLLECTION(POINT(1 2))", WktGeometryKind::GeometryCollection},
        {"CIRCULARSTRING(0 0, 1 1, 2 0)", WktGeometryKind::Other},
        {"", WktGeometryKind::Other},
        {"   ", WktGeometryKind::Other},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(wktGeometryType(text), kind) << '"' << text << '"';
    }
    // The result is a position in the whole string, or -1 when nothing is found. Starting at the
    // end, as in the third call, is allowed and also gives -1.
    EXPECT_EQ(findFirstNotOf("  ab", " ", 0), 2);
    EXPECT_EQ(findFirstNotOf("  ", " ", 0), -1);
    EXPECT_EQ(findFirstNotOf("ab", " ", 2), -1);
}

// The four corners must turn the same way throughout, in either direction, and may be followed by
// a repeat of the first. In the concave row the path turns left at 4 0 and right at 1 1, which is
// enough to refuse it; a straight or repeated corner fails too.
TEST(GeometryText, StrictlyConvexQuadrilaterals) {
    const std::pair<Points, bool> cases[] = {
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, true},
        {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}, true},            // clockwise
        {{{0, 0}, {1, 1}, {1, 0}, {0, 1}}, false},           // bow tie
        {{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, false},   // collinear extra vertex, open
        {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, false},           // triangle, closed
        {{{0, 0}, {1, 0}, {1, 1}}, false},
        {{{0, 0}, {1, 0}, {1, 0}, {0, 1}}, false},           // repeated vertex
        {{{0, 0}, {4, 0}, {1, 1}, {0, 4}}, false},           // concave
    };
    for (const auto& [path, convex] : cases) {
        EXPECT_EQ(IsQuadrilateral(path), convex) << coordinateListText(path);
    }
}

TEST(GeometryText, CircleOutlinesAndRings) {
    EXPECT_EQ(circlePoints({0, 0}, 10, 4, false), (Points{{10, 0}, {0, 10}, {-10, 0}, {0, -10}, {10, 0}}));
    // The reversed outline is not the forward list read backwards: that would start at 10 0. It
    // starts at the last distinct point, 0 -10, and closes there.
    EXPECT_EQ(circlePoints({0, 0}, 10, 4, true), (Points{{0, -10}, {-10, 0}, {0, 10}, {10, 0}, {0, -10}}));
    // Two segments would enclose nothing, so the count is raised to three, and the closing point
    // makes four.
    EXPECT_EQ(circlePoints({5, 5}, 10, 2, false).size(), 4u) << "at least three points plus the closing one";

    const std::string ring = ringWkt({100, -100}, 1000, 3000);
    // The segment count comes from the outer radius and is used for both circles, so the inner one
    // has as many vertices as the outer. The inner circle runs the other way round, as a hole.
    const std::size_t n = static_cast<std::size_t>(circleSegmentCount(3000));
    const std::string outer = coordinateListText(circlePoints({100, -100}, 3000, static_cast<int>(n), false));
    const std::string inner = coordinateListText(circlePoints({100, -100}, 1000, static_cast<int>(n), true));
    EXPECT_EQ(ring, "POLYGON((" + outer + "), (" + inner + "))");
    // The centre's x of 100 plus the outer radius of 3000 gives 3100.
    EXPECT_EQ(outer.substr(0, outer.find(',')), "3100 -100") << "the outer circle starts at angle 0";
}

}  // namespace

// plainPolygonText takes one exact spelling and refuses anything else, even equal geometry: a
// missing blank after a comma, "-0", an exponent or a trailing blank is enough. Coordinates are
// limited too, with 2^46 = 70368744177664 taken and the next whole number refused. Unlike in
// parseWktPolygons, a ring must end on its first point.
TEST(PlainPolygonText, OnlySpatialitesOwnWholeNumberTextIsTaken) {
    struct Case {
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {"POLYGON((0 0, 10 0, 10 10, 0 0))", true},
        {"POLYGON((-5 -5, 5 -5, 5 5, -5 -5), (0 0, 1 0, 1 1, 0 0))", true},
        {"POLYGON((70368744177664 0, 1 0, 1 1, 70368744177664 0))", true},  // 2^46
        {"POLYGON((70368744177665 0, 1 0, 1 1, 70368744177665 0))", false},
        {"POLYGON((-0 0, 10 0, 10 10, -0 0))", false},
        {"POLYGON((0 0, 10 0, 0 0))", false},            // three points
        {"POLYGON((0 0, 10 0, 10 10, 0 1))", false},     // open
        {"POLYGON((0 0,10 0,10 10,0 0))", false},        // not SpatiaLite's spacing
        {"POLYGON((0.5 0, 10 0, 10 10, 0.5 0))", false},
        {"POLYGON((1e3 0, 10 0, 10 10, 1e3 0))", false},
        {"POLYGON((0 0, 10 0, 10 10, 0 0)) ", false},
        {"MULTIPOLYGON(((0 0, 10 0, 10 10, 0 0)))", false},
    };
    for (const auto& [text, taken] : cases) {
        SCOPED_TRACE(text);
        Paths64 rings;
        EXPECT_EQ(plainPolygonText(text, rings), taken);
    }
    Paths64 rings;
    // The table checks just the answer yes or no; this checks the numbers, with the outer ring
    // first and the hole after it.
    ASSERT_TRUE(plainPolygonText("POLYGON((-5 -5, 5 -5, 5 5, -5 -5), (0 0, 1 0, 1 1, 0 0))", rings));
    EXPECT_EQ(rings, (Paths64{{{-5, -5}, {5, -5}, {5, 5}, {-5, -5}}, {{0, 0}, {1, 0}, {1, 1}, {0, 0}}}));
}
