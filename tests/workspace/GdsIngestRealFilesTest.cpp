// Every real GDSII file imported the way the program imports it: reader, top
// cells, native layout of the single or first top cell, then the publication
// on the index singleton. The files that build are published and read back by
// the sidecar and cutting roads; the others change neither folder nor index.
// The index rebuilt from the folder afterwards equals what they wrote.
#include <gtest/gtest.h>

#include <algorithm>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "WorkspaceFiles.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"
#include "utils/CuttingInputContract.h"
#include "workspace/GdsPublication.h"
#include "workspace/WorkspaceScan.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

void expectReadableByTheOtherRoads(const fs::path& source, const fs::path& database, const std::string& root) {
    const SidecarSourceProfile profile = readSidecarSourceProfile(database.string());
    EXPECT_TRUE(profile.ok) << profile.message;
    EXPECT_EQ(profile.topCellName, root);
    // issue-1353 has five top cells: the first one's polygons have display
    // ids with gaps, which its database must keep for the projection.
    const SidecarProjection projection = loadSidecarProjection(database.string(), [] { return false; });
    ASSERT_TRUE(projection.ok) << source.filename() << ": " << projection.message;
    EXPECT_TRUE(KLayoutSourceIdentityIndex(projection.document).isValid());

    SqliteTestConnection db(database, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Load);
    sqlite3_stmt* tables = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;", -1,
                                 &tables, nullptr),
              SQLITE_OK);
    int layerTables = 0;
    while (sqlite3_step(tables) == SQLITE_ROW) {
        const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
        std::string base;
        std::int32_t layer = 0;
        if (!parseLayerTableName(table, base, layer)) continue;
        ++layerTables;
        EXPECT_TRUE(validateCuttingInputContract(db.get(), table, root, layer, true)) << table;
    }
    sqlite3_finalize(tables);
    EXPECT_GT(layerTables, 0);
}

TV_CHILD_TEST(IngestEveryRealFile) {
    Workspace ws;
    tvtest::TempDir logDir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logDir / "import.log").string());
    DBIndexStore& store = DBIndexStore::instance();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tvtest::realTestDataDir() / "gds")) {
        if (entry.path().extension() == ".gds") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> published;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::unique_ptr<GDSReader> reader = GDSReader::create(file.wstring().c_str(), nullptr, {});
        reader->buildTopCellPreviewInfo();
        const std::vector<std::string> tops = topCellNames(reader->library);
        ASSERT_FALSE(tops.empty());
        const NativeLayoutResult prepared = reader->prepareNativeLayout("task-1", "coordinator-reader-1", 1, tops.front());
        const std::unique_ptr<PreparedLayoutGeometry> layout = reader->takePreparedNativeLayout();
        const std::vector<std::string> filesBefore = folderNames(ws.dbFolder());
        const std::set<Key> indexBefore = fs::exists(ws.index()) ? indexKeys(ws.index()) : std::set<Key>{};

        const ImportProgressState state = store.publishGdsImport(file.wstring(), *reader, nullptr, nullptr);
        if (prepared.code != 0) {
            EXPECT_EQ(layout, nullptr);
            EXPECT_FALSE(prepared.message.empty());
            EXPECT_EQ(state.stage, ImportStage::Failed);
            EXPECT_EQ(state.resultText, tops.size() == 1 ? prepared.message
                                                         : "multi-top GDS persistence requires an explicit selected root");
            EXPECT_EQ(folderNames(ws.dbFolder()), filesBefore);
            EXPECT_EQ(fs::exists(ws.index()) ? indexKeys(ws.index()) : std::set<Key>{}, indexBefore);
            continue;
        }
        ASSERT_NE(layout, nullptr);
        ASSERT_EQ(state.stage, ImportStage::Completed) << state.resultText;
        EXPECT_EQ(state.detail, "gds publication complete");
        EXPECT_FALSE(fs::exists(ws.dbFolder() / ".gds-staging"));
        const std::string rows = indexValue(ws.index(), "SELECT count(*)||'|'||max(sourceCellName) FROM DBIndex WHERE sourcePath = " +
                                                            sqlQuote(file.string()) + " AND sourceKind = 'gds';");
        EXPECT_EQ(rows, "1|" + tops.front());
        const std::string Name = indexValue(ws.index(), "SELECT Name FROM DBIndex WHERE sourcePath = " + sqlQuote(file.string()) + ";");
        ASSERT_TRUE(fs::exists(ws.database(Name))) << Name;
        published.push_back(file.stem().string());
        std::vector<DBIndexEntry> entries;
        ASSERT_TRUE(store.loadEntries(entries));
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const DBIndexEntry& e) {
                      return e.Name == Name && e.sourceKind == "gds" && e.sourceCellName == tops.front();
                  }),
                  1);
        expectReadableByTheOtherRoads(file, ws.database(Name), tops.front());
    }
    EXPECT_EQ(published, (std::vector<std::string>{"arefs", "arefs_skew", "issue-1353", "issue_568_au", "t11", "t166_au"}));

    // The damaged-index advice followed: the index the start rebuilds from
    // the db folder equals what the publications wrote, row for row
    // (issue_568_au's top cell test_top_cell under the table base Orig too).
    const std::vector<std::string> written = indexRows(ws.index());
    damageIndex(ws.index(), IndexDamage::PagesAfterHeader);
    fs::rename(ws.index(), logDir / "DBIndex.db.damaged");
    DBIndexStore::instance().reload();
    EXPECT_EQ(indexRows(ws.index()), written);
}

TEST(GdsIngestRealFiles, EveryRealFileIsPublishedOrRefusedWithoutAChange) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("IngestEveryRealFile"));
}

}  // namespace
