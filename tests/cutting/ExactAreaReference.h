#pragma once

// The comparison's area figures computed independently and exactly, for
// tests: the stored doubles taken as the rationals they are, every edge
// crossing found as a rational point, and the plane cut into vertical slabs
// at every vertex and crossing, where the covered length is linear, so that
// the area of each slab is its width times that length at its middle. Big
// integers throughout; each slab's area enters a sum of 2^-80 pm² units.
// Quadratic in the edges of a cluster of touching rows: small layouts only.

#include <optional>
#include <vector>

namespace exactref {

struct Point {
    double x = 0, y = 0;
};
using Ring = std::vector<Point>;  // closed implicitly or explicitly
using Polygon = std::vector<Ring>;  // the first ring the shell, holes after

struct Box {
    double minX = 0, minY = 0, maxX = 0, maxY = 0;  // the far edges included
};

struct Figures {
    double missing = 0;  // pm²: the source (inside the box) has, the result lacks
    double added = 0;    // pm²: the result has beyond the source inside the box
};

// The rows of one dose, each side united by the non-zero rule.
Figures measure(const std::vector<Polygon>& source, const std::vector<Polygon>& result,
                const std::optional<Box>& box = std::nullopt);

// The polygons of SpatiaLite's AsBinary (WKB) of a Polygon or MultiPolygon.
std::vector<Polygon> polygonsOfWkb(const unsigned char* data, std::size_t size);

}  // namespace exactref
