#pragma once

// Every local shape a top cell of a GDS-backed layout reaches through its
// instances, with attributes and source occurrences, proved complete and
// unambiguous:
//  1. every shape has exactly one attribute row and at least one source row,
//     and every source row became an occurrence;
//  2. every occurrence is well formed (source cell, ordinal, dose range,
//     instance path below the top cell);
//  3. the occurrences of one shape agree with each other;
//  4. GDSShapeSources holds exactly the same occurrences, one row each.
// The answer is a status and, on success only, the occurrences. The cutting
// source checks of the cut-result pipeline share the record and the status
// numbers (they fill cuttingRows).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display_model/DisplayRecords.h"

struct sqlite3;

enum ScopedSourceStatus : std::int32_t {
    ScopedSourceOk = 0,
    // Set only by the checks of a display document (the cutting sources).
    ScopedSourceUnmapped = 1,            // a shape lacks a valid database mapping
    ScopedSourceNotPersisted = 2,        // a shape has no database row
    ScopedSourceNotSynced = 3,           // a shape is not synchronised
    ScopedSourceDocumentNotClean = 4,    // unsynchronised cells or instances, or an edit under way
    ScopedSourceDoseOutOfRange = 8,      // a dose outside the source format's range
    ScopedSourceNoShapes = 5,            // the top cell reaches no local shape
    ScopedSourceInconsistent = 6,        // occurrences disagree, or a source row matches twice
    ScopedSourceOrdinalMissing = 7,      // as 6, but GDSShapeSources cannot tell ordinals apart
    ScopedSourceInvalid = 9,             // anything else, SQLite failures included
};

struct ScopedSourceRequest {
    std::string databaseName;  // copied to the result
    std::int64_t layoutId = 0;
    std::string topCellName;
    std::vector<std::string> names;  // copied to the result
};

struct ScopedSourceOccurrence {
    std::int64_t shapeId = 0;
    std::string sourceCellName;
    std::string sourceInstancePath;
    std::int32_t sourceLayer = 0;
    std::int32_t sourceDatatype = 0;
    std::int64_t sourceShapeOrdinal = 0;
    double dose = 0.0;
    std::string extra;
    std::optional<std::int64_t> orgID;
    std::optional<std::int64_t> groupID;

    friend bool operator==(const ScopedSourceOccurrence&, const ScopedSourceOccurrence&) = default;
};

// One accepted shape of a cutting source built from a display document.
struct ScopedCuttingSourceRow {
    ShapeRowBinding binding;
    double dose = 0.0;
    std::string extra;
    std::int64_t orgID = -1;
    std::int64_t groupID = -1;
    std::int64_t minX = 1;
    std::int64_t minY = 1;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;

    friend bool operator==(const ScopedCuttingSourceRow&, const ScopedCuttingSourceRow&) = default;
};

struct ScopedSourceProjection {
    std::int32_t status = ScopedSourceInvalid;
    // Position in the document's shape list of the shape that set the status;
    // -1 when none did (always here).
    std::int64_t failedIndex = -1;
    std::string databaseName;
    std::int64_t layoutId = 0;
    std::string topCellName;
    std::vector<std::string> names;
    std::vector<ScopedSourceOccurrence> occurrences;  // by shapeId, then source-row order; empty unless status 0
    std::vector<ScopedCuttingSourceRow> cuttingRows;   // left empty here
};

// schemaName: empty for the main database, else an attached database whose
// name qualifies every table. Only reads; the connection stays as it was.
ScopedSourceProjection readScopedSourceProjection(sqlite3* connection, const ScopedSourceRequest& request,
                                                  const std::string& schemaName);

// The cross-check with GDSShapeSources: 0, 6, 7 or 9.
std::int32_t readShapeSourceIdentities(sqlite3* connection, const ScopedSourceRequest& request,
                                       const std::string& schemaName,
                                       const std::vector<ScopedSourceOccurrence>& occurrences);
