#pragma once

// Exact comparison of cut pieces with their source: areas in 128-bit
// integers and the symmetric difference through the clipper adapter, so no
// result depends on vertex order or start point.

#include <cstdint>

#include "platform/clipper/Clipper64.h"

namespace piecegeometry {

// Twice the signed area of a ring (closed or not).
inline __int128 doubledArea(const Path64& ring) {
    __int128 sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[(i + 1) % ring.size()];
        sum += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
    }
    return sum;
}

// The even-odd area of rings as outer rings and holes of the clipper's
// orientation: the signed sum is then the area.
inline Paths64 evenOddArea(const Paths64& rings) {
    Clipper64 clipper;
    clipper.AddSubject(rings);
    Paths64 solution;
    clipper.Execute(ClipType::Union, FillRule::EvenOdd, solution);
    return solution;
}

inline __int128 doubledEvenOddArea(const Paths64& rings) {
    __int128 total = 0;
    for (const Path64& ring : evenOddArea(rings)) total += doubledArea(ring);
    return total;
}

// What only one of the two even-odd areas covers.
inline Paths64 symmetricDifference(const Paths64& a, const Paths64& b) {
    Clipper64 clipper;
    clipper.AddSubject(evenOddArea(a));
    clipper.AddClip(evenOddArea(b));
    Paths64 solution;
    clipper.Execute(ClipType::Xor, FillRule::NonZero, solution);
    return solution;
}

}  // namespace piecegeometry
