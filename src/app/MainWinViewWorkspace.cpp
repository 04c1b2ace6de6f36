// The workspace snapshot the updater carries across an installation (open
// layouts, window geometry and state, active tab, right-panel page), its
// restore, and what keeps an update from being installed right now.
//
// A restore runs in steps: one from restoreWorkspace, then one after every
// EDB load and every layout open it started (the panel's edbOpenFinished and
// openNowFinished, queued). Between steps the pending members hold the rest;
// a close request freezes them.

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMessageBox>
#include <QTabWidget>

#include "app/MainWinView.h"
#include "import/GdsImportCoordinator.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/ShapeDialogOpenCoordinator.h"

namespace {

const QLatin1String kTabs("tabs");
const QLatin1String kGeometry("geometry");
const QLatin1String kWindowState("windowState");
const QLatin1String kActive("active");
const QLatin1String kRightPanel("rightPanel");
const QLatin1String kEdb("edb");
const QLatin1String kDatabase("database");
const QLatin1String kLayout("layout");
const QLatin1String kEdbKeyPrefix("edb:");

// The bytes of a Base64 value; empty when it is missing, not a string or not
// valid Base64, so that nothing is restored from it.
QByteArray decodeBlob(const QJsonValue& value) {
    if (!value.isString()) return {};
    const QByteArray text = value.toString().toLatin1();
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

}  // namespace

QJsonObject MainWinView::captureWorkspace() {
    QJsonArray tabs;
    for (int i = 0; layoutTabWidget != nullptr && i < layoutTabWidget->count(); ++i) {
        const auto* tab = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->widget(i));
        if (tab == nullptr) continue;
        QJsonObject entry;
        if (tab->isEdbSource()) {
            entry.insert(kEdb, tab->documentKey().mid(kEdbKeyPrefix.size()));
        } else {
            entry.insert(kDatabase, tab->viewState().databaseName);
            entry.insert(kLayout, tab->viewState().tableName);
        }
        tabs.append(entry);
    }

    QJsonObject snapshot;
    snapshot.insert(kTabs, tabs);
    snapshot.insert(kGeometry, QString::fromLatin1(saveGeometry().toBase64()));
    snapshot.insert(kWindowState, QString::fromLatin1(saveState(0).toBase64()));
    snapshot.insert(kActive, activeTab ? activeTab->documentKey() : QString());
    snapshot.insert(kRightPanel, rightPanelTabs != nullptr ? rightPanelTabs->currentIndex() : -1);
    return snapshot;
}

void MainWinView::restoreWorkspace(const QJsonObject& snapshot) {
    if (const QByteArray geometry = decodeBlob(snapshot.value(kGeometry)); !geometry.isEmpty()) {
        restoreGeometry(geometry);
    }
    if (const QByteArray state = decodeBlob(snapshot.value(kWindowState)); !state.isEmpty()) {
        restoreState(state, 0);
    }
    const QJsonValue tabs = snapshot.value(kTabs);
    pendingWorkspaceTabs = tabs.isArray() ? tabs.toArray() : QJsonArray();
    pendingActiveKey = snapshot.value(kActive).toString();
    const QJsonValue rightPanel = snapshot.value(kRightPanel);
    pendingRightPanelIndex = rightPanel.isDouble() ? rightPanel.toInt(-1) : -1;
    continueWorkspaceRestore();
}

void MainWinView::continueWorkspaceRestore() {
    if (shutdownRequested) return;
    // The load's own edbOpenFinished (an open's openNowFinished) brings the
    // restore back here.
    if (databaseManager != nullptr && (databaseManager->isEdbLoadRunning() || databaseManager->isOpenNowRunning())) {
        return;
    }

    while (!pendingWorkspaceTabs.isEmpty() && layoutTabCount() < maxLayoutTabs) {
        const QJsonObject entry = pendingWorkspaceTabs.first().toObject();
        pendingWorkspaceTabs.removeFirst();

        const QString edbPath = entry.value(kEdb).toString();
        if (!edbPath.isEmpty()) {
            const QFileInfo info(edbPath);
            if (!info.isFile()) {
                restoreFailures << info.fileName();
                continue;
            }
            openEdbFile(edbPath);
            if (databaseManager != nullptr && databaseManager->isEdbLoadRunning()) return;
            continue;
        }

        const QString database = entry.value(kDatabase).toString();
        const QString layout = entry.value(kLayout).toString();
        if (database.isEmpty() || layout.isEmpty()) continue;
        // The panel's own text is not shown: the final message names the layout.
        QString error;
        if (!openShapeByName(database, layout, &error, 1)) {
            restoreFailures << layout;
            continue;
        }
        if (databaseManager != nullptr && databaseManager->isOpenNowRunning()) return;
    }

    if (!pendingActiveKey.isEmpty()) {
        if (const int index = tabIndexByKey(pendingActiveKey); index >= 0) layoutTabWidget->setCurrentIndex(index);
    }
    if (rightPanelTabs != nullptr && pendingRightPanelIndex >= 0 && pendingRightPanelIndex < rightPanelTabs->count()) {
        rightPanelTabs->setCurrentIndex(pendingRightPanelIndex);
    }
    pendingActiveKey.clear();
    pendingRightPanelIndex = -1;
    // Entries beyond the tab limit are dropped here without a report.
    pendingWorkspaceTabs = QJsonArray();

    if (!restoreFailures.isEmpty()) {
        const QString names = restoreFailures.join(QLatin1Char('\n'));
        restoreFailures.clear();
        QMessageBox::information(this, QStringLiteral("恢复工作区"),
                                 QStringLiteral("以下版图未能重新打开：\n%1").arg(names));
    }
}

QString MainWinView::updateBlockReason() {
    if (shutdownRequested || (databaseManager != nullptr && databaseManager->hasBackgroundWork())) {
        return QStringLiteral("请等待当前任务完成后再安装更新。");
    }
    for (const GdsImportCoordinator* coordinator : findChildren<GdsImportCoordinator*>()) {
        if (coordinator->hasActiveWork()) return QStringLiteral("请等待当前导入任务完成后再安装更新。");
    }
    for (const ShapeDialogOpenCoordinator* coordinator : findChildren<ShapeDialogOpenCoordinator*>()) {
        if (coordinator->isBusy()) return QStringLiteral("请等待当前版图打开后再安装更新。");
    }
    for (int i = 0; layoutTabWidget != nullptr && i < layoutTabWidget->count(); ++i) {
        const auto* tab = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->widget(i));
        if (tab == nullptr) continue;
        if (tab->hasUnsavedEdits()) return QStringLiteral("请先保存或取消未保存的图形编辑。");
        if (tab->isEdbSource()) continue;
        const CanvasViewState& view = tab->viewState();
        if (tab->isGdsIngestPending() || view.databaseName.isEmpty() || view.tableName.isEmpty()) {
            return QStringLiteral("请先入库或关闭当前临时预览。");
        }
    }
    return {};
}
