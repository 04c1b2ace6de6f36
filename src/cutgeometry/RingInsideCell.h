#pragma once

// The piece the clipper gives for an area lying wholly inside a sub-field
// cell, told without running the clipper, for the areas whose piece is
// certain: one simple ring, no three vertices in a line, monotone in y (one
// lowest and one highest run of vertices), strictly inside the cell and of
// everyday coordinates. Where every edge is horizontal, vertical or at 45
// degrees the clipper's sweep computes every edge position exactly; where
// one is slanted otherwise it rounds, and the ring must also be wide enough
// at every vertex's height, and far enough from the cell's sides, that the
// rounding changes nothing. For such a ring the clipper gives the ring
// itself, counter-clockwise, starting at the vertex after the lowest run's
// last vertex in that turn.
//
// Pure; takes no lock and never checks the cancel flag.

#include <cstdint>
#include <vector>

#include "platform/clipper/Paths64.h"
#include "shapes/ShapePoint.h"

// cell as subFieldCellRectangle gives it. True, with piece as
// clipPolygonToRectangle(cell, area) would give its one piece (closed), when
// the piece is certain; false (piece untouched) when the clipper must answer.
bool ringInsideCellPiece(const Path64& cell, const Paths64& area, Path64& piece);

// True only for a closed ring that isSimpleRing takes as simple and that
// turns the same way at every vertex and winds once: a convex ring, told in
// one walk instead of the pairwise edge test. False says nothing.
bool convexSimpleRing(const std::vector<ShapePoint>& ring);

// How often the edges' rise changes sign going round a ring, horizontal
// edges left out: twice for a ring monotone in y, and so for one that turns
// the same way at every vertex and winds once.
struct RiseChanges {
    int changes = 0;
    int firstRise = 0;
    int lastRise = 0;
    void add(std::int64_t fromY, std::int64_t toY) {
        const int rise = toY > fromY ? 1 : (toY < fromY ? -1 : 0);
        if (rise == 0) return;
        if (firstRise == 0) {
            firstRise = rise;
        } else if (rise != lastRise) {
            ++changes;
        }
        lastRise = rise;
    }
    int total() const { return changes + (lastRise != firstRise ? 1 : 0); }
};
