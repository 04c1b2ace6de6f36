// Overlap pairs of org_<t> and the union of each connected group (steps 2,
// 4 and 5). The converter clears mergeIntersectingShapes before a cut, so in
// a cut these steps only make their empty tables; the row work stays usable
// for a block that asks for merging.
#include <sqlite3.h>

#include <cstdlib>

#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/TvDBText.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

// sqlite3_exec runs every statement in the text, separated by semicolons, and stops at the first
// error. CreateTableMergeGroups relies on this to create and fill its table in one call.
bool execute(sqlite3* connection, const std::string& sql) {
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Binds each text (NULL for an empty one) and steps once.
bool runBound(sqlite3* connection, const std::string& sql, const std::vector<std::string>& texts) {
    SqliteStatement statement;
    if (!statement.prepare(connection, sql)) return false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // SQLite numbers parameters from 1, the vector from 0.
        if (bindTextOrNull(statement.get(), static_cast<int>(i + 1), texts[i]) != SQLITE_OK) return false;
    }
    return statement.step() == SQLITE_DONE;
}

}  // namespace

int TvDBLib::countOrgRows(const std::string& t, std::uint64_t& count) {
    if (isCancelled()) return TvErrCancelled;
    std::string answer;
    const int code = querySqlOneResult(connection, "select count(*)  FROM org_" + t + ";", answer);
    if (code == TvErrSuccess) count = std::strtoull(answer.c_str(), nullptr, 10);
    return code;
}

int TvDBLib::intersectionPairPage(const std::string& t, const std::optional<std::int64_t>& afterId,
                                  std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::optional<std::int64_t>& lastIdOut, std::uint64_t& pageCount) {
    if (isCancelled()) return TvErrCancelled;
    // Pages by id instead of by offset: each page starts after the last id of the one before. The
    // LEFT JOIN keeps shapes that touch nothing, so they still count and move the page on. page.id
    // < b.id gives each pair once and none of a shape with itself.
    std::string sql = "WITH page AS (SELECT id, geometry FROM org_" + t;
    if (afterId) sql += " WHERE id > " + std::to_string(*afterId);
    sql += " ORDER BY id LIMIT " + std::to_string(batchSize) + ") SELECT page.id AS id1, b.id AS id2 FROM page LEFT JOIN org_" +
           t + " b ON page.id < b.id AND ST_Intersects(page.geometry, b.geometry) ORDER BY page.id, b.id;";
    std::vector<std::vector<std::string>> rows;
    const int code = queryRows(connection, sql, 2, rows);
    if (code != TvErrSuccess) return code;
    lastIdOut.reset();
    pageCount = 0;
    std::string previous;
    for (const std::vector<std::string>& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        // Rows come sorted by page.id, so a changed id marks the next shape. With shapes 1, 2 and
        // 3 of which only 1 and 2 touch, the rows are (1,2), (2,empty) and (3,empty): pageCount
        // becomes 3, lastIdOut 3, and one pair is added.
        if (pageCount == 0 || row[0] != previous) {
            previous = row[0];
            lastIdOut = textToInt64(row[0]);
            ++pageCount;
        }
        if (!row[1].empty()) pairs.emplace_back(row[0], row[1]);
    }
    return TvErrSuccess;
}

int TvDBLib::insertIntersection(const std::string& t, const std::string& id1, const std::string& id2) {
    if (isCancelled()) return TvErrCancelled;
    // The ids travel as text; the INTEGER affinity of the columns turns "12" back into the number
    // 12.
    return runBound(connection, "insert into intersections_" + t + " (id1,  id2 )  VALUES (?,?);", {id1, id2})
               ? TvErrSuccess
               : TvErrIntersectionInsert;
}

int TvDBLib::insertIntersectionRows(const std::string& t,
                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (isCancelled()) return TvErrCancelled;
    for (const auto& [id1, id2] : pairs) {
        if (isCancelled()) return TvErrCancelled;
        const int code = insertIntersection(t, id1, id2);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

// Unites the shapes of every group whose id lies in one window of batchSize ids. BETWEEN includes
// both ends, hence the minus 1: first 0 with a batch of 100 covers 0 to 99. The sum is made in 64
// bits so that it cannot overflow an int. A shape in several pairs is joined more than once, which
// does not change the union.
int TvDBLib::mergedGroupPage(const std::string& t, int firstGroupID, std::vector<std::vector<std::string>>& rows) {
    if (isCancelled()) return TvErrCancelled;
    const std::string sql =
        "SELECT groupID, ST_AsText(ST_Union(geometry)) as geometry FROM (    SELECT m.groupID as groupID, t.geometry "
        "as geometry    FROM mergegroups_" +
        t + "    m JOIN org_" + t + "    t ON t.id IN (m.id1, m.id2)    WHERE m.groupID  BETWEEN " +
        std::to_string(firstGroupID) + " and " +
        std::to_string(static_cast<std::int64_t>(firstGroupID) + batchSize - 1) + " ) tmp GROUP BY groupID;";
    return queryRows(connection, sql, 2, rows);
}

int TvDBLib::insertMergedShapes(const std::string& t, const std::vector<std::vector<std::string>>& rows) {
    if (isCancelled()) return TvErrCancelled;
    for (const std::vector<std::string>& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        // An empty union text stores a NULL geometry.
        if (!runBound(connection, "insert into mergedshapes_" + t + " (groupID,  geometry) values (?, GeomFromText(?, 3857));",
                      {row.at(0), row.at(1)})) {
            return TvErrMergedShapeInsert;
        }
    }
    return TvErrSuccess;
}

int TvDBLib::CreateTableInterSections(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    if (!execute(connection, "CREATE TABLE intersections_" + t + " (id1 INTEGER, id2 INTEGER);")) {
        return TvErrIntersectionInsert;
    }
    if (!cutParameters.mergeIntersectingShapes) return TvErrSuccess;
    std::uint64_t count = 0;
    int code = countOrgRows(t, count);
    if (code != TvErrSuccess) return code;
    std::optional<std::int64_t> afterId;
    std::uint64_t done = 0;
    while (done < count) {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::optional<std::int64_t> pageLastId;
        std::uint64_t pageCount = 0;
        code = intersectionPairPage(t, afterId, pairs, pageLastId, pageCount);
        if (code != TvErrSuccess) return code;
        // An empty page ends the loop although done is still below count, for instance when rows
        // have gone since they were counted. Without this the same query would repeat forever.
        if (pageCount == 0 || !pageLastId) break;
        code = insertIntersectionRows(t, pairs);
        if (code != TvErrSuccess) return code;
        afterId = pageLastId;
        done += pageCount;
        // The whole cut is reported as 17 equal parts, and this step fills the one from 200/17 to
        // 300/17 percent. With 50 of 100 shapes done that is 250/17, about 14.7. count cannot be 0
        // inside the loop.
        const double percent = static_cast<double>(done) / static_cast<double>(count) * 100.0 / 17.0 + 200.0 / 17.0;
        if (progressCallback != nullptr) progressCallback->progress(2, percent);
        TV_LOG(LogLevel::INFO, "CreateTableInterSections prgress:" << formatFixed(percent) << " offset:" << done
                                                                   << " count:" << count);
    }
    return TvErrSuccess;
}

// edges holds each pair in both directions, so groups connect whichever id is smaller. UNION drops
// rows already found, which is what ends the recursion on cycles. The pairs (1,3) and (2,3) show
// the result: root 1 reaches 3 and from there 2, so the smallest root for id1 = 2 is 1, and both
// pairs get group 1.
int TvDBLib::CreateTableMergeGroups(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    // Every pair gets the smallest id1 reachable from it through shared ids.
    const std::string sql =
        "CREATE TABLE mergegroups_" + t + " (groupID INTEGER, id1 INTEGER, id2 INTEGER);" +
        "WITH RECURSIVE edges(a, b) AS (SELECT id1, id2 FROM intersections_" + t +
        " UNION SELECT id2, id1 FROM intersections_" + t +
        "), reach(root, id) AS (SELECT id1, id1 FROM intersections_" + t +
        " UNION SELECT reach.root, edges.b FROM reach JOIN edges ON edges.a = reach.id) "
        "INSERT INTO mergegroups_" + t + " (groupID, id1, id2) SELECT (SELECT min(r.root) FROM reach r WHERE r.id = "
        "p.id1), p.id1, p.id2 FROM intersections_" + t + " p;";
    return execute(connection, sql) ? TvErrSuccess : TvErrMergeGroupTable;
}

int TvDBLib::CreateTableMergedShapes(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    if (!execute(connection, "create table mergedshapes_" + t + " (groupID INTEGER, geometry BLOB);")) {
        return TvErrMergedShapeInsert;
    }
    if (!cutParameters.mergeIntersectingShapes) return TvErrSuccess;
    std::uint64_t count = 0;
    int code = countOrgRows(t, count);
    if (code != TvErrSuccess) return code;
    for (std::uint64_t first = 0; first < count; first += static_cast<std::uint64_t>(batchSize)) {
        std::vector<std::vector<std::string>> rows;
        code = mergedGroupPage(t, static_cast<int>(first), rows);
        if (code != TvErrSuccess) return code;
        // A window without any group is normal, as only the smallest id of a group names it; the
        // loop just moves on.
        if (!rows.empty()) {
            code = insertMergedShapes(t, rows);
            if (code != TvErrSuccess) return code;
        }
        // This step's part starts at 500/17 percent. first is the start of the window just done,
        // so with 200 shapes and a batch of 100 the reports are about 29.4 and 32.4, and the end
        // of the part is not reported here.
        const double percent = static_cast<double>(first) / static_cast<double>(count) * 100.0 / 17.0 + 500.0 / 17.0;
        if (progressCallback != nullptr) progressCallback->progress(5, percent);
        TV_LOG(LogLevel::INFO, "CreateTableMergedShapes prgress:" << formatFixed(percent) << " offset:" << first
                                                                  << " count:" << count);
    }
    return TvErrSuccess;
}
