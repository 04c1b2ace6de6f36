// The legacy viewport arithmetic: wheel zoom, rubber bands, aspect fitting,
// and the integer conversions at the edges of their ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tabs/CanvasViewport.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

// zoomAt divides both sides of the view by s = 1 + 0.1 * steps and truncates, so 10000 / 1.1 gives
// 9090. A side does not shrink below 1000: with 100 notches s is 11, the quotient 909, and the
// result 1000. A view already at that floor still makes the call return true.
TEST(CanvasViewport, ZoomInKeepsTheCursorPointAndTheSizeFloor) {
    struct Case {
        const char* name;
        double steps;
        std::uint64_t width;
        std::uint64_t expectedWidth;
    };
    const Case cases[] = {
        {"one notch", 1.0, 10000, 9090},
        {"five notches: s = 1.5", 5.0, 12000, 8000},
        {"floor", 100.0, 10000, 1000},
        {"tiny view stays at the floor", 1.0, 1000, 1000},
    };
    for (const Case& c : cases) {
        CanvasViewport view(c.width, c.width, 0, 0);
        ASSERT_TRUE(view.zoomAt(c.steps, 5000, 5000)) << c.name;
        EXPECT_EQ(view.widthPm, c.expectedWidth) << c.name;
        EXPECT_EQ(view.heightPm, c.expectedWidth) << c.name;
    }

    CanvasViewport view(10000, 10000, 0, 0);
    view.zoomAt(1.0, 5000, 5000);
    // 5000 - trunc(5000 / 1.1) = 5000 - 4545.
    EXPECT_EQ(view.originXPm, 455);
    EXPECT_EQ(view.originYPm, 455);
}

TEST(CanvasViewport, ZoomOutRefusesNonPositiveScalesAndHugeViews) {
    struct Case {
        const char* name;
        double steps;
        std::uint64_t height;
        bool changes;
        std::uint64_t expectedHeight;
    };
    // The scale is the same s with negative steps. 95e12 / 0.9 is about 1.056e14 and is refused,
    // while 50e12 / 0.5 lands exactly on 1e14 and passes, so the limit is inclusive.
    const Case cases[] = {
        {"one notch: s = 0.9", -1.0, 9000, true, 10000},
        {"ten notches: s = 0", -10.0, 9000, false, 9000},
        {"eleven notches: s < 0", -11.0, 9000, false, 9000},
        {"past 1e14", -1.0, 95'000'000'000'000ULL, false, 95'000'000'000'000ULL},
        {"exactly 1e14 is allowed", -5.0, 50'000'000'000'000ULL, true, 100'000'000'000'000ULL},
    };
    for (const Case& c : cases) {
        CanvasViewport view(c.height, c.height, 100, -100);
        const CanvasViewport before = view;
        EXPECT_EQ(view.zoomOutAt(c.steps, 0, 0), c.changes) << c.name;
        EXPECT_EQ(view.heightPm, c.expectedHeight) << c.name;
        // A refused zoom changes nothing at all: the origin must not move when the size stays.
        if (!c.changes) {
            EXPECT_EQ(view.widthPm, before.widthPm) << c.name;
            EXPECT_EQ(view.originXPm, before.originXPm) << c.name;
            EXPECT_EQ(view.originYPm, before.originYPm) << c.name;
        }
    }
}

TEST(CanvasViewport, ConversionsSaturateInsteadOfOverflowing) {
    // A tiny positive scale: width / s passes uint64 and the cursor distance
    // divided by s passes int64.
    CanvasViewport view(kUMax - 1, 1000, kMin + 10, 0);
    // Here s is about 1e-10. The height becomes about 1e13, still under the 1e14 limit, so the
    // zoom is accepted although the width saturates: the limit is applied to the height, not the
    // width.
    ASSERT_TRUE(view.zoomOutAt(-9.999999999, -1000, 0));
    EXPECT_EQ(view.widthPm, kUMax);
    EXPECT_EQ(view.originXPm, kMin) << "px - (huge) saturates at the lower limit";

    CanvasViewport far(1000, 1000, kMax - 5, kMin + 5);
    far.panX(100);
    far.panY(-100);
    EXPECT_EQ(far.originXPm, kMax);
    EXPECT_EQ(far.originYPm, kMin);
    EXPECT_EQ(far.deviceToWorldX(1.0), kMax);
    EXPECT_EQ(far.deviceToWorldY(-1.0), kMin);

    // A whole widget side is a normalized length of 2, so 4.0 means twice the view width, which is
    // past int64. NaN has no integer value and must give 0.
    CanvasViewport wide(kUMax, kUMax, 0, 0);
    EXPECT_EQ(wide.lengthToWorldX(4.0), kMax);
    EXPECT_EQ(wide.lengthToWorldY(-4.0), kMin);
    EXPECT_EQ(wide.lengthToWorldX(std::nan("")), 0);

    // A widget of size 0: no rectangle, no aspect change.
    CanvasViewport zero(1000, 2000, 7, 9);
    EXPECT_EQ(zero.rectFromDevicePoints(0, 0, 10, 10, 0.0, 100.0), (CanvasWorldRect{7, 9, 7, 9}));
    EXPECT_EQ(zero.rectFromDevicePoints(0, 0, 10, 10, 100.0, 0.0), (CanvasWorldRect{7, 9, 7, 9}));
    zero.fitAspect(0.0, 100.0);
    zero.fitAspect(100.0, 0.0);
    EXPECT_EQ(zero.heightPm, 2000u);
    EXPECT_EQ(zero.originYPm, 9);

    // fitAspect near the lower limit of the origin.
    CanvasViewport low(1000, kUMax, kMin, kMin);
    low.fitAspect(10.0, 10.0);
    EXPECT_EQ(low.heightPm, 1000u);
    // kUMax / 2 equals kMax, the largest value the cast can hold. Adding it to kMin first gives
    // -1, so the expected origin is -501 and no step of the expression overflows.
    EXPECT_EQ(low.originYPm, kMin + static_cast<std::int64_t>(kUMax / 2) - 500);
}

TEST(CanvasViewport, RectFromDevicePointsFlipsTheYAxis) {
    const CanvasViewport view(1000000, 500000, 100, -200);
    struct Case {
        const char* name;
        int x1, y1, x2, y2;
        CanvasWorldRect expected;
    };
    // Device y grows downwards and world y upwards, so device y 0 maps to -200 + 500000 = 499800
    // and y 250 of 500 to 249800. The expected corners are always lowest first, whichever corner
    // the drag began at.
    const Case cases[] = {
        {"whole widget", 0, 0, 1000, 500, {100, -200, 1000100, 499800}},
        {"any corner order", 1000, 500, 0, 0, {100, -200, 1000100, 499800}},
        {"upper left quarter", 0, 0, 500, 250, {100, 249800, 500100, 499800}},
        {"a point", 250, 125, 250, 125, {250100, 374800, 250100, 374800}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(view.rectFromDevicePoints(c.x1, c.y1, c.x2, c.y2, 1000.0, 500.0), c.expected) << c.name;
    }
}

TEST(CanvasViewport, FitAspectAndCeilToUnsigned) {
    struct Ceil {
        double x;
        std::uint64_t expected;
    };
    // Values round up but never below 1, even for negative input. 18446744073709551616.0 is 2^64,
    // one past kUMax, so it has to saturate before the conversion.
    const Ceil ceilCases[] = {
        {1.0, 1}, {0.5, 1}, {-3.0, 1}, {1.2, 2}, {2.0, 2}, {18446744073709551616.0, kUMax}, {1e30, kUMax},
    };
    for (const Ceil& c : ceilCases) EXPECT_EQ(ceilToUnsigned(c.x), c.expected) << c.x;

    // Width 1000 on a 200 x 100 widget: height 500, centre kept.
    CanvasViewport view(1000, 2000, 0, 0);
    view.fitAspect(200.0, 100.0);
    EXPECT_EQ(view.heightPm, 500u);
    EXPECT_EQ(view.originYPm, 1000 - 250);
    // Odd sizes: unsigned halves.
    CanvasViewport odd(3, 7, 0, 10);
    odd.fitAspect(3.0, 3.0);
    EXPECT_EQ(odd.heightPm, 3u);
    // Each half is truncated on its own: 7 / 2 = 3 and 3 / 2 = 1, giving 12.
    EXPECT_EQ(odd.originYPm, 3 + 10 - 1);
}

TEST(CanvasViewport, RightDragPanArithmetic) {
    CanvasViewport view(1000000, 1000000, 0, 0);
    // A drag of 100 pixels on a 1000 pixel side is 2 * 100 / 1000 = 0.2, and lengthToWorldX halves
    // it again: 0.2 * 1000000 / 2 = 100000. The pan below uses the negated value, so the origin
    // moves against the drag and the picture follows the cursor.
    const double n = CanvasViewport::normalizedLength(100, 1000);
    EXPECT_DOUBLE_EQ(n, 0.2);
    view.panX(-view.lengthToWorldX(n));
    EXPECT_EQ(view.originXPm, -100000);
    EXPECT_DOUBLE_EQ(CanvasViewport::normalizedX(0, 1000), -1.0);
    EXPECT_DOUBLE_EQ(CanvasViewport::normalizedY(0, 1000), 1.0);
    EXPECT_EQ(view.deviceToWorldX(CanvasViewport::normalizedX(500, 1000)), -100000 + 500000);
}

}  // namespace
