/*
 * Checks toNativeCoordinate, which scales a value by user unit over database unit and rounds it to
 * a 32-bit coordinate. A table runs through the four statuses and both ends of the range. Two
 * further calls look at the 64-bit rounded value and the round trip that come back even when the
 * coordinate is refused.
 */
#include "GDS/NativeCoordinate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNm = 1e-9;

TEST(NativeCoordinate, StatusesAndThe32BitBounds) {
    struct Case {
        const char* name;
        // Both units are in metres, so 1.5 with 1e-6 and 1e-9 gives 1500 units. A smaller factor
        // narrows the rounding error that still counts as exact.
        double value, user, database, factor;
        int status;
        std::int32_t nativeValue;
    };
    // Several rows fix the order of the checks: 3000000.0004 is both 0.4 units off and out of
    // range, and has to report inexact. The unit of 1e303 metres is finite, but times 1e6 it
    // exceeds the largest double.
    const Case cases[] = {
        {"whole nanometres", 1.5, 1e-6, kNm, 1, kNativeCoordinateExact, 1500},
        {"negative", -2.25, 1e-6, kNm, 1, kNativeCoordinateExact, -2250},
        {"half a nanometre unit", 0.0005, 1e-6, 5e-10, 1, kNativeCoordinateExact, 1},
        {"2^31 - 1 units", 2147483.647, 1e-6, kNm, 1, kNativeCoordinateExact, 2147483647},
        {"-2^31 units", -2147483.648, 1e-6, kNm, 1, kNativeCoordinateExact, std::numeric_limits<std::int32_t>::min()},
        {"2^31 units", 2147483.648, 1e-6, kNm, 1, kNativeCoordinateOverflow, 0},
        {"-2^31 - 1 units", -2147483.649, 1e-6, kNm, 1, kNativeCoordinateOverflow, 0},
        {"3e9 units", 3000000.0, 1e-6, kNm, 1, kNativeCoordinateOverflow, 0},
        {"beyond 64 bits", 1e300, 1e-6, kNm, 1, kNativeCoordinateOverflow, 0},
        {"exactly 2^63 units has no int64", 9223372036854775808.0, 1e-6, 1e-6, 1, kNativeCoordinateOverflow, 0},
        {"within half a unit at factor 1", 0.0004, 1e-6, kNm, 1, kNativeCoordinateExact, 0},
        {"off by 0.4 units at factor 0.1", 0.0004, 1e-6, kNm, 0.1, kNativeCoordinateInexact, 0},
        {"inexact is decided before the range", 3000000.0004, 1e-6, kNm, 0.1, kNativeCoordinateInexact, 0},
        {"NaN value", kNaN, 1e-6, kNm, 1, kNativeCoordinateInvalid, 0},
        {"infinite value", kInf, 1e-6, kNm, 1, kNativeCoordinateInvalid, 0},
        {"zero user unit", 1.0, 0.0, kNm, 1, kNativeCoordinateInvalid, 0},
        {"negative database unit", 1.0, 1e-6, -kNm, 1, kNativeCoordinateInvalid, 0},
        {"infinite database unit", 1.0, 1e-6, kInf, 1, kNativeCoordinateInvalid, 0},
        {"database unit too large for micrometres", 1.0, 1e-6, 1e303, 1, kNativeCoordinateInvalid, 0},
        {"zero factor", 1.0, 1e-6, kNm, 0, kNativeCoordinateInvalid, 0},
        {"NaN factor", 1.0, 1e-6, kNm, kNaN, kNativeCoordinateInvalid, 0},
    };
    for (const Case& c : cases) {
        const NativeCoordinate n = toNativeCoordinate(c.value, c.user, c.database, c.factor);
        EXPECT_EQ(n.status, c.status) << c.name;
        // The native value is compared only for the exact status; the zeros in the other rows are
        // not checked.
        if (c.status == kNativeCoordinateExact) {
            EXPECT_EQ(n.value, c.nativeValue) << c.name;
        }
    }

    const NativeCoordinate far = toNativeCoordinate(3000000.0, 1e-6, kNm, 1);
    // 3e9 does not fit 32 bits, yet the wider rounded value keeps it, so an overflow can still be
    // reported with its real size.
    EXPECT_EQ(far.rounded, 3000000000);
    EXPECT_DOUBLE_EQ(far.roundTrip, 3000000.0);
    const NativeCoordinate off = toNativeCoordinate(0.0004, 1e-6, kNm, 0.1);
    EXPECT_EQ(off.rounded, 0);
    // 0.4 units round to 0, and the round trip of 0.0 against 0.0004 shows what rounding lost.
    EXPECT_EQ(off.roundTrip, 0.0);
}

}  // namespace
