/*
 * Keeps one table object per described database and table name in a two-level map and answers the
 * queries of the layout views by visiting it. loadAll calls rebuild to fill the map from the
 * description, then loads the tables one after another and rescales their progress into one total.
 * Counts, bounds and picking go over the map in name order, while firstShape and nextShape follow
 * the layer order of the description and remember their place in currentLayer and visitedLayers.
 * Methods that take tableLock call only helpers that leave it alone, because taking it twice on
 * one thread would deadlock.
 */
#include "db/Multilayers.h"

#include <algorithm>
#include <vector>

#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"

namespace {

// State 1 needs no constant: it equals neither value, so such a table is counted and iterated but
// not picked.
constexpr int kHidden = 2;
constexpr int kEditable = 0;

// addTable hands the layer over as unsigned; the cast back gives the signed number the description
// works with, so -56 goes in as 200 and is compared as -56.
std::int8_t layerOf(const TarveloShapes& table) { return static_cast<std::int8_t>(table.layer); }

std::int64_t millisecondsSince(std::int64_t startNs) { return (tv::os::monotonicNanoseconds() - startNs) / 1'000'000; }

bool isEnd(const TvShapeInterface* shape) { return shape->type() == static_cast<int>(ShapeType::Invalid); }

}  // namespace

// Locking the source is enough: no other thread can reach the object under construction yet.
Multilayers::Multilayers(const Multilayers& other) {
    std::lock_guard<std::mutex> lock(other.tableLock);
    desc = other.desc;
    tables = other.tables;
}

// Visits in map order, by database name and then table name. A visitor cannot stop the walk, so
// those that want the first match must guard their result themselves.
template <typename Visit>
void Multilayers::forEachTable(const Visit& visit) {
    for (auto& [databaseName, inner] : tables) {
        for (auto& [tableName, table] : inner) visit(databaseName, tableName, table);
    }
}

// Display states matter only for mType 0; in another set no table is hidden, and pickable accepts
// each one.
bool Multilayers::hidden(const TarveloShapes& table) const {
    return desc.mType == 0 && desc.layerState(layerOf(table)) == kHidden;
}

bool Multilayers::pickable(const TarveloShapes& table) const {
    return desc.mType != 0 || desc.layerState(layerOf(table)) == kEditable;
}

TarveloShapes* Multilayers::tableNamed(const std::string& databaseName, const std::string& tableName) {
    const auto database = tables.find(databaseName);
    if (database == tables.end()) return nullptr;
    const auto table = database->second.find(tableName);
    return table != database->second.end() ? &table->second : nullptr;
}

TarveloShapes* Multilayers::firstTableOfLayer(std::int8_t layer) {
    TarveloShapes* found = nullptr;
    forEachTable([&](const std::string&, const std::string&, TarveloShapes& table) {
        // The null test keeps the first match when several tables share a layer; later ones are
        // still visited but ignored.
        if (found == nullptr && layerOf(table) == layer) found = &table;
    });
    return found;
}

void Multilayers::report(double value) {
    if (progressTarget != nullptr) progressTarget->percent(value);
}

std::set<LayerShapeKey> Multilayers::pickedKeys(std::set<LayerShapeKey> (TarveloShapes::*query)(const ShapeBox&),
                                                const ShapeBox& box) {
    // Held across the queries of all tables, so the map cannot change under the walk.
    std::lock_guard<std::mutex> lock(tableLock);
    std::set<LayerShapeKey> keys;
    forEachTable([&](const std::string&, const std::string&, TarveloShapes& table) {
        if (!pickable(table)) return;
        const std::set<LayerShapeKey> found = (table.*query)(box);
        // The set drops duplicates: a key found in two tables is returned once.
        keys.insert(found.begin(), found.end());
    });
    return keys;
}

std::set<LayerShapeKey> Multilayers::shapesIntersecting(const ShapeBox& box) {
    return pickedKeys(&TarveloShapes::idsIntersecting, box);
}

std::set<LayerShapeKey> Multilayers::shapesContainedIn(const ShapeBox& box) {
    return pickedKeys(&TarveloShapes::idsContainedIn, box);
}

std::unique_ptr<TvShapeInterface> Multilayers::shapeById(const LayerShapeKey& key) {
    TarveloShapes* table = firstTableOfLayer(key.layer);
    return table != nullptr ? table->shapeById(key) : nullptr;
}

// Takes the lock itself, so a caller must not already hold it. An mType other than 0 or 1 adds
// nothing.
void Multilayers::rebuild() {
    std::lock_guard<std::mutex> lock(tableLock);
    if (desc.mType == 1) {
        const SingleDesc single = desc.singleDesc();
        // A single table has no layer of its own in the description and is filed under layer 0.
        addTable(single.Name, single.tbName, 0);
    } else if (desc.mType == 0) {
        std::vector<LayerDesc> layers;
        desc.layerDescs(layers);
        for (const LayerDesc& layer : layers) addTable(layer.Name, layer.tbName, layer.layer);
    }
}

void Multilayers::addTable(const std::string& databaseName, const std::string& tableName, std::int8_t layer) {
    // try_emplace builds the table object only when the name is new, so a repeated rebuild keeps
    // the objects already there. No lock is taken here; rebuild holds it.
    tables[databaseName].try_emplace(tableName, databaseName, tableName, static_cast<std::uint8_t>(layer));
}

void Multilayers::loadAll() {
    const bool profiling = BaselineProfiler::enabled();
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    rebuild();
    std::uint64_t n = 0;
    for (const auto& [databaseName, inner] : tables) n += inner.size();
    // Four tables get 25 percent each. The test avoids a division by zero when nothing is
    // described.
    if (n > 0) progressSpan = (1.0 / static_cast<double>(n)) * 100.0;
    report(progressBase);
    forEachTable([&](const std::string& databaseName, const std::string& tableName, TarveloShapes& table) {
        // Routes the table's own 0-100 reports to percent, which needs progressBase to stand at
        // the start of this table's share; hence the base moves on only after loadTable returns.
        table.setProgressCallback(static_cast<ProgressCallbackPercents*>(this));
        const std::int64_t tableStartNs = tv::os::monotonicNanoseconds();
        table.loadTable();
        BaselineRecord record;
        record.scope = databaseName;
        record.item = tableName;
        BaselineProfiler::recordIf(profiling, "open.load.layer", millisecondsSince(tableStartNs), record);
        progressBase += progressSpan;
        report(progressBase);
    });
    // Ends on exactly 100 even when the added shares are off by rounding or there was no table at
    // all.
    report(100.0);
    BaselineRecord total;
    total.count = n;
    BaselineProfiler::recordIf(profiling, "open.load.layers_total", millisecondsSince(startNs), total);
}

// With a span of 25 and a base of 50, a table that is half loaded reports 50 * 25 / 100 + 50 =
// 62.5.
void Multilayers::percent(double value) { report(value * progressSpan / 100.0 + progressBase); }

void Multilayers::setViewBound(const ShapeBox& box) {
    std::lock_guard<std::mutex> lock(tableLock);
    forEachTable([&](const std::string&, const std::string&, TarveloShapes& table) { table.setViewBound(box); });
}

// Moves on from currentLayer until a layer yields a shape. Hidden layers, layers without a table
// object and empty tables are passed over.
TvShapeInterface* Multilayers::shapeOfLaterLayer() {
    std::string databaseName;
    std::string tableName;
    for (;;) {
        const std::int8_t layer = desc.nextLayer(currentLayer, databaseName, tableName);
        if (layer == -1 || visitedLayers.test(static_cast<std::uint8_t>(layer))) {
            // Makes the end final: nextShape then returns the end marker until firstShape starts
            // again.
            currentLayer = -1;
            return TvInvalid::instance();
        }
        // Marked before the layer is examined, so skipped layers count as met too and the loop
        // must end. The unsigned cast keeps the index within the 256 bits, -56 becoming 200.
        visitedLayers.set(static_cast<std::uint8_t>(layer));
        currentLayer = layer;
        if (desc.layerState(layer) == kHidden) continue;
        TarveloShapes* table = tableNamed(databaseName, tableName);
        if (table == nullptr) continue;
        TvShapeInterface* shape = table->firstShape();
        if (isEnd(shape)) continue;
        // Stamps the layer being iterated on the shape before it is handed out; nextShape does the
        // same.
        shape->setLayer(static_cast<std::uint8_t>(currentLayer));
        return shape;
    }
}

TvShapeInterface* Multilayers::firstShape() {
    std::lock_guard<std::mutex> lock(tableLock);
    // Both must be reset before the search: -1 makes it start at the beginning of the description,
    // and old marks would end it too early.
    currentLayer = -1;
    visitedLayers.reset();
    return shapeOfLaterLayer();
}

TvShapeInterface* Multilayers::nextShape() {
    std::lock_guard<std::mutex> lock(tableLock);
    if (currentLayer == -1) return TvInvalid::instance();
    std::string databaseName;
    std::string tableName;
    // The lock is released between calls, so the table is looked up by name each time instead of
    // being kept as a pointer. If it is not found, iteration goes on with the next layer.
    desc.layerNames(currentLayer, databaseName, tableName);
    if (TarveloShapes* table = tableNamed(databaseName, tableName)) {
        TvShapeInterface* shape = table->nextShape();
        if (!isEnd(shape)) {
            shape->setLayer(static_cast<std::uint8_t>(currentLayer));
            return shape;
        }
    }
    return shapeOfLaterLayer();
}

std::int64_t Multilayers::countInView() {
    std::lock_guard<std::mutex> lock(tableLock);
    std::int64_t total = 0;
    forEachTable([&](const std::string&, const std::string&, TarveloShapes& table) {
        if (!hidden(table)) total += table.count();
    });
    return total;
}

std::int64_t Multilayers::countIntersecting(const ShapeBox& box) {
    std::lock_guard<std::mutex> lock(tableLock);
    std::int64_t total = 0;
    forEachTable([&](const std::string&, const std::string&, TarveloShapes& table) {
        if (!hidden(table)) total += table.count(box);
    });
    return total;
}

void Multilayers::bounds(ShapeBox& out) {
    std::lock_guard<std::mutex> lock(tableLock);
    bool first = true;
    forEachTable([&](const std::string&, const std::string&, TarveloShapes& table) {
        if (hidden(table)) return;
        ShapeBox box;
        table.bounds(box);
        // The first table that is not hidden overwrites out, so the caller's old values never
        // widen the result. After that the box only grows: x ranges 0 to 10 and 5 to 20 give 0 to
        // 20.
        if (first) {
            out = box;
            first = false;
            return;
        }
        out.minX = std::min(out.minX, box.minX);
        out.minY = std::min(out.minY, box.minY);
        out.maxX = std::max(out.maxX, box.maxX);
        out.maxY = std::max(out.maxY, box.maxY);
    });
}

TarveloErr Multilayers::error() {
    TarveloErr first = TvErrSuccess;
    forEachTable([&](const std::string&, const std::string&, TarveloShapes& table) {
        if (first == TvErrSuccess) first = table.error;
    });
    return first;
}

void Multilayers::setDose(const LayerShapeKey& key, double dose) {
    if (TarveloShapes* table = firstTableOfLayer(key.layer)) table->updateDose(key, dose);
}

bool Multilayers::setDoseAndExtra(const LayerShapeKey& key, double dose, const std::string& extra) {
    TarveloShapes* table = firstTableOfLayer(key.layer);
    return table != nullptr && table->updateDose(key, dose, extra);
}
