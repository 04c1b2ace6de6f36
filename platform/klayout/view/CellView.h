#pragma once

// What a view shows of one layout: a handle that owns the layout and the
// cell to show from it.
//
// LayoutHandle owns its db::Layout. Handles are shared: every
// LayoutHandleRef (and so every CellView copy) holds one, and the last
// reference to go deletes the handle and with it the layout. A CellView copy
// therefore keeps a layout alive after the view has let it go.

#include <memory>
#include <string>

#include "platform/klayout/Layout.h"
#include "platform/klayout/Object.h"

namespace lay {

class LayoutHandle : public tl::Object {
public:
    // Takes ownership of the layout.
    LayoutHandle(db::Layout* layout, const std::string& name);
    ~LayoutHandle() override;
    LayoutHandle(const LayoutHandle&) = delete;
    LayoutHandle& operator=(const LayoutHandle&) = delete;

    db::Layout& layout() const { return *layout_; }
    const std::string& name() const { return name_; }
    void rename(const std::string& name) { name_ = name; }

    // Handles alive in the process (tests check that layouts are freed).
    static long live_handles();

private:
    std::unique_ptr<db::Layout> layout_;
    std::string name_;
};

class LayoutHandleRef {
public:
    LayoutHandleRef() = default;
    explicit LayoutHandleRef(LayoutHandle* handle) : ref_(handle) {}

    LayoutHandle* get() const { return ref_.get(); }
    LayoutHandle* operator->() const { return ref_.get(); }
    void set(LayoutHandle* handle) { ref_.reset(handle); }
    explicit operator bool() const { return get() != nullptr; }

    friend bool operator==(const LayoutHandleRef& a, const LayoutHandleRef& b) { return a.get() == b.get(); }
    friend bool operator!=(const LayoutHandleRef& a, const LayoutHandleRef& b) { return a.get() != b.get(); }

private:
    tl::shared_ptr<LayoutHandle> ref_;
};

class CellView {
public:
    using cell_index_type = db::cell_index_type;

    CellView() = default;

    // Valid when it has a layout handle and a cell of that layout.
    bool is_valid() const;

    // Shows the layout of the handle; the cell is reset to none.
    void set(LayoutHandle* handle);
    void set_cell(cell_index_type index);
    // The cell of that name; false (and no change) when there is none.
    bool set_cell_name(const std::string& name);
    void reset_cell() { hasCell_ = false; }

    LayoutHandle* handle() const { return handle_.get(); }
    const LayoutHandleRef& handle_ref() const { return handle_; }
    // The handle's layout; null without a handle.
    db::Layout* layout() const { return handle_ ? &handle_->layout() : nullptr; }
    // The shown cell; null when there is none.
    db::Cell* cell() const;
    cell_index_type cell_index() const { return hasCell_ ? cell_ : 0; }
    bool has_cell() const { return hasCell_; }

    friend bool operator==(const CellView& a, const CellView& b) {
        return a.handle_ == b.handle_ && a.hasCell_ == b.hasCell_ && (!a.hasCell_ || a.cell_ == b.cell_);
    }
    friend bool operator!=(const CellView& a, const CellView& b) { return !(a == b); }

private:
    LayoutHandleRef handle_;
    cell_index_type cell_ = 0;
    bool hasCell_ = false;
};

}  // namespace lay
