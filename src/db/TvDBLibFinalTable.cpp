// Steps 15 and 16, the last of a cut: each fragment of the final table gets
// the dose, extra text and source row id of its work-area row, then the
// column and row of the sub field holding the lower-left corner of its box.
// Rows step 13 wrote with those values already (finalTableFinished) are
// left as they are: the two steps take only the rows written after them.
#include <sqlite3.h>

#include <cstdio>

#include "cutgeometry/SubFieldGrid.h"
#include "db/CutResultColumns.h"
#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/SpatialIndexFill.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"

namespace {

std::string integerText(std::int64_t value) {
    std::string text;
    appendCoordinate(text, value);
    return text;
}

// The number of one axis held to the work area's last sub field, which owns
// the work area's far edge (subFieldCount); a NULL stays NULL.
std::string heldToLast(const std::string& number, std::int64_t count) {
    return count < 1 ? number : "min(" + number + ", " + integerText(count - 1) + ")";
}

// The SET clause of step 16's numbering: the column and row of the sub field
// holding minX, minY, a circle kept as a circle numbered by its centre and
// radius (below).
std::string numberingSet(const CutParameters& p, const std::string& minX, const std::string& minY) {
    return "xNum = " +
           heldToLast("( ((CASE WHEN type='Circle' AND centerX IS NOT NULL AND radius1 IS NOT NULL "
                      "THEN centerX-CEIL(radius1) ELSE " +
                          minX + " END) - " + integerText(p.MainFieldStartX) + ") / " + integerText(p.SubFieldWidth) +
                          " ) | 0",
                      subFieldColumns(p)) +
           ",  yNum = " +
           heldToLast("( ((CASE WHEN type='Circle' AND centerY IS NOT NULL AND radius1 IS NOT "
                      "NULL THEN centerY-CEIL(radius1) ELSE " +
                          minY + " END) - " + integerText(p.MainFieldStartY) + ") / " +
                          integerText(p.SubFieldHeight) + " ) | 0",
                      subFieldRows(p));
}

std::string addNumberColumns(const std::string& t) { return finalTableNumberColumnsSql(t); }

// SpatiaLite stores with every geometry the box it computes for ST_Envelope;
// MbrMinX and MbrMinY read it from the blob's header instead of parsing the
// geometry and building and parsing its envelope. Both give NULL for a NULL
// or unreadable geometry.
constexpr const char* kHeaderMinX = "MbrMinX(geometry)";
constexpr const char* kHeaderMinY = "MbrMinY(geometry)";

bool run(sqlite3* connection, const std::string& sql) {
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

int TvDBLib::UpdateNewShapes(const std::string& t) {
    finalTableNumbered.clear();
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
    // Rows step 13 wrote finished are left as they are; the others are the
    // rows after them.
    const bool finished = finalTableFinished == t && !t.empty();
    const std::string after = finished ? " and " + t + ".rowid > " + std::to_string(finalTableFinishedThrough) : "";
    const StepTransaction transaction(connection);
    const PerRowTriggersAside triggers(connection, t, {"tmu_"});
    if (!readBlobs && !finished) return run(connection, sql) ? TvErrSuccess : TvErrDoseUpdate;
    // Every row grows twice, here by its dose and extra text and in step 16
    // by its sub-field numbers, and each growth splits most pages of the
    // table again. Both are written in this one pass instead: the columns
    // step 16 adds, in its order, and then each row once with the values the
    // two passes give it. A row without orgID keeps its dose, extra text and
    // orgID (its own values written back); the numbering reads none of the
    // three. Should the pass fail, nothing of it stays and the two steps run
    // as they always did, failing as they would.
    const std::string both = (finished ? "" : addNumberColumns(t)) + "UPDATE " + t +
                             " set (dose, extra, orgID) = (select dose, extra, orgID from " + org + " where " + t +
                             ".orgID is not null and " + t + ".orgID = " + org + ".id union all select " + t +
                             ".dose, " + t + ".extra, " + t + ".orgID where " + t + ".orgID is null), " +
                             numberingSet(cutParameters, kHeaderMinX, kHeaderMinY) +
                             (finished ? " where 1 = 1" + after : "") + ";";
    // The pass writes at least one row of a table that has rows, as the
    // pass over every row did (a write stamps the table's update time); a
    // finished row written back as it is costs no growth.
    const std::string touch = finished && finalTableFinishedThrough > 0
                                  ? "UPDATE " + t + " set xNum = xNum where rowid = " +
                                        std::to_string(finalTableFinishedThrough) + ";"
                                  : "";
    if (run(connection, "SAVEPOINT tv_numbered_with_doses;")) {
        if (run(connection, both + touch)) {
            run(connection, "RELEASE tv_numbered_with_doses;");
            finalTableNumbered = t;
            return TvErrSuccess;
        }
        const SharedCancelFlag flag = setThreadCancelFlag(nullptr);
        run(connection, "ROLLBACK TO tv_numbered_with_doses;");
        run(connection, "RELEASE tv_numbered_with_doses;");
        restoreThreadCancelFlag(flag);
        if (isCancelled()) return TvErrDoseUpdate;
    }
    const std::string rest = oneLookup.substr(0, oneLookup.size() - 1) + after + ";";
    return run(connection, rest + touch) ? TvErrSuccess : TvErrDoseUpdate;
}

int TvDBLib::UpdateSubFiledNum(const std::string& t) {
    const bool numbered = finalTableNumbered == t && !t.empty();
    finalTableNumbered.clear();
    // Step 13 added the columns and numbered its own rows.
    const bool finished = finalTableFinished == t && !t.empty();
    finalTableFinished.clear();
    std::vector<KnownBox> boxes;
    boxes.swap(finalTableFinishedBoxes);
    if (isCancelled()) return TvErrCancelled;
    // "| 0" truncates the floating-point quotient toward zero. A circle kept
    // as a circle was kept because its centre and radius fit one sub field;
    // it is numbered by them, not by an outline that may reach a pm further.
    // The lower-left corner of a fragment's box: minX and minY, in either of
    // two forms of the same value (kHeaderMinX). A failure prints the
    // envelope form: the statements fail at the same point.
    const auto numbering = [&](const char* minX, const char* minY) {
        return addNumberColumns(t) + "update " + t + " set " + numberingSet(cutParameters, minX, minY) +
               " where 1 = 1;";
    };
    const std::string sql = numbering("ST_MinX(ST_Envelope(geometry))", "ST_MinY(ST_Envelope(geometry))");
    const std::string finishedRun = "update " + t + " set " + numberingSet(cutParameters, kHeaderMinX, kHeaderMinY) +
                                    " where rowid > " + std::to_string(finalTableFinishedThrough) + ";";
    const std::string& numberingSql = finished ? finishedRun : readBlobs ? numbering(kHeaderMinX, kHeaderMinY) : sql;
    int rc = SQLITE_OK;
    if (!numbered) {
        const StepTransaction transaction(connection);
        const PerRowTriggersAside triggers(connection, t, {"tmu_"});
        rc = sqlite3_exec(connection, numberingSql.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        if (finalTableAwaitingIndex != t) return TvErrSuccess;
        finalTableAwaitingIndex.clear();
        return createPackedSpatialIndex(connection, t, finished && !boxes.empty() ? &boxes : nullptr);
    }
    std::printf("%sfailed err :%d", sql.c_str(), rc);
    std::fflush(stdout);
    return TvErrSubFieldNumbering;
}
