/*
 * Copies index entries without their paint state and derives the layer-set name that an entry's
 * tables point to. Copy construction and assignment carry over the same fields, but of multilayers
 * they take the description alone, so loaded tables and progress stay with the entry they belong
 * to. A field added to the entry must be added to both, or copies silently lose it.
 */
#include "workspace/DBIndexEntry.h"

#include <set>

#include "workspace/WorkspaceScan.h"

DBIndexEntry::DBIndexEntry(const DBIndexEntry& other)
    : baseName(other.baseName),
      Name(other.Name),
      sourceKind(other.sourceKind),
      sourcePath(other.sourcePath),
      sourceCellName(other.sourceCellName),
      tableName(other.tableName),
      layer(other.layer),
      coordinateUnitPm(other.coordinateUnitPm),
      desc(other.desc),
      useWorkArea(other.useWorkArea),
      MainFieldHeight(other.MainFieldHeight),
      MainFieldWidth(other.MainFieldWidth),
      MainFieldStartX(other.MainFieldStartX),
      MainFieldStartY(other.MainFieldStartY),
      minX(other.minX),
      minY(other.minY),
      maxX(other.maxX),
      maxY(other.maxY),
      hasBounds(other.hasBounds),
      reserved(other.reserved) {
    multilayers.desc = other.multilayers.desc;
}

DBIndexEntry& DBIndexEntry::operator=(const DBIndexEntry& other) {
    if (this == &other) return *this;
    baseName = other.baseName;
    Name = other.Name;
    sourceKind = other.sourceKind;
    sourcePath = other.sourcePath;
    sourceCellName = other.sourceCellName;
    tableName = other.tableName;
    layer = other.layer;
    coordinateUnitPm = other.coordinateUnitPm;
    desc = other.desc;
    useWorkArea = other.useWorkArea;
    MainFieldHeight = other.MainFieldHeight;
    MainFieldWidth = other.MainFieldWidth;
    MainFieldStartX = other.MainFieldStartX;
    MainFieldStartY = other.MainFieldStartY;
    // The paint source starts afresh, as in a copy: the table objects of the
    // old layer set must not outlive its description.
    {
        std::lock_guard<std::mutex> lock(multilayers.tableLock);
        multilayers.tables.clear();
        multilayers.currentLayer = -1;
    }
    multilayers.desc = other.multilayers.desc;
    multilayers.progressSpan = 0.0;
    multilayers.progressBase = 0.0;
    multilayers.progressTarget = nullptr;
    minX = other.minX;
    minY = other.minY;
    maxX = other.maxX;
    maxY = other.maxY;
    hasBounds = other.hasBounds;
    reserved = other.reserved;
    return *this;
}

// Empty when the description names no table or its type is neither 0 nor 1; a cut result answers
// from sourceCellName before that. Null layers are skipped, and type 1 takes the first table in
// sorted order.
std::string scannedLayerSetName(const DBIndexEntry& entry) {
    if (entry.sourceKind == "cut_result") return entry.sourceCellName;
    std::set<std::string> tables;
    for (const auto& layer : entry.desc.entries()) {
        if (layer) tables.insert(layer->tbName);
    }
    if (tables.empty() || (entry.desc.mType != 0 && entry.desc.mType != 1)) return {};
    if (entry.desc.mType == 1) return *tables.begin();
    // The entry's own name wins while a table still bears it, or while the tables' common base
    // equals it.
    if (tables.count(entry.baseName) != 0) return entry.baseName;
    const std::string common = commonLayerTableBase(tables);
    if (common == entry.baseName) return common;
    // Renamed: an EBW or CIF source table is a layer set of its own.
    if (tables == std::set<std::string>{entry.tableName}) return entry.tableName;
    return common;
}
