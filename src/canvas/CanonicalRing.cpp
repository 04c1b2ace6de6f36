/*
 * Brings rings to one comparable form: toDbuCanonical converts each coordinate through pmToDbu,
 * then canonicalRing removes the choice of start vertex and direction.
 */
#include "canvas/CanonicalRing.h"

#include <algorithm>
#include <limits>

#include "sidecar/KLayoutSourceIdentityIndex.h"

bool dbuPointLess(const DbuPoint& a, const DbuPoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }

bool dbuRingLess(const DbuRing& a, const DbuRing& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), dbuPointLess);
}

DbuRing smallestRotation(const DbuRing& points) { return canonicalRingRotation(points); }

DbuRing canonicalRing(DbuRing points) {
    if (points.size() >= 2 && points.back() == points.front()) points.pop_back();
    if (points.empty()) return points;
    // Must be taken before the list is reversed in place. For (0,0),(2,0),(2,1) the reverse
    // rotates to (0,0),(2,1),(2,0); (2,0) is less than (2,1), so forward wins.
    DbuRing forward = smallestRotation(points);
    std::reverse(points.begin(), points.end());
    DbuRing backward = smallestRotation(points);
    return dbuRingLess(backward, forward) ? backward : forward;
}

bool pmToDbu(std::int64_t v, std::int64_t pmPerDbu, std::int32_t& out) {
    // A divisor of at least 1 rules out division by zero and overflow. With 250 pm per unit, 1000
    // gives 4 and 1100 is refused.
    if (pmPerDbu < 1 || v % pmPerDbu != 0) return false;
    const std::int64_t q = v / pmPerDbu;
    if (q < std::numeric_limits<std::int32_t>::min() || q > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(q);
    return true;
}

DbuRing toDbuCanonical(const std::vector<ShapePoint>& points, std::int64_t pmPerDbu) {
    if (pmPerDbu < 1) return {};
    DbuRing converted;
    converted.reserve(points.size());
    for (const ShapePoint& p : points) {
        DbuPoint d;
        // One inexact coordinate voids the whole ring rather than rounding it.
        if (!pmToDbu(p.x, pmPerDbu, d.x) || !pmToDbu(p.y, pmPerDbu, d.y)) return {};
        converted.push_back(d);
    }
    return canonicalRing(std::move(converted));
}
