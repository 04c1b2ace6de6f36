/*
 * Holds what a view shows (cellviews, hidden cells, layer list, hierarchy depth) and drives the
 * canvas that draws it. Setters check their arguments, alter the state and call changed(), which
 * asks the canvas for a redraw; make_render_job copies that state into a job. Layouts are not
 * copied but read in place by the drawing thread, so calls that replace or drop a cellview go
 * through canvas_->content_changed() first. Many commands return early when FaultSwitch::hit
 * answers true for their name.
 */
#include "platform/klayout/view/LayoutViewBase.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <utility>

#include "platform/klayout/Exception.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Reader.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewWidget.h"

namespace lay {

namespace {

// (layer, datatype) pairs of a layout, ascending, numbered layers only.
std::set<std::pair<int, int>> layoutLayers(const db::Layout& layout) {
    std::set<std::pair<int, int>> result;
    for (db::LayerIterator it = layout.begin_layers(); !it.at_end(); ++it) {
        const db::LayerProperties& p = *(*it).second;
        if (p.layer >= 0 && p.datatype >= 0) result.emplace(p.layer, p.datatype);
    }
    return result;
}

// The first cell no other cell places; none for an empty layout.
bool firstTopCell(const db::Layout& layout, db::cell_index_type& out) {
    // Marks the children of each cell, then takes the lowest unmarked index. If 0 places 1 and 1
    // places 2, cell 0 is returned.
    std::vector<bool> placed(layout.cells(), false);
    for (const db::Cell& cell : layout) {
        for (std::size_t i = 0; i < cell.instances().size(); ++i) {
            const db::cell_index_type child = cell.instances()[i].cell_index();
            if (child < placed.size() && child != cell.cell_index()) placed[child] = true;
        }
    }
    for (db::cell_index_type c = 0; c < placed.size(); ++c) {
        if (!placed[c]) {
            out = c;
            return true;
        }
    }
    if (layout.cells() > 0) {
        out = 0;  // every cell placed (a recursive hierarchy): show the first
        return true;
    }
    return false;
}

}  // namespace

LayoutViewBase::LayoutViewBase(LayoutViewWidget* widget, db::Manager* manager, bool editable, Plugin* parent,
                               unsigned int options)
    : Plugin(parent), widget_(widget), manager_(manager), editable_(editable), options_(options) {
    canvas_ = new LayoutCanvas(this, widget);
}

// Stops the drawing first: its thread reads layouts of cellviews_, which are destroyed after this
// body. The canvas is stopped directly, since the view's own stop() may return early through
// FaultSwitch.
LayoutViewBase::~LayoutViewBase() {
    canvas_->stop();
    delete canvas_;
    canvas_ = nullptr;
}

// Callers cast their unsigned indices to int, so 4294967295 arrives as -1 and is refused like
// other negative values.
void LayoutViewBase::checkCellView(int index) const {
    if (index < 0 || index >= static_cast<int>(cellviews_.size())) {
        throw tl::Exception("cellview index " + std::to_string(index) + " is out of range");
    }
}

void LayoutViewBase::checkCell(db::cell_index_type cell, int cv_index) const {
    checkCellView(cv_index);
    const db::Layout* layout = cellviews_[static_cast<std::size_t>(cv_index)].cv.layout();
    if (!layout || !layout->is_valid_cell_index(cell)) {
        throw tl::Exception("cell index " + std::to_string(cell) + " is not a cell of cellview " +
                            std::to_string(cv_index));
    }
}

void LayoutViewBase::changed() {
    if (canvas_) canvas_->redraw();
}

const CellView& LayoutViewBase::cellview(unsigned int index) const {
    checkCellView(static_cast<int>(index));
    return cellviews_[index].cv;
}

// No redraw follows, because make_render_job does not look at active_ and the picture stays the
// same.
void LayoutViewBase::set_active_cellview_index(int index) {
    checkCellView(index);
    active_ = index;
}

void LayoutViewBase::set_layout(const CellView& cv, unsigned int index) {
    if (FaultSwitch::hit("set_layout")) return;
    checkCellView(static_cast<int>(index));
    // The index is checked before this, so a bad one leaves the drawing running. The stop has to
    // come before the assignment below, which lets go of the old cellview.
    canvas_->content_changed();
    CellViewState& s = cellviews_[index];
    s.cv = cv;
    // Cell indices belong to one layout, so the old set would hide unrelated cells in the new one.
    s.hidden.clear();
    changed();
}

unsigned int LayoutViewBase::add_layout(LayoutHandle* handle, bool add_cellview, bool initialize_layers) {
    if (FaultSwitch::hit("add_layout")) return cellviews();
    if (!handle) throw tl::Exception("add_layout needs a layout handle");
    canvas_->content_changed();
    if (!add_cellview) {
        cellviews_.clear();
        list_.clear();
        active_ = -1;
    }
    CellViewState s;
    s.cv.set(handle);
    db::cell_index_type top = 0;
    // A layout without cells gives no top cell, and the cellview is then added with no cell set.
    if (firstTopCell(handle->layout(), top)) s.cv.set_cell(top);
    cellviews_.push_back(std::move(s));
    const int index = static_cast<int>(cellviews_.size()) - 1;
    active_ = index;
    if (initialize_layers) addNodesFor(index, nullptr);
    changed();
    return static_cast<unsigned int>(index);
}

unsigned int LayoutViewBase::load_layout(const std::string& path, bool add_cellview) {
    if (FaultSwitch::hit("load_layout")) return cellviews();
    // The reader fills a layout that the view does not know yet. When reading throws, the
    // unique_ptr frees it, and cellviews, list and drawing are untouched.
    auto layout = std::make_unique<db::Layout>(manager_);
    {
        tl::InputStream stream(path);
        db::Reader reader(stream);
        reader.read(*layout);
    }
    const std::string name = std::filesystem::path(path).filename().string();
    // release() gives up the unique_ptr's hold as the handle takes the pointer. For a path ending
    // in chip/top.gds the handle's name is top.gds.
    return add_layout(new LayoutHandle(layout.release(), name), add_cellview, true);
}

void LayoutViewBase::erase_cellview(unsigned int index) {
    if (FaultSwitch::hit("erase_cellview")) return;
    checkCellView(static_cast<int>(index));
    canvas_->content_changed();
    cellviews_.erase(cellviews_.begin() + index);
    auto& nodes = list_.nodes();
    std::vector<LayerProperties> kept;
    // With cellviews 0, 1 and 2 and index 1 erased, nodes of cellview 1 are dropped, nodes of 2
    // are rewritten to 1, and nodes of 0 or of a negative index are kept as they are.
    for (LayerProperties& p : nodes) {
        ParsedLayerSource src = p.source(true);
        if (src.cv_index() == static_cast<int>(index)) continue;
        if (src.cv_index() > static_cast<int>(index)) {
            src.cv_index(src.cv_index() - 1);
            p.set_source(src);
        }
        kept.push_back(p);
    }
    nodes = std::move(kept);
    // Erasing 1 of three moves an active index 2 to 1; erasing the last of two while it is active
    // moves 1 to 0. An active cellview erased with a later one behind it keeps its index, which
    // then means that next cellview.
    if (cellviews_.empty()) {
        active_ = -1;
    } else if (active_ > static_cast<int>(index) || active_ >= static_cast<int>(cellviews_.size())) {
        active_ -= 1;
    }
    changed();
}

void LayoutViewBase::select_cell(db::cell_index_type cell, int cv_index) {
    if (FaultSwitch::hit("select_cell")) return;
    checkCell(cell, cv_index);
    cellviews_[static_cast<std::size_t>(cv_index)].cv.set_cell(cell);
    active_ = cv_index;
    changed();
}

void LayoutViewBase::show_cell(db::cell_index_type cell, int cv_index) {
    if (FaultSwitch::hit("show_cell")) return;
    checkCell(cell, cv_index);
    if (cellviews_[static_cast<std::size_t>(cv_index)].hidden.erase(cell) != 0) changed();
}

void LayoutViewBase::hide_cell(db::cell_index_type cell, int cv_index) {
    if (FaultSwitch::hit("hide_cell")) return;
    checkCell(cell, cv_index);
    if (cellviews_[static_cast<std::size_t>(cv_index)].hidden.insert(cell).second) changed();
}

bool LayoutViewBase::is_cell_hidden(db::cell_index_type cell, int cv_index) const {
    checkCell(cell, cv_index);
    return cellviews_[static_cast<std::size_t>(cv_index)].hidden.count(cell) != 0;
}

void LayoutViewBase::set_max_hier_levels(int levels) {
    if (FaultSwitch::hit("set_max_hier_levels")) return;
    if (levels == maxLevels_) return;
    // Zero and negative values are stored as well; the renderer then draws the shown cell as a
    // mere frame, since its depth 0 already reaches the limit.
    maxLevels_ = levels;
    changed();
}

const LayerPropertiesList& LayoutViewBase::get_properties(unsigned int index) const {
    if (index >= layer_lists()) throw tl::Exception("layer list index " + std::to_string(index) + " is out of range");
    return list_;
}

const LayerProperties& LayoutViewBase::get_properties(unsigned int index,
                                                      const LayerPropertiesConstIterator& iter) const {
    const LayerPropertiesList& list = get_properties(index);
    // is_null is asked before the iterator's index is used. The comparison with an iterator built
    // on this list at the same index tells whether it belongs here, and at_end refuses the
    // position behind the last node.
    if (iter.is_null() || iter != LayerPropertiesConstIterator(&list, iter.index()) || iter.at_end()) {
        throw tl::Exception("layer iterator does not point at a node of the list");
    }
    return list[iter.index()];
}

void LayoutViewBase::set_properties(unsigned int index, const LayerPropertiesList& list) {
    if (FaultSwitch::hit("set_properties")) return;
    get_properties(index);
    if (list == list_) return;
    list_ = list;
    changed();
}

void LayoutViewBase::set_properties(unsigned int index, const LayerPropertiesConstIterator& iter,
                                    const LayerProperties& props) {
    if (FaultSwitch::hit("set_properties")) return;
    get_properties(index, iter);
    LayerProperties& node = list_[iter.index()];
    if (node == props) return;
    node = props;
    changed();
}

LayerState LayoutViewBase::layer_snapshot() const {
    std::set<ParsedLayerSource> present;
    for (const LayerProperties& p : list_.nodes()) present.insert(p.source(true));
    return LayerState(std::move(present));
}

void LayoutViewBase::addNodesFor(int cv, const LayerState* skip) {
    const db::Layout* layout = cellviews_[static_cast<std::size_t>(cv)].cv.layout();
    if (!layout) return;
    std::set<ParsedLayerSource> present;
    for (const LayerProperties& p : list_.nodes()) present.insert(p.source(true));
    for (const auto& [layer, datatype] : layoutLayers(*layout)) {
        const ParsedLayerSource src(layer, datatype, cv);
        // If the snapshot held 1/0 and 2/0, 2/0 was then deleted and the layout has gained 3/0,
        // add_new_layers adds 3/0 alone, while add_missing_layers, with a null skip, also brings
        // 2/0 back.
        if (present.count(src) || (skip && skip->contains(src))) continue;
        list_.push_back(default_layer_properties(src));
    }
}

void LayoutViewBase::add_new_layers(const LayerState& state) {
    if (FaultSwitch::hit("add_new_layers")) return;
    const std::size_t before = list_.size();
    for (int cv = 0; cv < static_cast<int>(cellviews_.size()); ++cv) addNodesFor(cv, &state);
    if (list_.size() != before) changed();
}

void LayoutViewBase::add_missing_layers() {
    if (FaultSwitch::hit("add_missing_layers")) return;
    const std::size_t before = list_.size();
    for (int cv = 0; cv < static_cast<int>(cellviews_.size()); ++cv) addNodesFor(cv, nullptr);
    if (list_.size() != before) changed();
}

void LayoutViewBase::stop() {
    if (FaultSwitch::hit("stop")) return;
    canvas_->stop();
}

void LayoutViewBase::force_update_content() {
    if (FaultSwitch::hit("force_update_content")) return;
    // Order matters: the drawing is stopped and its cached boxes are dropped, then the layouts are
    // updated, then a redraw starts from the new state.
    canvas_->content_changed();
    update_layouts();
    changed();
}

void LayoutViewBase::redraw() {
    if (FaultSwitch::hit("redraw")) return;
    changed();
}

bool LayoutViewBase::layouts_need_update() const {
    for (const CellViewState& s : cellviews_) {
        if (s.cv.layout() && !s.cv.layout()->is_updated()) return true;
    }
    return false;
}

// Changes the layouts, so the drawing must be stopped before; zoom_fit and force_update_content do
// this through content_changed.
void LayoutViewBase::update_layouts() {
    for (CellViewState& s : cellviews_) {
        if (s.cv.layout()) s.cv.layout()->update();
    }
}

void LayoutViewBase::zoom_fit() {
    if (FaultSwitch::hit("zoom_fit")) return;
    // The cell boxes read below need updated layouts. When they are up to date already, the stop
    // and the loss of the cache are spared.
    if (layouts_need_update()) {
        canvas_->content_changed();
        update_layouts();
    }
    db::DBox fit;
    for (const CellViewState& s : cellviews_) {
        const db::Cell* cell = s.cv.cell();
        if (!cell || cell->bbox().empty()) continue;
        const db::Box& b = cell->bbox();
        const double dbu = s.cv.layout()->dbu();
        // Scaled to micrometres before joining, because cellviews may differ in dbu: a cell box of
        // 1000 by 2000 units at 0.001 adds 1 by 2.
        fit += db::DBox(b.left() * dbu, b.bottom() * dbu, b.right() * dbu, b.top() * dbu);
    }
    if (fit.empty()) {
        canvas_->keep_box();
    } else {
        canvas_->set_box(fit);
    }
}

void LayoutViewBase::zoom_box(const db::DBox& box) {
    if (FaultSwitch::hit("zoom_box")) return;
    if (box.empty() || !std::isfinite(box.left()) || !std::isfinite(box.right()) || !std::isfinite(box.bottom()) ||
        !std::isfinite(box.top())) {
        throw tl::Exception("zoom_box needs a finite, non-empty box");
    }
    canvas_->set_box(box);
}

db::DBox LayoutViewBase::box() const { return canvas_->box(); }

// Fills the cellviews, nodes and depth limit of the job; picture size, transformation and
// background are left to the caller. Layouts go in as bare pointers, so the drawing must end
// before one of them changes.
void LayoutViewBase::make_render_job(detail::RenderJob& job) const {
    job.cellviews.clear();
    job.nodes.clear();
    job.maxHierLevels = maxLevels_;
    // Layout layers per (layer, datatype), per cellview.
    std::vector<std::map<std::pair<int, int>, std::vector<unsigned>>> layers(cellviews_.size());
    for (std::size_t i = 0; i < cellviews_.size(); ++i) {
        const CellViewState& s = cellviews_[i];
        detail::RenderCellView r;
        r.layout = s.cv.layout();
        r.valid = s.cv.is_valid();
        r.cell = s.cv.cell_index();
        r.hidden = s.hidden;
        // Invalid cellviews are pushed as well, so that node.cv can index job.cellviews directly.
        job.cellviews.push_back(std::move(r));
        if (const db::Layout* layout = s.cv.layout()) {
            for (db::LayerIterator it = layout->begin_layers(); !it.at_end(); ++it) {
                const db::LayerProperties& p = *(*it).second;
                // Several layout layers may share a pair: if layers 5 and 9 are both 1/0, the node
                // for 1/0 draws {5, 9}.
                layers[i][{p.layer, p.datatype}].push_back((*it).first);
            }
        }
    }
    for (const LayerProperties& p : list_.nodes()) {
        // Invisible nodes and nodes whose source is not in the layout are left out; the rest keep
        // the list order, in which the renderer paints them.
        if (!p.visible(true)) continue;
        const ParsedLayerSource src = p.source(true);
        if (src.cv_index() < 0 || src.cv_index() >= static_cast<int>(cellviews_.size())) continue;
        auto it = layers[static_cast<std::size_t>(src.cv_index())].find({src.layer(), src.datatype()});
        if (it == layers[static_cast<std::size_t>(src.cv_index())].end()) continue;
        detail::RenderNode node;
        node.cv = src.cv_index();
        node.layers = it->second;
        node.fill = p.fill_color(true);
        node.frame = p.frame_color(true);
        node.pattern = p.dither_pattern(true);
        job.nodes.push_back(std::move(node));
    }
}

void LayoutViewBase::config_changed(const std::string& name, const std::string&) {
    if (name.rfind("grid-", 0) == 0 && canvas_ && canvas_->widget()) canvas_->widget()->update();
}

}  // namespace lay
