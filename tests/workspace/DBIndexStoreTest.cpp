// The index file itself: opening, migration, reading every row and inserting
// one.
#include "workspace/DBIndexStore.h"

#include <gtest/gtest.h>

#include "WorkspaceFiles.h"
#include "utils/Base64.h"

namespace {

using namespace wstest;

// Exercises the store that owns the DBIndex table on real SQLite files. Most tests write rows with
// plain SQL, around the store, and read them back through loadEntries, which controls exactly what
// each column holds. The insert test goes the other way and checks the store's writes with plain
// queries. A store opens or upgrades the index in its constructor, and an insert reports success
// only after beginScan.
constexpr const char* kLegacyTable =
    "CREATE TABLE DBIndex (baseName TEXT , Name TEXT, type TEXT, desc TEXT,useWorkArea INTEGER,MainFieldHeight "
    "INTEGER,MainFieldWidth INTEGER,MainFieldStartX INTEGER,MainFieldStartY INTEGER,PRIMARY KEY (baseName, Name, "
    "type));";

// Lists each column's name and declared type, which table_info returns in its result columns 1 and
// 2. It uses a read-only connection of its own, so it shows what is in the file and cannot alter
// it.
std::vector<std::pair<std::string, std::string>> columns(const std::filesystem::path& index) {
    SqliteTestConnection db(index, SQLITE_OPEN_READONLY, kPlain);
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(), "PRAGMA table_info(DBIndex);", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                         reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
    }
    sqlite3_finalize(statement);
    return out;
}

// The form in which the desc column holds a description: its JSON text in base64.
std::string encoded(const MultilayersDesc& desc) { return base64Encode(desc.toJson()); }

MultilayersDesc singleDesc(const std::string& Name, const std::string& table) {
    MultilayersDesc desc;
    desc.addSingle(Name, table);
    return desc;
}

// Numbers the tables from 0 in list order, whatever number their names carry. EBW_top_Layer_3 on
// its own becomes layer 0 here, so the layer 3 expected after reading cannot come from this
// number.
MultilayersDesc layerDesc(const std::string& Name, const std::vector<std::string>& tables) {
    MultilayersDesc desc;
    std::int8_t layer = 0;
    for (const std::string& table : tables) desc.addLayer(layer++, Name, table);
    return desc;
}

TEST(DBIndexStore, OpeningCreatesOrMigratesTheTableToTwelveColumns) {
    struct Case {
        const char* name;
        const char* existing;  // nullptr: no file
    } cases[] = {{"missing file", nullptr}, {"nine-column index", kLegacyTable}, {"current index", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        // Three starting points share one pointer: nullptr for no file, an empty string for an
        // index the store makes itself, and any other text for SQL that builds an older table.
        if (c.existing != nullptr && *c.existing != '\0') {
            exec(ws.index(), c.existing);
            // Nine values for the nine old columns. The last one, 8, is MainFieldStartY, which is
            // checked after the migration to show that the old values stayed in their columns.
            exec(ws.index(), "INSERT INTO DBIndex VALUES ('TOP', 'chip', 'MultilayersTypeOrg', '', 0, 5, 6, 7, 8);");
        } else if (c.existing != nullptr) {
            { DBIndexStore first; }
        }
        DBIndexStore store;
        const auto cols = columns(ws.index());
        // The three source columns must come last, at positions 9 to 11, because the tests below
        // insert twelve values by position without naming columns.
        ASSERT_EQ(cols.size(), 12u);
        EXPECT_EQ(cols[9], std::make_pair(std::string("sourceKind"), std::string("TEXT")));
        EXPECT_EQ(cols[10], std::make_pair(std::string("sourcePath"), std::string("TEXT")));
        EXPECT_EQ(cols[11], std::make_pair(std::string("sourceCellName"), std::string("TEXT")));

        std::vector<DBIndexEntry> entries;
        ASSERT_TRUE(store.loadEntries(entries));
        if (c.existing != nullptr && *c.existing != '\0') {
            ASSERT_EQ(entries.size(), 1u);
            // The old row says nothing of its source, so these values have to follow from its key:
            // the path from Name, here the workspace's chip database, and the cell from baseName.
            EXPECT_EQ(entries[0].sourceKind, "db");
            EXPECT_EQ(std::filesystem::path(entries[0].sourcePath), ws.database("chip"));
            EXPECT_EQ(entries[0].sourceCellName, "TOP");
            EXPECT_EQ(entries[0].coordinateUnitPm, 1000);
            EXPECT_EQ(entries[0].MainFieldStartY, 8);
        } else {
            EXPECT_TRUE(entries.empty());
        }
    }
}

TEST(DBIndexStore, OpenFailureThrowsTheSqliteCode) {
    Workspace ws;
    std::filesystem::create_directory(ws.index());  // a folder where the file should be
    try {
        // The constructor throws a plain int, hence the handler's type.
        DBIndexStore store;
        FAIL() << "opened a folder";
    } catch (int code) {
        EXPECT_NE(code, SQLITE_OK);
    }
}

TEST(DBIndexStore, ReadsEachKindOfRowAsItsSourceAndDescriptionSay) {
    Workspace ws;
    makeCutResult(ws.database("chip_TOP_cut_result"));
    CutResultSpec otherCell;
    // The index row for this file has the baseName TOP, so row and file disagree about the cell.
    // That row must be dropped: nine rows go in and eight entries come out.
    otherCell.cell = "OTHER";
    makeCutResult(ws.database("moved_cut_result"), otherCell);
    DBIndexStore store;
    struct Row {
        std::string baseName, Name, desc, height, sourceKind, sourcePath;
    };
    const std::string cutPath = ws.database("chip_TOP_cut_result").string();
    const std::string movedPath = ws.database("moved_cut_result").string();
    const std::vector<Row> rows = {
        {"ebw", "one", encoded(layerDesc("one", {"EBW_top_Layer_3"})), "1", "db", "/x/one.db"},
        {"ebw2", "two", encoded(layerDesc("two", {"EBW_top_Layer_3", "EBW_top_Layer_4"})), "1", "db", "/x/two.db"},
        {"cif", "three", encoded(layerDesc("three", {"CIF_a_Layer_7"})), "1", "db", "/x/three.db"},
        {"plain", "four", encoded(singleDesc("four", "plain")), "''", "db", "/x/four.db"},
        {"grp", "five", encoded(layerDesc("five", {"grp_Layer_1"})), "1", "db", "/x/five.db"},
        {"TOP", "six", encoded(layerDesc("six", {"TOP_Layer_1"})), "1", "gds", "/src/chip.gds"},
        {"TOP", "chip_TOP_cut_result", encoded(singleDesc("x", "y")), "1", "cut_result", cutPath},
        {"TOP", "moved_cut_result", encoded(singleDesc("x", "y")), "1", "cut_result", movedPath},
        {"bad", "seven", "%%not base64%%", "1", "db", "/x/seven.db"},
    };
    for (const Row& row : rows) {
        // The values follow the table's column order. The height is spliced in without quoting, so
        // a row can give either the number 1 or, with '', an empty text that an INTEGER column
        // keeps as text.
        exec(ws.index(), "INSERT INTO DBIndex VALUES (" + sqlQuote(row.baseName) + "," + sqlQuote(row.Name) +
                             ",'t'," + sqlQuote(row.desc) + ",1," + row.height + ",2,-3,4," + sqlQuote(row.sourceKind) +
                             "," + sqlQuote(row.sourcePath) + ",'cell');");
    }
    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(store.loadEntries(entries));

    // What each surviving row must turn into. A lone EBW or CIF layer table supplies both
    // tableName and layer, so CIF_a_Layer_7 gives 7, while two tables give an empty name and 0.
    // The gds row keeps an entry's defaults of -1 and 0 for layer and unit, and text that is not
    // base64 leaves the description at type 2.
    struct Expected {
        const char* baseName;
        const char* Name;
        const char* tableName;
        std::int32_t layer;
        std::int64_t unit;
        int descType;
    } expected[] = {
        {"ebw", "one", "EBW_top_Layer_3", 3, 1000, 0},
        {"ebw2", "two", "", 0, 1000, 0},
        {"cif", "three", "CIF_a_Layer_7", 7, 1000, 0},
        {"plain", "four", "plain", 0, 1000, 1},
        {"grp", "five", "", 0, 1000, 0},  // a group row stands for no single table
        {"TOP", "six", "", -1, 0, 0},
        {"TOP", "chip_TOP_cut_result", "chip_TOP_Layer_1_cut", 1, 1000, 1},
        {"bad", "seven", "", 0, 1000, 2},
    };
    ASSERT_EQ(entries.size(), std::size(expected)) << "the cut result that names another cell is left out";
    for (const Expected& e : expected) {
        SCOPED_TRACE(std::string(e.baseName) + "/" + e.Name);
        const DBIndexEntry* entry = findEntry(entries, e.baseName, e.Name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->tableName, e.tableName);
        EXPECT_EQ(entry->layer, e.layer);
        EXPECT_EQ(entry->coordinateUnitPm, e.unit);
        EXPECT_EQ(entry->desc.mType, e.descType);
        EXPECT_TRUE(entry->useWorkArea);
        EXPECT_EQ(entry->MainFieldWidth, 2);
        EXPECT_EQ(entry->MainFieldStartX, -3);
    }
    EXPECT_EQ(findEntry(entries, "plain", "four")->MainFieldHeight, 0) << "empty text reads as 0, not the default";
    EXPECT_EQ(findEntry(entries, "TOP", "chip_TOP_cut_result")->sourceCellName, "TOP");
    EXPECT_EQ(findEntry(entries, "TOP", "six")->sourcePath, "/src/chip.gds");
    EXPECT_EQ(indexValue(ws.index(), "SELECT count(*) FROM DBIndex;"), "9") << "reading removes nothing";
}

// The failure comes from the height column. For n = 1 it is abs(-9223372036854775807), which fits
// in 64 bits; for n = 2 it is abs(-9223372036854775808), which has no positive counterpart, so
// SQLite stops with an integer overflow after one good row.
TEST(DBIndexStore, AListCutShortIsAFailureNotAShorterList) {
    Workspace ws;
    // A view in place of the table whose second row fails while it is read.
    exec(ws.index(),
         "CREATE VIEW DBIndex AS SELECT 'b' || n AS baseName, 'chip' AS Name, 'MultilayersTypeSingle' AS type, '' AS "
         "desc, 0 AS useWorkArea, abs(-9223372036854775807 - (n - 1)) AS MainFieldHeight, 0 AS MainFieldWidth, 0 AS "
         "MainFieldStartX, 0 AS MainFieldStartY, 'gds' AS sourceKind, '' AS sourcePath, '' AS sourceCellName FROM "
         "(SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3);");
    DBIndexStore store;
    // Starts with one element, so the empty list at the end shows that both old content and the
    // row read before the error are cleared.
    std::vector<DBIndexEntry> entries(1);
    EXPECT_FALSE(store.loadEntries(entries));
    EXPECT_TRUE(entries.empty());
}

TEST(DBIndexStore, InsertKeepsAnExistingRowAndQuotesEveryText) {
    Workspace ws;
    DBIndexStore store;
    DBIndexEntry entry;
    entry.baseName = "it's";
    entry.Name = "o'clock";
    entry.desc = singleDesc("o'clock", "it's");
    entry.MainFieldStartX = -5;
    entry.sourceKind = "db";
    entry.sourcePath = "/a'b/o'clock.db";
    entry.sourceCellName = "it's";

    // The result is false, yet the row itself is written: the query below finds -5 and this path,
    // which no other call supplies.
    EXPECT_FALSE(store.insertEntry(entry)) << "outside a scan the key has nowhere to go";
    ASSERT_TRUE(store.beginScan());
    DBIndexEntry changed = entry;
    // Only fields outside the key of baseName, Name and type differ, so this insert meets the
    // existing row and must leave its values alone.
    changed.MainFieldStartX = 99;
    changed.sourcePath = "elsewhere";
    EXPECT_TRUE(store.insertEntry(changed)) << "an existing key counts as success";
    EXPECT_EQ(indexValue(ws.index(), "SELECT MainFieldStartX || '|' || sourcePath || '|' || type FROM DBIndex;"),
              "-5|/a'b/o'clock.db|MultilayersTypeSingle");

    DBIndexEntry unnamed = entry;
    // An empty baseName is refused, and the single entry loaded below confirms that nothing was
    // stored for it.
    unnamed.baseName.clear();
    EXPECT_FALSE(store.insertEntry(unnamed));

    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(store.loadEntries(entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].baseName, "it's");
    EXPECT_EQ(entries[0].desc.singleDesc().tbName, "it's");
    EXPECT_EQ(entries[0].tableName, "it's");
}

// Types other than 0 and 1 share the illegal text, negative ones included. In the last quoting
// case the three inner quotes double to six and two enclose the text, so it ends in five: four for
// the inner pair and the closing one.
TEST(DBIndexStore, TypeTextAndQuoting) {
    EXPECT_STREQ(typeText(0), "MultilayersTypeOrg");
    EXPECT_STREQ(typeText(1), "MultilayersTypeSingle");
    EXPECT_STREQ(typeText(2), "MultilayersTypeIllegal");
    EXPECT_STREQ(typeText(-1), "MultilayersTypeIllegal");
    EXPECT_EQ(sqlQuote(""), "''");
    EXPECT_EQ(sqlQuote("a'b''"), "'a''b'''''");
}

}  // namespace
