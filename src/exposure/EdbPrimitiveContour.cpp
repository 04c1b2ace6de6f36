/*
 * Reads one graphic row, checks it against its sub field and builds its outline. Each type first
 * yields points local to the sub field, which stay in the primitive; the outline is then moved to
 * absolute position, centred and snapped to the display grid. Circles and rings differ: they store
 * only the centre and generate their outline directly. Repeated points are removed both before and
 * after snapping, and the point count is checked last, because snapping can merge points. Errors
 * are thrown, and the output arguments may then be partly filled.
 */
#include "exposure/EdbPrimitiveContour.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "exposure/ExposureDatabaseFormat.h"

namespace {

// Neighbouring repeats go first, then a last point equal to the first: A, A, B, A becomes A, B.
// One pop is enough, since neighbours already differ by then.
void removeRepeats(std::vector<ShapePoint>& points) {
    points.erase(std::unique(points.begin(), points.end(),
                             [](const ShapePoint& a, const ShapePoint& b) { return a.x == b.x && a.y == b.y; }),
                 points.end());
    if (points.size() >= 2 && points.back().x == points.front().x && points.back().y == points.front().y) {
        points.pop_back();
    }
}

std::int64_t fitInt64(__int128 value) {
    if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max()) {
        throw std::runtime_error(kEdbInt64RangeMessage);
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t snapToEdbGrid(std::int64_t value, std::int64_t grid) {
    if (grid <= 1) return value;
    // The remainder has the sign of value, hence the two branches. With grid 10, 15 leaves 5 and
    // goes to 20, -15 leaves -5 and goes to -20, and 14 goes to 10. The sum is kept in 128 bits
    // because adding the grid near the int64 limit could overflow.
    const std::int64_t remainder = value % grid;
    __int128 snapped = static_cast<__int128>(value) - remainder;
    if (remainder >= grid / 2) {
        snapped += grid;
    } else if (remainder <= -(grid / 2)) {
        snapped -= grid;
    }
    return fitInt64(snapped);
}

std::int64_t readEdbUint32Column(sqlite3_stmt* row, int column) {
    // The type is tested first because SQLite would otherwise convert NULL or text to a number
    // such as 0.
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER) throw std::runtime_error(kEdbMissingIntegerMessage);
    // As unsigned, a negative value becomes huge, so the single upper test below refuses it as
    // well.
    const auto value = static_cast<std::uint64_t>(sqlite3_column_int64(row, column));
    if (value > static_cast<std::uint64_t>(kUint32Max)) throw std::runtime_error(kEdbUint32RangeMessage);
    return static_cast<std::int64_t>(value);
}

void toEdbDisplayCoordinates(std::vector<ShapePoint>& points, std::int64_t originX, std::int64_t originY,
                             const EdbDisplayTransform& transform) {
    for (ShapePoint& point : points) {
        std::int64_t absoluteX = 0;
        std::int64_t absoluteY = 0;
        if (__builtin_add_overflow(originX, point.x, &absoluteX) || __builtin_add_overflow(originY, point.y, &absoluteY)) {
            throw std::runtime_error(kEdbInt64RangeMessage);
        }
        // Centring comes before snapping, so the grid is counted from the centre. With origin
        // 1000, point 234, centre 200 and grid 10, the absolute 1234 becomes 1034 and then 1030.
        const std::int64_t x = fitInt64(static_cast<__int128>(absoluteX) - transform.centreX);
        const std::int64_t y = fitInt64(static_cast<__int128>(absoluteY) - transform.centreY);
        point.x = snapToEdbGrid(x, transform.grid);
        point.y = snapToEdbGrid(y, transform.grid);
    }
    // Needed after snapping, which can put neighbouring points on the same grid position.
    removeRepeats(points);
}

std::vector<ShapePoint> circleContour(ShapePoint centre, std::int64_t radius, std::int64_t n) {
    std::vector<ShapePoint> points;
    // A negative n would turn into an enormous size when cast, so it is raised to 0; the loop then
    // adds nothing and the result is empty.
    points.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    const double r = static_cast<double>(radius);
    for (std::int64_t i = 0; i < n; ++i) {
        const double angle = static_cast<double>(i) * 6.283185307179586 / static_cast<double>(n);
        // Offsets are rounded before the centre is added, so the contour's shape does not depend
        // on where it lies. Radius 100 with n 4 gives offsets (100, 0), (0, 100), (-100, 0) and
        // (0, -100).
        points.push_back({centre.x + std::llround(std::cos(angle) * r), centre.y + std::llround(std::sin(angle) * r)});
    }
    return points;
}

std::int64_t edbCirclePointCount(std::int64_t outsideRadius) {
    // The quotient stays in double: an integer division would lose the
    // fraction that lifts the root to the next whole number.
    const double root = std::ceil(std::sqrt(static_cast<double>(outsideRadius) / 800.0));
    // The floor of 16 gives at least 64 points, which holds up to radius 204800 (quotient 256,
    // root 16). At 204801 the root is just over 16 and rises to 17, giving 68. Multiples of four
    // put a point on each axis direction.
    return 4 * std::max<std::int64_t>(16, static_cast<std::int64_t>(root));
}

DisplayGeometryPart buildEdbPrimitiveContour(sqlite3_stmt* row, const EdbSubfieldFrame& subfield,
                                             const EdbDisplayTransform& transform, EdbPrimitive& primitive,
                                             std::int32_t& shapeType, EdbBox& box) {
    // All nine columns are read whatever the type, so a NULL in a column the type does not use
    // still rejects the row. Values are at most 32 bits wide and held in 64, so the sums below
    // cannot overflow.
    const std::int64_t X = readEdbUint32Column(row, 9);
    const std::int64_t Y = readEdbUint32Column(row, 10);
    const std::int64_t insideRadius = readEdbUint32Column(row, 11);
    const std::int64_t outsideRadius = readEdbUint32Column(row, 12);
    const std::int64_t X1 = readEdbUint32Column(row, 13);
    const std::int64_t Y1 = readEdbUint32Column(row, 14);
    const std::int64_t X2 = readEdbUint32Column(row, 15);
    const std::int64_t Y2 = readEdbUint32Column(row, 16);
    const std::int64_t lineWidth = readEdbUint32Column(row, 17);

    DisplayGeometryPart part;
    part.kind = 3;
    shapeType = 2;
    // A reference into the primitive: what is built here stays with the caller in local
    // coordinates, while the outline gets its own copy.
    std::vector<ShapePoint>& local = primitive.localPoints;
    local.clear();

    switch (static_cast<ExposurePrimitiveType>(primitive.type)) {
    case ExposurePrimitiveType::Line:
        part.kind = 2;
        shapeType = 1;
        primitive.lineWidth = lineWidth;
        part.lineWidth = lineWidth;
        local = {{X1, Y1}, {X2, Y2}};
        break;
    case ExposurePrimitiveType::Circle:
    case ExposurePrimitiveType::Ring: {
        const bool circle = primitive.type == static_cast<std::int32_t>(ExposurePrimitiveType::Circle);
        // The extent is checked here because the later check sees only the centre. Touching the
        // edge is allowed: with radius 100 and sizeX 200, X 100 passes and X 101 fails. A circle
        // must have inside radius 0; a ring may, and then gets no hole.
        if (outsideRadius <= insideRadius || (circle && insideRadius != 0) || X < outsideRadius ||
            Y < outsideRadius || X + outsideRadius > subfield.sizeX || Y + outsideRadius > subfield.sizeY) {
            throw std::runtime_error("圆或圆环的半径无效，或图形超出所属子场。");
        }
        shapeType = circle ? 3 : 5;
        primitive.insideRadius = insideRadius;
        primitive.outsideRadius = outsideRadius;
        local = {{X, Y}};
        const std::int64_t n = edbCirclePointCount(outsideRadius);
        part.outline = circleContour({X, Y}, outsideRadius, n);
        if (!circle && insideRadius != 0) part.holes.push_back(circleContour({X, Y}, insideRadius, n));
        break;
    }
    case ExposurePrimitiveType::Rectangle:
        if (X2 <= 0 || Y2 <= 0) throw std::runtime_error("矩形尺寸必须大于零。");
        // X2 and Y2 are width and height here, not a corner: X1 10, Y1 20, X2 30, Y2 5 gives
        // corners from (10, 20) to (40, 25).
        local = {{X1, Y1}, {X1 + X2, Y1}, {X1 + X2, Y1 + Y2}, {X1, Y1 + Y2}};
        break;
    case ExposurePrimitiveType::XTrapezoid:
        // The parallel sides are horizontal: X1 to X at height Y1, and X2 to Y at height Y2, so
        // column Y holds an x coordinate. One side may have length 0, which gives a triangle once
        // the repeat is removed, but not both.
        if (!(Y2 > Y1 && X >= X1 && Y >= X2 && (X > X1 || Y > X2))) throw std::runtime_error("X 向梯形的顶点无效。");
        local = {{X1, Y1}, {X, Y1}, {Y, Y2}, {X2, Y2}};
        break;
    case ExposurePrimitiveType::YTrapezoid:
        // The same with vertical sides: Y1 to X at X1, and Y2 to Y at X2, so column X holds a y
        // coordinate.
        if (!(X2 > X1 && X >= Y1 && Y >= Y2 && (X > Y1 || Y > Y2))) throw std::runtime_error("Y 向梯形的顶点无效。");
        local = {{X1, Y1}, {X2, Y2}, {X2, Y}, {X1, X}};
        break;
    case ExposurePrimitiveType::Point:
        part.kind = 1;
        shapeType = 0;
        local = {{X, Y}};
        break;
    default:
        throw std::runtime_error("EDB 含有不支持的曝光图元类型。");
    }

    removeRepeats(local);
    for (const ShapePoint& point : local) {
        // Only the upper limits need testing, as coordinates built from unsigned columns cannot be
        // negative.
        if (point.x > subfield.sizeX || point.y > subfield.sizeY) throw std::runtime_error("图元坐标超出所属子场。");
    }
    // Circles and rings already have an outline; for them local is just the centre and must not
    // replace it.
    if (part.outline.empty()) part.outline = local;

    toEdbDisplayCoordinates(part.outline, primitive.originX, primitive.originY, transform);
    for (auto& hole : part.holes) toEdbDisplayCoordinates(hole, primitive.originX, primitive.originY, transform);

    part.closed = part.kind == 3;
    // Snapping may leave too few points: a line from (1, 0) to (4, 0) with origin and centre 0 and
    // grid 10 shrinks to one point and is refused.
    const std::size_t minimum = part.kind == 3 ? 3 : (part.kind == 2 ? 2 : 1);
    if (part.outline.size() < minimum) throw std::runtime_error(kEdbVanishedMessage);

    // Starts from the first point, which the check above guarantees, so that zeros do not enter
    // the box.
    box = {part.outline.front().x, part.outline.front().y, part.outline.front().x, part.outline.front().y};
    for (const ShapePoint& point : part.outline) {
        box.x0 = std::min(box.x0, point.x);
        box.y0 = std::min(box.y0, point.y);
        box.x1 = std::max(box.x1, point.x);
        box.y1 = std::max(box.y1, point.y);
    }
    return part;
}
