#include "db/CutResultColumns.h"

std::set<std::string> expectedCutResultColumns(std::int64_t schemaVersion) {
    std::set<std::string> columns = {"id",      "type",    "dose", "centerX", "centerY", "radius1",
                                     "radius2", "orgID",   "xNum", "yNum",    "geometry"};
    if (schemaVersion == 2) columns.insert({"groupID", "angle1", "angle2"});
    return columns;
}

std::string finalTableNumberColumnsSql(const std::string& table) {
    return "ALTER TABLE " + table + " add column xNum integer; ALTER TABLE " + table + " add column yNum integer;";
}
