#pragma once

// Metric events of the area writes of an import (TarveloShapes::addPolygon):
// a start, then a completion or a failure, and one timing event for each of
// the two phases, the SQL union and the direct insert. Summed per table and
// for the process, and written as "[TvBaseline]" records while profiling is
// on: the first event of a kind, then whenever 1000 more arrived or 2 s
// passed since that kind's last record. The three event kinds of a
// polygon-add accumulator are throttled apart. Diagnostics only.
//
// Accumulators are process-wide, never reset, and guarded by metricsMutex
// (TvDBMetrics.h), which a note holds across both of its updates and records.

#include <cstdint>
#include <map>
#include <string>

#include "utils/BaselineProfiler.h"

struct PolygonAddAccumulator {
    std::uint64_t startedCount = 0;
    std::uint64_t completedCount = 0;
    std::uint64_t failedCount = 0;
    std::uint64_t inflightCount = 0;  // started, neither completed nor failed; never below 0
    // The count of each kind at its last record; 0: none yet.
    std::uint64_t startMark = 0;
    std::uint64_t completionMark = 0;
    std::uint64_t failureMark = 0;
    std::uint64_t inputPointCount = 0;
    std::uint64_t geometryCount = 0;
    std::uint64_t insertedGeometryCount = 0;
    std::int64_t unionMs = 0;
    std::int64_t insertMs = 0;
    std::int64_t totalMs = 0;
    // Monotonic nanoseconds of each kind's last record.
    std::int64_t startTime = 0;
    std::int64_t completionTime = 0;
    std::int64_t failureTime = 0;
};

struct PolygonPhaseAccumulator {
    std::uint64_t eventCount = 0;
    std::uint64_t mark = 0;  // event count at the last record; 0: none yet
    std::uint64_t inputPointCount = 0;
    std::uint64_t geometryCount = 0;
    std::uint64_t insertedGeometryCount = 0;
    std::int64_t elapsedMs = 0;
    std::int64_t lastRecordTime = 0;
};

// Keys "import.shape.polygon.add:<database>:<table>" and
// "import.shape.polygon.add:total"; a phase's keys are its stage followed by
// ":<database>:<table>" or ":total". Guarded by metricsMutex.
std::map<std::string, PolygonAddAccumulator>& polygonAddMetrics();
std::map<std::string, PolygonPhaseAccumulator>& polygonPhaseMetrics();

// With profiling false each returns at once, takes no lock and creates nothing.
void notePolygonAddStart(bool profiling, const std::string& databaseName, const std::string& tableName,
                         std::uint64_t inputPointCount);
void notePolygonAddComplete(bool profiling, const std::string& databaseName, const std::string& tableName,
                            std::uint64_t geometryCount, std::uint64_t insertedCount, std::int64_t unionMs,
                            std::int64_t insertMs, std::int64_t totalMs);
void notePolygonAddFailed(bool profiling, const std::string& databaseName, const std::string& tableName,
                          std::int64_t elapsedMs);
// elapsedField names the field that carries the elapsed sum
// ("union_elapsed_ms", "insert_elapsed_ms").
void notePolygonPhase(bool profiling, const std::string& stage, const std::string& databaseName,
                      const std::string& tableName, std::uint64_t inputPointCount, std::uint64_t geometryCount,
                      std::uint64_t insertedCount, std::int64_t elapsedMs, const std::string& elapsedField);

// The ten counter and time fields of a polygon-add record, in record order.
void writePolygonAddFields(BaselineRecord& record, const PolygonAddAccumulator& accumulator);
