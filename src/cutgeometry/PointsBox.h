#pragma once

// The closed box of a list of points: anything with signed 64-bit members x
// and y (ShapePoint, Point64). Pure; any thread.

#include <algorithm>
#include <cstdint>
#include <vector>

struct RingBox {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
};

// The list must not be empty.
template <typename Point>
RingBox boxOf(const std::vector<Point>& points) {
    RingBox box{points.front().x, points.front().y, points.front().x, points.front().y};
    for (const Point& p : points) {
        box.minX = std::min(box.minX, p.x);
        box.maxX = std::max(box.maxX, p.x);
        box.minY = std::min(box.minY, p.y);
        box.maxY = std::max(box.maxY, p.y);
    }
    return box;
}
