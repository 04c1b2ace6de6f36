#include "tabs/ShapePropertySaveTabs.h"

#include <QApplication>
#include <QFileInfo>
#include <QThreadPool>
#include <QVariant>
#include <QWidget>

#include <algorithm>

#include "display/DocumentSyncCopies.h"
#include "exposure/ExposureJobGuard.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapePropertySaveJob.h"
#include "utils/BackgroundPool.h"

namespace {

bool isCutRunningPanel(const QObject* object) {
    return qstrcmp(object->metaObject()->className(), "ShapesManagerUI") == 0 &&
           object->property("cutRunning").toBool();
}

// The database manager panel lives above this library; it is recognised by
// its class name and its read-only "cutRunning" property. A panel shown as a
// window of its own counts as well.
bool cutRunningInAnyPanel() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const QWidget* window : windows) {
        if (isCutRunningPanel(window)) return true;
        const QList<QObject*> descendants = window->findChildren<QObject*>();
        if (std::any_of(descendants.begin(), descendants.end(), isCutRunningPanel)) return true;
    }
    return false;
}

bool everyShapeInConflict(const DisplayDocument& document) {
    const DisplayDocumentSnapshot snapshot = document.snapshot();
    return std::all_of(snapshot.shapes.begin(), snapshot.shapes.end(),
                       [](const DisplayShapeId& shape) { return shape.syncState == ShapeSyncState::Conflict; });
}

}  // namespace

TabSignalBlock::TabSignalBlock(ShapeDrawDialog* tab) : tab_(tab), wasBlocked_(tab->blockSignals(true)) {}

void TabSignalBlock::release() {
    if (tab_) tab_->blockSignals(wasBlocked_);
    tab_ = nullptr;
}

bool recordTabsForSave(const QString& databasePath, const std::map<QString, QPointer<ShapeDrawDialog>>& tabs,
                       std::vector<TabRestoreRecord>& records, QString& message) {
    if (isExposureJobActive()) {
        message = QStringLiteral("正在导出曝光数据，请结束后再保存图形属性。");
        return false;
    }
    if (cutRunningInAnyPanel()) {
        message = QStringLiteral("正在切割，请结束后再保存图形属性。");
        return false;
    }
    const QString canonical = QFileInfo(databasePath).canonicalFilePath();
    if (canonical.isEmpty()) return true;
    if (ShapePropertySaveJob::runningOn(canonical)) {
        message = QStringLiteral("同一数据库有未完成的编辑或加载操作，请先结束该操作。");
        return false;
    }
    for (const auto& [key, entry] : tabs) {
        ShapeDrawDialog* tab = entry.data();
        if (tab == nullptr) continue;
        // A tab listed under two keys is recorded once.
        if (std::any_of(records.begin(), records.end(), [tab](const auto& r) { return r.tab == tab; })) continue;
        if (QFileInfo(tab->displayDatabasePath()).canonicalFilePath() != canonical) continue;
        if (tab->hasUnsavedEdits() || tab->displayDocument().hasUnsyncedItems() || tab->isRefreshFailed()) {
            // Discarding the records built so far unblocks their tabs.
            records.clear();
            message = QStringLiteral("同一数据库有未完成的编辑或加载操作，请先结束该操作。");
            return false;
        }
        TabRestoreRecord record;
        record.tab = tab;
        record.document.emplace(tab->displayDocument());
        const auto current = tab->viewState().selectedShapes();
        for (const SelectedShapeRecord& selected : *current) {
            record.selected.push_back(keptPickOfRecord(tab->displayDocument(), selected));
        }
        record.block = std::make_unique<TabSignalBlock>(tab);
        records.push_back(std::move(record));
    }
    return true;
}

void letGoOfCopy(std::optional<DisplayDocument>& copy, const DisplayDocument& shown) {
    if (!copy) return;
    if (!copy->sharesShapesWith(shown)) {
        auto away = std::make_shared<DisplayDocument>(std::move(*copy));
        backgroundPool().start([away = std::move(away)]() mutable { away.reset(); });
    }
    copy.reset();
}

void putTabBack(TabRestoreRecord& record, bool geometryEdited, QString& message) {
    ShapeDrawDialog& tab = *record.tab;
    if (record.previousDoses) {
        tab.putBackShapeDoses(*record.previousDoses);
        return;
    }
    // Let go of for doses the tab then refused: it changed nothing.
    if (!record.document) return;
    const DisplayDocument& copy = *record.document;
    // Doses alone change no shape: the canvas keeps its layout and its
    // identity index, which describe the copy's shapes as well.
    if (copy.shapesStamp() == tab.displayDocument().shapesStamp()) {
        tab.swapDocumentOfSameShapes(copy);
        return;
    }
    if (!geometryEdited) {
        tab.replaceDocumentWithoutReinstall(copy);
        return;
    }
    QString reason;
    if (tab.bindDocument(copy, &reason, nullptr)) return;
    message += QStringLiteral("；画布恢复失败，请关闭后重新打开：") + reason;
    tab.setAllShapesSyncState(ShapeSyncState::Conflict);
    // The mark goes through the canvas that just refused the document; when
    // it refuses again, the document still has to say that it is stale.
    if (!everyShapeInConflict(tab.displayDocument())) {
        tab.replaceDocumentWithoutReinstall(copyDocumentWithSyncState(tab.displayDocument(), ShapeSyncState::Conflict));
    }
}

void closeTabRecords(std::vector<TabRestoreRecord>& records, bool putBack, bool geometryEdited, QString& message) {
    auto documents = std::make_shared<std::vector<DisplayDocument>>();
    for (TabRestoreRecord& record : records) {
        ShapeDrawDialog* tab = record.tab.data();
        if (tab != nullptr && putBack) putTabBack(record, geometryEdited, message);
        if (record.document) documents->push_back(std::move(*record.document));
        if (tab == nullptr) continue;
        tab->viewState().selectOccurrences(record.selected);
        record.block->release();
        tab->ToUpdate();
        emit tab->displayDocumentChanged();
        emit tab->activated(tab, DrawDailogUIOperatedEventType::SelectionChanged);
    }
    records.clear();
    // A copy may be the last one of a large document.
    backgroundPool().start([documents = std::move(documents)]() mutable { documents.reset(); });
}
