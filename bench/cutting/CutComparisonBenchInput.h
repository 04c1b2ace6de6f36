#pragma once

// The generated input of the comparison benchmarks: a source table of
// squares and its cut, each square cut in two.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/TvDBUtils.h"

// Square i: (i%1000)*1000, (i/1000)*1000, 500 pm wide, dose 1 + i%10; its cut
// halves meet at 250 pm. The table is made when missing and emptied first.
inline void fillComparisonTable(const std::filesystem::path& path, const std::string& table, std::int64_t squares,
                                bool cut) {
    const auto check = [](bool ok, const std::string& what) {
        if (!ok) throw std::runtime_error(what);
    };
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open " + path.string());
    const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
                             std::to_string(squares - 1) + ") INSERT INTO " + table + "(type,dose,geometry) ";
    const std::string x = "(i%1000)*1000", y = "(i/1000)*1000";
    std::string sql = "CREATE TABLE IF NOT EXISTS " + table +
                      "(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
                      "DELETE FROM " + table + ";BEGIN;";
    if (cut) {
        sql += rows + "SELECT 'Polygon',1+(i%10),BuildMbr(" + x + "," + y + "," + x + "+250," + y + "+500,3857) FROM n;";
        sql += rows + "SELECT 'Polygon',1+(i%10),BuildMbr(" + x + "+250," + y + "," + x + "+500," + y + "+500,3857) FROM n;";
    } else {
        sql += rows + "SELECT 'Polygon',1+(i%10),BuildMbr(" + x + "," + y + "," + x + "+500," + y + "+500,3857) FROM n;";
    }
    sql += "COMMIT;";
    check(sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db.handle));
}
