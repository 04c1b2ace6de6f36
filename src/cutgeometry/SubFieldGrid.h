#pragma once

// The sub-field grid of a cut and the exact rectangle clips every row pass
// builds on. The grid has its origin at (MainFieldStartX, MainFieldStartY)
// and cells of SubFieldWidth x SubFieldHeight pm; both sizes are at least 1
// (the cutting dialog refuses smaller ones), which the index rule divides by.
//
// Cell (c, r) spans X0 + c*W <= x <= X0 + (c+1)*W and Y0 + r*H <= y <=
// Y0 + (r+1)*H. A coordinate's index is (coordinate - origin) / size with
// division truncating toward zero, so a coordinate on the edge between two
// cells belongs to the cell right of it (above it). A box ending exactly on
// an edge does not reach into the cell beyond; a box of zero width lying on
// an edge therefore covers no cell at all (a line lying on an edge is cut by
// gridLineSegmentPieces instead).
//
// The work area (MainFieldWidth x MainFieldHeight from the origin) holds
// subFieldCount cells along each axis. Its last picometre makes no cell of
// its own beside wider cells: where the work area is one picometre longer
// than whole cells, as the range the cutting dialog proposes around a layout
// is, that picometre belongs to the last cell, which then reaches the work
// area's far edge. Cells of 1 pm leave no such remainder, and one of them
// holding two picometres would hold layout past its size: there every
// picometre is a cell, the last one too, unless it lies beyond the layout
// (emptyLastPmX, emptyLastPmY), where it joins the cell before it as at any
// size and nothing is written. Indices past the last cell are the last
// cell's.
//
// Everything here is pure, takes no lock and never checks the cancel flag.

#include <cstdint>
#include <optional>

#include "cutgeometry/CutParameters.h"
#include "platform/clipper/Paths64.h"

// The cell index of one coordinate along one axis.
std::int64_t subFieldIndex(std::int64_t coordinate, std::int64_t origin, std::int64_t size);

// The number of cells along an axis of the work area `extent` pm long cut
// into cells `size` pm long: as many as reach its far edge, the last
// picometre counting on its own only in cells of 1 pm and only where it is
// not beyond the layout (lastPmEmpty, above); at least 1. 0 when extent or
// size is below 1.
std::int64_t subFieldCount(std::int64_t extent, std::int64_t size, bool lastPmEmpty);

// subFieldCount of the work area's columns (rows).
std::int64_t subFieldColumns(const CutParameters& grid);
std::int64_t subFieldRows(const CutParameters& grid);

// A cell index held to the last of count cells; any index when count is 0
// (no work area to count in).
std::int64_t heldSubFieldIndex(std::int64_t index, std::int64_t count);

// The number step 16 gives a fragment along one axis from the minimum of
// its stored box, as its SQL works it out: (minimum - origin) / size in
// doubles, truncated toward zero and held to the 64-bit range, then to the
// last of `count` cells when count is at least 1; none (NULL) for a size of
// 0 or a quotient that is not a number.
std::optional<std::int64_t> boxMinimumSubFieldNumber(double minimum, std::int64_t origin, std::int64_t size,
                                                     std::int64_t count);

// Cell (column, row) as its four corners: lower left, upper left, upper
// right, lower right; the first corner is not repeated. The last cell of
// the work area reaches at least its far edge.
Path64 subFieldCellRectangle(const CutParameters& grid, std::int64_t column, std::int64_t row);

// The cells covering the bounding box of every point of paths, column by
// column (ascending x) and, inside a column, by ascending y, each as
// subFieldCellRectangle gives it; none past the work area's last cell.
// Paths without points give none.
Paths64 subFieldCellsCovering(const CutParameters& grid, const Paths64& paths);

// A segment lying on a line between cells (or on the work area's near edge):
// vertical on a column's left edge or horizontal on a row's lower edge. Such
// a line belongs to the cells that own that edge, the cells right of it
// (above it), and is cut where it crosses from one of their rows (columns)
// into the next: the pieces, each two points with the lower end first, in
// ascending order. False, and no pieces, for any other segment, which the
// cells' rectangle clips cut.
bool gridLineSegmentPieces(const CutParameters& grid, const Path64& segment, Paths64& pieces);

// The cell that holds point, as one closed five-point rectangle.
Paths64 subFieldCellPolygon(const CutParameters& grid, const Point64& point);

// The pieces of the even-odd area of paths inside the rectangle, each closed
// (first point repeated at the end); holes and outer rings come out as
// separate pieces in the clipper's order. Empty when the area misses the
// rectangle.
Paths64 clipPolygonToRectangle(const Path64& rectangle, const Paths64& paths);

// open: the open pieces of path as a line inside the rectangle, as the
// clipper gives them. Otherwise path is taken as an even-odd area and its
// closed pieces come back without repeating their first point.
Paths64 clipPathToRectangle(const Path64& rectangle, const Path64& path, bool open);

// One two-point path per pair of neighbouring points, the lower end first,
// where lower compares x and then y as unsigned 64-bit values (a negative
// coordinate counts as greater than any other). Equal neighbours are kept as
// a path of one point twice.
Paths64 pieceSegments(const Path64& path);
