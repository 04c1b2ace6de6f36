#pragma once

// Exact comparison of cut pieces with their source: areas in 128-bit
// integers and the symmetric difference through the clipper adapter, so no
// result depends on vertex order or start point.

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/clipper/Clipper64.h"

namespace piecegeometry {

// An axis-parallel box as a ring.
inline Path64 box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Intersection, union, XOR or difference under the non-zero rule; the adapter
// has no difference, which is the XOR of the subject and its intersection.
inline Paths64 clip(const Paths64& subject, const Paths64& by, ClipType type) {
    if (type == ClipType::Difference) return clip(subject, clip(subject, by, ClipType::Intersection), ClipType::Xor);
    Clipper64 clipper;
    clipper.AddSubject(subject);
    clipper.AddClip(by);
    Paths64 out;
    EXPECT_TRUE(clipper.Execute(type, FillRule::NonZero, out));
    return out;
}

// The sub fields the reverse-tone pass visits in the field [x0, x1) x [y0, y1)
// of w x h sub fields: those over the box of what the field holds of the
// source (the whole field when it holds nothing), each ending where the
// field ends, or one picometre before it along an axis whose last picometre
// lies beyond the layout (emptyLastX, emptyLastY), none past the field's last
// (a field one picometre longer than whole sub fields has no sub field of
// that picometre, unless its sub fields are 1 pm and the picometre is the
// range's own), united.
inline Paths64 reverseToneCells(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t w,
                                std::int64_t h, const Paths64& source, bool emptyLastX = false,
                                bool emptyLastY = false) {
    const Paths64 inside = clip(source, {box(x0, y0, x1, y1)}, ClipType::Intersection);
    std::int64_t minX = x0, minY = y0, maxX = x1, maxY = y1;
    if (!inside.empty()) {
        minX = minY = INT64_MAX;
        maxX = maxY = INT64_MIN;
        for (const Path64& ring : inside) {
            for (const Point64& p : ring) {
                minX = std::min(minX, p.x), minY = std::min(minY, p.y);
                maxX = std::max(maxX, p.x), maxY = std::max(maxY, p.y);
            }
        }
    }
    // The field's last picometre counts for no sub field, but for one of 1 pm
    // where it may hold layout.
    const std::int64_t columns =
        w == 1 && !emptyLastX ? x1 - x0 : std::max<std::int64_t>(1, (x1 - x0 - 1 + w - 1) / w);
    const std::int64_t rows = h == 1 && !emptyLastY ? y1 - y0 : std::max<std::int64_t>(1, (y1 - y0 - 1 + h - 1) / h);
    Paths64 cells;
    for (std::int64_t i = std::min((minX - x0) / w, columns - 1); x0 + i * w < maxX && i < columns; ++i) {
        for (std::int64_t j = std::min((minY - y0) / h, rows - 1); y0 + j * h < maxY && j < rows; ++j) {
            cells.push_back(box(x0 + i * w, y0 + j * h, std::min(x0 + (i + 1) * w, emptyLastX ? x1 - 1 : x1),
                                std::min(y0 + (j + 1) * h, emptyLastY ? y1 - 1 : y1)));
        }
    }
    return clip(cells, {}, ClipType::Union);
}

// Twice the signed area of a ring (closed or not).
inline __int128 doubledArea(const Path64& ring) {
    __int128 sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[(i + 1) % ring.size()];
        sum += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
    }
    return sum;
}

// The even-odd area of rings as outer rings and holes of the clipper's
// orientation: the signed sum is then the area.
inline Paths64 evenOddArea(const Paths64& rings) {
    Clipper64 clipper;
    clipper.AddSubject(rings);
    Paths64 solution;
    clipper.Execute(ClipType::Union, FillRule::EvenOdd, solution);
    return solution;
}

inline __int128 doubledEvenOddArea(const Paths64& rings) {
    __int128 total = 0;
    for (const Path64& ring : evenOddArea(rings)) total += doubledArea(ring);
    return total;
}

// What only one of the two even-odd areas covers.
inline Paths64 symmetricDifference(const Paths64& a, const Paths64& b) {
    Clipper64 clipper;
    clipper.AddSubject(evenOddArea(a));
    clipper.AddClip(evenOddArea(b));
    Paths64 solution;
    clipper.Execute(ClipType::Xor, FillRule::NonZero, solution);
    return solution;
}

// Distance from p to the nearest edge of the rings (closed or not, each
// ring's edges between neighbouring points).
inline double distanceToOutline(const Point64& p, const Paths64& rings) {
    double best = INFINITY;
    for (const Path64& ring : rings) {
        for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
            const double ax = static_cast<double>(ring[i].x), ay = static_cast<double>(ring[i].y);
            const double bx = static_cast<double>(ring[i + 1].x), by = static_cast<double>(ring[i + 1].y);
            const double dx = bx - ax, dy = by - ay;
            double t = dx == 0 && dy == 0 ? 0.0
                                          : ((static_cast<double>(p.x) - ax) * dx + (static_cast<double>(p.y) - ay) * dy) /
                                                (dx * dx + dy * dy);
            t = std::max(0.0, std::min(1.0, t));
            best = std::min(best, std::hypot(static_cast<double>(p.x) - (ax + t * dx),
                                             static_cast<double>(p.y) - (ay + t * dy)));
        }
    }
    return best;
}

}  // namespace piecegeometry
