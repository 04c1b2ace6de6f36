#include "db/TrapezoidDecomposition.h"

#include <algorithm>

#include "db/SubFieldGrid.h"

namespace {

std::vector<std::int64_t> sortedUnique(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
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
