#pragma once

// The records a display document is made of. All of them are plain values:
// they own their texts and vectors and hold no pointers into each other.
// Coordinates and lengths are picometres; texts are UTF-8 compared byte-wise.
// The texts a shape and its occurrences repeat (cells, paths, tables, the
// source kind) are shared texts: a layout of millions of occurrences names a
// few thousand cells and paths, each held once by the readers that intern
// them.

#include <cstdint>
#include <string>
#include <vector>

#include "shapes/ShapePoint.h"
#include "utils/SharedText.h"

// Persistence state of a cell, an instance or a shape. Synced and Dirty
// count as persisted.
enum class ShapeSyncState : std::int32_t {
    PreviewOnly = 0,
    Persisting = 1,
    Synced = 2,
    PersistFailed = 3,
    Dirty = 4,
    Conflict = 5,
};

inline bool isPersistedState(ShapeSyncState state) {
    return state == ShapeSyncState::Synced || state == ShapeSyncState::Dirty;
}

// Edit state of a whole document; a tab refuses to start a persistent edit in
// Conflict.
enum class DocumentEditState : std::int32_t {
    None = 0,
    Editing = 1,
    Modified = 2,
    Conflict = 3,
};

// The empty name stands for the default top cell; every other name is kept
// byte for byte (no trimming, no case folding).
std::string normalizeCellName(const std::string& name);

// One drawable piece of a shape. kind: 0 empty, 1 point, 2 line, 3 polygon.
struct DisplayGeometryPart {
    std::int32_t kind = 0;
    std::vector<ShapePoint> outline;             // the point, the line's vertices or the outer ring
    std::vector<std::vector<ShapePoint>> holes;  // polygons only
    bool closed = false;
    std::int64_t lineWidth = 0;  // width of a line part, 0 otherwise

    friend bool operator==(const DisplayGeometryPart&, const DisplayGeometryPart&) = default;
};

// Where a shape is stored. It is also the key of a render record: a binding
// is valid when layer is below 128 and shapeId is not negative.
struct ShapeRowBinding {
    std::uint8_t layer = 255;
    std::int64_t shapeId = -1;
    std::int64_t rowId = -1;
    std::int32_t sourceLayer = -1;
    std::int32_t sourceDataType = -1;
    SharedText sourceCellName;
    std::string shapeRef;  // the sidecar's klayoutShapeRef; empty for other sources
    SharedText topCellName;
    SharedText tableName;
    SharedText instancePath;

    bool isValid() const { return layer < 128 && shapeId >= 0; }

    friend bool operator==(const ShapeRowBinding&, const ShapeRowBinding&) = default;
};

struct SourceOccurrence {
    std::int64_t sourceShapeOrdinal = 0;  // position in the source cell; the row id for graph-table shapes
    SharedText sourceCellName;
    SharedText instancePath;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;

    friend bool operator==(const SourceOccurrence&, const SourceOccurrence&) = default;
};

// Identity and attributes of one displayed shape. The default box (1, 1, 0, 0)
// is empty: an empty box never enters the spatial grid and never matches a
// point.
struct DisplayShapeId {
    std::uint64_t displayId = 0;
    SharedText source;  // "db", "cut_result", "sidecar", "gds" or "edb"
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::int32_t canvasDatatype = 0;
    // Here rather than beside the box and the dose: with the three numbers
    // above it fills a word that would be padding (a million shapes are a
    // layout's document).
    ShapeSyncState syncState = ShapeSyncState::PreviewOnly;
    SharedText cellName;
    SharedText instancePath;
    std::int64_t dbRowId = -1;
    ShapeRowBinding binding;
    std::int64_t minX = 1;
    std::int64_t minY = 1;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    double dose = 0.0;
    SharedText extra;
    std::int64_t orgID = -1;
    std::int64_t groupID = -1;
    std::vector<SourceOccurrence> occurrences;

    bool hasEmptyBox() const { return maxX < minX || maxY < minY; }

    friend bool operator==(const DisplayShapeId&, const DisplayShapeId&) = default;
};

struct DisplayShapeGeometry {
    std::uint64_t displayId = 0;
    std::int32_t shapeType = 8;  // ShapeType id; 8 Invalid until a builder sets it
    std::string wkt;             // the text the geometry was parsed from, when it was
    DisplayGeometryPart primaryPart;
    std::vector<DisplayGeometryPart> parts;
    std::int64_t pointCount = 0;
    std::int64_t triangleEstimate = 0;
    std::int32_t sizeClass = 0;

    // Recomputes the three statistics from parts (primaryPart is not counted).
    void updatePointStatistics();

    friend bool operator==(const DisplayShapeGeometry&, const DisplayShapeGeometry&) = default;
};

struct DisplayCell {
    std::string name;
    bool visible = true;
    bool locked = false;
    std::vector<std::uint64_t> shapeIds;     // own shapes, in insertion order
    std::vector<std::uint64_t> instanceIds;  // children placed in this cell, in insertion order
    ShapeSyncState syncState = ShapeSyncState::PreviewOnly;

    friend bool operator==(const DisplayCell&, const DisplayCell&) = default;
};

// The linear part and the displacement of a placement, taken and replaced as
// one unit: a point (x, y) of the target maps to
// (m11*x + m12*y + dxPm, m21*x + m22*y + dyPm) in the parent.
struct InstanceTransform {
    double m11 = 1.0;
    double m12 = 0.0;
    double m21 = 0.0;
    double m22 = 1.0;
    double dxPm = 0.0;
    double dyPm = 0.0;

    friend bool operator==(const InstanceTransform&, const InstanceTransform&) = default;
};

struct DisplayInstance {
    std::uint64_t id = 0;
    std::string parentCellName;
    std::string targetCellName;
    double m11 = 1.0;
    double m12 = 0.0;
    double m21 = 0.0;
    double m22 = 1.0;
    double dxPm = 0.0;  // builders store whole picometres
    double dyPm = 0.0;
    std::int64_t arrayColumns = 1;
    std::int64_t arrayRows = 1;
    std::int64_t arrayDxPm = 0;
    std::int64_t arrayDyPm = 0;
    bool visible = true;  // an invisible placement contributes no bounds
    bool locked = false;
    ShapeSyncState syncState = ShapeSyncState::PreviewOnly;

    InstanceTransform transform() const { return {m11, m12, m21, m22, dxPm, dyPm}; }
    void setTransform(const InstanceTransform& t) {
        m11 = t.m11;
        m12 = t.m12;
        m21 = t.m21;
        m22 = t.m22;
        dxPm = t.dxPm;
        dyPm = t.dyPm;
    }

    friend bool operator==(const DisplayInstance&, const DisplayInstance&) = default;
};

// Flat value copy of a document, the currency of undo, redo and edit staging.
// The spatial index is not part of it; restore rebuilds it.
struct DisplayDocumentSnapshot {
    std::string topCellName;
    std::string activeCellName;
    DocumentEditState editState = DocumentEditState::None;
    bool hasTopCellList = false;
    std::vector<std::string> topCells;
    std::vector<DisplayCell> cells;                // name order
    std::vector<DisplayShapeId> shapes;            // display-id order
    std::vector<DisplayShapeGeometry> geometries;  // display-id order
    std::vector<DisplayInstance> instances;        // id order
    std::uint64_t nextInstanceId = 1;

    friend bool operator==(const DisplayDocumentSnapshot&, const DisplayDocumentSnapshot&) = default;
};
