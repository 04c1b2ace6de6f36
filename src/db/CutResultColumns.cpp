/*
 * Supplies the column names and the ALTER TABLE text of cut-result tables; the SQL is built from
 * the same definition list that callers can read, so the two agree.
 */
#include "db/CutResultColumns.h"

std::set<std::string> expectedCutResultColumns(std::int64_t schemaVersion) {
    std::set<std::string> columns = {"id",      "type",    "dose", "centerX", "centerY", "radius1",
                                     "radius2", "orgID",   "xNum", "yNum",    "geometry"};
    if (schemaVersion == 2) columns.insert({"groupID", "angle1", "angle2"});
    return columns;
}

const std::vector<std::string>& finalTableNumberColumns() {
    static const std::vector<std::string> columns = {"xNum integer", "yNum integer"};
    return columns;
}

std::string finalTableNumberColumnsSql(const std::string& table) {
    std::string sql;
    for (const std::string& column : finalTableNumberColumns()) {
        // The blank goes only between statements: sql is still empty at the first column.
        sql += (sql.empty() ? "" : " ") + ("ALTER TABLE " + table + " add column " + column + ";");
    }
    return sql;
}
