#pragma once

// Fixtures of the panel tests: the offscreen application, the test friend
// that reaches the panel's busy flags and jobs, and a workspace of layer sets
// the panel lists through the real index.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QProgressDialog>
#include <QTableView>

#include <functional>
#include <memory>
#include <string>

#include "GDS/ImportProgressState.h"
#include "WorkspaceFiles.h"
#include "exposure/EdbViewerDocument.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"

namespace managertest {

inline QApplication* app() {
    static int argc = 1;
    static char name[] = "test_manager";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

// Runs the event loop until the condition holds or the time is up.
inline bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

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
