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

struct RealCif {
    const char* file;
    std::int64_t rows;    // shape rows of a successful import
    const char* failure;  // "" when the import succeeds
};

// The workbench's dialect, not standard CIF: named layers read as 0,
// "DS#1"/"DS1" are not "DS", and a standard "P x y ..." reads x as the count.
// Commands sharing a line are all read (tut2.f1b puts five boxes after "L").
const RealCif kRealFiles[] = {
    {"gas-sensor.cif", 2356, ""},
    {"npn_array16.cif", 8391, ""},
    {"memslib.cif", 670, ""},
    {"qq.cif", 556, ""},
    {"tut2.f1b.cif", 31, ""},
    {"issue_305.cif", 0, "Invalid CIF geometry"},
    {"lasi.cif", 0, "CIF contains no supported shapes"},
    {"npn_array20.cif", 0, "CIF contains no supported shapes"},
    {"issue_568.cif", 0, "CIF contains no supported shapes"},
    {"PearlRiver_au.cif", 0, "Invalid CIF layer or geometry"},
    {"issue_578.cif", 0, "Invalid CIF layer or geometry"},
    {"gf180mcu_ocd_sram_test.cif", 0, "Invalid CIF layer or geometry"},
    {"ringo_au.cif", 0, "Invalid CIF layer or geometry"},
};

}  // namespace

TEST(CifRealFiles, ImportPublishAndIndex) {
    TV_REQUIRE_REAL_TESTDATA();
    const std::filesystem::path folder = tvtest::realTestDataDir() / "cif";
    tvtest::DataRoot root;
    std::map<std::string, std::vector<PreparedCatalogRow>> published;

    for (const RealCif& real : kRealFiles) {
        SCOPED_TRACE(real.file);
        const std::filesystem::path path = folder / real.file;
        ASSERT_TRUE(std::filesystem::exists(path));
        std::shared_ptr<PreparedSourceImport> source;
        std::string failure;
        try {
            source = importCifToPreparedSource(path.string(), {});
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, real.failure);
        if (!source) continue;

        const std::vector<PreparedCatalogRow> catalog = source->readCatalog();
        std::int64_t rows = 0;
        std::set<std::string> cells;
        for (const PreparedCatalogRow& row : catalog) {
            rows += row.shapeCount;
            cells.insert(row.cellName);
            EXPECT_EQ(row.layer, 0) << row.tableName;
        }
        EXPECT_EQ(rows, real.rows);
        EXPECT_EQ(cells.size(), catalog.size());  // one table per symbol

        const std::string name = path.stem().string();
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
    const std::string whole = tvtest::readFile(tvtest::realTestDataDir() / "cif" / "gas-sensor.cif");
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
