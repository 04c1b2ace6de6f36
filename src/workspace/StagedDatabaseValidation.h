#pragma once

// The check a staged GDS database passes before the publication moves it into
// the workspace:
//   1. its staging and final paths are where the task's folders say, with no
//      symbolic link on the way, on one file system;
//   2. the staged file is an intact SQLite database;
//   3. its content is exactly what staging recorded (shape tables and their
//      row counts, every GDSShapeSources row, the cells, the layout row, the
//      sidecar's shapes and source maps).
// The staged file is opened read-only and never changed; only TEMP tables
// live on the audit's connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "GDS/GdsStagedOutput.h"

struct sqlite3;

// True when the staged database of output may be published for the task;
// otherwise false with error set to one of
//   "invalid GDS staging/final output mapping",
//   "GDS staging/final path failed reparse or containment checks",
//   "GDS staging target is not a regular file",
//   "GDS staging and final targets are not on the same volume",
//   "failed to open GDS staging database",
//   "GDS staging database validation failed".
// gdsSourcePath is the publication's source path; it must name the record's
// source up to "/" against "\" and "." segments.
// cancelled, when given, is asked every few thousand rows and steps; its true
// ends the validation at once as failed, and the caller reports the
// cancellation. progress, when given, hears how far the audit and the
// integrity check got (0..1, below 1, rising), from the calling thread or
// the audit's, one call at a time.
bool validateStagingTarget(const GdsStagedOutput& output, const std::string& taskId, const std::string& gdsSourcePath,
                           std::string& error, const std::function<bool()>& cancelled = {},
                           const std::function<void(double)>& progress = {});

// The content half of the validation on an open connection to the staged
// file; false on the first difference from the record (or when cancelled).
// Each table is first read once in the order staging wrote it, row against
// record row; only when that does not prove the content (rows in another
// order, or a difference) does the set audit below decide.
bool auditStagedDatabase(sqlite3* db, const GdsStagedOutput& output, const std::function<bool()>& cancelled = {});
// The same, telling rowsRead how many more record rows it read, every few
// thousand rows.
bool auditStagedDatabase(sqlite3* db, const GdsStagedOutput& output, const std::function<bool()>& cancelled,
                         const std::function<void(std::uint64_t)>& rowsRead);

// The first way alone: true only when reading each table once in write order
// proves the content (false says nothing about the file).
bool stagedContentProvenInWriteOrder(sqlite3* db, const GdsStagedOutput& output);

// The same content check by sets alone: the record loaded into TEMP tables
// and compared with the file's rows by four set differences, whatever their
// order. Exposed so that a test can hold the two ways to one verdict.
bool auditStagedDatabaseBySets(sqlite3* db, const GdsStagedOutput& output);

// The first column of the first row as a 64-bit value, the parameters bound
// as text 1, 2, ...; false when the statement does not prepare, bind or yield
// a row.
bool queryCount(sqlite3* db, const std::string& sql, const std::vector<std::string>& parameters,
                std::int64_t& value);
