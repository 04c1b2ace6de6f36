#pragma once

// A tab with unsaved edits, as the user leaves it after an edit not yet saved:
// a one-shape document and a dirty edit session (through the tabs' test
// probes).

#include <gtest/gtest.h>

#include <optional>

#include "ShapeDrawDialogEditProbe.h"
#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "sidecar/PersistentEditSession.h"
#include "tabs/ShapeDrawDialog.h"

namespace managertest {

inline void makeDirty(ShapeDrawDialog& tab) {
    using E = ShapeDrawDialogEditProbe;
    ShapeDrawDialogProbe::document(tab) = tabtest::makeDocument({{.id = 1, .maxX = 10, .maxY = 10}});
    std::optional<PersistentEditSession>& session = E::session(tab);
    session.emplace(1, tab.displayDocument(), 0);
    ASSERT_TRUE(session->beginEdit());
    ASSERT_TRUE(session->pushEdit(tab.displayDocument()));
    E::editing(tab) = true;
    ASSERT_TRUE(tab.hasUnsavedEdits());
}

inline void makeClean(ShapeDrawDialog& tab) {
    ShapeDrawDialogEditProbe::session(tab).reset();
    ShapeDrawDialogEditProbe::editing(tab) = false;
}

}  // namespace managertest
