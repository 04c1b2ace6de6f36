#pragma once

// The options a caller gives one EBW import and the result it gets back. The
// reader fills `entityCount`; the writing stages fill the rest.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct EbwImportOptions {
    std::string sourcePath;             // UTF-8; must not be empty
    double curveTolerancePm = 1000.0;   // finite, at least 1
    std::uint64_t occurrenceBudget = 10000000;
    std::uint64_t outputRowBudget = 10000000;
    std::function<bool()> cancel;                                   // true asks the import to stop
    std::function<void(double percent, const std::string& message)> progress;
};

// One shape table the import wrote.
struct EbwOutputTable {
    std::string tableName;
    std::string cellName;  // the top cell's name
    std::int32_t layer = 0;
    std::uint64_t entityCount = 0;  // entity occurrences written into it
    std::uint64_t rowCount = 0;     // rows written into it
};

struct EbwImportResult {
    bool ok = false;         // only after the import committed
    bool cancelled = false;  // failed while the cancellation callback answered true
    std::string error;       // empty on success
    std::uint64_t entityCount = 0;      // entity objects read
    std::uint64_t occurrenceCount = 0;  // entity occurrences written
    std::uint64_t rowCount = 0;         // rows written
    std::vector<EbwOutputTable> tables;  // in creation order
};
