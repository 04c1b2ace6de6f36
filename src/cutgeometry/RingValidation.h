#pragma once

// Exact validity checks of integer rings and of polygons with holes, as the
// canvas host asks them before it shows a polygon rounded to its display grid.
//
// Every predicate is exact over the whole coordinate range a ring may have
// (|v| <= 2^61 - 1): coordinate differences are taken as a sign and a 64-bit
// magnitude, products as 128-bit magnitudes, and a side-of-line test compares
// two such products. No step goes through floating point: at 2^60 a double
// cannot tell a vertex one picometre off an edge from one on it, and would
// call touching holes separate (or separate ones touching).
//
// Points are anything with signed 64-bit members x and y (ShapePoint,
// Point64); the work is done on Path64 copies.

#include <cstdint>
#include <vector>

#include "platform/clipper/Paths64.h"
#include "shapes/ShapePoint.h"
#include "utils/PolygonPaths.h"

enum class RingCheck : std::int32_t {
    Valid = 0,
    OpenOrTooShort = 3,    // fewer than 4 points, or the last point is not the first
    Degenerate = 4,        // fewer than 3 distinct points, or all on one line
    SelfIntersecting = 6,  // two non-adjacent edges share a point
    OutOfRange = 7,        // a coordinate beyond +-(2^61 - 1)
};

constexpr std::int64_t kRingCoordinateLimit = (std::int64_t{1} << 61) - 1;

// Sum of signed 64 x 64-bit products in sign-magnitude form. A sum that needs
// more than 128 bits of magnitude sets overflow and stays there.
class ExactAreaSum {
public:
    // Adds a*b, or subtracts it when negate is set. False once overflowed.
    bool addProduct(std::int64_t a, std::int64_t b, bool negate = false);

    bool overflow() const { return overflow_; }
    bool isZero() const { return magnitude_ == 0; }
    bool isPositive() const { return !negative_ && magnitude_ != 0; }
    bool isNegative() const { return negative_ && magnitude_ != 0; }

private:
    bool negative_ = false;
    unsigned __int128 magnitude_ = 0;
    bool overflow_ = false;
};

struct RingOrientation {
    bool ok = false;
    bool counterClockwise = false;
};

// The ring with its first point appended when it is not empty and does not
// already end on it.
template <typename Point>
std::vector<Point> closedRing(const std::vector<Point>& ring) {
    std::vector<Point> closed = ring;
    if (!closed.empty() && !(closed.back() == closed.front())) {
        const Point first = closed.front();
        closed.push_back(first);
    }
    return closed;
}

RingCheck validateRing(const Path64& ring);
// ok is false for fewer than 4 points, a zero area, a coordinate difference
// beyond 64 bits or an overflowing sum.
RingOrientation ringOrientation(const Path64& ring);
// The closed segments a1-a2 and b1-b2 share at least one point. Exact for
// every signed 64-bit coordinate.
bool segmentsIntersectClosed(const Point64& a1, const Point64& a2, const Point64& b1, const Point64& b2);
// The point lies strictly inside the ring (open or closed); a point on an
// edge or a vertex is not inside.
bool ringContainsStrictly(const Path64& ring, const Point64& point);
// Some edge of a and some edge of b share a point.
bool ringsTouch(const Path64& a, const Path64& b);
// kind 3 with closed set, a valid oriented outline, and holes that are valid,
// strictly inside the outline, off its edges and apart from each other.
// Outline and holes may be open or closed.
bool isValidPolygonWithHoles(std::int32_t kind, bool closed, const Path64& outline, const std::vector<Path64>& holes);

// The same checks for any point type.

template <typename Point>
RingCheck validateRing(const std::vector<Point>& ring) {
    return validateRing(toPath64(ring));
}

template <typename Point>
RingOrientation ringOrientation(const std::vector<Point>& ring) {
    return ringOrientation(toPath64(ring));
}

template <typename Point>
bool ringContainsStrictly(const std::vector<Point>& ring, const Point& point) {
    return ringContainsStrictly(toPath64(ring), Point64{point.x, point.y});
}

template <typename Point>
bool ringsTouch(const std::vector<Point>& a, const std::vector<Point>& b) {
    return ringsTouch(toPath64(a), toPath64(b));
}

// A display geometry part (kind, closed, outline, holes).
template <typename Part>
bool isValidPolygonWithHoles(const Part& part) {
    std::vector<Path64> holes;
    holes.reserve(part.holes.size());
    for (const auto& hole : part.holes) holes.push_back(toPath64(hole));
    return isValidPolygonWithHoles(part.kind, part.closed, toPath64(part.outline), holes);
}

// True only when the closed ring is certainly a valid polygon shell for
// SpatiaLite: at least four points, first equal to last, no point repeated
// next to itself, no edge meeting another except its neighbours at their
// shared point, and small enough coordinates that the text reads back
// exactly. False means "not proven" (ask SpatiaLite), not "invalid".
bool isSimpleRing(const std::vector<ShapePoint>& ring);
