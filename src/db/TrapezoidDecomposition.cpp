/*
 * Stateless geometry helpers on integer paths. The splitting functions collect a path's distinct
 * coordinates, pair neighbouring values into columns or cells, and clip the path to each resulting
 * rectangle. trapezoidInOwnBox instead recognises a triangle or trapezoid with horizontal bases
 * and lists its corners without clipping. The ring tests compare cross product terms in 128 bits.
 */
#include "db/TrapezoidDecomposition.h"

#include <algorithm>

#include "db/SubFieldGrid.h"

namespace {

std::vector<std::int64_t> sortedUnique(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    // unique removes only equal neighbours, so the sort must come first: 5, 0, 5 becomes 0, 5, 5
    // and then 0, 5.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

template <typename Coordinate>
std::vector<std::int64_t> distinct(const Paths64& paths, Coordinate coordinate) {
    std::vector<std::int64_t> values;
    for (const Path64& path : paths) {
        for (const Point64& p : path) values.push_back(coordinate(p));
    }
    return sortedUnique(std::move(values));
}

// Differences wrap as the signed 64-bit arithmetic they come from.
std::int64_t difference(std::int64_t a, std::int64_t b) {
    // Unsigned subtraction wraps by definition, where signed overflow would be undefined
    // behaviour.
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
    // The products need more than 64 bits: 2^40 times 2^40 is already 2^80.
    return static_cast<__int128>(a) * b == static_cast<__int128>(c) * d;
}

// True when all points lie on one line. The first point that differs from p0 gives the direction,
// and later points are held against it: (0,0), (4,0), (2,0) compares 4*0 with 0*(-2) and is
// degenerate, while (4,3) as third point compares 12 with 0.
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

// Writes the corners as top right, top left, bottom left, bottom right and the first again, so
// (0,0), (6,0), (4,2), (1,2) becomes (4,2), (1,2), (0,0), (6,0), (4,2). On false, piece is
// unchanged. ring must not be the same object as piece, which is cleared before the corners are
// read.
bool trapezoidInOwnBox(const Path64& ring, Path64& piece) {
    std::size_t n = ring.size();
    // The size test keeps n - 1 from wrapping on an empty ring.
    if (n >= 2 && ring[n - 1] == ring[0]) --n;
    if (n != 3 && n != 4) return false;
    // Far inside the clipper's range, where it compares coordinates only.
    constexpr std::int64_t limit = std::int64_t{1} << 53;
    std::int64_t low = ring[0].y;
    std::int64_t high = ring[0].y;
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& p = ring[i];
        if (p.x < -limit || p.x > limit || p.y < -limit || p.y > limit) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (ring[j] == p) return false;
        }
        low = std::min(low, p.y);
        high = std::max(high, p.y);
    }
    std::size_t top[2];
    std::size_t bottom[2];
    std::size_t tops = 0;
    std::size_t bottoms = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (ring[i].y == high) {
            // This also refuses a flat ring, where high equals low and every point counts as top.
            if (tops == 2) return false;
            top[tops++] = i;
        } else if (ring[i].y == low) {
            if (bottoms == 2) return false;
            bottom[bottoms++] = i;
        } else {
            return false;
        }
    }
    if (tops == 0 || bottoms == 0) return false;
    // Left before right on each height (distinct points on one height differ in x).
    if (tops == 2 && ring[top[0]].x > ring[top[1]].x) std::swap(top[0], top[1]);
    if (bottoms == 2 && ring[bottom[0]].x > ring[bottom[1]].x) std::swap(bottom[0], bottom[1]);
    if (n == 4) {
        // Both ends of each base, and the right ends, must be neighbours, or
        // two sides cross.
        const auto neighbours = [](std::size_t a, std::size_t b) {
            // Indices 0 and 3 meet across the closing edge, while 2 apart is a diagonal.
            const std::size_t apart = a > b ? a - b : b - a;
            return apart == 1 || apart == 3;
        };
        if (!neighbours(top[0], top[1]) || !neighbours(top[1], bottom[1])) return false;
    }
    piece.clear();
    piece.push_back(ring[top[tops - 1]]);
    if (tops == 2) piece.push_back(ring[top[0]]);
    piece.push_back(ring[bottom[0]]);
    if (bottoms == 2) piece.push_back(ring[bottom[1]]);
    piece.push_back(piece.front());
    return true;
}

std::vector<std::pair<std::int64_t, std::int64_t>> consecutivePairs(const std::vector<std::int64_t>& levels) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (std::size_t i = 1; i < levels.size(); ++i) pairs.emplace_back(levels[i - 1], levels[i]);
    return pairs;
}

// A path with a single distinct x has no column and gives nothing. A stop keeps the pieces clipped
// so far, so the result alone does not tell whether it is whole.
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

// Goes column by column, each from low y to high: xs 0, 2, 5 and ys 0, 1, 3 make four cells.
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
