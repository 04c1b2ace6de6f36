#pragma once

// The one read path from a shape table of a graph database to the display
// code: the table's extent, the rows whose bounding box meets a box (all, by
// page, after a row id, or by ids) and, for GDS imports, the hierarchy tables
// and the editable properties of single rows.
//
// Operations never throw: every outcome is a GeometryStoreResult, and an
// output passed by reference changes only where the operation says so.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display_model/DisplayRecords.h"
#include "shapes/TvShape.h"

enum class GeometryStoreStatus : std::int32_t {
    Ok = 0,
    NoDatabase = 1,         // no connection (none given, or dropped at construction)
    TableUnavailable = 2,   // the table name is not a plain SQL identifier
    InvalidMapping = 3,     // a negative row id or a refused row mapping
    PrepareFailed = 4,      // also: a table or column the statement names is missing
    BindFailed = 5,
    StepFailed = 6,
    NotFound = 7,
    InvalidBound = 8,       // minX not below maxX or minY not below maxY
    InvalidPage = 9,        // negative offset or a limit below 1
    TransactionFailed = 10  // BEGIN, COMMIT or ROLLBACK failed
};

struct GeometryStoreResult {
    GeometryStoreStatus status = GeometryStoreStatus::Ok;
    std::int64_t count = 0;

    bool ok() const { return status == GeometryStoreStatus::Ok; }
};

// A box in picometres. As a query argument both extents must be positive.
struct GeometryStoreBound {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;

    friend bool operator==(const GeometryStoreBound&, const GeometryStoreBound&) = default;
};

// One shape row as the queries return it.
struct ShapeSummary {
    std::int64_t id = -1;
    ShapeType type = ShapeType::Invalid;
    double dose = 0.0;
    std::string extra;
    std::int64_t orgID = -1;
    std::int64_t groupID = -1;
    GeometryStoreBound bbox;
    DisplayGeometryPart primaryPart;         // copy of parts[0]
    std::vector<DisplayGeometryPart> parts;  // empty when the geometry did not decode
};

// One GDSCells row.
struct GeometryStoreCellRow {
    std::string name;
    bool isTop = false;
    std::string tableBaseName;
    bool visible = false;
    bool locked = false;

    friend bool operator==(const GeometryStoreCellRow&, const GeometryStoreCellRow&) = default;
};

// One GDSInstances row.
struct GeometryStoreInstanceRow {
    std::int64_t instanceId = 0;
    std::string parentCellName;
    std::string targetCellName;
    std::string instancePath;
    double m11 = 1.0;
    double m12 = 0.0;
    double m21 = 0.0;
    double m22 = 1.0;
    double dx = 0.0;
    double dy = 0.0;
    bool visible = true;
    bool locked = false;

    friend bool operator==(const GeometryStoreInstanceRow&, const GeometryStoreInstanceRow&) = default;
};

// One GDSShapeSources row; the fresh record is the placeholder for a row id
// without a source row.
struct GeometryStoreShapeSourceRow {
    bool found = false;
    std::string tableName;
    std::int64_t rowId = -1;
    std::string topCellName;
    std::string sourceCellName;
    std::int32_t sourceLayer = -1;
    std::int32_t sourceDataType = -1;
    std::string instancePath;
    std::int64_t displayId = 0;

    friend bool operator==(const GeometryStoreShapeSourceRow&, const GeometryStoreShapeSourceRow&) = default;
};

// The editable attributes of one shape row.
struct GeometryStoreProperties {
    double dose = 0.0;
    std::string extra;  // the row's JSON or free text
    std::int64_t orgID = -1;
    std::int64_t groupID = -1;  // -1: no group

    friend bool operator==(const GeometryStoreProperties&, const GeometryStoreProperties&) = default;
};

struct GeometryStorePropertyUpdate {
    ShapeRowBinding mapping;
    GeometryStoreProperties values;
};

// Query interface over one shape table. The property operations read only
// layer, shapeId and rowId of a ShapeRowBinding; a mapping is valid when the
// layer is 0..127 and both ids are not negative.
class GeometryStore {
public:
    virtual ~GeometryStore();

    virtual GeometryStoreResult updateProperties(const ShapeRowBinding& mapping,
                                                 const GeometryStoreProperties& values) = 0;
    virtual GeometryStoreResult updatePropertiesBatch(const std::vector<GeometryStorePropertyUpdate>& updates) = 0;
    virtual GeometryStoreResult propertiesByMapping(const ShapeRowBinding& mapping,
                                                    GeometryStoreProperties& out) = 0;
    virtual GeometryStoreResult propertiesByMappings(const std::vector<ShapeRowBinding>& mappings,
                                                     std::vector<GeometryStoreProperties>& out) = 0;
    virtual GeometryStoreResult ensureBboxIndex() = 0;
    virtual GeometryStoreResult rowidsInBound(const GeometryStoreBound& bound, std::vector<std::int64_t>& out) = 0;
    virtual GeometryStoreResult rowidsInBoundPage(const GeometryStoreBound& bound, std::int64_t offset,
                                                  std::int64_t limit, std::vector<std::int64_t>& out) = 0;
    virtual GeometryStoreResult summariesInBoundPage(const GeometryStoreBound& bound, std::int64_t offset,
                                                     std::int64_t limit, std::vector<ShapeSummary>& out) = 0;
    virtual GeometryStoreResult summariesByRowids(const std::vector<std::int64_t>& rowIds,
                                                  std::vector<ShapeSummary>& out) = 0;
    virtual GeometryStoreResult boundAfterRowid(const GeometryStoreBound& bound, std::int64_t afterRowId,
                                                std::int64_t limit, std::vector<ShapeSummary>& out) = 0;
    virtual GeometryStoreResult loadCells(std::vector<GeometryStoreCellRow>& out) = 0;
    virtual GeometryStoreResult loadInstances(std::vector<GeometryStoreInstanceRow>& out) = 0;
    virtual GeometryStoreResult loadShapeSources(const std::vector<std::int64_t>& rowIds,
                                                 std::vector<GeometryStoreShapeSourceRow>& out) = 0;
    virtual GeometryStoreResult rowCountInBound(const GeometryStoreBound& bound, std::int64_t& out) = 0;
    virtual GeometryStoreResult databaseBound(GeometryStoreBound& out) = 0;
    // Asked now and then inside the walk of the whole table for its bound,
    // so a cancel need not wait for it; true ends that walk, which then fails
    // with StepFailed. Empty: never asked.
    virtual void setInterruptCheck(std::function<bool()> check);
    virtual GeometryStoreResult beginTransaction() = 0;
    virtual GeometryStoreResult commitTransaction() = 0;
    virtual GeometryStoreResult rollbackTransaction() = 0;
};
