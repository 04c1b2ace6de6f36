/*
 * Keeps running totals of polygon adds and of their phases, and writes them to the baseline
 * profiler at a throttled rate. Each noted event is counted twice, once for its database and table
 * and once for a process-wide total, and each of the two decides for itself when its next record
 * is due. The totals live in two maps that last as long as the process, and the note functions
 * change them only under metricsMutex. With profiling off, those functions return before taking
 * the lock.
 */
#include "db/ShapeImportMetrics.h"

#include <mutex>

#include "db/TvDBMetrics.h"
#include "platform/os/Process.h"

namespace {

// Either limit is enough to make a record due: 1000 further events or two seconds. Both are looked
// at only when an event arrives, so no timer writes the counts of a stage that has gone quiet.
constexpr std::uint64_t kEventsBetweenRecords = 1000;
constexpr std::int64_t kNanosecondsBetweenRecords = 2'000'000'000;
constexpr const char* kAddStage = "import.shape.polygon.add";
constexpr const char* kTotalScope = "polygon";
constexpr const char* kTotalItem = "all";

enum class AddEvent { Start, Complete, Failed };

// Throttle of one event kind: count and mark/time of its last record.
bool recordDue(std::uint64_t count, std::uint64_t& mark, std::int64_t& time) {
    const std::int64_t now = tv::os::monotonicNanoseconds();
    // A mark of 0 means nothing has been recorded yet, so the first event is always due. After a
    // record at count 1 the next comes at count 1001, or earlier with the first event at least two
    // seconds later.
    if (mark != 0 && count - mark < kEventsBetweenRecords && now - time < kNanosecondsBetweenRecords) return false;
    mark = count;
    time = now;
    return true;
}

// One event of a polygon-add accumulator, already counted in; writes its
// record when due. stageSuffix is "" per table, ".total" for the process.
void recordAddEvent(PolygonAddAccumulator& a, AddEvent event, const char* stageSuffix, const std::string& scope,
                    const std::string& item) {
    std::uint64_t count = 0;
    const char* kind = "";
    // Completions and failures report the time summed over all finished adds so far, not that of
    // the one event.
    std::int64_t elapsedMs = a.totalMs;
    bool due = false;
    switch (event) {
    case AddEvent::Start:
        count = a.startedCount;
        kind = ".start";
        // A start has no duration of its own; the summed time still goes out among the record's
        // fields.
        elapsedMs = 0;
        // Each kind has its own mark and time, so a stream of starts cannot hold back the first
        // failure's record.
        due = recordDue(count, a.startMark, a.startTime);
        break;
    case AddEvent::Complete:
        count = a.completedCount;
        kind = ".complete";
        due = recordDue(count, a.completionMark, a.completionTime);
        break;
    case AddEvent::Failed:
        count = a.failedCount;
        kind = ".failed";
        due = recordDue(count, a.failureMark, a.failureTime);
        break;
    }
    if (!due) return;
    BaselineRecord record;
    record.scope = scope;
    record.item = item;
    record.count = count;
    writePolygonAddFields(record, a);
    // The stage name joins three parts, as in "import.shape.polygon.add.complete.total" for a
    // completion in the process total.
    BaselineProfiler::record(std::string(kAddStage) + kind + stageSuffix, elapsedMs, record);
}

// Applies update to the table's accumulator and the total, recording each.
template <typename Update>
void addEvent(const std::string& databaseName, const std::string& tableName, AddEvent event, const Update& update) {
    // One lock covers both accumulators and their records, so no other event noted here comes
    // between the table's update and the total's.
    std::lock_guard<std::mutex> lock(metricsMutex);
    PolygonAddAccumulator& table = polygonAddMetrics()[std::string(kAddStage) + ":" + databaseName + ":" + tableName];
    // update runs once per accumulator, so it must only add amounts to the one it is given.
    update(table);
    recordAddEvent(table, event, "", databaseName, tableName);
    PolygonAddAccumulator& total = polygonAddMetrics()[std::string(kAddStage) + ":total"];
    update(total);
    recordAddEvent(total, event, ".total", kTotalScope, kTotalItem);
}

void finishOne(PolygonAddAccumulator& a) {
    // Stops at zero when a finish comes without a counted start, for instance because profiling
    // was off when the add began.
    if (a.inflightCount > 0) --a.inflightCount;
}

void addPhase(const std::string& key, const std::string& stage, const std::string& scope, const std::string& item,
              std::uint64_t inputPointCount, std::uint64_t geometryCount, std::uint64_t insertedCount,
              std::int64_t elapsedMs, const std::string& elapsedField) {
    // The caller holds metricsMutex. The first use of a key creates its accumulator.
    PolygonPhaseAccumulator& a = polygonPhaseMetrics()[key];
    ++a.eventCount;
    a.inputPointCount += inputPointCount;
    a.geometryCount += geometryCount;
    a.insertedGeometryCount += insertedCount;
    a.elapsedMs += elapsedMs;
    // A phase has a single kind of event, so one mark and one time are enough. The counts above
    // are already added when this returns early, and the next record that is due carries them.
    if (!recordDue(a.eventCount, a.mark, a.lastRecordTime)) return;
    BaselineRecord record;
    record.scope = scope;
    record.item = item;
    record.count = a.eventCount;
    record.addField("polygon_count", a.eventCount);
    record.addField("input_point_count", a.inputPointCount);
    record.addField("geometry_count", a.geometryCount);
    record.addField("inserted_geometry_count", a.insertedGeometryCount);
    // The caller names this field, so that different phases can report their time under different
    // names.
    record.addField(elapsedField, a.elapsedMs);
    BaselineProfiler::record(stage, a.elapsedMs, record);
}

}  // namespace

std::map<std::string, PolygonAddAccumulator>& polygonAddMetrics() {
    // Built on first use and kept for the life of the process. The reference gives no protection
    // of its own: hold metricsMutex while using it, as the functions here do.
    static std::map<std::string, PolygonAddAccumulator> metrics;
    return metrics;
}

std::map<std::string, PolygonPhaseAccumulator>& polygonPhaseMetrics() {
    static std::map<std::string, PolygonPhaseAccumulator> metrics;
    return metrics;
}

// Writes the whole accumulator whatever the event, so a start record also shows completions,
// failures and times up to then.
void writePolygonAddFields(BaselineRecord& record, const PolygonAddAccumulator& a) {
    record.addField("started_count", a.startedCount);
    record.addField("completed_count", a.completedCount);
    record.addField("failed_count", a.failedCount);
    record.addField("inflight_count", a.inflightCount);
    record.addField("input_point_count", a.inputPointCount);
    record.addField("geometry_count", a.geometryCount);
    record.addField("inserted_geometry_count", a.insertedGeometryCount);
    record.addField("union_elapsed_ms", a.unionMs);
    record.addField("insert_elapsed_ms", a.insertMs);
    record.addField("total_elapsed_ms", a.totalMs);
}

void notePolygonAddStart(bool profiling, const std::string& databaseName, const std::string& tableName,
                         std::uint64_t inputPointCount) {
    if (!profiling) return;
    addEvent(databaseName, tableName, AddEvent::Start, [&](PolygonAddAccumulator& a) {
        ++a.startedCount;
        ++a.inflightCount;
        a.inputPointCount += inputPointCount;
    });
}

void notePolygonAddComplete(bool profiling, const std::string& databaseName, const std::string& tableName,
                            std::uint64_t geometryCount, std::uint64_t insertedCount, std::int64_t unionMs,
                            std::int64_t insertMs, std::int64_t totalMs) {
    if (!profiling) return;
    addEvent(databaseName, tableName, AddEvent::Complete, [&](PolygonAddAccumulator& a) {
        ++a.completedCount;
        // Takes back the in-flight count that the start added; a failure does the same, so each
        // add should end in just one of the two.
        finishOne(a);
        a.geometryCount += geometryCount;
        a.insertedGeometryCount += insertedCount;
        a.unionMs += unionMs;
        a.insertMs += insertMs;
        a.totalMs += totalMs;
    });
}

void notePolygonAddFailed(bool profiling, const std::string& databaseName, const std::string& tableName,
                          std::int64_t elapsedMs) {
    if (!profiling) return;
    addEvent(databaseName, tableName, AddEvent::Failed, [&](PolygonAddAccumulator& a) {
        ++a.failedCount;
        finishOne(a);
        // The time of a failed add goes into the total only, so the total can exceed the union and
        // insert times together.
        a.totalMs += elapsedMs;
    });
}

void notePolygonPhase(bool profiling, const std::string& stage, const std::string& databaseName,
                      const std::string& tableName, std::uint64_t inputPointCount, std::uint64_t geometryCount,
                      std::uint64_t insertedCount, std::int64_t elapsedMs, const std::string& elapsedField) {
    if (!profiling) return;
    std::lock_guard<std::mutex> lock(metricsMutex);
    addPhase(stage + ":" + databaseName + ":" + tableName, stage, databaseName, tableName, inputPointCount,
             geometryCount, insertedCount, elapsedMs, elapsedField);
    // The total's key ends in ":total" but its stage in ".total": the key only finds the
    // accumulator, while the stage is the name the record is written under.
    addPhase(stage + ":total", stage + ".total", kTotalScope, kTotalItem, inputPointCount, geometryCount,
             insertedCount, elapsedMs, elapsedField);
}
