/*
 * Answers box, page and id-list queries on one shape table by building an SQL statement per call,
 * and opens and closes transactions on the same borrowed connection. The constructor settles which
 * columns the table has; after that each query passes prologue, checks its arguments, resolves the
 * bounds expressions, then prepares, binds and steps. The paged and unpaged variants funnel into
 * rowidsQuery and summariesQuery, so filter, order and binding stay the same among them. Outcomes
 * travel as a status with a row count, and a finished query also reports its time to the profiler.
 */
#include "display/SqliteGeometryStore.h"

#include <sqlite3.h>

#include <set>
#include <unordered_map>
#include <utility>

#include "db/CutResultColumns.h"
#include "display/GeometryStoreSql.h"
#include "utils/BaselineProfiler.h"
#include "utils/SqlIdentifier.h"

using namespace geometry_store;

namespace {

// Strict on both axes: a box with minX = maxX = 5 has no width and is refused, as is an inverted
// one.
bool validBound(const GeometryStoreBound& bound) { return bound.minX < bound.maxX && bound.minY < bound.maxY; }

// Pairs a failure with a count of 0, so a caller never sees a partial count next to an error.
GeometryStoreResult failed(GeometryStoreStatus status) { return {status, 0}; }

}  // namespace

GeometryStore::~GeometryStore() = default;

// The base class ignores the check, so a store that does not override this runs its queries to the
// end.
void GeometryStore::setInterruptCheck(std::function<bool()>) {}

// An empty function switches the check off again, because databaseBound tests interrupt_ before it
// installs a handler.
void SqliteGeometryStore::setInterruptCheck(std::function<bool()> check) { interrupt_ = std::move(check); }

// Starts from the ordinary layout (hasGroupIdColumn_ true) and leaves it only when the catalog
// names this table a cut result of version 3. A table declared with the extra column cannot be
// compact, so it skips the probe.
SqliteGeometryStore::SqliteGeometryStore(sqlite3* db, std::string tableName, bool hasExtraColumn, bool hasTypeColumn)
    : db_(db), tableName_(std::move(tableName)), hasExtraColumn_(hasExtraColumn), hasTypeColumn_(hasTypeColumn) {
    if (hasExtraColumn_ || db_ == nullptr || !isValidSqlIdentifier(tableName_)) return;
    {
        // Any failure here (no catalog, no row, another version) leaves the
        // table an ordinary one.
        SqliteStatement catalog(db_,
                                "SELECT schemaVersion FROM tv_graph_tables WHERE tableName=? AND role='cut_result';");
        // The chain order matters: a statement that failed to prepare must not be bound, and the
        // column may be read only once a step has produced a row. Here the name is a bound value,
        // so it needs no quoting.
        if (catalog.ok() &&
            sqlite3_bind_text(catalog.get(), 1, tableName_.c_str(), static_cast<int>(tableName_.size()),
                              SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(catalog.get()) == SQLITE_ROW && sqlite3_column_int64(catalog.get(), 0) == 3) {
            hasGroupIdColumn_ = false;
        }
    }
    if (hasGroupIdColumn_) return;

    // A compact cut result is read without groupID and extra; any other column
    // set would make those projections wrong, so the store refuses the table.
    std::set<std::string> names;
    SqliteStatement columns(db_, "PRAGMA table_info(" + tableName_ + ");");
    bool listed = columns.ok();
    if (listed) {
        // The last step code is kept because it tells a complete list (SQLITE_DONE) from one cut
        // short by an error; a partial set must not be compared as if it were whole.
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(columns.get(), 1);
            if (name == nullptr) continue;
            // The text is copied at once, since SQLite's pointer is good only until the next step.
            // The length is asked for after the text, the order in which SQLite guarantees that
            // the two agree.
            names.emplace(reinterpret_cast<const char*>(name),
                          static_cast<std::size_t>(sqlite3_column_bytes(columns.get(), 1)));
        }
        listed = rc == SQLITE_DONE;
    }
    // The sets must be equal, so one additional column refuses the table just as a missing one
    // does, while column order plays no part. Clearing db_ is the whole refusal: prologue checks
    // it first.
    if (!listed || names != expectedCutResultColumns(3)) db_ = nullptr;
}

SqliteGeometryStore::~SqliteGeometryStore() = default;

// Looks at members only and runs no statement. A null connection wins over a bad name when both
// apply.
GeometryStoreStatus SqliteGeometryStore::prologue() const {
    if (db_ == nullptr) return GeometryStoreStatus::NoDatabase;
    if (!isValidSqlIdentifier(tableName_)) return GeometryStoreStatus::TableUnavailable;
    return GeometryStoreStatus::Ok;
}

// Does not nest: begin, begin, commit ends the transaction at that one commit. IMMEDIATE takes the
// write lock now, so a competing writer is met here and not at the first update. SQLite refuses
// BEGIN inside a transaction the caller opened directly, which comes back as TransactionFailed.
GeometryStoreResult SqliteGeometryStore::beginTransaction() {
    if (inTransaction_) return {};
    if (db_ == nullptr) return failed(GeometryStoreStatus::NoDatabase);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed(GeometryStoreStatus::TransactionFailed);
    }
    inTransaction_ = true;
    return {};
}

// Shared end of commit and rollback. With no transaction opened by this store it succeeds without
// running SQL, so a rollback after a successful commit is harmless. The flag is cleared only once
// the statement has worked; after a failed COMMIT, either call can therefore still be made.
GeometryStoreResult SqliteGeometryStore::finishTransaction(const char* sql) {
    if (!inTransaction_) return {};
    if (db_ == nullptr) return failed(GeometryStoreStatus::NoDatabase);
    // A failed COMMIT leaves the transaction open for the caller to decide.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed(GeometryStoreStatus::TransactionFailed);
    }
    inTransaction_ = false;
    return {};
}

GeometryStoreResult SqliteGeometryStore::commitTransaction() { return finishTransaction("COMMIT;"); }

GeometryStoreResult SqliteGeometryStore::rollbackTransaction() { return finishTransaction("ROLLBACK;"); }

// The three probes run in order and stop at the first success: columns present, columns added,
// envelopes usable. Only when all three fail is the call a failure, so success does not promise
// that an index exists.
GeometryStoreResult SqliteGeometryStore::ensureBboxIndex() {
    if (const GeometryStoreStatus status = prologue(); status != GeometryStoreStatus::Ok) return failed(status);
    // Sampled before the work and handed on at the end, so one call is measured under one setting.
    // Early failure returns record nothing.
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    // Columns that cannot be added (a read-only connection) are no failure as
    // long as the queries can fall back to the envelopes.
    if (!hasBboxColumns(db_, tableName_) && !addBboxColumns(db_, tableName_) &&
        !geometryEnvelopeUsable(db_, tableName_)) {
        return failed(GeometryStoreStatus::StepFailed);
    }
    // Asked again because the step above may just have added the columns, or may have settled for
    // envelopes, in which case there is nothing to index.
    if (hasBboxColumns(db_, tableName_)) {
        const std::string sql = "CREATE INDEX IF NOT EXISTS idx_" + tableName_ + "_bbox ON " + tableName_ +
                                " (minx, maxx, miny, maxy);";
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return failed(GeometryStoreStatus::StepFailed);
        }
    }
    recordStorageMetric(profilerOn, "storage.index.bbox", tableName_, 0, start);
    return {};
}

// Leaves out untouched unless the table has at least one row; an empty table answers NotFound.
GeometryStoreResult SqliteGeometryStore::databaseBound(GeometryStoreBound& out) {
    if (const GeometryStoreStatus status = prologue(); status != GeometryStoreStatus::Ok) return failed(status);
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    // Resolved on each call, not stored, since ensureBboxIndex may have added the columns since
    // the last query.
    const BboxExpressions bbox = resolveBboxExpressions(db_, tableName_);
    SqliteStatement statement(db_, "SELECT MIN(" + bbox.minX + "), MIN(" + bbox.minY + "), MAX(" + bbox.maxX + "), MAX(" +
                                   bbox.maxY + "), COUNT(*) FROM " + tableName_ + ";");
    if (!statement.ok()) return failed(GeometryStoreStatus::PrepareFailed);
    // A million rows take seconds to walk: the check is asked meanwhile and
    // the handler removed before anything else runs on the connection.
    if (interrupt_) {
        // SQLite calls back roughly every 4096 virtual machine instructions, and a result of 1
        // makes the running step fail. An interrupted walk therefore ends as StepFailed. The
        // handler gets the address of interrupt_, so that member must stay in place until the
        // handler is removed.
        sqlite3_progress_handler(
            db_, 4096, [](void* check) { return (*static_cast<std::function<bool()>*>(check))() ? 1 : 0; },
            &interrupt_);
    }
    // An aggregate without GROUP BY gives one row even for an empty table, so anything but
    // SQLITE_ROW is an error or an interruption.
    const int stepped = sqlite3_step(statement.get());
    if (interrupt_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    if (stepped != SQLITE_ROW) return failed(GeometryStoreStatus::StepFailed);
    // The count has to be tested before the bounds: over no rows MIN and MAX are NULL, which would
    // read as 0 and look like a box at the origin.
    const std::int64_t rows = sqlite3_column_int64(statement.get(), 4);
    if (rows == 0) {
        recordStorageMetric(profilerOn, "storage.query.database_bound", tableName_, 0, start);
        return failed(GeometryStoreStatus::NotFound);
    }
    out = {sqlite3_column_int64(statement.get(), 0), sqlite3_column_int64(statement.get(), 1),
           sqlite3_column_int64(statement.get(), 2), sqlite3_column_int64(statement.get(), 3)};
    recordStorageMetric(profilerOn, "storage.query.database_bound", tableName_, rows, start);
    return {GeometryStoreStatus::Ok, rows};
}

// A box that meets no row is a success with out = 0, unlike databaseBound on an empty table. On
// failure out keeps its value.
GeometryStoreResult SqliteGeometryStore::rowCountInBound(const GeometryStoreBound& bound, std::int64_t& out) {
    if (const GeometryStoreStatus status = prologue(); status != GeometryStoreStatus::Ok) return failed(status);
    if (!validBound(bound)) return failed(GeometryStoreStatus::InvalidBound);
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    const BboxExpressions bbox = resolveBboxExpressions(db_, tableName_);
    SqliteStatement statement(db_, "SELECT COUNT(*) FROM " + tableName_ + buildBoundWhereClause(bbox) + ";");
    if (!statement.ok()) return failed(GeometryStoreStatus::PrepareFailed);
    if (!bindBoundParameters(statement.get(), bound)) return failed(GeometryStoreStatus::BindFailed);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return failed(GeometryStoreStatus::StepFailed);
    out = sqlite3_column_int64(statement.get(), 0);
    recordStorageMetric(profilerOn, "storage.query.row_count_bound", tableName_, out, start);
    return {GeometryStoreStatus::Ok, out};
}

// With paged false, offset and limit are neither checked nor bound, which is why rowidsInBound can
// pass zeros that a page request would be refused for.
GeometryStoreResult SqliteGeometryStore::rowidsQuery(const GeometryStoreBound& bound, std::int64_t offset,
                                                     std::int64_t limit, bool paged, const char* stage,
                                                     std::vector<std::int64_t>& out) {
    if (const GeometryStoreStatus status = prologue(); status != GeometryStoreStatus::Ok) return failed(status);
    if (!validBound(bound)) return failed(GeometryStoreStatus::InvalidBound);
    if (paged && (offset < 0 || limit < 1)) return failed(GeometryStoreStatus::InvalidPage);
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    const BboxExpressions bbox = resolveBboxExpressions(db_, tableName_);
    // The fixed order is what makes pages fit together: offset 20 with limit 10 gives the 21st to
    // 30th matching ids. Without it SQLite could return rows in another order for each page.
    std::string sql = "SELECT id FROM " + tableName_ + buildBoundWhereClause(bbox) + " ORDER BY id";
    // The number of placeholders depends on offset, so bindLimitOffset below must be given the
    // same offset and agree on when OFFSET is present.
    if (paged) sql += offset > 0 ? " LIMIT ? OFFSET ?" : " LIMIT ?";
    SqliteStatement statement(db_, sql + ";");
    if (!statement.ok()) return failed(GeometryStoreStatus::PrepareFailed);
    if (!bindBoundParameters(statement.get(), bound) || (paged && !bindLimitOffset(statement.get(), limit, offset))) {
        return failed(GeometryStoreStatus::BindFailed);
    }
    // The reader's result is passed on as it is, failure included, and its count is what the
    // metric shows.
    const GeometryStoreResult result = readRowIds(statement.get(), out);
    recordStorageMetric(profilerOn, stage, tableName_, result.count, start);
    return result;
}

GeometryStoreResult SqliteGeometryStore::rowidsInBound(const GeometryStoreBound& bound,
                                                       std::vector<std::int64_t>& out) {
    return rowidsQuery(bound, 0, 0, false, "storage.query.rowids_bound", out);
}

GeometryStoreResult SqliteGeometryStore::rowidsInBoundPage(const GeometryStoreBound& bound, std::int64_t offset,
                                                           std::int64_t limit, std::vector<std::int64_t>& out) {
    return rowidsQuery(bound, offset, limit, true, "storage.query.rowids_bound_page", out);
}

// The offset argument has two meanings: rows to skip, or, with afterRowid, the last id already
// seen. In the second mode, 40 with limit 10 gives the ten smallest matching ids above 40, and the
// next call passes the last id received. That avoids stepping over all earlier matches, as OFFSET
// does.
GeometryStoreResult SqliteGeometryStore::summariesQuery(const GeometryStoreBound& bound, std::int64_t offset,
                                                        std::int64_t limit, bool afterRowid, const char* stage,
                                                        std::vector<ShapeSummary>& out) {
    if (const GeometryStoreStatus status = prologue(); status != GeometryStoreStatus::Ok) return failed(status);
    if (!validBound(bound)) return failed(GeometryStoreStatus::InvalidBound);
    // Any after-row id is accepted: it only selects the greater ids.
    if (limit < 1 || (!afterRowid && offset < 0)) return failed(GeometryStoreStatus::InvalidPage);
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    // The same value shapes the column list and the flags given to readSummaries, so statement and
    // reader agree on whether a geometry is selected and in what form.
    const GeometryColumnRead geometry = storedGeometryRead(resolveGeometryColumn(db_, tableName_));
    const BboxExpressions bbox = resolveBboxExpressions(db_, tableName_);
    std::string sql = "SELECT " + buildSummaryColumnList(bbox, geometry, hasTypeColumn_) + " FROM " + tableName_ +
                      buildBoundWhereClause(bbox);
    if (afterRowid) sql += " AND id > ? ORDER BY id LIMIT ?;";
    else sql += offset > 0 ? " ORDER BY id LIMIT ? OFFSET ?;" : " ORDER BY id LIMIT ?;";
    SqliteStatement statement(db_, sql);
    if (!statement.ok()) return failed(GeometryStoreStatus::PrepareFailed);
    bool allBound = bindBoundParameters(statement.get(), bound);
    if (afterRowid) {
        // The box takes parameters 1 to 4, so the id and limit follow as 5 and 6, in the order
        // their marks stand in the text.
        allBound = allBound && sqlite3_bind_int64(statement.get(), 5, offset) == SQLITE_OK &&
                 sqlite3_bind_int64(statement.get(), 6, limit) == SQLITE_OK;
    } else {
        allBound = allBound && bindLimitOffset(statement.get(), limit, offset);
    }
    if (!allBound) return failed(GeometryStoreStatus::BindFailed);
    const GeometryStoreResult result = readSummaries(statement.get(), out, !geometry.expression.empty(),
                                                     geometry.isBinary, geometry.storedBlob);
    recordStorageMetric(profilerOn, stage, tableName_, result.count, start);
    return result;
}

GeometryStoreResult SqliteGeometryStore::summariesInBoundPage(const GeometryStoreBound& bound, std::int64_t offset,
                                                              std::int64_t limit, std::vector<ShapeSummary>& out) {
    return summariesQuery(bound, offset, limit, false, "storage.query.summaries_bound_page", out);
}

// The row id travels in the offset argument. Passing -1 starts before id 0.
GeometryStoreResult SqliteGeometryStore::boundAfterRowid(const GeometryStoreBound& bound, std::int64_t afterRowId,
                                                         std::int64_t limit, std::vector<ShapeSummary>& out) {
    return summariesQuery(bound, afterRowId, limit, true, "storage.query.bound_after_rowid", out);
}

// Reads each distinct id once, in chunks, then lays the rows out against the request. It is all or
// nothing: one negative id refuses the call before any statement runs, and a failed join answers
// NotFound for the whole list.
GeometryStoreResult SqliteGeometryStore::summariesByRowids(const std::vector<std::int64_t>& rowIds,
                                                           std::vector<ShapeSummary>& out) {
    if (const GeometryStoreStatus status = prologue(); status != GeometryStoreStatus::Ok) return failed(status);
    if (rowIds.empty()) {
        out.clear();
        return {};
    }
    for (std::int64_t id : rowIds) {
        if (id < 0) return failed(GeometryStoreStatus::InvalidMapping);
    }
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    // Each id takes one placeholder and SQLite caps those per statement. With a limit of 999, for
    // example, 2000 distinct ids need chunks of 999, 999 and 2.
    const auto chunk = static_cast<std::size_t>(variableLimit(db_));
    const std::vector<std::int64_t> unique = uniqueRowIds(rowIds);
    std::unordered_map<std::int64_t, ShapeSummary> rows;
    rows.reserve(unique.size());
    // The probes run once per call; the table does not change between chunks.
    const GeometryColumnRead geometry = storedGeometryRead(resolveGeometryColumn(db_, tableName_));
    const BboxExpressions bbox = resolveBboxExpressions(db_, tableName_);
    // Stops at the open parenthesis; the lambda below appends as many placeholders as the chunk
    // has ids, so a shorter last chunk gets its own text.
    const std::string head =
        "SELECT " + buildSummaryColumnList(bbox, geometry, hasTypeColumn_) + " FROM " + tableName_ + " WHERE id IN (";
    // Lives outside the row callback so that one conversion object serves all rows of all chunks.
    StoredGeometryConversion conversion;
    const GeometryStoreStatus read = readIdChunks(
        db_, unique, chunk, [&head](std::size_t n) { return head + parameterList(n) + ");"; }, {}, 0,
        [&](sqlite3_stmt* statement) {
            ShapeSummary summary;
            readSummaryRow(statement, summary, !geometry.expression.empty(), geometry.isBinary,
                           geometry.storedBlob, &conversion);
            // Copied out first, so the key does not refer into the summary being moved in the same
            // call.
            const std::int64_t id = summary.id;
            rows.insert_or_assign(id, std::move(summary));
        });
    if (read != GeometryStoreStatus::Ok) return failed(read);
    // The join gets rowIds, not unique, because the answer must follow the list as the caller
    // wrote it, repeats included.
    if (!joinRowsByIds(rows, rowIds, out)) {
        recordStorageMetric(profilerOn, "storage.query.summaries_by_rowids", tableName_, 0, start);
        return failed(GeometryStoreStatus::NotFound);
    }
    const auto count = static_cast<std::int64_t>(out.size());
    recordStorageMetric(profilerOn, "storage.query.summaries_by_rowids", tableName_, count, start);
    return {GeometryStoreStatus::Ok, count};
}
