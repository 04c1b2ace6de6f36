#pragma once

// What ties a cut result to its source: the fingerprint of the source table's
// geometry and doses taken at cut time, the source names, the cut's work area
// and the reverse-tone setting, stored in tv_cut_comparison of the cut-result
// database. A comparison later recomputes the fingerprint of the current
// source and reports a mismatch.
//
// Fingerprint stream, per row in ascending id order, three fields each
// written as "<length in bytes>:<bytes>": the id as signed decimal, the dose's
// binary64 bit pattern in lowercase hexadecimal without leading zeros, and
// AsBinary(geometry). The text is "geometry-dose-v1:" and the stream's
// SHA-256 in lowercase hexadecimal.
//
// All operations throw std::runtime_error with a fixed message or SQLite's
// text; callers catch it at their job boundary.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/SqliteStatement.h"

inline constexpr const char* kSourceFingerprintPrefix = "geometry-dose-v1:";

// Inclusive on both ends, pm: the last pm inside is maxX, so the area
// covered reaches maxX + 1.
struct CutComparisonBounds {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    friend bool operator==(const CutComparisonBounds&, const CutComparisonBounds&) = default;
};

struct CutComparisonContext {
    std::string sourceDatabasePath;  // kept in the catalog's exposureDatabasePath
    std::string sourceTable;
    std::string sourceCell;  // may be empty
    std::string sourceFingerprint;
    std::optional<CutComparisonBounds> bounds;
    std::optional<bool> reverseTone;

    // Table and fingerprint set, bounds and tone present, bounds not inverted.
    bool isCompleteForWriting() const;
};

// The name between double quotes, inner quotes doubled; "Invalid table name"
// for an empty name or one holding a zero byte.
std::string checkedTableName(const std::string& tableName);

// Throws SQLite's text when the statement does not prepare.
std::unique_ptr<SqliteStatement> prepareStatementOrThrow(sqlite3* connection, const std::string& sql);

// rowHashed, when set, is called after every row hashed from the table.
std::string sourceFingerprint(sqlite3* connection, const std::string& tableName,
                              const std::function<void()>& rowHashed = {});

// Creates tv_cut_comparison when missing and inserts the table's one row;
// refuses an incomplete context ("Invalid cut comparison context"). `schema`
// names the attached database to write in; empty, the names go unqualified.
void writeCutComparisonContext(sqlite3* connection, const std::string& tableName, const CutComparisonContext& context,
                               const std::string& schema = "");

// Reads the context of a cut result on a read-only connection of its own.
// Without tv_cut_comparison the work area comes from the export grid of an
// older cut result; without either the context is empty.
CutComparisonContext loadCutComparisonContext(const std::string& databasePath, const std::string& tableName);
