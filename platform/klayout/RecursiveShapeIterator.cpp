/*
 * Walks the cell hierarchy with an explicit stack of frames, halting at one shape at a time.
 * Construction marks the cells with nothing on the layer, pushes the start cell and calls
 * settle(), which runs the walk until a shape is accepted or the stack is empty. next() steps the
 * top frame's shape iterator and settles again. While the walk lasts, path_ has one entry fewer
 * than stack_, since no instance leads to the start cell. Layout and start cell are held by
 * pointer and must outlive the iterator.
 */
#include "platform/klayout/RecursiveShapeIterator.h"

namespace db {

RecursiveShapeIterator::RecursiveShapeIterator(const Layout& layout, const Cell& cell, unsigned layer,
                                               bool overlapping)
    : layout_(&layout), top_(&cell), layer_(layer), overlapping_(overlapping) {
    start();
}

RecursiveShapeIterator::RecursiveShapeIterator(const Layout& layout, const Cell& cell, unsigned layer,
                                               const Box& region, bool overlapping)
    : layout_(&layout), top_(&cell), layer_(layer), restricted_(true), overlapping_(overlapping), region_(region) {
    start();
}

void RecursiveShapeIterator::start() {
    // An empty region leaves the stack empty, so at_end() holds from the start.
    if (restricted_ && region_.empty()) return;
    onPath_.assign(layout_->cells(), false);
    summarise();
    push(*top_, ICplxTrans());
    settle();
}

void RecursiveShapeIterator::summarise() {
    const std::size_t n = layout_->cells();
    barren_.assign(n, 0);
    const cell_index_type root = top_->cell_index();
    // If the layout does not hold this very cell under its index, barren_ stays all zero: nothing
    // is skipped and the walk is merely slower.
    if (!layout_->is_valid_cell_index(root) || &layout_->cell(root) != top_) return;
    // 0 not seen, 1 on the walk, 2 holds shapes below, 3 barren. A cell met
    // again while on the walk (a recursive hierarchy) counts as holding
    // shapes, so nothing is ever skipped on a guess.
    std::vector<char> state(n, 0);
    struct Visit {
        cell_index_type cell;
        InstanceIterator inst;
        bool any;
    };
    std::vector<Visit> walk;
    const auto enter = [&](cell_index_type c) {
        state[c] = 1;
        const Cell& cell = layout_->cell(c);
        walk.push_back({c, cell.begin(), !cell.shapes(layer_).empty()});
    };
    enter(root);
    // A cell's state is settled only after all its instances. If A places B, B places C and only C
    // has shapes, C becomes 2 and sets any in B, which becomes 2 and sets it in A.
    while (!walk.empty()) {
        Visit& v = walk.back();
        if (v.inst.at_end()) {
            const bool any = v.any;
            state[v.cell] = any ? 2 : 3;
            walk.pop_back();
            if (any && !walk.empty()) walk.back().any = true;
            continue;
        }
        const cell_index_type child = v.inst->cell_index();
        // Stepped before the child is entered, so the walk resumes at the next instance when it
        // comes back here.
        ++v.inst;
        if (!layout_->is_valid_cell_index(child)) continue;
        if (state[child] == 0) {
            enter(child);  // invalidates v
            continue;
        }
        if (state[child] != 3) v.any = true;
    }
    // Cells the walk did not reach keep state 0 and are not marked barren.
    for (std::size_t c = 0; c < n; ++c) barren_[c] = state[c] == 3;
}

void RecursiveShapeIterator::push(const Cell& cell, const ICplxTrans& trans) {
    Frame f;
    f.cell = &cell;
    f.trans = trans;
    const Shapes& shapes = cell.shapes(layer_);
    if (restricted_) {
        // The region in this cell's coordinates, widened by one unit against
        // rounding; accepts() then decides exactly in the start cell's.
        const Box local = region_.transformed(trans.inverted()).enlarged(Vector(1, 1));
        // Touching is enough here even when overlap is asked for: it finds at least every
        // overlapping box, and accepts() drops the rest.
        f.shapes = shapes.begin_touching(local, ShapeIterator::All);
    } else {
        f.shapes = shapes.begin(ShapeIterator::All);
    }
    f.inst = cell.begin();
    stack_.push_back(std::move(f));
    if (cell.cell_index() < onPath_.size()) onPath_[cell.cell_index()] = true;
}

bool RecursiveShapeIterator::accepts(const Shape& shape, const ICplxTrans& trans) const {
    if (!restricted_) return true;
    const Box b = shape.bbox().transformed(trans);
    return overlapping_ ? b.overlaps(region_) : b.touches(region_);
}

// All progress is kept in the frames, so a call resumes where the last one returned: shapes of the
// top frame first, then its instances, member by member.
void RecursiveShapeIterator::settle() {
    while (!stack_.empty()) {
        Frame& f = stack_.back();
        if (f.shapesPending) {
            while (!f.shapes.at_end() && !accepts(*f.shapes, f.trans)) ++f.shapes;
            if (!f.shapes.at_end()) {
                shape_ = *f.shapes;
                return;
            }
            f.shapesPending = false;
        }
        if (!f.memberActive) {
            if (f.inst.at_end()) {
                if (f.cell->cell_index() < onPath_.size()) onPath_[f.cell->cell_index()] = false;
                stack_.pop_back();
                // The start cell's frame has no path entry, so path_ is already empty when that
                // frame goes.
                if (!path_.empty()) path_.pop_back();
                continue;
            }
            const cell_index_type target = f.inst->cell_index();
            // Skips the whole array at once, before any member is enumerated.
            if (target < barren_.size() && barren_[target]) {
                ++f.inst;
                continue;
            }
            f.member = f.inst->cell_inst().begin();
            f.memberActive = true;
        }
        if (f.member.at_end()) {
            ++f.inst;
            f.memberActive = false;
            continue;
        }
        const InstElement element{*f.inst, f.member};
        // Stepped before push(), which may move the frames; the parent then goes on with the next
        // member.
        ++f.member;
        const cell_index_type child = element.inst_ptr.cell_index();
        if (!layout_->is_valid_cell_index(child)) continue;
        if (child < onPath_.size() && onPath_[child]) continue;
        // The member's transformation applies first, then the parent's, so t leads from the child
        // straight into the start cell.
        const ICplxTrans t = f.trans * element.complex_trans();
        const Cell& childCell = layout_->cell(child);
        if (restricted_ && layout_->is_updated()) {
            const Box b = childCell.bbox().transformed(t);
            if (overlapping_ ? !b.overlaps(region_) : !b.touches(region_)) continue;
        }
        path_.push_back(element);
        push(childCell, t);  // invalidates f
    }
    shape_ = Shape();
}

void RecursiveShapeIterator::next() {
    if (stack_.empty()) return;
    // settle() returns as soon as it finds a shape, so the top frame is the one that holds the
    // current shape.
    ++stack_.back().shapes;
    settle();
}

}  // namespace db
