#include "tabs/CanvasViewState.h"

#include <algorithm>
#include <utility>

#include "display/ShapeProperties.h"

CanvasViewState::CanvasViewState(TarveloPaintApdaptInterface* paintSource, MultilayersDesc* layerDesc,
                                 const QString& databaseName, const QString& tableName)
    : databaseName(databaseName), tableName(tableName), layerDesc(layerDesc), paintSource(paintSource) {}

void CanvasViewState::bindSourceAndClearSelection(DisplayDocument* document) {
    boundDocument = document;
    {
        std::lock_guard<std::mutex> keysLock(keysMutex);
        selectionKeys.clear();
    }
    std::lock_guard<std::mutex> recordsLock(recordsMutex);
    selectedRecords.clear();
}

void addSelectionKeys(const std::vector<SelectedShapeRecord>& records, std::set<LayerShapeKey>& keys) {
    for (const SelectedShapeRecord& record : records) {
        if (!record.found) continue;
        // The binding layer is a signed byte in the key: 128..255 are "no layer".
        const auto layer = static_cast<std::int8_t>(record.shape.binding.layer);
        if (layer < 0 || record.shape.binding.shapeId < 0) continue;
        if (record.shape.dbRowId < 0 && record.shape.source != "db") continue;
        keys.insert({layer, record.shape.binding.shapeId});
    }
}

void CanvasViewState::publish(std::set<LayerShapeKey> keys, std::vector<SelectedShapeRecord> records) {
    // keysMutex stays held while the records change, so a reader that takes
    // both locks in order never sees the keys of one selection with the
    // records of another.
    std::lock_guard<std::mutex> keysLock(keysMutex);
    selectionKeys.swap(keys);
    std::lock_guard<std::mutex> recordsLock(recordsMutex);
    selectedRecords.swap(records);
}

bool CanvasViewState::selectByDisplayIds(const std::vector<std::uint64_t>& ids, bool additive) {
    if (boundDocument == nullptr) return false;
    std::vector<std::uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    std::vector<SelectedShapeRecord> records;
    records.reserve(sorted.size());
    for (std::uint64_t id : sorted) {
        SelectedShapeRecord record = resolveDisplayShape(*boundDocument, id);
        if (!record.found || record.shape.displayId != id) return false;
        records.push_back(std::move(record));
    }
    if (additive) {
        if (records.empty()) return true;
        // The fresh records go first, so the stable sort keeps them over the
        // older copies of the same shapes.
        std::vector<SelectedShapeRecord> merged = std::move(records);
        std::vector<SelectedShapeRecord> previous = selectedShapesSnapshot();
        merged.insert(merged.end(), std::make_move_iterator(previous.begin()), std::make_move_iterator(previous.end()));
        std::stable_sort(merged.begin(), merged.end(), [](const SelectedShapeRecord& a, const SelectedShapeRecord& b) {
            return a.shape.displayId < b.shape.displayId;
        });
        merged.erase(std::unique(merged.begin(), merged.end(),
                                 [](const SelectedShapeRecord& a, const SelectedShapeRecord& b) {
                                     return a.shape.displayId == b.shape.displayId;
                                 }),
                     merged.end());
        records = std::move(merged);
    }
    std::set<LayerShapeKey> keys;
    addSelectionKeys(records, keys);
    publish(std::move(keys), std::move(records));
    return true;
}

bool CanvasViewState::selectOccurrences(const std::vector<PickedOccurrence>& picks) {
    if (boundDocument == nullptr) return false;
    std::vector<PickedOccurrence> sorted = picks;
    std::sort(sorted.begin(), sorted.end(), PickedOccurrenceOrder{});
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const PickedOccurrence& a, const PickedOccurrence& b) {
                                 return !PickedOccurrenceOrder{}(a, b) && !PickedOccurrenceOrder{}(b, a);
                             }),
                 sorted.end());
    const bool unsynced = boundDocument->hasUnsyncedItems();
    std::vector<SelectedShapeRecord> records;
    records.reserve(sorted.size());
    for (const PickedOccurrence& pick : sorted) {
        SelectedShapeRecord record = pick.occurrence ? resolvePickedOccurrence(*boundDocument, pick, unsynced)
                                                     : resolveDisplayShape(*boundDocument, pick.displayId);
        if (!record.found || record.shape.displayId != pick.displayId) return false;
        records.push_back(std::move(record));
    }
    std::set<LayerShapeKey> keys;
    addSelectionKeys(records, keys);
    publish(std::move(keys), std::move(records));
    return true;
}

bool CanvasViewState::setLegacySelectionAt(std::int64_t x, std::int64_t y) {
    std::vector<SelectedShapeRecord> records;
    if (boundDocument != nullptr) {
        SelectedShapeRecord record = pickDisplayShapeAt(*boundDocument, x, y);
        if (record.found) records.push_back(std::move(record));
    }
    const bool found = !records.empty();
    std::set<LayerShapeKey> keys;
    addSelectionKeys(records, keys);
    publish(std::move(keys), std::move(records));
    return found;
}

void CanvasViewState::setLegacySelectionContained(const CanvasPmBox& rect) { setLegacySelectionInRect(rect, true); }

void CanvasViewState::setLegacySelectionIntersecting(const CanvasPmBox& rect) {
    setLegacySelectionInRect(rect, false);
}

void CanvasViewState::setLegacySelectionInRect(const CanvasPmBox& rect, bool contained) {
    std::set<LayerShapeKey> keys;
    if (paintSource != nullptr) {
        const ShapeBox box{rect.left, rect.bottom, rect.right, rect.top};
        keys = contained ? paintSource->shapesContainedIn(box) : paintSource->shapesIntersecting(box);
    }
    std::vector<SelectedShapeRecord> records;
    const bool rectEmpty = rect.left > rect.right || rect.bottom > rect.top;
    if (boundDocument != nullptr && !rectEmpty) {
        for (const auto& [id, shape] : boundDocument->shapeMap()) {
            if (shape.hasEmptyBox()) continue;
            const bool hit = contained ? (shape.minX >= rect.left && shape.maxX <= rect.right &&
                                          shape.minY >= rect.bottom && shape.maxY <= rect.top)
                                       : (shape.minX <= rect.right && shape.maxX >= rect.left &&
                                          shape.minY <= rect.top && shape.maxY >= rect.bottom);
            if (!hit || !boundDocument->isCellVisible(shape.cellName)) continue;
            SelectedShapeRecord record = resolveDisplayShape(*boundDocument, id);
            if (record.found) records.push_back(std::move(record));
        }
    }
    addSelectionKeys(records, keys);
    publish(std::move(keys), std::move(records));
}

std::vector<SelectedShapeRecord> CanvasViewState::selectedShapesSnapshot() const {
    std::lock_guard<std::mutex> lock(recordsMutex);
    return selectedRecords;
}

std::set<LayerShapeKey> CanvasViewState::selectionKeysSnapshot() const {
    std::lock_guard<std::mutex> lock(keysMutex);
    return selectionKeys;
}

void CanvasViewState::clearViewMarks() {
    highlightVisible = false;
    highlightActive = false;
    secondMarkFlag = 0;
    secondMarkBox = kEmptyMarkBox;
    secondMarkValue = 0;
}

void CanvasViewState::setHighlightBox(const CanvasPmBox& box) {
    highlightVisible = true;
    highlightActive = true;
    highlightBox = box;
}

void CanvasViewState::resetViewportOrigin() {
    viewport.originXPm = 0;
    viewport.originYPm = 0;
}

void CanvasViewState::moveViewportToMainField() {
    viewport.originXPm = mainFieldStartX;
    viewport.originYPm = mainFieldStartY;
}

std::int64_t CanvasViewState::setMainFieldToSourceBounds() {
    ShapeBox box;
    if (paintSource != nullptr) paintSource->bounds(box);
    mainFieldHeight = box.maxY - box.minY;
    mainFieldWidth = box.maxX - box.minX;
    mainFieldStartX = box.minX;
    mainFieldStartY = box.minY;
    return mainFieldHeight;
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

SelectedShapeRecord resolvePickedOccurrence(const DisplayDocument& document, const PickedOccurrence& pick,
                                            bool documentUnsynced) {
    SelectedShapeRecord record;
    const auto found = document.shapeMap().find(pick.displayId);
    if (found == document.shapeMap().end() || !pick.occurrence) return record;
    const DisplayShapeId& shape = found->second;
    if (!document.isCellVisible(shape.cellName)) return record;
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
    return record;
}

SelectedShapeRecord pickDisplayShapeAt(const DisplayDocument& document, std::int64_t x, std::int64_t y) {
    for (const DisplayShapeId& candidate : document.shapesNearPoint(x, y)) {
        if (!document.isCellVisible(candidate.cellName)) continue;
        return resolveDisplayShape(document, candidate.displayId);
    }
    return {};
}

bool collectShapeInstanceRows(const DisplayDocument& document, sqlite3* connection, std::vector<ShapeInstanceRow>& rows) {
    ShapeRowResolver resolver(connection);
    for (const auto& [id, shape] : document.shapeMap()) {
        ShapeRowKey key;
        QString error;
        if (!resolver.resolve(shape, key, error)) continue;
        rows.push_back({key.tableName, key.rowId, id});
    }
    return true;
}
