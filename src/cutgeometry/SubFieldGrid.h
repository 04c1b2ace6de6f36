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
// an edge therefore covers no cell at all.
//
// Everything here is pure, takes no lock and never checks the cancel flag.

#include <cstdint>
#include <optional>

#include "cutgeometry/CutParameters.h"
#include "platform/clipper/Paths64.h"

// The cell index of one coordinate along one axis.
std::int64_t subFieldIndex(std::int64_t coordinate, std::int64_t origin, std::int64_t size);

// The number step 16 gives a fragment along one axis from the minimum of
// its stored box, as its SQL works it out: (minimum - origin) / size in
// doubles, truncated toward zero and held to the 64-bit range; none (NULL)
// for a size of 0 or a quotient that is not a number.
std::optional<std::int64_t> boxMinimumSubFieldNumber(double minimum, std::int64_t origin, std::int64_t size);

// Cell (column, row) as its four corners: lower left, upper left, upper
// right, lower right; the first corner is not repeated.
Path64 subFieldCellRectangle(const CutParameters& grid, std::int64_t column, std::int64_t row);

// The cells covering the bounding box of every point of paths, column by
// column (ascending x) and, inside a column, by ascending y, each as
// subFieldCellRectangle gives it. Paths without points give none.
Paths64 subFieldCellsCovering(const CutParameters& grid, const Paths64& paths);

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
