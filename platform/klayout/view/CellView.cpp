/*
 * Counts live layout handles in one atomic, and resolves the cell a view shows through its handle.
 * An index is stored unchecked and tested against the layout at each use, so one the layout does
 * not accept gives a null cell.
 */
#include "platform/klayout/view/CellView.h"

#include <atomic>

namespace lay {

namespace {
std::atomic<long> liveHandles{0};
}

LayoutHandle::LayoutHandle(db::Layout* layout, const std::string& name) : layout_(layout), name_(name) {
    // A null layout is replaced by an empty one, because layout() dereferences the pointer without
    // a test.
    if (!layout_) layout_ = std::make_unique<db::Layout>();
    liveHandles.fetch_add(1);
}

LayoutHandle::~LayoutHandle() { liveHandles.fetch_sub(1); }

long LayoutHandle::live_handles() { return liveHandles.load(); }

bool CellView::is_valid() const {
    return handle_ && hasCell_ && handle_->layout().is_valid_cell_index(cell_);
}

void CellView::set(LayoutHandle* handle) {
    handle_.set(handle);
    hasCell_ = false;
    cell_ = 0;
}

void CellView::set_cell(cell_index_type index) {
    cell_ = index;
    hasCell_ = true;
}

bool CellView::set_cell_name(const std::string& name) {
    if (!handle_) return false;
    const auto found = handle_->layout().cell_by_name(name);
    if (!found.first) return false;
    set_cell(found.second);
    return true;
}

db::Cell* CellView::cell() const {
    if (!is_valid()) return nullptr;
    return &handle_->layout().cell(cell_);
}

}  // namespace lay
