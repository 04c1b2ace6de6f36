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
    const std::string base = name ? name : "";
    std::string unique = base;
    if (byName_.count(unique)) {
        // Resume where the last clash of this name stopped, so many cells of
        // one name cost linear time.
        unsigned long& n = nextSuffix_[base];
        do {
            unique = base + "$" + std::to_string(++n);
        } while (byName_.count(unique));
    }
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
    // Cell boxes bottom-up, with an explicit stack: hierarchies come from
    // files and may be deeper than the call stack allows. A cell met again
    // while it is being computed (a recursive hierarchy) contributes nothing
    // on that path.
    enum : std::uint8_t { Todo, Busy, Done };
    std::vector<std::uint8_t> state(cells_.size(), Todo);
    struct Frame {
        cell_index_type cell;
        std::size_t next;  // next instance to look at
    };
    std::vector<Frame> stack;
    for (cell_index_type root = 0; root < cells_.size(); ++root) {
        if (state[root] != Todo) continue;
        state[root] = Busy;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            const Instances& instances = cells_[f.cell]->instances_;
            if (f.next < instances.size()) {
                const cell_index_type child = instances[f.next++].cell_index();
                if (child < cells_.size() && state[child] == Todo) {
                    state[child] = Busy;
                    stack.push_back({child, 0});  // invalidates f
                }
                continue;
            }
            Cell& c = *cells_[f.cell];
            Box b;
            for (const auto& [layer, shapes] : c.shapes_) b += shapes.bbox();
            for (std::size_t i = 0; i < instances.size(); ++i) {
                const cell_index_type child = instances[i].cell_index();
                if (child < cells_.size() && state[child] == Done) b += instances[i].bbox(cells_[child]->bbox_);
            }
            c.bbox_ = b;
            state[f.cell] = Done;
            stack.pop_back();
        }
    }
    updated_ = true;
}

}  // namespace db
