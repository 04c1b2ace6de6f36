// Selection entries of the persistent canvas.
#include "tabs/ShapeDrawDialog.h"

bool ShapeDrawDialog::selectDisplayIds(const std::vector<std::uint64_t>& ids, bool additive) {
    if (canvasMode_ != 0 || viewState_.isMagnifierActive() || gdsIngestState_ == 7) return false;
    if (!host_ || !host_->checkSelectionAvailable().ok) return false;
    if (!ids.empty() && !host_->materializeSelectedShape(ids).ok) return false;
    if (!viewState_.selectByDisplayIds(ids, additive)) return false;
    ++selectionSerial_;
    emit activated(this, DrawDailogUIOperatedEventType::SelectionChanged);
    return true;
}

void ShapeDrawDialog::clearPersistentSelection() {
    if (canvasMode_ != 0 || !host_) return;
    if (selectDisplayIds({}, false)) host_->refreshOverlay();
}
