#pragma once

// Fixtures of the panel tests: the offscreen application, the test friend
// that reaches the panel's busy flags and jobs, and a workspace of layer sets
// the panel lists through the real index.

#include <QFuture>
#include <QFutureWatcher>
#include <QProgressDialog>
#include <QTableView>

#include <memory>
#include <string>

#include "CanvasHostTestSupport.h"
#include "GDS/ImportProgressState.h"
#include "WorkspaceFiles.h"
#include "exposure/EdbViewerDocument.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"

namespace managertest {

// The canvas tests' offscreen application and event-loop spins.
using hosttest::app;
using hosttest::spin;
using hosttest::spinUntil;

}  // namespace managertest

// Stands in for the commands that set the panel's busy flags and start its
// jobs.
struct ShapesManagerUIProbe {
    ShapesManagerUI& panel;

    bool& importStripActive() { return panel.importStripActive; }
    bool& deletionRunning() { return panel.deletionRunning; }
    bool& cutRunning() { return panel.cutRunning; }
    bool& closeAfterCut() { return panel.closeAfterCut; }
    SharedCancelFlag& cutCancelFlag() { return panel.cutCancelFlag; }
    QFuture<ConversionResult>& cutFuture() { return panel.cutFuture; }
    QProgressDialog*& progressDialog() { return panel.progressDialog; }
    QFutureWatcher<EdbViewerLoadResult>*& edbLoadWatcher() { return panel.edbLoadWatcher; }
    SharedCancelFlag& edbLoadCancelFlag() { return panel.edbLoadCancelFlag; }
    GdsImportCoordinator*& importCoordinator() { return panel.importCoordinator; }
    ImportProgressState& importProgress() { return panel.importProgress; }
    QHash<ShapeDrawDialog*, std::shared_ptr<LayoutGeometrySession>>& layoutSessions() { return panel.layoutSessions; }
    QSet<QString>& loadingDocumentKeys() { return panel.loadingDocumentKeys; }
    std::vector<DBIndexEntry>& databaseEntries() { return panel.databaseEntries; }
    GdsDatabaseListModel* model() { return panel.listModel; }
    QTableView* table() { return panel.shapeTable; }
    bool refillingList() const { return panel.refillingList; }
};
