#pragma once

// The records the flattening of a GDS import shares with the graph-database
// writer and the staging: the key of one layer-table writer, one written shape
// row with its source, and the one publish group of an import.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "platform/gdsii/GdsLibrary.h"
#include "utils/SharedText.h"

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

class GDSReader;

// Where one cell occurrence lies in its root: reflect about x, magnify,
// rotate counter-clockwise (radians), then move by origin (micrometres).
struct GdsOccurrenceTransform {
    double magnification = 1.0;
    double rotation = 0.0;
    bool xReflection = false;
    tv::gdsii::Vec2 origin;

    tv::gdsii::Vec2 apply(const tv::gdsii::Vec2& point) const;
};

// What one polygon task of the flattening owns.
struct GdsPolygonTask {
    std::unique_ptr<tv::gdsii::Polygon> polygon;  // a copy, with tag and properties
    GdsOccurrenceTransform transform;
    SharedText sourceCellName;  // the texts are shared by the polygons of a cell occurrence
    SharedText topCellName;
    std::string tableBase;
    SharedText instancePath;
    std::uint64_t sourceShapeOrdinal = 0;
    std::uint64_t displayId = 0;
    GDSReader* reader = nullptr;
};

// How one polygon was written, for the profiling records.
struct GdsPolygonWriteStats {
    std::string polygonType;  // "point", "line" or "area"
    std::int64_t geometryConstructMs = 0;
    std::int64_t dbInsertMs = 0;
};

// Running sums behind the throttled profiling records.
struct GdsShapeProgressAggregate {
    std::uint64_t count = 0;
    std::uint64_t countAtLastRecord = 0;
    std::int64_t transformMs = 0;
    std::int64_t geometryMs = 0;
    std::int64_t insertMs = 0;
    std::int64_t lastRecordNs = 0;
};

struct GdsWriteProgressAggregate {
    std::uint64_t insertCountAtLastRecord = 0;
    std::int64_t geometryMs = 0;
    std::int64_t insertMs = 0;
    std::int64_t lastRecordNs = 0;
};

// One written shape row, in write order.
// The texts are shared: a million rows name a few cells, tables and paths.
struct GdsShapeSourceRow {
    std::int64_t sidecarShapeId = 0;  // 0 when the reader holds no native sidecar
    SharedText tableName;
    std::int64_t rowId = 0;
    SharedText topCellName;
    SharedText sourceCellName;
    std::int32_t sourceLayer = 0;
    std::int32_t sourceDataType = 0;
    SharedText instancePath;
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
    std::set<const tv::gdsii::Cell*> visitedCells;  // filled while the group is current
};
