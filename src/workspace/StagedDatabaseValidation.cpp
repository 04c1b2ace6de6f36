#include "workspace/StagedDatabaseValidation.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "GDS/GdsStaging.h"
#include "db/SqlNames.h"
#include "platform/os/SafePathQueries.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kExpectedMapsTable =
    "DROP TABLE IF EXISTS temp.expected_gds_source_maps;"
    "CREATE TEMP TABLE expected_gds_source_maps(localShapeId INTEGER NOT NULL CHECK(localShapeId > 0),"
    "tableName TEXT NOT NULL,rowId INTEGER NOT NULL CHECK(rowId > 0),shapeRef TEXT NOT NULL,"
    "sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDataType INTEGER NOT NULL,"
    "instancePath TEXT NOT NULL,sourceShapeOrdinal INTEGER NOT NULL,"
    "displayId INTEGER NOT NULL CHECK(displayId >= 0),"
    "CHECK((instr(instancePath, ':') > 0 AND displayId = 0) OR (instr(instancePath, ':') = 0 AND displayId > 0)),"
    "UNIQUE(tableName,rowId),"
    "UNIQUE(sourceCellName,sourceLayer,sourceDataType,instancePath,sourceShapeOrdinal));";

constexpr const char* kActualTables =
    "DROP TABLE IF EXISTS temp.actual_gds_source_rows;DROP TABLE IF EXISTS temp.actual_layout_source_rows;"
    "CREATE TEMP TABLE actual_gds_source_rows(tableName TEXT NOT NULL,rowId INTEGER NOT NULL CHECK(rowId > 0),"
    "sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDataType INTEGER NOT NULL,"
    "instancePath TEXT NOT NULL,sourceShapeOrdinal INTEGER NOT NULL CHECK(sourceShapeOrdinal >= 0),"
    "displayId INTEGER NOT NULL CHECK(displayId >= 0),UNIQUE(tableName,rowId),"
    "UNIQUE(sourceCellName,sourceLayer,sourceDataType,instancePath,sourceShapeOrdinal,displayId,tableName,rowId));"
    "CREATE TEMP TABLE actual_layout_source_rows(groupLocalShapeId INTEGER NOT NULL CHECK(groupLocalShapeId > 0),"
    "shapeRef TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,"
    "sourceDataType INTEGER NOT NULL,instancePath TEXT NOT NULL,sourceShapeOrdinal INTEGER NOT NULL,"
    "shapeLayer INTEGER NOT NULL,shapeDataType INTEGER NOT NULL,shapeCellName TEXT NOT NULL,"
    "UNIQUE(sourceCellName,sourceLayer,sourceDataType,instancePath,sourceShapeOrdinal));";

constexpr const char* kInsertExpected =
    "INSERT INTO temp.expected_gds_source_maps(localShapeId,tableName,rowId,shapeRef,sourceCellName,sourceLayer,"
    "sourceDataType,instancePath,sourceShapeOrdinal,displayId)VALUES(?,?,?,?,?,?,?,?,?,?);";

constexpr const char* kCopyActualSources =
    "INSERT INTO temp.actual_gds_source_rows(tableName,rowId,sourceCellName,sourceLayer,sourceDataType,instancePath,"
    "sourceShapeOrdinal,displayId) SELECT tableName,rowId,sourceCellName,sourceLayer,sourceDataType,"
    "COALESCE(instancePath,''),sourceShapeOrdinal,displayId FROM GDSShapeSources WHERE layoutId=1 AND "
    "topCellName=?;";

constexpr const char* kCopyLayoutSources =
    "INSERT INTO temp.actual_layout_source_rows(groupLocalShapeId,shapeRef,sourceCellName,sourceLayer,sourceDataType,"
    "instancePath,sourceShapeOrdinal,shapeLayer,shapeDataType,shapeCellName) SELECT source.shapeId,"
    "shape.klayoutShapeRef,source.sourceCellName,source.sourceLayer,source.sourceDatatype,"
    "source.sourceInstancePath,source.sourceShapeOrdinal,shape.layer,shape.datatype,cell.cellName FROM source_map "
    "AS source JOIN local_shapes AS shape ON shape.shapeId=source.shapeId AND shape.layoutId=1 JOIN cells AS cell "
    "ON cell.cellId=shape.cellId AND cell.layoutId=shape.layoutId;";

// The four set differences between the recorded and the written source rows.
constexpr const char* kDifferences[] = {
    "SELECT COUNT(*) FROM temp.expected_gds_source_maps AS expected WHERE NOT EXISTS (SELECT 1 FROM "
    "temp.actual_gds_source_rows AS actual WHERE actual.tableName=expected.tableName AND "
    "actual.rowId=expected.rowId AND actual.sourceCellName=expected.sourceCellName AND "
    "actual.sourceLayer=expected.sourceLayer AND actual.sourceDataType=expected.sourceDataType AND "
    "actual.instancePath=expected.instancePath AND actual.sourceShapeOrdinal=expected.sourceShapeOrdinal AND "
    "actual.displayId=expected.displayId);",
    "SELECT COUNT(*) FROM temp.actual_gds_source_rows AS actual WHERE NOT ((instr(actual.instancePath, ':') > 0 AND "
    "actual.displayId = 0) OR (instr(actual.instancePath, ':') = 0 AND actual.displayId > 0)) OR NOT EXISTS "
    "(SELECT 1 FROM temp.expected_gds_source_maps AS expected WHERE expected.tableName=actual.tableName AND "
    "expected.rowId=actual.rowId AND expected.sourceCellName=actual.sourceCellName AND "
    "expected.sourceLayer=actual.sourceLayer AND expected.sourceDataType=actual.sourceDataType AND "
    "expected.instancePath=actual.instancePath AND expected.sourceShapeOrdinal=actual.sourceShapeOrdinal AND "
    "expected.displayId=actual.displayId);",
    "SELECT COUNT(*) FROM temp.expected_gds_source_maps AS expected WHERE NOT EXISTS (SELECT 1 FROM "
    "temp.actual_layout_source_rows AS actual WHERE actual.sourceCellName=expected.sourceCellName AND "
    "actual.instancePath=expected.instancePath AND actual.sourceLayer=expected.sourceLayer AND "
    "actual.sourceDataType=expected.sourceDataType AND actual.sourceShapeOrdinal=expected.sourceShapeOrdinal AND "
    "actual.shapeRef=expected.shapeRef AND actual.shapeLayer=expected.sourceLayer AND "
    "actual.shapeDataType=expected.sourceDataType AND actual.shapeCellName=expected.sourceCellName);",
    "SELECT COUNT(*) FROM temp.actual_layout_source_rows AS actual WHERE NOT EXISTS (SELECT 1 FROM "
    "temp.expected_gds_source_maps AS expected WHERE expected.sourceCellName=actual.sourceCellName AND "
    "expected.instancePath=actual.instancePath AND expected.sourceLayer=actual.sourceLayer AND "
    "expected.sourceDataType=actual.sourceDataType AND expected.sourceShapeOrdinal=actual.sourceShapeOrdinal AND "
    "expected.shapeRef=actual.shapeRef AND expected.sourceLayer=actual.shapeLayer AND "
    "expected.sourceDataType=actual.shapeDataType AND expected.sourceCellName=actual.shapeCellName);",
};

// One savepoint: armed once SAVEPOINT ran, released by release(); a guard
// still armed at the end of its scope rolls back to it and releases it.
class SavepointGuard {
public:
    SavepointGuard(sqlite3* db, const std::string& name) : db_(db), name_(name) {}
    ~SavepointGuard() {
        if (!armed_) return;
        run("ROLLBACK TO " + name_ + ";");
        run("RELEASE " + name_ + ";");
    }
    SavepointGuard(const SavepointGuard&) = delete;
    SavepointGuard& operator=(const SavepointGuard&) = delete;

    bool begin() {
        armed_ = run("SAVEPOINT " + name_ + ";");
        return armed_;
    }
    bool release() {
        if (!run("RELEASE " + name_ + ";")) return false;
        armed_ = false;
        return true;
    }

private:
    bool run(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

    sqlite3* db_;
    std::string name_;
    bool armed_ = false;
};

bool execAll(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool runToEnd(sqlite3* db, const char* sql, const std::vector<std::string>& parameters) {
    SqliteStatement statement(db, sql);
    if (!statement.ok()) return false;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!statement.bind(static_cast<int>(i + 1), parameters[i])) return false;
    }
    return statement.step() == SQLITE_DONE;
}

// Layers and datatypes are compared as the unsigned 32-bit values GDS carries.
std::int64_t unsigned32(std::int32_t value) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(value)); }

bool isHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool countIs(sqlite3* db, const std::string& sql, const std::vector<std::string>& parameters, std::int64_t expected) {
    std::int64_t value = 0;
    return queryCount(db, sql, parameters, value) && value == expected;
}

bool shapeTablesMatch(sqlite3* db, const GdsStagedOutput& output) {
    std::set<std::string> expected;
    for (const GdsTableRowCount& count : output.tableRowCounts) expected.insert(count.tableName);
    SqliteStatement listing(db,
                            "SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, length(?)) = ? "
                            "ORDER BY name;");
    const std::string prefix = output.tableBaseName + "_Layer_";
    if (!listing.ok() || !listing.bind(1, prefix) || !listing.bind(2, prefix)) return false;
    std::set<std::string> found;
    std::size_t listed = 0;
    while (listing.step() == SQLITE_ROW) {
        if (listing.isNull(0)) return false;
        found.insert(listing.text(0));
        ++listed;
    }
    return listed == expected.size() && found == expected;
}

// The record's rows that are also source-map rows.
std::int64_t sourceMapRowCount(const GdsStagedOutput& output) {
    std::int64_t count = 0;
    for (const GdsStagedShapeSourceRow& row : output.shapeSourceRows) count += row.inSourceMap() ? 1 : 0;
    return count;
}

bool shapeSourceRowsMatch(sqlite3* db, const GdsStagedOutput& output) {
    SqliteStatement row(db,
                        "SELECT COUNT(*) FROM GDSShapeSources WHERE layoutId = 1 AND tableName = ? AND rowId = ? AND "
                        "topCellName = ? AND sourceCellName = ? AND sourceLayer = ? AND sourceDataType = ? AND "
                        "COALESCE(instancePath, '') = ? AND displayId = ?;");
    if (!row.ok()) return false;
    for (const GdsStagedShapeSourceRow& source : output.shapeSourceRows) {
        const bool bound = row.bind(1, source.tableName) && row.bind(2, source.rowId) &&
                           row.bind(3, output.topCellName) && row.bind(4, source.sourceCellName) &&
                           row.bind(5, unsigned32(source.sourceLayer)) &&
                           row.bind(6, unsigned32(source.sourceDataType)) && row.bind(7, source.instancePath) &&
                           row.bind(8, static_cast<std::int64_t>(source.displayId));
        if (!bound || row.step() != SQLITE_ROW || row.int64(0) != 1) return false;
        sqlite3_reset(row.get());
        sqlite3_clear_bindings(row.get());
    }
    return true;
}

bool loadExpectedSourceMaps(sqlite3* db, const GdsStagedOutput& output) {
    if (!execAll(db, kExpectedMapsTable)) return false;
    SavepointGuard guard(db, "expected_gds_source_maps_load");
    {
        SqliteStatement insert(db, kInsertExpected);
        if (!insert.ok() || !guard.begin()) return false;
        for (const GdsStagedShapeSourceRow& map : output.shapeSourceRows) {
            if (!map.inSourceMap()) continue;
            const bool bound = insert.bind(1, map.sidecarShapeId) && insert.bind(2, map.tableName) &&
                               insert.bind(3, map.rowId) && insert.bind(4, map.shapeRef) &&
                               insert.bind(5, map.sourceCellName) && insert.bind(6, unsigned32(map.sourceLayer)) &&
                               insert.bind(7, unsigned32(map.sourceDataType)) && insert.bind(8, map.instancePath) &&
                               insert.bind(9, static_cast<std::int64_t>(map.sourceShapeOrdinal)) &&
                               insert.bind(10, static_cast<std::int64_t>(map.displayId));
            if (!bound || insert.step() != SQLITE_DONE) return false;
            sqlite3_reset(insert.get());
            sqlite3_clear_bindings(insert.get());
        }
    }
    return guard.release();
}

bool loadActualSourceRows(sqlite3* db, const GdsStagedOutput& output) {
    SavepointGuard guard(db, "actual_gds_source_rows_load");
    if (!guard.begin()) return false;
    if (!execAll(db, kActualTables)) return false;
    if (!runToEnd(db, kCopyActualSources, {output.topCellName})) return false;
    if (!runToEnd(db, kCopyLayoutSources, {})) return false;
    return guard.release();
}

// Exact Windows path comparison: "/" and "\" alike, letter case counting.
bool samePath(const fs::path& a, const fs::path& b) { return tv::os::pathsEqualAnySeparator(a, b); }

bool mappingHolds(const GdsStagedOutput& output, const fs::path& dbDir, const fs::path& root, const fs::path& taskDir) {
    const fs::path staging(output.stagingPath);
    const fs::path finalPath(output.finalPath);
    std::string lowered = output.databaseName;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The index database's own name would make the publication replace it.
    if (lowered == "dbindex") return false;
    return tv::os::isStrictlyInside(root, taskDir, std::nothrow) && samePath(taskDir.parent_path(), root) &&
           tv::os::isStrictlyInside(taskDir, staging, std::nothrow) && samePath(staging.parent_path(), taskDir) &&
           samePath(finalPath.parent_path(), dbDir) && finalPath.stem().string() == output.databaseName &&
           !output.tableBaseName.empty() && !output.topCellName.empty();
}

bool pathsSafe(const GdsStagedOutput& output, const fs::path& dbDir, const fs::path& root, const fs::path& taskDir) {
    const fs::path staging(output.stagingPath);
    const fs::path finalParent = fs::path(output.finalPath).parent_path();
    for (const fs::path* path : {&dbDir, &root, &taskDir, &staging, &finalParent}) {
        if (tv::os::hasReparsePoint(*path, std::nothrow)) return false;
    }
    return tv::os::isStrictlyInsideCanonical(root, taskDir, std::nothrow) &&
           tv::os::isStrictlyInsideCanonical(taskDir, staging, std::nothrow);
}

fs::path normalSourcePath(const std::string& text) { return tv::os::withForwardSlashes(fs::path(text)).lexically_normal(); }

bool quickCheckOk(sqlite3* db) {
    SqliteStatement check(db, "PRAGMA quick_check;");
    return check.ok() && check.step() == SQLITE_ROW && !check.isNull(0) && check.text(0) == "ok";
}

}  // namespace

bool queryCount(sqlite3* db, const std::string& sql, const std::vector<std::string>& parameters, std::int64_t& value) {
    SqliteStatement statement(db, sql);
    if (!statement.ok()) return false;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!statement.bind(static_cast<int>(i + 1), parameters[i])) return false;
    }
    if (statement.step() != SQLITE_ROW) return false;
    value = statement.int64(0);
    return true;
}

bool auditStagedDatabaseBySets(sqlite3* db, const GdsStagedOutput& output) {
    const std::int64_t sourceMaps = sourceMapRowCount(output);
    if (output.tableRowCounts.empty() || output.shapeSourceRows.empty() || sourceMaps == 0 ||
        output.sourcePath.empty() || output.cellCount <= 0 || output.localShapeCount <= 0 ||
        !isHexDigest(output.sourceHash)) {
        return false;
    }
    if (!shapeTablesMatch(db, output)) return false;
    for (const GdsTableRowCount& count : output.tableRowCounts) {
        const std::string table = quoteSqlIdentifier(count.tableName);
        if (!countIs(db, "SELECT COUNT(*) FROM " + table + ";", {}, count.rowCount)) return false;
        if (!countIs(db,
                     "SELECT COUNT(*) FROM GDSShapeSources AS source JOIN " + table +
                         " AS business ON business.id = source.rowId WHERE source.layoutId = 1 AND source.tableName "
                         "= ? AND source.topCellName = ?;",
                     {count.tableName, output.topCellName}, count.rowCount)) {
            return false;
        }
    }
    if (!countIs(db, "SELECT COUNT(*) FROM GDSShapeSources;", {},
                 static_cast<std::int64_t>(output.shapeSourceRows.size()))) {
        return false;
    }
    if (!shapeSourceRowsMatch(db, output)) return false;
    if (!countIs(db, "SELECT COUNT(*) FROM GDSCells;", {}, output.cellCount)) return false;
    if (!countIs(db, "SELECT COUNT(*) FROM GDSCells WHERE name = ? AND isTop = 1 AND tableBaseName = ?;",
                 {output.topCellName, output.tableBaseName}, 1)) {
        return false;
    }
    if (!countIs(db,
                 "SELECT COUNT(*) FROM layouts WHERE layoutId = 1 AND layoutKind = 'source' AND sourcePath = ? AND "
                 "topCellName = ? AND sourceHash = ? AND dbuPm > 0;",
                 {output.sourcePath, output.topCellName, output.sourceHash}, 1) ||
        !countIs(db, "SELECT COUNT(*) FROM layouts;", {}, 1)) {
        return false;
    }
    if (!countIs(db, "SELECT COUNT(*) FROM local_shapes;", {}, output.localShapeCount) ||
        !countIs(db, "SELECT COUNT(*) FROM source_map;", {}, sourceMaps)) {
        return false;
    }
    if (!loadExpectedSourceMaps(db, output) || !loadActualSourceRows(db, output)) return false;
    for (const char* difference : kDifferences) {
        if (!countIs(db, difference, {}, 0)) return false;
    }
    return true;
}

namespace {

constexpr std::uint64_t kRowsBetweenCancelChecks = 4096;
constexpr std::uint64_t kLargestInt64 = static_cast<std::uint64_t>(INT64_MAX);

bool hasDisplayIdRule(const std::string& instancePath, std::uint64_t displayId) {
    return (instancePath.find(':') != std::string::npos) == (displayId == 0);
}

// A column as the set audit's TEMP tables would hold it: integers as
// integers, texts as texts (a NULL instance path of GDSShapeSources reads as
// the empty text). Anything else is left to the set audit.
bool integerIs(const SqliteStatement& row, int column, std::int64_t value) {
    return sqlite3_column_type(row.get(), column) == SQLITE_INTEGER && row.int64(column) == value;
}

bool textIs(const SqliteStatement& row, int column, const std::string& value) {
    if (sqlite3_column_type(row.get(), column) != SQLITE_TEXT) return false;
    const auto* bytes = sqlite3_column_text(row.get(), column);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row.get(), column));
    return size == value.size() && (size == 0 || std::memcmp(bytes, value.data(), size) == 0);
}

bool pathIs(const SqliteStatement& row, int column, const std::string& value) {
    return sqlite3_column_type(row.get(), column) == SQLITE_NULL ? value.empty() : textIs(row, column, value);
}

std::uint64_t mix(std::uint64_t hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

// The source-map key the set audit holds unique: cell, layer, datatype,
// instance path, ordinal.
std::uint64_t sourceMapKeyHash(const GdsStagedShapeSourceRow& map) {
    const std::int64_t layer = unsigned32(map.sourceLayer);
    const std::int64_t datatype = unsigned32(map.sourceDataType);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    hash = mix(hash, map.sourceCellName.data(), map.sourceCellName.size());
    hash = mix(hash, "\0", 1);
    hash = mix(hash, &layer, sizeof layer);
    hash = mix(hash, &datatype, sizeof datatype);
    hash = mix(hash, map.instancePath.data(), map.instancePath.size());
    hash = mix(hash, "\0", 1);
    return mix(hash, &map.sourceShapeOrdinal, sizeof map.sourceShapeOrdinal);
}

// The record on its own: every value the set audit's TEMP tables would
// accept, row ids rising within each table (so no table and row id comes
// twice), the counts per table those of the rows, source-map keys distinct,
// and every shape source row a source-map row. The first row per
// table is noted for the row-id check against the tables. Its two passes
// over millions of rows take seconds: each tells the rows it read.
bool recordHolds(const GdsStagedOutput& output, std::map<std::string, std::pair<std::int64_t, std::int64_t>>& idRanges,
                 const std::function<void(std::uint64_t)>& rowsRead) {
    std::uint64_t read = 0;
    const auto tell = [&] {
        if (++read % kRowsBetweenCancelChecks == 0 && rowsRead) rowsRead(kRowsBetweenCancelChecks);
    };
    std::map<std::string, std::int64_t> counts;
    for (const GdsStagedShapeSourceRow& row : output.shapeSourceRows) {
        tell();
        if (row.rowId <= 0 || row.displayId > kLargestInt64 || row.sourceShapeOrdinal > kLargestInt64 ||
            !hasDisplayIdRule(row.instancePath, row.displayId)) {
            return false;
        }
        auto [range, fresh] = idRanges.try_emplace(row.tableName, row.rowId, row.rowId);
        if (!fresh) {
            if (row.rowId <= range->second.second) return false;
            range->second.second = row.rowId;
        }
        ++counts[row.tableName];
    }
    if (counts.size() != output.tableRowCounts.size()) return false;
    for (const GdsTableRowCount& count : output.tableRowCounts) {
        const auto found = counts.find(count.tableName);
        if (found == counts.end() || found->second != count.rowCount) return false;
    }
    std::vector<std::uint64_t> keys;
    keys.reserve(output.shapeSourceRows.size());
    for (const GdsStagedShapeSourceRow& map : output.shapeSourceRows) {
        tell();
        if (!map.inSourceMap() || map.sidecarShapeId <= 0) return false;
        keys.push_back(sourceMapKeyHash(map));
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// The layer table's ids are its row ids, so that a count and the smallest
// and largest id tell which ids it holds.
bool idIsRowId(sqlite3* db, const std::string& table) {
    SqliteStatement key(db, "SELECT name, upper(type) FROM pragma_table_info(?) WHERE pk > 0;");
    if (!key.ok() || !key.bind(1, table) || key.step() != SQLITE_ROW || key.text(0) != "id" ||
        key.text(1) != "INTEGER" || key.step() != SQLITE_DONE) {
        return false;
    }
    std::int64_t primaryIndexes = 0;
    return queryCount(db, "SELECT count(*) FROM pragma_index_list(?) WHERE origin = 'pk';", {table}, primaryIndexes) &&
           primaryIndexes == 0;
}

enum class Proof { Proven, NotProven, Cancelled };

// Every table read once, in the order staging wrote it, row against record
// row; what this proves is what the set audit proves. NotProven says
// nothing about the file (rows in another order, say): the set audit then
// decides.
Proof proveInWriteOrder(sqlite3* db, const GdsStagedOutput& output, const std::function<bool()>& cancelled,
                        const std::function<void(std::uint64_t)>& rowsRead) {
    if (output.tableRowCounts.empty() || output.shapeSourceRows.empty() || output.sourcePath.empty() ||
        output.cellCount <= 0 || output.localShapeCount <= 0 || !isHexDigest(output.sourceHash)) {
        return Proof::NotProven;
    }
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> idRanges;
    if (!recordHolds(output, idRanges, rowsRead) || !shapeTablesMatch(db, output)) return Proof::NotProven;
    const auto stop = [&](std::uint64_t rows) {
        if (rows % kRowsBetweenCancelChecks != 0) return false;
        if (rowsRead) rowsRead(kRowsBetweenCancelChecks);
        return cancelled && cancelled();
    };

    // GDSShapeSources, all of it, in row order: the record's rows and no other.
    // Its column rowId hides the name rowid: the row order is _rowid_.
    SqliteStatement sources(db,
                            "SELECT layoutId, tableName, rowId, topCellName, sourceCellName, sourceLayer, "
                            "sourceDataType, instancePath, sourceShapeOrdinal, displayId FROM GDSShapeSources ORDER BY "
                            "_rowid_;");
    if (!sources.ok()) return Proof::NotProven;
    std::uint64_t read = 0;
    for (const GdsStagedShapeSourceRow& row : output.shapeSourceRows) {
        if (stop(++read)) return Proof::Cancelled;
        if (sources.step() != SQLITE_ROW || !integerIs(sources, 0, 1) || !textIs(sources, 1, row.tableName) ||
            !integerIs(sources, 2, row.rowId) || !textIs(sources, 3, output.topCellName) ||
            !textIs(sources, 4, row.sourceCellName) || !integerIs(sources, 5, unsigned32(row.sourceLayer)) ||
            !integerIs(sources, 6, unsigned32(row.sourceDataType)) || !pathIs(sources, 7, row.instancePath) ||
            !integerIs(sources, 8, static_cast<std::int64_t>(row.sourceShapeOrdinal)) ||
            !integerIs(sources, 9, static_cast<std::int64_t>(row.displayId))) {
            return Proof::NotProven;
        }
    }
    if (sources.step() != SQLITE_DONE) return Proof::NotProven;

    // Each layer table holds as many rows as the record, on consecutive ids
    // that take in the record's: every record row meets exactly one of them.
    // The ids are read row by row and counted, the least and the greatest
    // kept (0 for a table without rows, as min and max read there): an
    // aggregate walks millions of rows in one step of its statement,
    // seconds in which nothing would tell how far the audit got.
    for (const GdsTableRowCount& count : output.tableRowCounts) {
        if (cancelled && cancelled()) return Proof::Cancelled;
        if (!idIsRowId(db, count.tableName)) return Proof::NotProven;
        SqliteStatement ids(db, "SELECT id FROM " + quoteSqlIdentifier(count.tableName) + ";");
        if (!ids.ok()) return Proof::NotProven;
        std::int64_t rows = 0;
        std::int64_t least = 0;
        std::int64_t greatest = 0;
        int stepped = SQLITE_ROW;
        while ((stepped = ids.step()) == SQLITE_ROW) {
            const std::int64_t id = ids.int64(0);
            least = rows == 0 ? id : std::min(least, id);
            greatest = rows == 0 ? id : std::max(greatest, id);
            if (stop(static_cast<std::uint64_t>(++rows))) return Proof::Cancelled;
        }
        if (rowsRead) rowsRead(static_cast<std::uint64_t>(rows) % kRowsBetweenCancelChecks);
        const auto& [firstId, lastId] = idRanges.at(count.tableName);
        if (stepped != SQLITE_DONE || rows != count.rowCount || greatest - least + 1 != count.rowCount ||
            firstId < least || lastId > greatest) {
            return Proof::NotProven;
        }
    }

    // The sidecar's source maps with their shapes and cells, in row order.
    // Their count takes each page's rows without reading them (a fraction
    // of a second for millions) and tells them all at once.
    if (!countIs(db, "SELECT COUNT(*) FROM source_map;", {}, static_cast<std::int64_t>(output.shapeSourceRows.size())))
        return Proof::NotProven;
    if (rowsRead) rowsRead(output.shapeSourceRows.size());
    // CROSS JOIN keeps source_map the outer loop, read in row order: each
    // map finds its shape and cell by key, where the planner would otherwise
    // walk the cells and sort every joined row by the map's row id.
    SqliteStatement maps(db,
                         "SELECT source.shapeId, shape.klayoutShapeRef, source.sourceCellName, source.sourceLayer, "
                         "source.sourceDatatype, source.sourceInstancePath, source.sourceShapeOrdinal, shape.layer, "
                         "shape.datatype, cell.cellName FROM source_map AS source CROSS JOIN local_shapes AS shape ON "
                         "shape.shapeId=source.shapeId AND shape.layoutId=1 CROSS JOIN cells AS cell ON "
                         "cell.cellId=shape.cellId AND cell.layoutId=shape.layoutId ORDER BY source.rowid;");
    if (!maps.ok()) return Proof::NotProven;
    read = 0;
    for (const GdsStagedShapeSourceRow& map : output.shapeSourceRows) {
        if (stop(++read)) return Proof::Cancelled;
        const std::int64_t layer = unsigned32(map.sourceLayer);
        const std::int64_t datatype = unsigned32(map.sourceDataType);
        if (maps.step() != SQLITE_ROW || sqlite3_column_type(maps.get(), 0) != SQLITE_INTEGER || maps.int64(0) <= 0 ||
            !textIs(maps, 1, map.shapeRef) || !textIs(maps, 2, map.sourceCellName) || !integerIs(maps, 3, layer) ||
            !integerIs(maps, 4, datatype) || !textIs(maps, 5, map.instancePath) ||
            !integerIs(maps, 6, static_cast<std::int64_t>(map.sourceShapeOrdinal)) || !integerIs(maps, 7, layer) ||
            !integerIs(maps, 8, datatype) || !textIs(maps, 9, map.sourceCellName)) {
            return Proof::NotProven;
        }
    }
    if (maps.step() != SQLITE_DONE) return Proof::NotProven;

    const bool rest =
        countIs(db, "SELECT COUNT(*) FROM GDSCells;", {}, output.cellCount) &&
        countIs(db, "SELECT COUNT(*) FROM GDSCells WHERE name = ? AND isTop = 1 AND tableBaseName = ?;",
                {output.topCellName, output.tableBaseName}, 1) &&
        countIs(db,
                "SELECT COUNT(*) FROM layouts WHERE layoutId = 1 AND layoutKind = 'source' AND sourcePath = ? AND "
                "topCellName = ? AND sourceHash = ? AND dbuPm > 0;",
                {output.sourcePath, output.topCellName, output.sourceHash}, 1) &&
        countIs(db, "SELECT COUNT(*) FROM layouts;", {}, 1) &&
        countIs(db, "SELECT COUNT(*) FROM local_shapes;", {}, output.localShapeCount);
    return rest ? Proof::Proven : Proof::NotProven;
}

// Holds the connection's statements to the cancel check while it lives: a
// statement of the set audit or of the integrity check stops within a few
// thousand virtual machine steps.
class CancelHandler {
public:
    CancelHandler(sqlite3* db, const std::function<bool()>& cancelled) : db_(db), cancelled_(cancelled) {
        if (cancelled_) sqlite3_progress_handler(db_, 10000, &CancelHandler::check, this);
    }
    ~CancelHandler() {
        if (cancelled_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
    CancelHandler(const CancelHandler&) = delete;
    CancelHandler& operator=(const CancelHandler&) = delete;

private:
    static int check(void* self) { return static_cast<CancelHandler*>(self)->cancelled_() ? 1 : 0; }

    sqlite3* db_;
    const std::function<bool()>& cancelled_;
};

// The progress handler of the validation's quick check: the stop, and now
// and then the pages read so far (the check reads most pages twice).
struct CheckWatch {
    sqlite3* db = nullptr;
    const std::function<bool()>* stop = nullptr;
    std::atomic<std::uint64_t>* pagesRead = nullptr;
    std::uint64_t calls = 0;

    static int handle(void* context) {
        auto* watch = static_cast<CheckWatch*>(context);
        if (++watch->calls % 16 == 0) {
            int read = 0;
            int highest = 0;
            sqlite3_db_status(watch->db, SQLITE_DBSTATUS_CACHE_MISS, &read, &highest, 0);
            watch->pagesRead->store(static_cast<std::uint64_t>(std::max(read, 0)), std::memory_order_relaxed);
        }
        return (*watch->stop)() ? 1 : 0;
    }
};

// The bytes a thread of this process read through read(2) and its kin,
// from /proc: the quick check calls no progress handler while it reads the
// file's first part (seconds on a file of gigabytes), and its reads show
// how far it got meanwhile. 0 when unknown.
std::uint64_t threadBytesRead(pid_t thread) {
    if (thread <= 0) return 0;
    std::ifstream io("/proc/self/task/" + std::to_string(thread) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

std::int64_t pageCount(sqlite3* db) {
    std::int64_t pages = 0;
    return queryCount(db, "PRAGMA page_count;", {}, pages) ? pages : 0;
}

}  // namespace

bool stagedContentProvenInWriteOrder(sqlite3* db, const GdsStagedOutput& output) {
    return proveInWriteOrder(db, output, {}, {}) == Proof::Proven;
}

bool auditStagedDatabase(sqlite3* db, const GdsStagedOutput& output, const std::function<bool()>& cancelled) {
    return auditStagedDatabase(db, output, cancelled, {});
}

bool auditStagedDatabase(sqlite3* db, const GdsStagedOutput& output, const std::function<bool()>& cancelled,
                         const std::function<void(std::uint64_t)>& rowsRead) {
    const CancelHandler handler(db, cancelled);
    switch (proveInWriteOrder(db, output, cancelled, rowsRead)) {
    case Proof::Proven:
        return true;
    case Proof::Cancelled:
        return false;
    case Proof::NotProven:
        break;
    }
    return auditStagedDatabaseBySets(db, output);
}

bool validateStagingTarget(const GdsStagedOutput& output, const std::string& taskId, const std::string& gdsSourcePath,
                           std::string& error, const std::function<bool()>& cancelled,
                           const std::function<void(double)>& progress) {
    const fs::path dbDir = workspaceDbDirectory();
    const fs::path root = gdsStagingRoot();
    const fs::path taskDir = gdsStagingTaskDirectory(taskId);
    if (!mappingHolds(output, dbDir, root, taskDir)) {
        error = "invalid GDS staging/final output mapping";
        return false;
    }
    if (!pathsSafe(output, dbDir, root, taskDir)) {
        error = "GDS staging/final path failed reparse or containment checks";
        return false;
    }
    const fs::path staging(output.stagingPath);
    std::error_code ec;
    const fs::file_status status = fs::status(staging, ec);
    if (ec || !fs::is_regular_file(status)) {
        error = "GDS staging target is not a regular file";
        return false;
    }
    if (!tv::os::onSameVolume(staging, fs::path(output.finalPath).parent_path())) {
        error = "GDS staging and final targets are not on the same volume";
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(staging.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        error = "failed to open GDS staging database";
        return false;
    }
    // The audit reads each table once, in its order, and each shape and cell
    // by its key in rising order: a small page cache serves it, where one the
    // size of the file's indexes would be held whole at the import's peak.
    sqlite3_exec(db, "PRAGMA cache_size = -8192;", nullptr, nullptr, nullptr);
    bool valid = normalSourcePath(gdsSourcePath) == normalSourcePath(output.sourcePath);
    if (valid) {
        // The integrity check reads every page and the audit every row, each
        // on a connection of its own, side by side; the file is valid when
        // both hold. Whichever fails first stops the other.
        std::atomic<bool> refused{false};
        const std::function<bool()> stop = [&] { return refused.load() || (cancelled && cancelled()); };
        // How far each side got: the rows the audit read of its passes over
        // the record's rows and counted between them, and the pages the
        // check read of twice the file's pages, each held below its end, the
        // two sides weighing alike. With a listener the audit runs on a
        // thread of its own too and this one looks on: some steps of either
        // side (the check's first reading of the file) call no handler for
        // seconds, yet the bar moves.
        std::atomic<std::uint64_t> rowsRead{0};
        std::atomic<std::uint64_t> pagesRead{0};
        std::atomic<bool> checked{false};
        std::atomic<bool> auditDone{false};
        std::atomic<pid_t> checkThread{0};
        // Four passes over the record's rows (two of the record alone, two
        // against the file) and two counts of as many rows (the layer
        // tables', the source maps').
        const double rows = 6.0 * static_cast<double>(std::max<std::size_t>(1, output.shapeSourceRows.size()));
        std::int64_t pageSize = 0;
        if (!queryCount(db, "PRAGMA page_size;", {}, pageSize) || pageSize <= 0) pageSize = 4096;
        const double pages = 2.0 * static_cast<double>(std::max<std::int64_t>(1, pageCount(db)));
        // Told by whichever of this thread and the audit's gets to it: this
        // one every 50 ms, the audit every few thousand rows.
        std::mutex telling;
        double shown = 0.0;
        const auto tell = [&] {
            const std::unique_lock lock(telling, std::try_to_lock);
            if (!lock.owns_lock()) return;
            const double audit =
                auditDone.load() ? 0.99 : std::min(0.99, static_cast<double>(rowsRead.load(std::memory_order_relaxed)) / rows);
            const std::uint64_t pagesSeen =
                std::max(pagesRead.load(std::memory_order_relaxed),
                         threadBytesRead(checkThread.load()) / static_cast<std::uint64_t>(pageSize));
            const double check = checked.load() ? 0.99 : std::min(0.99, static_cast<double>(pagesSeen) / pages);
            const double done = (audit + check) / 2.0;
            if (done > shown) {
                shown = done;
                progress(done);
            }
        };
        std::thread integrity([&] {
            checkThread = ::gettid();
            sqlite3* check = nullptr;
            bool intact = false;
            if (sqlite3_open_v2(staging.string().c_str(), &check, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                CheckWatch watch{check, &stop, &pagesRead};
                sqlite3_progress_handler(check, 10000, &CheckWatch::handle, &watch);
                intact = quickCheckOk(check);
                sqlite3_progress_handler(check, 0, nullptr, nullptr);
            }
            sqlite3_close(check);
            if (!intact) refused = true;
            checked = true;
        });
        bool audited = false;
        const auto runAudit = [&] {
            {
                const CancelHandler handler(db, stop);
                audited = auditStagedDatabase(db, output, stop, [&](std::uint64_t read) {
                    rowsRead.fetch_add(read, std::memory_order_relaxed);
                    if (progress) tell();
                });
            }
            if (!audited) refused = true;
            auditDone = true;
        };
        if (progress) {
            std::thread audit(runAudit);
            while (!auditDone.load() || !checked.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                tell();
            }
            audit.join();
        } else {
            runAudit();
        }
        integrity.join();
        valid = audited && !refused.load();
    }
    sqlite3_close(db);
    if (!valid) {
        TV_LOG(LogLevel::ERROR, "staged GDS database " << staging.string() << " differs from its staging record");
        error = "GDS staging database validation failed";
        return false;
    }
    return true;
}
