/*
 * Manages the life of one table's store: it takes a reference to the database's shared connection,
 * makes the table, tracks the store's own transaction, and writes the copy to disk on request. The
 * cached insert statements belong to that connection, so they are finalized before the tables are
 * dropped and before the reference is released. Dropping removes the table together with its
 * scratch tables and then makes it anew. Area repair is handed to a helper built for each call,
 * and UnionPolygonsBySql also measures that work while profiling is on.
 */
#include "db/TvDBLib.h"

#include <sqlite3.h>

#include <iostream>
#include <stdexcept>

#include "db/AreaGeometryRepair.h"
#include "db/CuttingThreadContext.h"
#include "db/SqlNames.h"
#include "db/TableBounds.h"
#include "db/TarveloErr.h"
#include "db/TvDBMemory.h"
#include "db/TvDBMetrics.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"

namespace {

// The scratch tables the cutting passes make from a table name, in the order
// they are dropped after the table itself.
constexpr const char* kScratchPrefixes[] = {"org_",        "mergegroups_",     "mergedshapes_",
                                            "intersections_", "independent_",  "mainfieldshapes_",
                                            "reversefieldshapes_", "MultiTMP_", "subfieldshapes_"};

// No error text is collected here; a caller that wants it reads sqlite3_errmsg before its next
// call on the connection.
bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::uint64_t millisecondsSince(std::int64_t startNs) {
    // Whole milliseconds, rounded down: 1,999,999 ns counts as 1.
    return static_cast<std::uint64_t>((tv::os::monotonicNanoseconds() - startNs) / 1'000'000);
}

// The table itself comes first, then one name per prefix: "a" gives "a", "org_a", "mergegroups_a"
// and so on.
std::vector<std::string> layerTableNames(const std::string& table) {
    std::vector<std::string> names{table};
    for (const char* prefix : kScratchPrefixes) names.push_back(prefix + table);
    return names;
}

// The statement the drop stands for, as its failure line shows it.
std::string dropStatementText(const std::string& table) {
    std::string sql = "DROP TABLE IF EXISTS " + table;
    for (const char* prefix : kScratchPrefixes) sql += std::string("; DROP TABLE IF EXISTS ") + prefix + table;
    return sql + ";";
}

// Drops the ten tables of a name with their SpatiaLite registrations: a plain
// DROP TABLE would leave the geometry registration and the index tables
// behind, and the table made again under the name could not register its
// geometry column, so every later insert into it would fail.
bool dropLayerTablesOf(sqlite3* connection, const std::string& table) {
    if (dropCuttingTables(connection, layerTableNames(table))) return true;
    // Without a connection there is no last error to read, so SQLITE_MISUSE is shown in its place.
    std::cout << dropStatementText(table) << "failed err :"
              << (connection != nullptr ? sqlite3_errcode(connection) : SQLITE_MISUSE) << std::flush;
    return false;
}

}  // namespace

TvDBLib::TvDBLib(const std::string& database, const std::string& table, const TvDBLibOptions& options)
    : databaseName(database), tableName(table) {
    open(options.databasePath, options.blobGeometry, options.directFile, options.tableKnown);
}

TvDBLib::TvDBLib(const std::string& database, const std::string& table)
    : databaseName(database), tableName(table) {
    open({}, false);
}

TvDBLib::TvDBLib(const std::string& database, const std::string& table, bool blob)
    : databaseName(database), tableName(table) {
    open({}, blob);
}

// Both name checks come before the copy is acquired. The destructor does not run for an object
// whose constructor throws, so a reference taken before a refusal would never be given back.
void TvDBLib::open(const std::string& path, bool blob, bool direct, bool tableKnown) {
    // Names reach this layer from files and users and go into SQL text and
    // file names unquoted.
    if (!isValidSqlIdentifier(tableName)) throw TvErrRefused;
    if (path.empty() && !isSafeFileNameComponent(databaseName + ".db")) throw TvErrRefused;
    databasePath = path.empty() ? dataFilePath("db", databaseName + ".db") : path;
    blobGeometry = blob;
    directFile = direct;
    stats.databaseName = databaseName;
    stats.tableName = tableName;
    if (tableKnown) {
        // A known table still needs its own reference, because the destructor releases one
        // whichever branch ran.
        connection = TvDBMemory::acquire(TvDBMemory::registry(), databasePath, directFile)->db.handle;
    } else {
        createLayer(tableName);
    }
}

void TvDBLib::createLayer(const std::string& table) {
    // Acquires only on the first call: the destructor releases a single reference, so a second one
    // taken here would keep the copy alive.
    if (connection == nullptr)
        connection = TvDBMemory::acquire(TvDBMemory::registry(), databasePath, directFile)->db.handle;
    const int created =
        blobGeometry ? createShapeTableWithBlob(connection, table) : createShapeTable(connection, table);
    if (created != TvErrSuccess) TV_LOG(LogLevel::WARN, "createLayer failed, maybe reload");
}

// The order matters: statements are finalized and the bulk load is left while the connection is
// still held, and only then is the reference released. After that the connection may be gone, so
// nothing further may use it; clearPage touches only shapes in memory.
TvDBLib::~TvDBLib() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        finalizeStatementSlot(polygonWktInsertStatement, nullptr);
        finalizeStatementSlot(polygonWkbInsertStatement, nullptr);
        finalizeStatementSlot(polygonBlobInsertStatement, nullptr);
        leaveBulkLoad();
        TvDBMemory::release(TvDBMemory::registry(), databasePath);
    }
    clearPage();
}

// SQLite refuses BEGIN while any transaction is open on the connection. The flag is raised only
// after success, so a store that was refused because of another store's transaction cannot later
// commit or roll back that one.
int TvDBLib::beginTransaction() {
    if (connection == nullptr || !execute(connection, "BEGIN IMMEDIATE  TRANSACTION;")) return TvErrBeginTransaction;
    ++stats.beginCount;
    transactionOpen = true;
    return TvErrSuccess;
}

int TvDBLib::commit() {
    if (!transactionOpen) return TvErrSuccess;
    // Cleared before the outcome is known: after a failed COMMIT the rollback below is done here,
    // and a later rollback() by the caller does nothing and returns TvErrSuccess.
    transactionOpen = false;
    if (execute(connection, "COMMIT;")) {
        ++stats.commitCount;
        return TvErrSuccess;
    }
    // A refused COMMIT (a deferred constraint, a full disk) leaves the
    // transaction open on the connection every store of the file shares.
    TV_LOG(LogLevel::ERROR, "commit failed: " << sqlite3_errmsg(connection) << "; rolling back");
    // The error message has to be read before this statement, which replaces it on the connection.
    if (execute(connection, "ROLLBACK;")) ++stats.rollbackCount;
    dropBulkLoad();
    return TvErrCommitFailed;
}

int TvDBLib::rollback() {
    if (!transactionOpen) return TvErrSuccess;
    transactionOpen = false;
    dropBulkLoad();
    if (execute(connection, "ROLLBACK;")) {
        ++stats.rollbackCount;
        return TvErrSuccess;
    }
    TV_LOG(LogLevel::ERROR, "rollback failed: " << sqlite3_errmsg(connection));
    return TvErrCommitFailed;
}

// Pending insert metrics are flushed first, ahead of the save's own record. Timings are collected
// only while profiling, and the elapsed time is passed in microseconds (2,500,000 ns as 2500). If
// saveToDisk throws, no save metrics are recorded.
void TvDBLib::save() {
    const bool profiling = BaselineProfiler::enabled();
    flushPolygonInsertMetrics(profiling, databaseName, tableName);
    MemorySaveTimings timings;
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    TvDBMemory::saveToDisk(TvDBMemory::registry(), databasePath, profiling ? &timings : nullptr);
    recordSaveMetrics(profiling, databaseName, tableName, stats.insertCount, timings,
                      (tv::os::monotonicNanoseconds() - startNs) / 1000);
}

void TvDBLib::flushInsertMetrics() { flushPolygonInsertMetrics(BaselineProfiler::enabled(), databaseName, tableName); }

// The cached inserts go first, since a statement still in progress can make SQLite refuse the
// drop. Their slots become null, so the next insert prepares against the new table. If the drop
// fails, the table is not made again.
void TvDBLib::dropLayerTables() {
    std::lock_guard<std::mutex> lock(mutex);
    finalizeStatementSlot(polygonWktInsertStatement, nullptr);
    finalizeStatementSlot(polygonWkbInsertStatement, nullptr);
    finalizeStatementSlot(polygonBlobInsertStatement, nullptr);
    if (!dropLayerTablesOf(connection, tableName)) return;
    if (blobGeometry) {
        createShapeTableWithBlob(connection, tableName);
    } else {
        createShapeTable(connection, tableName);
    }
}

void TvDBLib::dropTablesNamed(const std::string& name) {
    if (!dropLayerTablesOf(connection, name)) return;
    // The name is a cut's final table: its index follows at the end of step
    // 16, as for a table step 12 makes.
    bool created = false;
    // The name is noted only if this call reports that it made the table; otherwise
    // finalTableAwaitingIndex keeps its earlier value.
    if (createShapeTableUnindexed(connection, name, created) == TvErrSuccess && created) finalTableAwaitingIndex = name;
}

int TvDBLib::recoverGeometry() {
    std::lock_guard<std::mutex> lock(mutex);
    return recoverGeometryColumn(connection, tableName);
}

std::int64_t TvDBLib::countIntersecting(const ShapeBox& box) {
    std::string answer;
    if (querySqlOneResult(connection,
                          "SELECT count(*)" + rowsMeetingBoxSql(tableName, box) + ";",
                          answer) != TvErrSuccess) {
        return 0;
    }
    // stoll throws invalid_argument for text without a number and out_of_range for one too large;
    // both derive from logic_error and end as 0.
    try {
        return std::stoll(answer);
    } catch (const std::logic_error&) {
        return 0;
    }
}

int TvDBLib::countRows(std::int64_t& out) {
    if (isCancelled()) return TvErrCancelled;
    std::string answer;
    const int code = querySqlOneResult(connection, "select count(*)  FROM " + tableName + ";", answer);
    // count(*) yields one row even for an empty table, so a successful query hands stoll at least
    // "0".
    if (code == TvErrSuccess) out = std::stoll(answer);
    return code;
}

// Without profiling the repair appends straight to results. With profiling it fills a local list
// first, so that the counts cover this call alone and not what the caller had already gathered.
int TvDBLib::UnionPolygonsBySql(const std::vector<ShapePoint>& contour, std::vector<std::string>& results) {
    if (!BaselineProfiler::enabled()) {
        const int code = AreaGeometryRepair(connection, databaseName, tableName)
                             .normalizeAreaGeometry(polygonWktFromPoints(contour), results, isSimpleRing(contour));
        if (code != TvErrSuccess) TV_LOG(LogLevel::ERROR, "UnionPolygonsBySql normalizeAreaGeometry failed");
        return code;
    }
    const std::int64_t totalStartNs = tv::os::monotonicNanoseconds();
    const std::int64_t buildStartNs = tv::os::monotonicNanoseconds();
    const std::string text = polygonWktFromPoints(contour);
    const std::uint64_t buildMs = millisecondsSince(buildStartNs);
    const WktGeometryKind kind = wktGeometryType(text);

    std::vector<std::string> local;
    const std::int64_t splitStartNs = tv::os::monotonicNanoseconds();
    const int code =
        AreaGeometryRepair(connection, databaseName, tableName).normalizeAreaGeometry(text, local, isSimpleRing(contour));
    const std::uint64_t splitMs = millisecondsSince(splitStartNs);
    std::uint64_t fastPath = 0;
    std::uint64_t split = 0;
    if (code != TvErrSuccess) {
        TV_LOG(LogLevel::ERROR, "UnionPolygonsBySql normalizeAreaGeometry failed");
        local.clear();
    } else if (kind == WktGeometryKind::Polygon && local.size() == 1) {
        // The fast path means a POLYGON text that came back as exactly one polygon. Any other
        // success counts as a split, an empty list included; a failure counts as neither.
        fastPath = 1;
    } else {
        split = 1;
    }
    // Sizes are summed before the strings are moved out, after which their lengths no longer hold.
    // Two polygons of 40 and 60 characters give a count of 2 and 100 bytes.
    std::uint64_t resultBytes = 0;
    for (const std::string& polygon : local) resultBytes += polygon.size();
    const std::uint64_t resultCount = local.size();
    results.insert(results.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
    noteUnionPolygonsBySql(true, databaseName, tableName, contour.size(), text.size(), resultCount, resultBytes,
                           fastPath, split, buildMs, splitMs, millisecondsSince(totalStartNs));
    return code;
}

// Only kinds 0 to 7 are deleted; any other entry merely leaves the map. Pointers the cursors
// handed out from this page are invalid afterwards. lastId is not touched, so the cursor keeps its
// position.
void TvDBLib::clearPage() {
    for (auto& [id, shape] : page) {
        if (shape != nullptr && shape->type() >= 0 && shape->type() <= 7) delete shape;
    }
    page.clear();
}

// Returns a copy made under the lock, so the counters of an insert are not caught half updated.
// The names and the transaction flag are taken from the store's members at that moment.
TvDBLibStatistics TvDBLib::statistics() {
    std::lock_guard<std::mutex> lock(mutex);
    TvDBLibStatistics snapshot = stats;
    snapshot.databaseName = databaseName;
    snapshot.tableName = tableName;
    snapshot.transactionOpen = transactionOpen;
    return snapshot;
}

bool TvDBLib::prepareCachedStatement(sqlite3_stmt*& slot, const std::string& sql, PolygonInsertTiming& timing,
                                     bool profiling) {
    // The text is not compared with the one already prepared, so a slot must be used for one SQL
    // text only until it is finalized.
    if (slot != nullptr) {
        timing.reused = true;
        ++stats.statementReuseCount;
        return true;
    }
    const std::int64_t startNs = profiling ? tv::os::monotonicNanoseconds() : 0;
    const int prepared = sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &slot, nullptr);
    if (profiling) {
        // Milliseconds are derived from the truncated microseconds: 2345 us is reported as 2 ms.
        timing.prepareUs = static_cast<std::uint64_t>((tv::os::monotonicNanoseconds() - startNs) / 1000);
        timing.prepareMs = timing.prepareUs / 1000;
    }
    if (prepared != SQLITE_OK) {
        // A failed prepare leaves null in the slot, and finalizing null does nothing, so the next
        // call tries the prepare again.
        finalizeStatementSlot(slot, nullptr);
        return false;
    }
    timing.prepared = true;
    ++stats.prepareCount;
    return true;
}

// The repair object lives for this call only and works on the store's current connection. Unlike
// UnionPolygonsBySql, this call passes no verdict on whether the ring is simple.
int TvDBLib::normalizeAreaGeometry(const std::string& text, std::vector<std::string>& list) {
    return AreaGeometryRepair(connection, databaseName, tableName).normalizeAreaGeometry(text, list);
}

int TvDBLib::collectPolygons(const std::string& text, std::vector<std::string>& list) {
    return AreaGeometryRepair(connection, databaseName, tableName).collectPolygons(text, list);
}

int TvDBLib::splitMultiPolygonText(const std::string& text, std::vector<std::string>& list) {
    return AreaGeometryRepair(connection, databaseName, tableName).splitMultiPolygonText(text, list);
}

std::int32_t TvDBLib::numGeometries(const std::string& text) {
    return AreaGeometryRepair(connection, databaseName, tableName).numGeometries(text);
}

// An empty slot is fine, as sqlite3_finalize ignores null. value must not be the statement already
// in the slot, or the slot would keep a finalized pointer. No lock is taken here; callers sharing
// a slot between threads hold the store's mutex.
void finalizeStatementSlot(sqlite3_stmt*& slot, sqlite3_stmt* value) {
    sqlite3_finalize(slot);
    slot = value;
}
