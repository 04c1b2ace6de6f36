// Every real CIF file of the shared test data through import, publication
// into a fresh workspace and the workspace index's rescan.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "display/DatabaseRowLoad.h"
#include "display/SqliteGeometryStore.h"
#include "import/CifImport.h"
#include "import/PreparedSourceImport.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "workspace/DBIndexStore.h"

namespace {

// Each file as it is, and once more with its layer names turned into the
// numbers 1, 2, ... in the order they first appear ("numbered").
struct RealCif {
    const char* file;
    std::string refusal;                 // the file as it is
    std::vector<std::int64_t> numbered;  // rows of numbered layer 1, 2, ... when that imports
    std::string numberedRefusal;         // "" when it imports
};

std::string namedLayer(int line, const std::string& command) {
    return "CIF 第 " + std::to_string(line) + " 行的层命令“" + command +
           "”不是数字层号：本程序只读取数字层，写作“L 层号”（L 后留空格，层号 0 到 127），不读取命名层。";
}

std::string polygonCount(int line, const std::string& command, const std::string& counts) {
    return "CIF 第 " + std::to_string(line) + " 行的多边形“" + command + "”" + counts +
           "：本程序要求 P 后先写顶点数，再在同一行写出同样多对坐标。";
}

const std::string kNoShapes = "CIF 文件中没有读到任何图形（本程序只读取“DS 编号”与“DF”之间的 B、P、W 命令）。略过了：";

// The workbench's dialect, not standard CIF: named layers are refused,
// "DS#1"/"DS1" are not "DS", and a standard "P x y ..." reads x as the count.
// Commands sharing a line are all read (tut2.f1b puts five boxes after "L").
// The rows per layer of gas-sensor are those an independent reader counts.
const RealCif kRealFiles[] = {
    {"gas-sensor.cif", namedLayer(3, "L CMS"), {280, 251, 207, 340, 298, 298, 2, 40, 302, 298, 40}, ""},
    {"npn_array16.cif", namedLayer(3, "L CWN"), {6, 20, 177, 39, 24, 7220, 700, 6, 132, 47, 20}, ""},
    {"memslib.cif", namedLayer(3, "L CMF"), {54, 608, 8}, ""},
    {"qq.cif", namedLayer(15, "L CWP"), {4, 80, 213, 64, 5, 75, 30, 30, 12, 32, 2, 8, 1}, ""},
    {"tut2.f1b.cif", namedLayer(3, "L NP"), {9, 10, 7, 2, 3}, ""},
    {"issue_305.cif", namedLayer(3, "L TEST"), {},
     "CIF 第 6 行的矩形“B 1 1 0,0”面积为零：长与宽各取一半（向零取整）后不得为零。"},
    {"lasi.cif", namedLayer(10, "LM1"), {},
     kNoShapes + "1 个写法不同的符号定义（首个在第 8 行：“DS#1 2/2”，DS 与编号之间须留空格）；3 "
                 "个符号定义之外的图形（首个在第 11 行：“B 300 400 5750 200”）。"},
    {"npn_array20.cif", namedLayer(2, "LCOG"), {},
     kNoShapes + "11 个写法不同的符号定义（首个在第 1 行：“DS1 100/4”，DS 与编号之间须留空格）；1178 "
                 "个写法不同的图形命令（首个在第 2 行：“B296 296 160 -14560”，命令字母后须留空格）。"},
    {"issue_568.cif", namedLayer(4, "L L1D0"), {},
     kNoShapes + "3 个写法不同的符号定义（首个在第 2 行：“DS2 1 10”，DS 与编号之间须留空格）；1 "
                 "个符号定义之外的图形（首个在第 5 行：“B 1000 1000 500,500”）。"},
    {"PearlRiver_au.cif", namedLayer(4, "L SILK"), {},
     polygonCount(5, "P 0,0 0,4000 4000,4000 4000,0", "声明 0 个顶点，该行却写有 3 对坐标")},
    {"issue_578.cif", namedLayer(4, "L L1D0"), {},
     polygonCount(5, "P 0,0 0,7000 4000,7000 4000,6000 1000,6000 1000,4000 2000,40…",
                  "声明 0 个顶点，该行却写有 9 对坐标")},
    {"gf180mcu_ocd_sram_test.cif", namedLayer(4, "L METAL5"), {},
     polygonCount(5, "P 1080,0 1080,720 360,720 360,1080 0,1080 0,5400 1080,5400 1…",
                  "声明 1080 个顶点，该行只有 15 对坐标")},
    {"ringo_au.cif", namedLayer(4, "L L1001D0"), {},
     polygonCount(5, "P 1000,1000 1000,15000 4000,15000 4000,1000", "声明 1000 个顶点，该行只有 3 对坐标")},
};

std::string failureOf(const std::filesystem::path& path) {
    try {
        importCifToPreparedSource(path.string(), {});
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(CifRealFiles, ImportPublishAndIndex) {
    TV_REQUIRE_REAL_TESTDATA();
    const std::filesystem::path folder = tvtest::realTestDataDir() / "cif";
    tvtest::DataRoot root;
    tvtest::TempDir numberedFolder;
    std::map<std::string, std::vector<PreparedCatalogRow>> published;

    std::set<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) listed.insert(entry.path().filename().string());
    std::set<std::string> known;
    for (const RealCif& real : kRealFiles) known.insert(real.file);
    EXPECT_EQ(listed, known) << "every real CIF file has its case";

    for (const RealCif& real : kRealFiles) {
        SCOPED_TRACE(real.file);
        const std::filesystem::path path = folder / real.file;
        ASSERT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(failureOf(path), real.refusal);

        const std::filesystem::path numbered = numberedFolder / real.file;
        tvtest::writeFile(numbered, numberedLayers(tvtest::readFile(path)));
        std::shared_ptr<PreparedSourceImport> source;
        std::string failure;
        try {
            source = importCifToPreparedSource(numbered.string(), {});
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, real.numberedRefusal);
        if (!source) continue;

        // Each numbered layer a table of its own per cell, holding the rows
        // written under that layer.
        const std::vector<PreparedCatalogRow> catalog = source->readCatalog();
        std::vector<std::int64_t> rows(real.numbered.size(), 0);
        for (const PreparedCatalogRow& row : catalog) {
            ASSERT_GE(row.layer, 1) << row.tableName;
            ASSERT_LE(row.layer, static_cast<std::int32_t>(rows.size())) << row.tableName;
            rows[static_cast<std::size_t>(row.layer - 1)] += row.shapeCount;
        }
        EXPECT_EQ(rows, real.numbered);

        const std::string name = numbered.stem().string();
        const std::string destination = dataFilePath("db", name + ".db");
        std::string error;
        ASSERT_TRUE(source->publish(destination, {}, {}, error, nullptr)) << error;
        published[name] = catalog;
    }
    // Failures left nothing behind; every success is one file.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / "db")) {
        files.insert(entry.path().filename().string());
    }
    std::set<std::string> expectedFiles;
    for (const auto& [name, catalog] : published) expectedFiles.insert(name + ".db");
    EXPECT_EQ(files, expectedFiles);

    // A store of its own: the process-wide one keeps the data root of the first test that used it.
    DBIndexStore store;
    store.reload();
    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(store.loadEntries(entries));

    for (const auto& [name, catalog] : published) {
        SCOPED_TRACE(name);
        std::set<std::string> indexed;
        for (const DBIndexEntry& entry : entries) {
            if (entry.Name == name && entry.sourceKind == "db") indexed.insert(entry.tableName);
        }
        std::set<std::string> tables;
        for (const PreparedCatalogRow& row : catalog) tables.insert(row.tableName);
        EXPECT_EQ(indexed, tables);

        const std::filesystem::path file = root.path() / "db" / (name + ".db");
        tvtest::SqliteTestConnection stock(file, SQLITE_OPEN_READWRITE);
        EXPECT_EQ(stock.text("PRAGMA integrity_check"), "ok");
        for (const PreparedCatalogRow& row : catalog) {
            EXPECT_EQ(stock.integer("SELECT COUNT(*) FROM " + row.tableName + " WHERE ST_IsValid(geometry)!=1"), 0);
            SqliteGeometryStore geometryStore(stock.get(), row.tableName, true, true);
            DatabaseRowLoadRequest request;
            request.cellName = row.cellName;
            std::int64_t seen = 0;
            request.consumer = [&](const RenderShapeRecord&) { return ++seen > 0; };
            RenderShapeIndex unused;
            const DatabaseRowLoadResult result = loadDatabaseRows(geometryStore, unused, 4096, request);
            EXPECT_TRUE(isLoadComplete(result)) << row.tableName;
            EXPECT_EQ(result.rowsAccepted, row.shapeCount) << row.tableName;
            EXPECT_EQ(seen, row.shapeCount) << row.tableName;
        }
    }
}

// A real file cut anywhere in the middle is refused as truncated, never
// imported as complete with the shapes before the cut (and an invented box
// from the last, broken line).
TEST(CifRealFiles, AFileCutShortIsRefusedAsTruncated) {
    TV_REQUIRE_REAL_TESTDATA();
    const std::string whole = numberedLayers(tvtest::readFile(tvtest::realTestDataDir() / "cif" / "gas-sensor.cif"));
    tvtest::TempDir dir;
    for (const double fraction : {0.25, 0.5, 0.999}) {
        const std::filesystem::path cut = dir / "cut.cif";
        tvtest::writeFile(cut, whole.substr(0, static_cast<std::size_t>(static_cast<double>(whole.size()) * fraction)));
        std::string failure;
        try {
            importCifToPreparedSource(cut.string(), {});
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure.rfind("CIF 文件不完整（可能被截断）", 0), 0u) << fraction << ": " << failure;
        EXPECT_NE(failure.find(cut.string()), std::string::npos) << fraction;
    }
}
