#pragma once

// The two passes of step 11, for the step's files only: the fast pass
// (ReverseToneFast.cpp) and the reference it is held to
// (ReverseToneReference.cpp), which also takes the cells the fast pass
// leaves to it. TvDBLib::ReverseSubFieldShapes runs the one in force
// (ReverseTonePass.h).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cutgeometry/PointsBox.h"
#include "platform/clipper/Paths64.h"

class TvDBLib;
struct ShapeBox;

namespace reversetone {

// The reference's answer cell by cell, its statements made when it first
// needs them: the whole step on the reference, or the fast pass's first cell
// left to it.
class ReferenceCells {
public:
    ReferenceCells(TvDBLib& store, const std::string& t);
    ~ReferenceCells();
    ReferenceCells(const ReferenceCells&) = delete;
    ReferenceCells& operator=(const ReferenceCells&) = delete;

    int prepare();
    // The cell less every piece touching it, written.
    int cell(const ShapeBox& cell);

private:
    struct Reference;
    std::unique_ptr<Reference> reference_;
};

// Each pass writes reversefieldshapes_<t> for the cells, in their order.
int referencePass(TvDBLib& store, const std::string& t, const std::vector<ShapeBox>& cells);
int fastPass(TvDBLib& store, const std::string& t, const std::vector<ShapeBox>& cells);

// The polygon a cell takes its pieces by (the touch test): the closed box
// that ends 1 pm before the cell's far edges, or the whole closed cell where
// it is under 2 pm wide or high. That box would be a line or a point there,
// which SpatiaLite, given as a polygon of no area, finds meeting a piece or
// not by the order of the piece's points; and a piece of a 1 pm row could
// meet the row's lower edge only past its end.
std::string touchBoxWkt(const ShapeBox& cell);

// Step 11's share of the cut's percent, as the other passes report theirs.
void reportCells(TvDBLib& store, std::size_t done, std::size_t total);

// A parameter that takes an operand: a blob as it is, text as
// GeomFromText(?, 3857) reads it.
std::string operandSql(int index);

// The polygons among difference answers, sets of polygons split into their
// members in order; anything else is dropped. The reference's areas after a
// piece.
int flattenAreas(TvDBLib& store, const std::vector<std::string>& answers, std::vector<std::string>& areas);

// Closed boxes: edges included.
inline bool boxesMeet(const RingBox& a, const RingBox& b) {
    return a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY;
}

inline bool boxHolds(const RingBox& box, const Point64& p) {
    return box.minX <= p.x && p.x <= box.maxX && box.minY <= p.y && p.y <= box.maxY;
}

}  // namespace reversetone
