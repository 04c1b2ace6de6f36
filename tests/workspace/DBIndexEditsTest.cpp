// Changes of single rows: renames, description and main-field edits, and the
// publication's mark of a published row.
#include <gtest/gtest.h>

#include "WorkspaceFiles.h"
#include "spatialite/SqliteAuthorizerFault.h"
#include "utils/Base64.h"

namespace {

using namespace wstest;
using tvtest::SqliteAuthorizerFault;

// The two type texts a row can carry here. The store's update calls take them as numbers, 0 for
// the first and 1 for the second.
const char* const kOrg = "MultilayersTypeOrg";
const char* const kSingle = "MultilayersTypeSingle";

// Adds a row straight to the index, with no scan and no database file behind it. Values go by
// column position; desc starts empty and the main field's width at 100000000, which later checks
// use as the sign of an untouched row.
void insertRow(const Workspace& ws, const std::string& baseName, const std::string& Name, const std::string& type,
               const std::string& sourceKind = "db") {
    exec(ws.index(), "INSERT INTO DBIndex VALUES (" + sqlQuote(baseName) + "," + sqlQuote(Name) + "," +
                         sqlQuote(type) + ",'',0,100000000,100000000,0,0," + sqlQuote(sourceKind) + ",'p','c');");
}

// The column text is pasted in as an expression, so callers can join several columns with ||. The
// type is not part of the filter: a name present with both types matches two rows.
std::string value(const Workspace& ws, const std::string& column, const std::string& baseName,
                  const std::string& Name) {
    return indexValue(ws.index(), "SELECT " + column + " FROM DBIndex WHERE baseName = " + sqlQuote(baseName) +
                                      " AND Name = " + sqlQuote(Name) + ";");
}

// Runs reloadChecked inside a transaction as its caller would, holding the store's lock until the
// commit or rollback is done. A false result rolls back, so the index stays as it was; the error
// text is dropped.
bool checkedReload(DBIndexStore& store, const std::vector<std::string>& republished = {}) {
    auto guard = store.lock();
    std::string error;
    sqlite3_exec(store.connection(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    const bool ok = store.reloadChecked(error, republished);
    sqlite3_exec(store.connection(), ok ? "COMMIT;" : "ROLLBACK;", nullptr, nullptr, nullptr);
    return ok;
}

// The cases share one store and run in order. Only the last one succeeds, so the key set checked
// afterwards shows its effect alone and would also reveal a refused case that had changed
// something.
TEST(DBIndexEdits, RenameCodes) {
    Workspace ws;
    DBIndexStore store;
    insertRow(ws, "A", "chip", kOrg);
    insertRow(ws, "A", "chip", kSingle);
    insertRow(ws, "B", "chip", kOrg);
    // Gives the last case its point: "C" is taken in "other" but free in "chip".
    insertRow(ws, "C", "other", kOrg);

    struct Case {
        const char* name;
        const char* Name;
        const char* from;
        const char* to;
        int code;
    } cases[] = {
        {"new name used in the same database", "chip", "A", "B", 1},
        {"empty database", "", "A", "X", 3},
        {"empty old name", "chip", "", "X", 3},
        {"empty new name", "chip", "A", "", 3},
        {"no row with the old name", "chip", "missing", "X", 1},
        {"same name in another database does not block", "chip", "A", "C", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.renameLayerSet(c.Name, c.from, c.to), c.code);
    }
    // In the first case only A's row of type kOrg clashed with B, yet its kSingle row did not move
    // to B either: a clash on one type refuses the whole rename.
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"C", "chip", kOrg}, {"C", "chip", kSingle}, {"B", "chip", kOrg},
                                                    {"C", "other", kOrg}}))
        << "both rows of the renamed layer set, of either type";

    // Only writes to baseName are refused. The store can still read its rows, so the failure comes
    // at the update itself and not at the lookup before it.
    SqliteAuthorizerFault fault(ws.index(), [](int action, const std::string& table, const std::string& column) {
        return action == SQLITE_UPDATE && table == "DBIndex" && column == "baseName";
    });
    DBIndexStore refused;
    testing::internal::CaptureStdout();
    EXPECT_EQ(refused.renameLayerSet("chip", "B", "Z"), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR]"), std::string::npos);
    EXPECT_EQ(indexKeys(ws.index()).count(Key{"B", "chip", kOrg}), 1u);
}

// If a key were taken for a column name, a condition such as baseName = baseName would hold for
// every row and the edit would spread over the table. The keys that differ only in case check that
// the comparison is exact.
TEST(DBIndexEdits, KeysAreComparedAsTextWhateverTheySpell) {
    Workspace ws;
    DBIndexStore store;
    // Keys spelled like columns of the table and keys holding quotes.
    insertRow(ws, "baseName", "Name", kSingle);
    insertRow(ws, "BASENAME", "name", kSingle);
    insertRow(ws, "it's", "o'k", kSingle);
    insertRow(ws, "plain", "chip", kSingle);
    insertRow(ws, "plain", "chip", kOrg);

    MultilayersDesc desc;
    desc.addSingle("Name", "edited");
    // The database name comes first and the layer set second, the reverse of insertRow. This call
    // means the row with baseName "baseName" and Name "Name".
    store.updateDesc("Name", "baseName", desc);
    store.updateDesc("o'k", "it's", desc);
    store.updateField("name", "BASENAME", 1, "MainFieldWidth", 5);
    // Two rows share these names, and type 0 must pick the kOrg one. Had both been changed, the
    // list of types read below would hold two.
    store.updateField("chip", "plain", 0, "useWorkArea", 1);

    // The index stores a description as the Base64 form of its JSON.
    const std::string edited = base64Encode(desc.toJson());
    EXPECT_EQ(value(ws, "desc", "baseName", "Name"), edited);
    EXPECT_EQ(value(ws, "desc", "it's", "o'k"), edited);
    EXPECT_EQ(value(ws, "desc", "BASENAME", "name"), "");
    EXPECT_EQ(value(ws, "desc", "plain", "chip"), "");
    EXPECT_EQ(value(ws, "MainFieldWidth", "BASENAME", "name"), "5");
    // This key differs only in case from the row whose width was set to 5, so it must keep its
    // inserted value.
    EXPECT_EQ(value(ws, "MainFieldWidth", "baseName", "Name"), "100000000");
    EXPECT_EQ(indexValue(ws.index(), "SELECT group_concat(type) FROM DBIndex WHERE useWorkArea = 1;"), kOrg)
        << "the type is part of the key";
}

// Column names are matched exactly. SQLite itself would accept "mainfieldheight", and the entry
// with a comma would read as two valid assignments if it were pasted into a SET clause, so both
// have to be turned away before any SQL runs.
TEST(DBIndexEdits, OnlyTheFiveSettingColumnsCanBeEdited) {
    Workspace ws;
    DBIndexStore store;
    insertRow(ws, "A", "chip", kOrg);
    struct Case {
        const char* column;
        bool changes;
    } cases[] = {{"useWorkArea", true},      {"MainFieldHeight", true},        {"MainFieldWidth", true},
                 {"MainFieldStartX", true},  {"MainFieldStartY", true},        {"mainfieldheight", false},
                 {"desc", false},            {"baseName", false},              {"sourceKind", false},
                 {"MainFieldHeight = 1, baseName", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        // Joins the row's columns into one string, so a change in any of them shows, including one
        // the case did not name.
        const std::string all = "SELECT baseName||desc||useWorkArea||MainFieldHeight||MainFieldWidth||"
                                "MainFieldStartX||MainFieldStartY||sourceKind FROM DBIndex;";
        const std::string old = indexValue(ws.index(), all);
        store.updateField("chip", "A", 0, c.column, 1);
        EXPECT_EQ(indexValue(ws.index(), all) != old, c.changes);
        // Leaves the five columns at values other than 1, so that the next case's write of 1 is
        // seen as a difference.
        exec(ws.index(), "UPDATE DBIndex SET useWorkArea = 0, MainFieldHeight = 9, MainFieldWidth = 9, "
                         "MainFieldStartX = 9, MainFieldStartY = 9;");
    }
}

// The four numbers are height, width, start X and start Y. The second half lets the write fail at
// start X and expects the first half's values back, so no part of 1, 2, 3, 4 may remain.
TEST(DBIndexEdits, MainFieldIsWrittenWholeOrNotAtAll) {
    Workspace ws;
    {
        DBIndexStore store;
        insertRow(ws, "A", "chip", kOrg);
        store.updateMainField("chip", "A", 0, 10, 20, -30, -40);
        EXPECT_EQ(value(ws, "MainFieldHeight||','||MainFieldWidth||','||MainFieldStartX||','||MainFieldStartY", "A",
                        "chip"),
                  "10,20,-30,-40");
    }
    SqliteAuthorizerFault fault(ws.index(), [](int action, const std::string& table, const std::string& column) {
        return action == SQLITE_UPDATE && table == "DBIndex" && column == "MainFieldStartX";
    });
    // Opened only once the fault is in place, as in the rename test; the store of the first half
    // has already been closed.
    DBIndexStore store;
    testing::internal::CaptureStdout();
    store.updateMainField("chip", "A", 0, 1, 2, 3, 4);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR]"), std::string::npos);
    EXPECT_EQ(value(ws, "MainFieldHeight||','||MainFieldWidth||','||MainFieldStartX||','||MainFieldStartY", "A",
                    "chip"),
              "10,20,-30,-40");
    EXPECT_NE(sqlite3_get_autocommit(store.connection()), 0) << "no transaction left open";
}

// A published output may mark just the kOrg row that carries its table base name in its own
// database. Update and readback must agree in each case, including those where there is nothing to
// mark.
TEST(DBIndexEdits, PublishedSourceMarkAndReadback) {
    GdsStagedOutput output;
    output.databaseName = "chip";
    output.tableBaseName = "Orig";
    output.topCellName = "TOP";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rows;  // (baseName, type) of database "chip"
        bool marked;
    } cases[] = {
        {"one group row", {{"Orig", kOrg}, {"Orig", kSingle}, {"Other", kOrg}}, true},
        {"no row", {{"Other", kOrg}}, false},
        {"only single tables", {{"Orig", kSingle}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        DBIndexStore store;
        for (const auto& [baseName, type] : c.rows) insertRow(ws, baseName, "chip", type);
        // Same layer set name in another database; the count of marked rows below would become 2
        // if the database were left out of the match.
        insertRow(ws, "Orig", "other", kOrg);
        // The quote in the path must reach the row unchanged, which the readback of sourcePath
        // confirms.
        EXPECT_EQ(DBIndexStore::updatePublishedSource(store.connection(), output, "/gds/chip's.gds"), c.marked);
        EXPECT_EQ(DBIndexStore::verifyPublishedSource(store.connection(), output, "/gds/chip's.gds"), c.marked);
        EXPECT_EQ(indexValue(ws.index(), "SELECT count(*) FROM DBIndex WHERE sourceKind = 'gds';"), c.marked ? "1" : "0");
        if (!c.marked) continue;
        EXPECT_EQ(indexValue(ws.index(), "SELECT sourcePath || '|' || sourceCellName FROM DBIndex WHERE sourceKind = "
                                         "'gds';"),
                  "/gds/chip's.gds|TOP");
        // The readback compares the values and not just the mark: another path, or another top
        // cell below, makes it fail.
        EXPECT_FALSE(DBIndexStore::verifyPublishedSource(store.connection(), output, "/gds/other.gds"));
        GdsStagedOutput otherTop = output;
        otherTop.topCellName = "TOP2";
        EXPECT_FALSE(DBIndexStore::verifyPublishedSource(store.connection(), otherTop, "/gds/chip's.gds"));
    }
}

// Goes through a row's life in stages that build on each other: rename, plain rescans, a grown
// group, a changed cell in the catalog, and last a publication's scan, which alone takes a new
// name away. The main field's start Y serves as a tracer throughout: 4 means the old row was kept,
// 0 that a new one was made.
TEST(DBIndexEdits, ARenameSurvivesEveryScanButThePublicationOfItsDatabase) {
    Workspace ws;
    makeShapeDatabase(ws.database("chip"), {"A_Layer_1", "A_Layer_2", "single"});
    // From this database the row takes the whole table name as its base name, although the name
    // ends in _Layer_1 and the type is kOrg. In "chip", tables ending like this are grouped under
    // "A".
    makeImportDatabase(ws.database("pattern"), {{"EBW_a_Layer_1", "C", 1}});
    CutResultSpec cut;
    cut.table = "Cut_ALLayer1";
    cut.cell = "Cut_ALLayer1";
    makeCutResult(ws.database("chip_Cut_ALLayer1_cut_result"), cut);
    cut.table = "AL1R0C1";
    cut.cell = "AL1R0C1";
    makeCutResult(ws.database("chip_AL1R0C1_cut_result"), cut);
    DBIndexStore store;
    store.reload();
    struct Case {
        const char* Name;
        const char* base;
        const char* type;
    } cases[] = {{"chip", "A", kOrg},
                 {"chip", "single", kSingle},
                 {"pattern", "EBW_a_Layer_1", kOrg},
                 {"chip_Cut_ALLayer1_cut_result", "Cut_ALLayer1", kSingle},
                 {"chip_AL1R0C1_cut_result", "AL1R0C1", kSingle}};
    for (const Case& c : cases) {
        ASSERT_EQ(store.renameLayerSet(c.Name, c.base, std::string(c.base) + " renamed"), 0) << c.base;
        // Comparing pointers is enough here, because the cases hold kOrg and kSingle themselves
        // and not copies of their text.
        store.updateMainField(c.Name, std::string(c.base) + " renamed", c.type == kOrg ? 0 : 1, 1, 2, 3, 4);
    }
    store.reload();
    // The second scan starts from an index that a scan has already gone over with the new names in
    // it.
    store.reload();
    std::set<Key> renamed;
    for (const Case& c : cases) renamed.emplace(std::string(c.base) + " renamed", c.Name, c.type);
    // Equality also rules out doubles, such as a fresh "A" beside "A renamed".
    EXPECT_EQ(indexKeys(ws.index()), renamed);
    std::vector<DBIndexEntry> listed;
    ASSERT_TRUE(store.loadEntries(listed));
    for (const Case& c : cases) {
        EXPECT_EQ(value(ws, "MainFieldStartY", std::string(c.base) + " renamed", c.Name), "4") << c.base;
        EXPECT_NE(findEntry(listed, std::string(c.base) + " renamed", c.Name), nullptr) << c.base << " is listed";
    }
    const DBIndexEntry* result = findEntry(listed, "Cut_ALLayer1 renamed", "chip_Cut_ALLayer1_cut_result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->tableName, "Cut_ALLayer1");
    EXPECT_EQ(result->sourceCellName, "Cut_ALLayer1") << "the catalog's cell, not the name";

    // A new layer table is the same group grown: the renamed row keeps its
    // name and lists the new layer after the others.
    exec(ws.database("chip"), shapeTableSql("A_Layer_3"));
    store.reload();
    EXPECT_EQ(indexKeys(ws.index()), renamed);
    ASSERT_TRUE(store.loadEntries(listed));
    ASSERT_NE(findEntry(listed, "A renamed", "chip"), nullptr);
    EXPECT_EQ(tablesOf(findEntry(listed, "A renamed", "chip")->desc),
              (std::vector<std::string>{"A_Layer_1", "A_Layer_2", "A_Layer_3"}));

    // A cut result whose catalog now names another cell: the renamed row
    // keeps its name and follows the cell; a row never renamed comes back
    // under the new cell.
    exec(ws.database("chip_Cut_ALLayer1_cut_result"), "UPDATE tv_graph_tables SET cellName = 'Other';");
    // Back under its cell's name, this row stands for one that was never renamed. It is scanned
    // once in that state before its cell changes.
    ASSERT_EQ(store.renameLayerSet("chip_AL1R0C1_cut_result", "AL1R0C1 renamed", "AL1R0C1"), 0);
    store.reload();
    exec(ws.database("chip_AL1R0C1_cut_result"), "UPDATE tv_graph_tables SET cellName = 'Moved';");
    store.reload();
    ASSERT_TRUE(store.loadEntries(listed));
    // Looked up again because the pointer from the earlier search refers to entries that
    // loadEntries has since refilled.
    result = findEntry(listed, "Cut_ALLayer1 renamed", "chip_Cut_ALLayer1_cut_result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->sourceCellName, "Other");
    EXPECT_EQ(findEntry(listed, "AL1R0C1", "chip_AL1R0C1_cut_result"), nullptr);
    ASSERT_NE(findEntry(listed, "Moved", "chip_AL1R0C1_cut_result"), nullptr);
    EXPECT_EQ(value(ws, "MainFieldStartY", "Moved", "chip_AL1R0C1_cut_result"), "0") << "a new row";

    // A publication's scan brings the rows of the database it publishes back
    // under their table names, by which it marks them; the others stay.
    const std::set<Key> kept = indexKeys(ws.index());
    // With no database named as republished, the checked scan must leave the renamed rows alone,
    // just as reload does.
    ASSERT_TRUE(checkedReload(store));
    EXPECT_EQ(indexKeys(ws.index()), kept);
    // Only "chip" itself is named. The cut results, whose database names merely begin with "chip",
    // keep their rows.
    ASSERT_TRUE(checkedReload(store, {"chip"}));
    std::set<Key> rekeyed = kept;
    rekeyed.erase(Key{"A renamed", "chip", kOrg});
    rekeyed.erase(Key{"single renamed", "chip", kSingle});
    rekeyed.emplace("A", "chip", kOrg);
    rekeyed.emplace("single", "chip", kSingle);
    EXPECT_EQ(indexKeys(ws.index()), rekeyed);
    // The row under its table name is a new one, so the main field set on "single renamed" is not
    // carried over.
    EXPECT_EQ(value(ws, "MainFieldStartY", "single", "chip"), "0");
    EXPECT_EQ(value(ws, "MainFieldStartY", "EBW_a_Layer_1 renamed", "pattern"), "4");
}

}  // namespace
