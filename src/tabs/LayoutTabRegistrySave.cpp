// The property save across tabs. Every tab that shows the saved database
// must end up showing what the database holds:
//  1. refuse while an exposure job or a cut runs, or while a tab on the same
//     database has work of its own in flight (nothing changed yet);
//  2. record each such tab (document copy, selected display ids) and block
//     its signals;
//  3. inside the save's transaction invalidate the exposure outputs, then
//     rebuild every recorded tab from the saved rows;
//  4. when the save did not commit after the tabs were touched, put each tab
//     back from its copy (re-bound to the canvas when geometry changed);
//  5. re-select, unblock, refresh and announce every recorded tab.
// GUI thread only; the map is read without the registry lock.

#include <QApplication>
#include <QFileInfo>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <vector>

#include "display/DocumentSyncCopies.h"
#include "display/ShapePropertySave.h"
#include "exposure/ExposureJobGuard.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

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

// Blocks a tab's signals and puts its earlier blocked state back on release,
// unlike QSignalBlocker without touching a tab destroyed meanwhile.
class TabSignalBlock {
public:
    explicit TabSignalBlock(ShapeDrawDialog* tab) : tab_(tab), wasBlocked_(tab->blockSignals(true)) {}
    ~TabSignalBlock() { release(); }
    TabSignalBlock(const TabSignalBlock&) = delete;
    TabSignalBlock& operator=(const TabSignalBlock&) = delete;
    void release() {
        if (tab_) tab_->blockSignals(wasBlocked_);
        tab_ = nullptr;
    }

private:
    QPointer<ShapeDrawDialog> tab_;
    bool wasBlocked_ = false;
};

struct TabRestoreRecord {
    QPointer<ShapeDrawDialog> tab;
    DisplayDocument document;
    // What the selection named: whole shapes or single occurrences.
    std::vector<PickedOccurrence> selected;
    std::unique_ptr<TabSignalBlock> block;
};

bool everyShapeInConflict(const DisplayDocument& document) {
    const DisplayDocumentSnapshot snapshot = document.snapshot();
    return std::all_of(snapshot.shapes.begin(), snapshot.shapes.end(),
                       [](const DisplayShapeId& shape) { return shape.syncState == ShapeSyncState::Conflict; });
}

// Puts a tab back after a save that did not commit; a failed re-bind adds
// its reason to the message and leaves every shape of the tab in Conflict.
void putTabBack(ShapeDrawDialog& tab, const DisplayDocument& copy, bool geometryEdited, QString& message) {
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

}  // namespace

bool LayoutTabRegistry::saveShapeProperties(const QString& databasePath, const std::vector<ShapePropertyEdit>& edits,
                                            QString* message) {
    QString text;
    const auto refuse = [&](const QString& reason) {
        if (message != nullptr) *message = reason;
        return false;
    };
    if (isExposureJobActive()) return refuse(QStringLiteral("正在导出曝光数据，请结束后再保存图形属性。"));
    if (cutRunningInAnyPanel()) return refuse(QStringLiteral("正在切割，请结束后再保存图形属性。"));

    const QString canonical = QFileInfo(databasePath).canonicalFilePath();
    std::vector<TabRestoreRecord> records;
    if (!canonical.isEmpty()) {
        for (const auto& [key, entry] : tabsByKey_) {
            ShapeDrawDialog* tab = entry.data();
            if (tab == nullptr) continue;
            // A tab listed under two keys is recorded once.
            if (std::any_of(records.begin(), records.end(), [tab](const auto& r) { return r.tab == tab; })) continue;
            if (QFileInfo(tab->displayDatabasePath()).canonicalFilePath() != canonical) continue;
            if (tab->hasUnsavedEdits() || tab->displayDocument().hasUnsyncedItems() || tab->isRefreshFailed()) {
                // Discarding the records built so far unblocks their tabs.
                return refuse(QStringLiteral("同一数据库有未完成的编辑或加载操作，请先结束该操作。"));
            }
            TabRestoreRecord record;
            record.tab = tab;
            record.document = tab->displayDocument();
            const auto current = tab->viewState().selectedShapes();
            for (const SelectedShapeRecord& selected : *current) {
                PickedOccurrence pick = pickOfRecord(selected);
                // A shape of one occurrence takes its box from the document
                // again: the save may have moved it.
                const auto shape = tab->displayDocument().shapeMap().find(pick.displayId);
                if (shape != tab->displayDocument().shapeMap().end() && shape->second.occurrences.size() <= 1) {
                    pick.occurrence.reset();
                }
                record.selected.push_back(std::move(pick));
            }
            record.block = std::make_unique<TabSignalBlock>(tab);
            records.push_back(std::move(record));
        }
    }

    bool canvasTouched = false;
    const ShapeCanvasUpdate body = [&](ScopedSpatialiteDb& connection, QString& bodyMessage) {
        if (!ShapeDrawDialog::invalidateExposureOutputsForDoseChange(connection.handle, databasePath, edits,
                                                                     bodyMessage)) {
            return false;
        }
        canvasTouched = true;
        for (const TabRestoreRecord& record : records) {
            if (record.tab && !record.tab->applySavedShapeProperties(connection.handle, edits, bodyMessage)) {
                return false;
            }
        }
        return true;
    };
    const bool saved = ::saveShapeProperties(databasePath, edits, body, text);
    const bool geometryEdited =
        std::any_of(edits.begin(), edits.end(), [](const ShapePropertyEdit& edit) { return edit.geometryEdited; });

    for (TabRestoreRecord& record : records) {
        ShapeDrawDialog* tab = record.tab.data();
        if (tab == nullptr) continue;
        if (!saved && canvasTouched) putTabBack(*tab, record.document, geometryEdited, text);
        tab->viewState().selectOccurrences(record.selected);
        record.block->release();
        tab->ToUpdate();
        emit tab->displayDocumentChanged();
        emit tab->activated(tab, DrawDailogUIOperatedEventType::SelectionChanged);
    }
    records.clear();
    if (!saved && message != nullptr) *message = text;
    return saved;
}
