#include "platform/klayout/Layout.h"

#include <cstdint>

namespace db {

bool LayerIterator::at_end() const { return layout_ == nullptr || index_ >= layout_->layers(); }

std::pair<unsigned, const LayerProperties*> LayerIterator::operator*() const {
    return {index_, &layout_->get_properties(index_)};
}

Shapes& Cell::shapes(unsigned layer) { return shapes_.try_emplace(layer, layout_).first->second; }

const Shapes& Cell::shapes(unsigned layer) const {
    static const Shapes empty;
    auto it = shapes_.find(layer);
    return it == shapes_.end() ? empty : it->second;
}

Instance Cell::insert(const CellInstArray& inst) {
    if (layout_) layout_->invalidate();
    return instances_.insert(inst);
}

cell_index_type Layout::add_cell(const char* name) {
    std::string unique = name ? name : "";
    for (unsigned long n = 1; byName_.count(unique); ++n) unique = std::string(name ? name : "") + "$" + std::to_string(n);
    const cell_index_type index = static_cast<cell_index_type>(cells_.size());
    cells_.push_back(std::unique_ptr<Cell>(new Cell(this, index)));
    names_.push_back(unique);
    byName_.emplace(unique, index);
    updated_ = false;
    return index;
}

std::pair<bool, cell_index_type> Layout::cell_by_name(const char* name) const {
    auto it = byName_.find(name ? name : "");
    if (it == byName_.end()) return {false, 0};
    return {true, it->second};
}

unsigned Layout::insert_layer(const LayerProperties& props) {
    layers_.push_back(props);
    return static_cast<unsigned>(layers_.size() - 1);
}

void Layout::update() {
    if (updated_) return;
    for (auto& cell : cells_) {
        for (auto& [layer, shapes] : cell->shapes_) shapes.update();
    }
    // Cell boxes bottom-up. A cell met again while it is being computed (a
    // recursive hierarchy) contributes nothing on that path.
    enum : std::uint8_t { Todo, Busy, Done };
    std::vector<std::uint8_t> state(cells_.size(), Todo);
    auto compute = [&](auto&& self, cell_index_type ci) -> void {
        Cell& c = *cells_[ci];
        state[ci] = Busy;
        Box b;
        for (const auto& [layer, shapes] : c.shapes_) b += shapes.bbox();
        for (InstanceIterator it = c.begin(); !it.at_end(); ++it) {
            const cell_index_type child = it->cell_index();
            if (child >= cells_.size()) continue;
            if (state[child] == Todo) self(self, child);
            if (state[child] == Done) b += it->cell_inst().bbox(cells_[child]->bbox_);
        }
        c.bbox_ = b;
        state[ci] = Done;
    };
    for (cell_index_type ci = 0; ci < cells_.size(); ++ci) {
        if (state[ci] == Todo) compute(compute, ci);
    }
    updated_ = true;
}

}  // namespace db
