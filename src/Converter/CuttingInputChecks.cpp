/*
 * Judges from a database's own schema and catalog whether a shape table may be cut.
 * validateStandardSourceTable checks the columns first, then the table's row in tv_graph_tables by
 * type, range and role, and passes a cut-result row on to checkCutResultRow. Whatever fits no
 * accepted pattern, a failed statement included, ends as 2.
 */
#include "Converter/CuttingInputChecks.h"

#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>

#include "db/SqlNames.h"
#include "utils/SqliteStatement.h"

namespace {

bool hasTable(sqlite3* connection, const std::string& name) {
    SqliteStatement query(connection, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=? LIMIT 1;");
    return query.ok() && query.bind(1, name) && query.step() == SQLITE_ROW;
}

bool hasColumns(sqlite3* connection, const std::string& table, std::initializer_list<const char*> required) {
    bool ok = false;
    // A missing table yields an empty set with ok true, so it fails on the first required name.
    const std::set<std::string> names = tableColumnNames(connection, table, ok);
    return ok && std::all_of(required.begin(), required.end(), [&](const char* name) { return names.count(name) > 0; });
}

// A cut-result row: its exposure link must name a database and a generation
// of -1 (not exported yet) or the catalog row's own.
int checkCutResultRow(sqlite3* connection, const std::string& table, std::int64_t generation) {
    if (!hasColumns(connection, "tv_graph_tables", {"exposureDatabasePath", "exposureGeneration"})) return 2;
    SqliteStatement query(connection,
                          "SELECT exposureDatabasePath,exposureGeneration FROM tv_graph_tables WHERE tableName=?;");
    if (!query.ok() || !query.bind(1, table) || query.step() != SQLITE_ROW) return 2;
    if (sqlite3_column_type(query.get(), 0) != SQLITE_TEXT || query.text(0).empty()) return 2;
    if (sqlite3_column_type(query.get(), 1) != SQLITE_INTEGER) return 2;
    const std::int64_t exposureGeneration = query.int64(1);
    // With a catalog generation of 5, the values -1 and 5 pass and 4 is refused.
    if (exposureGeneration != -1 && exposureGeneration != generation) return 2;
    // A second row for the same name would make the link ambiguous, so exactly one is accepted.
    return query.step() == SQLITE_DONE ? 1 : 2;
}

}  // namespace

std::set<std::string> tableColumnNames(sqlite3* connection, const std::string& table, bool& ok) {
    std::set<std::string> names;
    ok = false;
    SqliteStatement pragma(connection, "PRAGMA table_info(" + quoteSqlIdentifier(table) + ");");
    if (!pragma.ok()) return names;
    int code = SQLITE_ROW;
    while ((code = pragma.step()) == SQLITE_ROW) {
        if (!pragma.isNull(1)) names.insert(pragma.text(1));
    }
    // An error in mid-listing leaves the names read so far in the set; only SQLITE_DONE proves the
    // list complete.
    ok = code == SQLITE_DONE;
    return names;
}

int validateStandardSourceTable(sqlite3* connection, const std::string& table) {
    if (connection == nullptr || table.empty()) return 2;
    if (!hasColumns(connection, table, {"id", "type", "dose", "geometry"})) return 2;
    const bool hasExtra = hasColumns(connection, table, {"extra"});
    // A table the catalog does not list is judged by its columns alone: with "extra" it counts as
    // a source, without it as invalid.
    const int uncatalogued = hasExtra ? 0 : 2;
    if (!hasTable(connection, "tv_graph_tables")) return uncatalogued;

    SqliteStatement query(
        connection,
        "SELECT role,schemaVersion,cellName,layer,coordinateUnitPm,generation FROM tv_graph_tables WHERE tableName=?;");
    if (!query.ok() || !query.bind(1, table)) return 2;
    const int first = query.step();
    if (first == SQLITE_DONE) return uncatalogued;
    if (first != SQLITE_ROW) return 2;
    static constexpr int kTypes[] = {SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER,
                                     SQLITE_INTEGER};
    // Types are checked before values are read because SQLite converts silently: a NULL layer
    // would read as 0 and pass the range check below.
    for (int column = 0; column < 6; ++column) {
        if (sqlite3_column_type(query.get(), column) != kTypes[column]) return 2;
    }
    const std::string role = query.text(0);
    const std::int64_t schemaVersion = query.int64(1);
    const std::string cellName = query.text(2);
    const std::int64_t layer = query.int64(3);
    const std::int64_t unitPm = query.int64(4);
    const std::int64_t generation = query.int64(5);
    // The values are copied out before this step, which moves the statement off the row; a
    // duplicate catalog row is refused.
    if (query.step() != SQLITE_DONE) return 2;
    if (cellName.empty() || layer < 0 || layer > 127 || unitPm < 1 || generation < 0) return 2;
    // Role, version and the "extra" column must agree: a cut_result of version 3 that has "extra"
    // matches neither case and gives 2.
    if (role == "source" && schemaVersion == 1 && hasExtra) return 0;
    if (role == "cut_result" && (schemaVersion == 2 || schemaVersion == 3) && !hasExtra) {
        return checkCutResultRow(connection, table, generation);
    }
    return 2;
}

bool isImportedGdsDatabase(sqlite3* connection) {
    if (connection == nullptr) return false;
    if (hasTable(connection, "GDSShapeSources") || hasTable(connection, "GDSCells")) return true;
    // Without a tv_graph_tables table the column list is empty, so the answer is false.
    return hasColumns(connection, "tv_graph_tables", {"inputContractVersion"});
}
