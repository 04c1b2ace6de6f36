/*
 * Adds up the cost of polygon inserts in a process-wide map of accumulators and writes the sums
 * out as profiler records. A sample passes through addSample twice, once for its table and once
 * for the process total, and each accumulator decides on its own when a periodic record is due. A
 * flush goes through flushKey and writes sums not yet covered by an earlier flush. The two entry
 * points take metricsMutex; the helpers, the map accessor and the record writer do not, and rely
 * on the caller holding it.
 */
#include "db/PolygonInsertMetrics.h"

#include <mutex>

#include "db/TvDBMetrics.h"
#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"

namespace {

constexpr std::uint64_t kSamplesBetweenRecords = 1000;
constexpr std::int64_t kNanosecondsBetweenRecords = 2'000'000'000;
constexpr const char* kStage = "import.db.insert_polygon_direct";
constexpr const char* kTotalStage = "import.db.insert_polygon_direct.total";
// Cannot clash with a table's key: this one holds a single colon, while tableKey puts in at least
// two.
constexpr const char* kTotalKey = "import.db.insert_polygon_direct:total";

std::string tableKey(const std::string& databaseName, const std::string& tableName) {
    return std::string(kStage) + ":" + databaseName + ":" + tableName;
}

void addSample(const std::string& key, const std::string& stage, const std::string& scope, const std::string& item,
               const PolygonInsertSample& sample) {
    const std::int64_t now = tv::os::monotonicNanoseconds();
    // The first sample of a key creates its accumulator here with zeroed sums.
    PolygonInsertAccumulator& a = polygonInsertMetrics()[key];
    ++a.sampleCount;
    // Raises exactly one of the two counters, so successes and failures add up to sampleCount.
    ++(sample.success ? a.successCount : a.failedCount);
    if (sample.inTransaction) ++a.inTransactionCount;
    if (sample.sqliteTransactionActive) ++a.sqliteTransactionActiveCount;
    if (sample.timing.prepared) ++a.prepareCount;
    if (sample.timing.reused) ++a.statementReuseCount;
    // Any storage text other than "wkb" is counted as WKT.
    ++(sample.storage == "wkb" ? a.wkbWriteCount : a.wktWriteCount);
    if (sample.wkbFallback) ++a.wkbFallbackCount;

    // Storage and the two last flags are overwritten, not summed: they describe the latest sample
    // only.
    a.storage = sample.storage;
    a.geometryTextBytes += sample.geometryTextBytes;
    a.lockWaitMs += sample.lockWaitMs;
    a.lastInTransaction = sample.inTransaction;
    a.lastSqliteTransactionActive = sample.sqliteTransactionActive;

    const PolygonInsertTiming& t = sample.timing;
    a.prepareMs += t.prepareMs;
    a.bindMs += t.bindMs;
    a.stepMs += t.stepMs;
    a.finalizeMs += t.finalizeMs;
    a.wkbEncodeMs += t.wkbEncodeMs;
    a.totalMs += sample.totalMs;
    a.lockWaitUs += sample.lockWaitUs;
    a.prepareUs += t.prepareUs;
    a.bindUs += t.bindUs;
    a.stepUs += t.stepUs;
    a.finalizeUs += t.finalizeUs;
    a.wkbEncodeUs += t.wkbEncodeUs;
    a.totalUs += sample.totalUs;

    // The first sample is due because emittedCount is still 0, which also keeps the unset
    // lastEmitTime from mattering. That leaves emittedCount at 1, so the next record comes with
    // sample 1001, or with an earlier one that arrives 2 s or more later.
    const bool due = a.emittedCount == 0 || a.sampleCount - a.emittedCount >= kSamplesBetweenRecords ||
                     now - a.lastEmitTime >= kNanosecondsBetweenRecords;
    if (!due) return;
    a.emittedCount = a.sampleCount;
    a.lastEmitTime = now;
    emitPolygonInsertRecord(stage, scope, item, a, false);
}

void flushKey(const std::string& key, const std::string& stage, const std::string& scope, const std::string& item) {
    PolygonInsertMetrics& metrics = polygonInsertMetrics();
    const auto found = metrics.find(key);
    // Looked up with find, so flushing a table that had no inserts does not leave an empty
    // accumulator behind.
    if (found == metrics.end()) return;
    PolygonInsertAccumulator& a = found->second;
    // With 40 samples and flushedCount 40 nothing is written; one more sample brings a record with
    // the sums of all 41.
    if (a.sampleCount == 0 || a.sampleCount == a.flushedCount) return;
    emitPolygonInsertRecord(stage, scope, item, a, true);
    a.flushedCount = a.sampleCount;
}

void addFlag(BaselineRecord& record, const std::string& key, bool value) {
    record.fields.emplace_back(key, value ? "true" : "false");
}

}  // namespace

PolygonInsertMetrics& polygonInsertMetrics() {
    // Built on the first call and shared from then on. Only its construction is thread-safe by
    // itself; use of the map needs metricsMutex.
    static PolygonInsertMetrics metrics;
    return metrics;
}

void recordPolygonInsertSample(bool profiling, const PolygonInsertSample& sample) {
    if (!profiling) return;
    // One lock spans both additions, so no flush can see a sample in the table's sums but not in
    // the total's.
    std::lock_guard<std::mutex> lock(metricsMutex);
    addSample(tableKey(sample.databaseName, sample.tableName), kStage, sample.databaseName, sample.tableName, sample);
    addSample(kTotalKey, kTotalStage, "db", "insert_polygon_direct", sample);
}

void flushPolygonInsertMetrics(bool profiling, const std::string& databaseName, const std::string& tableName) {
    if (!profiling) return;
    std::lock_guard<std::mutex> lock(metricsMutex);
    flushKey(tableKey(databaseName, tableName), kStage, databaseName, tableName);
    // The total is flushed along with whichever table is flushed. If two tables are flushed in a
    // row with no insert between, the second call writes no total record, as its sampleCount has
    // not moved.
    flushKey(kTotalKey, kTotalStage, "db", "insert_polygon_direct");
}

// Only reads the accumulator; the callers keep emittedCount and flushedCount up to date. Periodic
// and flush records carry the same fields.
void emitPolygonInsertRecord(const std::string& stage, const std::string& scope, const std::string& item,
                             const PolygonInsertAccumulator& a, bool metricFlush) {
    BaselineRecord record;
    record.scope = scope;
    record.item = item;
    record.count = a.sampleCount;
    record.addField("success_count", a.successCount);
    record.addField("failed_count", a.failedCount);
    record.addField("geometry_text_bytes", a.geometryTextBytes);
    record.addField("in_transaction_count", a.inTransactionCount);
    // The flag tells the state at the latest sample, the count beside it how many samples had it
    // set.
    addFlag(record, "in_transaction", a.lastInTransaction);
    record.addField("sqlite_transaction_active_count", a.sqliteTransactionActiveCount);
    addFlag(record, "sqlite_transaction_active", a.lastSqliteTransactionActive);
    record.addField("prepare_count", a.prepareCount);
    record.addField("statement_reuse_count", a.statementReuseCount);
    record.fields.emplace_back("geometry_storage", a.storage);
    record.addField("wkt_write_count", a.wktWriteCount);
    record.addField("wkb_write_count", a.wkbWriteCount);
    record.addField("wkb_fallback_count", a.wkbFallbackCount);
    record.addField("lock_wait_elapsed_ms", a.lockWaitMs);
    record.addField("prepare_elapsed_ms", a.prepareMs);
    record.addField("bind_elapsed_ms", a.bindMs);
    record.addField("step_elapsed_ms", a.stepMs);
    record.addField("finalize_elapsed_ms", a.finalizeMs);
    record.addField("wkb_encode_elapsed_ms", a.wkbEncodeMs);
    record.addField("total_elapsed_ms", a.totalMs);
    // Summed separately from the milliseconds: steps too short to count as a whole millisecond can
    // still show up here.
    record.addField("lock_wait_elapsed_us", a.lockWaitUs);
    record.addField("prepare_elapsed_us", a.prepareUs);
    record.addField("bind_elapsed_us", a.bindUs);
    record.addField("step_elapsed_us", a.stepUs);
    record.addField("finalize_elapsed_us", a.finalizeUs);
    record.addField("wkb_encode_elapsed_us", a.wkbEncodeUs);
    record.addField("total_elapsed_us", a.totalUs);
    // Tells a flush record from a periodic one, which share the same stage name.
    addFlag(record, "metric_flush", metricFlush);
    // The duration passed is the running total since the first sample, so the cost of one interval
    // is the difference between two records.
    BaselineProfiler::record(stage, static_cast<std::int64_t>(a.totalMs), record);
}
