#pragma once

// The cut-result database: one SQLite file with SpatiaLite metadata holding
// exactly one result table and what describes it, all keyed by the table's
// name:
//   tv_graph_tables            one catalog row, role 'cut_result', schemaVersion 3
//   <table>                    one row per fragment (no spatial registration)
//   tv_cut_export_metadata     the export grid, when the request has one
//   tv_cut_comparison          the comparison context, when the request has one
//   tv_line_widths,
//   tv_small_shape_processing  when a small-shape threshold is set
//   tv_cut_export_order        index (yNum,xNum,id), with the export grid
//
// StandardCutResultWriter::write creates the file at the given path and fills
// it inside one IMMEDIATE transaction; it never renames or deletes its output.
// A failed write leaves the file with SpatiaLite's metadata and nothing of its
// own; the caller discards it. Rows copied from a table (rowTable) are the
// exception: the file's tables are committed first and the rows in a second
// transaction, so a failed copy may leave the tables. Codes: 0 success, 1
// refused request or existing file, 2 failure or cancellation.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cutting/CutComparisonContext.h"
#include "db/CuttingThreadContext.h"

struct StandardCutResultShapeRecord {
    std::int64_t id = 0;
    std::string type = "Polygon";
    std::string geometry;  // WKB
    double dose = 0.0;
    std::int64_t centerX = 0;
    std::int64_t centerY = 0;
    double radius1 = 0.0;
    double radius2 = 0.0;
    std::int64_t orgID = -1;  // -1: no source shape
    std::int64_t xNum = 0;
    std::int64_t yNum = 0;
};

// The columns of tv_cut_export_metadata after tableName and version.
struct CutExportGrid {
    std::int64_t chipSizeX = 0;
    std::int64_t chipSizeY = 0;
    std::int64_t mainRow = 0;
    std::int64_t mainCol = 0;
    std::int64_t mainStartX = 0;
    std::int64_t mainStartY = 0;
    std::int64_t mainSizeX = 0;
    std::int64_t mainSizeY = 0;
    std::int64_t subSizeX = 0;
    std::int64_t subSizeY = 0;
    std::int64_t numSubX = 0;
    std::int64_t numSubY = 0;
    std::int64_t mainBitNum = 0;
    std::int64_t subBitNum = 0;
};

// Fills the batch and returns true (an empty batch ends the stream), or sets
// the error text and returns false.
using CutResultRecordSupplier = std::function<bool(std::vector<StandardCutResultShapeRecord>&, std::string&)>;
using CutResultProgress = std::function<void(std::uint64_t written, std::uint64_t total)>;

// A table whose rows are the records, read in id order as a supplier reading
// its columns id,type,dose,orgID,centerX,centerY,radius1,radius2,xNum,yNum,
// geometry would make them (NULL dose 0, NULL orgID -1, other NULL numbers
// 0). SQLite copies them itself, on the table's connection, to which the
// file is attached for the copy (and which writes the whole file when it
// starts as the metadata image): that connection must be in no transaction
// and used by no other thread meanwhile.
class SqliteStatement;

// A cut-result row's geometry as the WKB a record carries: made here from a
// stored polygon (storedPolygonAsWkb), by SpatiaLite's AsBinary on
// `connection` for anything else, through `asBinary`, prepared on first use
// and kept by the caller. False with SQLite's text, or the text for an empty
// geometry, in `error`.
bool cutResultGeometryAsWkb(sqlite3* connection, sqlite3_value* geometry, std::unique_ptr<SqliteStatement>& asBinary,
                            std::string& wkb, std::string& error);

struct CutResultRowTable {
    sqlite3* connection = nullptr;
    std::string table;  // a plain SQL identifier
};

struct StandardCutResultRequest {
    std::string targetPath;
    std::string sourceDatabasePath;
    std::string tableName;  // a plain SQL identifier
    std::string cellName;
    std::int32_t layer = 0;  // 0..127
    std::int64_t coordinateUnitPm = 1000;
    std::int64_t generation = 0;
    CutExportGrid exportGrid;
    bool hasExportGrid = false;
    CutComparisonContext comparisonContext;
    bool hasComparisonContext = false;
    bool replaceExisting = false;
    // The caller syncs the written file before anyone may read it (as an
    // attempt published by durableReplaceFile is) and removes it after a
    // crash: the writer then keeps no journal file and does not sync.
    bool syncedByCaller = false;
    std::int64_t smallShapeThresholdPm = 0;  // 0: no centre lines; at most 4294967295
    std::vector<StandardCutResultShapeRecord> records;
    std::int64_t declaredTotal = 0;  // 0: the size of records
    CutResultRecordSupplier recordSupplier;
    // Taken instead of records and recordSupplier when the caller syncs the
    // file and no small-shape threshold is set (centre lines need a record
    // at a time).
    CutResultRowTable rowTable;
    CutResultProgress progress;
    SharedCancelFlag cancelFlag;
};

struct StandardCutResultWriteResult {
    std::int32_t code = 0;
    std::string message;
    std::int64_t writtenCount = 0;
};

class StandardCutResultWriter {
public:
    // Runs on the calling thread with the request's cancel flag installed
    // until it returns. Exceptions of the supplier and the progress function
    // pass through to the caller; the thread's previous flag is back, the
    // connection closed and the transaction abandoned when they do.
    static StandardCutResultWriteResult write(const StandardCutResultRequest& request);
};
