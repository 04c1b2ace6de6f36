/*
 * Keeps the chord tolerance in one atomic and derives from it how many vertices a circle of a
 * given radius gets.
 */
#include "shapes/CurveTolerance.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "shapes/CurveMath.h"

namespace {

std::atomic<std::uint64_t> DefaultDelta{10000};

}  // namespace

std::uint64_t defaultDelta() { return DefaultDelta.load(std::memory_order_relaxed); }

void setDefaultDelta(std::uint64_t picometres) { DefaultDelta.store(picometres, std::memory_order_relaxed); }

std::int64_t exposureSpan() { return 0; }

int circleSegmentCount(double radius) {
    const double t = static_cast<double>(defaultDelta());
    // Half the angle of an edge whose sagitta is t: radius 1000000 with t 10000 gives acos(0.99),
    // about 0.1415, hence 23, made even as 24.
    const double a = t >= radius ? curve_math::kPi * 0.25 : std::acos((radius - t) / radius);
    // NaN (from a NaN or infinite radius) counts as no angle at all.
    if (!(a > 0.0)) return 4;
    int n = static_cast<int>(curve_math::kPi / a + 1.0);
    if (n % 2 == 1) n = n + 1;
    return std::max(n, 4);
}
