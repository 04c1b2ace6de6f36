/*
 * Converts between widget pixels, normalized coordinates from -1 to 1 and world picometres, and
 * pans, zooms and fits the window. A world position is the origin plus a fraction of the window
 * size, worked out in double and brought back to integers by the saturating helpers. Both zooms
 * share moveOriginsToward and differ in their limits: zooming in raises small sizes to a floor,
 * zooming out refuses the whole step.
 */
#include "tabs/CanvasViewport.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Both powers are exact doubles, while the largest int64 and uint64 are not and would round up to
// them. Hence the tests with >= before a cast.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// was passed.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Here the sign is reversed: taking away a negative b can only overflow upwards.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t clampToInt64(__int128 value) {
    if (value > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (value < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t saturatingTruncToInt64(double value) {
    // NaN fails both comparisons below and would otherwise reach the cast, which is undefined for
    // it.
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::uint64_t saturatingTruncToUint64(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::uint64_t ceilToUnsigned(double x) {
    if (std::isnan(x) || x <= 1.0) return 1;
    if (x >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::ceil(x));
}

CanvasViewport::CanvasViewport(std::uint64_t width, std::uint64_t height, std::int64_t originX, std::int64_t originY)
    : widthPm(width), heightPm(height), originXPm(originX), originYPm(originY) {}

// For w = 800, x = 0, 400, 800 gives -1, 0, 1. Y is flipped: the top pixel row gives 1. The
// divisor must not be zero.
double CanvasViewport::normalizedX(double x, double w) { return x / w * 2.0 - 1.0; }
double CanvasViewport::normalizedY(double y, double h) { return 1.0 - y / h * 2.0; }
double CanvasViewport::normalizedLength(double d, double size) { return d / size * 2.0; }

// Undoes normalizedX: n = 0 is the middle, so a width of 100000000 gives the origin plus 50000000.
std::int64_t CanvasViewport::deviceToWorldX(double n) const {
    return saturatingAdd(originXPm, saturatingTruncToInt64((n + 1.0) / 2.0 * static_cast<double>(widthPm)));
}

std::int64_t CanvasViewport::deviceToWorldY(double n) const {
    return saturatingAdd(originYPm, saturatingTruncToInt64((n + 1.0) / 2.0 * static_cast<double>(heightPm)));
}

// A length has no origin and no shift by 1: n = 0.5 over a width of 100000000 is 25000000.
std::int64_t CanvasViewport::lengthToWorldX(double n) const {
    return saturatingTruncToInt64(static_cast<double>(widthPm) * (n * 0.5));
}

std::int64_t CanvasViewport::lengthToWorldY(double n) const {
    return saturatingTruncToInt64(static_cast<double>(heightPm) * (n * 0.5));
}

void CanvasViewport::panX(std::int64_t d) { originXPm = saturatingAdd(originXPm, d); }
void CanvasViewport::panY(std::int64_t d) { originYPm = saturatingAdd(originYPm, d); }

// Sizes are divided by s, so the distance from origin to point must shrink alike for the point to
// keep its place. With origin 10, point 60 and s = 1.25, the distance 50 becomes 40 and the origin
// 20.
void CanvasViewport::moveOriginsToward(double s, std::int64_t px, std::int64_t py) {
    // The distance is taken in double: px - origin may not fit in int64.
    const double dx = static_cast<double>(px) - static_cast<double>(originXPm);
    const double dy = static_cast<double>(py) - static_cast<double>(originYPm);
    originXPm = saturatingSub(px, saturatingTruncToInt64(dx / s));
    originYPm = saturatingSub(py, saturatingTruncToInt64(dy / s));
}

bool CanvasViewport::zoomAt(double steps, std::int64_t px, std::int64_t py) {
    const double s = steps * zoomStep + 1.0;
    // Written as a negation so that a NaN scale is refused too.
    if (!(s > 0.0)) return false;
    const std::uint64_t newWidth = saturatingTruncToUint64(static_cast<double>(widthPm) / s);
    const std::uint64_t newHeight = saturatingTruncToUint64(static_cast<double>(heightPm) / s);
    moveOriginsToward(s, px, py);
    // Each size meets the floor separately, so the aspect can change there: 2000 by 1000 at s = 2
    // becomes 1000 by 1000.
    widthPm = std::max(newWidth, kMinSizePm);
    heightPm = std::max(newHeight, kMinSizePm);
    return true;
}

// The window grows when steps is negative: with zoomStep 0.1, -1 gives s = 0.9.
bool CanvasViewport::zoomOutAt(double steps, std::int64_t px, std::int64_t py) {
    const double s = steps * zoomStep + 1.0;
    // Decided in double: for s <= 0 the quotient is infinite or negative and
    // has no uint64 value.
    if (!(s > 0.0)) return false;
    const double newHeight = static_cast<double>(heightPm) / s;
    // Tested before anything is written, so a refusal leaves origin and size untouched. Only the
    // height is limited; a height of exactly 1e14 passes.
    if (!(newHeight <= kMaxZoomOutHeightPm)) return false;
    moveOriginsToward(s, px, py);
    heightPm = saturatingTruncToUint64(newHeight);
    widthPm = saturatingTruncToUint64(static_cast<double>(widthPm) / s);
    return true;
}

// The corners may come in any order. The larger device y gives the lower world edge: with h = 100,
// a height of 1000 and origin 0, y = 25 and 75 give 250 to 750.
CanvasWorldRect CanvasViewport::rectFromDevicePoints(int x1, int y1, int x2, int y2, double w, double h) const {
    // A widget without area yields an empty rectangle at the origin instead of dividing by zero.
    if (!(w > 0.0) || !(h > 0.0)) return {originXPm, originYPm, originXPm, originYPm};
    const double width = static_cast<double>(widthPm);
    const double height = static_cast<double>(heightPm);
    CanvasWorldRect rect;
    rect.minX = saturatingAdd(originXPm, saturatingTruncToInt64(std::min(x1, x2) / w * width));
    rect.maxX = saturatingAdd(originXPm, saturatingTruncToInt64(std::max(x1, x2) / w * width));
    rect.minY = saturatingAdd(originYPm, saturatingTruncToInt64((1.0 - std::max(y1, y2) / h) * height));
    rect.maxY = saturatingAdd(originYPm, saturatingTruncToInt64((1.0 - std::min(y1, y2) / h) * height));
    return rect;
}

void CanvasViewport::fitAspect(double w, double h) {
    if (!(w >= 1.0) || !(h >= 1.0)) return;
    const std::uint64_t newHeight = ceilToUnsigned(static_cast<double>(widthPm) * h / w);
    // The 128-bit type keeps a negative origin from turning unsigned beside heightPm. For an 800
    // by 400 widget and a window of 100000000 squared at origin 0, the height becomes 50000000 and
    // the origin 50000000 - 25000000 = 25000000.
    const __int128 origin = static_cast<__int128>(heightPm / 2) + originYPm - static_cast<__int128>(newHeight / 2);
    originYPm = clampToInt64(origin);
    heightPm = newHeight;
}
