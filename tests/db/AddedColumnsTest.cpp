// Columns added with one reading of the schema leave the file SQLite's own
// ALTER TABLE statements leave, byte for byte, on real SpatiaLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "db/AddedColumns.h"
#include "db/TvDBUtils.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

namespace fs = std::filesystem;
using tvtest::SqliteTestConnection;

// One scenario for the byte comparison. setup runs once, on the base file alone, before that file
// is copied; columns are full column definitions, name first, added in the order given.
struct AddedColumnsCase {
    const char* name;
    std::function<void(SqliteTestConnection&)> setup;
    std::string table;  // as the caller names it
    std::vector<std::string> columns;
};

// A failed ASSERT here returns only from this helper, so the calling setup carries on, though the
// test is still marked as failed.
void makeFinalTable(SqliteTestConnection& db, const std::string& table) {
    bool created = false;
    ASSERT_EQ(createShapeTableUnindexed(db.get(), table, created), 0);
    ASSERT_TRUE(created);
}

// Builds one ALTER TABLE statement per column, in order: "cut" with "xNum integer" gives "ALTER
// TABLE cut add column xNum integer;".
std::string alterStatements(const std::string& table, const std::vector<std::string>& columns) {
    std::string sql;
    for (const std::string& column : columns) sql += "ALTER TABLE " + table + " add column " + column + ";";
    return sql;
}

TEST(AddedColumns, LeaveTheBytesAlterTableLeaves) {
    const std::vector<AddedColumnsCase> cases = {
        {"a cut's final table", [](SqliteTestConnection& db) { makeFinalTable(db, "cut"); }, "cut",
         {"xNum integer", "yNum integer"}},
        {"a schema holding the space of dropped tables and a longer name",
         [](SqliteTestConnection& db) {
             // The column names grow from 40 to 240 characters, so the schema rows differ in size
             // and each DROP leaves a gap of a different length.
             for (int i = 0; i < 6; ++i) {
                 db.exec("CREATE TABLE filler" + std::to_string(i) + " (id INTEGER PRIMARY KEY, " +
                         std::string(static_cast<std::size_t>(40 * (i + 1)), 'x') + " TEXT);");
             }
             db.exec("DROP TABLE filler1; DROP TABLE filler4;");
             makeFinalTable(db, "a_rather_longer_final_table_name");
             // Dropped after the final table exists, so space is also freed once its schema row is
             // in place.
             db.exec("DROP TABLE filler2;");
         },
         "a_rather_longer_final_table_name", {"xNum integer", "yNum integer"}},
        {"a table with rows written before, named in another case",
         [](SqliteTestConnection& db) {
             // Writes the rows 1 to 500 before the column is added; the caller then spells the
             // table's name in different case, which SQLite treats as the same name.
             db.exec("CREATE TABLE Independent_cut (id INTEGER);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                     "INSERT INTO Independent_cut SELECT i FROM n;");
         },
         "independent_CUT", {"issmallcircle integer"}},
        {"three columns, one with a default", [](SqliteTestConnection& db) { makeFinalTable(db, "cut"); }, "cut",
         {"xNum integer", "yNum integer", "note TEXT DEFAULT 'n'"}},
    };
    for (const AddedColumnsCase& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::TempDir dir;
        const fs::path base = tvtest::copySpatialiteTemplate(dir / "base.db");
        {
            SqliteTestConnection db(base);
            c.setup(db);
        }
        // Both files start as copies of one finished base, so a difference at the end can only
        // come from how the columns were added.
        fs::copy_file(base, dir / "altered.db");
        fs::copy_file(base, dir / "added.db");
        {
            SqliteTestConnection db(dir / "altered.db");
            // The savepoint is the outermost one, so it makes all the ALTER statements a single
            // transaction, matching the one around the call below.
            db.exec("SAVEPOINT s;" + alterStatements(c.table, c.columns) + "RELEASE s;");
        }
        {
            SqliteTestConnection db(dir / "added.db");
            db.exec("SAVEPOINT s;");
            ASSERT_TRUE(addColumnsWithOneSchemaRead(db.get(), c.table, c.columns));
            // The connection itself knows the new columns at once.
            const std::string last = c.columns.back().substr(0, c.columns.back().find(' '));
            sqlite3_stmt* insert = nullptr;
            // The statement is prepared but never stepped: compiling it is enough to resolve the
            // column name, while a stored row would spoil the byte comparison. For "note TEXT
            // DEFAULT 'n'" the name used is "note".
            EXPECT_EQ(sqlite3_prepare_v2(db.get(), ("INSERT INTO " + c.table + " (" + last + ") VALUES (7);").c_str(),
                                         -1, &insert, nullptr),
                      SQLITE_OK);
            sqlite3_finalize(insert);
            db.exec("RELEASE s;");
        }
        // Whole files are compared, including the header, where SQLite keeps its change counter
        // and schema cookie.
        EXPECT_EQ(tvtest::readFile(dir / "added.db"), tvtest::readFile(dir / "altered.db"));
    }
}

TEST(AddedColumns, RefusedWhereAlterTableWouldFindAnotherTableOrTheSchemaIsGuarded) {
    // Each setup puts the connection in a state where the call must return false for "cut". An
    // unqualified name finds a TEMP table before one in the main file, and names ignore case, so
    // CUT hides cut.
    const std::vector<std::pair<const char*, std::function<void(SqliteTestConnection&)>>> refusals = {
        {"no such table", [](SqliteTestConnection&) {}},
        {"a TEMP table of the name", [](SqliteTestConnection& db) {
             makeFinalTable(db, "cut");
             db.exec("CREATE TEMP TABLE CUT (id INTEGER);");
         }},
        {"a defensive connection", [](SqliteTestConnection& db) {
             makeFinalTable(db, "cut");
             int on = 0;
             // SQLite writes the resulting setting into on, which proves that defensive mode
             // really took effect.
             ASSERT_EQ(sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, &on), SQLITE_OK);
             ASSERT_EQ(on, 1);
         }},
        {"a view of the name", [](SqliteTestConnection& db) { db.exec("CREATE VIEW cut AS SELECT 1 AS id;"); }},
    };
    for (const auto& [name, setup] : refusals) {
        SCOPED_TRACE(name);
        tvtest::TempDir dir;
        const fs::path path = tvtest::copySpatialiteTemplate(dir / "base.db");
        SqliteTestConnection db(path);
        setup(db);
        const std::string before = db.text("SELECT group_concat(sql, ';') FROM sqlite_master;");
        // SQLite changes this number with the schema, so it can reveal a change that the SQL text
        // alone would not show.
        const std::int64_t cookie = db.integer("PRAGMA schema_version;");
        db.exec("SAVEPOINT s;");
        EXPECT_FALSE(addColumnsWithOneSchemaRead(db.get(), "cut", {"xNum integer"}));
        // ROLLBACK TO undoes the work but keeps the savepoint open; RELEASE then ends the
        // transaction before the schema is read again.
        db.exec("ROLLBACK TO s; RELEASE s;");
        EXPECT_EQ(db.text("SELECT group_concat(sql, ';') FROM sqlite_master;"), before);
        EXPECT_EQ(db.integer("PRAGMA schema_version;"), cookie);
    }
}

}  // namespace
