/*
 * Scales a value to database units, rounds it, converts it back and compares it with the input, so
 * that a caller gets a usable 32-bit integer only together with an exact status.
 */
#include "GDS/NativeCoordinate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool finitePositive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

NativeCoordinate toNativeCoordinate(double v, double u, double d, double f) {
    return NativeCoordinateConverter(u, d, f)(v);
}

NativeCoordinateConverter::NativeCoordinateConverter(double u, double d, double f)
    : userUnitMetres_(u),
      databaseUnitMetres_(d),
      valid_(finitePositive(u) && finitePositive(d) && finitePositive(d / 1e-6) && finitePositive(f)) {
    // With a 1e-9 m database unit, 1e-6 m user unit and factor 1 this is 0.0005.
    if (valid_) unitAllowance_ = (d * 0.5 / u) * f;
}

NativeCoordinate NativeCoordinateConverter::operator()(double v) const {
    const double u = userUnitMetres_;
    const double d = databaseUnitMetres_;
    NativeCoordinate c;
    if (!valid_ || !std::isfinite(v)) {
        c.status = kNativeCoordinateInvalid;
        return c;
    }
    const double h = v * u / d;
    // 2^63 itself is refused too: it has no int64 to be rounded into.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (!std::isfinite(h) || h < -kTwo63 || h >= kTwo63) {
        c.status = kNativeCoordinateOverflow;
        return c;
    }
    const double r = std::round(h);  // half away from zero
    c.rounded = static_cast<std::int64_t>(r);
    c.roundTrip = r * d / u;
    const double allowance = std::max(std::fabs(v), 1.0) * std::ldexp(1.0, -49) + unitAllowance_;
    // This comes before the 32-bit test, so a value that is both inexact and too large reports
    // inexact. With the allowance of 0.0005, 0.0014 becomes 1 unit, returns as 0.001 and still
    // counts as exact.
    if (std::fabs(c.roundTrip - v) > allowance) {
        c.status = kNativeCoordinateInexact;
        return c;
    }
    if (c.rounded < std::numeric_limits<std::int32_t>::min() || c.rounded > std::numeric_limits<std::int32_t>::max()) {
        c.status = kNativeCoordinateOverflow;
        return c;
    }
    c.status = kNativeCoordinateExact;
    c.value = static_cast<std::int32_t>(c.rounded);
    return c;
}
