#include "workspace/DBIndexEntry.h"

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
