/*
 * Divides a work area into a grid of cells, finds the cells a coordinate or a box falls in, and
 * cuts segments and polygons along it. An Axis holds one dimension, so columns and rows share the
 * same arithmetic. Coordinates become indices by division, held to the last cell, and indices
 * become edges again by multiplication. The low and high sides of a box use different index rules,
 * so a box that merely touches an edge does not take the cell beyond it. Clipping goes to a
 * Clipper64 built for each call; no state outlives a call.
 */
#include "cutgeometry/SubFieldGrid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/clipper/Clipper64.h"

namespace {

// Wrapping arithmetic: the corners of cells far outside the work area are
// not expected, and must not be undefined behaviour when they come.
std::int64_t cellEdge(std::int64_t origin, std::int64_t index, std::int64_t size) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(origin) +
                                     static_cast<std::uint64_t>(index) * static_cast<std::uint64_t>(size));
}

struct Box {
    std::int64_t minX, minY, maxX, maxY;
};

// Last index of a box side: the index of the side's coordinate, one less when
// the side lies exactly on an edge.
std::int64_t lastIndex(std::int64_t coordinate, std::int64_t origin, std::int64_t size) {
    // The difference of two 64-bit values can need 65 bits, hence the wider type. With origin 0
    // and size 10, coordinate 21 gives 2 but 20 gives 1, and the origin itself gives -1.
    const __int128 offset = static_cast<__int128>(coordinate) - origin;
    const __int128 index = offset / size;
    return static_cast<std::int64_t>(offset % size == 0 ? index - 1 : index);
}

// One axis of the grid: origin, cell size, the work area's extent, and
// whether its last picometre lies beyond the layout.
struct Axis {
    std::int64_t origin, size, extent;
    bool lastPmEmpty;

    std::int64_t count() const { return subFieldCount(extent, size, lastPmEmpty); }
    std::int64_t index(std::int64_t coordinate) const {
        return heldSubFieldIndex(subFieldIndex(coordinate, origin, size), count());
    }
    std::int64_t last(std::int64_t coordinate) const {
        return heldSubFieldIndex(lastIndex(coordinate, origin, size), count());
    }
    std::int64_t lower(std::int64_t index) const { return cellEdge(origin, index, size); }
    // The last cell reaches the work area's far edge, its last picometre
    // included.
    std::int64_t upper(std::int64_t index) const {
        // With extent 101 and size 10 there are 10 cells, and the last one ends at 101 instead of
        // 100. With extent 95 the last cell keeps its full size and ends at 100, past the work
        // area.
        const std::int64_t edge = cellEdge(origin, index + 1, size);
        return index + 1 == count() ? std::max(edge, cellEdge(origin, 1, extent)) : edge;
    }
};

Axis xAxis(const CutParameters& grid) {
    return {grid.MainFieldStartX, grid.SubFieldWidth, grid.MainFieldWidth, grid.emptyLastPmX};
}
Axis yAxis(const CutParameters& grid) {
    return {grid.MainFieldStartY, grid.SubFieldHeight, grid.MainFieldHeight, grid.emptyLastPmY};
}

}  // namespace

// Holds only from above: a negative index passes through, and a count below 1 leaves the index as
// it is.
std::int64_t heldSubFieldIndex(std::int64_t index, std::int64_t count) {
    return count >= 1 && index > count - 1 ? count - 1 : index;
}

std::int64_t subFieldCount(std::int64_t extent, std::int64_t size, bool lastPmEmpty) {
    if (extent < 1 || size < 1) return 0;
    // One-picometre cells give the last picometre a cell of its own when it is not empty: extent 5
    // gives 5 cells here, but 4 by the rule below.
    if (size == 1 && !lastPmEmpty) return extent;
    // The cells that hold the work area less its last picometre, that
    // picometre going to the last of them.
    const std::int64_t reach = extent - 1;
    // Rounds up, with at least one cell. For size 10, extent 101 gives 10 cells and extent 102
    // gives 11.
    return std::max<std::int64_t>(1, reach / size + (reach % size != 0 ? 1 : 0));
}

std::int64_t subFieldColumns(const CutParameters& grid) {
    return subFieldCount(grid.MainFieldWidth, grid.SubFieldWidth, grid.emptyLastPmX);
}

std::int64_t subFieldRows(const CutParameters& grid) {
    return subFieldCount(grid.MainFieldHeight, grid.SubFieldHeight, grid.emptyLastPmY);
}

std::optional<std::int64_t> boxMinimumSubFieldNumber(double minimum, std::int64_t origin, std::int64_t size,
                                                     std::int64_t count) {
    const double offset = minimum - static_cast<double>(origin);
    if (std::isnan(offset) || size == 0) return std::nullopt;
    const double quotient = offset / static_cast<double>(size);
    if (std::isnan(quotient)) return std::nullopt;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    // Both limits are tested before the cast, because converting a double outside the 64-bit range
    // is undefined. The upper limit rounds up to 2^63 as a double, so the test must include
    // equality.
    if (quotient <= static_cast<double>(lowest)) return lowest;
    if (quotient >= static_cast<double>(highest)) return heldSubFieldIndex(highest, count);
    return heldSubFieldIndex(static_cast<std::int64_t>(quotient), count);
}

std::int64_t subFieldIndex(std::int64_t coordinate, std::int64_t origin, std::int64_t size) {
    // Division truncates toward zero, so a coordinate less than one cell below the origin also
    // gives 0: with size 10, -5 gives 0 and -15 gives -1.
    return static_cast<std::int64_t>((static_cast<__int128>(coordinate) - origin) / size);
}

Path64 subFieldCellRectangle(const CutParameters& grid, std::int64_t column, std::int64_t row) {
    const Axis x = xAxis(grid);
    const Axis y = yAxis(grid);
    const std::int64_t x0 = x.lower(column);
    const std::int64_t x1 = x.upper(column);
    const std::int64_t y0 = y.lower(row);
    const std::int64_t y1 = y.upper(row);
    // Four corners without the first repeated; a caller that needs a closed ring appends it, as
    // subFieldCellPolygon does.
    return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
}

Paths64 subFieldCellsCovering(const CutParameters& grid, const Paths64& paths) {
    bool any = false;
    Box box{};
    for (const Path64& path : paths) {
        for (const Point64& p : path) {
            if (!any) {
                box = {p.x, p.y, p.x, p.y};
                any = true;
                continue;
            }
            box.minX = std::min(box.minX, p.x);
            box.minY = std::min(box.minY, p.y);
            box.maxX = std::max(box.maxX, p.x);
            box.maxY = std::max(box.maxY, p.y);
        }
    }
    Paths64 cells;
    if (!any) return cells;
    const Axis x = xAxis(grid);
    const Axis y = yAxis(grid);
    const std::int64_t c0 = x.index(box.minX);
    const std::int64_t r0 = y.index(box.minY);
    const std::int64_t c1 = x.last(box.maxX);
    const std::int64_t r1 = y.last(box.maxY);
    // Covers the bounding box of all the paths together, column by column, so a cell may be listed
    // that no path enters. A box without width on an inner edge gives no cell: at x 20 with size
    // 10, c0 is 2 and c1 is 1.
    for (std::int64_t c = c0; c <= c1; ++c) {
        for (std::int64_t r = r0; r <= r1; ++r) cells.push_back(subFieldCellRectangle(grid, c, r));
    }
    return cells;
}

// False, with pieces left empty, unless the segment is two distinct points along a grid line. The
// pieces run from the lower to the higher coordinate, whatever the segment's direction.
bool gridLineSegmentPieces(const CutParameters& grid, const Path64& segment, Paths64& pieces) {
    pieces.clear();
    if (segment.size() != 2 || segment[0] == segment[1]) return false;
    const bool vertical = segment[0].x == segment[1].x;
    if (!vertical && segment[0].y != segment[1].y) return false;
    // The axis the segment lies across, and the one it runs along.
    const Axis across = vertical ? xAxis(grid) : yAxis(grid);
    const Axis along = vertical ? yAxis(grid) : xAxis(grid);
    const std::int64_t at = vertical ? segment[0].x : segment[0].y;
    if ((static_cast<__int128>(at) - across.origin) % across.size != 0) return false;
    const std::int64_t a = vertical ? std::min(segment[0].y, segment[1].y) : std::min(segment[0].x, segment[1].x);
    const std::int64_t b = vertical ? std::max(segment[0].y, segment[1].y) : std::max(segment[0].x, segment[1].x);
    const std::int64_t last = along.last(b);
    for (std::int64_t k = along.index(a); k <= last; ++k) {
        const std::int64_t from = std::max(a, along.lower(k));
        // With origin 0 and size 10, a segment from 5 to 25 gives 5-10, 10-20 and 20-25. The last
        // piece runs to b itself, so a stretch beyond the held last cell is not lost.
        const std::int64_t to = k == last ? b : std::min(b, along.upper(k));
        if (from >= to) continue;
        pieces.push_back(vertical ? Path64{{at, from}, {at, to}} : Path64{{from, at}, {to, at}});
    }
    return true;
}

Paths64 subFieldCellPolygon(const CutParameters& grid, const Point64& point) {
    // A point on an inner edge belongs to the cell on its greater side, and one past the far edge
    // to the last cell.
    Path64 cell = subFieldCellRectangle(grid, xAxis(grid).index(point.x), yAxis(grid).index(point.y));
    cell.push_back(cell.front());
    return {cell};
}

Paths64 clipPolygonToRectangle(const Path64& rectangle, const Paths64& paths) {
    Clipper64 clipper;
    clipper.AddClip({rectangle});
    clipper.AddSubject(paths);
    Paths64 pieces;
    // Even-odd filling makes a ring inside another a hole whichever way it winds. SlabClip's sweep
    // predicts these pieces without calling the clipper, so a change to the fill rule or the
    // clipper's settings must be matched there.
    clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, pieces);
    for (Path64& piece : pieces) {
        if (!piece.empty() && !(piece.back() == piece.front())) piece.push_back(piece.front());
    }
    return pieces;
}

Paths64 clipPathToRectangle(const Path64& rectangle, const Path64& path, bool open) {
    Clipper64 clipper;
    clipper.AddClip({rectangle});
    Paths64 closed;
    if (!open) {
        clipper.AddSubject({path});
        clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, closed);
        // Unlike clipPolygonToRectangle, these rings come back as the clipper gives them, without
        // the first point appended.
        return closed;
    }
    clipper.AddOpenSubject({path});
    Paths64 lines;
    clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, closed, lines);
    return lines;
}

// Puts the ends of each segment in one fixed order, so an edge walked in opposite directions by
// two paths gives the same segment. The edge from last point to first appears only if the path
// repeats its first point.
Paths64 pieceSegments(const Path64& path) {
    const auto lower = [](const Point64& a, const Point64& b) {
        const auto ux = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
        // Compared as unsigned, so negative values order after positive ones: the segment from
        // (-1, 0) to (5, 0) is stored as (5, 0), (-1, 0).
        return ux(a.x) < ux(b.x) || (ux(a.x) == ux(b.x) && ux(a.y) < ux(b.y));
    };
    Paths64 segments;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const Point64& a = path[i - 1];
        const Point64& b = path[i];
        segments.push_back(lower(b, a) ? Path64{b, a} : Path64{a, b});
    }
    return segments;
}
