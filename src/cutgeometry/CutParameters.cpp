#include "cutgeometry/CutParameters.h"

#include <cmath>

namespace {

// One axis: inside the work area with the rounded radius to spare on both
// sides, and with inCell also inside the cell holding the centre. Every
// comparison after the range checks is between non-negative values, so
// nothing here can overflow.
bool fitsAxis(std::int64_t centre, std::int64_t start, std::int64_t size, std::int64_t cell, std::int64_t r,
              bool inCell) {
    if (size < 1) return false;
    if (centre < start) return false;
    // centre >= start here, so the difference is exact as unsigned.
    const std::uint64_t offset = static_cast<std::uint64_t>(centre) - static_cast<std::uint64_t>(start);
    const std::uint64_t last = static_cast<std::uint64_t>(size - 1);
    if (offset > last) return false;
    const std::uint64_t radius = static_cast<std::uint64_t>(r);
    if (radius > offset || radius > last - offset) return false;
    if (!inCell) return true;
    if (cell < 1) return false;
    const std::uint64_t m = offset % static_cast<std::uint64_t>(cell);
    return radius <= m && radius <= static_cast<std::uint64_t>(cell) - m;
}

}  // namespace

bool CutParameters::containsCircle(std::int64_t centerX, std::int64_t centerY, double radius,
                                   bool insideSubField) const {
    // 2^63 as a double is exact; anything from there on has no int64 ceiling.
    if (!std::isfinite(radius) || !(radius > 0.0) || !(radius < 9223372036854775808.0)) return false;
    const auto r = static_cast<std::int64_t>(std::ceil(radius));
    return fitsAxis(centerX, MainFieldStartX, MainFieldWidth, SubFieldWidth, r, insideSubField) &&
           fitsAxis(centerY, MainFieldStartY, MainFieldHeight, SubFieldHeight, r, insideSubField);
}
