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
    const __int128 offset = static_cast<__int128>(coordinate) - origin;
    const __int128 index = offset / size;
    return static_cast<std::int64_t>(offset % size == 0 ? index - 1 : index);
}

}  // namespace

std::optional<std::int64_t> boxMinimumSubFieldNumber(double minimum, std::int64_t origin, std::int64_t size) {
    const double offset = minimum - static_cast<double>(origin);
    if (std::isnan(offset) || size == 0) return std::nullopt;
    const double quotient = offset / static_cast<double>(size);
    if (std::isnan(quotient)) return std::nullopt;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    if (quotient <= static_cast<double>(lowest)) return lowest;
    if (quotient >= static_cast<double>(highest)) return highest;
    return static_cast<std::int64_t>(quotient);
}

std::int64_t subFieldIndex(std::int64_t coordinate, std::int64_t origin, std::int64_t size) {
    return static_cast<std::int64_t>((static_cast<__int128>(coordinate) - origin) / size);
}

Path64 subFieldCellRectangle(const CutParameters& grid, std::int64_t column, std::int64_t row) {
    const std::int64_t x0 = cellEdge(grid.MainFieldStartX, column, grid.SubFieldWidth);
    const std::int64_t x1 = cellEdge(grid.MainFieldStartX, column + 1, grid.SubFieldWidth);
    const std::int64_t y0 = cellEdge(grid.MainFieldStartY, row, grid.SubFieldHeight);
    const std::int64_t y1 = cellEdge(grid.MainFieldStartY, row + 1, grid.SubFieldHeight);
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
    const std::int64_t c0 = subFieldIndex(box.minX, grid.MainFieldStartX, grid.SubFieldWidth);
    const std::int64_t r0 = subFieldIndex(box.minY, grid.MainFieldStartY, grid.SubFieldHeight);
    const std::int64_t c1 = lastIndex(box.maxX, grid.MainFieldStartX, grid.SubFieldWidth);
    const std::int64_t r1 = lastIndex(box.maxY, grid.MainFieldStartY, grid.SubFieldHeight);
    for (std::int64_t c = c0; c <= c1; ++c) {
        for (std::int64_t r = r0; r <= r1; ++r) cells.push_back(subFieldCellRectangle(grid, c, r));
    }
    return cells;
}

Paths64 subFieldCellPolygon(const CutParameters& grid, const Point64& point) {
    Path64 cell = subFieldCellRectangle(grid, subFieldIndex(point.x, grid.MainFieldStartX, grid.SubFieldWidth),
                                        subFieldIndex(point.y, grid.MainFieldStartY, grid.SubFieldHeight));
    cell.push_back(cell.front());
    return {cell};
}

Paths64 clipPolygonToRectangle(const Path64& rectangle, const Paths64& paths) {
    Clipper64 clipper;
    clipper.AddClip({rectangle});
    clipper.AddSubject(paths);
    Paths64 pieces;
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
        return closed;
    }
    clipper.AddOpenSubject({path});
    Paths64 lines;
    clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, closed, lines);
    return lines;
}

Paths64 pieceSegments(const Path64& path) {
    const auto lower = [](const Point64& a, const Point64& b) {
        const auto ux = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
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
