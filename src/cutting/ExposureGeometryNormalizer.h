#pragma once

// The last stage of a cut: every 'Polygon' row of the final table becomes an
// exposure piece (isExposurePiece), inside one savepoint.
//
//  1. Scan the Polygon rows in id order; the ids that are not pieces form the
//     repair list (at most 100000).
//  2. Repair each listed row that still exists: decompose it alone; else
//     merge it with one neighbour of the same attributes and sub field and
//     decompose the union; else, for circle fragments, move one contour
//     vertex (circle refinement) and decompose the moved union.
//  3. The row keeps its id and gets the first piece; further pieces become
//     new rows with its attributes; a merged neighbour is deleted.
//  4. Release the savepoint, then log the refinements. Any failure rolls the
//     savepoint back with the thread's cancel flag taken out, so the table is
//     byte-identical to what it was before the call.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "cutgeometry/CutParameters.h"
#include "cutting/ExposureGeometry.h"

struct CircleRefinementContext {
    const CutParameters& parameters;
    std::int64_t errorBudgetPm = 0;  // the refinement uses at most 1000
};

// The sub-field contour row a refinement rewrites; contourRowId 0 means none.
struct CircleRefinementResult {
    std::int64_t contourRowId = 0;
    ExposureRing contour;
    std::string logText;
};

// A neighbour whose union with the fragment merged but did not decompose.
struct MergeCandidate {
    std::int64_t neighbourId = 0;
    ExposureRing mergedRing;
};

class ExposureGeometryNormalizer {
public:
    // tableName is unquoted; refinementContext may be null (no refinement).
    // On false errorText holds "曝光几何整理失败（table=…, id=…）：" and the
    // reason, and nothing was changed unless the rollback itself failed.
    static bool normalize(sqlite3* connection, const std::string& tableName, std::int64_t minimumSpanPm,
                          std::string& errorText, const CircleRefinementContext* refinementContext);
};
