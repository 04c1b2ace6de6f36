// Which tables may be cut: standard sources by their columns and catalog row,
// cut results recognised and refused, imported GDS databases recognised by
// any of their three marks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Converter/CuttingInputChecks.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// Builds a small in-memory database from SQL text for each case, asks one check about it and
// compares the answer. validateStandardSourceTable gives 0 for a source that may be cut, 1 for a
// recognised cut result and 2 for everything it refuses, while isImportedGdsDatabase answers yes
// or no. No state passes between cases, and SpatiaLite is left out because the geometry is just a
// BLOB column here.
constexpr const char* kSourceColumns = "id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB";

// Has no unique key, so a case can list the same table twice. An INTEGER column in SQLite still
// stores 1.5 as a real, which the case with the fractional layer relies on.
constexpr const char* kCatalog =
    "CREATE TABLE tv_graph_tables(tableName TEXT, role TEXT, schemaVersion INTEGER, cellName TEXT, layer INTEGER,"
    " coordinateUnitPm INTEGER, generation INTEGER, exposureDatabasePath TEXT, exposureGeneration INTEGER);";

TEST(ValidateStandardSourceTable, ColumnsAndCatalogRowDecide) {
    // Fills in the columns after tableName in the catalog's order. It also creates the catalog, so
    // a setup can use it once; a second row needs its own INSERT.
    const auto row = [](const std::string& values) {
        return std::string(kCatalog) + "INSERT INTO tv_graph_tables VALUES('L1'," + values + ");";
    };
    struct Case {
        std::string name;
        bool extra;
        std::string setup;
        int expected;
    };
    // The column extra separates the two kinds: a source must have it and a cut result must not.
    // Without a catalog, or when the table is not listed in it, the columns decide alone. A listed
    // table must also have a valid row. For a cut result of generation 4, the exposure generation
    // may be -1 or 4, but 5 is refused.
    const std::vector<Case> table = {
        {"no catalog, with extra", true, "", 0},
        {"no catalog, without extra", false, "", 2},
        {"table not listed", true,
         std::string(kCatalog) + "INSERT INTO tv_graph_tables VALUES('L2','source',1,'TOP',1,1000,0,NULL,NULL);", 0},
        {"table not listed, without extra", false, kCatalog, 2},
        {"source row", true, row("'source',1,'TOP',1,1000,0,NULL,NULL"), 0},
        {"source row without extra", false, row("'source',1,'TOP',1,1000,0,NULL,NULL"), 2},
        {"layer 128", true, row("'source',1,'TOP',128,1000,0,NULL,NULL"), 2},
        {"empty cell", true, row("'source',1,'',1,1000,0,NULL,NULL"), 2},
        {"unit 0", true, row("'source',1,'TOP',1,0,0,NULL,NULL"), 2},
        {"generation -1", true, row("'source',1,'TOP',1,1000,-1,NULL,NULL"), 2},
        {"source of version 2", true, row("'source',2,'TOP',1,1000,0,NULL,NULL"), 2},
        {"layer stored as a real", true, row("'source',1,'TOP',1.5,1000,0,NULL,NULL"), 2},
        {"two rows", true,
         row("'source',1,'TOP',1,1000,0,NULL,NULL") +
             "INSERT INTO tv_graph_tables VALUES('L1','source',1,'TOP',1,1000,0,NULL,NULL);",
         2},
        {"cut result v2, not exported", false, row("'cut_result',2,'TOP',1,1000,4,'/x/chip.db',-1"), 1},
        {"cut result v3, generation matches", false, row("'cut_result',3,'TOP',1,1000,4,'/x/chip.db',4"), 1},
        {"cut result, generation neither", false, row("'cut_result',3,'TOP',1,1000,4,'/x/chip.db',5"), 2},
        {"cut result, empty exposure path", false, row("'cut_result',3,'TOP',1,1000,4,'',-1"), 2},
        {"cut result with extra", true, row("'cut_result',3,'TOP',1,1000,4,'/x/chip.db',-1"), 2},
        {"cut result of version 1", false, row("'cut_result',1,'TOP',1,1000,4,'/x/chip.db',-1"), 2},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        SqliteTestConnection db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SqliteTestConnection::Spatialite::Skip);
        // The table under test is always L1, the name that row() lists; only the column extra
        // varies.
        db.exec(std::string("CREATE TABLE L1(") + kSourceColumns + (c.extra ? ", extra TEXT" : "") + ");");
        if (!c.setup.empty()) db.exec(c.setup);
        EXPECT_EQ(validateStandardSourceTable(db.get(), "L1"), c.expected);
    }
}

TEST(ValidateStandardSourceTable, RefusesMissingColumnsAndInputs) {
    SqliteTestConnection db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SqliteTestConnection::Spatialite::Skip);
    // SQLite ignores case when it looks up a column, so a query for extra would find EXTRA. The
    // check has to compare the names as they are stored.
    db.exec("CREATE TABLE upper(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB, EXTRA TEXT);"
            "CREATE TABLE nodose(id INTEGER PRIMARY KEY, type TEXT, geometry BLOB, extra TEXT);");
    EXPECT_EQ(validateStandardSourceTable(db.get(), "upper"), 2) << "a column EXTRA is not extra";
    EXPECT_EQ(validateStandardSourceTable(db.get(), "nodose"), 2);
    EXPECT_EQ(validateStandardSourceTable(db.get(), "missing"), 2);
    // An empty name and a null connection give the same refusal as a missing table, not a crash.
    EXPECT_EQ(validateStandardSourceTable(db.get(), ""), 2);
    EXPECT_EQ(validateStandardSourceTable(nullptr, "upper"), 2);
}

TEST(IsImportedGdsDatabase, AnyOfTheThreeMarks) {
    struct Case {
        const char* name;
        const char* setup;
        bool expected;
    };
    // Each positive case carries one mark alone, so none can hide behind another. The catalog
    // table itself is no mark; only its column inputContractVersion is.
    const std::vector<Case> cases = {
        {"GDSShapeSources", "CREATE TABLE GDSShapeSources(shapeId INTEGER);", true},
        {"GDSCells only", "CREATE TABLE GDSCells(name TEXT);", true},
        {"inputContractVersion only", "CREATE TABLE tv_graph_tables(tableName TEXT, inputContractVersion INTEGER);",
         true},
        {"a catalog without it", "CREATE TABLE tv_graph_tables(tableName TEXT);", false},
        {"none", "CREATE TABLE L1(id INTEGER);", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteTestConnection db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SqliteTestConnection::Spatialite::Skip);
        db.exec(c.setup);
        EXPECT_EQ(isImportedGdsDatabase(db.get()), c.expected);
    }
    EXPECT_FALSE(isImportedGdsDatabase(nullptr));
}

TEST(IsImportedGdsDatabase, FailingStatementCountsAsNo) {
    SqliteTestConnection db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SqliteTestConnection::Spatialite::Skip);
    // This table alone would give a yes, so the no below can come only from the failing statement.
    db.exec("CREATE TABLE GDSCells(name TEXT);");
    // Denies every action, so statements already fail when they are prepared. It is installed
    // after the table is created, which it would otherwise block.
    sqlite3_set_authorizer(
        db.get(), [](void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }, nullptr);
    EXPECT_FALSE(isImportedGdsDatabase(db.get()));
    // Lifts the denial before the connection is closed.
    sqlite3_set_authorizer(db.get(), nullptr, nullptr);
}

}  // namespace
