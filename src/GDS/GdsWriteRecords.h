#pragma once

// The profiling records of the flattening's writers: one per writer and
// phase of the finalization, each carrying the writer's transaction state.

#include <cstdint>
#include <string>

#include "db/TvDBLib.h"
#include "utils/BaselineProfiler.h"

// "in_transaction", "wrote_in_transaction", "transaction_begin_count",
// "commit_count", "rollback_count" of one snapshot, in this order.
void addTransactionFields(BaselineRecord& record, const TvDBLibStatistics& metrics);

// Records of one writer: scope the database, item the table, count its
// inserts. Nothing while enabled is false.
void recordWriteTransaction(bool enabled, const TvDBLibStatistics& metrics, const std::string& action,
                            std::int64_t elapsedMs);
void recordWriteSpatialIndex(bool enabled, const TvDBLibStatistics& metrics, bool success, std::int64_t elapsedMs);
void recordWriteSave(bool enabled, const TvDBLibStatistics& metrics, std::int64_t elapsedMs, bool skipped,
                     const std::string& savedByTableName);
void recordWriteTable(bool enabled, const std::string& stage, const TvDBLibStatistics& metrics);
