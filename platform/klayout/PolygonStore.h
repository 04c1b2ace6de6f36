#pragma once

// The polygons of one shape container, packed into one byte array.
//
// A polygon with its points on the heap costs some 130 bytes for an
// L-shape (object, points, allocator overhead, properties id); flat layouts
// hold millions of them. Here a polygon is one record of variable-length
// integers: its properties id, then per contour the point count, the first
// point and the steps from point to point. Steps are mostly small, and a
// contour whose edges alternate horizontal and vertical keeps one number per
// edge and leaves out the last two, which follow from the first point. An
// L-shape takes some 20 bytes.
//
// Records are reached through the start of every 16th record and their
// length prefixes. Contours are stored as the polygon holds them (already
// normalised), so a polygon comes back exactly, point for point.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/Polygon.h"
#include "platform/klayout/Properties.h"

namespace db::detail {

class PolygonStore {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    void push_back(const Polygon& polygon, properties_id_type id);

    // The polygon at i, written into out (whose storage is reused).
    void get(std::size_t i, Polygon& out) const;
    properties_id_type prop_id(std::size_t i) const;
    // The box of the polygon at i (of its hull).
    Box bbox(std::size_t i) const;
    // Appends the box of every polygon, in order.
    void bboxes(std::vector<Box>& out) const;
    // Calls visit(index, box) for every polygon, in order.
    void visit_bboxes(const std::function<void(std::uint32_t, const Box&)>& visit) const;

    // Gives spare capacity back once the container is complete.
    void shrink_to_fit();

private:
    static constexpr std::size_t kGroup = 16;

    const std::uint8_t* record(std::size_t i) const;

    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint64_t> groups_;  // start of record kGroup * k
    std::size_t count_ = 0;
};

}  // namespace db::detail
