/*
 * Turns one array reference into regular arrays with integer steps. The counts and vectors are
 * checked first, then each direction's full extent is brought to whole database units, and
 * dividing it by the count gives an exact step and a rounded one. Columns and rows are cut into
 * runs separately, and each pair of runs becomes a fragment whose corners must fit 32 bits. A
 * refusal returns at once with a code and message and without the fragments gathered so far.
 */
#include "GDS/NativeAref.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "GDS/NativeCoordinate.h"
#include "GDS/NativeLayoutResult.h"
#include "GDS/SourceOccurrences.h"

using tv::gdsii::Reference;
using tv::gdsii::RepetitionType;
using tv::gdsii::Vec2;

namespace {

constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

NativeArefResult refusal(int code, std::string message) {
    NativeArefResult result;
    result.code = code;
    result.message = std::move(message);
    return result;
}

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// An endpoint delta in database units: a whole number that fits 32 bits.
int endpointDelta(double value, std::int64_t& out) {
    // The allowance is relative above 1 and a flat 2^-46 below it, which absorbs floating-point
    // noise from the scaling but not a real fraction: 1000.5 rounds to 1001, is off by 0.5 and is
    // refused as inexact.
    std::int32_t rounded = 0;
    if (!roundToInt32(value, rounded)) return kNativeOverflow;
    if (std::fabs(value - rounded) > std::max(std::fabs(value), 1.0) * std::ldexp(1.0, -46)) return kNativeInexact;
    out = rounded;
    return kNativeOk;
}

}  // namespace

bool roundToInt32(double value, std::int32_t& out) {
    // The half-unit margin only filters; 2147483647.5 passes here but rounds to 2147483648, so the
    // range is tested again after rounding. Both tests precede the cast, which is undefined for a
    // value that does not fit.
    if (!std::isfinite(value) || value < kInt32Min - 0.5 || value > kInt32Max + 0.5) return false;
    const double r = std::round(value);
    if (r < kInt32Min || r > kInt32Max) return false;
    out = static_cast<std::int32_t>(r);
    return true;
}

bool arefCornerFits(const db::Vector& origin, const db::Vector& stepA, std::uint64_t i, const db::Vector& stepB,
                    std::uint64_t j) {
    const auto axis = [i, j](std::int64_t o, std::int64_t a, std::int64_t b) {
        // A larger index would turn negative in the signed casts below.
        if (i > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ||
            j > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        std::int64_t ia = 0, jb = 0, sum = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(i), a, &ia)) return false;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(j), b, &jb)) return false;
        // The sum is checked in 64 bits before the 32-bit test: origin 2147483000 with step 100 at
        // index 7 gives 2147483700, which is refused.
        if (__builtin_add_overflow(o, ia, &sum) || __builtin_add_overflow(sum, jb, &sum)) return false;
        return fitsInt32(sum);
    };
    return axis(origin.x(), stepA.x(), stepB.x()) && axis(origin.y(), stepA.y(), stepB.y());
}

int splitArefRuns(const NativeArefCancel& cancel, double sx, double sy, std::int32_t rx, std::int32_t ry,
                  std::uint32_t count, bool inexact, ArefRunList& runs) {
    std::uint32_t start = 0;
    while (start < count) {
        if (cancel()) return kNativeCancelled;
        // The rounded step equals the exact one here, so no member drifts and one run covers the
        // rest.
        if (!inexact) {
            runs.emplace_back(start, count);
            return kNativeOk;
        }
        // Each run start is computed afresh from its index, so the error of the repeated additions
        // below does not carry from one run into the next.
        double x = static_cast<double>(start) * sx;
        double y = static_cast<double>(start) * sy;
        std::int32_t ax32 = 0, ay32 = 0;
        if (!roundToInt32(x, ax32) || !roundToInt32(y, ay32)) return kNativeOverflow;
        std::int64_t ax = ax32, ay = ay32;
        std::uint32_t end = start;
        // Advancing end before testing puts at least the start element in each run, so the outer
        // loop always moves on. With step 10/3, rounded step 3 and count 3, element 1 is off by
        // 0.33 and stays, element 2 is at 6.67 against 6 and is cut off. The runs are (0, 2) and
        // (2, 3), the second anchored at 7.
        for (;;) {
            ++end;
            x += sx;
            y += sy;
            if (__builtin_add_overflow(ax, std::int64_t(rx), &ax) || __builtin_add_overflow(ay, std::int64_t(ry), &ay)) {
                return kNativeOverflow;
            }
            if (end == count || std::fabs(x - static_cast<double>(ax)) >= 0.5 ||
                std::fabs(y - static_cast<double>(ay)) >= 0.5) {
                break;
            }
        }
        runs.emplace_back(start, end);
        start = end;
    }
    return kNativeOk;
}

NativeArefResult expandArefNative(const Reference& reference, double databaseUnitMetres, const NativeArefCancel& cancel) {
    constexpr const char* kNotRepresentable = "GDS AREF vectors or dimensions are not representable";
    // The caller must pass a reference that has a repetition; it is dereferenced without a test.
    const tv::gdsii::Repetition& repetition = *reference.repetition;
    constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
    // Zero counts would divide by zero below, and the upper limit keeps the casts to 32 bits
    // lossless.
    if (repetition.columns == 0 || repetition.rows == 0 || repetition.columns > kMaxCount ||
        repetition.rows > kMaxCount) {
        return refusal(kNativeArefNotRepresentable, kNotRepresentable);
    }
    const std::uint32_t columns = static_cast<std::uint32_t>(repetition.columns);
    const std::uint32_t rows = static_cast<std::uint32_t>(repetition.rows);

    Vec2 columnVector, rowVector;
    if (repetition.type == RepetitionType::Rectangular) {
        columnVector = {repetition.spacing.x, 0.0};
        rowVector = {0.0, repetition.spacing.y};
    } else {
        columnVector = repetition.v1;
        rowVector = repetition.v2;
    }
    const double columnLength = std::hypot(columnVector.x, columnVector.y);
    const double rowLength = std::hypot(rowVector.x, rowVector.y);
    // A zero vector is accepted only for a count of 1, where it is never stepped along; with more
    // elements they would coincide.
    if (!std::isfinite(columnLength) || !std::isfinite(rowLength) || (columns != 1 && !(columnLength > 0.0)) ||
        (rows != 1 && !(rowLength > 0.0))) {
        return refusal(kNativeArefNotRepresentable, kNotRepresentable);
    }

    // The whole array's extent along each vector must be whole database units.
    const double s = 1e-6 / databaseUnitMetres;
    // Entries 0 and 1 are the column extent in x and y, 2 and 3 the row extent. The extent is
    // count times step, so 3 columns 10/3 units apart give 10 and pass although the step itself is
    // fractional.
    const double exact[4] = {static_cast<double>(columns) * columnVector.x * s,
                             static_cast<double>(columns) * columnVector.y * s,
                             static_cast<double>(rows) * rowVector.x * s, static_cast<double>(rows) * rowVector.y * s};
    std::int64_t delta[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const int code = endpointDelta(exact[k], delta[k]);
        if (code != kNativeOk) return refusal(code, "GDS AREF endpoint delta is not an exact native coordinate");
    }
    // Dividing the whole-number extents, not rescaling the parsed spacing, drops the noise that
    // endpointDelta tolerated.
    const double c[2] = {static_cast<double>(delta[0]) / columns, static_cast<double>(delta[1]) / columns};
    const double r[2] = {static_cast<double>(delta[2]) / rows, static_cast<double>(delta[3]) / rows};
    std::int32_t cRounded[2] = {0, 0}, rRounded[2] = {0, 0};
    if (!roundToInt32(c[0], cRounded[0]) || !roundToInt32(c[1], cRounded[1]) || !roundToInt32(r[0], rRounded[0]) ||
        !roundToInt32(r[1], rRounded[1])) {
        return refusal(kNativeOverflow, "GDS AREF vectors overflow native coordinates");
    }
    const db::Vector columnStep(cRounded[0], cRounded[1]);
    const db::Vector rowStep(rRounded[0], rRounded[1]);

    constexpr const char* kOrigin = "GDS AREF origin cannot round-trip through native coordinates";
    const NativeCoordinate ox = toNativeCoordinate(reference.origin.x, kGdsUserUnitMetres, databaseUnitMetres, 1.0);
    const NativeCoordinate oy = toNativeCoordinate(reference.origin.y, kGdsUserUnitMetres, databaseUnitMetres, 1.0);
    // An overflow on either axis takes precedence over an inexact x.
    if (ox.status != kNativeCoordinateExact) {
        const bool overflow = ox.status == kNativeCoordinateOverflow || oy.status == kNativeCoordinateOverflow;
        return refusal(overflow ? kNativeOverflow : kNativeInexact, kOrigin);
    }
    if (oy.status != kNativeCoordinateExact) {
        return refusal(oy.status == kNativeCoordinateOverflow ? kNativeOverflow : kNativeInexact, kOrigin);
    }

    // Integer remainders decide this without rounding error. A remainder on one axis is enough to
    // split that direction: 10 over 3 columns leaves 1.
    const bool columnsInexact = std::llabs(delta[0]) % columns != 0 || std::llabs(delta[1]) % columns != 0;
    const bool rowsInexact = std::llabs(delta[2]) % rows != 0 || std::llabs(delta[3]) % rows != 0;
    ArefRunList columnRuns, rowRuns;
    int code = splitArefRuns(cancel, c[0], c[1], cRounded[0], cRounded[1], columns, columnsInexact, columnRuns);
    if (code == kNativeOk) code = splitArefRuns(cancel, r[0], r[1], rRounded[0], rRounded[1], rows, rowsInexact, rowRuns);
    if (code != kNativeOk) {
        return refusal(code, code == kNativeCancelled ? "GDS native AREF preparation cancelled"
                                                      : "GDS native AREF run construction overflowed");
    }

    std::uint64_t fragments = 0;
    if (__builtin_mul_overflow(std::uint64_t(columnRuns.size()), std::uint64_t(rowRuns.size()), &fragments)) {
        return refusal(kNativeOverflow, "GDS native AREF fragment count overflowed");
    }
    // A fractional step can split an array into nearly one fragment per
    // element; held with the rest of a native build, they count against the
    // occurrence budget.
    if (fragments > occurrenceBudget()) {
        return refusal(kNativeOverflow, ("GDS AREF splits into " + std::to_string(fragments) +
                                         " native fragments; the limit is " + std::to_string(occurrenceBudget())));
    }
    NativeArefResult result;
    result.runs.reserve(fragments);
    for (const auto& [colStart, colEnd] : columnRuns) {
        for (const auto& [rowStart, rowEnd] : rowRuns) {
            if (cancel()) return refusal(kNativeCancelled, "GDS native AREF preparation cancelled");
            std::int32_t offsetX = 0, offsetY = 0;
            // The column and row shares are added before rounding, since rounding each alone could
            // land a unit away: 6.4 + 2.4 gives 9, but 6 + 2 gives 8.
            if (!roundToInt32(static_cast<double>(colStart) * c[0] + static_cast<double>(rowStart) * r[0], offsetX) ||
                !roundToInt32(static_cast<double>(colStart) * c[1] + static_cast<double>(rowStart) * r[1], offsetY)) {
                return refusal(kNativeOverflow, "GDS native AREF fragment origin overflowed");
            }
            // Two 32-bit values can add up beyond 32 bits, so the sum is widened and tested before
            // it is narrowed to db::Coord.
            const std::int64_t originX = std::int64_t(ox.value) + offsetX;
            const std::int64_t originY = std::int64_t(oy.value) + offsetY;
            if (!fitsInt32(originX) || !fitsInt32(originY)) {
                return refusal(kNativeOverflow, "GDS native AREF fragment origin overflowed");
            }
            const db::Vector origin(static_cast<db::Coord>(originX), static_cast<db::Coord>(originY));
            const std::uint32_t columnCount = colEnd - colStart;
            const std::uint32_t rowCount = rowEnd - rowStart;
            bool fits = columnCount != 0 && rowCount != 0;
            // Positions are linear in both indices, so if the four corners fit, every member
            // between them fits.
            for (std::uint64_t i : {std::uint64_t(0), std::uint64_t(columnCount) - 1}) {
                for (std::uint64_t j : {std::uint64_t(0), std::uint64_t(rowCount) - 1}) {
                    fits = fits && arefCornerFits(origin, columnStep, i, rowStep, j);
                }
            }
            if (!fits) return refusal(kNativeOverflow, "GDS native AREF corner overflowed");
            // The fields are filled by position, rows before columns; swapping the two steps or
            // the two counts would still compile.
            result.runs.push_back({origin, rowStep, columnStep, rowCount, columnCount});
        }
    }
    return result;
}
