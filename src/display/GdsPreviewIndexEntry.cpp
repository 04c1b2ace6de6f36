/*
 * Describes a GDS preview as plain data, along two routes that share gdsEntry and describeLayers.
 * For a native layout, summarizeNativeLayout joins the sidecar's cells with the layout's
 * placements by cell name, and makeGdsPreviewIndexEntry turns that summary into an entry. For a
 * display document, makeGdsDocumentIndexEntry reads layers and bounds straight from it.
 */
#include "display/GdsPreviewIndexEntry.h"

#include <QFileInfo>

#include <map>
#include <set>

#include "GDS/LayoutBusinessSidecar.h"
#include "display/DocumentBounds.h"
#include "platform/klayout/Layout.h"

namespace {

// Keeps the low 8 bits and reads them as signed: layer 200 becomes -56 and layer 300 becomes 44,
// so layers 256 apart share a byte. Table names keep the full number.
std::int8_t layerByte(std::int32_t layer) { return static_cast<std::int8_t>(static_cast<std::uint8_t>(layer)); }

// baseName + "_Layer_" + layer for each layer, added in order with the
// default colour of its low byte. A layer number repeated (another datatype)
// is added again.
void describeLayers(DBIndexEntry& entry, const std::vector<std::int32_t>& layers) {
    for (std::int32_t layer : layers) {
        const std::string table = entry.baseName + "_Layer_" + std::to_string(layer);
        entry.desc.addLayer(layerByte(layer), entry.Name, table);
        entry.desc.setLayerColor(layerByte(layer), defaultLayerColor(static_cast<std::uint8_t>(layer)));
    }
    // Copied after the loop so that multilayers gets the finished description.
    entry.multilayers.desc = entry.desc;
}

DBIndexEntry gdsEntry(const QString& path, const std::string& rootCellName) {
    DBIndexEntry entry;
    entry.Name = gdsPreviewBaseName(path);
    // Name comes from the file, while baseName, which prefixes the table names, prefers the root
    // cell.
    entry.baseName = rootCellName.empty() ? entry.Name : rootCellName;
    entry.sourceKind = "gds";
    entry.sourcePath = path.toStdString();
    entry.sourceCellName = rootCellName;
    return entry;
}

}  // namespace

std::string gdsPreviewBaseName(const QString& path) {
    // completeBaseName cuts at the last dot, so "a.b.gds" gives "a.b"; a file named ".gds" leaves
    // nothing and takes the fallback.
    const std::string base = QFileInfo(path).completeBaseName().toStdString();
    return base.empty() ? std::string("gds_preview") : base;
}

NativeLayoutSummary summarizeNativeLayout(const QString& sourcePath, const QString& taskId, std::int64_t generation,
                                          const LayoutBusinessSidecarV2& sidecar, const db::Layout& layout,
                                          std::int64_t minX, std::int64_t minY, std::int64_t maxX, std::int64_t maxY) {
    NativeLayoutSummary summary;
    summary.sourcePath = sourcePath;
    summary.taskId = taskId;
    summary.generation = generation;
    summary.rootCellName = sidecar.activeRootName;
    summary.publishTaskId = sidecar.publishState.publishTaskId;
    summary.stagedDatabasePaths = sidecar.publishState.stagedDatabasePaths;
    summary.publishConfirmed = sidecar.publishState.publishConfirmed;
    summary.minX = minX;
    summary.minY = minY;
    summary.maxX = maxX;
    summary.maxY = maxY;
    // Both comparisons are strict, so a box without width or height counts as no bounds.
    summary.hasBounds = minX < maxX && minY < maxY;

    std::map<std::string, std::int64_t> idByName;
    for (const SidecarCellIdentity& identity : sidecar.cellIdentities) {
        const auto id = static_cast<std::int64_t>(identity.cellId);
        summary.cells.push_back({id, identity.cellName, identity.flag, true});
        // emplace keeps the first id when a name occurs twice.
        idByName.emplace(identity.cellName, id);
    }
    for (const SidecarCellIdentity& identity : sidecar.cellIdentities) {
        const auto [exists, index] = layout.cell_by_name(identity.cellName);
        if (!exists) continue;
        std::int64_t ordinal = 0;
        // ordinal advances for skipped children as well, so it stays the position in the layout's
        // own order: if the second of three placements is skipped, the edges carry 0 and 2.
        for (db::InstanceIterator it = layout.cell(index).begin(); !it.at_end(); ++it, ++ordinal) {
            const auto child = idByName.find(layout.cell_name(it->cell_index()));
            if (child != idByName.end()) {
                summary.instances.push_back({static_cast<std::int64_t>(identity.cellId), child->second, ordinal});
            }
        }
    }
    // The set sorts and merges the pairs; shapes without occurrences add no layer.
    std::set<std::pair<std::int32_t, std::int32_t>> layers;
    for (const SidecarLocalShape& shape : sidecar.localShapes) {
        if (!shape.occurrences.empty()) layers.emplace(shape.sourceKey.layer, shape.sourceKey.datatype);
    }
    summary.layers.assign(layers.begin(), layers.end());
    return summary;
}

DBIndexEntry makeGdsPreviewIndexEntry(const NativeLayoutSummary& summary) {
    DBIndexEntry entry = gdsEntry(summary.sourcePath, summary.rootCellName);
    std::vector<std::int32_t> layers;
    for (const auto& pair : summary.layers) layers.push_back(pair.first);
    describeLayers(entry, layers);
    entry.minX = summary.minX;
    entry.minY = summary.minY;
    entry.maxX = summary.maxX;
    entry.maxY = summary.maxY;
    entry.hasBounds = summary.hasBounds;
    entry.reserved = 0;
    return entry;
}

DBIndexEntry makeGdsDocumentIndexEntry(const QString& path, const DisplayDocument& document) {
    DBIndexEntry entry = gdsEntry(path, document.topCellName());
    // Datatypes are merged here, unlike in the native route, where layer 5 with datatypes 0 and 1
    // is described twice.
    std::set<std::int32_t> layers;
    for (const auto& [id, shape] : document.shapeMap()) layers.insert(shape.layer);
    describeLayers(entry, std::vector<std::int32_t>(layers.begin(), layers.end()));
    DocumentBounds bounds;
    // When no box is found the entry keeps its default bounds.
    if (computeCellBounds(document, document.topCellName(), bounds)) {
        entry.minX = bounds.minX;
        entry.minY = bounds.minY;
        entry.maxX = bounds.maxX;
        entry.maxY = bounds.maxY;
        entry.hasBounds = true;
    }
    return entry;
}
