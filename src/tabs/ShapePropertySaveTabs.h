#pragma once

// What a property save does to the tabs that show the saved database, shared
// by the synchronous save and the one that runs on a worker: the refusals
// before anything changes, the record kept per tab (document copy, selection,
// signal block), putting a tab back after a save that did not commit, and the
// closing re-select, unblock, refresh and announce. GUI thread only.

#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "canvas/SelectedShapeRecord.h"

class ShapeDrawDialog;
class LayoutTabRegistry;

// Blocks a tab's signals and puts its earlier blocked state back on release,
// unlike QSignalBlocker without touching a tab destroyed meanwhile.
class TabSignalBlock {
public:
    explicit TabSignalBlock(ShapeDrawDialog* tab);
    ~TabSignalBlock() { release(); }
    TabSignalBlock(const TabSignalBlock&) = delete;
    TabSignalBlock& operator=(const TabSignalBlock&) = delete;
    void release();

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
    // The tab took a document that differs in shape values only, without
    // touching its canvas; it is put back the same way.
    bool tookSameShapes = false;
};

// The refusals that come before the save, in their order; on success the
// records of every live tab on the database, signals blocked. tabs is the
// registry's map; on a refusal nothing is left recorded or blocked.
bool recordTabsForSave(const QString& databasePath, const std::map<QString, QPointer<ShapeDrawDialog>>& tabs,
                       std::vector<TabRestoreRecord>& records, QString& message);

// Puts a live recorded tab back after a save that did not commit; a failed
// re-bind adds its reason to the message and leaves every shape of the tab
// in Conflict.
void putTabBack(TabRestoreRecord& record, bool geometryEdited, QString& message);

// Tab by tab: puts it back when putBack is set (see putTabBack), then
// re-selects, unblocks, refreshes and announces it. The records are cleared,
// their documents freed on a worker.
void closeTabRecords(std::vector<TabRestoreRecord>& records, bool putBack, bool geometryEdited, QString& message);
