/*
 * Checks the outlines that curved shapes produce on the integer grid. Small shapes are compared
 * vertex by vertex; larger ones are tested by properties over a range of radii: closed, close to
 * the ideal curve, y levels no nearer than the tolerance, and vertices in the right order. The
 * helpers at the top measure distance, angle and level gaps, and a table of curves pairs each
 * shape with its own distance function. Rings and ring arcs get further tests, as one outline has
 * to carry both their inner and outer edge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ShapeTestSupport.h"
#include "shapes/TvCurves.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Starts at the size of the exact cases and ends over four decades higher, so both outlines of a
// few vertices and heavily refined ones are covered.
const double kRadii[] = {3e4, 1e5, 3e5, 1e6, 1e7, 1e8, 1e9};

double distanceFrom(const ShapePoint& c, const ShapePoint& p) {
    return std::hypot(static_cast<double>(p.x - c.x), static_cast<double>(p.y - c.y));
}

// Angle of p seen from c, counter-clockwise from positive x. atan2 answers between -pi and pi, so
// negative results get a full turn: a point straight below the centre has -pi/2 and becomes
// 3*pi/2.
double polar(const ShapePoint& c, const ShapePoint& p) {
    double a = std::atan2(static_cast<double>(p.y - c.y), static_cast<double>(p.x - c.x));
    return a < 0 ? a + 2 * kPi : a;
}

// 0 towards negative x, growing counter-clockwise.
double angleKey(const ShapePoint& c, const ShapePoint& p) {
    // Both differences are reversed compared with polar, which turns the angle by half a turn. A
    // point at (-r, 0) from the centre gives 0 and one at (0, -r) gives pi/2.
    double a = std::atan2(static_cast<double>(c.y - p.y), static_cast<double>(c.x - p.x));
    return a < 0 ? a + 2 * kPi : a;
}

// Smallest gap between distinct y levels of the outline, skipping one point
// (the sector's centre) when asked; -1 with fewer than two levels.
long long smallestLevelGap(const Outline& outline, const ShapePoint* skip = nullptr) {
    // The set sorts the levels and drops repeats, so only neighbours need comparing. A circle with
    // levels -30000, 0 and 30000 gives 30000.
    std::set<long long> levels;
    for (const ShapePoint& p : outline) {
        if (!skip || !(p == *skip)) levels.insert(p.y);
    }
    long long gap = -1;
    for (auto it = levels.begin(); it != levels.end() && std::next(it) != levels.end(); ++it) {
        const long long d = *std::next(it) - *it;
        if (gap < 0 || d < gap) gap = d;
    }
    return gap;
}

TEST(CircleContour, SmallCircleExactly) {
    Outline out;
    TvCircle({0, 0}, 30000, 1).contour(out);
    EXPECT_EQ(out, (Outline{{-30000, 0}, {0, -30000}, {30000, 0}, {0, 30000}, {-30000, 0}}));

    // At or below the tolerance: six vertices, all the centre.
    out.clear();
    TvCircle({1000, -1000}, 0, 1).contour(out);
    EXPECT_EQ(out, Outline(6, ShapePoint{1000, -1000}));
}

TEST(CircleContour, ToleranceZeroKeepsTheFourGeneratedVertices) {
    // Set before the shape is made, so it is in force for both the constructor and the contour. At
    // this radius the curve tests below run with the default tolerance.
    ScopedDefaultDelta tolerance(0);
    Outline out;
    TvCircle({0, 0}, 1e6, 1).contour(out);
    EXPECT_EQ(out, (Outline{{-1000000, 0}, {0, -1000000}, {1000000, 0}, {0, 1000000}, {-1000000, 0}}));
}

TEST(CircleContour, SmallEllipsesExactly) {
    // Four vertices, from the one of greatest x, on levels far enough apart
    // to stay; the ordering then starts the outline at negative x.
    struct Case {
        std::string name;
        double angle;
        Outline expected;
    };
    // In the upright row the quarter turn carries the long half-axis onto y, so 30000 moves from
    // the x to the y coordinates while the outline still starts at negative x.
    const Case cases[] = {
        {"axis along x", 0, {{-30000, 0}, {0, -15000}, {30000, 0}, {0, 15000}, {-30000, 0}}},
        {"axis upright", kPi / 2, {{-15000, 0}, {0, -30000}, {15000, 0}, {0, 30000}, {-15000, 0}}},
    };
    for (const Case& c : cases) {
        Outline out;
        TvEllipse({0, 0}, 30000, 15000, c.angle, 1).contour(out);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// One kind of curve for the property test. make and offCurve receive the same r and must agree on
// centre, factors and angle, or correct vertices are measured against the wrong curve.
struct CurveCase {
    std::string name;
    std::function<std::unique_ptr<TvShapeInterface>(double r)> make;
    // Largest distance of a vertex from the curve it belongs to.
    std::function<double(const ShapePoint&, double r)> offCurve;
    // Set only for TvSector shapes: the test casts on the strength of it and leaves the centre out
    // of the level gaps, because the centre's level is fixed and may lie close to one of the
    // arc's.
    bool sector = false;
};

std::vector<CurveCase> curveCases() {
    const ShapePoint c0{0, 0};
    // Away from the origin and on uneven coordinates, so a contour that forgets to add the centre,
    // or swaps x and y, shows up.
    const ShapePoint c1{123457, -98765};
    auto circleOff = [](ShapePoint c) {
        return [c](const ShapePoint& p, double r) { return std::fabs(distanceFrom(c, p) - r); };
    };
    auto ringOff = [](ShapePoint c, double innerFactor) {
        return [c, innerFactor](const ShapePoint& p, double r) {
            const double d = distanceFrom(c, p);
            // A vertex may belong to either circle, so the nearer one counts. Which circle it
            // should be on is left to the ring tests further down.
            return std::min(std::fabs(d - r), std::fabs(d - r * innerFactor));
        };
    };
    auto ellipseOff = [](double factor, double phi) {
        // First-order distance from the ellipse: |F| / |grad F|.
        return [factor, phi](const ShapePoint& p, double r) {
            const double x = static_cast<double>(p.x);
            const double y = static_cast<double>(p.y);
            // Turns the point back by phi into the ellipse's own axes, u along half-axis a and v
            // along b; with phi 0 they are just x and y.
            const double u = x * std::cos(phi) + y * std::sin(phi);
            const double v = -x * std::sin(phi) + y * std::cos(phi);
            const double a = r;
            const double b = r * factor;
            const double f = u * u / (a * a) + v * v / (b * b) - 1;
            // Check on the long axis: at u = a + d and v = 0, f is about 2d / a and the gradient
            // about 2 / a, which gives d. The gradient vanishes only at the centre, far from any
            // proper vertex.
            return std::fabs(f) / std::hypot(2 * u / (a * a), 2 * v / (b * b));
        };
    };
    auto sectorOff = [](ShapePoint c) {
        return [c](const ShapePoint& p, double r) { return p == c ? 0.0 : std::fabs(distanceFrom(c, p) - r); };
    };
    // The lambdas copy the centres and factors, because the functions outlive this call and
    // references to its locals would dangle. Where the start angle exceeds the end, as in 5.0 to
    // 1.0, the sweep runs through angle 0.
    return {
        {"circle", [=](double r) { return std::make_unique<TvCircle>(c0, r, 1); }, circleOff(c0)},
        {"circle off the origin", [=](double r) { return std::make_unique<TvCircle>(c1, r, 1); }, circleOff(c1)},
        {"ellipse", [=](double r) { return std::make_unique<TvEllipse>(c0, r, r * 0.5, 0, 1); }, ellipseOff(0.5, 0)},
        {"rotated ellipse", [=](double r) { return std::make_unique<TvEllipse>(c0, r, r * 0.6, 0.3, 1); }, ellipseOff(0.6, 0.3)},
        {"ring", [=](double r) { return std::make_unique<TvRing>(c0, r * 0.5, r, 1); }, ringOff(c0, 0.5)},
        {"ring arc", [=](double r) { return std::make_unique<TvRingArc>(c1, r * 0.5, r, 0.2, 2.5, 1); }, ringOff(c1, 0.5)},
        {"sector", [=](double r) { return std::make_unique<TvSector>(c1, r, 0.2, 2.5, 1); }, sectorOff(c1), true},
        {"sector across angle 0", [=](double r) { return std::make_unique<TvSector>(c0, r, 5.0, 1.0, 1); }, sectorOff(c0), true},
        {"full turn", [=](double r) { return std::make_unique<TvSector>(c0, r, 0, 2 * kPi, 1); }, sectorOff(c0), true},
    };
}

TEST(CurveContours, ClosedOnTheCurveAndOnLevelsAtLeastTheToleranceApart) {
    const double tolerance = static_cast<double>(defaultDelta());
    for (const CurveCase& c : curveCases()) {
        for (double r : kRadii) {
            const std::string label = c.name + " r=" + std::to_string(static_cast<long long>(r));
            const auto shape = c.make(r);
            Outline out;
            shape->contour(out);
            ASSERT_GE(out.size(), 3u) << label;
            EXPECT_EQ(out.front(), out.back()) << label;
            double worst = 0;
            for (const ShapePoint& p : out) worst = std::max(worst, c.offCurve(p, r));
            // Cutting both coordinates to whole units moves a vertex by less than sqrt(2), about
            // 1.414, so 1.5 leaves room for the grid and little more.
            EXPECT_LE(worst, 1.5) << label;
            ShapePoint centre{0, 0};
            if (c.sector) centre = dynamic_cast<const TvSector&>(*shape).center();
            // An outline with fewer than two levels gives -1, which fails the comparison below as
            // well.
            const long long gap = smallestLevelGap(out, c.sector ? &centre : nullptr);
            EXPECT_GE(static_cast<double>(gap), tolerance) << label;
        }
    }
}

TEST(RingContour, SmallRingAndRingArcExactly) {
    // Four samples a circle, levels 15000 apart, so the refinement keeps them.
    // The ring: outer loop from negative x (O(0) comes twice, sampled and as
    // the loop's end), its first vertex again, the bridge to the inner vertex
    // at negative x, the inner loop clockwise, and back over the bridge.
    Outline ring;
    TvRing({0, 0}, 15000, 30000, 1).contour(ring);
    EXPECT_EQ(ring, (Outline{{-30000, 0}, {0, -30000}, {30000, 0}, {30000, 0}, {0, 30000}, {-30000, 0}, {-15000, 0},
                             {0, 15000}, {15000, 0}, {15000, 0}, {0, -15000}, {-15000, 0}, {-30000, 0}}));

    Outline arc;
    // The outer arc runs from angle 0 to pi/2, the inner one back from pi/2 to 0, and the first
    // vertex closes the outline: two vertices for each arc and one more.
    TvRingArc({0, 0}, 15000, 30000, 0, kPi / 2, 1).contour(arc);
    EXPECT_EQ(arc, (Outline{{30000, 0}, {0, 30000}, {0, 15000}, {15000, 0}, {30000, 0}}));
}

TEST(RingContour, KeyholeSplitsOuterFromInner) {
    for (double r : kRadii) {
        const std::string label = "r=" + std::to_string(static_cast<long long>(r));
        const ShapePoint c{-5000, 777};
        Outline out;
        TvRing(c, r * 0.4, r, 1).contour(out);
        // Halfway between the radii, so distance from the centre tells the loops apart: for r =
        // 30000 the inner radius is 12000 and mid is 21000, with 9000 to spare on either side.
        const double mid = (r + r * 0.4) * 0.5;
        ASSERT_GE(out.size(), 4u) << label;
        EXPECT_EQ(out.front(), out.back()) << label;
        // Becomes the index of the first vertex on the inner circle. In the small ring above it
        // would be 6, after the six vertices of the outer loop.
        std::size_t bridge = 0;
        while (bridge < out.size() && distanceFrom(c, out[bridge]) > mid) ++bridge;
        // These two bounds keep the indexing below valid: bridge - 1 must exist, and at least one
        // vertex must follow the bridge vertex, so that size - 2 is not before it.
        ASSERT_GT(bridge, 1u) << label;
        ASSERT_LT(bridge, out.size() - 1) << label;
        // Outer loop counter-clockwise from negative x, then its first vertex again.
        EXPECT_EQ(out[bridge - 1], out.front()) << label;
        // Stops before the vertex at bridge - 1. That one is back at negative x, where the key
        // starts again near 0 and would break the rising order.
        for (std::size_t i = 1; i + 1 < bridge; ++i) EXPECT_LE(angleKey(c, out[i - 1]), angleKey(c, out[i])) << label << " outer " << i;
        // Inner loop clockwise, from the bridge vertex round to it again.
        for (std::size_t i = bridge; i + 1 < out.size(); ++i) EXPECT_LE(distanceFrom(c, out[i]), mid) << label << " inner " << i;
        EXPECT_EQ(out[bridge], out[out.size() - 2]) << label;
        // Starts two after the bridge because the first step goes from key 0, at negative x, up to
        // the largest key; from there on the keys fall. The last vertex lies on the outer loop and
        // is left out.
        for (std::size_t i = bridge + 2; i + 1 < out.size(); ++i) {
            EXPECT_GE(angleKey(c, out[i - 1]), angleKey(c, out[i])) << label << " inner " << i;
        }
    }
}

TEST(RingArcContour, QuarterArcStaysInItsSweep) {
    Outline out;
    TvRingArc({0, 0}, 1e6, 2e6, 0, kPi / 2, 1).contour(out);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.front(), (ShapePoint{2000000, 0}));
    EXPECT_EQ(out.back(), (ShapePoint{2000000, 0}));
    for (const ShapePoint& p : out) {
        // Without the added turn of polar, a vertex slightly below the x axis keeps a negative
        // angle and fails the lower bound directly.
        const double a = std::atan2(static_cast<double>(p.y), static_cast<double>(p.x));
        EXPECT_GE(a, 0.0) << p;
        EXPECT_LE(a, kPi / 2) << p;
    }
}

TEST(RingArcContour, OuterArcForwardThenInnerArcBack) {
    for (double r : kRadii) {
        const std::string label = "r=" + std::to_string(static_cast<long long>(r));
        const ShapePoint c{40, -40};
        Outline out;
        TvRingArc(c, r * 0.5, r, 0.2, 2.5, 1).contour(out);
        const double mid = r * 0.75;
        // Index of the first vertex on the inner arc, where the outline changes direction.
        std::size_t turn = 0;
        while (turn < out.size() && distanceFrom(c, out[turn]) > mid) ++turn;
        ASSERT_GT(turn, 0u) << label;
        // The last vertex is left out, as it returns to the outer start. The angle slack of 3 / r
        // is 1.5 units seen from the inner radius r / 2, where a shift on the grid turns the angle
        // most.
        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            EXPECT_EQ(distanceFrom(c, out[i]) > mid, i < turn) << label << " vertex " << i;
            // Truncation onto the grid moves a vertex by under 1.5 pm.
            EXPECT_NEAR(std::clamp(polar(c, out[i]), 0.2, 2.5), polar(c, out[i]), 3.0 / r) << label << " vertex " << i;
            // The step into turn runs along the straight end of the arc, where both angles are
            // nearly equal and rounding decides their order, so it is not judged.
            if (i > 0 && i != turn) {
                const bool ascending = polar(c, out[i - 1]) <= polar(c, out[i]);
                // Equal angles count as ascending, so the outer arc may repeat an angle while the
                // inner one has to fall strictly.
                EXPECT_EQ(ascending, i < turn) << label << " vertex " << i;
            }
        }
    }
}

TEST(RingArcContour, SweepHelper) {
    struct Case {
        double a, start, end;
        bool in;
    };
    // Angles are taken modulo a full turn: -0.1 is about 6.183 and lies in 6.0 to 0.5, which
    // passes through 0, and 7.0 is about 0.717 and lies in 0.5 to 1.0. Both ends belong to the
    // sweep, so equal ends leave one angle. 1.0000001 is already outside, which keeps any slack at
    // the ends below 1e-7.
    const Case cases[] = {
        {0.1, 6.0, 0.5, true},  {3.0, 6.0, 0.5, false}, {2 * kPi, 0, 1, true}, {1.0, 0, 1, true},
        {0.0, 0, 1, true},      {1.0000001, 0, 1, false}, {-0.1, 6.0, 0.5, true}, {0.5, 1, 1, false},
        {1.0, 1, 1, true},      {7.0, 0.5, 1.0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(angleInSweep(c.a, c.start, c.end), c.in) << c.a << " in " << c.start << ".." << c.end;
}

}  // namespace
