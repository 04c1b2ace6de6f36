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
// GUI thread only; the map is read without the registry lock. The same save
// on a worker: ShapePropertySaveJob.

#include <algorithm>
#include <vector>

#include "display/ShapePropertySave.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapePropertySaveJob.h"
#include "tabs/ShapePropertySaveTabs.h"

bool LayoutTabRegistry::saveShapeProperties(const QString& databasePath, const std::vector<ShapePropertyEdit>& edits,
                                            QString* message) {
    QString text;
    std::vector<TabRestoreRecord> records;
    if (!recordTabsForSave(databasePath, tabsByKey_, records, text)) {
        if (message != nullptr) *message = text;
        return false;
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

    closeTabRecords(records, !saved && canvasTouched, geometryEdited, text);
    if (!saved && message != nullptr) *message = text;
    return saved;
}

std::shared_ptr<ShapePropertySaveJob> LayoutTabRegistry::startSaveShapeProperties(
    const QString& databasePath, std::vector<ShapePropertyEdit> edits, std::function<void(int percent)> progress,
    std::function<void(bool saved, const QString& message)> done) {
    QString text;
    std::vector<TabRestoreRecord> records;
    if (!recordTabsForSave(databasePath, tabsByKey_, records, text)) {
        if (done) done(false, text);
        return nullptr;
    }
    return ShapePropertySaveJob::start(databasePath, std::move(edits), std::move(records), std::move(progress),
                                       std::move(done));
}
