// The scratch tables of a cut between the clipped copy of the source
// (org_<t>) and the final table t, and the driver of step 8, which fills
// subfieldshapes_<t>. Each statement is one sqlite3_exec on the store's
// connection; none writes a log line.
#include <sqlite3.h>

#include <optional>

#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentInsertBatch.h"
#include "db/FragmentRows.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"

namespace {

bool execute(sqlite3* connection, const std::string& sql) {
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

int executeOr(sqlite3* connection, const std::string& sql, int failure) {
    if (isCancelled()) return TvErrCancelled;
    return execute(connection, sql) ? TvErrSuccess : failure;
}

// The sub-field and reverse-field tables: pieces with the org_ id they come
// from, geometry as a plain blob.
std::string pieceTableSql(const char* prefix, const std::string& t) {
    return std::string("create table ") + prefix + t +
           " (id INTEGER PRIMARY KEY AUTOINCREMENT,"
           "geometry BLOB,"
           "orgID INTEGER"
           ");";
}

}  // namespace

int TvDBLib::CreateTableIndependent(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    if (!execute(connection, "CREATE TABLE independent_" + t + " (id INTEGER);") ||
        !execute(connection, "INSERT INTO independent_" + t + " (id) SELECT id FROM org_" + t + ";")) {
        return TvErrIndependentTable;
    }
    return TvErrSuccess;
}

int TvDBLib::addSmallCircleColumn(const std::string& t) {
    return executeOr(connection, "alter table independent_" + t + " add column issmallcircle integer;",
                     TvErrSmallCircleColumn);
}

int TvDBLib::CreateTableMainFieldShapes(const std::string& t) {
    // Rows marked as small circles in step 6 stay out of the field grid.
    return executeOr(connection,
                     "create table mainfieldshapes_" + t +
                         " as select i.id as id, t.id as orgID, t.geometry as geometry from org_" + t +
                         " t join independent_" + t + " i on t.id = i.id where i.issmallcircle is null;" +
                         "CREATE INDEX mainfieldshapes_" + t + "_id ON mainfieldshapes_" + t + "(id);",
                     TvErrMainFieldTable);
}

int TvDBLib::createSubFieldShapesTable(const std::string& t) {
    return executeOr(connection, pieceTableSql("subfieldshapes_", t), TvErrSubFieldTable);
}

int TvDBLib::CreateTableSubFieldShapes(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    const int created = createSubFieldShapesTable(t);
    if (created != TvErrSuccess) return created;
    StatementSlotGuard slot(subFieldInsertStatement);
    if (!slot.prepare(connection, "INSERT INTO subfieldshapes_" + t + " (orgID,geometry) VALUES (?1," +
                                      kFragmentGeometrySql + ");")) {
        return TvErrSubFieldInsert;
    }
    const StepTransaction transaction(connection);
    // Declared after the transaction: its statement is gone before the
    // transaction ends. Without its statement the rows go one by one.
    std::optional<FragmentInsertBatch> batch;
    const BatchInUse inUse{subFieldBatch};
    if (readBlobs) {
        batch.emplace(connection, subFieldInsertStatement, "subfieldshapes_" + t, "orgID,geometry");
        if (batch->prepared()) subFieldBatch = &*batch;
    }
    int code = forEachCuttingBlobPage(
        connection, "mainfieldshapes_" + t, batchSize,
        [&](const std::vector<CuttingBlobRow>& rows, CuttingPageReader& reader) { return cutSubFieldPage(t, rows, reader); });
    // The pieces made before a failure or a cancel stay written, as they do
    // when each is written at once.
    if (subFieldBatch != nullptr && !subFieldBatch->finish() && code == TvErrSuccess) code = TvErrSubFieldInsert;
    return code;
}

int TvDBLib::CreateTableReverseField(const std::string& t) {
    return executeOr(connection, pieceTableSql("reversefieldshapes_", t), TvErrReverseFieldTable);
}

int TvDBLib::CreateFinalTable(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    // The spatial index follows once step 16 has numbered the rows: filled
    // then in one pass, without SpatiaLite's per-row statement, it holds an
    // entry for every row the index triggers would have entered. Its boxes
    // are those of SpatiaLite's own rebuild of the index, taken from each
    // geometry's header; the triggers' boxes went through printed text and,
    // from 2^24 up, could differ from them by a float step. Either box holds
    // its geometry, so a query finds the same rows.
    bool created = false;
    const int code = createShapeTableUnindexed(connection, t, created);
    if (code == TvErrSuccess && created) finalTableAwaitingIndex = t;
    return code;
}
