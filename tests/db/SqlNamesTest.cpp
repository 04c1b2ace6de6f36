// Names that reach SQL text or file names, and the removal of cutting tables
// with their SpatiaLite index tables and registration.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "TestSupport.h"
#include "db/SqlNames.h"
#include "db/TvDBUtils.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// Checks which names may enter SQL text or file names, then how result columns are read as text,
// then how tables are dropped. The drop test works on a SpatiaLite file and is one sequence: each
// call starts from the tables and registrations the previous one left, so its steps cannot be
// reordered.
TEST(SqlNames, IdentifiersFileNameComponentsAndQuoting) {
    // Letters outside ASCII are rejected, first or later in the name. The literal before "a" is
    // split because a hex escape would otherwise take that letter as a further digit.
    const std::pair<const char*, bool> identifiers[] = {
        {"_a1", true},  {"Chip_Layer_1", true}, {"1abc", false}, {"a-b", false},
        {"a b", false}, {"", false},            {"\xE5\x9B\xBE" "a", false}, {"a\xC3\xA9", false},
    };
    for (const auto& [name, valid] : identifiers) {
        EXPECT_EQ(isValidSqlIdentifier(name), valid) << name;
    }

    const std::pair<const char*, bool> components[] = {
        {"chip.db", true}, {"a*b", true},   {"\xE8\x8A\xAF\xE7\x89\x87", true}, {"a..b", false},
        {".", false},      {"..", false},   {"", false},  {"a/b", false},  {"a:b", false},
        {"a\\b", false},   {"a\tb", false}, {"\"q\"<>|?", true},
    };
    for (const auto& [name, safe] : components) {
        EXPECT_EQ(isSafeFileNameComponent(name), safe) << name;
    }

    // A quote inside the name is doubled, so a"b comes out as "a""b" and cannot end the identifier
    // early.
    EXPECT_EQ(quoteSqlIdentifier("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(quoteSqlIdentifier(""), "\"\"");
}

TEST(SqlNames, ColumnTextReadsNullAsEmpty) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT NULL, 'x', 12, x'610062';", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(columnText(statement, 0), "");
    EXPECT_EQ(columnText(statement, 1), "x");
    EXPECT_EQ(columnText(statement, 2), "12");
    // The blob holds the bytes 61 00 62. The expected string is given its length of 3, since
    // building it from the literal alone would stop at the NUL.
    EXPECT_EQ(columnText(statement, 3), std::string("a\0b", 3)) << "embedded NUL kept";
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST(DropCuttingTables, DropsTablesIndexesAndRegistrationsInOrder) {
    tvtest::TempDir dir;
    const auto path = tvtest::copySpatialiteTemplate(dir / "cut.db");
    SqliteTestConnection db(path);
    for (const char* table : {"org_Cut_1", "Cut_1", "keep_Layer_1"}) {
        ASSERT_EQ(createShapeTable(db.get(), table), 0) << table;
    }
    // LIKE ignores ASCII case by default and reads each underscore as any one character, so
    // lower-case names match too.
    const auto tablesLike = [&](const std::string& pattern) {
        return db.integer("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE '" + pattern + "';");
    };
    const auto registrations = [&] { return db.integer("SELECT count(*) FROM geometry_columns;"); };

    EXPECT_FALSE(dropCuttingTables(nullptr, {"Cut_1"}));
    EXPECT_TRUE(dropCuttingTables(db.get(), {}));
    // Names without a table count as success, and the three existing registrations must survive
    // the call.
    EXPECT_TRUE(dropCuttingTables(db.get(), {"never_made", "neither"}));
    EXPECT_EQ(registrations(), 3);

    // An invalid name stops the list: the names before it are gone, the rest stay.
    EXPECT_FALSE(dropCuttingTables(db.get(), {"org_Cut_1", "bad name", "keep_Layer_1"}));
    EXPECT_EQ(tablesLike("%org_Cut_1%"), 0) << "table and its four index tables";
    EXPECT_EQ(registrations(), 2) << "the registration of a mixed-case table is removed too";
    EXPECT_EQ(tablesLike("keep_Layer_1"), 1);

    EXPECT_TRUE(dropCuttingTables(db.get(), {"Cut_1"}));
    // This pattern would also match org_Cut_1, which is already gone by now.
    EXPECT_EQ(tablesLike("%Cut_1%"), 0);
    // With no registration left behind, the name can be created again, indexed.
    EXPECT_EQ(createShapeTable(db.get(), "Cut_1"), 0);
    // The table was created as Cut_1, but its registration is looked up in lower case.
    EXPECT_EQ(db.integer("SELECT spatial_index_enabled FROM geometry_columns WHERE f_table_name = 'cut_1';"), 1);
    EXPECT_EQ(db.integer("SELECT CheckSpatialIndex('Cut_1', 'geometry');"), 1);

    // Without SpatiaLite's metadata the first batch fails at its DELETE.
    SqliteTestConnection plain(dir / "plain.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                               SqliteTestConnection::Spatialite::Skip);
    EXPECT_FALSE(dropCuttingTables(plain.get(), {"never_made"}));
}

}  // namespace
