/*
 * Keeps loaded shape records in an append-only list with an id lookup per layer, and maintains
 * bounds and counts as records arrive. add updates the list, the lookup, the layer and cell
 * entries and the overall box under one lock, so readers see either none or all of a record. The
 * layer setters work on the same layer entries and may create one before its first record comes.
 * The revision rises with each record added and with each setter call that really changes
 * something.
 */
#include "display_model/RenderShapeIndex.h"

#include <algorithm>
#include <set>

#include "utils/DefaultCellName.h"

namespace {

// Counts one more record into an entry: the first record's box is taken,
// later ones widen it. Boxes are merged as they come; an empty box (min above
// max) is not skipped.
template <typename Entry>
void countInto(Entry& entry, const RenderShapeRecord& record) {
    // The count, not the box, tells whether an entry is new. Merging into the initial zeros would
    // stretch the box to the origin: a first record spanning 50 to 60 would give 0 to 60.
    const bool first = entry.count == 0;
    entry.minX = first ? record.minX : std::min(entry.minX, record.minX);
    entry.minY = first ? record.minY : std::min(entry.minY, record.minY);
    entry.maxX = first ? record.maxX : std::max(entry.maxX, record.maxX);
    entry.maxY = first ? record.maxY : std::max(entry.maxY, record.maxY);
    ++entry.count;
}

// The defaults of RenderLayerInfo (state 1, colour 1, 0, 0) stand for a layer nobody has restyled;
// the setters below test against the same values.
RenderLayerInfo newLayerEntry(std::uint8_t layer) {
    RenderLayerInfo info;
    info.layer = layer;
    return info;
}

}  // namespace

std::pair<std::uint8_t, std::int64_t> RenderShapeRecord::key() const {
    if (binding.isValid()) return {binding.layer, binding.shapeId};
    return {layer, id};
}

void RenderShapeIndex::add(const RenderShapeRecord& record) {
    // The copy and the name defaults are made before locking to keep the lock short. The record's
    // own cell name is filled first because the binding's source cell may take it over.
    RenderShapeRecord copy = record;
    if (copy.cellName.empty()) copy.cellName = defaultCellName();
    if (copy.binding.isValid() && copy.binding.sourceCellName.empty()) copy.binding.sourceCellName = copy.cellName;

    std::lock_guard<std::mutex> lock(mutex);
    // Must be read before the push, or the overall box would never be started from the first
    // record.
    const bool first = records.empty();
    records.push_back(std::move(copy));
    const std::size_t position = records.size() - 1;
    const RenderShapeRecord& stored = records.back();

    const auto [keyLayer, keyId] = stored.key();
    // The lookup holds positions in records, which stay valid as the vector grows. try_emplace
    // leaves an existing key alone, so the earliest record keeps it.
    idsByLayer[keyLayer].try_emplace(keyId, position);

    // Layer statistics follow the record's own layer, not its key's.
    RenderLayerInfo& layerInfo = layers.try_emplace(stored.layer, newLayerEntry(255)).first->second;
    // An entry made earlier by a setter also has count 0; it keeps its colour and state and takes
    // its box from this record.
    if (layerInfo.count == 0) layerInfo.layer = stored.layer;
    countInto(layerInfo, stored);

    RenderCellInfo& cellInfo = cellsByName[stored.cellName];
    if (cellInfo.count == 0) cellInfo.cellName = stored.cellName;
    countInto(cellInfo, stored);

    minX = first ? stored.minX : std::min(minX, stored.minX);
    minY = first ? stored.minY : std::min(minY, stored.minY);
    maxX = first ? stored.maxX : std::max(maxX, stored.maxX);
    maxY = first ? stored.maxY : std::max(maxY, stored.maxY);
    ++revisionCounter;
}

bool RenderShapeIndex::find(std::pair<std::uint8_t, std::int64_t> key, RenderShapeRecord& out) const {
    // add files records under such keys all the same, so they count in the statistics although a
    // lookup refuses them.
    if (key.first >= 128 || key.second < 0) return false;
    std::lock_guard<std::mutex> lock(mutex);
    const auto layerIt = idsByLayer.find(key.first);
    if (layerIt == idsByLayer.end()) return false;
    const auto it = layerIt->second.find(key.second);
    if (it == layerIt->second.end()) return false;
    out = records[it->second];
    return true;
}

bool RenderShapeIndex::isEmpty() const {
    std::lock_guard<std::mutex> lock(mutex);
    return records.empty();
}

std::vector<RenderLayerInfo> RenderShapeIndex::layersInOrder() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<RenderLayerInfo> out;
    std::set<std::uint8_t> listed;
    for (std::uint8_t layer : layerOrder) {
        const auto it = layers.find(layer);
        if (it == layers.end()) continue;
        out.push_back(it->second);
        listed.insert(layer);
    }
    // Layers that appeared after the order was set are picked up here; the map's ordering puts
    // them in ascending number.
    for (const auto& [layer, info] : layers) {
        if (listed.count(layer) == 0) out.push_back(info);
    }
    return out;
}

void RenderShapeIndex::setLayerColor(std::uint8_t layer, double red, double green, double blue) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = layers.find(layer);
    if (it == layers.end()) {
        // Red is what an unknown layer would get anyway, so no entry is made and the revision
        // stays. Another colour creates an entry with count 0, which layersInOrder then lists.
        if (red == 1.0 && green == 0.0 && blue == 0.0) return;
        it = layers.emplace(layer, newLayerEntry(layer)).first;
    } else if (it->second.red == red && it->second.green == green && it->second.blue == blue) {
        // Exact comparison on purpose: a NaN component always counts as a change.
        return;
    }
    it->second.red = red;
    it->second.green = green;
    it->second.blue = blue;
    ++revisionCounter;
}

void RenderShapeIndex::setLayerState(std::uint8_t layer, std::int32_t state) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = layers.find(layer);
    if (it == layers.end()) {
        // State 1 is the default, so setting it on an unknown layer changes nothing.
        if (state == 1) return;
        it = layers.emplace(layer, newLayerEntry(layer)).first;
    } else if (it->second.state == state) {
        return;
    }
    it->second.state = state;
    ++revisionCounter;
}

bool RenderShapeIndex::setLayerOrder(const std::vector<std::uint8_t>& order) {
    std::lock_guard<std::mutex> lock(mutex);
    // Equal size, known layers and no repeats together prove a permutation. With layers 1 and 2,
    // the order {1} fails on size and {1, 1} on the second insert.
    if (order.size() != layers.size()) return false;
    std::set<std::uint8_t> seen;
    for (std::uint8_t layer : order) {
        if (layers.count(layer) == 0 || !seen.insert(layer).second) return false;
    }
    // Repeating the current order succeeds without raising the revision.
    if (order != layerOrder) {
        layerOrder = order;
        ++revisionCounter;
    }
    return true;
}

std::uint64_t RenderShapeIndex::revision() const {
    std::lock_guard<std::mutex> lock(mutex);
    return revisionCounter;
}
