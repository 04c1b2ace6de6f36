#pragma once

// GeometryStore over an SQLite connection with SpatiaLite loaded, for one
// shape table named at construction.
//
// The connection is borrowed: the store never opens or closes it, must not
// outlive it, and is used by one thread at a time. A store whose table name
// is not a plain identifier answers TableUnavailable without running a
// statement. A store built on a compact (schema version 3) cut-result table
// whose columns are not exactly the version-3 set drops its connection and
// answers NoDatabase from then on.
//
// Bound queries filter on the materialized columns minx, miny, maxx, maxy
// (ensureBboxIndex adds, fills and indexes them); where they cannot be added,
// on the SpatiaLite envelope of each row. Existing columns are trusted: rows
// written after they were added must carry their own bounds, and a row with a
// NULL bound never meets a box.

#include <cstdint>
#include <string>
#include <vector>

#include "display/GeometryStore.h"

struct sqlite3;

class SqliteGeometryStore final : public GeometryStore {
public:
    SqliteGeometryStore(sqlite3* db, std::string tableName, bool hasExtraColumn, bool hasTypeColumn);
    // Leaves a transaction the store opened open on the caller's connection.
    ~SqliteGeometryStore() override;
    SqliteGeometryStore(const SqliteGeometryStore&) = delete;
    SqliteGeometryStore& operator=(const SqliteGeometryStore&) = delete;

    GeometryStoreResult updateProperties(const ShapeRowBinding& mapping,
                                         const GeometryStoreProperties& values) override;
    GeometryStoreResult updatePropertiesBatch(const std::vector<GeometryStorePropertyUpdate>& updates) override;
    GeometryStoreResult propertiesByMapping(const ShapeRowBinding& mapping, GeometryStoreProperties& out) override;
    GeometryStoreResult propertiesByMappings(const std::vector<ShapeRowBinding>& mappings,
                                             std::vector<GeometryStoreProperties>& out) override;
    GeometryStoreResult ensureBboxIndex() override;
    GeometryStoreResult rowidsInBound(const GeometryStoreBound& bound, std::vector<std::int64_t>& out) override;
    GeometryStoreResult rowidsInBoundPage(const GeometryStoreBound& bound, std::int64_t offset, std::int64_t limit,
                                          std::vector<std::int64_t>& out) override;
    GeometryStoreResult summariesInBoundPage(const GeometryStoreBound& bound, std::int64_t offset, std::int64_t limit,
                                             std::vector<ShapeSummary>& out) override;
    GeometryStoreResult summariesByRowids(const std::vector<std::int64_t>& rowIds,
                                          std::vector<ShapeSummary>& out) override;
    GeometryStoreResult boundAfterRowid(const GeometryStoreBound& bound, std::int64_t afterRowId, std::int64_t limit,
                                        std::vector<ShapeSummary>& out) override;
    GeometryStoreResult loadCells(std::vector<GeometryStoreCellRow>& out) override;
    GeometryStoreResult loadInstances(std::vector<GeometryStoreInstanceRow>& out) override;
    GeometryStoreResult loadShapeSources(const std::vector<std::int64_t>& rowIds,
                                         std::vector<GeometryStoreShapeSourceRow>& out) override;
    GeometryStoreResult rowCountInBound(const GeometryStoreBound& bound, std::int64_t& out) override;
    GeometryStoreResult databaseBound(GeometryStoreBound& out) override;
    void setInterruptCheck(std::function<bool()> check) override;
    GeometryStoreResult beginTransaction() override;
    GeometryStoreResult commitTransaction() override;
    GeometryStoreResult rollbackTransaction() override;

    sqlite3* connection() const { return db_; }
    const std::string& tableName() const { return tableName_; }
    bool hasExtraColumn() const { return hasExtraColumn_; }
    bool hasGroupIdColumn() const { return hasGroupIdColumn_; }
    bool hasTypeColumn() const { return hasTypeColumn_; }
    bool inTransaction() const { return inTransaction_; }

private:
    // NoDatabase, TableUnavailable or Ok: the checks every query makes first.
    GeometryStoreStatus prologue() const;
    // The four bound queries that differ only in statement and reader.
    GeometryStoreResult rowidsQuery(const GeometryStoreBound& bound, std::int64_t offset, std::int64_t limit,
                                    bool paged, const char* stage, std::vector<std::int64_t>& out);
    GeometryStoreResult summariesQuery(const GeometryStoreBound& bound, std::int64_t offset, std::int64_t limit,
                                       bool afterRowid, const char* stage, std::vector<ShapeSummary>& out);
    GeometryStoreResult finishTransaction(const char* sql);
    GeometryStoreStatus propertyPrologue(const ShapeRowBinding* mapping) const;
    std::string propertyListStatement(std::size_t ids) const;

    sqlite3* db_ = nullptr;
    std::function<bool()> interrupt_;
    std::string tableName_;
    bool hasExtraColumn_ = false;
    bool hasGroupIdColumn_ = true;
    bool hasTypeColumn_ = false;
    bool inTransaction_ = false;
};
