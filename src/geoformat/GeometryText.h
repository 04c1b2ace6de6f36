#pragma once

// Well-known text as the database layer and the cutting passes exchange it
// with SpatiaLite: integer picometre coordinates, x and y of a vertex joined
// by one blank, vertices by ", ", no blank before an opening parenthesis.
//
// Writers take lists of any point type with signed 64-bit members x and y
// (ShapePoint, Point64), write exactly the points they are given (nothing is
// closed or opened) and cannot fail. Readers turn SpatiaLite's answers back
// into integer points, segments and polygons; how each one treats text it
// cannot read is stated beside it. Everything here is a free function on
// values and may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clipper/Paths64.h"
#include "shapes/ShapePoint.h"

// A half-open box: minX <= x < maxX, minY <= y < maxY.
struct ShapeBox {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
};

// The OGC geometry type code minus one; Other for any other keyword and for
// empty or blank text.
enum class WktGeometryKind : int {
    Point = 0,
    LineString = 1,
    Polygon = 2,
    MultiPoint = 3,
    MultiLineString = 4,
    MultiPolygon = 5,
    GeometryCollection = 6,
    Other = 7,
};

// Appends the signed decimal form of value (all 19 digits of the extremes).
void appendCoordinate(std::string& text, std::int64_t value);

// Appends value as an SQL real literal ("-2603902000.0"). SpatiaLite reads an
// integer argument of its coordinate functions (BuildMbr, MakePoint, ...) as a
// 32-bit int, so 2603902000 would arrive as -1691065296; a real arrives
// whole, exact up to 2^53 pm (9 m).
void appendSqlRealCoordinate(std::string& text, std::int64_t value);

// What stands between two vertices: ", " as SpatiaLite writes it, "," in the
// text the importers, the shape editor and the exposure pass have always
// written. GeomFromText reads both alike.
inline constexpr std::string_view kWktSeparator = ", ";
inline constexpr std::string_view kWktCompactSeparator = ",";

// "x y"
template <typename Point>
void appendVertex(std::string& text, const Point& p) {
    appendCoordinate(text, p.x);
    text += ' ';
    appendCoordinate(text, p.y);
}

// "x y, x y, ..."; empty for an empty list.
template <typename Point>
void appendCoordinateList(std::string& text, const std::vector<Point>& points,
                          std::string_view separator = kWktSeparator) {
    bool first = true;
    for (const Point& p : points) {
        if (!first) text += separator;
        first = false;
        appendVertex(text, p);
    }
}

// appendCoordinateList, then the first point again unless the last already
// equals it; an empty ring stays empty.
template <typename Point>
void appendClosedRing(std::string& text, const std::vector<Point>& ring, std::string_view separator = kWktSeparator) {
    appendCoordinateList(text, ring, separator);
    if (!ring.empty() && !(ring.back() == ring.front())) {
        text += separator;
        appendVertex(text, ring.front());
    }
}

template <typename Point>
std::string coordinateListText(const std::vector<Point>& points) {
    std::string text;
    appendCoordinateList(text, points);
    return text;
}

// "POINT(x y)" of the first point; further points are ignored.
template <typename Point>
std::string pointWkt(const std::vector<Point>& path) {
    std::string text = "POINT(";
    if (!path.empty()) appendVertex(text, path.front());
    text += ')';
    return text;
}

template <typename Point>
std::string lineStringWkt(const std::vector<Point>& path, std::string_view separator = kWktSeparator) {
    std::string text = "LINESTRING(";
    text.reserve(text.size() + path.size() * 24 + 1);
    appendCoordinateList(text, path, separator);
    text += ')';
    return text;
}

// One ring: "POLYGON((...))"; an empty ring gives "POLYGON(())".
template <typename Point>
std::string polygonWktFromPoints(const std::vector<Point>& ring, std::string_view separator = kWktSeparator) {
    std::string text = "POLYGON((";
    text.reserve(text.size() + ring.size() * 24 + 2);
    appendCoordinateList(text, ring, separator);
    text += "))";
    return text;
}

// One ring closed by appendClosedRing: "POLYGON((...))".
template <typename Point>
std::string closedPolygonWkt(const std::vector<Point>& ring, std::string_view separator = kWktSeparator) {
    std::string text = "POLYGON((";
    text.reserve(text.size() + ring.size() * 24 + 32);
    appendClosedRing(text, ring, separator);
    text += "))";
    return text;
}

// Every ring in its own parentheses, the outer one first; no rings give
// "POLYGON()".
std::string polygonWktFromPaths(const Paths64& rings);

// The vertices of a circle outline: max(3, n) points at the angles
// k * 2pi / m, counter-clockwise from angle 0 (reverse: the same points
// clockwise from the last angle), each coordinate truncated toward zero, then
// the first point again.
std::vector<ShapePoint> circlePoints(ShapePoint center, double radius, int n, bool reverse);

// An annulus with both circles of circleSegmentCount(outer) vertices: the
// outer one counter-clockwise, the inner one clockwise, each closed.
std::string ringWkt(ShapePoint center, double innerRadius, double outerRadius);

// The half-open box as a closed polygon whose right and top edges lie at
// maxX - 1 and maxY - 1.
std::string boxPolygonWkt(const ShapeBox& box);
// "GeomFromText('<boxPolygonWkt>')" without an SRID, an operand of spatial
// predicates inside SQL text. Only digits and signs reach the literal.
std::string geomFromTextSql(const ShapeBox& box);

// The area the half-open box covers, as a closed polygon whose right and top
// edges lie at maxX and maxY. Clips use it so that boxes sharing an edge
// tile without the 1 pm strip the row-query polygon above leaves between
// them.
std::string boxAreaPolygonWkt(const ShapeBox& box);
// "GeomFromText('<boxAreaPolygonWkt>')" without an SRID.
std::string boxAreaGeomSql(const ShapeBox& box);

// Index of the first character at or after start that is not in set, or -1.
std::int64_t findFirstNotOf(const std::string& text, const std::string& set, std::int64_t start);

// The keyword after leading blanks, tabs and line ends, up to a blank or "(",
// looked up case-sensitively.
WktGeometryKind wktGeometryType(const std::string& text);

// The vertices of POINT or LINESTRING text, truncated toward zero. Text
// without both parentheses, or with an item that is not exactly two numbers
// joined by one blank, gives an empty list. A number without digits throws
// std::invalid_argument("invalid stod argument"); one outside the double range,
// or whose truncation leaves the signed 64-bit range, throws
// std::out_of_range("stod argument out of range").
std::vector<ShapePoint> parseWktCoordinates(const std::string& text);

// The first vertex of POINT (or any) text, read as parseWktCoordinates reads
// an item, from the first "(" (or the start) to the last ")"; (0, 0) for text
// it cannot read. Never throws.
ShapePoint pointFromWkt(const std::string& text);

// Every segment of a path: neighbouring points that differ, lower end first
// (smaller x, then smaller y); no closing segment is added.
template <typename Point>
std::vector<std::vector<Point>> pathSegments(const std::vector<Point>& path) {
    std::vector<std::vector<Point>> segments;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const Point& a = path[i - 1];
        const Point& b = path[i];
        if (a == b) continue;
        const bool aLower = a.x < b.x || (a.x == b.x && a.y < b.y);
        segments.push_back(aLower ? std::vector<Point>{a, b} : std::vector<Point>{b, a});
    }
    return segments;
}

// The segments of every line of LINESTRING, MULTILINESTRING or POLYGON text,
// coordinates truncated toward zero. MULTIPOLYGON text gives none, and so do
// pieces that cannot be read.
Paths64 lineSegmentsFromWkt(const std::string& text);

// The rings of a POLYGON text written as SpatiaLite's ST_AsText writes whole
// coordinates ("POLYGON((x y, x y, ...), (...))", each number a whole number
// within 2^46 and not -0, each ring closed and of four points or more): what
// GeomFromText reads from it, exactly. False for any other text.
bool plainPolygonText(const std::string& text, Paths64& rings);

// Coordinates exactly as the text gives them.
struct WktCoordinate {
    double x = 0.0;
    double y = 0.0;
};
using WktRing = std::vector<WktCoordinate>;
using WktPolygon = std::vector<WktRing>;  // the outer ring first

constexpr int kWktPolygonTypeCode = 3;
constexpr int kWktMultiPolygonTypeCode = 6;

// How much of the text a reader expects to follow the grammar. Numbers are
// read in either mode as std::stod reads them, a leading "+" included.
enum class WktReading {
    // The text as SpatiaLite and this program write it: the keyword in any
    // letter case, then "(" ; white space between all tokens; "," between
    // items; two numbers per point; rings of at least four points; nothing
    // but white space after the geometry. "nan" and "inf" are numbers.
    Strict,
    // Shape tables written by hand or by other tools, read as the display has
    // always drawn them: the keyword may run on ("POLYGON Z" reads as
    // POLYGON); text without parentheses between groups is passed over, the
    // "," included; after its two numbers a point may carry anything up to
    // the next "," or the ")" that closes its list (a third coordinate); rings
    // of three points do; a MULTIPOLYGON member that cannot be read is dropped
    // and the others kept; every group found at the top level belongs to the
    // one geometry. Parentheses must balance over the whole text, and every
    // coordinate must be finite and within the signed 64-bit range, so that
    // rounding and truncation both turn it into a whole number.
    Lenient,
};

// One geometry of the kinds shape tables hold.
struct WktGeometry {
    WktGeometryKind kind = WktGeometryKind::Other;
    std::vector<WktPolygon> polygons;  // Polygon: one; MultiPolygon: the members read
    WktRing points;                    // Point: exactly one; LineString: at least two
};

// POINT, LINESTRING, POLYGON or MULTIPOLYGON text, read in the given mode;
// the caller converts the coordinates by its own rule. False for any other
// keyword and for text the mode does not read; geometry then holds nothing
// the caller may use.
bool readWkt(const std::string& text, WktReading reading, WktGeometry& geometry);

// "x y, x y, ..." without surrounding parentheses: the points of one list,
// read as readWkt reads a list in that mode, at least one.
bool readWktCoordinateList(const std::string& text, WktReading reading, WktRing& points);

// POLYGON and MULTIPOLYGON text read strictly. On failure false is returned
// and the outputs hold nothing the caller may use.
bool parseWktPolygons(const std::string& text, int& typeCode, std::vector<WktPolygon>& polygons);

// The outer ring of the first polygon, rounded half away from zero and
// closed; empty when the text does not parse or a coordinate leaves the signed
// 64-bit range.
std::vector<ShapePoint> outerRingFromWkt(const std::string& text);

// Every ring of POLYGON or MULTIPOLYGON text in one flat set, polygon after
// polygon and the outer ring of each before its holes, coordinates rounded
// half away from zero and each ring closed. Empty when the text does not
// parse or a coordinate leaves the signed 64-bit range.
Paths64 polygonPathsFromWkt(const std::string& text);

// The areas and line strings of GEOMETRYCOLLECTION text, found by keyword
// ("POLYGON" also inside "MULTIPOLYGON", "LINESTRING" also inside
// "MULTILINESTRING", letter case counting): one area per "POLYGON", read from
// its "((" to the next "))" by polygonPathsFromWkt, holes included, each ring
// closed; one line per "LINESTRING", read from its "(" to the next ")" as
// x y pairs truncated toward zero, and appended to lines. A multi member
// gives one area without rings or one empty line, its members unread; a
// keyword without its bracket ends that scan. Points are ignored. Never fails.
std::vector<Paths64> parseCollectionWkt(const std::string& text, Paths64& lines);

// A strictly convex quadrilateral: 4 points, or 5 with the last equal to the
// first. Collinear or repeated vertices and crossing outlines give false.
template <typename Point>
bool IsQuadrilateral(const std::vector<Point>& path) {
    if (path.size() != 4 && !(path.size() == 5 && path[4] == path[0])) return false;
    // Differences wrap like the 64-bit machine arithmetic they stand for.
    const auto d = [](std::int64_t a, std::int64_t b) {
        const std::uint64_t difference = static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
        return static_cast<double>(static_cast<std::int64_t>(difference));
    };
    const Point& p0 = path[0];
    const Point& p1 = path[1];
    const Point& p2 = path[2];
    const Point& p3 = path[3];
    const double d1 = d(p1.y, p2.y) * d(p2.x, p0.x) - d(p2.y, p0.y) * d(p1.x, p2.x);
    const double d2 = d(p3.y, p2.y) * d(p2.x, p0.x) - d(p2.y, p0.y) * d(p3.x, p2.x);
    const double d3 = d(p3.x, p1.x) * d(p2.y, p3.y) - d(p3.y, p1.y) * d(p2.x, p3.x);
    const double d4 = d(p0.y, p3.y) * d(p3.x, p1.x) - d(p3.y, p1.y) * d(p0.x, p3.x);
    return d1 * d2 < 0 && d3 * d4 < 0;
}
