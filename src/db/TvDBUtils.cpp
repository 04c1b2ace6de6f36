#include "db/TvDBUtils.h"

// sqlite3.h must come first: spatialite.h uses its types without including it.
#include <sqlite3.h>

#include <spatialite.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "db/CuttingThreadContext.h"
#include "db/SpatialIndexFill.h"
#include "db/SqlNames.h"
#include "db/SqlitePageMemory.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

constexpr int kBackupPagesPerStep = 256;
constexpr const char* kSrid = "3857";

// SQLite counts every allocation in process-wide statistics under one global
// mutex; with several cut tasks on their own connections that mutex, not the
// geometry, set the pace. Nothing here reads those statistics. The setting
// only takes before SQLite's first use, hence before main; later it is
// refused and changes nothing.
[[maybe_unused]] const bool sqliteAllocationStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
// Page cache blocks from huge-page slabs (SqlitePageMemory.h): a cut's
// growth of the in-memory copy no longer faults in one 4 KiB page at a time.
// Like the setting above, it only takes before SQLite's first use.
[[maybe_unused]] const bool sqlitePageMemoryOn = tv::db::installSqlitePageMemory();

void initializeSpatialiteOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        spatialite_initialize();
        std::atexit([] { spatialite_shutdown(); });
    });
}

bool execute(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SpatiaLite's schema functions report failure through their value (0), not
// as an SQL error, so the statement succeeding proves nothing on its own.
bool spatialiteCallSucceeded(sqlite3* db, const std::string& sql) {
    SqliteStatement statement;
    return statement.prepare(db, sql) && statement.step() == SQLITE_ROW && statement.int64(0) == 1;
}

// Columns 1 to 12 of the shape table, joined without separators.
std::string shapeTableColumns() {
    return "(id INTEGER PRIMARY KEY AUTOINCREMENT,"
           "type TEXT,"
           "dose REAL,"
           "centerX INTEGER,"
           "centerY INTEGER,"
           "radius1 INTEGER,"
           "radius2 INTEGER,"
           "angle1 REAL,"
           "angle2 REAL,"
           "orgID INTEGER,"
           "groupID INTEGER,";
}

// An existing table is left alone and reported with created false.
int createTable(sqlite3* db, const std::string& table, const char* tail, bool& created) {
    created = false;
    if (!isValidSqlIdentifier(table)) {
        TV_LOG(LogLevel::ERROR, "createtable failed");
        return TvErrCreateTable;
    }
    if (tableExists(db, table)) return TvErrSuccess;
    if (!execute(db, "CREATE TABLE " + table + " " + shapeTableColumns() + tail)) {
        TV_LOG(LogLevel::ERROR, "createtable failed");
        return TvErrCreateTable;
    }
    created = true;
    return TvErrSuccess;
}

// Binds the texts to the parameters 1, 2, ... in order.
bool bindTexts(SqliteStatement& statement, const std::vector<std::string>& texts) {
    int parameter = 0;
    for (const std::string& text : texts) {
        if (!statement.bind(++parameter, text)) return false;
    }
    return true;
}

// How a row loop ended. Anything but SQLITE_DONE cut the rows short, and a
// short result must never pass for the whole table: 13, or 36 when SQLite
// was interrupted because the thread's job is cancelled.
int endOfRowsCode(int stepped) {
    if (stepped == SQLITE_DONE) return TvErrSuccess;
    if (stepped == SQLITE_INTERRUPT && isCancelled()) return TvErrCancelled;
    return TvErrNoRow;
}

// True when the last "_Layer_" of the name is not at its start and is
// followed by one or more ASCII digits that run to the end.
bool hasLayerSuffix(const std::string& name) {
    static const std::string marker = "_Layer_";
    const std::size_t at = name.rfind(marker);
    if (at == std::string::npos || at == 0) return false;
    const std::size_t digits = at + marker.size();
    if (digits >= name.size()) return false;
    for (std::size_t i = digits; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

}  // namespace

bool ScopedSpatialiteDb::open(const std::string& path, int flags) {
    if (handle != nullptr) {
        if (sqlite3_close(handle) != SQLITE_OK) return false;
        handle = nullptr;
    }
    if (cache != nullptr) {
        spatialite_cleanup_ex(cache);
        cache = nullptr;
    }
    initializeSpatialiteOnce();
    sqlite3* opened = nullptr;
    if (sqlite3_open_v2(path.c_str(), &opened, flags, nullptr) != SQLITE_OK) {
        if (opened != nullptr) sqlite3_close(opened);
        return false;
    }
    if (opened == nullptr) return false;
    void* connectionCache = spatialite_alloc_connection();
    if (connectionCache == nullptr) {
        sqlite3_close(opened);
        return false;
    }
    spatialite_init_ex(opened, connectionCache, 0);
    handle = opened;
    cache = connectionCache;
    return true;
}

int ScopedSpatialiteDb::close() {
    if (handle != nullptr) {
        const int rc = sqlite3_close(handle);
        if (rc != SQLITE_OK) return rc;
        handle = nullptr;
    }
    if (cache != nullptr) {
        spatialite_cleanup_ex(cache);
        cache = nullptr;
    }
    return SQLITE_OK;
}

ScopedSpatialiteDb::~ScopedSpatialiteDb() {
    if (handle != nullptr) {
        const int rc = sqlite3_close(handle);
        if (rc == SQLITE_OK) {
            handle = nullptr;
        } else {
            // The cache stays allocated: SpatiaLite's functions on the zombie
            // connection may still reach it until its last statement goes.
            try {
                if (rc == SQLITE_BUSY && sqlite3_close_v2(handle) == SQLITE_OK) {
                    handle = nullptr;
                    cache = nullptr;
                    TV_LOG(LogLevel::ERROR,
                           "ScopedSpatialiteDb owner destroyed before SQLite child resources; deferred SQLite close "
                           "and intentionally leaked the SpatiaLite cache");
                } else {
                    TV_LOG(LogLevel::ERROR,
                           "sqlite3_close_v2 failed during deferred close; SQLite connection and SpatiaLite cache "
                           "were leaked");
                }
            } catch (...) {
            }
            return;
        }
    }
    if (cache != nullptr) {
        spatialite_cleanup_ex(cache);
        cache = nullptr;
    }
}

namespace {

// The text of whichever connection holds the error: a damaged source fails
// the step while the destination still says "not an error". Without either,
// SQLite's text for the code itself.
std::string backupErrorText(sqlite3* source, sqlite3* destination, int code) {
    for (sqlite3* connection : {source, destination}) {
        if (connection != nullptr && sqlite3_errcode(connection) != SQLITE_OK) return sqlite3_errmsg(connection);
    }
    return sqlite3_errstr(code);
}

}  // namespace

bool backupDatabase(sqlite3* source, sqlite3* destination) {
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (backup == nullptr) {
        std::cerr << "Backup init failed: " << sqlite3_errmsg(destination) << std::endl;
        return false;
    }
    int lastStep = SQLITE_OK;
    for (;;) {
        if (isCancelled()) {
            std::cerr << "Backup step failed rc=" << lastStep << " err=" << sqlite3_errmsg(destination) << std::endl;
            sqlite3_backup_finish(backup);
            return false;
        }
        lastStep = sqlite3_backup_step(backup, kBackupPagesPerStep);
        if (lastStep == SQLITE_OK) continue;
        if (lastStep == SQLITE_DONE) break;
        // Busy and locked are not retried: the caller decides what a failed copy means.
        std::cerr << "Backup step failed rc=" << lastStep << " err=" << backupErrorText(source, destination, lastStep)
                  << std::endl;
        sqlite3_backup_finish(backup);
        return false;
    }
    const int finished = sqlite3_backup_finish(backup);
    if (finished != SQLITE_OK) {
        std::cerr << "Backup finish failed rc=" << finished << " err=" << backupErrorText(source, destination, finished)
                  << std::endl;
        return false;
    }
    return true;
}

bool databaseIntact(sqlite3* db, std::string& problem) {
    problem.clear();
    SqliteStatement statement;
    if (!statement.prepare(db, "PRAGMA quick_check;")) {
        problem = sqlite3_errmsg(db);
        return false;
    }
    bool intact = false;
    int rc = SQLITE_OK;
    // quick_check lists up to 100 findings; the first few say enough.
    for (int row = 0; (rc = statement.step()) == SQLITE_ROW; ++row) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        const std::string finding = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (row == 0 && finding == "ok") {
            intact = true;
            continue;
        }
        intact = false;
        if (row < 3) problem += (problem.empty() ? "" : "; ") + finding;
    }
    if (rc != SQLITE_DONE) {
        intact = false;
        problem = sqlite3_errmsg(db);
    }
    return intact;
}

int initSpatialMetaData(ScopedSpatialiteDb& db) {
    if (db.handle == nullptr) return TvErrSpatialMetaData;
    if (!execute(db.handle, "SELECT InitSpatialMetaData(1);")) {
        TV_LOG(LogLevel::ERROR, "InitSpatialMetaData failed");
        return TvErrSpatialMetaData;
    }
    return TvErrSuccess;
}

bool tableExists(sqlite3* db, const std::string& table) {
    // The name is bound, not spliced: a quote in it cannot change the query.
    SqliteStatement statement;
    return statement.prepare(db, "SELECT count(*) AS cnt FROM sqlite_master WHERE type = 'table' AND name = ?;") &&
           statement.bind(1, table) && statement.step() == SQLITE_ROW && statement.int64(0) != 0;
}

int createShapeTableUnindexed(sqlite3* db, const std::string& table, bool& created) {
    created = false;
    const int rc = createTable(db, table, "extra TEXT);", created);
    if (rc != TvErrSuccess || !created) return rc;
    if (!spatialiteCallSucceeded(db, "SELECT AddGeometryColumn('" + table + "', 'geometry', " + kSrid +
                                         ", 'GEOMETRY', 'XY');")) {
        TV_LOG(LogLevel::ERROR, "AddGeometryColumn failed");
        return TvErrGeometryColumn;
    }
    return TvErrSuccess;
}

int createShapeTable(sqlite3* db, const std::string& table) {
    bool created = false;
    const int rc = createShapeTableUnindexed(db, table, created);
    if (rc != TvErrSuccess || !created) return rc;
    return createSpatialIndex(db, table);
}

int createShapeTableWithBlob(sqlite3* db, const std::string& table) {
    bool created = false;
    return createTable(db, table, "extra TEXT,geometry BLOB);", created);
}

int recoverGeometryColumn(sqlite3* db, const std::string& table) {
    if (!isValidSqlIdentifier(table) ||
        !spatialiteCallSucceeded(db, "SELECT RecoverGeometryColumn('" + table + "', 'geometry', " + kSrid +
                                         ", 'GEOMETRY', 'XY');")) {
        TV_LOG(LogLevel::ERROR, "RecoverGeometryColumn failed");
        return TvErrGeometryColumn;
    }
    return createPackedSpatialIndex(db, table);
}

// SpatiaLite keeps table names lower-case in its metadata.
bool spatialIndexEnabled(sqlite3* db, const std::string& table) {
    SqliteStatement statement;
    return statement.prepare(db,
                             "SELECT spatial_index_enabled FROM geometry_columns WHERE lower(f_table_name) = lower(?) "
                             "AND lower(f_geometry_column) = 'geometry';") &&
           statement.bind(1, table) && statement.step() == SQLITE_ROW && statement.int64(0) == 1;
}

int createSpatialIndex(sqlite3* db, const std::string& table) {
    if (!isValidSqlIdentifier(table)) {
        TV_LOG(LogLevel::ERROR, "CreateSpatialIndex failed");
        return TvErrSpatialIndex;
    }
    // An index that is already in place is what the caller asked for.
    if (!spatialiteCallSucceeded(db, "SELECT CreateSpatialIndex('" + table + "', 'geometry'); ") &&
        !spatialIndexEnabled(db, table)) {
        TV_LOG(LogLevel::ERROR, "CreateSpatialIndex failed");
        return TvErrSpatialIndex;
    }
    return TvErrSuccess;
}

int querySqlOneResult(sqlite3* db, const std::string& sql, std::string& out) {
    return querySqlOneResult(db, sql, {}, out);
}

int querySqlOneResult(sqlite3* db, const std::string& sql, const std::vector<std::string>& textParameters,
                      std::string& out) {
    SqliteStatement statement;
    if (!statement.prepare(db, sql)) {
        TV_LOG(LogLevel::ERROR, sql << " sqlite3_prepare_v2 failed");
        return TvErrPrepare;
    }
    // A parameter that cannot be bound leaves the statement without a row.
    if (!bindTexts(statement, textParameters)) return TvErrNoRow;
    if (statement.step() != SQLITE_ROW) return TvErrNoRow;
    if (statement.isNull(0)) {
        std::cout << "err" << std::endl;
        return TvErrNullValue;
    }
    out = statement.text(0);
    return TvErrSuccess;
}

int queryRows(sqlite3* db, const std::string& sql, int n, std::vector<std::vector<std::string>>& rows) {
    SqliteStatement statement;
    if (!statement.prepare(db, sql)) return TvErrPrepare;
    const int width = sqlite3_column_count(statement.get());
    int stepped = SQLITE_ROW;
    while ((stepped = statement.step()) == SQLITE_ROW) {
        std::vector<std::string> row;
        row.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
        for (int column = 0; column < n; ++column) {
            row.push_back(column < width ? statement.text(column) : std::string());
        }
        rows.push_back(std::move(row));
    }
    return endOfRowsCode(stepped);
}

int queryColumn(sqlite3* db, const std::string& sql, std::vector<std::string>& list) {
    return queryColumn(db, sql, {}, list);
}

int queryColumn(sqlite3* db, const std::string& sql, const std::vector<std::string>& textParameters,
                std::vector<std::string>& list) {
    SqliteStatement statement;
    if (!statement.prepare(db, sql)) return TvErrPrepare;
    if (!bindTexts(statement, textParameters)) return TvErrNoRow;
    int stepped = SQLITE_ROW;
    while ((stepped = statement.step()) == SQLITE_ROW) {
        if (statement.isNull(0)) {
            std::cout << "---" << std::flush;
            continue;
        }
        list.push_back(statement.text(0));
    }
    return endOfRowsCode(stepped);
}

int tableNames(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        if (db != nullptr) sqlite3_close(db);
        return TvErrPrepare;
    }
    const int rc = tableNames(db, names);
    sqlite3_close(db);
    return rc;
}

int tableNames(sqlite3* db, std::vector<std::string>& names) {
    names.clear();
    std::vector<std::string> all;
    const int rc = queryColumn(db, "SELECT name FROM sqlite_master WHERE type='table';", all);
    if (rc == TvErrSuccess) {
        for (const std::string& name : all) {
            if (isShapeTable(db, name)) names.push_back(name);
        }
    }
    return rc;
}

bool isHiddenTable(const std::string& name) {
    static const std::vector<std::string> prefixes = {
        // SQLite and SpatiaLite internals
        "sqlite_", "spatialite_", "views_", "virts_", "geometry_", "vector_layers", "Spatial", "Elementary",
        "sql_statements", "idx_",
        // scratch tables of the cutting engine
        "org_", "intersections_", "independent_", "mergegroups_", "mergedshapes_", "mainfieldshapes_",
        "subfieldshapes_", "reversefieldshapes_", "MultiTMP_",
        // exposure tables
        "t_exposure_"};
    static const std::vector<std::string> names = {
        "data_licenses", "KNN", "KNN2", "spatial_ref_sys", "spatial_ref_sys_aux", "geometry_columns",
        "geometry_columns_auth", "geometry_columns_field_infos", "geometry_columns_statistics",
        "geometry_columns_time", "sql_statements_log", "layer_statistics"};
    for (const std::string& prefix : prefixes) {
        if (name.compare(0, prefix.size(), prefix) == 0) return true;
    }
    for (const std::string& hidden : names) {
        if (name == hidden) return true;
    }
    return false;
}

bool isShapeTable(sqlite3* db, const std::string& name) {
    if (!isValidSqlIdentifier(name) || isHiddenTable(name)) return false;
    for (const char* column : {"geometry", "type", "dose"}) {
        if (!hasColumn(db, name, column)) return false;
    }
    if (hasLayerSuffix(name)) return true;
    return hasColumn(db, name, "xNum") && hasColumn(db, name, "yNum");
}

bool hasColumn(sqlite3* db, const std::string& table, const std::string& column) {
    if (!isValidSqlIdentifier(table)) return false;
    const std::string sql = "PRAGMA table_info(" + table + ");";
    SqliteStatement statement;
    if (!statement.prepare(db, sql)) return false;
    bool found = false;
    while (!found && statement.step() == SQLITE_ROW) found = statement.text(1) == column;
    return found;
}

ConnectionLockHeld::ConnectionLockHeld(sqlite3* connection) : lock_(sqlite3_db_mutex(connection)) {
    sqlite3_mutex_enter(lock_);
}

ConnectionLockHeld::~ConnectionLockHeld() { sqlite3_mutex_leave(lock_); }
