#include "cutgeometry/RingValidation.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

using u128 = unsigned __int128;

// a - b as a sign and a magnitude: the difference of two signed 64-bit values
// always fits 64 bits of magnitude, so nothing here can overflow.
struct Difference {
    int sign = 0;
    std::uint64_t magnitude = 0;
};

Difference difference(std::int64_t a, std::int64_t b) {
    if (a == b) return {};
    // Unsigned subtraction wraps modulo 2^64, which is exact for a magnitude
    // below 2^64.
    if (a > b) return {1, static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)};
    return {-1, static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)};
}

struct Product {
    int sign = 0;
    u128 magnitude = 0;
};

Product multiply(const Difference& a, const Difference& b) {
    return {a.sign * b.sign, static_cast<u128>(a.magnitude) * b.magnitude};
}

// Sign of p - q.
int compare(const Product& p, const Product& q) {
    if (p.sign != q.sign) return p.sign > q.sign ? 1 : -1;
    if (p.sign == 0 || p.magnitude == q.magnitude) return 0;
    const bool larger = p.magnitude > q.magnitude;
    return (p.sign > 0) == larger ? 1 : -1;
}

// Sign of the cross product of u = uTo - uFrom and v = vTo - vFrom.
int crossSign(const Point64& uTo, const Point64& uFrom, const Point64& vTo, const Point64& vFrom) {
    const Difference ux = difference(uTo.x, uFrom.x);
    const Difference uy = difference(uTo.y, uFrom.y);
    const Difference vx = difference(vTo.x, vFrom.x);
    const Difference vy = difference(vTo.y, vFrom.y);
    return compare(multiply(ux, vy), multiply(uy, vx));
}

bool collinear(const Point64& a, const Point64& b, const Point64& c) { return crossSign(b, a, c, a) == 0; }

bool rangesOverlap(std::int64_t a1, std::int64_t a2, std::int64_t b1, std::int64_t b2) {
    return std::max(std::min(a1, a2), std::min(b1, b2)) <= std::min(std::max(a1, a2), std::max(b1, b2));
}

bool onSegment(const Point64& point, const Point64& p, const Point64& q) {
    return collinear(p, q, point) && rangesOverlap(point.x, point.x, p.x, q.x) &&
           rangesOverlap(point.y, point.y, p.y, q.y);
}

bool inRange(std::int64_t v) { return v >= -kRingCoordinateLimit && v <= kRingCoordinateLimit; }

// The ring without a repeated closing point.
Path64 openRing(const Path64& ring) {
    Path64 open = ring;
    if (open.size() > 1 && open.back() == open.front()) open.pop_back();
    return open;
}

}  // namespace

bool ExactAreaSum::addProduct(std::int64_t a, std::int64_t b, bool negate) {
    if (overflow_) return false;
    const Difference da = difference(a, 0);
    const Difference db = difference(b, 0);
    Product p = multiply(da, db);
    if (negate) p.sign = -p.sign;
    if (p.sign == 0) return true;
    const bool productNegative = p.sign < 0;
    if (magnitude_ == 0 || productNegative == negative_) {
        const u128 sum = magnitude_ + p.magnitude;
        if (sum < magnitude_) {
            overflow_ = true;
            return false;
        }
        magnitude_ = sum;
        negative_ = productNegative;
        return true;
    }
    if (magnitude_ >= p.magnitude) {
        magnitude_ -= p.magnitude;
        if (magnitude_ == 0) negative_ = false;
    } else {
        magnitude_ = p.magnitude - magnitude_;
        negative_ = productNegative;
    }
    return true;
}

bool segmentsIntersectClosed(const Point64& a1, const Point64& a2, const Point64& b1, const Point64& b2) {
    // Disjoint boxes cannot share a point; this only saves work.
    if (!rangesOverlap(a1.x, a2.x, b1.x, b2.x) || !rangesOverlap(a1.y, a2.y, b1.y, b2.y)) return false;

    const int d1 = crossSign(b1, a2, b2, b1);  // side of a2 against the line b1-b2
    const int d2 = crossSign(b1, a1, b2, b1);  // side of a1
    const int d3 = crossSign(a1, b2, a2, a1);  // side of b2 against the line a1-a2
    const int d4 = crossSign(a1, b1, a2, a1);  // side of b1
    if (d1 * d2 <= 0 && d3 * d4 <= 0 && (d1 != 0 || d2 != 0 || d3 != 0 || d4 != 0)) return true;
    if (collinear(a1, a2, b1) && collinear(a1, a2, b2)) {
        return rangesOverlap(a1.x, a2.x, b1.x, b2.x) && rangesOverlap(a1.y, a2.y, b1.y, b2.y);
    }
    return false;
}

RingCheck validateRing(const Path64& ring) {
    const std::size_t n = ring.size();
    if (n < 4 || !(ring.back() == ring.front())) return RingCheck::OpenOrTooShort;
    for (const Point64& p : ring) {
        if (!inRange(p.x) || !inRange(p.y)) return RingCheck::OutOfRange;
    }

    Path64 distinct(ring.begin(), ring.end() - 1);
    std::sort(distinct.begin(), distinct.end(),
              [](const Point64& a, const Point64& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() < 3) return RingCheck::Degenerate;

    // Three distinct points exist, so a point differing from the first does.
    const Point64& p0 = ring[0];
    std::size_t k = 1;
    while (ring[k] == p0) ++k;
    bool bends = false;
    for (std::size_t j = k + 1; j + 1 < n && !bends; ++j) bends = crossSign(ring[k], p0, ring[j], ring[k]) != 0;
    if (!bends) return RingCheck::Degenerate;

    // Every two edges but neighbours, taken by a sweep along x: edges whose
    // x ranges do not meet share no point, so only those whose ranges meet
    // are tried. A ring of thousands of points is checked again and again
    // where cells are cut, and trying every pair costs the square.
    const std::size_t edges = n - 1;
    const auto minX = [&ring](std::size_t e) { return std::min(ring[e].x, ring[e + 1].x); };
    const auto maxX = [&ring](std::size_t e) { return std::max(ring[e].x, ring[e + 1].x); };
    std::vector<std::size_t> order(edges);
    for (std::size_t e = 0; e < edges; ++e) order[e] = e;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return minX(a) < minX(b); });
    std::vector<std::size_t> open;
    for (const std::size_t e : order) {
        const std::int64_t from = minX(e);
        for (std::size_t at = 0; at < open.size();) {
            if (maxX(open[at]) < from) {
                open[at] = open.back();
                open.pop_back();
                continue;
            }
            const std::size_t i = std::min(open[at], e);
            const std::size_t m = std::max(open[at], e);
            ++at;
            if (m == i + 1 || (i == 0 && m == edges - 1)) continue;  // neighbours, the last two at the closing point
            if (segmentsIntersectClosed(ring[i], ring[i + 1], ring[m], ring[m + 1])) return RingCheck::SelfIntersecting;
        }
        open.push_back(e);
    }
    return RingCheck::Valid;
}

RingOrientation ringOrientation(const Path64& ring) {
    if (ring.size() < 4) return {};
    const Point64& p0 = ring[0];
    ExactAreaSum sum;
    for (std::size_t i = 2; i < ring.size(); ++i) {
        std::int64_t ax = 0;
        std::int64_t ay = 0;
        std::int64_t bx = 0;
        std::int64_t by = 0;
        if (__builtin_sub_overflow(ring[i - 1].x, p0.x, &ax) || __builtin_sub_overflow(ring[i - 1].y, p0.y, &ay) ||
            __builtin_sub_overflow(ring[i].x, p0.x, &bx) || __builtin_sub_overflow(ring[i].y, p0.y, &by)) {
            return {};
        }
        if (!sum.addProduct(ax, by) || !sum.addProduct(ay, bx, true)) return {};
    }
    if (sum.isZero()) return {};
    return {true, sum.isPositive()};
}

bool ringContainsStrictly(const Path64& ring, const Point64& point) {
    const Path64 open = openRing(ring);
    const std::size_t n = open.size();
    if (n < 3) return false;
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& p = open[i];
        const Point64& q = open[(i + 1) % n];
        if (onSegment(point, p, q)) return false;
        // A crossing of the rightward ray from the point; the half-open rule
        // on y counts a vertex on the ray once.
        if ((p.y > point.y) != (q.y > point.y)) {
            const int side = crossSign(q, p, point, p);
            if (q.y > p.y ? side > 0 : side < 0) inside = !inside;
        }
    }
    return inside;
}

bool ringsTouch(const Path64& a, const Path64& b) {
    const Path64 ca = closedRing(a);
    const Path64 cb = closedRing(b);
    for (std::size_t i = 0; i + 1 < ca.size(); ++i) {
        for (std::size_t j = 0; j + 1 < cb.size(); ++j) {
            if (segmentsIntersectClosed(ca[i], ca[i + 1], cb[j], cb[j + 1])) return true;
        }
    }
    return false;
}

bool isValidPolygonWithHoles(std::int32_t kind, bool closed, const Path64& outline, const std::vector<Path64>& holes) {
    if (kind != 3 || !closed) return false;
    const Path64 shell = closedRing(outline);
    if (validateRing(shell) != RingCheck::Valid || !ringOrientation(shell).ok) return false;

    std::vector<Path64> accepted;
    accepted.reserve(holes.size());
    for (const Path64& rawHole : holes) {
        const Path64 hole = closedRing(rawHole);
        if (validateRing(hole) != RingCheck::Valid || !ringOrientation(hole).ok) return false;
        if (ringsTouch(hole, shell)) return false;
        for (std::size_t i = 0; i + 1 < hole.size(); ++i) {
            if (!ringContainsStrictly(shell, hole[i])) return false;
        }
        for (const Path64& earlier : accepted) {
            if (ringsTouch(hole, earlier)) return false;
            if (ringContainsStrictly(earlier, hole.front())) return false;
            if (ringContainsStrictly(hole, earlier.front())) return false;
        }
        accepted.push_back(hole);
    }
    return true;
}

namespace {

// Sign of the cross product (b - a) x (c - a), exact for coordinates below
// 2^62 in magnitude.
int orientation(const ShapePoint& a, const ShapePoint& b, const ShapePoint& c) {
    const __int128 cross = static_cast<__int128>(b.x - a.x) * (c.y - a.y) - static_cast<__int128>(b.y - a.y) * (c.x - a.x);
    return cross > 0 ? 1 : (cross < 0 ? -1 : 0);
}

// c on the closed segment a-b, given that the three are collinear.
bool withinBox(const ShapePoint& a, const ShapePoint& b, const ShapePoint& c) {
    return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
           c.y <= std::max(a.y, b.y);
}

// Closed segments p1-p2 and q1-q2 share at least one point.
bool segmentsMeet(const ShapePoint& p1, const ShapePoint& p2, const ShapePoint& q1, const ShapePoint& q2) {
    const int o1 = orientation(p1, p2, q1);
    const int o2 = orientation(p1, p2, q2);
    const int o3 = orientation(q1, q2, p1);
    const int o4 = orientation(q1, q2, p2);
    if (o1 != o2 && o3 != o4) return true;
    return (o1 == 0 && withinBox(p1, p2, q1)) || (o2 == 0 && withinBox(p1, p2, q2)) ||
           (o3 == 0 && withinBox(q1, q2, p1)) || (o4 == 0 && withinBox(q1, q2, p2));
}

}  // namespace

bool isSimpleRing(const std::vector<ShapePoint>& ring) {
    // Doubles hold integers exactly up to 2^53; the quadratic edge test below
    // is kept to rings of everyday size.
    constexpr std::int64_t kExactLimit = std::int64_t{1} << 50;
    constexpr std::size_t kMaxPoints = 128;
    const std::size_t n = ring.size();
    if (n < 4 || n > kMaxPoints || ring.front() != ring.back()) return false;
    for (const ShapePoint& p : ring) {
        if (p.x <= -kExactLimit || p.x >= kExactLimit || p.y <= -kExactLimit || p.y >= kExactLimit) return false;
    }
    const std::size_t edges = n - 1;
    for (std::size_t i = 0; i < edges; ++i) {
        if (ring[i] == ring[i + 1]) return false;
    }
    for (std::size_t i = 0; i < edges; ++i) {
        const ShapePoint& a = ring[i];
        const ShapePoint& b = ring[i + 1];
        // The next edge may only turn or go on, never fold back over this one.
        const ShapePoint& c = ring[i + 2 < n ? i + 2 : 1];
        if (orientation(a, b, c) == 0) {
            const __int128 dot = static_cast<__int128>(b.x - a.x) * (c.x - b.x) + static_cast<__int128>(b.y - a.y) * (c.y - b.y);
            if (dot <= 0) return false;
        }
        for (std::size_t j = i + 2; j < edges; ++j) {
            if (i == 0 && j == edges - 1) continue;  // neighbours across the closing point
            if (segmentsMeet(a, b, ring[j], ring[j + 1])) return false;
        }
    }
    return true;
}
