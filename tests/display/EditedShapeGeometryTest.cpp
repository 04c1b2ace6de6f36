/*
 * Checks how edited shape properties become WKT text, or are refused with a std::runtime_error
 * whose message is compared word for word. Shapes come in two kinds: parametric ones, given by a
 * centre, radii and angles, and point lists, given by their outline. One table pins the limits and
 * which message wins when an input breaks several rules; a second pins the exact text written. The
 * last test parses two outlines back into numbers to show that moving the centre moves each point
 * by exactly that amount.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "display/EditedShapeGeometry.h"

namespace {

// The centre is the origin unless a test changes it, and an omitted argument stays empty, which is
// how the missing-value cases are made. Angles are in radians: 7.0 is past a full turn (about
// 6.28) and is refused.
ShapeProperties parametric(const std::string& type, std::optional<std::int64_t> r1, std::optional<std::int64_t> r2 = {},
                           std::optional<double> a1 = {}, std::optional<double> a2 = {}) {
    ShapeProperties p;
    p.type = type;
    p.centerX = 0;
    p.centerY = 0;
    p.radius1 = r1;
    p.radius2 = r2;
    p.angle1 = a1;
    p.angle2 = a2;
    return p;
}

ShapeProperties pointList(const std::string& type, std::vector<ShapePoint> points) {
    ShapeProperties p;
    p.type = type;
    p.geometry.outline = std::move(points);
    return p;
}

// An empty string means accepted. An exception that is not a std::runtime_error passes through and
// fails the test.
std::string messageOf(const ShapeProperties& edited) {
    try {
        buildEditedGeometryWkt(edited);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A zigzag, (0, 0), (1, 10), (2, 0) and so on, so neighbouring points never coincide.
std::vector<ShapePoint> manyPoints(std::size_t n) {
    std::vector<ShapePoint> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::int64_t>(i);
        points.push_back({k, (k % 2) * 10});
    }
    return points;
}

// NaN compares false with both ends of a range, so a check written as "below 0 or above the
// maximum" would let it through.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::int64_t kMaxRadius = 1'000'000'000'000;

TEST(EditedShapeGeometryTest, RefusesInCheckOrder) {
    struct Case {
        const char* name;
        ShapeProperties edited;
        const char* message;  // empty: accepted
    };
    ShapeProperties noCentre = parametric("Circle", 5);
    noCentre.centerY.reset();
    // The centre itself fits in int64, but a radius of 1000 reaches 990 past INT64_MAX, so the
    // refusal has to come from the contour's points.
    ShapeProperties nearMax = parametric("Circle", 1000);
    nearMax.centerX = std::numeric_limits<std::int64_t>::max() - 10;
    // radius1 is the long axis of an ellipse but the inner radius of a ring, so 10 with 20 is
    // refused for the ellipse while a ring needs the smaller value first. Equal radii pass for an
    // ellipse and fail for a ring. The sector with 7.0 twice breaks two rules and must report the
    // range, not the equality.
    const std::vector<Case> cases = {
        {"circle radius 1", parametric("Circle", 1), ""},
        {"circle radius 1 m", parametric("Circle", kMaxRadius), ""},
        {"circle radius 0", parametric("Circle", 0), "中心或半径无效"},
        {"circle radius 1 m + 1", parametric("Circle", kMaxRadius + 1), "中心或半径无效"},
        {"circle without centre", noCentre, "中心或半径无效"},
        {"circle ignores its angles", parametric("Circle", 10, {}, 9.0, kNaN), ""},
        {"sector angle 7 before equal angles", parametric("Sector", 1000, {}, 7.0, 7.0), "角度应在 0 到 360 度之间"},
        {"NaN angle", parametric("RingArc", 10, 20, kNaN, 1.0), "角度应在 0 到 360 度之间"},
        {"negative angle", parametric("Ellipse", 20, 10, -0.1), "角度应在 0 到 360 度之间"},
        {"ring without second radius", parametric("Ring", 10), "第二半径无效"},
        {"ellipse second radius too large", parametric("Ellipse", 10, kMaxRadius + 1), "第二半径无效"},
        {"ellipse axes swapped", parametric("Ellipse", 10, 20), "长半径应不小于短半径"},
        {"ellipse equal axes", parametric("Ellipse", 1000, 1000), ""},
        {"sector equal angles", parametric("Sector", 1000, {}, 1.0, 1.0), "起止角不能相同"},
        {"sector missing angle", parametric("Sector", 1000, {}, 1.0), "起止角不能相同"},
        {"sector", parametric("Sector", 1000000, {}, 0.0, 1.5), ""},
        {"ring equal radii", parametric("Ring", 1000, 1000), "内半径必须小于外半径"},
        {"ring", parametric("Ring", 1000000, 2000000), ""},
        {"ring arc equal angles", parametric("RingArc", 1000, 2000, 2.0, 2.0), "起止角不能相同"},
        {"ring arc", parametric("RingArc", 1000000, 2000000, 0.5, 2.0), ""},
        {"contour crosses INT64_MAX", nearMax, "坐标超出整数范围"},
        {"no points", pointList("Polygon", {}), "点数无效或超过 200000 个点"},
        {"200000 points", pointList("PolygonLine", manyPoints(200'000)), ""},
        {"200001 points", pointList("PolygonLine", manyPoints(200'001)), "点数无效或超过 200000 个点"},
        {"point with two coordinates", pointList("Point", {{0, 0}, {1, 1}}), "点图形必须只有一个坐标"},
        {"line of 2 points", pointList("PolygonLine", {{0, 0}, {1000, 0}}), ""},
        {"line of 1 point", pointList("PolygonLine", {{0, 0}}), "坐标点数不足"},
        {"polygon of 2 points", pointList("Polygon", {{0, 0}, {1000, 0}}), "坐标点数不足"},
        {"x = 2^53", pointList("Polygon", {{0, 0}, {9007199254740992, 0}, {0, 10}}),
         "几何坐标超出精确写入范围，未保存任何修改"},
        {"y = -(2^53 - 1)", pointList("Polygon", {{0, 0}, {10, -9007199254740991}, {0, 10}}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(messageOf(c.edited), c.message) << c.name;
}

TEST(EditedShapeGeometryTest, WritesIntegerWktClosingRingsOnce) {
    const struct {
        ShapeProperties edited;
        const char* wkt;
    } cases[] = {
        {pointList("Point", {{5, -7}}), "POINT(5 -7)"},
        {pointList("PolygonLine", {{0, 0}, {1000, 0}}), "LINESTRING(0 0,1000 0)"},
        {pointList("Polygon", {{0, 0}, {1000, 0}, {0, 1000}}), "POLYGON((0 0,1000 0,0 1000,0 0))"},
        {pointList("Polygon", {{0, 0}, {1000, 0}, {0, 1000}, {0, 0}}), "POLYGON((0 0,1000 0,0 1000,0 0))"},
        {pointList("Polygon", {{-9007199254740991, 0}, {1, 0}, {0, 1}}),
         "POLYGON((-9007199254740991 0,1 0,0 1,-9007199254740991 0))"},
    };
    // The open and the already closed triangle must give the same text: the first point is
    // appended when it is missing and not doubled when it is there.
    for (const auto& c : cases) EXPECT_EQ(buildEditedGeometryWkt(c.edited), c.wkt);
}

// The contour is generated at the origin and shifted, so one set of
// parameters gives the same outline wherever the centre lies.
TEST(EditedShapeGeometryTest, ParametricOutlineIsShiftedExactly) {
    ShapeProperties here = parametric("RingArc", 300'000, 700'000, 0.25, 2.5);
    ShapeProperties there = here;
    there.centerX = 123'456'789'012;
    there.centerY = -98'765'432'101;
    const std::string a = buildEditedGeometryWkt(here);
    const std::string b = buildEditedGeometryWkt(there);
    ASSERT_EQ(a.rfind("POLYGON((", 0), 0u);
    std::vector<std::pair<long long, long long>> pa, pb;
    auto parse = [](const std::string& wkt, auto& out) {
        // 9 is the length of "POLYGON((", whose presence is asserted above.
        std::size_t i = 9;
        while (i < wkt.size() && wkt[i] != ')') {
            std::size_t end = 0;
            const long long x = std::stoll(wkt.substr(i), &end);
            // end counts from the start of the substring, and the extra 1 skips the space. After y
            // there is no such step, since a comma or the closing bracket may follow.
            i += end + 1;
            const long long y = std::stoll(wkt.substr(i), &end);
            i += end;
            out.emplace_back(x, y);
            if (wkt[i] == ',') ++i;
        }
    };
    parse(a, pa);
    parse(b, pb);
    // An ASSERT, because the loop below indexes pb by the size of pa.
    ASSERT_EQ(pa.size(), pb.size());
    ASSERT_GE(pa.size(), 4u);
    EXPECT_EQ(pa.front(), pa.back());
    for (std::size_t i = 0; i < pa.size(); ++i) {
        EXPECT_EQ(pb[i].first - pa[i].first, 123'456'789'012);
        EXPECT_EQ(pb[i].second - pa[i].second, -98'765'432'101);
    }
}

}  // namespace
