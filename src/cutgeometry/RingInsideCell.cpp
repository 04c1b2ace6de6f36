#include "cutgeometry/RingInsideCell.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "cutgeometry/RingValidation.h"
#include "shapes/ShapePoint.h"

namespace {

// Far inside the clipper's range, and where isSimpleRing's test is exact.
constexpr std::int64_t kEveryday = std::int64_t{1} << 50;

bool everyday(const Point64& p) {
    return p.x > -kEveryday && p.x < kEveryday && p.y > -kEveryday && p.y < kEveryday;
}

int turn(const Point64& a, const Point64& b, const Point64& c) {
    const __int128 cross = static_cast<__int128>(b.x - a.x) * (c.y - a.y) - static_cast<__int128>(b.y - a.y) * (c.x - a.x);
    return cross > 0 ? 1 : (cross < 0 ? -1 : 0);
}

// Where the clipper rounds: the x of a slanted edge at another vertex's
// height. Rounded, the ring's edges stay apart, and in their order, where
// every vertex between the lowest and the highest lies at least kApart from
// every other edge at its height.
bool wideEverywhere(const std::vector<Point64>& ring, std::int64_t minY, std::int64_t maxY) {
    constexpr std::int64_t kApart = 4;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& v = ring[i];
        if (v.y == minY || v.y == maxY) continue;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t next = j + 1 == n ? 0 : j + 1;
            if (j == i || next == i) continue;
            Point64 lo = ring[j];
            Point64 hi = ring[next];
            if (lo.y > hi.y) std::swap(lo, hi);
            if (v.y < lo.y || v.y > hi.y) continue;
            if (lo.y == hi.y) {
                if (v.x > std::min(lo.x, hi.x) - kApart && v.x < std::max(lo.x, hi.x) + kApart) return false;
                continue;
            }
            // (x of the edge at v.y - v.x) times the edge's height.
            const __int128 height = hi.y - lo.y;
            __int128 apart = static_cast<__int128>(lo.x - v.x) * height + static_cast<__int128>(hi.x - lo.x) * (v.y - lo.y);
            if (apart < 0) apart = -apart;
            if (apart < kApart * height) return false;
        }
    }
    return true;
}

}  // namespace

bool ringInsideCellPiece(const Path64& cell, const Paths64& area, Path64& piece) {
    constexpr std::size_t kMaxPoints = 64;
    if (area.size() != 1 || cell.size() != 4) return false;
    // The cell's form: lower left, upper left, upper right, lower right.
    const std::int64_t x0 = cell[0].x, y0 = cell[0].y, x1 = cell[2].x, y1 = cell[2].y;
    if (!(cell[1].x == x0 && cell[1].y == y1 && cell[3].x == x1 && cell[3].y == y0) || x0 >= x1 || y0 >= y1 ||
        !everyday(cell[0]) || !everyday(cell[2])) {
        return false;
    }
    // The thread's own storage, kept from call to call: most shapes of a cut
    // come here.
    thread_local std::vector<Point64> ring;
    thread_local std::vector<ShapePoint> closed;
    ring.assign(area.front().begin(), area.front().end());
    if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
    const std::size_t n = ring.size();
    if (n < 3 || n > kMaxPoints) return false;
    const auto after = [n](std::size_t i, std::size_t k) { return i + k < n ? i + k : i + k - n; };

    __int128 twiceArea = 0;
    RiseChanges rises;
    int turns = 0;  // 1: some vertex turns left, 2: some turns right
    std::int64_t minY = ring.front().y;
    std::int64_t maxY = minY;
    bool slanted = false;  // some edge neither horizontal, vertical nor at 45 degrees
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[after(i, 1)];
        if (!(a.x > x0 && a.x < x1 && a.y > y0 && a.y < y1)) return false;
        const std::int64_t dx = b.x - a.x;
        const std::int64_t dy = b.y - a.y;
        slanted = slanted || !(dx == 0 || dy == 0 || dx == dy || dx == -dy);
        maxY = std::max(maxY, a.y);
        const int turned = turn(a, b, ring[after(i, 2)]);
        if (turned == 0) return false;  // a line, a fold back or a repeated point
        turns |= turned > 0 ? 1 : 2;
        twiceArea += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
        minY = std::min(minY, a.y);
        rises.add(a.y, b.y);
    }
    if (rises.total() != 2 || twiceArea == 0) return false;
    if (slanted) {
        // A rounded edge keeps off the cell's sides too.
        for (const Point64& p : ring) {
            if (!(p.x > x0 + 1 && p.x < x1 - 1 && p.y > y0 + 1 && p.y < y1 - 1)) return false;
        }
        if (!wideEverywhere(ring, minY, maxY)) return false;
    }

    // Turning one way at every vertex and monotone in y, the ring winds once
    // round a convex area: simple without the pairwise edge test.
    if (turns != 1 && turns != 2) {
        closed.clear();
        for (const Point64& p : ring) closed.push_back({p.x, p.y});
        closed.push_back(closed.front());
        if (!isSimpleRing(closed)) return false;
    }

    if (twiceArea < 0) std::reverse(ring.begin(), ring.end());
    std::size_t last = n;
    for (std::size_t i = 0; i < n && last == n; ++i) {
        if (ring[i].y == minY && ring[after(i, 1)].y != minY) last = i;
    }
    if (last == n) return false;
    piece.clear();
    piece.reserve(n + 1);
    for (std::size_t k = 0, at = last; k < n; ++k) {
        at = after(at, 1);
        piece.push_back(ring[at]);
    }
    piece.push_back(piece.front());
    return true;
}

bool convexSimpleRing(const std::vector<ShapePoint>& ring) {
    // isSimpleRing's own limits: point count and exact coordinates.
    constexpr std::size_t kMaxPoints = 128;
    const std::size_t size = ring.size();
    if (size < 4 || size > kMaxPoints || ring.front() != ring.back()) return false;
    const std::size_t n = size - 1;  // distinct vertices; the last repeats the first
    const auto point = [&ring](std::size_t i) { return Point64{ring[i].x, ring[i].y}; };
    int turns = 0;  // 1: some vertex turns left, 2: some turns right
    RiseChanges rises;
    for (std::size_t i = 0; i < n; ++i) {
        const Point64 a = point(i);
        const Point64 b = point(i + 1);
        const Point64 c = point(i + 2 <= n ? i + 2 : 1);
        if (!everyday(a)) return false;
        const int turned = turn(a, b, c);
        if (turned == 0) return false;  // a line, a fold back or a repeated point
        turns |= turned > 0 ? 1 : 2;
        // Turning one way, the edges' direction goes round as many times as
        // their rise changes sign twice: once for a ring that winds once.
        rises.add(a.y, b.y);
    }
    return (turns == 1 || turns == 2) && rises.total() == 2;
}
