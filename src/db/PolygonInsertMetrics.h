#pragma once

// Step-by-step cost of the bulk polygon insert, summed per table and for the
// whole process while profiling is on ("import.db.insert_polygon_direct").
//
// 1. Every insert adds one sample to two accumulators: its database and
//    table, and the process total.
// 2. An accumulator writes a periodic record at its first sample, then once
//    1000 more samples arrived or 2 s passed since its last one (tested only
//    when a sample arrives).
// 3. A flush writes a record for an accumulator that has samples not yet
//    flushed; it leaves the periodic schedule alone.
// Records carry the sums since the first sample; nothing is ever reset.
// Everything runs under metricsMutex (TvDBMetrics.h), after the store mutex.

#include <cstdint>
#include <map>
#include <string>

// Step times of one insert; zero where a step did not happen. Prepare, bind
// and step are those of the last statement; finalize sums the dropped cached
// statements.
struct PolygonInsertTiming {
    std::uint64_t prepareMs = 0;
    std::uint64_t bindMs = 0;
    std::uint64_t stepMs = 0;
    std::uint64_t finalizeMs = 0;
    std::uint64_t wkbEncodeMs = 0;
    std::uint64_t prepareUs = 0;
    std::uint64_t bindUs = 0;
    std::uint64_t stepUs = 0;
    std::uint64_t finalizeUs = 0;
    std::uint64_t wkbEncodeUs = 0;
    bool prepared = false;  // a cached statement was prepared
    bool reused = false;    // a cached statement was reused
};

// One insert as the store reports it.
struct PolygonInsertSample {
    std::string databaseName;
    std::string tableName;
    std::uint64_t geometryTextBytes = 0;
    std::string storage;            // "wkb" or "wkt"
    bool wkbFallback = false;       // WKB was wanted but not used
    bool inTransaction = false;     // the store's own transaction was open
    bool sqliteTransactionActive = false;  // the connection was not in autocommit
    bool success = false;
    std::uint64_t lockWaitMs = 0;
    std::uint64_t lockWaitUs = 0;
    PolygonInsertTiming timing;
    std::uint64_t totalMs = 0;
    std::uint64_t totalUs = 0;
};

struct PolygonInsertAccumulator {
    std::uint64_t sampleCount = 0;
    std::uint64_t emittedCount = 0;  // sampleCount at the last periodic record; 0: none yet
    std::uint64_t flushedCount = 0;  // sampleCount at the last flush record
    std::uint64_t successCount = 0;
    std::uint64_t failedCount = 0;
    std::uint64_t geometryTextBytes = 0;
    std::uint64_t inTransactionCount = 0;
    std::uint64_t sqliteTransactionActiveCount = 0;
    std::uint64_t prepareCount = 0;
    std::uint64_t statementReuseCount = 0;
    std::uint64_t wktWriteCount = 0;
    std::uint64_t wkbWriteCount = 0;
    std::uint64_t wkbFallbackCount = 0;
    std::string storage;  // of the last sample
    bool lastInTransaction = false;
    bool lastSqliteTransactionActive = false;
    std::uint64_t lockWaitMs = 0;
    std::uint64_t prepareMs = 0;
    std::uint64_t bindMs = 0;
    std::uint64_t stepMs = 0;
    std::uint64_t finalizeMs = 0;
    std::uint64_t wkbEncodeMs = 0;
    std::uint64_t totalMs = 0;
    std::uint64_t lockWaitUs = 0;
    std::uint64_t prepareUs = 0;
    std::uint64_t bindUs = 0;
    std::uint64_t stepUs = 0;
    std::uint64_t finalizeUs = 0;
    std::uint64_t wkbEncodeUs = 0;
    std::uint64_t totalUs = 0;
    std::int64_t lastEmitTime = 0;  // monotonic nanoseconds of the last periodic record
};

// Keys: "import.db.insert_polygon_direct:<database>:<table>" and
// "import.db.insert_polygon_direct:total". Guarded by metricsMutex.
using PolygonInsertMetrics = std::map<std::string, PolygonInsertAccumulator>;
PolygonInsertMetrics& polygonInsertMetrics();

// Nothing happens unless profiling is on.
void recordPolygonInsertSample(bool profiling, const PolygonInsertSample& sample);
void flushPolygonInsertMetrics(bool profiling, const std::string& databaseName, const std::string& tableName);

// One "[TvBaseline]" record of an accumulator's sums.
void emitPolygonInsertRecord(const std::string& stage, const std::string& scope, const std::string& item,
                             const PolygonInsertAccumulator& accumulator, bool metricFlush);
