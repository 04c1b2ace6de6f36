// The folder scan: which files are listed, what each kind of database
// becomes in the index, and how the two reloads end.
#include <gtest/gtest.h>

#include <thread>

#include "PublicationFiles.h"
#include "db/CutResultColumns.h"
#include "sidecar/SidecarFixture.h"
#include "spatialite/SqliteAuthorizerFault.h"
#include "workspace/DBIndexFailuresReportedByCaller.h"
#include "workspace/IndexRefusal.h"
#include "workspace/WorkspaceScan.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;
using tvtest::SqliteAuthorizerFault;

// kOrg goes with rows built from layer tables, even from a lone one; kSingle goes with a plain
// table or a cut result.
const char* const kOrg = "MultilayersTypeOrg";
const char* const kSingle = "MultilayersTypeSingle";

// EXPECT rather than ASSERT, because ASSERT_* returns without a value and does not compile in a
// function that returns one; after a failed load the caller goes on with whatever entries holds.
std::vector<DBIndexEntry> load(DBIndexStore& store) {
    std::vector<DBIndexEntry> entries;
    EXPECT_TRUE(store.loadEntries(entries));
    return entries;
}

// The checked reload inside a transaction of the test's own, committed on success.
bool checkedReload(DBIndexStore& store, std::string& error) {
    // The guard lives to the end of the function, so the store stays locked from BEGIN through
    // COMMIT or ROLLBACK.
    auto guard = store.lock();
    EXPECT_EQ(sqlite3_exec(store.connection(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const bool ok = store.reloadChecked(error);
    sqlite3_exec(store.connection(), ok ? "COMMIT;" : "ROLLBACK;", nullptr, nullptr, nullptr);
    return ok;
}

TEST(WorkspaceScan, LayerTableNames) {
    struct Case {
        const char* name;
        bool ok;
        const char* base;
        // The range of this type sets the boundary rows: 2147483647 is its largest value and
        // parses, 2147483648 is one more and is refused rather than wrapped to a negative layer.
        std::int32_t layer;
    } cases[] = {
        {"TOP_Layer_1", true, "TOP", 1},
        {"a_Layer_1_Layer_2", true, "a_Layer_1", 2},  // the last "_Layer_" splits
        {"TOP_Layer_007", true, "TOP", 7},
        {"TOP_Layer_2147483647", true, "TOP", 2147483647},
        {"TOP_Layer_2147483648", false, "", 0},
        {"TOP_Layer_99999999999", false, "", 0},
        {"_Layer_1", false, "", 0},
        {"TOP_Layer_", false, "", 0},
        {"TOP_Layer_1x", false, "", 0},
        {"TOP_layer_1", false, "", 0},
        {"TOP_Layer_-1", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = "unchanged";
        std::int32_t layer = -7;
        EXPECT_EQ(parseLayerTableName(c.name, base, layer), c.ok);
        if (c.ok) {
            EXPECT_EQ(base, c.base);
            EXPECT_EQ(layer, c.layer);
        }
    }
}

TEST(WorkspaceScan, ListsOnlyRegularDotDbFilesBesideTheIndex) {
    Workspace ws;
    // Two of these names are to be listed, a.db and b.db. The others each miss for one reason:
    // b.db-wal and d.db.bak do not end in .db, c.DB differs in case, note.txt has another suffix,
    // and DBIndex.db is the excluded path.
    for (const char* name : {"a.db", "b.db-wal", "b.db", "c.DB", "DBIndex.db", "note.txt", "d.db.bak"}) {
        tvtest::writeFile(ws.file(name), "x");
    }
    // A directory, a link to a regular file and a link to nothing all carry the right suffix. What
    // the name resolves to decides, so only link.db joins the list, under its own name and not as
    // a.db a second time.
    fs::create_directory(ws.file("x.db"));
    fs::create_symlink(ws.file("a.db"), ws.file("link.db"));
    fs::create_symlink(ws.file("gone"), ws.file("dangling.db"));

    // The excluded path written with doubled and backslash separators is the same path.
    const std::string folder = ws.dbFolder().string();
    std::string excluded = folder + "//DBIndex.db";
    std::vector<std::string> listed = listWorkspaceDatabases(folder, ".db", excluded);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{folder + "/a.db", folder + "/b.db", folder + "/link.db"}));
    listed = listWorkspaceDatabases(folder, ".db", folder + "\\DBIndex.db");
    EXPECT_EQ(listed.size(), 3u);

    // A missing folder throws instead of giving an empty list, which a reload would take for a
    // folder whose databases are all gone and answer by emptying the index.
    EXPECT_THROW(listWorkspaceDatabases(folder + "/missing", ".db", excluded), fs::filesystem_error);
}

TEST(WorkspaceScan, CutResultCatalogChecks) {
    // 14 against 11 is the three columns that the cases below switch with versionTwoColumns.
    // Version 1 gets the same set as version 3, yet a version 1 catalog is still refused below, so
    // matching columns alone do not make a cut result.
    EXPECT_EQ(expectedCutResultColumns(2).size(), 14u);
    EXPECT_EQ(expectedCutResultColumns(3).size(), 11u);
    EXPECT_EQ(expectedCutResultColumns(1), expectedCutResultColumns(3));
    EXPECT_EQ(expectedCutResultColumns(2).count("angle2"), 1u);

    struct Case {
        const char* name;
        bool isCutResult;
        std::function<void(CutResultSpec&)> change;
    } cases[] = {
        {"writer's version 3", true, [](CutResultSpec&) {}},
        {"version 2 with its three columns", true,
         [](CutResultSpec& s) {
             s.schemaVersion = 2;
             s.versionTwoColumns = true;
         }},
        {"version 2 without them", false, [](CutResultSpec& s) { s.schemaVersion = 2; }},
        {"version 3 with version 2 columns", false, [](CutResultSpec& s) { s.versionTwoColumns = true; }},
        {"version 1", false, [](CutResultSpec& s) { s.schemaVersion = 1; }},
        {"version 4", false, [](CutResultSpec& s) { s.schemaVersion = 4; }},
        {"two catalog rows", false, [](CutResultSpec& s) { s.catalogRows = 2; }},
        {"exposure generation differs", false,
         [](CutResultSpec& s) {
             s.generation = 4;
             s.exposureGeneration = 3;
         }},
        {"exposure generation equals", true,
         [](CutResultSpec& s) {
             s.generation = 4;
             s.exposureGeneration = 4;
         }},
        {"negative generation", false, [](CutResultSpec& s) { s.generation = -1; }},
        {"layer 128", false, [](CutResultSpec& s) { s.layer = 128; }},
        {"layer 127", true, [](CutResultSpec& s) { s.layer = 127; }},
        {"unit 0", false, [](CutResultSpec& s) { s.unit = 0; }},
        {"empty exposure path", false, [](CutResultSpec& s) { s.exposurePath.clear(); }},
        {"one column more", false, [](CutResultSpec& s) { s.extraColumns = ",note TEXT"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::TempDir dir;
        CutResultSpec spec;
        // Layer and unit are set before change runs, so that a case can override them: "layer 127"
        // ends with 127, a case that leaves the layer alone with 5. The entry must then show the
        // file's own numbers.
        spec.layer = 5;
        spec.unit = 250;
        c.change(spec);
        const fs::path path = dir / "chip_T_cut_result.db";
        makeCutResult(path, spec);
        DBIndexEntry entry;
        ASSERT_EQ(readCutResultEntry(path.string(), entry), c.isCutResult);
        if (!c.isCutResult) continue;
        EXPECT_EQ(entry.baseName, "TOP");
        EXPECT_EQ(entry.Name, "chip_T_cut_result");
        EXPECT_EQ(entry.sourceKind, "cut_result");
        EXPECT_EQ(entry.sourcePath, path.string());
        EXPECT_EQ(entry.tableName, spec.table);
        EXPECT_EQ(entry.layer, spec.layer);
        EXPECT_EQ(entry.coordinateUnitPm, 250);
        EXPECT_EQ(entry.desc.mType, 1);
        EXPECT_EQ(entry.desc.singleDesc().tbName, spec.table);
        EXPECT_EQ(entry.desc.singleDesc().Name, "chip_T_cut_result");
    }
    DBIndexEntry untouched;
    EXPECT_FALSE(readCutResultEntry("/nonexistent/x.db", untouched));
}

TEST(WorkspaceScan, StandardDatabaseBecomesGroupAndSingleTableRows) {
    Workspace ws;
    // The names take different routes: two tables of one group, "other" without a layer part, a
    // doubled "_Layer_", leading zeros, a number past 32 bits, and a number that parses but is too
    // large for a stored layer.
    makeShapeDatabase(ws.database("chip"), {"A_Layer_5", "A_Layer_1", "other", "a_Layer_1_Layer_2", "L_Layer_007",
                                            "big_Layer_99999999999", "Z_Layer_300"});
    // Not shape tables: no geometry column, a scratch table.
    exec(ws.database("chip"), "CREATE TABLE notes (x TEXT); " + shapeTableSql("org_A_Layer_1"));
    DBIndexStore store;
    store.reload();

    // Seven shape tables give five rows: both A tables share one, and Z_Layer_300 gets none.
    // big_Layer_99999999999 does not parse as a layer table, so it is indexed as a single table
    // under its whole name.
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"A", "chip", kOrg},
                                                    {"a_Layer_1", "chip", kOrg},
                                                    {"L", "chip", kOrg},
                                                    {"other", "chip", kSingle},
                                                    {"big_Layer_99999999999", "chip", kSingle}}));
    const std::vector<DBIndexEntry> entries = load(store);
    const DBIndexEntry* group = findEntry(entries, "A", "chip");
    ASSERT_NE(group, nullptr);
    std::vector<LayerDesc> layers;
    group->desc.layerDescs(layers);
    ASSERT_EQ(layers.size(), 2u);
    // Layers in listing order (SQLite lists tables in creation order).
    EXPECT_EQ(layers[0].layer, 5);
    EXPECT_EQ(layers[0].tbName, "A_Layer_5");
    EXPECT_EQ(layers[0].Name, "chip");
    EXPECT_EQ(layers[0].color, defaultLayerColor(5));
    EXPECT_EQ(layers[1].tbName, "A_Layer_1");
    EXPECT_EQ(layers[1].color, (LayerColor{0, 10.0 / 11.0, 0}));
    EXPECT_EQ(group->sourceKind, "db");
    EXPECT_EQ(group->sourceCellName, "A");
    EXPECT_EQ(group->sourcePath, ws.database("chip").string());
    EXPECT_EQ(group->MainFieldHeight, 100000000);

    EXPECT_EQ(tablesOf(findEntry(entries, "a_Layer_1", "chip")->desc), std::vector<std::string>{"a_Layer_1_Layer_2"});
    EXPECT_EQ(tablesOf(findEntry(entries, "L", "chip")->desc), std::vector<std::string>{"L_Layer_7"})
        << "the table name is rebuilt without leading zeros";
    // 300 - 256 = 44: cut to one byte, the layer would pass as 44, so the table is left out
    // instead.
    EXPECT_EQ(findEntry(entries, "Z", "chip"), nullptr) << "layer 300 has no byte of its own: no row offers it as 44";
    const DBIndexEntry* single = findEntry(entries, "other", "chip");
    EXPECT_EQ(single->tableName, "other");
    EXPECT_EQ(single->layer, 0);
    EXPECT_EQ(single->desc.singleDesc().Name, "chip");
}

TEST(WorkspaceScan, ImportCatalogsAndCutResults) {
    Workspace ws;
    // A layer table taken from an import catalog becomes a row of its own, named by the full table
    // name, so EBW_a_Layer_1 and EBW_b_Layer_3 stay apart although both belong to CELL.
    makeImportDatabase(ws.database("pattern"), {{"EBW_a_Layer_1", "CELL", 1}, {"EBW_b_Layer_3", "CELL", 3}});
    makeImportDatabase(ws.database("cif"), {{"CIF_x_Layer_9", "CX", 9}}, "CIFImport");
    // Layer 200 does not fit, and the import ends there: EBW_a_Layer_1 before it keeps its row,
    // while EBW_c_Layer_3 after it gets none although its own layer would fit.
    makeImportDatabase(ws.database("stops"),
                       {{"EBW_a_Layer_1", "C", 1}, {"EBW_b_Layer_200", "C", 200}, {"EBW_c_Layer_3", "C", 3}});
    // Has the marks of two kinds, a cut result and an import catalog; the single TOP row of kind
    // "cut_result" shows that the cut result takes precedence.
    makeCutResult(ws.database("both"));
    exec(ws.database("both"), "CREATE TABLE EBWImport (x INTEGER);");
    // Schema version 4 fails the cut result check, so the file is scanned as an ordinary database.
    // Its table chip_TOP_Layer_1_cut has "1_cut" after "_Layer_", which is no number, hence a
    // single-table row of kind "db".
    CutResultSpec broken;
    broken.schemaVersion = 4;
    makeCutResult(ws.database("broken_cut_result"), broken);

    DBIndexStore store;
    EXPECT_FALSE(store.reloadDatabase(ws.database("stops").string())) << "outside a scan";
    store.reload();
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"EBW_a_Layer_1", "pattern", kOrg},
                                                    {"EBW_b_Layer_3", "pattern", kOrg},
                                                    {"CIF_x_Layer_9", "cif", kOrg},
                                                    {"EBW_a_Layer_1", "stops", kOrg},
                                                    {"TOP", "both", kSingle},
                                                    {"chip_TOP_Layer_1_cut", "broken_cut_result", kSingle}}));
    const std::vector<DBIndexEntry> entries = load(store);
    const DBIndexEntry* ebw = findEntry(entries, "EBW_b_Layer_3", "pattern");
    ASSERT_NE(ebw, nullptr);
    EXPECT_EQ(ebw->tableName, "EBW_b_Layer_3");
    EXPECT_EQ(ebw->layer, 3);
    EXPECT_EQ(ebw->sourceCellName, "CELL");
    std::vector<LayerDesc> layers;
    ebw->desc.layerDescs(layers);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].color, defaultLayerColor(3));
    EXPECT_EQ(findEntry(entries, "TOP", "both")->sourceKind, "cut_result");
    EXPECT_EQ(findEntry(entries, "chip_TOP_Layer_1_cut", "broken_cut_result")->sourceKind, "db");

    // The publication's checked reload keeps what it cannot read, as the
    // plain one does, instead of stopping.
    const std::set<Key> keys = indexKeys(ws.index());
    std::string error;
    EXPECT_TRUE(checkedReload(store, error)) << error;
    EXPECT_EQ(indexKeys(ws.index()), keys);
}

TEST(WorkspaceScan, ReloadFollowsTheFolderAndKeepsEdits) {
    Workspace ws;
    makeShapeDatabase(ws.database("chip"), {"A_Layer_1", "single"});
    makeShapeDatabase(ws.database("old"), {"B_Layer_1"});
    DBIndexStore store;
    store.reload();
    ASSERT_EQ(indexKeys(ws.index()).size(), 3u);
    // These edits live only in the index; no reload may put default values back over them.
    store.updateField("chip", "A", 0, "MainFieldWidth", 77);
    store.updateField("chip", "A", 0, "useWorkArea", 1);

    // One database goes and a file that SQLite cannot read arrives in the same step: the first
    // loses its row, the second gains none, and neither disturbs chip.
    fs::remove(ws.database("old"));
    tvtest::writeFile(ws.database("junk"), std::string(4096, 'j'));  // not SQLite
    store.reload();
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"A", "chip", kOrg}, {"single", "chip", kSingle}}));
    // The width 77 and the flag 1, joined by ||, read "771".
    EXPECT_EQ(indexValue(ws.index(), "SELECT MainFieldWidth || useWorkArea FROM DBIndex WHERE baseName = 'A';"),
              "771");

    std::string error;
    EXPECT_TRUE(checkedReload(store, error)) << "a file that is not a database stops no checked reload: " << error;
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"A", "chip", kOrg}, {"single", "chip", kSingle}}));
    fs::remove(ws.database("junk"));
    // A link to itself cannot be resolved at all, which is an error rather than a missing target;
    // the dangling link in the listing test is merely skipped.
    fs::create_symlink(ws.file("loop.db"), ws.file("loop.db"));
    EXPECT_THROW(store.reload(), fs::filesystem_error) << "a folder that cannot be listed reaches the caller";
    // sqlite3_get_autocommit returns 0 while a transaction is open, so nonzero proves that the
    // exception left none behind.
    EXPECT_NE(sqlite3_get_autocommit(store.connection()), 0) << "and the reload's transaction is rolled back";
    // Both rows survive, since a listing that failed is no evidence that a database is gone.
    EXPECT_EQ(indexKeys(ws.index()).size(), 2u);
    fs::remove(ws.file("loop.db"));
    fs::remove(ws.database("chip"));
    store.reload();
    EXPECT_TRUE(indexKeys(ws.index()).empty()) << "an empty folder empties the index";
    EXPECT_EQ(indexValue(ws.index(), "SELECT count(*) FROM sqlite_temp_master;"), "0");
}

TEST(WorkspaceScan, ADatabaseThatCannotBeReadKeepsItsRowsAcrossBothReloads) {
    Workspace ws;
    makeShapeDatabase(ws.database("chip"), {"A_Layer_1", "single"});
    DBIndexStore store;
    store.reload();
    // The "5-8" expected below is the height 5 joined to the start Y -8, the first and the last of
    // these four values.
    store.updateMainField("chip", "A", 0, 5, 6, -7, -8);

    // An exclusive lock from a second connection leaves the chip database in the folder but
    // unreadable. It must be told apart from a deleted file: its two rows and their edits stay,
    // whereas a database no longer listed loses its rows.
    SqliteTestConnection locker(ws.database("chip"), SQLITE_OPEN_READWRITE, kPlain);
    locker.exec("BEGIN EXCLUSIVE;");
    store.reload();
    EXPECT_EQ(indexKeys(ws.index()).size(), 2u);
    EXPECT_EQ(indexValue(ws.index(), "SELECT MainFieldHeight || MainFieldStartY FROM DBIndex WHERE baseName = 'A';"),
              "5-8");
    std::string error;
    EXPECT_TRUE(checkedReload(store, error)) << error;
    EXPECT_EQ(indexKeys(ws.index()).size(), 2u);
    EXPECT_EQ(indexValue(ws.index(), "SELECT MainFieldHeight || MainFieldStartY FROM DBIndex WHERE baseName = 'A';"),
              "5-8");
    locker.exec("ROLLBACK;");
}

TEST(WorkspaceScan, CheckedReloadReportsEachFailure) {
    struct Case {
        const char* name;
        // Called once per case, after the index exists; empty for the listing case, whose failure
        // comes from the folder and not from SQLite.
        std::function<SqliteAuthorizerFault::Refuse()> fault;
        bool loopInFolder;
        const char* prefix;
    } cases[] = {
        {"scan table", [] {
             return SqliteAuthorizerFault::Refuse(
                 [](int action, const std::string&, const std::string&) { return action == SQLITE_CREATE_TEMP_TABLE; });
         }, false, "checked DBIndex reload create/clear failed: "},
        {"insert", [] { return SqliteAuthorizerFault::insertInto("DBIndex"); }, false,
         "checked DBIndex reload import/insert failed for "},
        {"listing", nullptr, true, "checked DBIndex reload scan failed: "},
        {"finish", [] { return SqliteAuthorizerFault::deleteFrom("DBIndex"); }, false,
         "checked DBIndex reload finish delete/drop failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        makeShapeDatabase(ws.database("chip"), {"A_Layer_1"});
        { DBIndexStore create; }
        if (c.loopInFolder) fs::create_symlink(ws.file("loop.db"), ws.file("loop.db"));
        // The index was already created by a store opened without a fault, so the refusal meets
        // the reload's statements and not the set-up of a new index. The fault is installed before
        // the next store opens its connection and, being declared first, also outlives it.
        std::unique_ptr<SqliteAuthorizerFault> fault;
        if (c.fault) fault = std::make_unique<SqliteAuthorizerFault>(ws.index(), c.fault());
        DBIndexStore store;
        std::string error;
        EXPECT_FALSE(checkedReload(store, error));
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
        // In the "finish" case chip's row had already been inserted when the closing delete was
        // refused, so the empty index there is the work of the ROLLBACK.
        EXPECT_TRUE(indexKeys(ws.index()).empty()) << "the caller's rollback takes everything back";
    }
}

// A GDS database rebuilt from an empty index gets what its publication
// wrote: kind "gds", the GDS file and the top cell its own catalog records
// (the sidecar's source layout, GDSCells' top cell and its table base, the
// catalog's cell of every layer table), by the plain and the checked reload
// alike. A catalog missing a part or disagreeing with itself leaves the
// database an ordinary one.
TEST(WorkspaceScan, AGdsDatabaseIsRebuiltWithTheSourceItsCatalogRecords) {
    struct Case {
        const char* name;
        // Each statement breaks one part of the catalog and leaves the layer tables themselves
        // alone, so the row's key and its table list are the same in every case and only the
        // source columns differ.
        const char* change;  // SQL run on the database
        bool gds;
    } cases[] = {
        {"whole catalog", "", true},
        {"no source layout", "DELETE FROM layouts;", false},
        {"empty source path", "UPDATE layouts SET sourcePath = '';", false},
        {"source layout of another top cell", "UPDATE layouts SET topCellName = 'CHILD';", false},
        {"top cell under another table base", "UPDATE GDSCells SET tableBaseName = 'Other' WHERE isTop = 1;", false},
        {"a layer table catalogued under another cell",
         "UPDATE tv_graph_tables SET cellName = 'CHILD' WHERE tableName = 'Orig_Layer_2';", false},
        {"a layer table not catalogued", "DELETE FROM tv_graph_tables WHERE tableName = 'Orig_Layer_2';", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        tvtest::GraphLayout layout = tvtest::hierarchyLayout();
        layout.tableBase = "Orig";
        // The apostrophe would end an SQL string literal, so the path comes back whole only if it
        // is bound or quoted properly on the way in and out.
        layout.sourcePath = "/data/in/chip's.gds";
        tvtest::writeGraphDatabase(ws.database("chip"), layout);
        if (*c.change != 0) exec(ws.database("chip"), c.change);
        for (const bool checked : {false, true}) {
            // Without an index nothing can be carried over from the previous pass. That pass's
            // store was destroyed at the end of the loop body, before the file is removed here.
            fs::remove(ws.index());
            DBIndexStore store;
            std::string error;
            if (checked) {
                EXPECT_TRUE(checkedReload(store, error)) << error;
            } else {
                store.reload();
            }
            EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"Orig", "chip", kOrg}}));
            // The fallback is the ordinary row: kind "db", the database's own path, and the table
            // base Orig as the cell. With a whole catalog the cell is TOP, which no table name
            // contains.
            EXPECT_EQ(indexValue(ws.index(), "SELECT sourceKind || '|' || sourcePath || '|' || sourceCellName FROM DBIndex;"),
                      c.gds ? "gds|/data/in/chip's.gds|TOP" : "db|" + ws.database("chip").string() + "|Orig");
            const std::vector<DBIndexEntry> entries = load(store);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(tablesOf(entries.front().desc), (std::vector<std::string>{"Orig_Layer_1", "Orig_Layer_2"}));
        }
    }
}

// A row the scan finds again takes what its database says of itself and
// keeps what only the index holds: a GDS database's row left as an ordinary
// one (by an earlier rebuild) gets its published source back, with its
// description and main-field edits; a table added to a group joins its layer
// list at the end with the default colour, a dropped one leaves it, and the
// edited colours and order of the layers still there stay. A group whose
// tables did not change keeps its description byte for byte.
TEST(WorkspaceScan, AFoundRowTakesTheDatabasesLayersAndSourceAndKeepsItsEdits) {
    Workspace ws;
    tvtest::GraphLayout layout = tvtest::hierarchyLayout();
    layout.tableBase = "Orig";
    tvtest::writeGraphDatabase(ws.database("gds"), layout);
    makeShapeDatabase(ws.database("plain"), {"A_Layer_1", "A_Layer_2"});
    DBIndexStore store;
    {
        // Lists one of the two layer tables and names the database as its own source, so the
        // reload has both the source and the missing Orig_Layer_2 to put right on a row it finds
        // under the same key.
        DBIndexEntry stale;
        stale.baseName = "Orig";
        stale.Name = "gds";
        stale.sourceKind = "db";
        stale.sourcePath = ws.database("gds").string();
        stale.sourceCellName = "Orig";
        stale.desc.addLayer(1, "gds", "Orig_Layer_1");
        ASSERT_TRUE(store.beginScan());
        ASSERT_TRUE(store.insertEntry(stale));
    }
    store.reload();
    // Made after the source was restored, so the two reloads that follow must keep it; it is read
    // back as "1114", height 11 joined to start Y 14.
    store.updateMainField("gds", "Orig", 0, 11, 12, 13, 14);
    std::vector<DBIndexEntry> entries = load(store);
    MultilayersDesc plain = findEntry(entries, "A", "plain")->desc;
    plain.setLayerColor(2, LayerColor{0.5, 0.5, 0.5});
    ASSERT_TRUE(plain.setLayerOrder({2, 1}));
    store.updateDesc("plain", "A", plain);
    const std::string editedDesc = indexValue(ws.index(), "SELECT desc FROM DBIndex WHERE Name = 'plain';");

    store.reload();
    EXPECT_EQ(indexValue(ws.index(), "SELECT desc FROM DBIndex WHERE Name = 'plain';"), editedDesc);
    // With the edited order 2, 1, dropping layer 1 and adding layer 3 must give 2, 3: the kept
    // layer stays in place with its grey, and the new one follows with its default.
    exec(ws.database("plain"), shapeTableSql("A_Layer_3") + "DROP TABLE A_Layer_1;");
    store.reload();
    entries = load(store);
    EXPECT_EQ(indexValue(ws.index(), "SELECT sourceKind || '|' || sourcePath || '|' || sourceCellName || '|' || "
                                     "MainFieldHeight || MainFieldStartY FROM DBIndex WHERE Name = 'gds';"),
              "gds|/data/chip.gds|TOP|1114");
    EXPECT_EQ(tablesOf(findEntry(entries, "Orig", "gds")->desc), (std::vector<std::string>{"Orig_Layer_1", "Orig_Layer_2"}));
    std::vector<LayerDesc> layers;
    findEntry(entries, "A", "plain")->desc.layerDescs(layers);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].tbName, "A_Layer_2");
    EXPECT_EQ(layers[0].color, (LayerColor{0.5, 0.5, 0.5}));
    EXPECT_EQ(layers[1].tbName, "A_Layer_3");
    EXPECT_EQ(layers[1].color, defaultLayerColor(3));
}

// A damaged index, however damaged: the plain reload writes nothing and
// hands the damage to its caller, the checked reload's text names the index
// with the advice instead of the database it was indexing, and a publication
// is refused before its staging, or, when the damage comes during its run,
// fails with the same text and leaves the old database in place.
TEST(WorkspaceScan, ADamagedIndexIsNamedByEveryReloadAndPublication) {
    for (const IndexDamage damage : {IndexDamage::WholeFile, IndexDamage::PagesAfterHeader, IndexDamage::Truncated}) {
        SCOPED_TRACE(damageName(damage));
        Workspace ws;
        makeShapeDatabase(ws.database("chip"), {"A_Layer_1"});
        for (int i = 0; i < 40; ++i) makeShapeDatabase(ws.database("more" + std::to_string(i)), {"M_Layer_1"});
        { DBIndexStore().reload(); }
        damageIndex(ws.index(), damage);
        // Added after the index was written, so a scan would have a new row to insert; its path
        // must not turn up in the message as the culprit.
        makeShapeDatabase(ws.database("later"), {"L_Layer_1"});
        const std::string damagedBytes = tvtest::readFile(ws.index());
        // The failure text must carry the advice, the index's own path in full-width brackets and
        // the rebuild note, and must mention neither of the two databases, since neither is at
        // fault.
        const auto namesTheIndex = [&](const std::string& text) {
            EXPECT_NE(text.find(kIndexDamageAdvice), std::string::npos) << text;
            EXPECT_NE(text.find("（" + ws.index().string() + "）"), std::string::npos) << text;
            EXPECT_NE(text.find(kIndexRebuildNote), std::string::npos) << text;
            EXPECT_EQ(text.find(ws.database("chip").string()), std::string::npos) << text;
            EXPECT_EQ(text.find(ws.database("later").string()), std::string::npos) << text;
        };
        {
            DBIndexStore store;
            EXPECT_TRUE(store.indexDamaged());
            // Declared before the reload runs: the plain reload is given no error string, so the
            // damage is collected here and read through taken().
            const DBIndexFailuresReportedByCaller reported;
            store.reload();
            EXPECT_FALSE(reported.taken().empty());
            EXPECT_EQ(tvtest::readFile(ws.index()), damagedBytes) << "the reload wrote nothing";
            auto guard = store.lock();
            // On a damaged file even BEGIN IMMEDIATE may fail, and then there is no transaction
            // for a checked reload to run in; the check applies only where the damage lets one
            // start.
            if (sqlite3_exec(store.connection(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK) {
                std::string error;
                EXPECT_FALSE(store.reloadChecked(error));
                namesTheIndex(error);
                sqlite3_exec(store.connection(), "ROLLBACK;", nullptr, nullptr, nullptr);
            }
        }
        FakeStaging refused(ws);
        const ImportProgressState before = publishStagedGdsImport(kSource, refused, nullptr, nullptr);
        EXPECT_EQ(before.stage, ImportStage::Failed);
        namesTheIndex(before.resultText);
        EXPECT_EQ(refused.calls, 0) << "refused before the staging";

        // Sound when the import starts, damaged before its index transaction.
        fs::remove(ws.index());
        { DBIndexStore().reload(); }
        const std::string oldChip = tvtest::readFile(ws.database("chip"));
        FakeStaging staging(ws);
        GdsPublicationOptions options;
        options.phaseObserver = [&](const char* phase) {
            // Fires at the "installation" phase, so the check at the start has passed and the
            // failure comes from the later index work. The std::string compares the text; == on
            // two const char* would compare addresses.
            if (std::string(phase) == "installation") damageIndex(ws.index(), damage);
        };
        const ImportProgressState during = publishStagedGdsImport(kSource, staging, nullptr, nullptr, options);
        EXPECT_EQ(during.stage, ImportStage::Failed);
        namesTheIndex(during.resultText);
        EXPECT_EQ(tvtest::readFile(ws.database("chip")), oldChip) << "the old database is back";
    }
}

}  // namespace

