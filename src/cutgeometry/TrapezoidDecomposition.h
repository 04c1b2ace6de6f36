#pragma once

// The pure half of the trapezoid step: what a piece is (degenerate, a
// triangle) and the coordinate lists and splits that cut a piece that is
// neither a triangle nor a convex quadrilateral into smaller ones. Every test
// is exact: products of coordinate differences are compared in 128 bits.
// Pure functions of their arguments; any thread.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/clipper/Paths64.h"

// a * b == c * d without overflow or rounding.
bool productsEqual(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d);

// The path has no area: at most two points, every point equal to the first,
// or every point on the line through the first two that differ.
bool isDegenerateRing(const Path64& path);

// Three points (or four, the last equal to the first) not on one line.
bool IsTriangle(const Path64& path);

// Every x (y) of every point, ascending, without repeats. slabYs is
// distinctYs, the heights the slab cuts run along.
std::vector<std::int64_t> distinctXs(const Paths64& paths);
std::vector<std::int64_t> distinctYs(const Paths64& paths);
std::vector<std::int64_t> slabYs(const Paths64& paths);
// The same into a vector the caller keeps, so that a pass over many pieces
// allocates none.
void distinctXs(const Paths64& paths, std::vector<std::int64_t>& out);
void distinctYs(const Paths64& paths, std::vector<std::int64_t>& out);

// The ring (its first point maybe repeated at the end) has 3 to 32 points
// within 2^40 of the origin, and no side meets another but its neighbours at
// their shared end, nor turns back along one.
bool simpleRing(const Path64& ring);

// The x where the side from lower to upper (lower.y < upper.y, both within
// 2^40 of the origin) meets height y between them: exact where it is whole,
// else as the clipper rounds it (from the upper end, in doubles, halves away
// from zero), and then rounded is set.
std::int64_t clipperSideX(const Point64& lower, const Point64& upper, std::int64_t y, bool& rounded);

// The clipper's intersection of a simple ring (simpleRing) with the slab of
// its box between two consecutive heights of its vertices (y0 < y1), closed,
// where it is known without clipping: exactly two sides of the ring span the
// slab, and no vertex or side along a height lies inside the piece's lower
// base, nor inside its upper base but where the ring meets it from above.
// The piece is then the triangle or trapezoid between those sides,
// counter-clockwise from its upper right corner; a side meeting a height
// between whole coordinates gives the corner the clipper rounds it to, which
// must not fall on a vertex. False where the slab must be clipped.
bool slabTrapezoid(const Path64& ring, std::int64_t y0, std::int64_t y1, Path64& piece);

// (a[i], a[i + 1]) for every i; none for fewer than two values.
std::vector<std::pair<std::int64_t, std::int64_t>> consecutivePairs(const std::vector<std::int64_t>& levels);

// The path as an even-odd area cut at each of its distinct x values into
// vertical strips over its whole y range, strip by strip from the left; the
// pieces as the clipper gives them, unclosed. A path of many vertices takes
// as many clips: `stop`, when given, is asked before each one, and a true
// answer ends the split with the pieces made so far.
Paths64 splitIntoColumns(const Path64& path, const std::function<bool()>& stop = {});
// The same cut by the grid of its distinct x and y values, column by column
// from the left and bottom to top inside a column.
Paths64 splitIntoCells(const Path64& path, const std::function<bool()>& stop = {});
