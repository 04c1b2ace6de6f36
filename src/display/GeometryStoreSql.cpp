/*
 * Supplies the SQL pieces and row readers for queries on a shape table. The resolve functions look
 * at the table's columns and settle which expressions give its box and geometry; the builders put
 * these into a column list and a WHERE clause; the bind functions fill the numbered parameters;
 * the readers step the statement and decode its rows. These stages are coupled by position, so a
 * change to the order of parameters or columns in a builder needs the same change in its binder or
 * reader.
 */
#include "display/GeometryStoreSql.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "display_model/GeometryDecoding.h"
#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"
#include "utils/SqlIdentifier.h"

namespace geometry_store {

namespace {

// Whether the statement prepares; it is never stepped.
bool prepares(sqlite3* db, const std::string& sql) { return SqliteStatement(db, sql).ok(); }

// SQLite's error text is dropped; callers learn only whether the statement succeeded.
bool exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The box stored in the geometry's header, the one ST_Envelope would build
// again from the parsed geometry: a table without box columns is walked
// whole to open it, and parsing every row four times made that walk the
// slowest part of showing a table.
const char* const kEnvelopeMinX = "MbrMinX(geometry)";
const char* const kEnvelopeMinY = "MbrMinY(geometry)";
const char* const kEnvelopeMaxX = "MbrMaxX(geometry)";
const char* const kEnvelopeMaxY = "MbrMaxY(geometry)";

// The parts of the stored geometry in the column: decoded from the bytes
// when they are of the kinds decodeStoredGeometry takes, else from what
// AsBinary makes of them, as a WKB read would have had them. The AsBinary
// statement is prepared on the first row that needs it and kept for the
// rest of the read.
std::vector<DisplayGeometryPart> storedGeometryParts(sqlite3_stmt* statement, int column,
                                                     StoredGeometryConversion& conversion) {
    std::vector<DisplayGeometryPart> parts;
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return parts;
    if (sqlite3_column_type(statement, column) == SQLITE_BLOB) {
        const void* bytes = sqlite3_column_blob(statement, column);
        const int size = sqlite3_column_bytes(statement, column);
        if (size > 0 && decodeStoredGeometry(bytes, static_cast<std::size_t>(size), parts)) return parts;
    }
    if (!conversion.asBinary) {
        conversion.asBinary = std::make_unique<SqliteStatement>(sqlite3_db_handle(statement), "SELECT AsBinary(?);");
    } else {
        // A statement that has been stepped must be reset before it takes a new binding, or SQLite
        // refuses the bind. Clearing the bindings lets go of the previous row's value.
        sqlite3_reset(conversion.asBinary->get());
        sqlite3_clear_bindings(conversion.asBinary->get());
    }
    SqliteStatement& convert = *conversion.asBinary;
    // The column value is bound as it is, whatever its storage type. If the conversion cannot be
    // prepared, bound or stepped, the row merely goes without converted parts and the read carries
    // on.
    if (!convert.ok() || sqlite3_bind_value(convert.get(), 1, sqlite3_column_value(statement, column)) != SQLITE_OK ||
        sqlite3_step(convert.get()) != SQLITE_ROW) {
        return parts;
    }
    const int size = sqlite3_column_bytes(convert.get(), 0);
    const void* bytes = sqlite3_column_blob(convert.get(), 0);
    // Decoding has to come before the reset below, because the reset ends the life of the blob
    // pointer.
    if (bytes != nullptr && size > 0) parts = decodeWkbGeometry(bytes, static_cast<std::size_t>(size));
    // Reset at once, so that no read of the connection is left open between rows.
    sqlite3_reset(convert.get());
    return parts;
}

}  // namespace

std::string columnDeclaredType(sqlite3* db, const std::string& table, const std::string& column) {
    if (db == nullptr || !isValidSqlIdentifier(table) || !isValidSqlIdentifier(column)) return {};
    const std::string sql = "PRAGMA table_info(" + table + ");";
    SqliteStatement statement(db, sql);
    if (!statement.ok()) return {};
    while (statement.step() == SQLITE_ROW) {
        if (!statement.isNull(1) && statement.text(1) == column) return statement.text(2);
    }
    return {};
}

bool hasColumn(sqlite3* db, const std::string& table, const std::string& column) {
    return !columnDeclaredType(db, table, column).empty();
}

// All four columns are needed; a table with just some of them is treated as having none, and
// addBboxColumns can add the rest.
bool hasBboxColumns(sqlite3* db, const std::string& table) {
    for (const char* column : {"minx", "miny", "maxx", "maxy"}) {
        if (!hasColumn(db, table, column)) return false;
    }
    return true;
}

// Preparing the SELECT is enough to learn whether the connection knows the MbrMin and MbrMax
// functions, since SQLite resolves function names at that point. No row is read.
bool geometryEnvelopeUsable(sqlite3* db, const std::string& table) {
    if (columnDeclaredType(db, table, "geometry").empty()) return false;
    return prepares(db, std::string("SELECT ") + kEnvelopeMinX + ", " + kEnvelopeMinY + ", " + kEnvelopeMaxX + ", " +
                            kEnvelopeMaxY + " FROM " + table + " LIMIT 1;");
}

// Stored box columns win over the envelope functions. When the table offers neither, the column
// names are returned all the same, so the statement built from them fails to prepare and the lack
// shows up there.
BboxExpressions resolveBboxExpressions(sqlite3* db, const std::string& table) {
    if (!hasBboxColumns(db, table) && geometryEnvelopeUsable(db, table)) {
        return {kEnvelopeMinX, kEnvelopeMinY, kEnvelopeMaxX, kEnvelopeMaxY, false};
    }
    return {"minx", "miny", "maxx", "maxy", true};
}

// Decides by declared type: one containing TEXT, CHAR or CLOB in any case, such as "varchar(200)",
// is read as WKT directly. Other types need AsBinary to prepare on this connection; otherwise the
// result is the default one.
GeometryColumnRead resolveGeometryColumn(sqlite3* db, const std::string& table) {
    std::string type = columnDeclaredType(db, table, "geometry");
    if (type.empty()) return {};
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (type.find("TEXT") != std::string::npos || type.find("CHAR") != std::string::npos ||
        type.find("CLOB") != std::string::npos) {
        return {"geometry", false};
    }
    if (prepares(db, "SELECT AsBinary(geometry) FROM " + table + " LIMIT 1;")) return {"AsBinary(geometry)", true};
    return {};
}

// Swaps the AsBinary expression for the raw column, so that readSummaryRow can decode the stored
// bytes itself and convert just the rows that need it. Text reads and reads already switched pass
// through unchanged.
GeometryColumnRead storedGeometryRead(const GeometryColumnRead& read) {
    if (!read.isBinary || read.storedBlob) return read;
    return {"geometry", true, true};
}

bool addDoubleColumnIfMissing(sqlite3* db, const std::string& table, const std::string& column) {
    if (db == nullptr || !isValidSqlIdentifier(table) || !isValidSqlIdentifier(column)) return false;
    if (hasColumn(db, table, column)) return true;
    return exec(db, "ALTER TABLE " + table + " ADD COLUMN " + column + " DOUBLE;");
}

// Adds the missing box columns and fills all four from the geometry. In a transaction of its own
// the change is undone as a whole on failure; inside a caller's transaction, columns already added
// stay until the caller rolls back.
bool addBboxColumns(sqlite3* db, const std::string& table) {
    if (db == nullptr || !isValidSqlIdentifier(table)) return false;
    if (hasBboxColumns(db, table)) return true;
    if (!geometryEnvelopeUsable(db, table)) return false;
    // A transaction the caller opened is the caller's to finish.
    const bool ownTransaction = sqlite3_get_autocommit(db) != 0;
    // IMMEDIATE takes the write lock now, so a competing writer makes this fail before any column
    // is added.
    if (ownTransaction && !exec(db, "BEGIN IMMEDIATE TRANSACTION;")) return false;
    bool ok = true;
    for (const char* column : {"minx", "miny", "maxx", "maxy"}) {
        if (!addDoubleColumnIfMissing(db, table, column)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        // There is no WHERE, so every row is rewritten, including values in box columns that
        // existed before.
        ok = exec(db, "UPDATE " + table + " SET minx = " + kEnvelopeMinX + ", miny = " + kEnvelopeMinY +
                          ", maxx = " + kEnvelopeMaxX + ", maxy = " + kEnvelopeMaxY + ";");
    }
    if (!ok) {
        if (ownTransaction) exec(db, "ROLLBACK;");
        return false;
    }
    if (ownTransaction && !exec(db, "COMMIT;")) {
        // A COMMIT that fails, for instance because the database is busy, can leave the
        // transaction open; without this rollback the connection would stay inside it.
        exec(db, "ROLLBACK;");
        return false;
    }
    return hasBboxColumns(db, table);
}

std::int64_t storageClockNs() { return tv::os::monotonicNanoseconds(); }

// Takes the end time from the caller, so several metrics can share one clock reading. The
// difference is divided down to whole milliseconds, so 1,999,999 ns is recorded as 1; a negative
// count is recorded as 0.
void recordStorageMetricAt(bool profilerOn, const std::string& stage, const std::string& table, std::int64_t count,
                           std::int64_t startNs, std::int64_t nowNs) {
    if (!profilerOn) return;
    BaselineRecord record;
    record.scope = "sqlite";
    record.item = table;
    record.count = static_cast<std::uint64_t>(count < 0 ? 0 : count);
    BaselineProfiler::record(stage, (nowNs - startNs) / 1'000'000, record);
}

void recordStorageMetric(bool profilerOn, const std::string& stage, const std::string& table, std::int64_t count,
                         std::int64_t startNs) {
    // Checked here as well, so that the clock is not read when profiling is off.
    if (!profilerOn) return;
    recordStorageMetricAt(profilerOn, stage, table, count, startNs, storageClockNs());
}

// Two boxes meet when each begins no later than the other ends, on both axes. Touching counts: for
// a bound of 0 to 10 in x, a row of 10 to 20 passes, as 10 <= 10 and 20 >= 0. The placeholders
// expect maxX, minX, maxY, minY.
std::string buildBoundWhereClause(const BboxExpressions& bbox) {
    return " WHERE " + bbox.minX + " <= ? AND " + bbox.maxX + " >= ? AND " + bbox.minY + " <= ? AND " + bbox.maxY +
           " >= ?";
}

// Fixes the positions readSummaryRow relies on: 0 to 4 for the attributes, 5 to 8 for the box,
// then the geometry if there is one, then the type. A table without a type column reports each row
// as 'Polygon', which keeps that last position filled.
std::string buildSummaryColumnList(const BboxExpressions& bbox, const GeometryColumnRead& geometry,
                                   bool hasTypeColumn) {
    std::string columns = "id, dose, extra, orgID, groupID, ";
    if (bbox.usesBboxColumns) {
        columns += "minx, miny, maxx, maxy";
    } else {
        columns += bbox.minX + " AS minx, " + bbox.minY + " AS miny, " + bbox.maxX + " AS maxx, " + bbox.maxY +
                   " AS maxy";
    }
    if (!geometry.expression.empty()) columns += ", " + geometry.expression;
    columns += hasTypeColumn ? ", type" : ", 'Polygon' AS type";
    return columns;
}

// The order follows buildBoundWhereClause, not the field order: a row's minimum is compared with
// the bound's maximum and the other way round.
bool bindBoundParameters(sqlite3_stmt* statement, const GeometryStoreBound& bound) {
    return sqlite3_bind_int64(statement, 1, bound.maxX) == SQLITE_OK &&
           sqlite3_bind_int64(statement, 2, bound.minX) == SQLITE_OK &&
           sqlite3_bind_int64(statement, 3, bound.maxY) == SQLITE_OK &&
           sqlite3_bind_int64(statement, 4, bound.minY) == SQLITE_OK;
}

// Follows the four bound parameters, hence 5 and 6. An offset of zero or less binds nothing, so
// the SQL must then carry no sixth parameter.
bool bindLimitOffset(sqlite3_stmt* statement, std::int64_t limit, std::int64_t offset) {
    if (sqlite3_bind_int64(statement, 5, limit) != SQLITE_OK) return false;
    return offset <= 0 || sqlite3_bind_int64(statement, 6, offset) == SQLITE_OK;
}

// Rows gather in a local vector and reach out only after SQLITE_DONE, so a read that breaks off
// halfway leaves the caller's list untouched.
GeometryStoreResult readRowIds(sqlite3_stmt* statement, std::vector<std::int64_t>& out) {
    std::vector<std::int64_t> ids;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
    if (rc != SQLITE_DONE) return {GeometryStoreStatus::StepFailed, 0};
    out = std::move(ids);
    return {GeometryStoreStatus::Ok, static_cast<std::int64_t>(out.size())};
}

GeometryStoreResult readSummaries(sqlite3_stmt* statement, std::vector<ShapeSummary>& out, bool hasGeometry,
                                  bool isWkb, bool storedBlob) {
    std::vector<ShapeSummary> rows;
    // Lives outside the loop so that the rows share one prepared AsBinary statement.
    StoredGeometryConversion conversion;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        ShapeSummary summary;
        readSummaryRow(statement, summary, hasGeometry, isWkb, storedBlob, &conversion);
        rows.push_back(std::move(summary));
    }
    if (rc != SQLITE_DONE) return {GeometryStoreStatus::StepFailed, 0};
    out = std::move(rows);
    return {GeometryStoreStatus::Ok, static_cast<std::int64_t>(out.size())};
}

// Reads the current row without stepping. hasGeometry must match the column list the statement was
// built with, since it decides whether the type is looked for at 9 or 10.
void readSummaryRow(sqlite3_stmt* statement, ShapeSummary& summary, bool hasGeometry, bool isWkb, bool storedBlob,
                    StoredGeometryConversion* conversion) {
    summary.id = sqlite3_column_int64(statement, 0);
    summary.dose = sqlite3_column_double(statement, 1);
    summary.extra = columnText(statement, 2);
    summary.orgID = sqlite3_column_int64(statement, 3);
    summary.groupID = sqlite3_column_int64(statement, 4);
    summary.bbox = {sqlite3_column_int64(statement, 5), sqlite3_column_int64(statement, 6),
                    sqlite3_column_int64(statement, 7), sqlite3_column_int64(statement, 8)};
    int typeColumn = 9;
    if (hasGeometry) {
        typeColumn = 10;
        if (isWkb && storedBlob) {
            // Used when the caller passes no conversion; it lasts for this row alone, so a caller
            // reading many rows should pass one.
            StoredGeometryConversion ownConversion;
            summary.parts = storedGeometryParts(statement, 9, conversion != nullptr ? *conversion : ownConversion);
        } else if (isWkb) {
            // AsBinary yields a blob, so asking its size first converts nothing.
            const int size = sqlite3_column_bytes(statement, 9);
            const void* bytes = sqlite3_column_blob(statement, 9);
            if (bytes != nullptr && size > 0) summary.parts = decodeWkbGeometry(bytes, static_cast<std::size_t>(size));
        } else if (sqlite3_column_type(statement, 9) != SQLITE_NULL) {
            summary.parts = parseWktGeometry(columnText(statement, 9));
        }
        // Without decoded parts primaryPart keeps its default, and the row is still returned with
        // its attributes and box.
        if (!summary.parts.empty()) summary.primaryPart = summary.parts.front();
    }
    summary.type = sqlite3_column_type(statement, typeColumn) == SQLITE_NULL
                       ? ShapeType::Invalid
                       : shapeTypeFromText(columnText(statement, typeColumn));
}

// Ignores case and surrounding blanks, so " Line " is looked up as "LINE" and gives PolygonLine.
// Text that is not in the table gives Invalid.
ShapeType shapeTypeFromText(const std::string& text) {
    std::string name = trimWhitespace(text);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::unordered_map<std::string, ShapeType> kTypes = {
        {"POINT", ShapeType::Point},     {"POLYGONLINE", ShapeType::PolygonLine}, {"LINE", ShapeType::PolygonLine},
        {"LINESTRING", ShapeType::PolygonLine}, {"POLYGON", ShapeType::Polygon}, {"CIRCLE", ShapeType::Circle},
        {"ELLIPSE", ShapeType::Ellipse}, {"RING", ShapeType::Ring},               {"RINGARC", ShapeType::RingArc},
        {"SECTOR", ShapeType::Sector}};
    const auto found = kTypes.find(name);
    return found == kTypes.end() ? ShapeType::Invalid : found->second;
}

// Keeps the first occurrence of each id in the given order: 5, 3, 5 becomes 5, 3.
std::vector<std::int64_t> uniqueRowIds(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> unique;
    std::unordered_set<std::int64_t> seen;
    seen.reserve(ids.size());
    for (std::int64_t id : ids) {
        if (seen.insert(id).second) unique.push_back(id);
    }
    return unique;
}

// Passing -1 asks for the limit without changing it.
std::int64_t variableLimit(sqlite3* db) {
    const int limit = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    return limit > 0 ? limit : 999;
}

// For n = 3 the result is "?, ?, ?"; for 0 it is empty. Three characters per entry is slightly
// more than needed, so the string does not grow while it is built.
std::string parameterList(std::size_t n) {
    std::string list;
    list.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) list += i == 0 ? "?" : ", ?";
    return list;
}

// Splits the ids so that no statement exceeds SQLite's parameter limit: 2500 ids with a chunk size
// of 999 run as 999, 999 and 502. chunkSize must be above zero, or the loop would not advance, and
// together with leadingParameters must stay within variableLimit. Rows arrive chunk by chunk, and
// an id repeated in two chunks is asked for twice. With no ids nothing is prepared and the result
// is Ok.
GeometryStoreStatus readIdChunks(sqlite3* db, const std::vector<std::int64_t>& ids, std::size_t chunkSize,
                                 const std::function<std::string(std::size_t)>& sql,
                                 const std::function<bool(sqlite3_stmt*)>& bindLeading, int leadingParameters,
                                 const std::function<void(sqlite3_stmt*)>& onRow) {
    for (std::size_t first = 0; first < ids.size(); first += chunkSize) {
        const std::size_t n = std::min(chunkSize, ids.size() - first);
        // Prepared afresh per chunk because the last one may need fewer placeholders; the leading
        // parameters therefore have to be bound again each time.
        SqliteStatement statement(db, sql(n));
        if (!statement.ok()) return GeometryStoreStatus::PrepareFailed;
        if (bindLeading && !bindLeading(statement.get())) return GeometryStoreStatus::BindFailed;
        for (std::size_t i = 0; i < n; ++i) {
            // SQLite numbers parameters from 1, so after four leading ones the first id goes to
            // parameter 5.
            const int parameter = leadingParameters + static_cast<int>(i) + 1;
            if (sqlite3_bind_int64(statement.get(), parameter, ids[first + i]) != SQLITE_OK) {
                return GeometryStoreStatus::BindFailed;
            }
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) onRow(statement.get());
        // Rows handed to onRow before a failure are not taken back, so a caller whose output must
        // stay unchanged on error has to collect them aside.
        if (rc != SQLITE_DONE) return GeometryStoreStatus::StepFailed;
    }
    return GeometryStoreStatus::Ok;
}

}  // namespace geometry_store
