#pragma once

// Marks an exported exposure output as outdated when a property save changes
// the doses of its cut result. Runs on the save's connection inside its open
// transaction, so the save's rollback also undoes every mark, including the
// one written into the attached exposure database.
//
// Every failure is a plain false; the caller turns it into its user message.

#include <sqlite3.h>

#include <string>

// True when the pragma answers exactly "delete", "truncate" or "persist"
// (one row, then done): only then does the save's rollback also cover the
// attached exposure database atomically.
bool journalModeIsRollback(sqlite3* connection, const char* pragmaText);

// Sets valid=0 in the exposure database's generation row of (resultDatabasePath,
// tableName) and exposureGeneration=-1 in the catalog row of tableName.
// A catalog row without a valid output (-1) passes untouched.
bool invalidateExposureOutput(sqlite3* connection, const std::string& resultDatabasePath,
                              const std::string& tableName);
