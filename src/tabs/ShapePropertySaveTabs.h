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
#include <optional>
#include <utility>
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
    // A copy of the tab's document as the save began, to put it back; let
    // go of before the tab takes saved doses in place (a copy that shared
    // the shapes would have them all copied).
    std::optional<DisplayDocument> document;
    // What the selection named: whole shapes or single occurrences.
    std::vector<PickedOccurrence> selected;
    std::unique_ptr<TabSignalBlock> block;
    // The doses the tab's shapes had before it took saved doses in place:
    // it is put back by them.
    std::optional<std::vector<std::pair<std::uint64_t, double>>> previousDoses;
};

// The refusals that come before the save, in their order; on success the
// records of every live tab on the database, signals blocked. tabs is the
// registry's map; on a refusal nothing is left recorded or blocked.
bool recordTabsForSave(const QString& databasePath, const std::map<QString, QPointer<ShapeDrawDialog>>& tabs,
                       std::vector<TabRestoreRecord>& records, QString& message);

// Lets go of a record's copy of a tab's document (shown): at once while
// the copy shares the shown document's shapes (nothing is freed), on a
// worker otherwise (it may be the last copy of a large content).
void letGoOfCopy(std::optional<DisplayDocument>& copy, const DisplayDocument& shown);

// Puts a live recorded tab back after a save that did not commit; a failed
// re-bind adds its reason to the message and leaves every shape of the tab
// in Conflict.
void putTabBack(TabRestoreRecord& record, bool geometryEdited, QString& message);

// Tab by tab: puts it back when putBack is set (see putTabBack), then
// re-selects, unblocks, refreshes and announces it. The records are cleared,
// their documents freed on a worker.
void closeTabRecords(std::vector<TabRestoreRecord>& records, bool putBack, bool geometryEdited, QString& message);
