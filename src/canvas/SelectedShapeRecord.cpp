#include "canvas/SelectedShapeRecord.h"

#include <algorithm>
#include <utility>

void addSelectionKeys(const std::vector<SelectedShapeRecord>& records, std::set<LayerShapeKey>& keys) {
    // Sorted first and added in order: a million keys put into the tree one
    // by one at random places cost a cache miss at every level.
    std::vector<LayerShapeKey> added;
    added.reserve(records.size());
    for (const SelectedShapeRecord& record : records) {
        if (!record.found) continue;
        // The binding layer is a signed byte in the key: 128..255 are "no layer".
        const auto layer = static_cast<std::int8_t>(record.shape.binding.layer);
        if (layer < 0 || record.shape.binding.shapeId < 0) continue;
        if (record.shape.dbRowId < 0 && record.shape.source != "db") continue;
        added.push_back({layer, record.shape.binding.shapeId});
    }
    std::sort(added.begin(), added.end());
    for (const LayerShapeKey& key : added) keys.insert(keys.end(), key);
}

PickedOccurrence keptPickOfRecord(const DisplayDocument& document, const SelectedShapeRecord& record) {
    PickedOccurrence pick = pickOfRecord(record);
    const auto shape = document.shapeMap().find(pick.displayId);
    if (shape != document.shapeMap().end() && shape->second.occurrences.size() <= 1 &&
        shape->second.minX == pick.minX && shape->second.minY == pick.minY && shape->second.maxX == pick.maxX &&
        shape->second.maxY == pick.maxY) {
        pick.occurrence.reset();
    }
    return pick;
}

SelectedShapeRecord resolveDisplayShape(const DisplayDocument& document, std::uint64_t displayId) {
    SelectedShapeRecord record;
    std::optional<DisplayShapeId> shape = document.findShape(displayId);
    if (!shape || !document.isCellVisible(shape->cellName)) return record;
    record.found = true;
    record.shape = std::move(*shape);
    record.propertyWriteBack = record.shape.dbRowId >= 0 && DisplayDocument::matchesKind(record.shape, 7);
    record.persistedSynced = !document.hasUnsyncedItems() && DisplayDocument::matchesKind(record.shape, 8);
    return record;
}

namespace {

// resolvePickedOccurrence into a record made in place (a million records are
// not moved into their list one by one); record is left as made when the
// pick is not found.
void fillPickedOccurrence(const DisplayDocument& document, const PickedOccurrence& pick, bool documentUnsynced,
                          SelectedShapeRecord& record) {
    const auto found = document.shapeMap().find(pick.displayId);
    if (found == document.shapeMap().end() || !pick.occurrence) return;
    const DisplayShapeId& shape = found->second;
    if (!document.isCellVisible(shape.cellName)) return;
    // Field by field: copying the shape whole would copy every occurrence of
    // its cell, which for an arrayed cell is the size of the array.
    DisplayShapeId& copy = record.shape;
    copy.displayId = shape.displayId;
    copy.source = shape.source;
    copy.layer = shape.layer;
    copy.datatype = shape.datatype;
    copy.canvasDatatype = shape.canvasDatatype;
    copy.cellName = shape.cellName;
    copy.instancePath = pick.occurrence->instancePath;
    copy.dbRowId = shape.dbRowId;
    copy.binding = shape.binding;
    const bool placed = pick.minX <= pick.maxX && pick.minY <= pick.maxY;
    copy.minX = placed ? pick.minX : shape.minX;
    copy.minY = placed ? pick.minY : shape.minY;
    copy.maxX = placed ? pick.maxX : shape.maxX;
    copy.maxY = placed ? pick.maxY : shape.maxY;
    copy.syncState = shape.syncState;
    copy.dose = shape.dose;
    copy.extra = shape.extra;
    copy.orgID = shape.orgID;
    copy.groupID = shape.groupID;
    copy.occurrences = {*pick.occurrence};
    record.found = true;
    record.propertyWriteBack = copy.dbRowId >= 0 && DisplayDocument::matchesKind(copy, 7);
    record.persistedSynced = !documentUnsynced && DisplayDocument::matchesKind(copy, 8);
}

}  // namespace

SelectedShapeRecord resolvePickedOccurrence(const DisplayDocument& document, const PickedOccurrence& pick,
                                            bool documentUnsynced) {
    SelectedShapeRecord record;
    fillPickedOccurrence(document, pick, documentUnsynced, record);
    return record;
}

bool prepareOccurrenceSelection(const DisplayDocument& document, const std::vector<PickedOccurrence>& picks,
                                std::vector<SelectedShapeRecord>& records, std::set<LayerShapeKey>& keys) {
    records.clear();
    keys.clear();
    // Ordered through pointers: a million picks are not copied, nor their
    // texts moved about by the sort.
    std::vector<const PickedOccurrence*> sorted;
    sorted.reserve(picks.size());
    for (const PickedOccurrence& pick : picks) sorted.push_back(&pick);
    const auto before = [](const PickedOccurrence* a, const PickedOccurrence* b) { return PickedOccurrenceOrder{}(*a, *b); };
    std::stable_sort(sorted.begin(), sorted.end(), before);
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [&](const PickedOccurrence* a, const PickedOccurrence* b) {
                                 return !before(a, b) && !before(b, a);
                             }),
                 sorted.end());
    const bool unsynced = document.hasUnsyncedItems();
    records.reserve(sorted.size());
    for (const PickedOccurrence* const picked : sorted) {
        const PickedOccurrence& pick = *picked;
        SelectedShapeRecord& record = records.emplace_back();
        if (pick.occurrence) {
            fillPickedOccurrence(document, pick, unsynced, record);
        } else {
            record = resolveDisplayShape(document, pick.displayId);
        }
        if (!record.found || record.shape.displayId != pick.displayId) {
            records.clear();
            return false;
        }
    }
    addSelectionKeys(records, keys);
    return true;
}
