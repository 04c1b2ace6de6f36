/*
 * Splits a ring into triangles and quadrilaterals that pass isExposurePiece, and joins two
 * neighbouring rings into one outline. decomposeExposureRing works on a normalized copy: ear
 * clipping comes first, then slabs along x, then the same slabs with the axes exchanged, and a
 * result is handed out once its pieces pass and their exact areas add up. The slab cut sends its
 * trapezoids through earClipDecompose too, so both routes yield the same kind of piece.
 * mergeAdjacentRings stands apart: it cancels boundary the two rings run in opposite directions
 * and walks what is left.
 */
#include "cutting/ExposureDecomposition.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "db/CuttingThreadContext.h"

namespace {

// Negates in unsigned arithmetic, so the smallest int64 gives 2^63 where a signed negation would
// overflow.
std::uint64_t magnitude(std::int64_t value) {
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

ExposurePoint swapped(const ExposurePoint& p) { return {p.y, p.x}; }

// y of the edge L-H (L.x < H.x) at x, when it is an integer.
bool exactYAt(const ExposurePoint& low, const ExposurePoint& high, std::int64_t x, std::int64_t& y) {
    const std::int64_t dx = high.x - low.x;
    const std::int64_t dy = high.y - low.y;
    const std::int64_t t = x - low.x;
    // t / dx is reduced first: with num and den coprime, y is an integer exactly when den divides
    // dy. For (0,0)-(6,4), x = 3 gives 1/2 and y = 2, while x = 2 gives 1/3 and fails because 3
    // does not divide 4.
    const std::int64_t g = static_cast<std::int64_t>(exactGcd(t, dx));
    const std::int64_t num = t / g;
    const std::int64_t den = dx / g;
    if (dy % den != 0) return false;
    // (dy / den) * num is dy * t / dx, which lies between 0 and dy: no overflow.
    y = low.y + (dy / den) * num;
    return true;
}

struct DirectedEdge {
    ExposurePoint start;
    ExposurePoint end;
};

struct PointLess {
    bool operator()(const ExposurePoint& a, const ExposurePoint& b) const {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    }
};

// Direction is part of the key: a piece and its reverse are different entries, which lets
// mergeAdjacentRings tell a shared border from an overlap.
struct EdgeLess {
    bool operator()(const DirectedEdge& a, const DirectedEdge& b) const {
        if (a.start.x != b.start.x) return a.start.x < b.start.x;
        if (a.start.y != b.start.y) return a.start.y < b.start.y;
        if (a.end.x != b.end.x) return a.end.x < b.end.x;
        return a.end.y < b.end.y;
    }
};

// The points of the edge s-e, in order from s to e.
std::vector<ExposurePoint> edgePieces(const ExposurePoint& s, const ExposurePoint& e,
                                      const std::vector<ExposurePoint>& splitPoints) {
    std::vector<ExposurePoint> points{s, e};
    for (const ExposurePoint& p : splitPoints) {
        if (p == s || p == e) continue;
        if (pointOnSegment(p, s, e)) points.push_back(p);
    }
    // The points all lie on one segment, so a single coordinate orders them, x unless the edge is
    // vertical. Equal keys then mean equal points, and unique removes a vertex that both rings
    // contributed.
    const bool byX = s.x != e.x;
    const bool ascending = byX ? s.x < e.x : s.y < e.y;
    std::stable_sort(points.begin(), points.end(), [&](const ExposurePoint& a, const ExposurePoint& b) {
        const std::int64_t ka = byX ? a.x : a.y;
        const std::int64_t kb = byX ? b.x : b.y;
        return ascending ? ka < kb : ka > kb;
    });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

}  // namespace

void checkNormalizeCancelled() {
    if (isCancelled()) throw std::runtime_error(kNormalizeCancelled);
}

// Binary method: the common factors of two are set aside in shift, then the smaller odd number is
// subtracted from the larger until nothing is left. For 12 and 18, shift is 1, the odd parts
// reduce to 3, and the result is 6.
std::uint64_t exactGcd(std::int64_t a, std::int64_t b) {
    std::uint64_t u = magnitude(a);
    std::uint64_t v = magnitude(b);
    if (u == 0) return v;
    if (v == 0) return u;
    int shift = 0;
    while (((u | v) & 1U) == 0) {
        u >>= 1;
        v >>= 1;
        ++shift;
    }
    while ((u & 1U) == 0) u >>= 1;
    while (v != 0) {
        while ((v & 1U) == 0) v >>= 1;
        if (u > v) std::swap(u, v);
        v -= u;
    }
    return u << shift;
}

bool earClipDecompose(const ExposureRing& ring, std::int64_t minimumSpanPm, std::vector<ExposureRing>& pieces,
                      int& budget) {
    checkNormalizeCancelled();
    // The counter is shared by reference and not given back on backtracking, so once it runs out
    // further attempts fail at once. This bounds a search that could otherwise grow exponentially
    // with the vertex count.
    if (--budget < 0) return false;
    if (isExposurePiece(ring, minimumSpanPm)) {
        pieces.push_back(ring);
        return true;
    }
    const std::size_t n = ring.size();
    if (n <= 3) return false;
    for (std::size_t c = 0; c < n; ++c) {
        const std::size_t p = (c + n - 1) % n;
        const std::size_t q = (c + 1) % n;
        const ExposureRing ear{ring[p], ring[c], ring[q]};
        // A reflex or straight corner fails here as well, because a piece must turn strictly left
        // at its three corners.
        if (!isExposurePiece(ear, minimumSpanPm)) continue;
        bool blocked = false;
        for (std::size_t i = 0; i < n && !blocked; ++i) {
            if (i == p || i == c || i == q) continue;
            // Zero counts as inside, so a vertex lying on the ear's border blocks it too. The ring
            // must run counter-clockwise for these signs to hold.
            blocked = orient(ring[p], ring[c], ring[i]) >= 0 && orient(ring[c], ring[q], ring[i]) >= 0 &&
                      orient(ring[q], ring[p], ring[i]) >= 0;
        }
        if (blocked) continue;
        // A simple ring less a convex ear with no other vertex in it or on it
        // stays simple: no edge can cross the new side without entering the ear.
        ExposureRing rest = ring;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(c));
        // Taking the corner away can leave a neighbour collinear; normalizing drops it before the
        // next round. The quadratic simplicity test is skipped for the reason given above.
        if (!normalizeKnownSimpleRing(rest)) continue;
        std::vector<ExposureRing> restPieces;
        // When the rest cannot be split, the next corner is tried. The rest's pieces go to a list
        // of their own, so an abandoned attempt leaves nothing in pieces.
        if (!earClipDecompose(rest, minimumSpanPm, restPieces, budget)) continue;
        pieces.push_back(ear);
        pieces.insert(pieces.end(), restPieces.begin(), restPieces.end());
        return true;
    }
    return false;
}

bool slabDecompose(const ExposureRing& input, std::int64_t minimumSpanPm, bool transposed,
                   std::vector<ExposureRing>& pieces) {
    ExposureRing ring = input;
    if (transposed) {
        for (ExposurePoint& p : ring) p = swapped(p);
    }
    std::vector<std::int64_t> xs;
    xs.reserve(ring.size());
    for (const ExposurePoint& p : ring) xs.push_back(p.x);
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    if (xs.size() < 2) return false;

    const std::size_t n = ring.size();
    bool produced = false;
    for (std::size_t slab = 0; slab + 1 < xs.size(); ++slab) {
        checkNormalizeCancelled();
        const std::int64_t m = xs[slab];
        const std::int64_t w = xs[slab + 1];
        std::vector<std::pair<std::int64_t, std::int64_t>> crossings;
        for (std::size_t i = 0; i < n; ++i) {
            ExposurePoint low = ring[i];
            ExposurePoint high = ring[(i + 1) % n];
            if (low.x == high.x) continue;
            if (low.x > high.x) std::swap(low, high);
            // No vertex lies strictly between m and w, so an edge that passes this test spans the
            // whole slab and the others lie outside it.
            if (low.x > m || high.x < w) continue;
            std::int64_t atM = 0;
            std::int64_t atW = 0;
            if (!exactYAt(low, high, m, atM) || !exactYAt(low, high, w, atW)) return false;
            crossings.emplace_back(atM, atW);
        }
        // Edges of a simple ring never cross inside a slab, so the sum orders them.
        std::sort(crossings.begin(), crossings.end(), [](const auto& a, const auto& b) {
            // The sum is twice the height in the middle of the slab, which still separates two
            // edges meeting at one end: (0,0) and (0,4) give 0 and 4. It is widened so that the
            // addition cannot overflow.
            return static_cast<__int128>(a.first) + a.second < static_cast<__int128>(b.first) + b.second;
        });
        if (crossings.size() % 2 != 0) return false;
        // Going upwards, the crossings alternately enter and leave the ring: the area lies between
        // crossings 0 and 1, then between 2 and 3, while the gap from 1 to 2 is outside.
        for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
            const auto& lower = crossings[k];
            const auto& upper = crossings[k + 1];
            ExposureRing trapezoid{{m, lower.first}, {w, lower.second}, {w, upper.second}, {m, upper.first}};
            if (transposed) {
                for (ExposurePoint& p : trapezoid) p = swapped(p);
            }
            // Where both edges meet at one end, two corners coincide and normalizing leaves a
            // triangle. Exchanging the axes back also turns the trapezoid clockwise, and
            // normalizing restores the counter-clockwise order that ear clipping needs.
            if (!normalizeRing(trapezoid)) return false;
            std::vector<ExposureRing> trapezoidPieces;
            int budget = kEarClipBudgetTrapezoid;
            if (!earClipDecompose(trapezoid, minimumSpanPm, trapezoidPieces, budget)) return false;
            pieces.insert(pieces.end(), trapezoidPieces.begin(), trapezoidPieces.end());
            produced = true;
            if (pieces.size() > kMaxExposurePieces) return false;
        }
    }
    return produced;
}

bool decomposeExposureRing(const ExposureRing& ring, std::int64_t minimumSpanPm, std::vector<ExposureRing>& pieces) {
    pieces.clear();
    if (minimumSpanPm < 0) return false;
    ExposureRing copy = ring;
    if (!normalizeRing(copy)) return false;

    std::vector<ExposureRing> found;
    int budget = kEarClipBudgetRing;
    bool ok = earClipDecompose(copy, minimumSpanPm, found, budget);
    if (!ok) {
        // A failed attempt may have left pieces behind, and they would be counted again in the
        // area check.
        found.clear();
        ok = slabDecompose(copy, minimumSpanPm, false, found);
    }
    if (!ok) {
        found.clear();
        ok = slabDecompose(copy, minimumSpanPm, true, found);
    }
    if (!ok || found.empty() || found.size() > kMaxExposurePieces) return false;
    __int128 area = 0;
    for (const ExposureRing& piece : found) {
        if (!isExposurePiece(piece, minimumSpanPm)) return false;
        // Accepted pieces run counter-clockwise, so their doubled areas are positive and cannot
        // cancel each other out in the sum.
        area += ringArea2(piece);
    }
    if (area != ringArea2(copy)) return false;
    pieces = std::move(found);
    return true;
}

bool mergeAdjacentRings(const ExposureRing& a, const ExposureRing& b, ExposureRing& merged) {
    if (a.size() + b.size() > kMaxMergePoints) return false;
    // Both rings' vertices serve as split points so that partly shared sides break into matching
    // pieces. If one side runs (10,0) to (10,10) and the other (10,6) to (10,2), the first splits
    // at 2 and 6 and its middle piece cancels.
    std::vector<ExposurePoint> splitPoints = a;
    splitPoints.insert(splitPoints.end(), b.begin(), b.end());

    std::set<DirectedEdge, EdgeLess> edges;
    bool shared = false;
    for (const ExposureRing* ring : {&a, &b}) {
        const std::size_t n = ring->size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::vector<ExposurePoint> points = edgePieces((*ring)[i], (*ring)[(i + 1) % n], splitPoints);
            for (std::size_t k = 0; k + 1 < points.size(); ++k) {
                const DirectedEdge forward{points[k], points[k + 1]};
                if (auto reversed = edges.find(DirectedEdge{forward.end, forward.start}); reversed != edges.end()) {
                    edges.erase(reversed);
                    shared = true;
                } else if (edges.count(forward) != 0) {
                    return false;  // both rings run along this piece the same way: they overlap
                } else {
                    edges.insert(forward);
                }
            }
        }
    }
    if (!shared || edges.empty()) return false;

    std::map<ExposurePoint, ExposurePoint, PointLess> successor;
    for (const DirectedEdge& edge : edges) {
        // Two pieces leaving the same point mean that the outline touches itself there, so the way
        // on would be ambiguous.
        if (!successor.emplace(edge.start, edge.end).second) return false;
    }
    const ExposurePoint start = successor.begin()->first;
    ExposurePoint current = start;
    ExposureRing outline;
    outline.reserve(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        auto it = successor.find(current);
        // Used pieces are erased, so a second loop, such as the border of an enclosed hole, is
        // caught here: the first loop closes early and its start has no successor any more.
        if (it == successor.end()) return false;
        outline.push_back(current);
        current = it->second;
        successor.erase(it);
    }
    if (!(current == start) || !successor.empty()) return false;
    if (!normalizeRing(outline)) return false;
    // Compares exact areas as a last check on the joined outline; normalizing has already removed
    // the split points left in the middle of straight sides.
    if (ringArea2(outline) != ringArea2(a) + ringArea2(b)) return false;
    merged = std::move(outline);
    return true;
}
