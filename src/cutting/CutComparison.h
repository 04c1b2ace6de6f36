#pragma once

// Dose by dose, how much of the saved source the cut result lacks and how
// much it adds: area (pm²) for surfaces, length (pm) for lines and a count for
// points, measured on both files' saved data, and whether the source still
// has the fingerprint recorded at cut time.
//
//  1. the cancel function is asked once before anything is opened;
//  2. the source opens read-only, the cut result is attached read-only
//     ("comparison") through a file URI with mode=ro; cancellation reaches
//     every statement through SQLite's progress handler and every long loop
//     of the measuring;
//  3. one read transaction, never committed: fingerprint, then both tables
//     read once, each row checked as SpatiaLite judges validity, then per
//     dose the line and area differences of the merged geometry and the
//     point multiset difference;
//  4. only the source is clipped to the context's bounds, so result geometry
//     outside the work area shows as added.
// Areas are the difference between the rows as stored and the source: whole-pm
// rows are measured exactly, at any angle (CutComparisonAreas.h), so the
// cut's own rounding of slanted crossings shows, identical rows give 0 and
// no figure depends on which other rows are measured with it. A dose with
// coordinates that have a fraction is measured on the finest power-of-two
// grid its extent allows (2^-60 of it), to which only those coordinates are
// rounded. Lengths of whole-pm lines are exact too. Lines with fractions,
// points with Z or M and areas beyond 2^50 pm are measured by SpatiaLite per
// dose, and a table whose blobs cannot be read is measured by SpatiaLite as a
// whole; there an empty difference that SpatiaLite gives as NULL is 0.
// Doses of a source database with GDS source rows may reach 65535 (a GDS
// dose property of 1.5 is stored as 150); other sources stay within 0..100.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cutting/CutComparisonContext.h"

struct CutComparisonDoseRow {
    double dose = 0.0;
    double missingArea = 0.0;    // pm²
    double addedArea = 0.0;      // pm²
    double missingLength = 0.0;  // pm
    double addedLength = 0.0;    // pm
    std::int64_t missingPoints = 0;
    std::int64_t addedPoints = 0;

    friend bool operator==(const CutComparisonDoseRow&, const CutComparisonDoseRow&) = default;
};

struct CutComparisonResult {
    bool ok = false;
    std::string message;                    // the failure text; empty when ok
    std::vector<CutComparisonDoseRow> rows; // ascending dose
    bool sourceChanged = false;
};

// Called on the comparing thread, also from inside SQLite; true stops the
// comparison. An exception it throws counts as true.
using CutComparisonCancel = std::function<bool()>;
// Called on the comparing thread with a rising percentage 0..100.
using CutComparisonProgress = std::function<void(int)>;

// Never throws. Of the context only the fingerprint (when not empty) and the
// bounds (when present) are used. What left the in-memory measure for
// SpatiaLite is counted in the process-wide fallback counts
// (utils/FallbackCounts.h, the comparison_* kinds) and logged once per call
// at DEBUG, whether or not the comparison succeeds; only speed depends on it,
// never a figure.
CutComparisonResult compareCutResult(const std::string& sourceDatabasePath, const std::string& sourceTable,
                                     const std::string& cutResultDatabasePath, const std::string& resultTable,
                                     const CutComparisonContext& context, const CutComparisonCancel& cancel,
                                     const CutComparisonProgress& progress = {});
