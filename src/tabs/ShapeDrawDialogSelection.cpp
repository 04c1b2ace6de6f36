// Selection entries of the persistent canvas.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/klayout/Layout.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// Where the one occurrence of a shape lies in the shown layout: its box in
// its own cell carried through the placements its path names
// ("<top>/<cell>[<index>]..." with ":<member>" inside arrays, as the canvas
// spells them), a unit wider on every side. Nothing when the path does not
// name those placements one by one. Only a hint: the shape is then looked
// for there first.
std::optional<PickedOccurrence> locatedPick(const KLayoutPersistentCanvasHost& host, const DisplayDocument& document,
                                            const DisplayShapeId& shape) {
    if (shape.occurrences.size() != 1 || shape.hasEmptyBox()) return std::nullopt;
    const SourceOccurrence& occurrence = shape.occurrences.front();
    lay::LayoutViewBase* view = host.view();
    if (view == nullptr) return std::nullopt;
    const int active = view->active_cellview_index();
    if (active < 0 || static_cast<unsigned>(active) >= view->cellviews()) return std::nullopt;
    const lay::CellView& cellView = view->cellview(static_cast<unsigned>(active));
    if (!cellView.is_valid() || cellView.cell() == nullptr) return std::nullopt;
    const db::Layout& layout = *cellView.layout();
    const double pmPerUnit = layout.dbu() * 1e6;
    if (!(pmPerUnit > 0.0)) return std::nullopt;

    const std::string_view path(occurrence.instancePath);
    const std::string& top = document.topCellName();
    if (path.substr(0, top.size()) != top) return std::nullopt;
    std::size_t at = top.size();
    const db::Cell* cell = cellView.cell();
    db::ICplxTrans placed;
    constexpr std::uint64_t kMembersAtMost = 1u << 20;
    while (at < path.size()) {
        if (path[at] != '/') return std::nullopt;
        const std::size_t close = path.find(']', at);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view step = path.substr(at + 1, close - at - 1);
        const std::size_t open = step.rfind('[');
        if (open == std::string_view::npos) return std::nullopt;
        const std::string_view name = step.substr(0, open);
        const std::string_view index = step.substr(open + 1);
        const std::size_t colon = index.find(':');
        std::uint64_t position = 0;
        std::uint64_t member = 0;
        const auto number = [](std::string_view text, std::uint64_t& value) {
            if (text.empty() || text.size() > 18) return false;
            value = 0;
            for (const char c : text) {
                if (c < '0' || c > '9') return false;
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
            }
            return true;
        };
        if (!number(index.substr(0, colon), position) ||
            (colon != std::string_view::npos && !number(index.substr(colon + 1), member))) {
            return std::nullopt;
        }
        const db::Instances& instances = cell->instances();
        if (position >= instances.size()) return std::nullopt;
        const db::CellInstArray& array = instances[position];
        if (!layout.is_valid_cell_index(array.cell_index()) ||
            std::string_view(layout.cell_name(array.cell_index())) != name ||
            (array.size() > 1) != (colon != std::string_view::npos) || member >= array.size() ||
            member > kMembersAtMost) {
            return std::nullopt;
        }
        db::CellInstArray::iterator m = array.begin();
        for (std::uint64_t i = 0; i < member && !m.at_end(); ++i) ++m;
        if (m.at_end()) return std::nullopt;
        placed = placed * array.complex_trans(*m);
        cell = &layout.cell(array.cell_index());
        at = close + 1;
    }
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
    const double xs[] = {static_cast<double>(shape.minX), static_cast<double>(shape.maxX)};
    const double ys[] = {static_cast<double>(shape.minY), static_cast<double>(shape.maxY)};
    bool first = true;
    for (const double x : xs) {
        for (const double y : ys) {
            const db::DVector v = placed.apply_linear(db::DVector(x / pmPerUnit, y / pmPerUnit)) + placed.disp();
            minX = first ? v.x() : std::min(minX, v.x());
            minY = first ? v.y() : std::min(minY, v.y());
            maxX = first ? v.x() : std::max(maxX, v.x());
            maxY = first ? v.y() : std::max(maxY, v.y());
            first = false;
        }
    }
    const auto pm = [pmPerUnit](double units) { return units * pmPerUnit; };
    constexpr double kLimit = 9.0e18;
    if (!(std::fabs(pm(minX - 1)) < kLimit && std::fabs(pm(maxX + 1)) < kLimit && std::fabs(pm(minY - 1)) < kLimit &&
          std::fabs(pm(maxY + 1)) < kLimit)) {
        return std::nullopt;
    }
    PickedOccurrence pick;
    pick.displayId = shape.displayId;
    pick.occurrence = occurrence;
    pick.minX = static_cast<std::int64_t>(std::floor(pm(minX - 1)));
    pick.minY = static_cast<std::int64_t>(std::floor(pm(minY - 1)));
    pick.maxX = static_cast<std::int64_t>(std::ceil(pm(maxX + 1)));
    pick.maxY = static_cast<std::int64_t>(std::ceil(pm(maxY + 1)));
    return pick;
}

}  // namespace

bool ShapeDrawDialog::selectDisplayIds(const std::vector<std::uint64_t>& ids, bool additive) {
    if (canvasMode_ != 0 || viewState_.isMagnifierActive() || gdsIngestState_ == 7) return false;
    if (!host_ || !host_->checkSelectionAvailable().ok) return false;
    if (!ids.empty()) {
        // A shape without geometry is materialised from the layout: one shape
        // of one occurrence is looked for where its path places it before
        // the whole layout is walked (millions of occurrences on a macro),
        // and is the same outline wherever it is met.
        std::vector<PickedOccurrence> located;
        if (ids.size() == 1) {
            const auto shape = document_.shapeMap().find(ids.front());
            if (shape != document_.shapeMap().end() && !document_.geometryMap().contains(ids.front())) {
                if (std::optional<PickedOccurrence> pick = locatedPick(*host_, document_, shape->second)) {
                    located.push_back(std::move(*pick));
                }
            }
        }
        if (!host_->materializePickedShapes(ids, located).ok) return false;
    }
    if (!viewState_.selectByDisplayIds(ids, additive)) return false;
    ++selectionSerial_;
    // The edit button follows the selection it would edit.
    updateEditButtons();
    emit activated(this, DrawDailogUIOperatedEventType::SelectionChanged);
    return true;
}

bool ShapeDrawDialog::selectOccurrences(const std::vector<PickedOccurrence>& picks) {
    if (canvasMode_ != 0 || viewState_.isMagnifierActive() || gdsIngestState_ == 7) return false;
    if (!host_ || !host_->checkSelectionAvailable().ok) return false;
    std::vector<std::uint64_t> ids;
    ids.reserve(picks.size());
    for (const PickedOccurrence& pick : picks) ids.push_back(pick.displayId);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!ids.empty() && !host_->materializePickedShapes(ids, picks).ok) return false;
    if (!viewState_.selectOccurrences(picks)) return false;
    ++selectionSerial_;
    // The edit button follows the selection it would edit.
    updateEditButtons();
    emit activated(this, DrawDailogUIOperatedEventType::SelectionChanged);
    return true;
}

// The selection a marquee made on a worker, with the same refusals as
// selectOccurrences; its records and keys are what that would publish.
bool ShapeDrawDialog::takePreparedSelection(PreparedSelection& prepared) {
    if (canvasMode_ != 0 || viewState_.isMagnifierActive() || gdsIngestState_ == 7) return false;
    if (!host_ || !host_->checkSelectionAvailable().ok) return false;
    if (!prepared.picks.empty() && prepared.materialize && !prepared.materialize()) return false;
    if (!viewState_.takePreparedSelection(std::move(prepared.records), std::move(prepared.keys))) return false;
    ++selectionSerial_;
    // The edit button follows the selection it would edit.
    updateEditButtons();
    emit activated(this, DrawDailogUIOperatedEventType::SelectionChanged);
    return true;
}

void ShapeDrawDialog::clearPersistentSelection() {
    if (canvasMode_ != 0 || !host_) return;
    if (selectDisplayIds({}, false)) host_->refreshOverlay();
}

void ShapeDrawDialog::setSelectionAside() {
    selectionAside_.clear();
    if (canvasMode_ != 0 || !host_) return;
    for (const SelectedShapeRecord& record : *viewState_.selectedShapes()) {
        // Display ids do not survive the new document; source occurrences
        // do. A shape that lies where its own box says leaves its box empty:
        // it takes it from the new document, where its row may have moved.
        PickedOccurrence pick = pickOfRecord(record);
        if (!pick.occurrence) continue;
        if (!keptPickOfRecord(document_, record).occurrence) {
            pick.minX = 1;
            pick.maxX = 0;
        }
        selectionAside_.push_back(std::move(pick));
    }
    clearPersistentSelection();
}

void ShapeDrawDialog::restoreSelectionAside() {
    const std::vector<PickedOccurrence> aside = std::exchange(selectionAside_, {});
    if (aside.empty() || canvasMode_ != 0 || !host_ || !host_->checkSelectionAvailable().ok) return;
    const std::shared_ptr<const KLayoutSourceIdentityIndex> index = host_->boundIdentityIndex();
    if (!index || !index->isValid()) return;
    std::vector<PickedOccurrence> picks;
    std::vector<PickedOccurrence> placed;
    for (PickedOccurrence pick : aside) {
        const SourceIdentityLookup found = index->lookup(sourceIdentityKeyOf(*pick.occurrence));
        if (found.status != SourceIdentityStatus::Unique || found.shapeId == 0) continue;
        const std::optional<DisplayShapeId> shape = document_.findShape(found.shapeId);
        if (!shape) continue;
        pick.displayId = found.shapeId;
        if (pick.maxX < pick.minX) {
            pick.minX = shape->minX;
            pick.minY = shape->minY;
            pick.maxX = shape->maxX;
            pick.maxY = shape->maxY;
            picks.push_back(std::move(pick));
        } else {
            placed.push_back(std::move(pick));
        }
    }
    // A placed shape lies where its placement now puts it, not where the
    // box set aside says: the re-read layout may have moved, turned or
    // scaled the placement, or changed the shape.
    if (!placed.empty()) {
        for (PickedOccurrence& pick : host_->placePicks(placed)) picks.push_back(std::move(pick));
    }
    if (!picks.empty() && selectOccurrences(picks)) host_->refreshOverlay();
}

void ShapeDrawDialog::viewportChanged(const CanvasPmBox& box) {
    if (canvasMode_ != 0 || box.isEmpty()) return;
    // Widths beyond the unsigned range cannot occur: both sides are int64.
    viewState_.viewport.originXPm = box.left;
    viewState_.viewport.originYPm = box.bottom;
    viewState_.viewport.widthPm = static_cast<std::uint64_t>(box.right) - static_cast<std::uint64_t>(box.left);
    viewState_.viewport.heightPm = static_cast<std::uint64_t>(box.top) - static_cast<std::uint64_t>(box.bottom);
    emit activated(this, DrawDailogUIOperatedEventType::ViewportChanged);
}
