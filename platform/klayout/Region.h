#pragma once

// A set of polygons treated as one area (non-zero winding: a point is inside
// when the contours around it wind a non-zero number of times; normalised
// holes wind against their hull and so cut it out).
//
// merge() rewrites the set as disjoint polygons with holes: a contour that
// touches itself is resolved at the touching point, so a keyhole becomes a
// polygon with a hole and two squares meeting at a corner become two
// polygons. Boolean results are merged. Operations that the clipping engine
// cannot complete throw tl::Exception, so a failure never reads as an empty
// area.

#include <cstddef>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/Polygon.h"

namespace db {

class Region {
public:
    using const_iterator = std::vector<Polygon>::const_iterator;

    Region() = default;
    explicit Region(const Polygon& p) { insert(p); }
    explicit Region(const SimplePolygon& p) { insert(p); }
    explicit Region(const Box& b) { insert(b); }

    void insert(const Polygon& p);
    void insert(const SimplePolygon& p);
    void insert(const Box& b) { insert(Polygon(b)); }

    Region& merge();
    Region merged() const;
    bool is_merged() const { return merged_; }

    // Polygons held: as inserted, or after merge() the merged ones.
    std::size_t count() const { return polygons_.size(); }
    bool empty() const { return polygons_.empty(); }
    const_iterator begin() const { return polygons_.begin(); }
    const_iterator end() const { return polygons_.end(); }

    // What exactly one of the two regions covers, merged.
    Region operator^(const Region& other) const;

private:
    std::vector<Polygon> polygons_;
    bool merged_ = true;  // an empty region is merged
};

}  // namespace db
