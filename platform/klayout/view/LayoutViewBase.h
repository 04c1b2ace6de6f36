#pragma once

// The view: the layouts it shows (cellviews), its layer list, hidden cells,
// hierarchy depth, viewport commands and drawing control. It lives on the
// GUI thread; drawing runs on the canvas's thread (LayoutCanvas.h).
//
// Rules the callers rely on:
//  - add_layout / load_layout append a cellview; with add_cellview false
//    every cellview and its layer nodes go first. The new cellview becomes
//    active and shows the layout's first top cell; initialising layers adds
//    one node per (layer, datatype) of its layout, ascending.
//  - set_layout replaces a cellview's content and clears its hidden cells;
//    erase_cellview drops its nodes and moves later cellview indices down.
//  - An index (cellview, cell, layer list, node) out of range throws
//    tl::Exception and changes nothing.
//  - Every getter returns exactly what its setter stored.
//  - Calls that change what a layout shows stop the drawing first, so no
//    layout is read by the drawing thread while it changes or dies.

#include <set>
#include <string>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/Layout.h"
#include "platform/klayout/Manager.h"
#include "platform/klayout/view/CellView.h"
#include "platform/klayout/view/LayerProperties.h"
#include "platform/klayout/view/Plugin.h"
#include "platform/klayout/view/Renderer.h"

namespace lay {

class LayoutCanvas;
class LayoutViewWidget;

class LayoutViewBase : public Plugin {
public:
    LayoutViewBase(LayoutViewWidget* widget, db::Manager* manager, bool editable, Plugin* parent, unsigned int options);
    ~LayoutViewBase() override;

    LayoutViewWidget* widget() const { return widget_; }
    LayoutCanvas* canvas() const { return canvas_; }
    db::Manager* manager() const { return manager_; }
    bool is_editable() const { return editable_; }
    // The option word given at construction, kept as it was.
    unsigned int options() const { return options_; }

    // ---- cellviews
    unsigned int cellviews() const { return static_cast<unsigned int>(cellviews_.size()); }
    const CellView& cellview(unsigned int index) const;
    // -1 when there is no cellview.
    int active_cellview_index() const { return active_; }
    void set_active_cellview_index(int index);
    void set_layout(const CellView& cv, unsigned int index);
    unsigned int add_layout(LayoutHandle* handle, bool add_cellview, bool initialize_layers = true);
    // Reads a GDSII file into a new layout; a reader failure throws
    // tl::Exception with the reader's text and adds nothing.
    unsigned int load_layout(const std::string& path, bool add_cellview);
    void erase_cellview(unsigned int index);

    // ---- cells
    void select_cell(db::cell_index_type cell, int cv_index);
    void show_cell(db::cell_index_type cell, int cv_index);
    void hide_cell(db::cell_index_type cell, int cv_index);
    bool is_cell_hidden(db::cell_index_type cell, int cv_index) const;
    // Cells at this depth (the shown cell has depth 0) and below are drawn
    // as their box frames.
    void set_max_hier_levels(int levels);
    int get_max_hier_levels() const { return maxLevels_; }

    // ---- layer lists (one list; its index is 0)
    unsigned int current_layer_list() const { return 0; }
    unsigned int layer_lists() const { return 1; }
    const LayerPropertiesList& get_properties(unsigned int index) const;
    const LayerPropertiesList& get_properties() const { return list_; }
    const LayerProperties& get_properties(unsigned int index, const LayerPropertiesConstIterator& iter) const;
    void set_properties(unsigned int index, const LayerPropertiesList& list);
    void set_properties(const LayerPropertiesList& list) { set_properties(current_layer_list(), list); }
    void set_properties(unsigned int index, const LayerPropertiesConstIterator& iter, const LayerProperties& props);
    void set_properties(const LayerPropertiesConstIterator& iter, const LayerProperties& props) {
        set_properties(current_layer_list(), iter, props);
    }
    LayerPropertiesConstIterator begin_layers() const { return list_.begin_const_recursive(); }
    LayerPropertiesConstIterator end_layers() const { return list_.end_const_recursive(); }
    // The sources the list holds now.
    LayerState layer_snapshot() const;
    // Nodes for layers of the cellviews that the snapshot did not hold and
    // the list does not hold now.
    void add_new_layers(const LayerState& state);
    // Nodes for every layer of the cellviews that has none.
    void add_missing_layers();

    // ---- drawing and viewport
    void stop();
    // Rebuilds what the drawing derives from the layouts, then redraws.
    void force_update_content();
    void redraw();
    // Fits the shown cells of all cellviews (keeps the box when they are empty).
    void zoom_fit();
    // Micrometres; a non-finite or empty box throws and changes nothing.
    void zoom_box(const db::DBox& box);
    db::DBox box() const;

    // ---- for the canvas
    bool layouts_need_update() const;
    void update_layouts();
    void make_render_job(detail::RenderJob& job) const;

protected:
    void config_changed(const std::string& name, const std::string& value) override;

private:
    struct CellViewState {
        CellView cv;
        std::set<db::cell_index_type> hidden;
    };

    void checkCellView(int index) const;
    void checkCell(db::cell_index_type cell, int cv_index) const;
    void addNodesFor(int cv, const LayerState* skip);
    void changed();

    LayoutViewWidget* widget_;
    db::Manager* manager_;
    bool editable_;
    unsigned int options_;
    LayoutCanvas* canvas_ = nullptr;
    std::vector<CellViewState> cellviews_;
    int active_ = -1;
    LayerPropertiesList list_;
    int maxLevels_ = 2147483647;
};

}  // namespace lay
