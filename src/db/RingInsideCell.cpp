/*
 * Recognises the plain case of an area that is one small ring strictly inside a rectangular cell,
 * and hands that ring back as the piece. Every check that fails returns false before piece is
 * touched, so the caller then finds it unchanged. A ring that passes is turned to positive area,
 * rotated to a fixed starting point and closed.
 */
#include "db/RingInsideCell.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "db/AreaGeometryRepair.h"
#include "shapes/ShapePoint.h"

namespace {

// Far inside the clipper's range, and where isSimpleRing's test is exact.
constexpr std::int64_t kEveryday = std::int64_t{1} << 50;

bool everyday(const Point64& p) {
    return p.x > -kEveryday && p.x < kEveryday && p.y > -kEveryday && p.y < kEveryday;
}

int turn(const Point64& a, const Point64& b, const Point64& c) {
    // The factors are widened before multiplying, so the products are not cut to 64 bits. Points
    // (0,0), (4,0), (4,4) give 4*4 - 0*4 = 16, a left turn.
    const __int128 cross = static_cast<__int128>(b.x - a.x) * (c.y - a.y) - static_cast<__int128>(b.y - a.y) * (c.x - a.x);
    return cross > 0 ? 1 : (cross < 0 ? -1 : 0);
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
    std::vector<Point64> ring(area.front().begin(), area.front().end());
    if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
    const std::size_t n = ring.size();
    if (n < 3 || n > kMaxPoints) return false;

    __int128 twiceArea = 0;
    int changes = 0;
    int firstRise = 0;
    int lastRise = 0;
    std::int64_t minY = ring.front().y;
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[(i + 1) % n];
        // The comparisons are strict: a point on the cell's border rejects the ring too.
        if (!(a.x > x0 && a.x < x1 && a.y > y0 && a.y < y1)) return false;
        const std::int64_t dx = b.x - a.x;
        const std::int64_t dy = b.y - a.y;
        if (!(dx == 0 || dy == 0 || dx == dy || dx == -dy)) return false;
        if (turn(a, b, ring[(i + 2) % n]) == 0) return false;  // a line, a fold back or a repeated point
        twiceArea += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
        minY = std::min(minY, a.y);
        const int rise = dy > 0 ? 1 : (dy < 0 ? -1 : 0);
        if (rise == 0) continue;
        if (firstRise == 0) {
            firstRise = rise;
        } else if (rise != lastRise) {
            ++changes;
        }
        lastRise = rise;
    }
    // The ring is cyclic, so its last direction is compared with its first. A rectangle walked up
    // and then down has one change in the loop and one here; two in all means a single climb and a
    // single descent.
    if (lastRise != firstRise) ++changes;
    if (changes != 2 || twiceArea == 0) return false;

    std::vector<ShapePoint> closed;
    closed.reserve(n + 1);
    for (const Point64& p : ring) closed.push_back({p.x, p.y});
    closed.push_back(closed.front());
    if (!isSimpleRing(closed)) return false;

    if (twiceArea < 0) std::reverse(ring.begin(), ring.end());
    std::size_t last = n;
    for (std::size_t i = 0; i < n && last == n; ++i) {
        if (ring[i].y == minY && ring[(i + 1) % n].y != minY) last = i;
    }
    if (last == n) return false;
    piece.clear();
    piece.reserve(n + 1);
    // Starts just after the last lowest point: (1,1), (5,1), (5,5), (1,5) gives last = 1 and comes
    // out from (5,5) round to (5,1).
    for (std::size_t k = 1; k <= n; ++k) piece.push_back(ring[(last + k) % n]);
    piece.push_back(piece.front());
    return true;
}
