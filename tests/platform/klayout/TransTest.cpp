/*
 * Checks integer and complex transformations on points, boxes and polygons. The orientation tests
 * run through all eight codes, build the complex form with a common helper and demand exact
 * results. The test at 30 degrees allows small tolerances for the transformation composed with its
 * inverse, since its sine and cosine are rounded.
 */
#include "platform/klayout/Trans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/Polygon.h"

namespace {

using db::Box;
using db::ICplxTrans;
using db::Point;
using db::Trans;
using db::Vector;

// The low two bits count quarter turns and bit 4 asks for a mirror, which is applied first. Code 5
// takes (1, 2) to (1, -2) and then to (2, 1), the image listed for M45.
ICplxTrans orthogonal(int code, double mag, const Vector& disp) {
    return ICplxTrans(mag, 90.0 * (code & 3), (code & 4) != 0, disp);
}

TEST(Orientation, MapsAPointAsEachCodeSays) {
    struct Case {
        int code;
        Point image;  // of (1, 2)
    };
    // The eight images of (1, 2) all differ, so no code can pass in place of another.
    const std::vector<Case> cases = {{db::R0, {1, 2}},  {db::R90, {-2, 1}}, {db::R180, {-1, -2}}, {db::R270, {2, -1}},
                                     {db::M0, {1, -2}}, {db::M45, {2, 1}},  {db::M90, {-1, 2}},   {db::M135, {-2, -1}}};
    for (const Case& c : cases) {
        EXPECT_EQ(Trans(c.code)(Point(1, 2)), c.image) << "code " << c.code;
        EXPECT_EQ(orthogonal(c.code, 1.0, Vector())(Point(1, 2)), c.image) << "code " << c.code;
        EXPECT_EQ(orthogonal(c.code, 1.0, Vector()).rot(), c.code);
        EXPECT_EQ(orthogonal(c.code, 1.0, Vector()).is_mirror(), c.code >= 4);
    }
}

// Every orientation with magnification and displacement: the inverse undoes
// it exactly, and products act as the transformations applied in turn.
TEST(Orientation, ComposeAndInvertExactlyOverAllOrientations) {
    // Powers of two scale and invert without rounding, and points in multiples of 8 stay whole at
    // each step, so the test can ask for equality.
    const std::vector<double> mags = {1.0, 2.0, 0.5, 4.0};
    const std::vector<Point> points = {{0, 0}, {8, 0}, {0, 8}, {-40, 120}, {1 << 20, -(1 << 18)}};
    for (int a = 0; a < 8; ++a) {
        for (double mag : mags) {
            const ICplxTrans t = orthogonal(a, mag, Vector(16, -48));
            SCOPED_TRACE(testing::Message() << "code " << a << " mag " << mag);
            EXPECT_TRUE((t * t.inverted()).is_unity());
            EXPECT_TRUE((t.inverted() * t).is_unity());
            EXPECT_TRUE(t.is_ortho());
            EXPECT_EQ(t.mag(), mag);
            for (const Point& p : points) EXPECT_EQ(t.inverted()(t(p)), p);

            for (int b = 0; b < 8; ++b) {
                // The factor is chosen so that the product magnifies by 2 for each mag. With mag 4
                // and both codes 0, (8, 0) goes to (-4, 24) and then to (0, 48).
                const ICplxTrans u = orthogonal(b, 2.0 / mag, Vector(-8, 24));
                const ICplxTrans tu = t * u;
                // The left factor acts last, so a is the orientation applied after b.
                EXPECT_EQ(tu.rot(), db::detail::composeOrientation(a, b)) << "with code " << b;
                EXPECT_EQ(tu.mag(), 2.0);
                for (const Point& p : points) EXPECT_EQ(tu(p), t(u(p))) << "with code " << b;
            }
        }
        // The simple form has no magnification, just a code and a displacement.
        const Trans s(a, Vector(7, -3));
        EXPECT_TRUE((s * s.inverted()).is_unity()) << "code " << a;
        for (int b = 0; b < 8; ++b) {
            const Trans r(b, Vector(-2, 5));
            EXPECT_EQ((s * r)(Point(3, 11)), s(r(Point(3, 11))));
            // The simple and the complex form agree.
            EXPECT_EQ(ICplxTrans(s * r), ICplxTrans(s) * ICplxTrans(r));
        }
    }
}

TEST(ComplexTrans, AnyAngleAndMagnification) {
    const ICplxTrans t(2.5, 30.0, false, Vector(10, 20));
    EXPECT_FALSE(t.is_ortho());
    EXPECT_NEAR(t.angle(), 30.0, 1e-12);
    EXPECT_EQ(t(Point(1000, 0)), Point(2175, 1270));  // 2500·(cos 30°, sin 30°) + (10, 20), rounded
    const ICplxTrans back = t * t.inverted();
    EXPECT_NEAR(back.disp().x(), 0.0, 1e-9);
    EXPECT_NEAR(back.mag(), 1.0, 1e-15);
    // A tiny negative angle may come back as a value just below 360, so it is moved next to zero
    // first.
    EXPECT_NEAR(back.angle() > 180 ? back.angle() - 360 : back.angle(), 0.0, 1e-12);

    // An angle that went through radians still is an exact quarter turn.
    const double degrees = (std::numbers::pi / 2) * 180.0 / std::numbers::pi;
    const ICplxTrans q(1.0, degrees, true, Vector());
    EXPECT_TRUE(q.is_ortho());
    EXPECT_EQ(q.rot(), db::M45);
    EXPECT_EQ(q(Point(1, 2)), Point(2, 1));
}

TEST(ComplexTrans, AppliesToBoxesAndPolygons) {
    const ICplxTrans t = orthogonal(db::R90, 2.0, Vector(100, 0));
    // The quarter turn takes the corner (10, 20) to (60, 20) and (0, 0) to (100, 0), so left and
    // right have to be sorted anew.
    EXPECT_EQ(Box(0, 0, 10, 20).transformed(t), Box(60, 0, 100, 20));
    // The displacement must not turn an empty box into a real one.
    EXPECT_TRUE(Box().transformed(t).empty());

    db::Polygon p(Box(0, 0, 10, 20));
    const std::vector<Point> hole = {{2, 2}, {4, 2}, {4, 4}, {2, 4}};
    p.insert_hole(hole.begin(), hole.end());
    for (int code = 0; code < 8; ++code) {
        const db::Polygon q = p.transformed(orthogonal(code, 2.0, Vector(5, 5)));
        // Doubling all lengths makes the area four times as large.
        EXPECT_EQ(q.area2(), p.area2() * 4) << "code " << code;  // orientation stays normalised
        EXPECT_EQ(q.holes(), 1u);
        EXPECT_EQ(q.transformed(orthogonal(code, 2.0, Vector(5, 5)).inverted()), p) << "code " << code;
    }
}

}  // namespace
