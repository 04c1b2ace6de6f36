#pragma once

// Visits every shape of one layer under a cell, through the whole hierarchy,
// once per occurrence: each array member counts as its own occurrence. For
// every shape it tells the cell it sits in, the accumulated transformation
// from that cell into the start cell, and the instance path leading there.
//
// Order: depth first; a cell's own shapes before those of its instances,
// instances in insertion order, array members in their enumeration order.
// With a region (in the start cell's coordinates) only shapes whose
// transformed bounding box touches it (or, with `overlapping`, overlaps it)
// are visited; subtrees are skipped by their cell boxes when the layout has
// been updated. A cell already on the current path is not entered again, so
// a recursive hierarchy cannot make the walk endless. Instances of cells with
// no shape on the layer anywhere below them are not entered, so a sparse
// layer costs in proportion to the cells that hold it.

#include <vector>

#include "platform/klayout/Layout.h"

namespace db {

class RecursiveShapeIterator {
public:
    RecursiveShapeIterator() = default;
    RecursiveShapeIterator(const Layout& layout, const Cell& cell, unsigned layer, bool overlapping = false);
    RecursiveShapeIterator(const Layout& layout, const Cell& cell, unsigned layer, const Box& region,
                           bool overlapping = false);

    bool at_end() const { return stack_.empty(); }
    void next();
    RecursiveShapeIterator& operator++() {
        next();
        return *this;
    }

    const Shape& shape() const { return shape_; }
    const Shape& operator*() const { return shape_; }
    const Shape* operator->() const { return &shape_; }

    // The cell holding the current shape.
    cell_index_type cell_index() const { return stack_.back().cell->cell_index(); }
    const Cell* cell() const { return stack_.back().cell; }
    // From the current cell's coordinates into the start cell's.
    const ICplxTrans& trans() const { return stack_.back().trans; }
    // The instances from the start cell down to the current cell, top first.
    const std::vector<InstElement>& path() const { return path_; }

    const Layout* layout() const { return layout_; }
    const Cell* top_cell() const { return top_; }
    unsigned layer() const { return layer_; }

private:
    struct Frame {
        const Cell* cell = nullptr;
        ICplxTrans trans;
        ShapeIterator shapes;
        bool shapesPending = true;
        InstanceIterator inst;
        CellInstArray::iterator member;
        bool memberActive = false;
    };

    void start();
    void summarise();
    void push(const Cell& cell, const ICplxTrans& trans);
    bool accepts(const Shape& shape, const ICplxTrans& trans) const;
    void settle();

    const Layout* layout_ = nullptr;
    const Cell* top_ = nullptr;
    unsigned layer_ = 0;
    bool restricted_ = false;
    bool overlapping_ = false;
    Box region_;
    std::vector<Frame> stack_;
    std::vector<InstElement> path_;
    std::vector<bool> onPath_;  // by cell index: the cell has a frame on the stack
    std::vector<char> barren_;  // by cell index: nothing on the layer anywhere below
    Shape shape_;
};

}  // namespace db
