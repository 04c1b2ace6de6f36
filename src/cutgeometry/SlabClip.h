#pragma once

// The horizontal slabs of one area, each clipped as clipPolygonToRectangle
// clips it, for the trapezoid pass. The pass cuts an area at the height of
// every vertex of every ring, so an area of many rings (a reversed sub
// field and its holes) is clipped once per height with every ring: a cost
// that grows with the square of its rings.
//
// A ring wholly above or below a slab leaves the slab's pieces as they are,
// their order and first points included, with one exception. The clipper
// sweeps from the greatest y down and makes output only while the slab's
// rectangle is under the sweep: from the slab's top y (the rectangle's local
// minimum, in the clipper's downward y) to its bottom, where the rectangle's
// edges end before anything starting there is taken in. A ring outside the
// slab has left the sweep before the top or joins it after the bottom, and
// between the two it has no edge. What such a ring can change is the order
// in which the clipper takes the local minima of one height, which it sorts
// without keeping their order; at the slab's top that order decides in which
// order the pieces are begun. So a slab whose top is the height of a local
// minimum of any ring is clipped with every ring, and any other slab with
// the rings that reach into it.
//
// Pure; no cancel check.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clipper/Paths64.h"

class SlabClip {
public:
    explicit SlabClip(const Paths64& rings);

    // clipPolygonToRectangle(slab, rings) for slab = the closed rectangle
    // (x0, y0), (x0, y1), (x1, y1), (x1, y0), (x0, y0), y0 < y1, where no
    // vertex of the rings lies strictly between y0 and y1.
    Paths64 clip(const Path64& slab, std::int64_t y0, std::int64_t y1);

private:
    const Paths64& rings_;
    std::vector<std::int64_t> lowest_;
    std::vector<std::int64_t> highest_;
    // The heights of the clipper's local minima of the rings; none when it
    // could not be read (every slab then takes every ring).
    std::optional<std::vector<std::int64_t>> minima_;
    Paths64 near_;
};
