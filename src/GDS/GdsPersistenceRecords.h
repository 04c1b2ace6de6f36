#pragma once

// The records the flattening of a GDS import shares with the graph-database
// writer and the staging: the key of one layer-table writer, one written shape
// row with its source, and the one publish group of an import.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "platform/gdsii/GdsLibrary.h"

// One layer-table writer. Two datatypes of one layer are two keys writing
// into the same table (the datatype is not part of the table name).
struct GdsLayerKey {
    std::string tableBase;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;

    friend bool operator<(const GdsLayerKey& a, const GdsLayerKey& b)
    {
        // std::string compares byte-wise through char_traits<char>::compare.
        return std::tie(a.tableBase, a.layer, a.datatype) < std::tie(b.tableBase, b.layer, b.datatype);
    }
    friend bool operator==(const GdsLayerKey&, const GdsLayerKey&) = default;
};

// One written shape row, in write order.
struct GdsShapeSourceRow {
    std::int64_t sidecarShapeId = 0;  // 0 when the reader holds no native sidecar
    std::string tableName;
    std::int64_t rowId = 0;
    std::string topCellName;
    std::string sourceCellName;
    std::int32_t sourceLayer = 0;
    std::int32_t sourceDataType = 0;
    std::string instancePath;
    std::uint64_t sourceShapeOrdinal = 0;  // the polygon's index in its cell
    std::uint64_t displayId = 0;           // 0 when the instance path holds ":"
};

// The one publish group of an import: its root, the names it is written
// under and the cells reachable from the root.
struct GdsPublishGroup {
    std::string topCellName;
    std::string databaseName;
    std::string targetName;          // equal to databaseName when built
    std::string tableBase;
    std::string stagedDatabaseName;  // set by staging
    std::filesystem::path stagedPath;  // set by staging
    std::set<std::string> reachableCellNames;
    std::unordered_set<const tv::gdsii::Cell*> visitedCells;  // filled while the group is current
};
