#pragma once

// The horizontal slabs of one area, each clipped as clipPolygonToRectangle
// clips it, for the trapezoid pass. The pass cuts an area at the height of
// every vertex of every ring, so clipping each slab with the whole area
// costs the square of its vertices: a sub field less a layout that meets its
// edges is one ring of hundreds of vertices.
//
// Most slabs are therefore not clipped but read off the sides that span
// them, in one upward sweep. The pass writes a piece that is a triangle or a
// strictly convex quadrilateral whole and cuts any other into the columns
// between its x values, so a slab must give the fragments the clipper's
// pieces give, as a set: in what order the pieces come, and from which
// vertex each begins, carries no meaning.
//
// Where the sides do not cross inside the slab and meet at a height only at
// a vertex of both, no piece touches another, no ring meets itself or
// another at a vertex on the slab's heights, no vertex or level side lies
// inside a piece's base (but where the clipper leaves it out) or between two
// pieces, and no corner the clipper rounds falls on a vertex or within a
// picometre of its neighbour, the clipper's pieces are known: each piece
// between an odd and an even side (even-odd, counted from the left) is the
// triangle or trapezoid between them. The sweep gives them counter-clockwise
// from the upper right corner, from left to right. The clipper begins them at
// the slab's top in the order it takes the local minima of that height,
// which it sorts without keeping their order, so where the top is such a
// height it may give them in another order and from other corners.
//
// Two things are not held against a slab:
// - A run of vertices along the slab's top that leaves it upward at both
//   ends (a hole's bottom above the slab), or along its bottom leaving it
//   downward at both ends (a hole's top below it). The clipper ends the first
//   before it takes in the minima of the top's height, among them the slab's
//   rectangle, and takes in the second with the minima of the bottom's
//   height, after the rectangle's edges have ended there. Such a run makes no
//   point of any piece and joins none.
// - Where every side spanning the slab is upright, the pieces are
//   rectangles over x ranges apart from one another. Where rings meet at a
//   vertex, or a vertex or level side closes the gap between two pieces, the
//   clipper may join the pieces into one; the pass cuts a joined piece into
//   the columns between its x values, which are those rectangles again. A
//   point the clipper keeps inside a piece's base would make a column of its
//   own: such slabs have none but on the upper base, where the clipper is
//   known to keep none only when it joins nothing; so such a point and a join
//   are not taken together.
// Nor is a point inside the upper base taken where the slab's top is the
// height of a local minimum, whose order may differ. Every slab the sweep
// declines is clipped and counted as a fallback.
//
// A slab that is clipped leaves out the rings that do not reach inside it
// (those touching only its top or bottom too), with one exception. The
// clipper sweeps from the greatest y down and makes output only while the
// slab's rectangle is under the sweep: from the slab's top y (the
// rectangle's local minimum, in the clipper's downward y) to its bottom,
// where the rectangle's edges end before anything starting there is taken
// in. A ring that does not reach inside the slab has left the sweep before
// the rectangle is taken in, or joins it after the rectangle has ended, and
// meanwhile has no edge. What such a ring can change is the order of the
// local minima of the slab's top: which of the rectangle and a ring beginning
// at that height the clipper takes first, and so, where the ring's side runs
// along the rectangle's, even which points of a foot on the lower base it
// keeps. So a slab whose top is the height of a local minimum of any ring is
// clipped with every ring.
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

    // The pieces of clipPolygonToRectangle(slab, rings), or pieces the
    // trapezoid pass cuts into the same fragments (as a set), for slab = the
    // closed rectangle (x0, y0), (x0, y1), (x1, y1), (x1, y0), (x0, y0),
    // y0 < y1, where no vertex of the rings lies strictly between y0 and y1
    // and x0 and x1 are the least and greatest x of the rings. The sweep is
    // quickest with the slabs taken from the bottom up.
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
        // 1 where the run of vertices along this one's height leaves it
        // upward at both ends, -1 downward at both ends, else 0.
        std::int8_t cap;
    };
    // The vertex is of a ring on the far side of the slab's top (bottom)
    // that reaches it only there.
    static bool capOf(const Corner& c, bool top) { return c.cap == (top ? 1 : -1); }
    struct Crossing {
        std::int64_t bottom;
        std::int64_t top;
        bool roundedBottom;
        bool roundedTop;
        bool endsBottom;  // the side ends at the slab's bottom (its x is a vertex's)
        bool endsTop;
    };

    void prepare();
    // Sets cap on the corners of one ring, in the ring's order.
    static void markCaps(std::vector<Corner>::iterator first, std::vector<Corner>::iterator last);
    bool sweep(std::int64_t y0, std::int64_t y1, Paths64& pieces);
    bool cornersAllow(std::int64_t y0, std::int64_t y1, bool upright, bool minimumTop) const;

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
