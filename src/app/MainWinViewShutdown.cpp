// The window's way out. Closing never cuts a background job off: the first
// close request asks every job to stop, and the window refuses to close,
// visibly and without taking input, until none is busy, retrying by itself.
// The destructor, after the event loop, waits for what is left before any
// widget dies.

#include <QCloseEvent>
#include <QList>
#include <QTimer>

#include "app/MainWinView.h"
#include "app/Ui_MainWinView.h"
#include "import/GdsImportCoordinator.h"
#include "manager/ShapesManagerUI.h"
#include "panels/PropertyToolBox.h"
#include "tabs/ShapeDialogOpenCoordinator.h"

namespace {

const QString kShuttingDownTitle = QStringLiteral("正在退出，等待后台任务和资源回收完成…");
constexpr int kCloseRetryMs = 50;

}  // namespace

// The panel owns the import coordinator and every tab owns its open
// coordinator, so both are looked up afresh among all descendants each time:
// tabs come and go while the window waits.
bool MainWinView::backgroundWorkBusy() const {
    if (databaseManager != nullptr && (databaseManager->isCutRunning() || databaseManager->isEdbLoadRunning())) {
        return true;
    }
    for (const GdsImportCoordinator* imports : findChildren<GdsImportCoordinator*>()) {
        if (imports->hasActiveWork()) return true;
    }
    for (const ShapeDialogOpenCoordinator* opens : findChildren<ShapeDialogOpenCoordinator*>()) {
        if (opens->isBusy()) return true;
    }
    return false;
}

void MainWinView::closeEvent(QCloseEvent* event) {
    // Later requests (the close button again, "退出", a retry) only look
    // again: the cancellations were asked for once.
    if (!shutdownRequested) {
        shutdownRequested = true;
        for (GdsImportCoordinator* imports : findChildren<GdsImportCoordinator*>()) imports->cancelAllTasks();
        for (ShapeDialogOpenCoordinator* opens : findChildren<ShapeDialogOpenCoordinator*>()) opens->cancel();
        if (databaseManager != nullptr) {
            databaseManager->requestCancelCutting();
            databaseManager->requestCancelEdbLoad();
        }
    }

    if (!backgroundWorkBusy()) {
        QMainWindow::closeEvent(event);
        return;
    }

    // The event loop keeps running, so the cancelled jobs can finish and
    // report; the window only waits for them.
    event->ignore();
    setWindowTitle(kShuttingDownTitle);
    setEnabled(false);
    if (closeRetryPending) return;
    closeRetryPending = true;
    QTimer::singleShot(kCloseRetryMs, this, [this] {
        closeRetryPending = false;
        close();
    });
}

// Runs after the event loop. Workers report through queued calls and signals
// into the panel and the tabs, so all of them stop before the first widget
// goes; after that nothing a child emits may reach this half-destroyed
// window.
MainWinView::~MainWinView() {
    for (GdsImportCoordinator* imports : findChildren<GdsImportCoordinator*>()) imports->shutdown();
    for (ShapeDialogOpenCoordinator* opens : findChildren<ShapeDialogOpenCoordinator*>()) opens->cancelAndWait();
    if (databaseManager != nullptr) databaseManager->cancelCuttingAndWait();

    for (QObject* descendant : findChildren<QObject*>()) disconnect(descendant, nullptr, this, nullptr);

    // The selected-shape panel is a member of the toolbox but sits on a page
    // the dock owns: the toolbox must go before the QMainWindow base deletes
    // the pages, or a page would delete it.
    delete toolBox;
    toolBox = nullptr;
}
