// One workspace folder through the whole index: scan, edits, rename, a second
// scan and a deletion, checked against the files on disk.
#include <gtest/gtest.h>

#include "WorkspaceFiles.h"
#include "db/TarveloShapes.h"
#include "utils/Base64.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// The test fills one folder with databases of several kinds, lets DBIndexStore build the index
// from them and reads the index back over separate connections, so the store does not vouch for
// itself. The steps depend on each other: the edits use entries of the first load, the deletion
// uses one of the second, and the last scan must bring nothing deleted back. Finer details, such
// as colours and field sizes, are checked on the entries the store loads.
const char* const kOrg = "MultilayersTypeOrg";
const char* const kSingle = "MultilayersTypeSingle";

// The cut-result writer's own statements (schema version 3).
void writeCutResult(const fs::path& path, const std::string& table, const std::string& cell) {
    // The CHECK clauses make a malformed row fail here and not later in the scan. The row has
    // generation 2 and exposure generation -1, which the last CHECK allows beside an equal
    // generation. The table name goes into CREATE TABLE unquoted, so it must be a plain
    // identifier.
    exec(path,
         "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL CHECK(role IN "
         "('source','cut_result')),schemaVersion INTEGER NOT NULL CHECK(schemaVersion = 3),cellName TEXT NOT NULL "
         "CHECK(length(cellName) > 0),layer INTEGER NOT NULL CHECK(layer BETWEEN 0 AND 127),coordinateUnitPm INTEGER "
         "NOT NULL CHECK(coordinateUnitPm > 0),generation INTEGER NOT NULL CHECK(generation >= 0),exposureDatabasePath "
         "TEXT NOT NULL,exposureGeneration INTEGER NOT NULL,CHECK(exposureGeneration = -1 OR exposureGeneration = "
         "generation));CREATE TABLE " +
             table +
             "(id INTEGER PRIMARY KEY,type TEXT NOT NULL,dose REAL NOT NULL,centerX INTEGER,centerY INTEGER,radius1 "
             "REAL,radius2 REAL,orgID INTEGER,xNum INTEGER,yNum INTEGER,geometry BLOB NOT NULL);"
             "INSERT INTO tv_graph_tables VALUES(" +
             sqlQuote(table) + ",'cut_result',3," + sqlQuote(cell) + ",1,1000,2," +
             sqlQuote(path.string() + ".edb") + ",-1);");
}

// Names of the databases in the folder that SQLite can read.
std::set<std::string> databaseNamesOnDisk(const Workspace& ws) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(ws.dbFolder())) {
        const std::string stem = item.path().stem().string();
        // The index does not list itself, and "junk" is left out by name because this test fills
        // it with unreadable bytes.
        if (item.path().extension() == ".db" && stem != "DBIndex" && stem != "junk") names.insert(stem);
    }
    return names;
}

std::set<std::string> indexedNames(const Workspace& ws) {
    std::set<std::string> names;
    // Key element 1 is the database name. The set folds a database's several rows into one, so the
    // two of "pattern" match one file.
    for (const Key& key : indexKeys(ws.index())) names.insert(std::get<1>(key));
    return names;
}

TEST(WorkspaceIndex, FolderToIndexAndBack) {
    Workspace ws;
    tvtest::copySpatialiteTemplate(ws.database("layout"));
    {
        // The first point is repeated at the end to close the ring.
        const std::vector<ShapePoint> square = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}};
        for (const char* table : {"TOP_Layer_1", "TOP_Layer_2", "SUB_Layer_4"}) {
            TarveloShapes shapes("layout", table, ws.database("layout").string());
            ASSERT_EQ(shapes.error, TvErrSuccess) << table;
            ASSERT_GT(shapes.addPolygon(square, 1.0, ""), 0) << table;
            ASSERT_EQ(shapes.save(), 0) << table;
        }
    }
    makeShapeDatabase(ws.database("fields"), {"subfields"});
    makeImportDatabase(ws.database("pattern"), {{"EBW_p_Layer_2", "PCELL", 2}, {"EBW_q_Layer_6", "PCELL", 6}});
    writeCutResult(ws.database("layout_TOP_Layer_1_cut_result"), "layout_TOP_Layer_1_cut", "TOP");
    // Not a SQLite file: the scan has to pass over it and still index the others.
    tvtest::writeFile(ws.database("junk"), std::string(4096, 'j'));

    // A store of its own: the process-wide one keeps the data root of the first test that used it.
    DBIndexStore store;
    store.reload();
    // TOP_Layer_1 and TOP_Layer_2 share the entry "TOP", while tables of an import keep their
    // whole names as base names. The cut result is listed under the cell from its catalog row, not
    // under its table name.
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"TOP", "layout", kOrg},
                                                    {"SUB", "layout", kOrg},
                                                    {"subfields", "fields", kSingle},
                                                    {"EBW_p_Layer_2", "pattern", kOrg},
                                                    {"EBW_q_Layer_6", "pattern", kOrg},
                                                    {"TOP", "layout_TOP_Layer_1_cut_result", kSingle}}));
    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(store.loadEntries(entries));
    const DBIndexEntry* cut = findEntry(entries, "TOP", "layout_TOP_Layer_1_cut_result");
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->sourceKind, "cut_result");
    EXPECT_EQ(cut->tableName, "layout_TOP_Layer_1_cut");
    EXPECT_EQ(tablesOf(findEntry(entries, "TOP", "layout")->desc),
              (std::vector<std::string>{"TOP_Layer_1", "TOP_Layer_2"}));

    // Edits and a rename, then a second scan.
    MultilayersDesc desc = findEntry(entries, "TOP", "layout")->desc;
    desc.setLayerColor(2, LayerColor{0.5, 0.5, 0.5});
    store.updateDesc("layout", "TOP", desc);
    // The values all differ, so swapped arguments would show: 3,000,000 must come back as the
    // width and -1000 as the start in X.
    store.updateMainField("layout", "TOP", 0, 2000000, 3000000, -1000, 1000);
    ASSERT_EQ(store.renameLayerSet("layout", "SUB", "Substrate"), 0);
    store.reload();
    // Refills the vector, so pointers from the first load, such as cut, must not be used from here
    // on.
    ASSERT_TRUE(store.loadEntries(entries));
    const DBIndexEntry* top = findEntry(entries, "TOP", "layout");
    ASSERT_NE(top, nullptr);
    std::vector<LayerDesc> layers;
    top->desc.layerDescs(layers);
    // Stops the test before layers[1] is read; colour number 2 is found there, at index 1.
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[1].color, (LayerColor{0.5, 0.5, 0.5}));
    EXPECT_EQ(top->MainFieldWidth, 3000000);
    EXPECT_EQ(top->MainFieldStartX, -1000);
    EXPECT_NE(findEntry(entries, "Substrate", "layout"), nullptr);
    EXPECT_EQ(findEntry(entries, "SUB", "layout"), nullptr);

    // Deletion on a store of its own, then the list read again through it.
    {
        DBIndexStore deleting;
        // The entry names one table set, but the whole file goes, and with it the sibling entry
        // EBW_q_Layer_6.
        EXPECT_EQ(deleteWorkspaceDatabase(deleting, *findEntry(entries, "EBW_p_Layer_2", "pattern")), 0);
        ASSERT_TRUE(deleting.loadEntries(entries));
        EXPECT_EQ(findEntry(entries, "EBW_q_Layer_6", "pattern"), nullptr);
    }
    EXPECT_FALSE(fs::exists(ws.database("pattern")));
    // Compared before the next scan, so the deletion itself must have updated the index.
    EXPECT_EQ(indexedNames(ws), databaseNamesOnDisk(ws));
    store.reload();
    EXPECT_EQ(indexedNames(ws), databaseNamesOnDisk(ws));
    // Six keys less the two of "pattern" leave TOP and Substrate of "layout", subfields and the
    // cut result.
    EXPECT_EQ(indexKeys(ws.index()).size(), 4u);
}

}  // namespace
