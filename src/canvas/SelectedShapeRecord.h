#pragma once

// One selected shape of a layout tab, resolved from the tab's document.
// A default record is "not found" with a default shape and both flags off.
//
// A display shape of a hierarchical layout stands for every place its cell
// is put (its occurrences). A record made from an occurrence the canvas
// picked names that one place: its shape copy carries only that occurrence,
// the occurrence's full instance path and the box where it lies in the top
// cell. A record made from a display id alone names the whole shape.

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "db/TarveloShapes.h"
#include "display_model/DisplayDocument.h"
#include "display_model/DisplayRecords.h"

struct SelectedShapeRecord {
    // The shape was resolved and its cell is visible.
    bool found = false;
    // A copy, so a snapshot never points into a document that changes.
    DisplayShapeId shape;
    // The shape has a database row and is Synced or Dirty.
    bool propertyWriteBack = false;
    // The document has nothing unsynced and the shape is Synced and not a cut result.
    bool persistedSynced = false;
};

// One occurrence of a display shape under the cursor or in a marquee, as the
// canvas resolved it: the source occurrence and its box in the top cell, in
// picometres. Without an occurrence it names the whole shape.
struct PickedOccurrence {
    std::uint64_t displayId = 0;
    std::optional<SourceOccurrence> occurrence;
    std::int64_t minX = 1;
    std::int64_t minY = 1;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;

    friend bool operator==(const PickedOccurrence&, const PickedOccurrence&) = default;
};

// What a record names: its one occurrence and box, or, when its shape copy
// carries several occurrences (or none), the whole shape.
inline PickedOccurrence pickOfRecord(const SelectedShapeRecord& record) {
    PickedOccurrence pick;
    pick.displayId = record.shape.displayId;
    if (record.shape.occurrences.size() == 1) pick.occurrence = record.shape.occurrences.front();
    pick.minX = record.shape.minX;
    pick.minY = record.shape.minY;
    pick.maxX = record.shape.maxX;
    pick.maxY = record.shape.maxY;
    return pick;
}

// What a record names, to be selected again in a document of the same
// shapes once the view state has been rebound: a shape of one occurrence
// that lies where its own box says (a shape of the top cell) is taken whole,
// so that it takes its box from the document again (a save may have moved
// it); a shape placed through an instance keeps its occurrence and the box
// where the placement puts it, since the document's box is the one in its
// own cell.
PickedOccurrence keptPickOfRecord(const DisplayDocument& document, const SelectedShapeRecord& record);

// Orders picks by display id, the whole shape before its occurrences, then by
// occurrence; two picks are equivalent when they name the same shape and the
// same occurrence (the box follows from them).
struct PickedOccurrenceOrder {
    bool operator()(const PickedOccurrence& a, const PickedOccurrence& b) const {
        if (a.displayId != b.displayId) return a.displayId < b.displayId;
        if (a.occurrence.has_value() != b.occurrence.has_value()) return !a.occurrence.has_value();
        if (!a.occurrence) return false;
        const SourceOccurrence& x = *a.occurrence;
        const SourceOccurrence& y = *b.occurrence;
        return std::tie(x.instancePath, x.sourceCellName, x.layer, x.datatype, x.sourceShapeOrdinal) <
               std::tie(y.instancePath, y.sourceCellName, y.layer, y.datatype, y.sourceShapeOrdinal);
    }
};

// The selection keys (database layer and shape id) a record list
// contributes, added to keys: the pairs of found records bound to a database
// shape.
void addSelectionKeys(const std::vector<SelectedShapeRecord>& records, std::set<LayerShapeKey>& keys);

// A shape of the document as a selection record; not found when absent or
// in a hidden cell.
SelectedShapeRecord resolveDisplayShape(const DisplayDocument& document, std::uint64_t displayId);
// One picked occurrence of a shape as a selection record: the shape copied
// without its other occurrences, with the occurrence's instance path and its
// box (the shape's own box when the pick has none); not found when absent or
// in a hidden cell.
SelectedShapeRecord resolvePickedOccurrence(const DisplayDocument& document, const PickedOccurrence& pick,
                                            bool documentUnsynced);
// The selection the picks make in the document: one record per pick (a pick
// without an occurrence takes its whole shape), ordered and unique by
// PickedOccurrenceOrder, and their keys. All or nothing: false, and both
// empty, when a pick is not found. Reads only the document, so it may run on
// any thread.
bool prepareOccurrenceSelection(const DisplayDocument& document, const std::vector<PickedOccurrence>& picks,
                                std::vector<SelectedShapeRecord>& records, std::set<LayerShapeKey>& keys);
