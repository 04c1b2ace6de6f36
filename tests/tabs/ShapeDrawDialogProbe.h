#pragma once

// Test access to a tab's private members that no public entry sets yet.

#include "tabs/ShapeDrawDialog.h"

struct ShapeDrawDialogProbe {
    static DisplayDocument& document(ShapeDrawDialog& tab) { return tab.document_; }
    static void setIngestState(ShapeDrawDialog& tab, int state) { tab.gdsIngestState_ = state; }
    static RenderShapeIndex& renderIndex(ShapeDrawDialog& tab) { return tab.renderIndex_; }
    static void dropHost(ShapeDrawDialog& tab) { tab.host_.reset(); }
    static void setDocumentKey(ShapeDrawDialog& tab, const QString& key) { tab.documentKey_ = key; }
};

// Document replacement and ingest state.
struct ShapeDrawDialogReplacementProbe {
    static bool& editing(ShapeDrawDialog& tab) { return tab.editing_; }
    static std::optional<PersistentEditSession>& editSession(ShapeDrawDialog& tab) { return tab.editSession_; }
    static const std::optional<::DocumentCheckpoint>& checkpoint(ShapeDrawDialog& tab) {
        return tab.documentCheckpoint_;
    }
};
