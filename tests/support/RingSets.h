#pragma once

// Rings compared as a set: where the order of a cut's pieces, and the
// vertex each begins at, carry no meaning, each ring is taken from its least
// point (least x, then least y) in its own direction, and the rings are
// sorted.

#include <algorithm>
#include <vector>

#include "platform/clipper/Paths64.h"

namespace tvtest {

inline bool pointBefore(const Point64& a, const Point64& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// The ring (its first point maybe repeated at the end) from its least point,
// not closed.
inline Path64 fromLeastPoint(Path64 ring) {
    if (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
    std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end(), pointBefore), ring.end());
    return ring;
}

inline std::vector<Path64> ringSet(const Paths64& pieces) {
    std::vector<Path64> set;
    set.reserve(pieces.size());
    for (const Path64& piece : pieces) set.push_back(fromLeastPoint(piece));
    std::sort(set.begin(), set.end(), [](const Path64& a, const Path64& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), pointBefore);
    });
    return set;
}

}  // namespace tvtest
