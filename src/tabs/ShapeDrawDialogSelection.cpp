// Selection entries of the persistent canvas.
#include <algorithm>
#include <utility>

#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/ShapeDrawDialog.h"

bool ShapeDrawDialog::selectDisplayIds(const std::vector<std::uint64_t>& ids, bool additive) {
    if (canvasMode_ != 0 || viewState_.isMagnifierActive() || gdsIngestState_ == 7) return false;
    if (!host_ || !host_->checkSelectionAvailable().ok) return false;
    if (!ids.empty() && !host_->materializeSelectedShape(ids).ok) return false;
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
