// Finding the source table of a cut result: the refusal of a row that is no
// cut result, the recorded and the chosen database, the catalog and the
// geometry_columns search with every filter, and inputs that must come back
// as a message without writing to either file.
#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ComparisonFixture.h"
#include "utils/DataPaths.h"

namespace {

using namespace comparisontest;
namespace fs = std::filesystem;

// Runs one table of cases against a source database and a cut result that the fixture has already
// produced. Each case starts from the same bytes of both files, changes a file or the index entry,
// and names the database to search. The search's return value, message and candidates are then
// compared with the expected ones, the candidates as flat text. The bytes of both files are taken
// between the case's own edits and the search, so a write by the search shows up as a difference.
struct CatalogRow {
    std::string table;
    std::string cell;
    int layer;
    int unit;
};

// The source catalog a standard source database carries.
void addCatalog(const std::string& file, const std::vector<CatalogRow>& rows) {
    tvtest::SqliteTestConnection db(file);
    // Creates the table without IF NOT EXISTS, so the file must not have a catalog yet: a case may
    // call this once on its freshly restored source. Role, schemaVersion, generation and
    // inputContractVersion are the same in each row; the cases vary table, Cell, layer and unit.
    db.exec("CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY, role TEXT NOT NULL, schemaVersion INTEGER NOT "
            "NULL, cellName TEXT NOT NULL, layer INTEGER NOT NULL, coordinateUnitPm INTEGER NOT NULL, generation "
            "INTEGER NOT NULL, inputContractVersion INTEGER NOT NULL);");
    for (const CatalogRow& r : rows) {
        db.exec("INSERT INTO tv_graph_tables VALUES('" + r.table + "','source',1,'" + r.cell + "'," +
                std::to_string(r.layer) + "," + std::to_string(r.unit) + ",0,1);");
    }
}

// Writes one line per candidate in the order given, so an expected string also fixes the order.
// For example, "chip_Layer_1|chip|db|chip.db|TOP|chip_Layer_1|1|1000|0|1:chip:chip_Layer_1" ends
// with layer 1, unit 1000, mType 0 and then one layer description as number:Name:tbName. Only the
// file name of sourcePath is kept, so the text does not depend on the folder the test runs in.
std::string dump(const std::vector<DBIndexEntry>& candidates) {
    std::ostringstream out;
    for (const DBIndexEntry& e : candidates) {
        out << e.baseName << '|' << e.Name << '|' << e.sourceKind << '|' << fs::path(e.sourcePath).filename().string()
            << '|' << e.sourceCellName << '|' << e.tableName << '|' << e.layer << '|' << e.coordinateUnitPm << '|'
            << e.desc.mType;
        std::vector<LayerDesc> layers;
        e.desc.layerDescs(layers);
        for (const LayerDesc& layer : layers) {
            out << '|' << static_cast<int>(layer.layer) << ':' << layer.Name << ':' << layer.tbName;
        }
        out << '\n';
    }
    return out.str();
}

// The two refusals differ in how far the search got: this one is for a database that cannot be
// read, the next for a readable one in which no table passes the filters.
const QString kInaccessible = QStringLiteral("原图数据库不可访问，请重新选择原图数据库。");
const QString kNoMatch = QStringLiteral("未找到匹配的源表、Cell 和图层。请选择本次切割使用的原图数据库。");

class ComparisonSourceSearch : public comparisontest::ComparisonTest {};

struct SearchCase {
    const char* name;
    // Changes the files or the entry; returns the database path to search.
    std::function<std::string(ComparisonSourceSearch&, DBIndexEntry&)> prepare;
    QString message;     // empty: expect success
    std::string found;   // the candidates' dump
};

TEST_F(ComparisonSourceSearch, CasesTable) {
    const std::string source = path;
    const std::string otherFolder = (root.path() / "other").string();
    fs::create_directories(otherFolder);
    const std::vector<SearchCase> cases = {
        {"a layer set that is no cut result",
         [&](ComparisonSourceSearch&, DBIndexEntry& e) {
             e.sourceKind = "db";
             e.desc = MultilayersDesc();
             e.desc.addLayer(1, "chip", "chip_Layer_1");
             // Points at a file that does not exist. The refusal has to come before anything is
             // opened there, and the check after the search proves that no file was created.
             e.sourcePath = otherFolder + "/never.db";
             return std::string();
         },
         QStringLiteral("只有切割结果可以与原图对比。"), ""},
        {"empty recorded path",
         [&](ComparisonSourceSearch& t, DBIndexEntry&) {
             exec(t.cutPath, "UPDATE tv_graph_tables SET exposureDatabasePath='';");
             return std::string();
         },
         kInaccessible, ""},
        {"a folder chosen", [&](ComparisonSourceSearch&, DBIndexEntry&) { return otherFolder; }, kInaccessible, ""},
        {"a file that is no database",
         [&](ComparisonSourceSearch&, DBIndexEntry&) {
             // SQLite opens a file without reading its header, so text like this is noticed at the
             // first query and not at the open.
             tvtest::writeFile(otherFolder + "/notes.db", "not a database at all, only text\n");
             return otherFolder + "/notes.db";
         },
         kInaccessible, ""},
        {"the cut result chosen as its own source",
         [&](ComparisonSourceSearch& t, DBIndexEntry&) { return t.cutPath; }, kNoMatch, ""},
        {"no catalog, recorded table",
         [&](ComparisonSourceSearch&, DBIndexEntry&) { return std::string(); }, {},
         "chip_Layer_1|chip|db|chip.db|chip_Layer_1|chip_Layer_1|1|1000|0|1:chip:chip_Layer_1\n"},
        {"no catalog, nothing recorded: every geometry table by any letter case",
         [&](ComparisonSourceSearch& t, DBIndexEntry&) {
             // Without this table the cut names no source table or Cell. With no catalog either,
             // all three tables come back, each with the cut's layer 1, whatever number its name
             // carries, and with its own name as the Cell.
             exec(t.cutPath, "DROP TABLE tv_cut_comparison;");
             return std::string();
         },
         {},
         "chip_Layer_1|chip|db|chip.db|chip_Layer_1|chip_Layer_1|1|1000|0|1:chip:chip_Layer_1\n"
         "chip_Layer_2|chip|db|chip.db|chip_Layer_2|chip_Layer_2|1|1000|0|1:chip:chip_Layer_2\n"
         "chip_Layer_3|chip|db|chip.db|chip_Layer_3|chip_Layer_3|1|1000|0|1:chip:chip_Layer_3\n"},
        {"catalog, recorded table",
         [&](ComparisonSourceSearch&, DBIndexEntry&) {
             // chip_Layer_2 has the same Cell, layer and unit as chip_Layer_1, so only the
             // recorded table name can leave a single candidate.
             addCatalog(source, {{"chip_Layer_1", "TOP", 1, 1000},
                                 {"chip_Layer_2", "TOP", 1, 1000},
                                 {"chip_Layer_3", "TOP", 3, 1000}});
             return std::string();
         },
         {}, "chip_Layer_1|chip|db|chip.db|TOP|chip_Layer_1|1|1000|0|1:chip:chip_Layer_1\n"},
        {"catalog, nothing recorded: the cut's layer only",
         [&](ComparisonSourceSearch& t, DBIndexEntry&) {
             exec(t.cutPath, "DROP TABLE tv_cut_comparison;");
             // With nothing recorded, TOP and SUB both pass and the layer alone decides:
             // chip_Layer_3 is dropped for its layer 3.
             addCatalog(source, {{"chip_Layer_1", "TOP", 1, 1000},
                                 {"chip_Layer_2", "SUB", 1, 1000},
                                 {"chip_Layer_3", "TOP", 3, 1000}});
             return std::string();
         },
         {},
         "chip_Layer_1|chip|db|chip.db|TOP|chip_Layer_1|1|1000|0|1:chip:chip_Layer_1\n"
         "chip_Layer_2|chip|db|chip.db|SUB|chip_Layer_2|1|1000|0|1:chip:chip_Layer_2\n"},
        {"catalog, recorded Cell differs",
         [&](ComparisonSourceSearch& t, DBIndexEntry&) {
             // Table name and layer still match, so this shows that a differing Cell is enough to
             // reject the row.
             exec(t.cutPath, "UPDATE tv_cut_comparison SET sourceCell='OTHER';");
             addCatalog(source, {{"chip_Layer_1", "TOP", 1, 1000}});
             return std::string();
         },
         kNoMatch, ""},
        {"catalog rows dropped: empty Cell, unit 0, contract refused",
         [&](ComparisonSourceSearch& t, DBIndexEntry&) {
             exec(t.cutPath, "DROP TABLE tv_cut_comparison;");
             exec(source, "CREATE TABLE plain(id INTEGER PRIMARY KEY, geometry BLOB);");
             // Each row fits except for one thing: the first has no Cell, the second has unit 0,
             // and the third names a table that holds nothing but an id and a geometry.
             addCatalog(source, {{"chip_Layer_1", "", 1, 1000},
                                 {"chip_Layer_2", "TOP", 1, 0},
                                 {"plain", "TOP", 1, 1000}});
             return std::string();
         },
         kNoMatch, ""},
        {"catalog, layer 128",
         [&](ComparisonSourceSearch& t, DBIndexEntry& e) {
             exec(t.cutPath, "DROP TABLE tv_cut_comparison;");
             addCatalog(source, {{"chip_Layer_1", "TOP", 128, 1000}});
             // The entry gets the catalog row's layer, so the two agree on 128 and no match is
             // still expected.
             e.layer = 128;
             return std::string();
         },
         kNoMatch, ""},
        {"a context that cannot be read",
         [&](ComparisonSourceSearch& t, DBIndexEntry&) {
             // The table stays but is empty, so the cut result opens and its context fails to
             // read. The reason is then appended to the message.
             exec(t.cutPath, "DELETE FROM tv_graph_tables;");
             return std::string();
         },
         QStringLiteral("无法读取对比来源：Cut result catalog entry missing"), ""},
        {"a chosen path with non-ASCII characters",
         [&](ComparisonSourceSearch&, DBIndexEntry&) {
             // The candidate takes its names from the chosen file and not from the recorded path:
             // "chip" becomes "原图 数据库" in the baseName, Name and layer fields.
             const std::string copy = otherFolder + "/原图 数据库.db";
             fs::copy_file(source, copy);
             return copy;
         },
         {}, "chip_Layer_1|原图 数据库|db|原图 数据库.db|chip_Layer_1|chip_Layer_1|1|1000|0|1:原图 数据库:chip_Layer_1\n"},
    };
    // Read once, before a case has touched the files. Both are written back at the start of each
    // case, which lets the cases run in any order and drop tables freely.
    const std::string pristineSource = wftest::fileBytes(source);
    const std::string pristineCut = wftest::fileBytes(cutPath);
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::writeFile(source, pristineSource);
        tvtest::writeFile(cutPath, pristineCut);
        DBIndexEntry entry = cutEntry;
        const std::string chosen = c.prepare(*this, entry);
        // Taken after prepare, since comparing with the pristine bytes would blame the search for
        // the case's own edits.
        const std::string sourceBefore = wftest::fileBytes(source);
        const std::string cutBefore = wftest::fileBytes(cutPath);
        std::vector<DBIndexEntry> candidates(2);  // stale content is cleared
        // A successful search must empty the message as well, because the success cases expect an
        // empty text.
        QString message = QStringLiteral("stale");
        const bool ok = findComparisonSourceTables(entry, candidates, message, chosen);
        EXPECT_EQ(ok, c.message.isEmpty());
        EXPECT_EQ(message.toStdString(), c.message.toStdString());
        EXPECT_EQ(dump(candidates), c.found);
        EXPECT_EQ(wftest::fileBytes(source), sourceBefore) << "the source was written";
        EXPECT_EQ(wftest::fileBytes(cutPath), cutBefore) << "the cut result was written";
        EXPECT_FALSE(fs::exists(otherFolder + "/never.db"));
    }
}

}  // namespace
