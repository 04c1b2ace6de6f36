// One graphic row to its primitive and display outline: every type, the
// format's refusals, the display grid and the circle's point count.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exposure/EdbPrimitiveContour.h"
#include "exposure/ExposureDatabaseFormat.h"

namespace {

// The codes are not contiguous: 0xA017 is absent, and the refusal table uses it as an unsupported
// type.
constexpr std::int32_t kLine = 0xA011, kCircle = 0xA012, kRing = 0xA013, kRect = 0xA014, kXTrap = 0xA015,
                       kYTrap = 0xA016, kPoint = 0xA018;

// Parameters in column order 9..17: X, Y, insideRadius, outsideRadius, X1, Y1, X2, Y2, lineWidth.
struct Params {
    // Zero defaults let a test name just the columns its type reads. Designated initialisers must
    // keep this order.
    std::int64_t X = 0, Y = 0, inside = 0, outside = 0, X1 = 0, Y1 = 0, X2 = 0, Y2 = 0, width = 0;
};

// Gathers the returned part and the three values that come back through references. The shape type
// starts at -1, so one that was never set is noticeable.
struct Built {
    DisplayGeometryPart part;
    EdbPrimitive primitive;
    std::int32_t shapeType = -1;
    EdbBox box;
};

// Owns an in-memory database and one statement. What select returns stays valid until the next
// select or the end of the Row, so callers must not keep it longer.
class Row {
public:
    Row() { sqlite3_open(":memory:", &db_); }
    ~Row() {
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has one.
        sqlite3_finalize(statement_);
        sqlite3_close(db_);
    }

    // realColumn: that column is bound as a REAL instead.
    sqlite3_stmt* select(const Params& p, int realColumn = -1) {
        // Finalizing null does nothing, so the first call needs no special case.
        sqlite3_finalize(statement_);
        // Nine constant columns come first, which puts the nine bound parameters at columns 9 to
        // 17.
        sqlite3_prepare_v2(db_, "SELECT 0,0,0,0,0,0,0,0,0,?,?,?,?,?,?,?,?,?", -1, &statement_, nullptr);
        const std::int64_t values[9] = {p.X, p.Y, p.inside, p.outside, p.X1, p.Y1, p.X2, p.Y2, p.width};
        for (int i = 0; i < 9; ++i) {
            // Columns count from 0 and bind positions from 1: i = 6 is column 15, bind position 7,
            // and holds X2.
            if (9 + i == realColumn) {
                sqlite3_bind_double(statement_, i + 1, static_cast<double>(values[i]));
            } else {
                sqlite3_bind_int64(statement_, i + 1, values[i]);
            }
        }
        // Columns can be read only while the statement stands on a row, so it is stepped before it
        // is handed out.
        EXPECT_EQ(sqlite3_step(statement_), SQLITE_ROW);
        return statement_;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

// The two origins differ, so that mixing up the axes changes the result.
EdbSubfieldFrame frame(std::int64_t size = 1000000) { return {5000, 7000, size, size}; }

Built build(std::int32_t type, const Params& p, EdbDisplayTransform transform = {}, EdbSubfieldFrame sub = frame(),
            int realColumn = -1) {
    // Lives until the function returns, which keeps the statement valid during the call below.
    Row row;
    Built built;
    built.primitive.type = type;
    built.primitive.originX = sub.originX;
    built.primitive.originY = sub.originY;
    built.part = buildEdbPrimitiveContour(row.select(p, realColumn), sub, transform, built.primitive, built.shapeType,
                                          built.box);
    return built;
}

// Gives the message of the refusal, or an empty string if the row was built. Other exception types
// pass through and fail the test.
std::string failure(std::int32_t type, const Params& p, EdbDisplayTransform transform = {},
                    EdbSubfieldFrame sub = frame(), int realColumn = -1) {
    try {
        build(type, p, transform, sub, realColumn);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(EdbPrimitiveContour, SnapsHalvesAwayFromZero) {
    // -15 on a grid of 10 goes to -20, not -10, while -14 goes to -10; the sign does not change
    // the distance rounded.
    const struct {
        std::int64_t value, grid, expected;
    } cases[] = {{-15, 10, -20}, {15, 10, 20}, {14, 10, 10}, {-14, 10, -10}, {5, 10, 10},
                 {-5, 10, -10},  {0, 10, 0},   {7, 1, 7},    {-49, 100, 0},  {50, 100, 100}};
    for (const auto& c : cases) EXPECT_EQ(snapToEdbGrid(c.value, c.grid), c.expected) << c.value << " @ " << c.grid;
    // INT64_MAX - 2 ends in 805, so rounding it up to 810 would pass the maximum, which ends in
    // 807.
    EXPECT_THROW(snapToEdbGrid(INT64_MAX - 2, 10), std::runtime_error);
}

TEST(EdbPrimitiveContour, CirclePointCountTakesTheRootInDouble) {
    const struct {
        std::int64_t radius, points;
    } cases[] = {{800, 64}, {1000000, 144}, {1036801, 148}};
    for (const auto& c : cases) {
        // The default sub field of 1000000 is too small for these radii. With the centre at
        // 2000000, the largest circle still starts at 963199.
        const Built built = build(kCircle, {.X = 2000000, .Y = 2000000, .outside = c.radius}, {}, frame(4000000));
        EXPECT_EQ(built.part.outline.size(), static_cast<std::size_t>(c.points)) << c.radius;
    }
}

TEST(EdbPrimitiveContour, CircleContourStartsOnTheXAxisCounterClockwise) {
    // Four points are quarter turns, so the expected values are just the centre plus or minus the
    // radius on one axis.
    const auto points = circleContour({10, 20}, 1000, 4);
    const std::vector<ShapePoint> expected = {{1010, 20}, {10, 1020}, {-990, 20}, {10, -980}};
    EXPECT_EQ(points, expected);
}

TEST(EdbPrimitiveContour, CirclesAndRings) {
    // An inside radius of zero is allowed for a ring and yields no hole.
    const Built ring = build(kRing, {.X = 500, .Y = 600, .inside = 0, .outside = 100});
    EXPECT_EQ(ring.shapeType, 5);
    EXPECT_TRUE(ring.part.holes.empty());
    EXPECT_EQ(ring.primitive.localPoints, (std::vector<ShapePoint>{{500, 600}}));

    const Built holed = build(kRing, {.X = 500, .Y = 600, .inside = 40, .outside = 100});
    ASSERT_EQ(holed.part.holes.size(), 1u);
    // The hole also starts on the X axis: local 500 + 40, then the sub field's origin added.
    EXPECT_EQ(holed.part.holes[0].front(), (ShapePoint{5000 + 540, 7000 + 600}));
    EXPECT_EQ(holed.primitive.insideRadius, 40);
    EXPECT_EQ(holed.primitive.outsideRadius, 100);

    // Centre 100 and radius 100 span exactly 0 to 200, so the limits are inclusive. The same
    // circle in a field of 199 is refused below.
    const Built disc = build(kCircle, {.X = 100, .Y = 100, .outside = 100}, {}, frame(200));
    EXPECT_EQ(disc.shapeType, 3);
    EXPECT_EQ(disc.part.kind, 3);
    EXPECT_TRUE(disc.part.closed);
    EXPECT_EQ(disc.box, (EdbBox{5000, 7000, 5200, 7200}));  // touches every border of its sub field

    const std::string radiusMessage = "圆或圆环的半径无效，或图形超出所属子场。";
    const Params refused[] = {
        {.X = 500, .Y = 500, .inside = 1, .outside = 100},    // a circle has no inside radius
        {.X = 100, .Y = 101, .outside = 101},                 // one pm beyond the left border
        {.X = 100, .Y = 100, .outside = 0},                   // no radius
    };
    for (const Params& p : refused) EXPECT_EQ(failure(kCircle, p), radiusMessage);
    EXPECT_EQ(failure(kCircle, {.X = 100, .Y = 100, .outside = 100}, {}, frame(199)), radiusMessage);
    // The inside radius must be smaller than the outside one; equal is refused.
    EXPECT_EQ(failure(kRing, {.X = 500, .Y = 500, .inside = 100, .outside = 100}), radiusMessage);
}

TEST(EdbPrimitiveContour, PolygonTypesAndTheirRefusals) {
    const Built rect = build(kRect, {.X1 = 10, .Y1 = 20, .X2 = 30, .Y2 = 40});
    EXPECT_EQ(rect.shapeType, 2);
    // X2 and Y2 are width and height, not a corner: 10 + 30 gives 40 and 20 + 40 gives 60.
    EXPECT_EQ(rect.primitive.localPoints, (std::vector<ShapePoint>{{10, 20}, {40, 20}, {40, 60}, {10, 60}}));
    EXPECT_EQ(rect.box, (EdbBox{5010, 7020, 5040, 7060}));

    // Trapezoids: both parallel sides of zero length are refused, one is a triangle.
    EXPECT_EQ(build(kXTrap, {.X = 10, .Y = 5, .X1 = 5, .Y1 = 0, .X2 = 5, .Y2 = 10}).primitive.localPoints.size(), 3u);
    EXPECT_EQ(build(kYTrap, {.X = 5, .Y = 10, .X1 = 0, .Y1 = 5, .X2 = 10, .Y2 = 5}).primitive.localPoints.size(), 3u);
    EXPECT_EQ(build(kXTrap, {.X = 20, .Y = 15, .X1 = 0, .Y1 = 0, .X2 = 5, .Y2 = 10}).primitive.localPoints,
              (std::vector<ShapePoint>{{0, 0}, {20, 0}, {15, 10}, {5, 10}}));

    const struct {
        std::int32_t type;
        Params p;
        const char* message;
    } cases[] = {
        {kRect, {.X1 = 0, .Y1 = 0, .X2 = 0, .Y2 = 5}, "矩形尺寸必须大于零。"},
        {kXTrap, {.X = 5, .Y = 5, .X1 = 5, .Y1 = 0, .X2 = 5, .Y2 = 10}, "X 向梯形的顶点无效。"},
        {kXTrap, {.X = 10, .Y = 10, .X1 = 0, .Y1 = 10, .X2 = 0, .Y2 = 10}, "X 向梯形的顶点无效。"},
        {kYTrap, {.X = 5, .Y = 5, .X1 = 0, .Y1 = 5, .X2 = 10, .Y2 = 5}, "Y 向梯形的顶点无效。"},
        {kYTrap, {.X = 10, .Y = 10, .X1 = 10, .Y1 = 0, .X2 = 10, .Y2 = 0}, "Y 向梯形的顶点无效。"},
        {kRect, {.X1 = 999990, .Y1 = 0, .X2 = 11, .Y2 = 5}, "图元坐标超出所属子场。"},
        {0xA017, {.X = 1, .Y = 1}, "EDB 含有不支持的曝光图元类型。"},
        {0, {.X = 1, .Y = 1}, "EDB 含有不支持的曝光图元类型。"},
        {kRect, {.X1 = 0, .Y1 = 0, .X2 = 4294967296, .Y2 = 5}, kEdbUint32RangeMessage},
        {kRect, {.X1 = 0, .Y1 = 0, .X2 = -1, .Y2 = 5}, kEdbUint32RangeMessage},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.type, c.p), c.message) << c.type;
    // Column 15 is X2. It arrives as 5.0, which is whole but still a REAL, so it is refused.
    EXPECT_EQ(failure(kRect, {.X1 = 0, .Y1 = 0, .X2 = 5, .Y2 = 5}, {}, frame(), 15), kEdbMissingIntegerMessage);
}

TEST(EdbPrimitiveContour, LinesPointsAndVanishingAtTheGrid) {
    const Built line = build(kLine, {.X1 = 0, .Y1 = 0, .X2 = 100, .Y2 = 0, .width = 30});
    EXPECT_EQ(line.part.kind, 2);
    EXPECT_FALSE(line.part.closed);
    EXPECT_EQ(line.part.lineWidth, 30);
    EXPECT_EQ(line.primitive.lineWidth, 30);
    EXPECT_EQ(line.shapeType, 1);

    const Built point = build(kPoint, {.X = 0, .Y = 0});
    EXPECT_EQ(point.shapeType, 0);
    EXPECT_EQ(point.part.kind, 1);
    EXPECT_EQ(point.part.outline, (std::vector<ShapePoint>{{5000, 7000}}));

    // On a grid of 10, the edges at 5000 and 5003 both land on 5000. The height survives, but a
    // rectangle without width is refused.
    EXPECT_EQ(failure(kRect, {.X1 = 0, .Y1 = 0, .X2 = 3, .Y2 = 100}, {0, 0, 10}), kEdbVanishedMessage);
    EXPECT_EQ(failure(kLine, {.X1 = 7, .Y1 = 7, .X2 = 7, .Y2 = 7}), kEdbVanishedMessage);

    // Centre and grid: absolute minus centre, then snapped.
    const Built shifted = build(kRect, {.X1 = 0, .Y1 = 0, .X2 = 100, .Y2 = 100}, {5004, 6995, 10});
    // In X, 5000 - 5004 = -4 snaps to 0 and 96 to 100; in Y, 7000 - 6995 = 5 snaps to 10 and 105
    // to 110.
    EXPECT_EQ(shifted.box, (EdbBox{0, 10, 100, 110}));
}

TEST(EdbPrimitiveContour, DisplayCoordinatesRefuseOverflow) {
    std::vector<ShapePoint> points = {{10, 0}};
    // 10 plus an origin of INT64_MAX - 5 passes the limit, so the addition has to be checked
    // before it is made.
    EXPECT_THROW(toEdbDisplayCoordinates(points, INT64_MAX - 5, 0, {}), std::runtime_error);
    std::vector<ShapePoint> ring = {{0, 0}, {0, 0}, {4, 0}, {0, 0}};
    // Snapping turns 4 into 0, which leaves four equal points, and neighbours that coincide are
    // merged into one.
    toEdbDisplayCoordinates(ring, 0, 0, {0, 0, 10});
    EXPECT_EQ(ring, (std::vector<ShapePoint>{{0, 0}}));
}

}  // namespace
