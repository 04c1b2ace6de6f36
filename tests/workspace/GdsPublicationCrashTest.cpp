// A publication killed at any moment leaves a workspace that is consistent
// and can be published into again: the child process publishes, the parent
// kills it with SIGKILL at spread-out moments and looks at what is left.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "PublicationFiles.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

TV_CHILD_TEST(PublishIntoGivenRoot) {
    const fs::path root = std::getenv("TV_PUBLISH_ROOT");
    tvtest::ScopedExecutablePath exe((root / "tarvelo").string());
    FakeStaging staging(root / "db");
    std::cout << "publishing" << std::endl;
    const ImportProgressState state = publishStagedGdsImport(kSource, staging, nullptr, nullptr);
    EXPECT_EQ(state.stage, ImportStage::Completed) << outcomeText(state);
}

void expectConsistent(const fs::path& db) {
    for (const auto& entry : fs::directory_iterator(db)) {
        if (entry.is_regular_file() && entry.path().extension() == ".db") {
            SqliteTestConnection connection(entry.path(), SQLITE_OPEN_READWRITE, kPlain);
            EXPECT_EQ(connection.text("PRAGMA integrity_check;"), "ok") << entry.path();
        }
    }
    for (const auto& entry : fs::directory_iterator(db)) {
        const std::string name = entry.path().filename().string();
        // A journal is SQLite's own record of a transaction cut short, not a
        // leftover of the publication.
        const bool journal = name.size() > 11 && name.substr(name.size() - 11) == ".db-journal";
        const bool allowed = name == ".gds-staging" || name.find(".gds-backup-") != std::string::npos || journal ||
                             (entry.is_regular_file() && entry.path().extension() == ".db");
        EXPECT_TRUE(allowed) << "leftover " << name;
    }
    SqliteTestConnection index(db / "DBIndex.db", SQLITE_OPEN_READONLY, kPlain);
    // Killed before its first store made the table: nothing to check yet.
    if (index.integer("SELECT count(*) FROM sqlite_master WHERE name = 'DBIndex';") == 0) return;
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(index.get(), "SELECT Name FROM DBIndex WHERE sourceKind = 'gds';", -1, &rows, nullptr),
              SQLITE_OK);
    while (sqlite3_step(rows) == SQLITE_ROW) {
        const std::string Name = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
        bool found = fs::exists(db / (Name + ".db"));
        for (const auto& entry : fs::directory_iterator(db)) {
            found = found || entry.path().filename().string().rfind(Name + ".db.gds-backup-", 0) == 0;
        }
        EXPECT_TRUE(found) << "index row of " << Name << " names no file";
    }
    sqlite3_finalize(rows);
}

TEST(GdsPublicationCrash, AKilledPublicationLeavesAConsistentWorkspace) {
    const std::string staged = stagedTemplate().string();
    // Spread over the child's publication, which takes some 80 ms here; the
    // last ones may find it done.
    const int delaysUs[] = {0, 5000, 15000, 30000, 45000, 60000, 70000, 80000, 90000, 120000};
    for (const bool reimport : {false, true}) {
        for (const int delay : delaysUs) {
            SCOPED_TRACE(std::string(reimport ? "re-import" : "first import") + " killed after " +
                         std::to_string(delay) + " us");
            tvtest::TempDir root;
            const fs::path db = root / "db";
            fs::create_directories(db);
            tvtest::ScopedExecutablePath exe((root / "tarvelo").string());
            if (reimport) {
                FakeStaging first(db);
                ASSERT_EQ(publishStagedGdsImport(kSource, first, nullptr, nullptr).stage, ImportStage::Completed);
            }
            const tvtest::ProcessResult child = tvtest::runChildKilled(
                "PublishIntoGivenRoot", {{"TV_PUBLISH_ROOT", root.str()}, {"TV_STAGED_TEMPLATE", staged}},
                "publishing", std::chrono::microseconds(delay));
            ASSERT_NE(child.output.find("publishing"), std::string::npos) << child.output;
            if (child.exitCode != 128 + 9) tvtest::expectChildPassed(child);
            if (fs::exists(db / "DBIndex.db")) expectConsistent(db);
            FakeStaging again(db);
            const ImportProgressState state = publishStagedGdsImport(kSource, again, nullptr, nullptr);
            EXPECT_EQ(state.stage, ImportStage::Completed) << outcomeText(state);
            expectConsistent(db);
        }
    }
}

}  // namespace
