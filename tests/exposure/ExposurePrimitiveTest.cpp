// One cut-result row as one exposure graphic: exact or refused, every type,
// the WKB reader's refusals and the overflow-checked field arithmetic.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ExportFixture.h"
#include "exposure/ExposurePrimitive.h"
#include "tests/cutting/ExposureTestSupport.h"

namespace {

using exposuretest::Points;
using exposuretest::polygonWkb;
using exposuretest::WkbWriter;

// A line string body is a point count followed by the points, the same layout as one polygon ring,
// so the ring writer serves here. The points are written as given, with no closing point.
std::string lineWkb(const Points& points, bool little = true) {
    WkbWriter w(little);
    w.order().u32(2).ring(points);
    return w.bytes();
}

using edbtest::pointWkb;

// After the code 6 and the part count, each part is a whole polygon with its own byte order and
// type code. Parts must arrive already closed, since nothing here repeats the first point.
std::string multiPolygonWkb(const std::vector<Points>& parts) {
    WkbWriter w;
    w.order().u32(6).u32(static_cast<std::uint32_t>(parts.size()));
    for (const Points& part : parts) w.polygon({part});
    return w.bytes();
}

// The writer's row: id, type, dose, centerX, centerY, radius1, radius2, xNum,
// yNum, WKB, made by "SELECT ?,...".
struct Row {
    std::string type = "Polygon";
    std::variant<double, std::int64_t, std::string> dose = 1.0;
    std::int64_t centerX = 0;
    std::int64_t centerY = 0;
    double radius1 = 0;
    double radius2 = 0;
    std::optional<std::string> geometry;
};

// Holds an in-memory database and one statement stopped on its only row, which is the state the
// classifier reads from. The row stays readable as long as this object lives.
class RowStatement {
public:
    explicit RowStatement(const Row& row) {
        sqlite3_open(":memory:", &db_);
        // Ten columns from eight parameters: xNum and yNum are literal zeros, so the eighth
        // parameter, the WKB, is the tenth column.
        sqlite3_prepare_v2(db_, "SELECT ?,?,?,?,?,?,?,0,0,?;", -1, &statement_, nullptr);
        sqlite3_bind_int64(statement_, 1, 7);
        sqlite3_bind_text(statement_, 2, row.type.c_str(), -1, SQLITE_TRANSIENT);
        // The dose is bound with the storage class of the variant's alternative. The text case
        // depends on this: "1" must reach the classifier as TEXT and not as a number.
        if (const auto* d = std::get_if<double>(&row.dose)) sqlite3_bind_double(statement_, 3, *d);
        if (const auto* i = std::get_if<std::int64_t>(&row.dose)) sqlite3_bind_int64(statement_, 3, *i);
        if (const auto* t = std::get_if<std::string>(&row.dose)) sqlite3_bind_text(statement_, 3, t->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(statement_, 4, row.centerX);
        sqlite3_bind_int64(statement_, 5, row.centerY);
        sqlite3_bind_double(statement_, 6, row.radius1);
        sqlite3_bind_double(statement_, 7, row.radius2);
        // A parameter left unbound is NULL in SQLite, so a row without geometry gives a NULL
        // column, while an empty string gives a blob of length zero.
        if (row.geometry) {
            sqlite3_bind_blob(statement_, 8, row.geometry->data(), static_cast<int>(row.geometry->size()),
                              SQLITE_TRANSIENT);
        }
        // One step moves the statement onto its row; column values can't be read before it.
        sqlite3_step(statement_);
    }
    ~RowStatement() {
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has unfinalized statements.
        sqlite3_finalize(statement_);
        sqlite3_close(db_);
    }
    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

// Closes the ring by repeating the first point, so callers list distinct corners only and must
// give at least one. Three corners become a ring of four points. Cases that need an open or
// malformed ring call polygonWkb themselves.
Row polygon(const Points& points) {
    Row row;
    Points closed = points;
    closed.push_back(points.front());
    row.geometry = polygonWkb(closed);
    return row;
}

// A circle's single radius goes into radius1, yet the primitive is expected to carry it as
// outsideRadius, with insideRadius 0.
Row circle(std::int64_t cx, std::int64_t cy, double r) {
    Row row;
    row.type = "Circle";
    row.centerX = cx;
    row.centerY = cy;
    row.radius1 = r;
    row.geometry = pointWkb(0, 0);  // present, not read
    return row;
}

// Here radius1 changes its meaning to the inner radius and radius2 is the outer one. Radii 3 and 5
// give an area of (25 - 9) * pi = 16 * pi.
Row ring(std::int64_t cx, std::int64_t cy, double inner, double outer) {
    Row row = circle(cx, cy, inner);
    row.type = "Ring";
    row.radius2 = outer;
    return row;
}

// The alternative picked by the argument's type decides how the dose is bound, which is why the
// integer case spells out std::int64_t.
Row withDose(Row row, std::variant<double, std::int64_t, std::string> dose) {
    row.dose = dose;
    return row;
}

Row line(const Points& points) {
    Row row;
    row.type = "PolygonLine";
    row.geometry = lineWkb(points);
    return row;
}

// Parameters in the order type, dose, lineWidth, X, Y, insideRadius,
// outsideRadius, X1, Y1, X2, Y2, area.
struct Expected {
    ExposurePrimitiveType type;
    // For an x-trapezoid the bottom side runs from X1 to X at Y1 and the top side from X2 to Y at
    // Y2. The corners (2,3), (9,3), (7,8), (4,8) thus give X 9, Y 7, X1 2, Y1 3, X2 4, Y2 8. A
    // y-trapezoid swaps the axes, and a rectangle keeps its width and height in X2 and Y2.
    std::int64_t dose, lineWidth, X, Y, insideRadius, outsideRadius, X1, Y1, X2, Y2;
    double area;
};

// Puts all fields into one string, so a single failed comparison shows the whole primitive. The
// area has only six decimals here, so the test also compares it as a double.
std::string describe(const ExposurePrimitive& p) {
    return std::to_string(p.type) + " dose " + std::to_string(p.dose) + " w " + std::to_string(p.lineWidth) + " X " +
           std::to_string(p.X) + " Y " + std::to_string(p.Y) + " r " + std::to_string(p.insideRadius) + "/" +
           std::to_string(p.outsideRadius) + " X1 " + std::to_string(p.X1) + " Y1 " + std::to_string(p.Y1) + " X2 " +
           std::to_string(p.X2) + " Y2 " + std::to_string(p.Y2) + " area " + std::to_string(p.area);
}

// Goes through the other overload, so both sides of a comparison share one format and differ only
// in their values.
std::string describe(const Expected& e) {
    ExposurePrimitive p;
    p.type = static_cast<std::int64_t>(e.type);
    p.dose = e.dose;
    p.lineWidth = e.lineWidth;
    p.X = e.X;
    p.Y = e.Y;
    p.insideRadius = e.insideRadius;
    p.outsideRadius = e.outsideRadius;
    p.X1 = e.X1;
    p.Y1 = e.Y1;
    p.X2 = e.X2;
    p.Y2 = e.Y2;
    p.area = e.area;
    return describe(p);
}

struct Case {
    const char* name;
    Row row;
    std::variant<Expected, std::string> outcome;  // the primitive or the message
    // The members from here on are filled by position and may be left off. The trailing 0, 1, 0 of
    // "vertex below the origin" means line width 0 and origin (1, 0), which puts the vertices at x
    // = 0 outside.
    std::int64_t lineWidth = 0;
    std::int64_t originX = 0;
    std::int64_t originY = 0;
    std::int64_t sizeX = 100;
    std::int64_t sizeY = 100;
};

const double kPi = std::acos(-1.0);
constexpr auto kRect = ExposurePrimitiveType::Rectangle;
constexpr auto kXTrap = ExposurePrimitiveType::XTrapezoid;
constexpr auto kYTrap = ExposurePrimitiveType::YTrapezoid;

const std::string kNotConvex = "多边形不是有效凸三角形或梯形";
const std::string kOutside = "图形超出所属子场，无法无损导出";
// The sign is judged before rounding: -0.2 would round to zero but is refused. The upper limit
// applies after rounding, so 4294967295.5 becomes 4294967296 and is refused too.
const std::string kDose = "剂量必须为非负数，四舍五入后的值须在 uint32 范围内";
// Only the tail of the message; the cases put the name of the outer or inner radius in front.
const std::string kRadiusText = "必须是 uint32 范围内的整数；不会自动舍入或截断";
// Applies when the centre lies inside but the disc crosses an edge, as 4 - 5 = -1 or 96 + 5 = 101
// does, and when a ring's inner radius is not below its outer one. A centre that is itself outside
// gets kOutside.
const std::string kDiscOutside = "圆或圆环半径无效或超出子场";
const std::string kPointCount = "结果包含非点、双点线段或三角形/梯形的几何";

TEST(ExposurePrimitive, ClassifiesRowsExactlyOrRefusesThem) {
    Row bigEndianTriangle;
    bigEndianTriangle.geometry = polygonWkb({{0, 0}, {10, 0}, {10, 10}, {0, 0}}, false);
    Row sixPointRing;
    // Five distinct corners and the closing point, one corner more than a quadrilateral.
    sixPointRing.geometry = polygonWkb({{0, 0}, {10, 0}, {20, 5}, {10, 10}, {0, 10}, {0, 0}});
    Row zFlagged;
    // 1003 is the ISO WKB code for a polygon with Z. The points written after it are still
    // two-dimensional, so the refusal has to come from the code itself.
    zFlagged.geometry = WkbWriter().order().u32(1003).u32(1).ring({{0, 0}, {10, 0}, {10, 10}, {0, 0}}).bytes();
    Row trailing = polygon({{0, 0}, {10, 0}, {10, 10}});
    // The geometry before this byte is complete and valid, so the case shows that leftover bytes
    // are refused and not ignored.
    trailing.geometry->push_back('\0');
    Row emptyBlob = polygon({{0, 0}, {10, 0}, {10, 10}});
    emptyBlob.geometry = std::string();
    Row noBlob = circle(50, 50, 5);
    // A circle takes its centre and radius from columns, but a NULL geometry still makes the row
    // invalid.
    noBlob.geometry.reset();
    Row ellipse = circle(50, 50, 5);
    ellipse.type = "Ellipse";
    Row point;
    point.type = "Point";
    point.geometry = pointWkb(30, 40);
    Row open;
    open.geometry = polygonWkb({{0, 0}, {10, 0}, {10, 10}, {0, 1}});
    Row holed;
    holed.geometry = WkbWriter().polygon({{{0, 0}, {10, 0}, {10, 10}, {0, 0}}, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}}).bytes();
    Row fractional;
    fractional.geometry = polygonWkb({{0, 0}, {10.5, 0}, {10, 10}, {0, 0}});
    // The first byte of WKB is the byte order mark, for which only 0 and 1 are defined; it is
    // overwritten with 2 below.
    Row badOrder = polygon({{0, 0}, {10, 0}, {10, 10}});
    (*badOrder.geometry)[0] = 2;
    Row pointAsPolygon = point;
    pointAsPolygon.type = "Polygon";
    // Infinity has a message of its own, separate from the one for finite radii that are
    // fractional or too large.
    Row infiniteRadius = circle(50, 50, std::numeric_limits<double>::infinity());

    // Triangles are expected as trapezoids with one side shrunk to a point, so X2 equals Y there.
    // The far edge belongs to the sub field: 100 is accepted and 101 refused.
    const std::vector<Case> cases = {
        {"square counter-clockwise", polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}}),
         Expected{kRect, 1, 0, 0, 0, 0, 0, 0, 0, 10, 10, 100}},
        {"square clockwise", polygon({{0, 0}, {0, 10}, {10, 10}, {10, 0}}),
         Expected{kRect, 1, 0, 0, 0, 0, 0, 0, 0, 10, 10, 100}},
        {"right triangle", polygon({{0, 0}, {10, 0}, {10, 10}}),
         Expected{kXTrap, 1, 0, 10, 10, 0, 0, 0, 0, 10, 10, 50}},
        {"triangle with a horizontal base", polygon({{0, 0}, {10, 0}, {4, 8}}),
         Expected{kXTrap, 1, 0, 10, 4, 0, 0, 0, 0, 4, 8, 40}},
        {"triangle with a vertical side", polygon({{0, 0}, {0, 10}, {6, 4}}),
         Expected{kYTrap, 1, 0, 10, 4, 0, 0, 0, 0, 6, 4, 30}},
        {"trapezoid", polygon({{2, 3}, {9, 3}, {7, 8}, {4, 8}}),
         Expected{kXTrap, 1, 0, 9, 7, 0, 0, 2, 3, 4, 8, 25}},
        {"big-endian blob", bigEndianTriangle, Expected{kXTrap, 1, 0, 10, 10, 0, 0, 0, 0, 10, 10, 50}},
        {"multipolygon of one part", withDose(Row{.geometry = multiPolygonWkb({{{0, 0}, {10, 0}, {10, 10}, {0, 0}}})}, 1.0),
         Expected{kXTrap, 1, 0, 10, 10, 0, 0, 0, 0, 10, 10, 50}},
        {"multipolygon of two parts",
         Row{.geometry = multiPolygonWkb({{{0, 0}, {10, 0}, {10, 10}, {0, 0}}, {{20, 0}, {30, 0}, {30, 10}, {20, 0}}})},
         std::string("多部分图形不能作为单个曝光图形导出")},
        {"diamond", polygon({{5, 0}, {10, 5}, {5, 10}, {0, 5}}),
         std::string("多边形没有平行于 X/Y 轴的梯形边，不能无损编码")},
        {"repeated vertex", polygon({{0, 0}, {10, 0}, {10, 0}, {0, 10}}), kNotConvex},
        {"collinear vertex", polygon({{0, 0}, {5, 0}, {10, 0}, {0, 10}}), kNotConvex},
        {"concave quadrilateral", polygon({{0, 0}, {10, 0}, {3, 3}, {0, 10}}), kNotConvex},
        {"six-point ring", sixPointRing, kPointCount},
        {"vertex on the far edge", polygon({{0, 0}, {100, 0}, {100, 10}}),
         Expected{kXTrap, 1, 0, 100, 100, 0, 0, 0, 0, 100, 10, 500}},
        {"vertex one pm beyond", polygon({{0, 0}, {101, 0}, {101, 10}}), kOutside},
        {"vertex below the origin", polygon({{0, 0}, {10, 0}, {10, 10}}), kOutside, 0, 1, 0},
        {"negative origin", polygon({{-50, -40}, {-40, -40}, {-40, -30}}),
         Expected{kXTrap, 1, 0, 10, 10, 0, 0, 0, 0, 10, 10, 50}, 0, -50, -40},
        {"dose 2.5 rounds up", withDose(polygon({{0, 0}, {10, 0}, {10, 10}}), 2.5),
         Expected{kXTrap, 3, 0, 10, 10, 0, 0, 0, 0, 10, 10, 50}},
        {"integer dose 4294967295", withDose(polygon({{0, 0}, {10, 0}, {10, 10}}), std::int64_t{4294967295}),
         Expected{kXTrap, 4294967295, 0, 10, 10, 0, 0, 0, 0, 10, 10, 50}},
        {"dose -0.2", withDose(polygon({{0, 0}, {10, 0}, {10, 10}}), -0.2), kDose},
        {"dose 4294967295.5", withDose(polygon({{0, 0}, {10, 0}, {10, 10}}), 4294967295.5), kDose},
        {"dose 1e300", withDose(polygon({{0, 0}, {10, 0}, {10, 10}}), 1e300), kDose},
        {"dose as text", withDose(polygon({{0, 0}, {10, 0}, {10, 10}}), std::string("1")),
         std::string("数据库包含缺失的数值字段")},
        {"circle", circle(50, 40, 5),
         Expected{ExposurePrimitiveType::Circle, 1, 0, 50, 40, 0, 5, 0, 0, 0, 0, 25 * kPi}},
        {"circle touching the left edge", circle(5, 50, 5),
         Expected{ExposurePrimitiveType::Circle, 1, 0, 5, 50, 0, 5, 0, 0, 0, 0, 25 * kPi}},
        {"circle over the left edge", circle(4, 50, 5), kDiscOutside},
        {"circle over the top edge", circle(50, 96, 5), kDiscOutside},
        {"circle radius 1.5", circle(50, 50, 1.5), "外半径" + kRadiusText},
        {"circle radius infinite", infiniteRadius, std::string("数据库数值非有限值")},
        {"circle radius 2^32", circle(50, 50, 4294967296.0), "外半径" + kRadiusText},
        {"circle centre outside", circle(101, 50, 1), kOutside},
        {"ring", ring(50, 50, 3, 5),
         Expected{ExposurePrimitiveType::Ring, 1, 0, 50, 50, 3, 5, 0, 0, 0, 0, 16 * kPi}},
        {"ring inner 2.5", ring(50, 50, 2.5, 5), "内半径" + kRadiusText},
        {"ring inner equals outer", ring(50, 50, 5, 5), kDiscOutside},
        {"ring inner above outer", ring(50, 50, 6, 5), kDiscOutside},
        {"circle without geometry", noBlob, std::string("结果图形缺少有效几何")},
        {"empty blob", emptyBlob, std::string("结果图形缺少有效几何")},
        {"point", point, Expected{ExposurePrimitiveType::Point, 1, 0, 30, 40, 0, 0, 0, 0, 0, 0, 0}},
        {"line without width", line({{10, 20}, {30, 20}}),
         Expected{ExposurePrimitiveType::Line, 1, 0, 0, 0, 0, 0, 10, 20, 30, 20, 0}},
        {"line with width", line({{10, 20}, {30, 20}}),
         Expected{ExposurePrimitiveType::Line, 1, 40, 0, 0, 0, 0, 10, 20, 30, 20, 0}, 40},
        {"line with equal ends", line({{10, 20}, {10, 20}}), std::string("零长度线段不可导出")},
        {"line of three points", line({{10, 20}, {20, 20}, {30, 20}}), kPointCount},
        {"Ellipse", ellipse, std::string("不支持的曝光图形类型")},
        {"trailing byte", trailing, std::string("WKB 含额外几何数据")},
        {"truncated blob", Row{.geometry = polygonWkb({{0, 0}, {10, 0}, {10, 10}, {0, 0}}).substr(0, 30)},
         std::string("图形 WKB 不完整")},
        {"byte order 2", badOrder, std::string("图形 WKB 字节序无效")},
        {"type code with a Z flag", zFlagged, std::string("业务图形类型与几何不匹配")},
        {"point where a polygon is expected", pointAsPolygon, std::string("业务图形类型与几何不匹配")},
        {"unclosed ring", open, std::string("多边形未闭合")},
        {"polygon with a hole", holed, std::string("含孔多边形不能作为梯形导出")},
        {"fractional coordinate", fractional, std::string("WKB 坐标无法确认整数精度，已停止导出")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowStatement row(c.row);
        if (const auto* expected = std::get_if<Expected>(&c.outcome)) {
            // An exception is caught per case, so one wrong refusal is reported under its name and
            // the remaining cases still run.
            try {
                const ExposurePrimitive p =
                    classifyExposurePrimitive(row.get(), c.originX, c.originY, c.sizeX, c.sizeY, c.lineWidth);
                EXPECT_EQ(describe(p), describe(*expected));
                EXPECT_DOUBLE_EQ(p.area, expected->area);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        } else {
            try {
                classifyExposurePrimitive(row.get(), c.originX, c.originY, c.sizeX, c.sizeY, c.lineWidth);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), std::get<std::string>(c.outcome));
            }
        }
    }
}

// From 2^53 on, neighbouring integers share a double: 2^53 + 1 is stored as 2^53. A coordinate of
// that size no longer identifies one integer, so the limit is one below.
TEST(ExposurePrimitive, WkbCoordinatesUpTo2To53Minus1) {
    for (const auto& [value, accepted] : std::vector<std::pair<double, bool>>{
             {9007199254740991.0, true}, {-9007199254740991.0, true}, {9007199254740992.0, false},
             {std::numeric_limits<double>::infinity(), false}}) {
        SCOPED_TRACE(value);
        const std::string blob = pointWkb(value, 0);
        // The cursor only points into the blob, which must outlive it. Parsing advances it, so
        // zero bytes remaining proves the whole point was consumed.
        WkbCursor cursor{reinterpret_cast<const unsigned char*>(blob.data()), blob.size()};
        if (accepted) {
            EXPECT_EQ(parseExposureWkb(cursor, 1, false).at(0).first, static_cast<std::int64_t>(value));
            EXPECT_EQ(cursor.remaining, 0u);
        } else {
            EXPECT_THROW(parseExposureWkb(cursor, 1, false), std::runtime_error);
        }
    }
    // The single part of the outer multipolygon declares code 6 again where a polygon is required.
    const std::string nested = WkbWriter().order().u32(6).u32(1).byte(1).u32(6).u32(1).polygon(
                                              {{{0, 0}, {10, 0}, {10, 10}, {0, 0}}}).bytes();
    WkbCursor cursor{reinterpret_cast<const unsigned char*>(nested.data()), nested.size()};
    try {
        parseExposureWkb(cursor, 3, false);
        ADD_FAILURE() << "a multipolygon inside a multipolygon was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "业务图形类型与几何不匹配");
    }
}

TEST(ExposurePrimitive, FieldArithmeticAtTheInt64Edges) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(checkedAdd(kMax - 1, 1), kMax);
    EXPECT_EQ(checkedAdd(kMin + 1, -1), kMin);
    for (const auto& [a, b] : std::vector<std::pair<std::int64_t, std::int64_t>>{{kMax, 1}, {kMin, -1}}) {
        try {
            checkedAdd(a, b);
            ADD_FAILURE() << a << " + " << b;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "坐标加法超出整数范围");
        }
    }
    EXPECT_EQ(checkedGridOffset(kMax, 1), kMax);
    EXPECT_EQ(checkedGridOffset(0, kMax), 0);
    // 3037000499 is the largest integer whose square fits in int64; the next one, 3037000500, is
    // among the refused pairs below. Negative factors are refused even where the product, such as
    // -5, would fit.
    EXPECT_EQ(checkedGridOffset(3037000499, 3037000499), 3037000499LL * 3037000499LL);
    for (const auto& [a, b] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {-1, 5}, {5, -1}, {kMax, 2}, {3037000500, 3037000500}}) {
        try {
            checkedGridOffset(a, b);
            ADD_FAILURE() << a << " x " << b;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "场网格超出整数范围");
        }
    }
    // The far edge of a sub field whose origin + size would overflow.
    EXPECT_THROW(toSubfieldCoordinate(kMax, kMax - 5, 10), std::runtime_error);
    // Origin plus size is exactly kMax here, so the sum still fits and the coordinate lies on the
    // far edge, at offset 5.
    EXPECT_EQ(toSubfieldCoordinate(kMax, kMax - 5, 5), 5);
}

}  // namespace
