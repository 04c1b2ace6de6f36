/*
 * Answers two questions about a shape table with one query each: the box around its rows, and
 * whether some row meets a given box. The answer comes back through a reference and the return
 * value is an SQLite code, which failedCode keeps from being SQLITE_OK after a failure.
 */
#include "db/TableBounds.h"

#include <stdexcept>

#include "geoformat/TvDBText.h"
#include "utils/SqliteStatement.h"

namespace {

// The statement's code when it could not be prepared, or its step's.
int failedCode(sqlite3* connection, int stepped) {
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE && stepped != SQLITE_OK) return stepped;
    const int code = connection != nullptr ? sqlite3_errcode(connection) : SQLITE_MISUSE;
    return code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE ? code : SQLITE_ERROR;
}

}  // namespace

int readTableBounds(sqlite3* connection, const std::string& table, ShapeBox& out) {
    // A circle's extent comes from its centre and its radius rounded up: centerX 10 with radius1
    // 2.5 gives 7 to 13.
    SqliteStatement query(
        connection,
        "SELECT MIN(CASE WHEN type='Circle' THEN centerX-CEIL(radius1) ELSE ST_MinX(geometry) END),"
        "MIN(CASE WHEN type='Circle' THEN centerY-CEIL(radius1) ELSE ST_MinY(geometry) END),"
        "MAX(CASE WHEN type='Circle' THEN centerX+CEIL(radius1) ELSE ST_MaxX(geometry) END),"
        "MAX(CASE WHEN type='Circle' THEN centerY+CEIL(radius1) ELSE ST_MaxY(geometry) END),COUNT(*) FROM " +
            table + ";");
    if (!query.ok()) return failedCode(connection, SQLITE_OK);
    int stepped = query.step();
    if (stepped != SQLITE_ROW) return failedCode(connection, stepped);
    const std::string texts[] = {query.text(0), query.text(1), query.text(2), query.text(3)};
    // An aggregate without GROUP BY yields one row, so the next step must be done; until then
    // `out` is untouched.
    if ((stepped = query.step()) != SQLITE_DONE) return failedCode(connection, stepped);
    std::int64_t* fields[] = {&out.minX, &out.minY, &out.maxX, &out.maxY};
    for (int i = 0; i < 4; ++i) {
        // A text that does not convert ends the loop with SQLITE_OK: earlier fields are set, this
        // one and later ones keep the caller's values.
        try {
            *fields[i] = textToTruncatedInt64(texts[i]);
        } catch (const std::logic_error&) {
            break;
        }
    }
    return SQLITE_OK;
}

// Starts with a space and has no semicolon, so callers can put a select list before it and LIMIT
// after.
std::string rowsMeetingBoxSql(const std::string& table, const ShapeBox& box) {
    return " FROM " + table + " where ST_Intersects(geometry, " + geomFromTextSql(box) + ")";
}

int anyRowMeetsBox(sqlite3* connection, const std::string& table, const ShapeBox& box, bool& any) {
    any = false;
    SqliteStatement query(connection, "SELECT 1" + rowsMeetingBoxSql(table, box) + " LIMIT 1;");
    if (!query.ok()) return failedCode(connection, SQLITE_OK);
    const int stepped = query.step();
    if (stepped == SQLITE_DONE) return SQLITE_OK;
    if (stepped != SQLITE_ROW) return failedCode(connection, stepped);
    any = true;
    return SQLITE_OK;
}
