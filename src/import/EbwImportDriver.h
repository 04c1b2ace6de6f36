#pragma once

// One whole EBW import: options checked, file read and checked, occurrences
// of the cell hierarchy counted against the budget, source tables written,
// every top cell expanded through its references and arrays into rows, tables
// validated and indexed, one COMMIT. Runs on the calling thread; cancellation
// is polled.

#include <memory>

#include "import/EbwImport.h"

class PreparedSourceImport;

// Deepest reference nesting a file may use, counted from any cell.
inline constexpr int kEbwMaxHierarchyDepth = 128;

// The filled prepared source, or empty with result.error set; a failed import
// leaves nothing behind.
std::shared_ptr<PreparedSourceImport> importEbwToPreparedSource(const EbwImportOptions& options,
                                                                EbwImportResult& result);

// Fills `target` inside one transaction; result.ok tells success.
void runEbwImport(const EbwImportOptions& options, PreparedSourceImport& target, EbwImportResult& result);
