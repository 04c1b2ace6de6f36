#pragma once

// Loads one shape table of a graph database (a standard source table, kind 0,
// or a cut-result table, kind 1) into a DisplayDocument of one cell, on the
// calling thread, through its own read-only connection:
//  1. the request is checked before the file is opened;
//  2. the table's columns and its tv_graph_tables row must agree with the
//     request and with the kind's column contract;
//  3. a cut result is read through the TEMP view tv_standard_cut_result_read,
//     which supplies the extra and groupID columns a compact result lacks,
//     and its line widths come from the small-shape metadata;
//  4. the rows are read in pages in row-id order; each must be the next row
//     of this cell, layer and datatype 0, and gets display id 1, 2, ... in
//     that order.
// Every failure is a result with ok false and a user message; the document
// of a failed result is always the empty placeholder "top".

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "display_model/DisplayDocument.h"
#include "display_model/RenderShapeIndex.h"

struct sqlite3;

struct GraphTableLoadRequest {
    std::string databasePath;
    std::string tableName;
    std::string cellName;
    int layer = -1;                     // 0..127
    std::int64_t coordinateUnitPm = 0;  // above 0
    int tableKind = 0;                  // 0 standard source table ("db"), 1 cut result ("cut_result")
    std::int64_t pageSize = 4096;
    std::function<bool()> shouldCancel;
    // After each page that accepted rows: rows loaded, rows expected.
    std::function<void(std::int64_t, std::int64_t)> progress;
    // Sees every accepted shape; false fails the load.
    std::function<bool(const DisplayShapeId&, const DisplayShapeGeometry&)> visitor;
};

struct GraphTableLoadResult {
    bool ok = false;
    bool cancelled = false;
    // The request's values, replaced by the catalog row's where there is one.
    int tableKind = 0;
    std::string tableName;
    std::string cellName;
    int layer = -1;
    std::int64_t coordinateUnitPm = 0;
    std::int64_t generation = 0;     // 0 without a catalog row
    std::int64_t schemaVersion = 0;  // 0 without a catalog row
    std::int64_t shapeCount = 0;
    DisplayDocument document;  // "top" until success
    std::string message;       // empty on success
};

GraphTableLoadResult loadGeometryStoreDocument(const GraphTableLoadRequest& request);

// False: the catalog is corrupt or the role invalid. True with found false:
// no catalog row (or no catalog table). True with found true: the result's
// tableKind, schemaVersion, cellName, layer, coordinateUnitPm and generation
// are the row's.
bool validateGraphTableCatalog(sqlite3* connection, const std::string& tableName, GraphTableLoadResult& result,
                               bool& found);
// The column names of a table whose name is a plain identifier; false when
// the listing fails. A missing table lists no column.
bool readTableColumns(sqlite3* connection, const std::string& tableName, std::set<std::string>& names);
bool catalogKeysPresent(const std::set<std::string>& available, const std::set<std::string>& required);

// What the row consumer carries from row to row of one load.
struct GraphTableLoadState {
    std::uint64_t nextDisplayId = 1;
    std::int64_t lastRowId = -1;
    std::map<std::int64_t, std::int64_t> lineWidths;  // cut results: shape id to width in pm
    std::int64_t displayLineWidthPm = 0;
    DisplayDocument document;
};

// Turns one row into a shape of the document; false refuses the row, which
// fails the load. result supplies the table's kind, name, cell and layer.
bool renderRowToDisplayShape(const RenderShapeRecord& record, GraphTableLoadState& state,
                             const GraphTableLoadResult& result, const GraphTableLoadRequest& request);
// The same, taking the record's texts and geometry over.
bool renderRowToDisplayShape(RenderShapeRecord&& record, GraphTableLoadState& state,
                             const GraphTableLoadResult& result, const GraphTableLoadRequest& request);
