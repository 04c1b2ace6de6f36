#pragma once

// A cell of a layout: shapes per layer and the instances of other cells.
// Cells are owned by their layout and never move.

#include <cstddef>
#include <map>

#include "platform/klayout/Box.h"
#include "platform/klayout/Instances.h"
#include "platform/klayout/Shapes.h"

namespace db {

class Layout;

class Cell {
public:
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    cell_index_type cell_index() const { return index_; }
    Layout* layout() const { return layout_; }

    // The shapes of a layer, created empty on first use.
    Shapes& shapes(unsigned layer);
    // The shapes of a layer; an empty container for a layer never used here.
    const Shapes& shapes(unsigned layer) const;
    // Layers that hold a shape container in this cell, ascending.
    const std::map<unsigned, Shapes>& layer_shapes() const { return shapes_; }

    Instance insert(const CellInstArray& inst);
    // The instances in insertion order.
    InstanceIterator begin() const { return instances_.begin(); }
    const Instances& instances() const { return instances_; }
    std::size_t cell_instances() const { return instances_.size(); }

    // Box of every shape of the cell and of the cells below it, all layers;
    // computed by Layout::update(), empty before.
    const Box& bbox() const { return bbox_; }

private:
    friend class Layout;
    Cell(Layout* layout, cell_index_type index) : layout_(layout), index_(index) {}

    Layout* layout_;
    cell_index_type index_;
    std::map<unsigned, Shapes> shapes_;
    Instances instances_;
    Box bbox_;
};

}  // namespace db
