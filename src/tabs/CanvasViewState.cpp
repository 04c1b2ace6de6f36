/*
 * Holds one tab's selection and view settings, and turns clicks, rectangles and id lists into
 * selections. Each selection method builds its records and keys in local containers, without
 * holding a lock, and hands them to publish, the one place here that replaces the shared pair.
 * Readers lock just long enough to copy the shared pointer or the key set. The by-id and
 * occurrence methods need a bound document and keep the old selection on failure; the legacy ones
 * publish whatever they find, even nothing. The free functions at the end query a document without
 * touching a tab's state.
 */
#include "tabs/CanvasViewState.h"

#include <QThreadPool>

#include <algorithm>
#include <utility>

#include "display/ShapeProperties.h"
#include "utils/BackgroundPool.h"

namespace {

// One shared empty list serves every empty selection, so selectedRecords can be dereferenced
// without a null check.
const CanvasViewState::SharedRecords& noRecords() {
    static const CanvasViewState::SharedRecords empty = std::make_shared<const std::vector<SelectedShapeRecord>>();
    return empty;
}

// A large selection let go of is freed on a worker: a million records take
// long to free.
constexpr std::size_t kFreeAwayFrom = 4096;

// Below the threshold both containers die with the parameters, on the calling thread. One
// container reaching it is enough to send both to the pool.
void releaseAway(CanvasViewState::SharedRecords records, std::set<LayerShapeKey> keys) {
    if (records->size() < kFreeAwayFrom && keys.size() < kFreeAwayFrom) return;
    // Behind a shared pointer, a copy of the task copies a pointer and not the whole set.
    auto keysAway = std::make_shared<std::set<LayerShapeKey>>(std::move(keys));
    backgroundPool().start(
        [records = std::move(records), keysAway = std::move(keysAway)]() mutable {
            // This drops one reference only. If a reader still holds the list, the last holder
            // frees it.
            records.reset();
            keysAway.reset();
        });
}

}  // namespace

CanvasViewState::CanvasViewState(TarveloPaintApdaptInterface* source, MultilayersDesc* layers,
                                 const QString& database, const QString& table)
    : databaseName(database),
      tableName(table),
      layerDesc(layers),
      paintSource(source),
      selectedRecords(noRecords()) {}

// The selection goes with the old document, because its records were resolved there. Null is
// accepted: the by-id and occurrence methods then return false.
void CanvasViewState::bindSourceAndClearSelection(DisplayDocument* document) {
    boundDocument = document;
    publish({}, {});
}

void CanvasViewState::publish(std::set<LayerShapeKey> keys, std::vector<SelectedShapeRecord> records) {
    // keysMutex stays held while the records change, so a reader that takes
    // both locks in order never sees the keys of one selection with the
    // records of another.
    SharedRecords published =
        records.empty() ? noRecords() : std::make_shared<const std::vector<SelectedShapeRecord>>(std::move(records));
    {
        std::lock_guard<std::mutex> keysLock(keysMutex);
        selectionKeys.swap(keys);
        std::lock_guard<std::mutex> recordsLock(recordsMutex);
        selectedRecords.swap(published);
    }
    // The swaps left the old containers in the parameters and locals, so they are released here,
    // after both locks are gone, and readers never wait for that.
    releaseAway(std::move(published), std::move(keys));
}

// Works on a sorted copy without duplicates: 7, 3, 7 becomes 3, 7. An empty list clears the
// selection, or leaves it alone when additive; both return true.
bool CanvasViewState::selectByDisplayIds(const std::vector<std::uint64_t>& ids, bool additive) {
    if (boundDocument == nullptr) return false;
    std::vector<std::uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    std::vector<SelectedShapeRecord> records;
    records.reserve(sorted.size());
    for (std::uint64_t id : sorted) {
        SelectedShapeRecord record = resolveDisplayShape(*boundDocument, id);
        // Leaving before publish is what makes the call all or nothing.
        if (!record.found || record.shape.displayId != id) return false;
        records.push_back(std::move(record));
    }
    if (additive) {
        if (records.empty()) return true;
        // The fresh records go first, so the stable sort keeps them over the
        // older copies of the same shapes.
        std::vector<SelectedShapeRecord> merged = std::move(records);
        const SharedRecords previous = selectedShapes();
        merged.insert(merged.end(), previous->begin(), previous->end());
        std::stable_sort(merged.begin(), merged.end(), [](const SelectedShapeRecord& a, const SelectedShapeRecord& b) {
            return a.shape.displayId < b.shape.displayId;
        });
        // With 2, 5 selected and 5, 9 added, the sort gives 2, new 5, old 5, 9, and unique keeps
        // the first of each run: 2, new 5, 9.
        merged.erase(std::unique(merged.begin(), merged.end(),
                                 [](const SelectedShapeRecord& a, const SelectedShapeRecord& b) {
                                     return a.shape.displayId == b.shape.displayId;
                                 }),
                     merged.end());
        records = std::move(merged);
    }
    std::set<LayerShapeKey> keys;
    // Keys are rebuilt from the records alone, so pairs that an earlier rectangle selection took
    // from the paint source are not carried over.
    addSelectionKeys(records, keys);
    publish(std::move(keys), std::move(records));
    return true;
}

bool CanvasViewState::selectOccurrences(const std::vector<PickedOccurrence>& picks) {
    if (boundDocument == nullptr) return false;
    std::vector<SelectedShapeRecord> records;
    std::set<LayerShapeKey> keys;
    if (!prepareOccurrenceSelection(*boundDocument, picks, records, keys)) return false;
    publish(std::move(keys), std::move(records));
    return true;
}

// Only the presence of a document is checked. The caller must make sure that the tab was not bound
// to another one since the records were prepared.
bool CanvasViewState::takePreparedSelection(std::vector<SelectedShapeRecord> records, std::set<LayerShapeKey> keys) {
    if (boundDocument == nullptr) return false;
    publish(std::move(keys), std::move(records));
    return true;
}

// A miss, or no document, still publishes an empty selection. False therefore means that nothing
// is selected now, not that the old selection was kept.
bool CanvasViewState::setLegacySelectionAt(std::int64_t x, std::int64_t y) {
    std::vector<SelectedShapeRecord> records;
    if (boundDocument != nullptr) {
        SelectedShapeRecord record = pickDisplayShapeAt(*boundDocument, x, y);
        if (record.found) records.push_back(std::move(record));
    }
    // Must be read before records is moved into publish.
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

// Two sources feed one selection: the paint source gives keys, the document gives records, and the
// records' keys are then added to the same set. Either source may be missing, so keys can exist
// without a matching record.
void CanvasViewState::setLegacySelectionInRect(const CanvasPmBox& rect, bool contained) {
    std::set<LayerShapeKey> keys;
    if (paintSource != nullptr) {
        const ShapeBox box{rect.left, rect.bottom, rect.right, rect.top};
        keys = contained ? paintSource->shapesContainedIn(box) : paintSource->shapesIntersecting(box);
    }
    std::vector<SelectedShapeRecord> records;
    // Only an inverted rectangle counts as empty; one of zero width, such as left = right = 5, is
    // still tested.
    const bool rectEmpty = rect.left > rect.right || rect.bottom > rect.top;
    if (boundDocument != nullptr && !rectEmpty) {
        for (const auto& [id, shape] : boundDocument->shapeMap()) {
            if (shape.hasEmptyBox()) continue;
            // Edges count in both modes. A shape spanning 0 to 10 in x meets a rectangle spanning
            // 10 to 20 there, but is not contained in it.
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

std::vector<SelectedShapeRecord> CanvasViewState::selectedShapesSnapshot() const { return *selectedShapes(); }

CanvasViewState::SharedRecords CanvasViewState::selectedShapes() const {
    std::lock_guard<std::mutex> lock(recordsMutex);
    return selectedRecords;
}

std::size_t CanvasViewState::selectionSize() const { return selectedShapes()->size(); }

// Copies the whole set under the lock, unlike selectedShapes, which copies one pointer.
std::set<LayerShapeKey> CanvasViewState::selectionKeysSnapshot() const {
    std::lock_guard<std::mutex> lock(keysMutex);
    return selectionKeys;
}

// highlightBox keeps its last value; only the two flags turn the highlight off.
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

// Changes the main field only. The viewport origin follows when moveViewportToMainField is called
// afterwards, and the viewport size stays as it was.
std::int64_t CanvasViewState::setMainFieldToSourceBounds() {
    ShapeBox box;
    if (paintSource != nullptr) paintSource->bounds(box);
    mainFieldHeight = box.maxY - box.minY;
    mainFieldWidth = box.maxX - box.minX;
    mainFieldStartX = box.minX;
    mainFieldStartY = box.minY;
    return mainFieldHeight;
}

// Stops at the first candidate in a visible cell, even if it fails to resolve, so callers must
// test found.
SelectedShapeRecord pickDisplayShapeAt(const DisplayDocument& document, std::int64_t x, std::int64_t y) {
    for (const DisplayShapeId& candidate : document.shapesNearPoint(x, y)) {
        if (!document.isCellVisible(candidate.cellName)) continue;
        return resolveDisplayShape(document, candidate.displayId);
    }
    return {};
}

// Appends to rows without clearing them. A shape that does not resolve to a row is skipped and its
// error text dropped.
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
