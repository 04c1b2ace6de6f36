// The end of the flattening's writes: each writer's transaction committed
// (rolled back after a failure or a cancellation), deferred spatial indexes
// built, each database saved once, the writers freed. A commit, rollback or
// save the database layer refuses fails the import here: the half-written
// database must never go on to the graph tables.

#include <functional>
#include <map>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/GdsWriteRecords.h"
#include "db/TarveloShapes.h"
#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"
#include "utils/Logger.h"

namespace {

std::int64_t nowNs() { return tv::os::monotonicNanoseconds(); }
std::int64_t msSince(std::int64_t startNs) { return (nowNs() - startNs) / 1'000'000; }

BaselineRecord writerRecord(const TvDBLibStatistics& metrics) {
    BaselineRecord record;
    record.scope = metrics.databaseName;
    record.item = metrics.tableName;
    record.count = metrics.insertCount;
    return record;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Sums of one finalization run. The transaction, index and save steps add their parts while they
// go through the writers, and recordTotal turns the result into one record at the end.
struct FinalizeTotals {
    std::size_t tableCount = 0;
    std::int64_t transactionMs = 0;
    std::uint64_t inserts = 0, begins = 0, commits = 0, rollbacks = 0;
    bool anyInTransaction = false, anyWroteInTransaction = false;
    std::int64_t saveMs = 0;
    std::uint64_t actualSaves = 0, skippedSaves = 0;
    std::uint64_t indexBuilds = 0, indexFailures = 0;
    std::int64_t indexMs = 0;
};

// finalizeTransactions asks this anew for each writer, so a failure set by one, or a cancellation
// that arrives meanwhile, turns the commits still to come into rollbacks.
bool stopWrites(GDSReader& reader) { return reader.failed.load() || reader.isCancelled(); }


// The tables' row triggers back in place before any commit of their file:
// the walk's bulk loads wrote every row's index entry themselves.
void finishBulkLoads(GDSReader& reader) {
    if (stopWrites(reader)) return;
    for (auto& [key, writer] : reader.layerWriters) {
        if (writer->finishBulkLoad() != 0) {
            // Stops at the first refusal. The flag stays set, so finalizeTransactions then rolls
            // back every writer, including those whose bulk load was finished here.
            reader.failed.exchange(true);
            TV_LOG(LogLevel::ERROR, "GDS import write failed");
            return;
        }
    }
}

// step, when given, hears the share of the writers committed so far: one
// commit of millions of rows takes seconds.
void finalizeTransactions(GDSReader& reader, bool enabled, FinalizeTotals& totals,
                          const std::function<void(double)>& step = {}) {
    finishBulkLoads(reader);
    std::size_t committed = 0;
    for (auto& [key, writer] : reader.layerWriters) {
        // The share is taken before the writer's own commit: with four writers step hears 0, 0.25,
        // 0.5 and 0.75, and the caller reports the end itself. The casts keep the division from
        // being cut to 0.
        if (step) step(static_cast<double>(committed++) / static_cast<double>(reader.layerWriters.size()));
        const std::int64_t start = nowNs();
        // Decided per writer and kept for the record below, because the commit itself can set the
        // failure flag. If the second of three commits fails, the first stays committed, the
        // second is recorded as "commit" and the third is rolled back.
        const bool rollback = stopWrites(reader);
        if (rollback) {
            if (writer->rollback() != 0) TV_LOG(LogLevel::ERROR, "GDS import rollback failed");
        } else if (writer->commit() != 0) {
            reader.failed.exchange(true);
            TV_LOG(LogLevel::ERROR, "GDS import commit failed");
        }
        const std::int64_t elapsed = msSince(start);
        totals.transactionMs += elapsed;
        recordWriteTransaction(enabled, writer->statistics(), rollback ? "rollback" : "commit", elapsed);
    }
}

// Builds the spatial indexes through recoverGeometry when the reader put them off. It runs after
// the transactions have ended and before saveAndFree, which frees the writers it needs.
void buildDeferredIndexes(GDSReader& reader, bool enabled, FinalizeTotals& totals) {
    // Asked once, before the loop. A refused build does not end the loop: the remaining writers
    // still get their try, and with one refusal among three the totals say three builds and one
    // failure.
    if (!reader.deferSpatialIndex || stopWrites(reader)) return;
    for (auto& [key, writer] : reader.layerWriters) {
        const std::int64_t start = nowNs();
        const int result = writer->recoverGeometry();
        const std::int64_t elapsed = msSince(start);
        totals.indexMs += elapsed;
        ++totals.indexBuilds;
        if (result != 0) {
            ++totals.indexFailures;
            reader.failed.exchange(true);
            TV_LOG(LogLevel::ERROR, "GDS import deferred spatial index failed");
        }
        recordWriteSpatialIndex(enabled, writer->statistics(), result == 0, elapsed);
    }
}

// Saves each database once (by its first writer in key order), then frees
// every writer.
void saveAndFree(GDSReader& reader, bool enabled, FinalizeTotals& totals) {
    // Database name to the table whose writer saved it. Several writers can belong to one
    // database, and the later ones name this table in their record.
    std::map<std::string, std::string> savedBy;
    // Not guarded by stopWrites: after a failure or cancellation the writers are still saved or
    // flushed, recorded and freed.
    for (auto& [key, writer] : reader.layerWriters) {
        const TvDBLibStatistics before = writer->statistics();
        std::int64_t elapsed = 0;
        bool skipped = false;
        std::string savedByTable;
        // With tables A and B in one database and C in another, A saves the first, B is skipped
        // and names A, and C saves the second: two actual saves and one skipped.
        if (const auto found = savedBy.find(before.databaseName); found == savedBy.end()) {
            const std::int64_t start = nowNs();
            const int code = writer->save();
            elapsed = msSince(start);
            // Entered even when the save was refused, so another table of the same database does
            // not try again; the failure flag carries the result.
            savedBy.emplace(before.databaseName, before.tableName);
            ++totals.actualSaves;
            if (code != 0) {
                reader.failed.exchange(true);
                TV_LOG(LogLevel::ERROR, "GDS import save failed");
            }
        } else {
            writer->flushMetrics();
            savedByTable = found->second;
            skipped = true;
            ++totals.skippedSaves;
        }
        totals.saveMs += elapsed;
        // A second snapshot, since the save or flush may have changed the numbers. It must be
        // taken before the reset below gives up the writer.
        const TvDBLibStatistics after = writer->statistics();
        totals.inserts += after.insertCount;
        totals.begins += after.beginCount;
        totals.commits += after.commitCount;
        totals.rollbacks += after.rollbackCount;
        totals.anyInTransaction = totals.anyInTransaction || after.transactionOpen;
        totals.anyWroteInTransaction = totals.anyWroteInTransaction || after.wroteInTransaction;
        recordWriteSave(enabled, after, elapsed, skipped, savedByTable);
        recordWriteTable(enabled, "import.gds.write.table", after);
        // The map entry stays behind as an empty pointer until clear, so nothing may use the
        // writer from here on.
        writer.reset();
    }
    reader.layerWriters.clear();
}

void recordTotal(GDSReader& reader, bool enabled, const FinalizeTotals& totals) {
    if (!enabled) return;
    BaselineRecord record;
    record.scope = "gds";
    record.item = "";
    record.count = totals.inserts;
    record.addField("table_count", static_cast<std::uint64_t>(totals.tableCount));
    record.fields.emplace_back("in_transaction", boolText(totals.anyInTransaction));
    record.fields.emplace_back("wrote_in_transaction", boolText(totals.anyWroteInTransaction));
    record.addField("transaction_begin_count", totals.begins);
    record.addField("commit_count", totals.commits);
    record.addField("rollback_count", totals.rollbacks);
    record.addField("transaction_finalize_elapsed_ms", totals.transactionMs);
    record.addField("save_elapsed_ms", totals.saveMs);
    record.addField("actual_save_count", totals.actualSaves);
    record.addField("save_skipped_count", totals.skippedSaves);
    if (reader.deferSpatialIndex) {
        record.fields.emplace_back("spatial_index_deferred", "true");
        record.addField("spatial_index_create_count", totals.indexBuilds);
        record.addField("spatial_index_create_failed_count", totals.indexFailures);
        record.addField("spatial_index_create_elapsed_ms", totals.indexMs);
    }
    // The duration runs from the start of persistence, so it is not the sum of the steps above.
    // Both callers come here only once persistence has started.
    BaselineProfiler::record("import.gds.write.total", msSince(reader.persistenceStartNs), record);
}

}  // namespace

void recordWriteTransaction(bool enabled, const TvDBLibStatistics& metrics, const std::string& action,
                            std::int64_t elapsedMs) {
    if (!enabled) return;
    BaselineRecord record = writerRecord(metrics);
    record.fields.emplace_back("table_name", quoteLogValue(metrics.tableName));
    record.fields.emplace_back("action", action);
    record.addField("transaction_finalize_elapsed_ms", elapsedMs);
    addTransactionFields(record, metrics);
    BaselineProfiler::record("import.gds.write.transaction", elapsedMs, record);
}

void recordWriteSpatialIndex(bool enabled, const TvDBLibStatistics& metrics, bool success, std::int64_t elapsedMs) {
    if (!enabled) return;
    BaselineRecord record = writerRecord(metrics);
    record.fields.emplace_back("table_name", quoteLogValue(metrics.tableName));
    record.fields.emplace_back("spatial_index_deferred", "true");
    record.fields.emplace_back("success", boolText(success));
    record.addField("spatial_index_create_elapsed_ms", elapsedMs);
    addTransactionFields(record, metrics);
    BaselineProfiler::record("import.gds.write.spatial_index", elapsedMs, record);
}

void recordWriteSave(bool enabled, const TvDBLibStatistics& metrics, std::int64_t elapsedMs, bool skipped,
                     const std::string& savedByTableName) {
    if (!enabled) return;
    BaselineRecord record = writerRecord(metrics);
    record.fields.emplace_back("table_name", quoteLogValue(metrics.tableName));
    record.addField("save_elapsed_ms", elapsedMs);
    record.fields.emplace_back("save_skipped", boolText(skipped));
    if (skipped) record.fields.emplace_back("saved_by_table_name", quoteLogValue(savedByTableName));
    addTransactionFields(record, metrics);
    BaselineProfiler::record("import.gds.write.save", elapsedMs, record);
}

void recordWriteTable(bool enabled, const std::string& stage, const TvDBLibStatistics& metrics) {
    if (!enabled) return;
    BaselineRecord record = writerRecord(metrics);
    addTransactionFields(record, metrics);
    BaselineProfiler::record(stage, static_cast<std::int64_t>(metrics.insertElapsedMs), record);
}

// Finalizes every writer in layerWriters: groupIndex is checked against the groups and picks the
// name for the log, but does not filter writers. saveAndFree empties the map, so another call
// before new writers are opened returns at once.
void GDSReader::finalizeGroupWrites(std::size_t groupIndex) {
    if (groupIndex >= publishGroups.size() || layerWriters.empty()) return;
    const bool enabled = BaselineProfiler::enabled();
    FinalizeTotals totals;
    // Counted now, because saveAndFree clears the map.
    totals.tableCount = layerWriters.size();
    // Between the walk's end and the graph tables' write: a step each.
    const std::function<void(double)> step = [this](double part) {
        if (persistenceStarted)
            reportProgress(kWalkEndPercent + part * (kFinalizedPercent - kWalkEndPercent));
    };
    // The transactions take the first half of the range: the third of four writers reports 0.5,
    // which becomes 0.25 of the whole. The indexes end at 0.75 and the saves at 1.
    finalizeTransactions(*this, enabled, totals, [&step](double part) { step(part * 0.5); });
    step(0.5);
    buildDeferredIndexes(*this, enabled, totals);
    step(0.75);
    saveAndFree(*this, enabled, totals);
    step(1.0);
    if (persistenceStarted) recordTotal(*this, enabled, totals);
    logStage("import.gds.group.finalize", 100.0,
             {{"topCellName", publishGroups[groupIndex].topCellName},
              {"shapeCount", std::to_string(static_cast<std::uint64_t>(shapeSeenCount.load()))}});
}

// Finalizes the writers still open, once per reader: the flag is set before the work starts, so a
// later call returns even if this one failed. Progress moves in fixed percentages here, without a
// share per writer.
void GDSReader::finalizeWrites() {
    if (writesFinalized) return;
    writesFinalized = true;
    const bool enabled = BaselineProfiler::enabled();
    FinalizeTotals totals;
    totals.tableCount = layerWriters.size();
    if (persistenceStarted) reportProgress(88.0);
    finalizeTransactions(*this, enabled, totals);
    transactionDatabases.clear();
    if (persistenceStarted) reportProgress(91.0);
    buildDeferredIndexes(*this, enabled, totals);
    if (persistenceStarted) reportProgress(94.0);
    saveAndFree(*this, enabled, totals);
    if (persistenceStarted) {
        reportProgress(98.0);
        reportProgress(99.0);
        recordTotal(*this, enabled, totals);
    }
    layerWriters.clear();
    // After a failure 99 stays the last percentage reported here.
    if (persistenceStarted && !failed.load()) reportProgress(100.0);
}
