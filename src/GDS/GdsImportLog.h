#pragma once

// The GDS import's own log, apart from the process log: one "[TvImport]" line
// per stage event, appended to a file that is opened and closed for every
// line. The path rule, the line grammar and the stage names are read by
// people and scripts outside the program; keep them as they are.
//
// Line: "[TvImport] stage=<stage> elapsed_ms=<int> percent=<two decimals>"
// then " key=value" per field with a non-empty key, in order; values are
// written raw, so callers quote those that may hold blanks (quoteLogValue).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct LogField {
    std::string key;
    std::string value;
};

// TARVELO_IMPORT_LOG_FILE when set and not empty, else
// <current directory>/log/tarvelo-import.log; worked out anew for every line.
// Throws std::filesystem::filesystem_error when the current directory cannot
// be had.
std::filesystem::path importLogPath();

// Appends one line, creating the missing folders first. Lines of different
// threads never interleave (one process-wide mutex). A folder that cannot be
// made or a file that cannot be opened drops the line silently.
void writeImportLogLine(const std::string& stage, double percent, std::int64_t elapsedMs,
                        const std::vector<LogField>& fields);

// The value in double quotes, with a backslash before every backslash and
// every double quote; nothing else changes.
std::string quoteLogValue(const std::string& value);
