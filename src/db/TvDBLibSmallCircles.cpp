// Circles and rings that fit one sub field whole: step 6 marks them in
// independent_<t>, step 14 writes them to the final table as "Circle" and
// "Ring" rows (normal tone), step 10 adds their outlines to the sub-field
// pieces (reverse tone).
//
// The pages go by org.id (keyset): each page starts after the last id of the
// one before, so no page depends on the order SQLite happens to choose for
// the join and none rescans what earlier pages read. Marking between pages
// changes no row the join selects.
#include <sqlite3.h>

#include <algorithm>

#include "cutgeometry/SubFieldGrid.h"
#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentRows.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "geoformat/TvDBText.h"

namespace {

// Rows of a small-circle page.
enum SmallCircleColumn { kId = 0, kGeometry, kCenterX, kCenterY, kRadius1, kRadius2 };

// The page loop of steps 6, 10 and 14: pages of readPage from the first
// org.id on, each handed to handlePage, until a short page.
template <typename ReadPage, typename HandlePage>
int forEachOrgIdPage(int pageSize, ReadPage readPage, HandlePage handlePage) {
    std::int64_t afterId = 0;
    for (;;) {
        if (isCancelled()) return TvErrCancelled;
        std::vector<std::vector<std::string>> rows;
        int code = readPage(afterId, rows);
        if (code != TvErrSuccess) return code;
        code = handlePage(rows);
        if (code != TvErrSuccess) return code;
        if (rows.size() < static_cast<std::size_t>(pageSize)) return TvErrSuccess;
        afterId = textToInt64(rows.back().front());
    }
}

template <typename InsertRows>
int forEachSmallCirclePage(TvDBLib& store, const std::string& t, InsertRows insertRows) {
    if (isCancelled()) return TvErrCancelled;
    return forEachOrgIdPage(
        store.batchSize, [&](std::int64_t afterId, auto& rows) { return store.readSmallCircles(t, afterId, rows); },
        insertRows);
}

// Each row through insertRow (cancel test first); the first failure ends it.
template <typename InsertRow>
int forEachSmallCircleRow(const std::vector<std::vector<std::string>>& rows, InsertRow insertRow) {
    for (const std::vector<std::string>& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        const int code = insertRow(row);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

}  // namespace

int TvDBLib::UpdateTableIndependent(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    const int added = addSmallCircleColumn(t);
    if (added != TvErrSuccess) return added;
    // Every mark and every page joins independent_<t> on its id; without an
    // index each of them scans the whole table. The index goes with the table
    // when the converter drops it.
    const std::string index = "CREATE INDEX independent_" + t + "_id ON independent_" + t + "(id);";
    if (sqlite3_exec(connection, index.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return TvErrSmallCircleMark;
    return forEachOrgIdPage(
        batchSize, [&](std::int64_t afterId, auto& rows) { return readCircleCandidates(t, afterId, rows); },
        [&](const auto& rows) { return markSmallCircles(t, rows); });
}

int TvDBLib::readCircleCandidates(const std::string& t, std::int64_t afterId,
                                  std::vector<std::vector<std::string>>& rows) {
    if (isCancelled()) return TvErrCancelled;
    return queryRows(connection,
                     "select org.id, ST_AsText(geometry),org.type,org.centerX,org.centerY,org.radius1 from org_" + t +
                         " org join independent_" + t +
                         " i on org.id = i.id and ( org.type = 'Circle' or  org.type = 'Ring' ) where org.id > " +
                         std::to_string(afterId) + " order by org.id limit " + std::to_string(batchSize) + ";",
                     6, rows);
}

int TvDBLib::markSmallCircles(const std::string& t, const std::vector<std::vector<std::string>>& rows) {
    for (const std::vector<std::string>& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        if (row.size() != 6) return TvErrRefused;
        const std::vector<ShapePoint> outline = outerRingFromWkt(row[1]);
        bool fits = !outline.empty() && isInsideOneSubField(outline);
        if (row[2] == "Circle") {
            // A circle is judged by its exact centre and radius; the strict
            // reads throw for a text without a number.
            const double radius = textToDouble(row[5]);
            const std::int64_t centerY = textToInt64(row[4]);
            const std::int64_t centerX = textToInt64(row[3]);
            fits = cutParameters.containsCircle(centerX, centerY, radius, true);
        }
        if (fits) {
            const int code = markSmallCircle("independent_" + t, row[0]);
            if (code != TvErrSuccess) return code;
        }
    }
    return TvErrSuccess;
}

bool TvDBLib::isInsideOneSubField(const std::vector<ShapePoint>& outline) const {
    if (outline.empty()) return false;
    const Path64 cell = subFieldCellPolygon(cutParameters, {outline.front().x, outline.front().y}).front();
    // Plain bounds rather than captured structured bindings: clang 14, which
    // builds the fuzz targets, cannot capture those in a lambda.
    const auto xs = std::minmax_element(cell.begin(), cell.end(),
                                        [](const Point64& a, const Point64& b) { return a.x < b.x; });
    const auto ys = std::minmax_element(cell.begin(), cell.end(),
                                        [](const Point64& a, const Point64& b) { return a.y < b.y; });
    const std::int64_t x0 = xs.first->x;
    const std::int64_t x1 = xs.second->x;
    const std::int64_t y0 = ys.first->y;
    const std::int64_t y1 = ys.second->y;
    return std::all_of(outline.begin(), outline.end(), [&](const ShapePoint& p) {
        return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1;
    });
}

int TvDBLib::markSmallCircle(const std::string& table, const std::string& id) {
    if (isCancelled()) return TvErrCancelled;
    // The id is org_<t>'s own integer key, never outside text.
    const std::string sql = "update " + table + " set issmallcircle = 1 where id = " + id + ";";
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? TvErrSuccess
                                                                                          : TvErrSmallCircleMark;
}

int TvDBLib::readSmallCircles(const std::string& t, std::int64_t afterId, std::vector<std::vector<std::string>>& rows) {
    if (isCancelled()) return TvErrCancelled;
    return queryRows(connection,
                     "select org.id, ST_AsText(geometry), org.centerX, org.centerY, org.radius1, CASE WHEN "
                     "org.type='Circle' THEN NULL ELSE org.radius2 END  from org_" +
                         t + " org join independent_" + t +
                         " i on org.id = i.id and i.issmallcircle = 1 and ( org.type = 'Circle' or org.type = 'Ring' "
                         ") where org.id > " +
                         std::to_string(afterId) + " order by org.id limit " + std::to_string(batchSize) + ";",
                     6, rows);
}

int TvDBLib::MergeSmallCircleToNewShapes(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    StatementSlotGuard slot(smallCircleInsertStatement);
    if (!slot.prepare(connection, "insert into " + t +
                                      " (orgID, geometry, type, centerX, centerY, radius1, radius2) VALUES "
                                      "(?,GeomFromText(?,3857),?,?,?,?,?);")) {
        return TvErrFinalInsert;
    }
    return forEachSmallCirclePage(*this, t, [&](const auto& rows) { return insertSmallCircleRows(t, rows); });
}

int TvDBLib::insertSmallCircleRows(const std::string& t, const std::vector<std::vector<std::string>>& rows) {
    return forEachSmallCircleRow(rows, [&](const auto& row) { return insertSmallCircleShape(t, row); });
}

int TvDBLib::insertSmallCircleShape(const std::string& t, const std::vector<std::string>& row) {
    if (isCancelled()) return TvErrCancelled;
    if (smallCircleInsertStatement == nullptr) return TvErrPrepare;
    if (row.size() != 6) return TvErrFinalInsert;
    // A Ring row without radius2 is written as a circle.
    const std::string type = row[kRadius2].empty() ? "Circle" : "Ring";
    sqlite3_stmt* statement = smallCircleInsertStatement;
    const bool done = sqlite3_reset(statement) == SQLITE_OK && sqlite3_clear_bindings(statement) == SQLITE_OK &&
                      bindTextOrNull(statement, 1, row[kId]) == SQLITE_OK &&
                      bindTextOrNull(statement, 2, row[kGeometry]) == SQLITE_OK &&
                      bindTextOrNull(statement, 3, type) == SQLITE_OK &&
                      bindTextOrNull(statement, 4, row[kCenterX]) == SQLITE_OK &&
                      bindTextOrNull(statement, 5, row[kCenterY]) == SQLITE_OK &&
                      bindTextOrNull(statement, 6, row[kRadius1]) == SQLITE_OK &&
                      bindTextOrNull(statement, 7, row[kRadius2]) == SQLITE_OK && sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done ? TvErrSuccess : TvErrFinalInsert;
}

int TvDBLib::MergeSmallCircleToSubField(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    StatementSlotGuard slot(smallCircleInsertStatement);
    if (!slot.prepare(connection, "insert into subfieldshapes_" + t + " (orgID, geometry) VALUES (?,GeomFromText(?,3857));")) {
        return TvErrFinalInsert;
    }
    return forEachSmallCirclePage(*this, t, [&](const auto& rows) { return insertSmallCircleOutlineRows(t, rows); });
}

int TvDBLib::insertSmallCircleOutlineRows(const std::string& t, const std::vector<std::vector<std::string>>& rows) {
    return forEachSmallCircleRow(rows, [&](const auto& row) { return insertSmallCircleOutline(t, row); });
}

int TvDBLib::insertSmallCircleOutline(const std::string& t, const std::vector<std::string>& row) {
    if (isCancelled()) return TvErrCancelled;
    if (smallCircleInsertStatement == nullptr) return TvErrPrepare;
    if (row.size() != 6) return TvErrFinalInsert;
    // Centre and radii are not written: the outline stands for the shape.
    return runFragmentInsert(smallCircleInsertStatement, row[kGeometry], row[kId]) ? TvErrSuccess : TvErrFinalInsert;
}
