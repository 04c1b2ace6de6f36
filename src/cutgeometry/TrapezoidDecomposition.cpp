#include "cutgeometry/TrapezoidDecomposition.h"

#include <algorithm>

#include "cutgeometry/RingInsideCell.h"
#include "cutgeometry/SubFieldGrid.h"

namespace {

template <typename Coordinate>
void distinctInto(const Paths64& paths, Coordinate coordinate, std::vector<std::int64_t>& values) {
    std::size_t points = 0;
    for (const Path64& path : paths) points += path.size();
    values.clear();
    values.reserve(points);
    for (const Path64& path : paths) {
        for (const Point64& p : path) values.push_back(coordinate(p));
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

template <typename Coordinate>
std::vector<std::int64_t> distinct(const Paths64& paths, Coordinate coordinate) {
    std::vector<std::int64_t> values;
    distinctInto(paths, coordinate, values);
    return values;
}

// Differences wrap as the signed 64-bit arithmetic they come from.
std::int64_t difference(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

Path64 closedRectangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
}

void appendClipped(Paths64& out, const Path64& path, const Path64& rectangle) {
    for (Path64& piece : clipPathToRectangle(rectangle, path, false)) out.push_back(std::move(piece));
}

}  // namespace

bool productsEqual(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    return static_cast<__int128>(a) * b == static_cast<__int128>(c) * d;
}

bool isDegenerateRing(const Path64& path) {
    if (path.size() <= 2) return true;
    const Point64& p0 = path.front();
    const auto differs = std::find_if(path.begin(), path.end(), [&](const Point64& p) { return !(p == p0); });
    if (differs == path.end()) return true;
    const Point64& p1 = *differs;
    for (auto it = differs + 1; it != path.end(); ++it) {
        if (!productsEqual(difference(p1.x, p0.x), difference(it->y, p1.y), difference(p1.y, p0.y),
                           difference(it->x, p1.x))) {
            return false;
        }
    }
    return true;
}

bool IsTriangle(const Path64& path) {
    if (path.size() != 3 && !(path.size() == 4 && path[3] == path[0])) return false;
    const Point64& p0 = path[0];
    const Point64& p1 = path[1];
    const Point64& p2 = path[2];
    return !productsEqual(difference(p1.x, p0.x), difference(p2.y, p1.y), difference(p1.y, p0.y),
                          difference(p2.x, p1.x));
}

std::vector<std::int64_t> distinctXs(const Paths64& paths) {
    return distinct(paths, [](const Point64& p) { return p.x; });
}

std::vector<std::int64_t> distinctYs(const Paths64& paths) {
    return distinct(paths, [](const Point64& p) { return p.y; });
}

std::vector<std::int64_t> slabYs(const Paths64& paths) { return distinctYs(paths); }

void distinctXs(const Paths64& paths, std::vector<std::int64_t>& out) {
    distinctInto(paths, [](const Point64& p) { return p.x; }, out);
}

void distinctYs(const Paths64& paths, std::vector<std::int64_t>& out) {
    distinctInto(paths, [](const Point64& p) { return p.y; }, out);
}

bool simpleRing(const Path64& ring) {
    std::size_t n = ring.size();
    if (n >= 2 && ring[n - 1] == ring[0]) --n;
    if (n < 3 || n > 32) return false;
    constexpr std::int64_t limit = std::int64_t{1} << 40;
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& p = ring[i];
        if (p.x < -limit || p.x > limit || p.y < -limit || p.y > limit) return false;
    }
    const auto cross = [](const Point64& o, const Point64& a, const Point64& b) {
        const __int128 value = static_cast<__int128>(a.x - o.x) * (b.y - o.y) - static_cast<__int128>(a.y - o.y) * (b.x - o.x);
        return value > 0 ? 1 : value < 0 ? -1 : 0;
    };
    // c on segment ab, given that the three are on one line.
    const auto within = [](const Point64& a, const Point64& b, const Point64& c) {
        return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
               c.y <= std::max(a.y, b.y);
    };
    const auto meet = [&](const Point64& a, const Point64& b, const Point64& c, const Point64& d) {
        const int d1 = cross(a, b, c), d2 = cross(a, b, d), d3 = cross(c, d, a), d4 = cross(c, d, b);
        if (d1 * d2 < 0 && d3 * d4 < 0) return true;
        return (d1 == 0 && within(a, b, c)) || (d2 == 0 && within(a, b, d)) || (d3 == 0 && within(c, d, a)) ||
               (d4 == 0 && within(c, d, b));
    };
    // Turning one way at every vertex while the sides' rise changes sign
    // twice, the ring winds once round a convex area: no side can meet
    // another but its neighbours, which the pairwise test below would find.
    int turns = 0;  // 1: some vertex turns left, 2: some turns right
    RiseChanges rises;
    // Neighbours by wrapped indices: a division per vertex costs more than
    // the rest of the test on a small ring.
    const auto after = [n](std::size_t i) { return i + 1 == n ? 0 : i + 1; };
    for (std::size_t i = 0; i < n && turns != 3; ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[after(i)];
        const int turned = cross(a, b, ring[after(after(i))]);
        turns |= turned > 0 ? 1 : turned < 0 ? 2 : 3;
        rises.add(a.y, b.y);
    }
    if ((turns == 1 || turns == 2) && rises.total() == 2) return true;
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[after(i)];
        const Point64& c = ring[after(after(i))];
        if (a == b) return false;
        // The next side turning back along this one.
        // Sides up to 2^41 long: their dot product needs more than 64 bits.
        if (cross(a, b, c) == 0 &&
            static_cast<__int128>(b.x - a.x) * (c.x - b.x) + static_cast<__int128>(b.y - a.y) * (c.y - b.y) <= 0) {
            return false;
        }
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) continue;
            if (meet(a, b, ring[j], ring[after(j)])) return false;
        }
    }
    return true;
}

std::int64_t clipperSideX(const Point64& lower, const Point64& upper, std::int64_t y, bool& rounded) {
    // A vertical side, or a height at an end: the end's own x.
    if (upper.x == lower.x || y == lower.y) return lower.x;
    if (y == upper.y) return upper.x;
    // The quotient in 64 bits where the product fits them (the 128-bit
    // division is a call of its own).
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(upper.x - lower.x, y - lower.y, &product)) {
        const std::int64_t span = upper.y - lower.y;
        if (product % span == 0) return lower.x + product / span;
    } else {
        const __int128 dy = upper.y - lower.y;
        const __int128 numerator = static_cast<__int128>(upper.x - lower.x) * (y - lower.y);
        if (numerator % dy == 0) return lower.x + static_cast<std::int64_t>(numerator / dy);
    }
    rounded = true;
    const double slope = static_cast<double>(lower.x - upper.x) / static_cast<double>(lower.y - upper.y);
    const double offset = slope * static_cast<double>(y - upper.y);
    return upper.x + static_cast<std::int64_t>(offset < 0 ? offset - 0.5 : offset + 0.5);
}

bool slabTrapezoid(const Path64& ring, std::int64_t y0, std::int64_t y1, Path64& piece) {
    std::size_t n = ring.size();
    if (n >= 2 && ring[n - 1] == ring[0]) --n;
    if (n < 3 || !(y0 < y1)) return false;
    constexpr std::int64_t limit = std::int64_t{1} << 40;
    // The x of a side at each height, bottom and top, for the two spanning sides.
    std::int64_t bottom[2];
    std::int64_t top[2];
    int sides = 0;
    bool roundedBottom[2] = {false, false};
    bool roundedTop[2] = {false, false};
    // Neighbours by wrapped indices: a division per vertex costs more than
    // the rest of the test on a small ring.
    const auto after = [n](std::size_t i) { return i + 1 == n ? 0 : i + 1; };
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[after(i)];
        if (a.x < -limit || a.x > limit || a.y < -limit || a.y > limit || a == b) return false;
        const Point64& lower = a.y < b.y ? a : b;
        const Point64& upper = a.y < b.y ? b : a;
        if (lower.y > y0 || upper.y < y1 || lower.y == upper.y) continue;
        if (sides == 2) return false;
        bottom[sides] = clipperSideX(lower, upper, y0, roundedBottom[sides]);
        top[sides] = clipperSideX(lower, upper, y1, roundedTop[sides]);
        ++sides;
    }
    if (sides != 2) return false;
    int left = 0;
    if (bottom[0] > bottom[1] || (bottom[0] == bottom[1] && top[0] > top[1])) left = 1;
    const int right = 1 - left;
    // Sides crossing inside the slab, or meeting at both heights.
    if (top[left] > top[right] || (bottom[left] == bottom[right] && top[left] == top[right])) return false;
    // A side along a height covers a base whole or stays off it.
    const auto offOrWhole = [](std::int64_t a, std::int64_t b, std::int64_t from, std::int64_t to) {
        return std::max(a, b) <= from || std::min(a, b) >= to || (std::min(a, b) == from && std::max(a, b) == to);
    };
    // The upper base may be met from above (an L's foot, a T's bar): a side
    // along it inside it, and a vertex inside it with one side along it and
    // the other going up. The clipper keeps no point there; on the lower
    // base it keeps one, so there such a ring is clipped.
    const auto inside = [](std::int64_t a, std::int64_t b, std::int64_t from, std::int64_t to) {
        return std::min(a, b) >= from && std::max(a, b) <= to;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& o = ring[i == 0 ? n - 1 : i - 1];
        const Point64& p = ring[i];
        const Point64& q = ring[after(i)];
        // A rounded corner on a vertex changes where the clipper starts.
        for (int side = 0; side < 2; ++side) {
            if ((roundedBottom[side] && p.y == y0 && p.x == bottom[side]) ||
                (roundedTop[side] && p.y == y1 && p.x == top[side])) {
                return false;
            }
        }
        if (p.y == q.y && p.y == y0 && !offOrWhole(p.x, q.x, bottom[left], bottom[right])) return false;
        if (p.y == q.y && p.y == y1 && !offOrWhole(p.x, q.x, top[left], top[right]) &&
            !inside(p.x, q.x, top[left], top[right])) {
            return false;
        }
        if (p.y > y0 && p.y < y1) return false;
        if (p.y == y0 && p.x > bottom[left] && p.x < bottom[right]) return false;
        const bool turnsUp = (o.y > y1 && q.y == y1) || (q.y > y1 && o.y == y1);
        if (p.y == y1 && p.x > top[left] && p.x < top[right] && !turnsUp) return false;
    }
    piece.clear();
    piece.push_back({top[right], y1});
    if (top[left] != top[right]) piece.push_back({top[left], y1});
    piece.push_back({bottom[left], y0});
    if (bottom[left] != bottom[right]) piece.push_back({bottom[right], y0});
    piece.push_back(piece.front());
    return true;
}

std::vector<std::pair<std::int64_t, std::int64_t>> consecutivePairs(const std::vector<std::int64_t>& levels) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (std::size_t i = 1; i < levels.size(); ++i) pairs.emplace_back(levels[i - 1], levels[i]);
    return pairs;
}

Paths64 splitIntoColumns(const Path64& path, const std::function<bool()>& stop) {
    Paths64 out;
    const std::vector<std::int64_t> ys = distinctYs({path});
    if (ys.empty()) return out;
    for (const auto& [x0, x1] : consecutivePairs(distinctXs({path}))) {
        if (stop && stop()) break;
        appendClipped(out, path, closedRectangle(x0, ys.front(), x1, ys.back()));
    }
    return out;
}

Paths64 splitIntoCells(const Path64& path, const std::function<bool()>& stop) {
    Paths64 out;
    const std::vector<std::pair<std::int64_t, std::int64_t>> rows = consecutivePairs(distinctYs({path}));
    for (const auto& [x0, x1] : consecutivePairs(distinctXs({path}))) {
        for (const auto& [y0, y1] : rows) {
            if (stop && stop()) return out;
            appendClipped(out, path, closedRectangle(x0, y0, x1, y1));
        }
    }
    return out;
}
