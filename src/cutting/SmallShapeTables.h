#pragma once

// The two tables that record thin polygons turned into centre lines inside a
// cut-result database:
//   tv_small_shape_processing  one row per converted shape table: threshold,
//                              counts, format version (writers write 2)
//   tv_line_widths             one row per converted shape: its line width
// Writers run inside the caller's transaction. The width table is created
// before the first width row and the record is saved last, creating its table
// at that moment, so a write that stopped early never leaves a record behind.
// Every reader of widths goes through readLineWidthMetadata, which checks
// both tables before it hands out a single width.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>

#include "db/CutResultColumns.h"  // expectedCutResultColumns

inline constexpr std::uint64_t kMaxSmallShapeThresholdPm = 4294967295ULL;
inline constexpr std::int64_t kMaxLegacyDisplayLineWidthPm = 2147483647000LL;

// Throwing forms: SQLite's text, or CancelledError for a cancelled thread.
void createLineWidthTable(sqlite3* connection);
void insertLineWidthRow(sqlite3* connection, const std::string& tableName, std::int64_t shapeId,
                        std::int64_t lineWidthPm);
// Refuses a threshold outside 1..4294967295 ("曝光阈值超出范围") before
// touching the database.
void saveSmallShapeProcessingRecord(sqlite3* connection, const std::string& tableName,
                                    const std::string& sourceResultPath, std::uint64_t thresholdPm,
                                    std::int64_t convertedPolygons, std::int64_t splitPolylines,
                                    std::int64_t skippedZeroSegments);

// Non-throwing forms: false with the failure's message in errorText.
bool createLineWidthTable(sqlite3* connection, std::string& errorText);
bool saveLineWidth(sqlite3* connection, const std::string& tableName, std::int64_t shapeId, std::int64_t lineWidthPm,
                   std::string& errorText);
bool saveSmallShapeProcessingRecord(sqlite3* connection, const std::string& tableName,
                                    const std::string& sourceResultPath, std::uint64_t thresholdPm,
                                    std::int64_t convertedPolygons, std::int64_t splitPolylines,
                                    std::int64_t skippedZeroSegments, std::string& errorText);

// The line widths of one shape table by shape id, and the one display width
// of an old (version 1) table, 0 otherwise. A line without a width row is a
// centre line of width 0. Never throws: every failure, a cancellation
// included, is false with its message; the outputs are then to be discarded.
bool readLineWidthMetadata(sqlite3* connection, const std::string& tableName,
                           std::map<std::int64_t, std::int64_t>& lineWidths, std::uint64_t& displayLineWidthPm,
                           std::string& errorText);
