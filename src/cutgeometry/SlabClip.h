#pragma once

// The horizontal slabs of one area, each clipped as clipPolygonToRectangle
// clips it, for the trapezoid pass. The pass cuts an area at the height of
// every vertex of every ring, so clipping each slab with the whole area
// costs the square of its vertices: a sub field less a layout that meets its
// edges is one ring of hundreds of vertices.
//
// Most slabs are therefore not clipped but read off the sides that span
// them, in one upward sweep. Where the sides do not cross inside the slab
// and meet at a height only at a vertex of both, no piece touches another,
// no ring meets itself or another at a vertex on the slab's heights, no
// vertex or level side lies inside a piece's base (but where the clipper
// leaves it out) or between two pieces, and no corner the clipper rounds
// falls on a vertex or within a picometre of its neighbour, the clipper's
// answer is known. Each piece between an odd and an even side (even-odd,
// counted from the left) is then the triangle or trapezoid between them,
// counter-clockwise from its upper right corner, the pieces from left to
// right. The clipper begins its pieces at the slab's top in the order it
// takes the local minima of that height, which it sorts without keeping
// their order; so a slab whose top is the height of a local minimum of any
// ring is always clipped. Every slab the sweep declines is clipped and
// counted as a fallback.
//
// A slab that is clipped leaves out the rings wholly above or below it,
// their order and first points kept, with one exception. The clipper sweeps
// from the greatest y down and makes output only while the slab's rectangle
// is under the sweep: from the slab's top y (the rectangle's local minimum,
// in the clipper's downward y) to its bottom, where the rectangle's edges end
// before anything starting there is taken in. A ring outside the slab has
// left the sweep before the top or joins it after the bottom, and between
// the two it has no edge. What such a ring can change is the order of the
// local minima of the slab's top, as above; so a slab whose top is the
// height of a local minimum of any ring is clipped with every ring.
//
// Pure; no cancel check.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clipper/Paths64.h"

class SlabClip {
public:
    explicit SlabClip(const Paths64& rings);

    // clipPolygonToRectangle(slab, rings) for slab = the closed rectangle
    // (x0, y0), (x0, y1), (x1, y1), (x1, y0), (x0, y0), y0 < y1, where no
    // vertex of the rings lies strictly between y0 and y1 and x0 and x1 are
    // the least and greatest x of the rings. The sweep is quickest with the
    // slabs taken from the bottom up.
    Paths64 clip(const Path64& slab, std::int64_t y0, std::int64_t y1);

    // The slabs given by the sweep and those clipped, since construction.
    std::size_t sweptSlabs() const { return swept_; }
    std::size_t clippedSlabs() const { return clipped_; }

private:
    struct Side {
        Point64 lower;
        Point64 upper;
    };
    struct Corner {
        Point64 before;
        Point64 at;
        Point64 after;
    };
    struct Crossing {
        std::int64_t bottom;
        std::int64_t top;
        bool roundedBottom;
        bool roundedTop;
        bool endsBottom;  // the side ends at the slab's bottom (its x is a vertex's)
        bool endsTop;
    };

    void prepare();
    bool sweep(std::int64_t y0, std::int64_t y1, Paths64& pieces);
    bool cornersAllow(std::int64_t y0, std::int64_t y1) const;

    const Paths64& rings_;
    bool prepared_ = false;
    std::vector<std::int64_t> lowest_;
    std::vector<std::int64_t> highest_;
    // The heights of the clipper's local minima of the rings; none when it
    // could not be read (every slab is then clipped with every ring).
    std::optional<std::vector<std::int64_t>> minima_;
    Paths64 near_;

    // The sweep: false where the rings are not for it (a repeated point, a
    // ring of under three points, a coordinate beyond 2^40).
    bool sweepable_ = false;
    std::int64_t leftmost_ = 0;
    std::int64_t rightmost_ = 0;
    std::vector<Side> sides_;      // every side that is not level, by its lower end's height
    std::vector<Corner> corners_;  // every vertex, by height, then x
    std::size_t nextSide_ = 0;
    std::optional<std::int64_t> sweptTo_;
    std::vector<Side> active_;
    std::vector<Crossing> crossings_;
    std::size_t swept_ = 0;
    std::size_t clipped_ = 0;
};

// On unless turned off: tests and benchmarks compare the sweep with the
// clipper it spares. Any thread.
void setSlabSweep(bool on);
