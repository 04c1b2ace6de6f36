#pragma once

// Moving integer outlines between the shape model and the clipper, and
// cleaning polygons before the trapezoid decomposition. A point type is
// anything with signed 64-bit members x and y and equality (ShapePoint,
// Point64); a closed path repeats its first point as its last.

#include <vector>

#include "platform/clipper/Paths64.h"

// Appends the first point when the path has at least 3 points and does not end
// on it; shorter and already closed paths are left as they are.
template <typename Point>
void closePath(std::vector<Point>& path) {
    if (path.size() >= 3 && !(path.back() == path.front())) {
        const Point first = path.front();
        path.push_back(first);
    }
}

template <typename Point>
std::vector<Point> closedCopy(const std::vector<Point>& path) {
    std::vector<Point> copy = path;
    closePath(copy);
    return copy;
}

template <typename Point>
Path64 toPath64(const std::vector<Point>& contour) {
    Path64 path;
    path.reserve(contour.size());
    for (const Point& p : contour) path.push_back(Point64{p.x, p.y});
    return path;
}

template <typename Point>
Paths64 toPaths64(const std::vector<Point>& contour) {
    return Paths64{toPath64(contour)};
}

Paths64 appendPaths(const Paths64& front, const Paths64& back);

// The simple loops of a path that touches itself at a vertex: the path is cut
// at the first repeated vertex (lowest first index, then lowest second index)
// and both pieces are cut again until no piece repeats a vertex. Every loop
// comes back closed (a single point stays one point). A path handed in closed
// is cut as its ring without the closing copy, so no piece holds one point
// twice in a row.
Paths64 splitAtRepeatedVertices(const Path64& path);
Paths64 splitPathsAtRepeatedVertices(const Paths64& paths);

// Drops every vertex whose cross product with its two neighbours in the input
// is zero (inner points of straight runs, back-tracking spikes); paths of 3
// points or fewer are returned as they are. Prints "第一个点去除" and
// "最后一个点去除" to standard output when the first or last vertex goes.
// Results with points are closed.
Paths64 removeCollinearPoints(const Paths64& paths);

// removeCollinearPoints of splitPathsAtRepeatedVertices.
Paths64 cleanPolygonPaths(const Paths64& paths);
