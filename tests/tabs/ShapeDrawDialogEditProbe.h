#pragma once

// Test access to a tab's edit session and hide record. The window offers no GUI
// path that edits a persistent session's working document, so tests stand in
// for it here: they change a shape's dose in the working document and let the
// tab take the result as its own.

#include <optional>

#include "tabs/ShapeDrawDialog.h"

struct ShapeDrawDialogEditProbe {
    static std::optional<PersistentEditSession>& session(ShapeDrawDialog& tab) { return tab.editSession_; }
    static bool& editing(ShapeDrawDialog& tab) { return tab.editing_; }
    static std::int64_t& layoutId(ShapeDrawDialog& tab) { return tab.layoutId_; }
    static QString& sourceSignature(ShapeDrawDialog& tab) { return tab.sourceSignature_; }
    static std::optional<ShapeDrawDialog::HiddenOccurrences>& hidden(ShapeDrawDialog& tab) {
        return tab.hiddenOccurrences_;
    }

    // The dose of one shape of the working document, as one undoable step.
    static bool changeDose(ShapeDrawDialog& tab, std::uint64_t displayId, double dose) {
        if (!tab.editSession_ || tab.editSession_->workingDocument() == nullptr) return false;
        DisplayDocumentSnapshot snapshot = tab.editSession_->workingDocument()->snapshot();
        bool found = false;
        for (DisplayShapeId& shape : snapshot.shapes) {
            if (shape.displayId != displayId) continue;
            shape.dose = dose;
            found = true;
        }
        DisplayDocument edited(snapshot.topCellName);
        if (!found || !edited.restore(snapshot) || !tab.editSession_->pushEdit(edited)) return false;
        tab.syncWorkingDocument();
        tab.updateEditButtons();
        return true;
    }
};
