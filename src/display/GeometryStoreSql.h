#pragma once

// The SQL building blocks every geometry-store operation is built from: column probes,
// the bounding-box and geometry expressions, the bound WHERE clause, the
// summary column list and row readers, and the baseline metric.
//
// Table and column names are spliced into SQL unquoted, so every probe and
// every writer here first checks both with isValidSqlIdentifier and answers
// as for a missing table (empty type, false) when one fails. The probes are
// not cached: a table altered between two calls is seen as it is now.
//
// They live in a namespace of their own because the database layer has a
// hasColumn of different meaning (there a column declared without a type
// exists; here it counts as missing).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "display/GeometryStore.h"
#include "utils/SqliteStatement.h"

struct sqlite3;
struct sqlite3_stmt;

// How a row's bounding box is read in SQL: the four plain columns, or the
// SpatiaLite envelope of the geometry evaluated per row.
struct BboxExpressions {
    std::string minX;
    std::string minY;
    std::string maxX;
    std::string maxY;
    bool usesBboxColumns = true;
};

// How the summary queries read the geometry: "geometry" (WKT text),
// "AsBinary(geometry)" (WKB) or empty (no geometry). storedBlob: the
// expression is the SpatiaLite column itself, read as stored.
struct GeometryColumnRead {
    std::string expression;
    bool isBinary = false;
    bool storedBlob = false;
};

namespace geometry_store {

// The declared type of the column, empty when the table or column is missing,
// either name is not an identifier, or the column was declared without type.
std::string columnDeclaredType(sqlite3* db, const std::string& table, const std::string& column);
bool hasColumn(sqlite3* db, const std::string& table, const std::string& column);
// minx, miny, maxx, maxy, asked one by one, stopping at the first missing.
bool hasBboxColumns(sqlite3* db, const std::string& table);
// The table has a typed geometry column and SpatiaLite's envelope functions
// prepare over it.
bool geometryEnvelopeUsable(sqlite3* db, const std::string& table);

// Without usable bbox columns or envelope functions the plain column names are
// still returned, so that the statement built from them fails to prepare.
BboxExpressions resolveBboxExpressions(sqlite3* db, const std::string& table);
GeometryColumnRead resolveGeometryColumn(sqlite3* db, const std::string& table);
// A WKB read turned into one of the stored blob, which readSummaryRow decodes
// itself where it can and hands to AsBinary where it cannot; other reads as
// they are.
GeometryColumnRead storedGeometryRead(const GeometryColumnRead& read);

bool addDoubleColumnIfMissing(sqlite3* db, const std::string& table, const std::string& column);
// Adds and fills minx..maxy from the geometry envelopes. Without a transaction
// open on the connection it runs in one of its own and leaves nothing behind
// on failure; inside the caller's transaction it neither begins, commits nor
// rolls back.
bool addBboxColumns(sqlite3* db, const std::string& table);

// One baseline record (scope "sqlite", item the table) when profilerOn was
// noted at the start of the operation; a negative count is recorded as 0 and
// the elapsed time in whole milliseconds, truncated.
void recordStorageMetric(bool profilerOn, const std::string& stage, const std::string& table, std::int64_t count,
                         std::int64_t startNs);
// The same against a given "now", for callers that measured it themselves.
void recordStorageMetricAt(bool profilerOn, const std::string& stage, const std::string& table, std::int64_t count,
                           std::int64_t startNs, std::int64_t nowNs);
// The monotonic clock the metrics are measured on.
std::int64_t storageClockNs();

// " WHERE minx <= ? AND maxx >= ? AND miny <= ? AND maxy >= ?": parameters
// 1..4 are the box's maxX, minX, maxY, minY, so touching rows qualify.
std::string buildBoundWhereClause(const BboxExpressions& bbox);
std::string buildSummaryColumnList(const BboxExpressions& bbox, const GeometryColumnRead& geometry,
                                   bool hasTypeColumn);
bool bindBoundParameters(sqlite3_stmt* statement, const GeometryStoreBound& bound);
// Limit as parameter 5; the offset as parameter 6 only when above 0.
bool bindLimitOffset(sqlite3_stmt* statement, std::int64_t limit, std::int64_t offset);

// Step to the end; the output is replaced only when stepping ends in DONE.
GeometryStoreResult readRowIds(sqlite3_stmt* statement, std::vector<std::int64_t>& out);
// What a read of several rows keeps from row to row: the statement that
// converts the stored values the blob reader does not take.
struct StoredGeometryConversion {
    std::unique_ptr<SqliteStatement> asBinary;
};

// storedBlob: the geometry column holds the stored blob (storedGeometryRead).
GeometryStoreResult readSummaries(sqlite3_stmt* statement, std::vector<ShapeSummary>& out, bool hasGeometry,
                                  bool isWkb, bool storedBlob = false);
// A caller reading several rows passes one conversion for all of them.
void readSummaryRow(sqlite3_stmt* statement, ShapeSummary& summary, bool hasGeometry, bool isWkb,
                    bool storedBlob = false, StoredGeometryConversion* conversion = nullptr);

// Trimmed, upper-cased, then matched exactly; anything unknown is Invalid.
ShapeType shapeTypeFromText(const std::string& text);
// The ids without repeats, in order of first appearance.
std::vector<std::int64_t> uniqueRowIds(const std::vector<std::int64_t>& ids);

// The connection's host-parameter limit, read without changing it; fallback
// when it is not positive.
std::int64_t variableLimit(sqlite3* db);
// "?, ?, ..., ?" with n marks.
std::string parameterList(std::size_t n);

// One statement per run of at most chunkSize ids: sql(n) builds it for n ids,
// bindLeading binds what comes before them (may be empty), the ids are bound
// as int64 right after, and every row goes to onRow. Ok, or PrepareFailed,
// BindFailed or StepFailed at the first failure.
GeometryStoreStatus readIdChunks(sqlite3* db, const std::vector<std::int64_t>& ids, std::size_t chunkSize,
                                 const std::function<std::string(std::size_t)>& sql,
                                 const std::function<bool(sqlite3_stmt*)>& bindLeading, int leadingParameters,
                                 const std::function<void(sqlite3_stmt*)>& onRow);

// The rows of the requested ids in request order, repeats included. False,
// out untouched, when one of them has no row.
template <typename Row>
bool joinRowsByIds(const std::unordered_map<std::int64_t, Row>& rows, const std::vector<std::int64_t>& ids,
                   std::vector<Row>& out) {
    std::vector<Row> joined;
    joined.reserve(ids.size());
    for (std::int64_t id : ids) {
        const auto found = rows.find(id);
        if (found == rows.end()) return false;
        joined.push_back(found->second);
    }
    out = std::move(joined);
    return true;
}

}  // namespace geometry_store
