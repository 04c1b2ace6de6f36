// Steps 15 and 16, the last of a cut: each fragment of the final table gets
// the dose, extra text and source row id of its work-area row, then the
// column and row of the sub field holding the lower-left corner of its box.
#include <sqlite3.h>

#include <cstdio>

#include "db/CuttingThreadContext.h"
#include "db/CuttingPages.h"
#include "db/GeometryText.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/SpatialIndexFill.h"
#include "db/TvDBUtils.h"

int TvDBLib::UpdateNewShapes(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    // Every SET expression sees the row as it was, so all three look up the
    // org_ row named by the old orgID.
    const std::string org = "org_" + t;
    const std::string match = " where " + t + ".orgID = " + org + ".id)";
    const std::string sql = "UPDATE " + t + " set dose = (select dose from " + org + match +
                            ", extra =  (select extra from " + org + match + ", orgID = (select orgID from " + org +
                            match + " where orgID is not null;";
    // The three values in one look-up of the same org_ row instead of three:
    // a row-value SET sees the old orgID as the three sub-selects do, and
    // sets all three NULL when no row matches, as they do.
    const std::string oneLookup = "UPDATE " + t + " set (dose, extra, orgID) = (select dose, extra, orgID from " + org +
                                  match + " where orgID is not null;";
    const StepTransaction transaction(connection);
    const PerRowTriggersAside triggers(connection, t, {"tmu_"});
    const std::string& run = readBlobs ? oneLookup : sql;
    return sqlite3_exec(connection, run.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? TvErrSuccess
                                                                                          : TvErrDoseUpdate;
}

int TvDBLib::UpdateSubFiledNum(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    const auto number = [](std::int64_t value) {
        std::string text;
        appendCoordinate(text, value);
        return text;
    };
    // "| 0" truncates the floating-point quotient toward zero. A circle kept
    // as a circle was kept because its centre and radius fit one sub field;
    // it is numbered by them, not by an outline that may reach a pm further.
    // The lower-left corner of a fragment's box: minX and minY, in either of
    // two forms of the same value (below).
    const auto numbering = [&](const char* minX, const char* minY) {
        return "ALTER TABLE " + t + " add column xNum integer; ALTER TABLE " + t + " add column yNum integer;update " +
               t +
               " set xNum = ( ((CASE WHEN type='Circle' AND centerX IS NOT NULL AND radius1 IS NOT NULL "
               "THEN centerX-CEIL(radius1) ELSE " +
               minX + " END) - " + number(cutParameters.MainFieldStartX) + ") / " +
               number(cutParameters.SubFieldWidth) +
               " ) | 0,  yNum = ( ((CASE WHEN type='Circle' AND centerY IS NOT NULL AND radius1 IS NOT "
               "NULL THEN centerY-CEIL(radius1) ELSE " +
               minY + " END) - " + number(cutParameters.MainFieldStartY) + ") / " +
               number(cutParameters.SubFieldHeight) + " ) | 0 where 1 = 1;";
    };
    const std::string sql = numbering("ST_MinX(ST_Envelope(geometry))", "ST_MinY(ST_Envelope(geometry))");
    // SpatiaLite stores with every geometry the box it computes for
    // ST_Envelope; MbrMinX and MbrMinY read it from the blob's header instead
    // of parsing the geometry and building and parsing its envelope. Both
    // give NULL for a NULL or unreadable geometry. A failure still prints the
    // text above: the statements fail at the same point.
    const std::string& run = readBlobs ? numbering("MbrMinX(geometry)", "MbrMinY(geometry)") : sql;
    int rc = SQLITE_OK;
    {
        const StepTransaction transaction(connection);
        const PerRowTriggersAside triggers(connection, t, {"tmu_"});
        rc = sqlite3_exec(connection, run.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        if (finalTableAwaitingIndex != t) return TvErrSuccess;
        finalTableAwaitingIndex.clear();
        return createPackedSpatialIndex(connection, t);
    }
    std::printf("%sfailed err :%d", sql.c_str(), rc);
    std::fflush(stdout);
    return TvErrSubFieldNumbering;
}
