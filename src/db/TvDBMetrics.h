#pragma once

// Baseline records of the database layer: the polygon union of the shape
// store and the multipolygon split of area repair (both throttled per table
// and for the process), and the save of a store.
// Diagnostics only: written when profiling is on, never read back.
//
// Throttling of an accumulated metric: a record at the key's first event,
// then whenever 1000 more events arrived or 2 s passed since its last record;
// every record carries the cumulative sums. Accumulators live for the process.

#include <cstdint>
#include <mutex>
#include <string>

#include "db/TvDBMemory.h"

// Guards every accumulator map of the database-layer metrics (polygon union,
// direct polygon insert, multipolygon split of the cutting engine). Held from
// an event's first accumulator update to the end of its last record.
// Lock order: store mutex, metricsMutex, baseline profiler, logger.
extern std::mutex metricsMutex;

// One call of the polygon union; the nine values are added to the sums.
void noteUnionPolygonsBySql(bool profiling, const std::string& databaseName, const std::string& tableName,
                            std::uint64_t inputPointCount, std::uint64_t inputGeometryTextBytes,
                            std::uint64_t resultCount, std::uint64_t resultGeometryTextBytes,
                            std::uint64_t polygonFastPathCount, std::uint64_t spatialiteSplitCount,
                            std::uint64_t wktBuildElapsedMs, std::uint64_t splitElapsedMs,
                            std::uint64_t totalElapsedMs);

// One save of a store: a single record, no accumulation, no lock.
void recordSaveMetrics(bool profiling, const std::string& databaseName, const std::string& tableName,
                       std::uint64_t count, const MemorySaveTimings& timings, std::int64_t totalSaveUs);

// One multipolygon split of area repair: the member texts it fetched, and
// whether every member query succeeded.
void recordMultipolygonMetrics(bool enabled, const std::string& databaseName, const std::string& tableName,
                               std::uint64_t inputBytes, std::uint64_t memberCount, std::uint64_t resultCount,
                               std::uint64_t resultBytes, bool succeeded, std::int64_t numberQueryMs,
                               std::int64_t geometryQueryMs, std::int64_t totalMs);

// One accumulator update of the split metric; the caller holds metricsMutex.
void recordGeometryQueryMetrics(const std::string& key, const std::string& stage, const std::string& scope,
                                const std::string& item, std::uint64_t inputBytes, std::uint64_t memberCount,
                                std::uint64_t resultCount, std::uint64_t resultBytes, bool succeeded,
                                std::int64_t numberQueryMs, std::int64_t geometryQueryMs, std::int64_t totalMs);
