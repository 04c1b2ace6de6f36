/*
 * Turns one result row into the parameters of one exposure graphic, or throws. Circles and rings
 * are built from the row's centre and radius columns, while points, lines and polygons are decoded
 * from the WKB blob. Coordinates are checked for exactness first and then shifted to the sub
 * field's origin, so the polygon classifier works on small relative integers. A polygon passes
 * only as a convex triangle or quadrilateral with its vertices on two axis-parallel lines. The
 * dose is checked before the shape and stored last.
 */
#include "exposure/ExposurePrimitive.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "exposure/ExposureStatements.h"

namespace {

// Beyond this limit a double can no longer tell neighbouring integers apart, so a stored value
// might already have been rounded.
constexpr double kMaxExactWkbCoordinate = 9007199254740991.0;  // 2^53 - 1

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

double readWkbDouble(WkbCursor& cursor, bool littleEndian) {
    double value = 0.0;
    if (!takeWkbDouble(cursor, littleEndian, value)) fail("图形 WKB 不完整");
    return value;
}

// The tests come before the cast because converting a non-finite or out-of-range double to an
// integer is undefined. A value of 12.0 passes, 12.5 throws.
std::int64_t exactCoordinate(double value) {
    if (!std::isfinite(value) || value != std::trunc(value) || std::fabs(value) > kMaxExactWkbCoordinate) {
        fail("WKB 坐标无法确认整数精度，已停止导出");
    }
    return static_cast<std::int64_t>(value);
}

// The smallest and largest coordinate along one side of a trapezoid, for the
// vertices on its low side (the other coordinate equal to low) and the rest.
struct SideExtremes {
    std::int64_t lowMin = std::numeric_limits<std::int64_t>::max();
    std::int64_t lowMax = std::numeric_limits<std::int64_t>::min();
    std::int64_t highMin = std::numeric_limits<std::int64_t>::max();
    std::int64_t highMax = std::numeric_limits<std::int64_t>::min();
};

// With lowSideByX the sides are split by x and measured along y, otherwise the reverse. Both sides
// must own a vertex, or the untouched side keeps its inverted start values; the callers ensure
// this by rejecting zero-area shapes first.
SideExtremes sideExtremes(const ExposureWkbPoints& points, bool lowSideByX, std::int64_t low) {
    SideExtremes e;
    for (const auto& [x, y] : points) {
        const std::int64_t along = lowSideByX ? y : x;
        if ((lowSideByX ? x : y) == low) {
            e.lowMin = std::min(e.lowMin, along);
            e.lowMax = std::max(e.lowMax, along);
        } else {
            e.highMin = std::min(e.highMin, along);
            e.highMax = std::max(e.highMax, along);
        }
    }
    return e;
}

// Takes the open ring of three or four vertices, without the closing point. Either winding
// direction is accepted.
ExposurePrimitive classifyPolygon(const ExposureWkbPoints& p) {
    const std::size_t n = p.size();
    double firstCross = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = p[i];
        const auto& b = p[(i + 1) % n];
        const auto& c = p[(i + 2) % n];
        const double cross = static_cast<double>(b.first - a.first) * static_cast<double>(c.second - b.second) -
                             static_cast<double>(b.second - a.second) * static_cast<double>(c.first - b.first);
        // Each corner must turn the same way as the first. A zero cross product means a repeated
        // vertex or three in a line, and a change of sign means a concave or self-crossing
        // outline.
        if (cross == 0.0 || (i > 0 && (cross > 0.0) != (firstCross > 0.0))) {
            fail("多边形不是有效凸三角形或梯形");
        }
        if (i == 0) firstCross = cross;
    }
    ExposurePrimitive primitive;
    double twiceArea = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = p[i];
        const auto& b = p[(i + 1) % n];
        // Shoelace sum: its sign depends on the winding, so the absolute value is halved below.
        twiceArea += static_cast<double>(a.first) * static_cast<double>(b.second) -
                     static_cast<double>(a.second) * static_cast<double>(b.first);
    }
    primitive.area = std::fabs(twiceArea) * 0.5;

    std::int64_t minX = p[0].first, maxX = p[0].first, minY = p[0].second, maxY = p[0].second;
    for (const auto& [x, y] : p) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    // These tell whether the vertices use only the two extreme x values, or only the two extreme y
    // values. Both hold for an axis-parallel rectangle, and also for a right triangle with
    // axis-parallel legs, hence the vertex count in the next test.
    const bool allOnX = std::all_of(p.begin(), p.end(), [&](const auto& v) { return v.first == minX || v.first == maxX; });
    const bool allOnY =
        std::all_of(p.begin(), p.end(), [&](const auto& v) { return v.second == minY || v.second == maxY; });
    if (allOnX && allOnY && n == 4) {
        primitive.type = static_cast<std::int64_t>(ExposurePrimitiveType::Rectangle);
        primitive.X1 = minX;
        primitive.Y1 = minY;
        // For a rectangle X2 and Y2 hold width and height, not a corner: (2,3), (12,3), (12,8),
        // (2,8) gives X1=2, Y1=3, X2=10, Y2=5.
        primitive.X2 = maxX - minX;
        primitive.Y2 = maxY - minY;
    } else if (allOnY) {
        // Bottom vertices (y = minY) against the top ones, by their x.
        const SideExtremes sides = sideExtremes(p, false, minY);
        // X and Y carry the right ends of the bottom and top sides here. The vertices (0,0),
        // (10,0), (7,4), (2,4) give X1=0, X=10, Y1=0, X2=2, Y=7, Y2=4. A triangle's apex simply
        // makes both ends of one side equal. A right triangle with axis-parallel legs also lands
        // here, since this branch is tried first.
        primitive.type = static_cast<std::int64_t>(ExposurePrimitiveType::XTrapezoid);
        primitive.X1 = sides.lowMin;
        primitive.X = sides.lowMax;
        primitive.Y1 = minY;
        primitive.X2 = sides.highMin;
        primitive.Y = sides.highMax;
        primitive.Y2 = maxY;
    } else if (allOnX) {
        // Left vertices (x = minX) against the right ones, by their y.
        const SideExtremes sides = sideExtremes(p, true, minX);
        // The same scheme turned on its side: X and Y now hold the upper ends of the left and
        // right sides, both of them y values.
        primitive.type = static_cast<std::int64_t>(ExposurePrimitiveType::YTrapezoid);
        primitive.X1 = minX;
        primitive.Y1 = sides.lowMin;
        primitive.X = sides.lowMax;
        primitive.X2 = maxX;
        primitive.Y2 = sides.highMin;
        primitive.Y = sides.highMax;
    } else {
        fail("多边形没有平行于 X/Y 轴的梯形边，不能无损编码");
    }
    return primitive;
}

}  // namespace

std::uint32_t readWkbUint32(WkbCursor& cursor, bool littleEndian) {
    std::uint64_t value = 0;
    if (!takeWkbUnsigned(cursor, littleEndian, 4, value)) fail("图形 WKB 不完整");
    return static_cast<std::uint32_t>(value);
}

// Reads one geometry and advances the cursor past it; bytes left over are for the caller to judge.
ExposureWkbPoints parseExposureWkb(WkbCursor& cursor, std::uint32_t expectedKind, bool nested) {
    std::uint64_t order = 0;
    // The byte-order mark is a single byte, so the endianness passed here has no effect.
    if (!takeWkbUnsigned(cursor, true, 1, order)) fail("图形 WKB 不完整");
    if (order > 1) fail("图形 WKB 字节序无效");
    const bool little = order == 1;
    const std::uint32_t kind = readWkbUint32(cursor, little);
    if (kind == 6 && expectedKind == 3 && !nested) {
        // A multipolygon with one part is unwrapped by a second call, because the inner polygon
        // carries its own byte order and kind. The nested flag stops a second level of wrapping.
        if (readWkbUint32(cursor, little) != 1) fail("多部分图形不能作为单个曝光图形导出");
        return parseExposureWkb(cursor, expectedKind, true);
    }
    if (kind != expectedKind) fail("业务图形类型与几何不匹配");
    std::uint32_t count = 1;
    if (kind == 3) {
        // The first number is the ring count, and a second ring would be a hole.
        if (readWkbUint32(cursor, little) != 1) fail("含孔多边形不能作为梯形导出");
        count = readWkbUint32(cursor, little);
    } else if (kind == 2) {
        count = readWkbUint32(cursor, little);
    }
    // A polygon's count includes the closing point, so 4 means a triangle and 5 a quadrilateral.
    // Checking it before the reserve also keeps a corrupt count from requesting a huge allocation.
    const bool countOk = (kind == 1 && count == 1) || (kind == 2 && count == 2) || (kind == 3 && (count == 4 || count == 5));
    if (!countOk) fail("结果包含非点、双点线段或三角形/梯形的几何");
    ExposureWkbPoints points;
    points.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const double x = readWkbDouble(cursor, little);
        const double y = readWkbDouble(cursor, little);
        points.emplace_back(exactCoordinate(x), exactCoordinate(y));
    }
    if (kind == 3) {
        if (points.back() != points.front()) fail("多边形未闭合");
        points.pop_back();
    }
    return points;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) fail("坐标加法超出整数范围");
    return sum;
}

std::int64_t checkedGridOffset(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product)) fail("场网格超出整数范围");
    return product;
}

// Both borders belong to the sub field: with origin 1000 and size 500, 1500 becomes 500 and 1501
// throws. Values are never clamped.
std::int64_t toSubfieldCoordinate(std::int64_t value, std::int64_t origin, std::int64_t size) {
    if (value < origin || value > checkedAdd(origin, size)) fail("图形超出所属子场，无法无损导出");
    return value - origin;
}

std::int64_t exactUint32Radius(double value, const std::string& name) {
    if (!std::isfinite(value) || value < 0.0 || value > static_cast<double>(kUint32Max) || value != std::trunc(value)) {
        throw std::runtime_error(name + "必须是 uint32 范围内的整数；不会自动舍入或截断");
    }
    return static_cast<std::int64_t>(value);
}

// The result depends on the row type: fields a shape does not use stay 0, including the area of
// points and lines.
ExposurePrimitive classifyExposurePrimitive(sqlite3_stmt* row, std::int64_t originX, std::int64_t originY,
                                            std::int64_t sizeX, std::int64_t sizeY, std::int64_t lineWidth) {
    // The geometry is required even for circles and rings, although their parameters come from
    // other columns.
    if (sqlite3_column_type(row, 9) != SQLITE_BLOB || sqlite3_column_bytes(row, 9) <= 0) fail("结果图形缺少有效几何");
    const std::string type = edbsql::requiredText(row, 1);

    // Rounded and compared in double: a dose such as 1e300 must be refused,
    // not turned into whatever an integer conversion makes of it.
    const double dose = edbsql::finiteNumber(row, 2);
    const double rounded = std::round(dose);
    // The lower bound tests the raw dose, so -0.4 is refused although it would round to zero. The
    // upper bound tests the rounded one, the value that is stored; 12.5 becomes 13.
    if (!(dose >= 0.0) || !(rounded <= static_cast<double>(kUint32Max))) {
        fail("剂量必须为非负数，四舍五入后的值须在 uint32 范围内");
    }

    ExposurePrimitive primitive;
    if (type == "Circle" || type == "Ring") {
        const bool ring = type == "Ring";
        primitive.type = static_cast<std::int64_t>(ring ? ExposurePrimitiveType::Ring : ExposurePrimitiveType::Circle);
        primitive.X = toSubfieldCoordinate(edbsql::requiredInteger(row, 3), originX, sizeX);
        primitive.Y = toSubfieldCoordinate(edbsql::requiredInteger(row, 4), originY, sizeY);
        if (ring) {
            primitive.insideRadius = exactUint32Radius(edbsql::finiteNumber(row, 5), "内半径");
            primitive.outsideRadius = exactUint32Radius(edbsql::finiteNumber(row, 6), "外半径");
        } else {
            primitive.outsideRadius = exactUint32Radius(edbsql::finiteNumber(row, 5), "外半径");
        }
        const std::int64_t r = primitive.outsideRadius;
        // A circle's inside radius is 0, so the first test also refuses a zero radius. The rest
        // keep the outline inside the sub field: with sizeX 1000, X 950 and radius 60, only 50
        // remains on the right and the row is refused.
        if (r <= primitive.insideRadius || primitive.X < r || primitive.Y < r || sizeX - primitive.X < r ||
            sizeY - primitive.Y < r) {
            fail("圆或圆环半径无效或超出子场");
        }
        const double outer = static_cast<double>(primitive.outsideRadius);
        const double inner = static_cast<double>(primitive.insideRadius);
        primitive.area = (outer * outer - inner * inner) * std::acos(-1.0);
        primitive.dose = static_cast<std::int64_t>(rounded);
        return primitive;
    }

    std::uint32_t kind = 0;
    if (type == "Polygon") {
        kind = 3;
    } else if (type == "PolygonLine") {
        kind = 2;
    } else if (type == "Point") {
        kind = 1;
    } else {
        fail("不支持的曝光图形类型");
    }
    // The cursor borrows SQLite's buffer, which lasts only while the statement stays on this row;
    // the points are copied out of it.
    WkbCursor cursor{static_cast<const unsigned char*>(sqlite3_column_blob(row, 9)),
                     static_cast<std::size_t>(sqlite3_column_bytes(row, 9))};
    ExposureWkbPoints points = parseExposureWkb(cursor, kind, false);
    if (cursor.remaining != 0) fail("WKB 含额外几何数据");
    for (auto& [x, y] : points) {
        x = toSubfieldCoordinate(x, originX, sizeX);
        y = toSubfieldCoordinate(y, originY, sizeY);
    }

    if (kind == 1) {
        primitive.type = static_cast<std::int64_t>(ExposurePrimitiveType::Point);
        primitive.X = points[0].first;
        primitive.Y = points[0].second;
    } else if (kind == 2) {
        // This compares both coordinates, so horizontal and vertical lines pass.
        if (points[0] == points[1]) fail("零长度线段不可导出");
        primitive.type = static_cast<std::int64_t>(ExposurePrimitiveType::Line);
        primitive.X1 = points[0].first;
        primitive.Y1 = points[0].second;
        primitive.X2 = points[1].first;
        primitive.Y2 = points[1].second;
        primitive.lineWidth = lineWidth;
    } else {
        // The assignment replaces the whole struct, which is why the dose is set only after it.
        primitive = classifyPolygon(points);
    }
    primitive.dose = static_cast<std::int64_t>(rounded);
    return primitive;
}
