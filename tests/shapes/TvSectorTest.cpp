/*
 * Tests the angle helpers for sectors and then the outlines that TvSector::contour builds. Angles
 * are in radians, and a sector runs from its first angle upward to its second, passing through 0
 * when the second is smaller. An outline is a closed list of grid points: the arc, then the
 * centre, then the first point again, with the centre left out for a full turn. The expected
 * points rely on the default curve tolerance, so they change if that does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ShapeTestSupport.h"
#include "shapes/TvCurves.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kTwoPi = kPi * 2;

TEST(SectorAngles, Normalize) {
    struct Case {
        double in, out;
    };
    const Case cases[] = {
        {kTwoPi, 0}, {-kTwoPi, 0}, {1e-15, 0}, {kTwoPi - 1e-15, 0}, {0, 0}, {1, 1},
        {-kPi / 2, 3 * kPi / 2}, {5 * kPi, kPi}, {1e-13, 1e-13},
    };
    for (const Case& c : cases) EXPECT_NEAR(normalizeAngle(c.in), c.out, 1e-12) << c.in;
    // The loop's margin of 1e-12 cannot tell 1e-15 from 0, so the snap to exactly 0 is checked
    // here without a margin.
    EXPECT_EQ(normalizeAngle(1e-15), 0.0);
    // Straight down is 3/4 of a turn, not -1/4: results lie from 0 up to a full turn.
    EXPECT_EQ(pointAngle({0, 0}, {0, -5}), 3 * kPi / 2);
    EXPECT_EQ(pointAngle({10, 10}, {20, 10}), 0.0);
    EXPECT_NEAR(pointAngle({10, 10}, {0, 20}), 3 * kPi / 4, 1e-15);
}

TEST(SectorAngles, UnwrapSweepAndMembership) {
    struct Unwrap {
        double a, start, out;
    };
    // An angle below the start is raised by a full turn: 0.5 from 6.0 becomes about 6.783. One
    // lying just 5e-8 above the start is pulled onto it, which absorbs rounding.
    const Unwrap unwraps[] = {
        {0.5, 6.0, 0.5 + kTwoPi}, {6.0, 6.0, 6.0}, {6.00000005, 6.0, 6.0}, {1.0, 0.5, 1.0}, {0.5 - kTwoPi, 0.2, 0.5},
    };
    for (const Unwrap& u : unwraps) EXPECT_NEAR(unwrapAngle(u.a, u.start), u.out, 1e-12) << u.a << " from " << u.start;

    struct Sweep {
        double a1, a2, end;
    };
    // Equal angles sweep nothing, while angles a whole turn apart sweep the full circle, so the
    // two must be told apart before normalizing. An end below the start gains a turn: 2 to 1 ends
    // at 1 + 2 pi. A start of -pi/2 is first moved to 3 pi/2, which puts the end at 5 pi/2.
    const Sweep sweeps[] = {
        {1, 1, 1}, {0, kTwoPi, kTwoPi}, {1, 1 + kTwoPi, 1 + kTwoPi}, {3 * kPi / 2, kPi / 2, 5 * kPi / 2}, {0, kPi / 2, kPi / 2},
        {-kPi / 2, kPi / 2, 5 * kPi / 2}, {2, 1, 1 + kTwoPi},
    };
    for (const Sweep& s : sweeps) EXPECT_NEAR(sectorSweepEnd(s.a1, s.a2), s.end, 1e-12) << s.a1 << ".." << s.a2;

    struct Member {
        double a, a1, a2;
        bool in;
    };
    // Both ends allow a little slack: 5e-10 outside still counts, 2e-9 does not. For 6.0 to 0.5
    // the sweep ends near 6.783; 0.1 becomes 6.383 and is inside, while 3.0 becomes 9.283 and is
    // not.
    const Member members[] = {
        {0.5, 0, 1, true},        {1 + 5e-10, 0, 1, true}, {1 + 2e-9, 0, 1, false}, {1 - 5e-10, 1, 2, true},
        {0.1, 6.0, 0.5, true},    {3.0, 6.0, 0.5, false},  {1, 1, 1, true},         {1.5, 1, 1, false},
        {3.0, 0, kTwoPi, true},   {kPi, 3 * kPi / 2, kPi / 2, false},
    };
    for (const Member& m : members) EXPECT_EQ(angleInSector(m.a, m.a1, m.a2), m.in) << m.a << " in " << m.a1 << ".." << m.a2;
}

TEST(SectorContour, ExactOutlines) {
    struct Case {
        std::string name;
        double angle1, angle2;
        Outline expected;
    };
    const Case cases[] = {
        // 24 segments a turn, six for the quarter; truncation puts 30 degrees
        // one below half the radius and 45 degrees on the diagonal.
        {"quarter",
         0,
         kPi / 2,
         {{1000000, 0}, {965925, 258819}, {866025, 499999}, {707106, 707106}, {500000, 866025}, {258819, 965925},
          {0, 1000000}, {0, 0}, {1000000, 0}}},
        {"half turn across angle 0",
         3 * kPi / 2,
         kPi / 2,
         {{0, -1000000}, {258819, -965925}, {500000, -866025}, {707106, -707106}, {866025, -500000}, {965925, -258819},
          {1000000, 0}, {965925, 258819}, {866025, 499999}, {707106, 707106}, {499999, 866025}, {258819, 965925},
          {0, 1000000}, {0, 0}, {0, -1000000}}},
    };
    for (const Case& c : cases) {
        Outline out;
        TvSector({0, 0}, 1e6, c.angle1, c.angle2, 1).contour(out);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(SectorContour, FullTurnHasNoCentre) {
    Outline out;
    TvSector({0, 0}, 1e6, 0, kTwoPi, 1).contour(out);
    // 24 segments need 24 points plus the repeated first one.
    ASSERT_EQ(out.size(), 25u);
    EXPECT_EQ(out.front(), (ShapePoint{1000000, 0}));
    EXPECT_EQ(out.back(), out.front());
    std::set<std::pair<std::int64_t, std::int64_t>> distinct;
    for (const ShapePoint& p : out) distinct.insert({p.x, p.y});
    // With the closing point merged into the first, 24 distinct points mean that no other point
    // occurs twice.
    EXPECT_EQ(distinct.size(), 24u);
    EXPECT_EQ(distinct.count({0, 0}), 0u);
}

TEST(SectorContour, RefusesBadValuesAndDegenerateOutlines) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        double radius, angle1, angle2;
        std::string error;
    };
    const std::string invalid = "Sector has invalid radius or angles";
    const std::string degenerate = "Sector generated a degenerate contour";
    // Bad input and a collapsed outline carry different messages. With radius 0.4 the input is
    // valid, but all points truncate to (0, 0), so no area is left.
    const Case cases[] = {
        {"zero radius", 0, 0, 1, invalid},
        {"negative radius", -5, 0, 1, invalid},
        {"radius not a number", nan, 0, 1, invalid},
        {"infinite radius", inf, 0, 1, invalid},
        {"start not a number", 10, nan, 1, invalid},
        {"infinite end", 10, 0, -inf, invalid},
        {"equal angles", 1e6, 1, 1, degenerate},
        {"arc ends and centre on one grid point", 0.4, 0, 1, degenerate},
    };
    for (const Case& c : cases) {
        const Outline before{{7, 7}};
        Outline out = before;
        try {
            TvSector({0, 0}, c.radius, c.angle1, c.angle2, 1).contour(out);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
        // Invalid values must be rejected before the output is touched. For a degenerate outline,
        // the output's content is left open.
        if (c.error == invalid) {
            EXPECT_EQ(out, before) << c.name;
        }
    }
}

}  // namespace
