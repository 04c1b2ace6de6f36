/*
 * Sums the sizes and timings of database geometry operations and passes them to BaselineProfiler
 * as running totals, so that frequent calls do not each produce a record. Each event is added to
 * the sums kept under a string key, and a record goes out only when the count or time thresholds
 * for that key are met. Union and multipolygon events are added twice, under a key for their table
 * and under a total key. Both maps of sums live until the process ends and are reached under
 * metricsMutex. Saves bypass the sums: each profiled save gives one record.
 */
#include "db/TvDBMetrics.h"

#include <map>

#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"

// Has external linkage, unlike the helpers below, because recordGeometryQueryMetrics takes no lock
// and its caller must hold this one. It is not recursive: a thread holding it must not call
// noteUnionPolygonsBySql or recordMultipolygonMetrics.
std::mutex metricsMutex;

namespace {

constexpr std::uint64_t kEventsBetweenRecords = 1000;
// Two seconds, tested only when an event arrives. No timer runs, so sums added since the last
// record wait for the next event that is due.
constexpr std::int64_t kNanosecondsBetweenRecords = 2'000'000'000;

// The nine values of one union, or their sums.
struct UnionValues {
    std::uint64_t inputPointCount = 0;
    std::uint64_t inputGeometryTextBytes = 0;
    std::uint64_t resultCount = 0;
    std::uint64_t resultGeometryTextBytes = 0;
    std::uint64_t polygonFastPathCount = 0;
    std::uint64_t spatialiteSplitCount = 0;
    std::uint64_t wktBuildElapsedMs = 0;
    std::uint64_t splitElapsedMs = 0;
    std::uint64_t totalElapsedMs = 0;

    // A field added to the struct must be added here too, and to the record in addUnionEvent, or
    // its sum stays 0 or goes unreported.
    UnionValues& operator+=(const UnionValues& event) {
        inputPointCount += event.inputPointCount;
        inputGeometryTextBytes += event.inputGeometryTextBytes;
        resultCount += event.resultCount;
        resultGeometryTextBytes += event.resultGeometryTextBytes;
        polygonFastPathCount += event.polygonFastPathCount;
        spatialiteSplitCount += event.spatialiteSplitCount;
        wktBuildElapsedMs += event.wktBuildElapsedMs;
        splitElapsedMs += event.splitElapsedMs;
        totalElapsedMs += event.totalElapsedMs;
        return *this;
    }
};

struct UnionAccumulator {
    std::uint64_t eventCount = 0;
    std::uint64_t recordedEventCount = 0;  // event count at the last record
    UnionValues sums;
    std::int64_t lastRecordNs = 0;         // monotonic time of the last record
    // A separate flag makes the first event due whatever the clock reads, since lastRecordNs
    // starts at 0, which may be close to the monotonic time.
    bool recorded = false;
};

// Guarded by metricsMutex.
std::map<std::string, UnionAccumulator>& unionAccumulators() {
    static std::map<std::string, UnionAccumulator> accumulators;
    return accumulators;
}

// The caller holds metricsMutex. Only key selects the sums; stage, scope and item merely label the
// record, so one key should always come with the same labels.
void addUnionEvent(const std::string& key, const std::string& stage, const std::string& scope,
                   const std::string& item, const UnionValues& event) {
    const std::int64_t now = tv::os::monotonicNanoseconds();
    UnionAccumulator& accumulator = unionAccumulators()[key];
    ++accumulator.eventCount;
    accumulator.sums += event;

    // With fast events, the first is recorded at count 1 and the next at count 1001, since 1001 -
    // 1 reaches 1000. If event 2 comes 2.5 seconds after the first, it is recorded at count 2.
    const bool due = !accumulator.recorded ||
                     accumulator.eventCount - accumulator.recordedEventCount >= kEventsBetweenRecords ||
                     now - accumulator.lastRecordNs >= kNanosecondsBetweenRecords;
    if (!due) return;
    accumulator.recorded = true;
    accumulator.recordedEventCount = accumulator.eventCount;
    accumulator.lastRecordNs = now;

    // The sums are not reset after a record, so each record covers everything since the key's
    // first event. Readers should take the latest one, not add them up.
    const UnionValues& sums = accumulator.sums;
    BaselineRecord record;
    record.scope = scope;
    record.item = item;
    record.count = accumulator.eventCount;
    record.addField("input_point_count", sums.inputPointCount);
    record.addField("input_geometry_text_bytes", sums.inputGeometryTextBytes);
    record.addField("result_count", sums.resultCount);
    record.addField("result_geometry_text_bytes", sums.resultGeometryTextBytes);
    record.addField("polygon_fast_path_count", sums.polygonFastPathCount);
    record.addField("spatialite_split_count", sums.spatialiteSplitCount);
    record.addField("wkt_build_elapsed_ms", static_cast<std::int64_t>(sums.wktBuildElapsedMs));
    record.addField("split_elapsed_ms", static_cast<std::int64_t>(sums.splitElapsedMs));
    record.addField("total_elapsed_ms", static_cast<std::int64_t>(sums.totalElapsedMs));
    BaselineProfiler::record(stage, static_cast<std::int64_t>(sums.totalElapsedMs), record);
}

struct SplitAccumulator {
    std::uint64_t calls = 0;
    std::uint64_t failedCount = 0;
    std::uint64_t inputGeometryTextBytes = 0;
    std::uint64_t geometryCount = 0;
    std::uint64_t resultCount = 0;
    std::uint64_t resultGeometryTextBytes = 0;
    std::int64_t numberQueryElapsedMs = 0;
    std::int64_t geometryQueryElapsedMs = 0;
    std::int64_t totalElapsedMs = 0;
    std::uint64_t lastReportCalls = 0;  // 0: never reported
    std::int64_t lastReportNs = 0;
};

// Guarded by metricsMutex.
std::map<std::string, SplitAccumulator>& splitAccumulators() {
    static std::map<std::string, SplitAccumulator> accumulators;
    return accumulators;
}

// The millisecond value is truncated, so 1999 microseconds give 1 in the _ms field; the _us field
// keeps the exact figure.
void addMicroseconds(BaselineRecord& record, const std::string& name, std::int64_t microseconds) {
    record.addField(name + "_ms", microseconds / 1000);
    record.addField(name + "_us", microseconds);
}

}  // namespace

void noteUnionPolygonsBySql(bool profiling, const std::string& databaseName, const std::string& tableName,
                            std::uint64_t inputPointCount, std::uint64_t inputGeometryTextBytes,
                            std::uint64_t resultCount, std::uint64_t resultGeometryTextBytes,
                            std::uint64_t polygonFastPathCount, std::uint64_t spatialiteSplitCount,
                            std::uint64_t wktBuildElapsedMs, std::uint64_t splitElapsedMs,
                            std::uint64_t totalElapsedMs) {
    if (!profiling) return;
    // The order must follow the fields of UnionValues. All nine have one type, so two swapped
    // values would still compile.
    const UnionValues event{inputPointCount,         inputGeometryTextBytes, resultCount,
                            resultGeometryTextBytes, polygonFastPathCount,   spatialiteSplitCount,
                            wktBuildElapsedMs,       splitElapsedMs,         totalElapsedMs};
    // One lock spans both additions, so no other thread sees an event in its table's sums but not
    // yet in the total.
    std::lock_guard<std::mutex> lock(metricsMutex);
    addUnionEvent("import.db.union_polygons_by_sql:" + databaseName + ":" + tableName,
                  "import.db.union_polygons_by_sql", databaseName, tableName, event);
    // Three events for one table and two for another leave 3, 2 and 5 here. Each key decides
    // separately when it is due.
    addUnionEvent("import.db.union_polygons_by_sql:total", "import.db.union_polygons_by_sql.total", "db",
                  "union_polygons_by_sql", event);
}

// Needs no lock, as it keeps nothing between calls.
void recordSaveMetrics(bool profiling, const std::string& databaseName, const std::string& tableName,
                       std::uint64_t count, const MemorySaveTimings& timings, std::int64_t totalSaveUs) {
    if (!profiling) return;
    BaselineRecord record;
    record.scope = databaseName;
    record.item = tableName;
    record.count = count;
    addMicroseconds(record, "save_elapsed", totalSaveUs);
    addMicroseconds(record, "memory_map_lock_wait_elapsed", timings.mapLockWaitUs);
    // This time already includes the open, copy and close times below, so the fields must not be
    // added together.
    addMicroseconds(record, "memory_map_save_elapsed", timings.mapSaveUs);
    addMicroseconds(record, "memory_db_open_elapsed", timings.dbOpenUs);
    addMicroseconds(record, "memory_db_copy_elapsed", timings.dbCopyUs);
    addMicroseconds(record, "memory_db_close_elapsed", timings.dbCloseUs);
    BaselineProfiler::record("import.db.save", totalSaveUs / 1000, record);
}

void recordMultipolygonMetrics(bool enabled, const std::string& databaseName, const std::string& tableName,
                               std::uint64_t inputBytes, std::uint64_t memberCount, std::uint64_t resultCount,
                               std::uint64_t resultBytes, bool succeeded, std::int64_t numberQueryMs,
                               std::int64_t geometryQueryMs, std::int64_t totalMs) {
    if (!enabled) return;
    // Taken here on behalf of both calls below, which change the shared sums without locking.
    std::lock_guard<std::mutex> lock(metricsMutex);
    recordGeometryQueryMetrics("import.db.multipolygon_to_polygon:" + databaseName + ":" + tableName,
                               "import.db.multipolygon_to_polygon", databaseName, tableName, inputBytes, memberCount,
                               resultCount, resultBytes, succeeded, numberQueryMs, geometryQueryMs, totalMs);
    recordGeometryQueryMetrics("import.db.multipolygon_to_polygon:total", "import.db.multipolygon_to_polygon.total",
                               "db", "multipolygon_to_polygon", inputBytes, memberCount, resultCount, resultBytes,
                               succeeded, numberQueryMs, geometryQueryMs, totalMs);
}

// The caller holds metricsMutex and has already decided that profiling is on. Locking here would
// deadlock recordMultipolygonMetrics.
void recordGeometryQueryMetrics(const std::string& key, const std::string& stage, const std::string& scope,
                                const std::string& item, std::uint64_t inputBytes, std::uint64_t memberCount,
                                std::uint64_t resultCount, std::uint64_t resultBytes, bool succeeded,
                                std::int64_t numberQueryMs, std::int64_t geometryQueryMs, std::int64_t totalMs) {
    const std::int64_t now = tv::os::monotonicNanoseconds();
    SplitAccumulator& a = splitAccumulators()[key];
    ++a.calls;
    // A failed call also stays in calls, and its sizes and times are added below, so failed_count
    // is a part of count.
    if (!succeeded) ++a.failedCount;
    a.inputGeometryTextBytes += inputBytes;
    a.geometryCount += memberCount;
    a.resultCount += resultCount;
    a.resultGeometryTextBytes += resultBytes;
    a.numberQueryElapsedMs += numberQueryMs;
    a.geometryQueryElapsedMs += geometryQueryMs;
    a.totalElapsedMs += totalMs;

    // Zero can mean never reported because calls is at least 1 by now, so any report stores a
    // nonzero value.
    const bool due = a.lastReportCalls == 0 || a.calls - a.lastReportCalls >= kEventsBetweenRecords ||
                     now - a.lastReportNs >= kNanosecondsBetweenRecords;
    if (!due) return;
    a.lastReportCalls = a.calls;
    a.lastReportNs = now;

    BaselineRecord record;
    record.scope = scope;
    record.item = item;
    record.count = a.calls;
    record.addField("failed_count", a.failedCount);
    record.addField("input_geometry_text_bytes", a.inputGeometryTextBytes);
    record.addField("geometry_count", a.geometryCount);
    record.addField("result_count", a.resultCount);
    record.addField("result_geometry_text_bytes", a.resultGeometryTextBytes);
    record.addField("number_query_elapsed_ms", a.numberQueryElapsedMs);
    record.addField("geometry_query_elapsed_ms", a.geometryQueryElapsedMs);
    record.addField("total_elapsed_ms", a.totalElapsedMs);
    // The duration passed is the key's accumulated total, not the time of the call that triggered
    // the record.
    BaselineProfiler::record(stage, a.totalElapsedMs, record);
}
