/*
 * Checks the process-wide curve tolerance, the circle segment count that depends on it, and where
 * an ellipse crosses a horizontal line. The tolerance is shared state, so the tests change it
 * inside a ScopedDefaultDelta, whose destructor puts the old value back. The crossing test takes
 * all its inputs as arguments and sets no tolerance.
 */
#include "shapes/CurveTolerance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ShapeTestSupport.h"
#include "shapes/TvCurves.h"

namespace {

TEST(CurveTolerance, StartsAtTenNanometresAndKeepsWhatIsSet) {
    EXPECT_EQ(defaultDelta(), 10000u);
    EXPECT_EQ(exposureSpan(), 0);
    {
        ScopedDefaultDelta tolerance(123);
        EXPECT_EQ(defaultDelta(), 123u);
        setDefaultDelta(std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(defaultDelta(), std::numeric_limits<std::uint64_t>::max());
    }
    EXPECT_EQ(defaultDelta(), 10000u);
}

TEST(CurveTolerance, SegmentCount) {
    struct Case {
        std::uint64_t tolerance;
        double radius;
        int count;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // What counts is the ratio of radius to tolerance: 100000 to 10000 and 10 to 1 both give 8. A
    // radius up to the tolerance gives 6, one just above it gives 4. NaN and infinity also end at
    // 4.
    const std::vector<Case> cases = {
        {10000, 0, 6},      {10000, 5000, 6},    {10000, 10000, 6},     {10000, 10001, 4},     {10000, 30000, 4},
        {10000, 50000, 6},  {10000, 100000, 8},  {10000, 1e6, 24},      {10000, 1e7, 72},      {10000, 1e8, 224},
        {10000, 1e9, 704},  {10000, nan, 4},     {10000, inf, 4},       {10000, -5, 6},        {1, 2, 4},
        {1, 10, 8},         {1, 100, 24},        {1, 1000, 72},         {0, 1, 4},             {0, 1e9, 4},
        {0, 0, 6},
    };
    for (const Case& c : cases) {
        ScopedDefaultDelta tolerance(c.tolerance);
        EXPECT_EQ(circleSegmentCount(c.radius), c.count) << "tolerance " << c.tolerance << " radius " << c.radius;
    }
}

TEST(CurveTolerance, EllipseCrossingsWithAHorizontal) {
    struct Case {
        double y, cx, cy, r1, r2, angle;
        int crossings;
        double xLow, xHigh;
    };
    const double pi = 3.14159265358979323846;
    // With half axes 10 and 5, y = -3 gives x = 10 * sqrt(1 - 9/25) = 8 to either side. The line y
    // = 5 only touches the top, so it counts once and both ends are 0.
    const std::vector<Case> cases = {
        {0, 0, 0, 10, 5, 0, 2, -10, 10},
        {5, 0, 0, 10, 5, 0, 1, 0, 0},
        {6, 0, 0, 10, 5, 0, 0, 0, 0},
        {-3, 0, 0, 10, 5, 0, 2, -8, 8},
        {50, 100, 50, 10, 5, 0, 2, 90, 110},
        {0, 0, 0, 10, 5, pi / 2, 2, -5, 5},   // long axis upright
        {10, 0, 0, 10, 5, pi / 2, 1, 0, 0},
        {0, 0, 0, 0, 5, 0, 0, 0, 0},         // a zero axis has no crossing
    };
    for (const Case& c : cases) {
        double xLow = 0;
        double xHigh = 0;
        const int n = intersectEllipseWithHorizontal(c.y, c.cx, c.cy, c.r1, c.r2, c.angle, xLow, xHigh);
        EXPECT_EQ(n, c.crossings) << "y " << c.y << " angle " << c.angle;
        // The x values are compared only if there is a crossing and the count was right.
        if (n > 0 && n == c.crossings) {
            EXPECT_NEAR(xLow, c.xLow, 1e-9) << "y " << c.y << " angle " << c.angle;
            EXPECT_NEAR(xHigh, c.xHigh, 1e-9) << "y " << c.y << " angle " << c.angle;
        }
    }
}

}  // namespace
