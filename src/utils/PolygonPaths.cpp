#include "utils/PolygonPaths.h"

#include <cstdint>
#include <iostream>
#include <unordered_map>
#include <utility>

namespace {

struct PointHash {
    std::size_t operator()(const Point64& p) const noexcept {
        const auto x = static_cast<std::uint64_t>(p.x);
        const auto y = static_cast<std::uint64_t>(p.y);
        return static_cast<std::size_t>(x * 0x9E3779B97F4A7C15ULL ^ (y + 0x632BE59BD9B4E019ULL + (x << 6) + (x >> 2)));
    }
};

// The first repeated pair (smallest j, then smallest k > j with ring[j] ==
// ring[k]) in one pass: the smallest j that has any later copy is the
// earliest index of a point seen twice, and k is that point's second index.
bool findFirstRepeat(const Path64& ring, std::size_t& j, std::size_t& k) {
    std::unordered_map<Point64, std::size_t, PointHash> firstIndex;
    std::unordered_map<Point64, std::size_t, PointHash> secondIndex;
    firstIndex.reserve(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) {
        auto [it, inserted] = firstIndex.emplace(ring[i], i);
        if (!inserted) secondIndex.emplace(ring[i], i);
    }
    bool found = false;
    for (const auto& [point, second] : secondIndex) {
        const std::size_t first = firstIndex.at(point);
        if (!found || first < j) {
            j = first;
            k = second;
            found = true;
        }
    }
    return found;
}

// The path without a closing copy of its first point. A single point is its
// own ring, not a closed empty one.
Path64 ringOf(const Path64& path) {
    Path64 ring = path;
    if (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
    return ring;
}

// Cross product at b; exact, as the differences of far-apart points would
// overflow 64 bits.
__int128 crossAt(const Point64& a, const Point64& b, const Point64& c) {
    const __int128 abx = static_cast<__int128>(b.x) - a.x;
    const __int128 aby = static_cast<__int128>(b.y) - a.y;
    const __int128 bcx = static_cast<__int128>(c.x) - b.x;
    const __int128 bcy = static_cast<__int128>(c.y) - b.y;
    return abx * bcy - aby * bcx;
}

}  // namespace

Paths64 appendPaths(const Paths64& front, const Paths64& back) {
    Paths64 out;
    out.reserve(front.size() + back.size());
    out.insert(out.end(), front.begin(), front.end());
    out.insert(out.end(), back.begin(), back.end());
    return out;
}

Paths64 splitAtRepeatedVertices(const Path64& path) {
    Paths64 loops;
    // Pieces still to cut, the next one on top; a piece's first cut piece is
    // handled (and emitted) before its second, as a recursion would. A stack
    // keeps long chains of touching loops from exhausting the call stack.
    std::vector<Path64> pending{path};
    while (!pending.empty()) {
        Path64 ring = ringOf(pending.back());
        pending.pop_back();
        if (ring.empty()) {
            loops.emplace_back();
            continue;
        }
        std::size_t j = 0;
        std::size_t k = 0;
        if (ring.size() > 1 && findFirstRepeat(ring, j, k)) {
            Path64 first(ring.begin() + static_cast<std::ptrdiff_t>(j), ring.begin() + static_cast<std::ptrdiff_t>(k));
            Path64 second(ring.begin() + static_cast<std::ptrdiff_t>(k), ring.end());
            second.insert(second.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(j));
            pending.push_back(std::move(second));
            pending.push_back(std::move(first));
            continue;
        }
        if (!(ring.back() == ring.front())) ring.push_back(ring.front());
        loops.push_back(std::move(ring));
    }
    return loops;
}

Paths64 splitPathsAtRepeatedVertices(const Paths64& paths) {
    Paths64 out;
    for (const Path64& path : paths) {
        Paths64 loops = splitAtRepeatedVertices(path);
        out.insert(out.end(), std::make_move_iterator(loops.begin()), std::make_move_iterator(loops.end()));
    }
    return out;
}

Paths64 removeCollinearPoints(const Paths64& paths) {
    Paths64 out;
    out.reserve(paths.size());
    for (const Path64& path : paths) {
        if (path.size() <= 3) {
            out.push_back(path);
            continue;
        }
        const Path64 q = ringOf(path);
        const std::size_t n = q.size();
        Path64 kept;
        kept.reserve(n + 1);
        // Every vertex is judged against its neighbours in the input, so a
        // whole straight run loses its inner points in one pass.
        for (std::size_t i = 0; i < n; ++i) {
            const Point64& prev = q[(i + n - 1) % n];
            const Point64& next = q[(i + 1) % n];
            if (crossAt(prev, q[i], next) != 0) {
                kept.push_back(q[i]);
            } else if (i == 0) {
                std::cout << "第一个点去除";
            } else if (i == n - 1) {
                std::cout << "最后一个点去除";
            }
        }
        if (!kept.empty() && !(kept.back() == kept.front())) kept.push_back(kept.front());
        out.push_back(std::move(kept));
    }
    return out;
}

Paths64 cleanPolygonPaths(const Paths64& paths) { return removeCollinearPoints(splitPathsAtRepeatedVertices(paths)); }
