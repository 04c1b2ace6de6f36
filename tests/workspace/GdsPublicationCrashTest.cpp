// A publication killed at any moment leaves a workspace that is consistent
// and can be published into again: the child process publishes, the parent
// kills it with SIGKILL at spread-out moments and looks at what is left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>

#include "PublicationFiles.h"
#include "platform/os/CrashPoints.h"
#include "spatialite/SqliteAuthorizerFault.h"
#include "workspace/TaskLeftovers.h"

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

// Every row of the index with every column, in key order.
std::string indexRows(const fs::path& index) {
    return indexValue(index,
                      "SELECT ifnull(group_concat(row, ';'), '') FROM (SELECT baseName || '|' || Name || '|' || type || "
                      "'|' || desc || '|' || useWorkArea || '|' || sourceKind || '|' || sourcePath || '|' || "
                      "sourceCellName AS row FROM DBIndex ORDER BY baseName, Name, type);");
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

// Publishes into TV_PUBLISH_ROOT and ends the process at the point named by
// TV_STOP_AT, the way a kill between two system calls would; with
// TV_REFUSE_INDEX_COMMIT the index refuses its COMMIT, so the installation is
// rolled back.
TV_CHILD_TEST(PublishStoppingAtAPoint) {
    const fs::path root = std::getenv("TV_PUBLISH_ROOT");
    const std::string stopAt = std::getenv("TV_STOP_AT");
    tvtest::ScopedExecutablePath exe((root / "tarvelo").string());
    tv::os::setCrashPointHandlerForTesting([stopAt](const char* name) {
        if (stopAt != name) return;
        std::cout << "stopping at " << name << std::endl;
        ::_exit(137);
    });
    std::unique_ptr<tvtest::SqliteAuthorizerFault> fault;
    if (std::getenv("TV_REFUSE_INDEX_COMMIT") != nullptr) {
        fault = std::make_unique<tvtest::SqliteAuthorizerFault>(root / "db" / "DBIndex.db",
                                                                tvtest::SqliteAuthorizerFault::transaction("COMMIT"));
    }
    FakeStaging staging(root / "db");
    publishStagedGdsImport(kSource, staging, nullptr, nullptr);
}

// Every point between the publication's renames, links and commits, in a
// first import, a re-import and a re-import rolled back: after the stop the
// name holds the old or the new database and every file is intact; the next
// start leaves nothing behind and lists the database, and a new publication
// completes.
TEST(GdsPublicationCrash, AStopAtEveryPointBetweenSystemCallsIsRecovered) {
    struct Case {
        bool reimport;
        bool refuseCommit;
        const char* point;
    };
    const Case cases[] = {
        {false, false, "gds publication: before install"},
        {false, false, "gds publication: after install"},
        {false, false, "gds publication: before index commit"},
        {false, false, "gds publication: after index commit"},
        {true, false, "gds publication: before backup link"},
        {true, false, "gds publication: after backup link"},
        {true, false, "durable replace: before rename"},
        {true, false, "durable replace: after rename"},
        {true, false, "gds publication: before index commit"},
        {true, false, "gds publication: after index commit"},
        {true, true, "gds publication: before rollback link"},
        {true, true, "gds publication: before rollback rename"},
        {true, true, "gds publication: after rollback rename"},
    };
    const std::string staged = stagedTemplate().string();
    // The index of a publication that was not stopped: what the list and the
    // cut read once the new database holds the name.
    std::string publishedIndex;
    {
        tvtest::TempDir root;
        fs::create_directories(root / "db");
        tvtest::ScopedExecutablePath exe((root / "tarvelo").string());
        FakeStaging staging(root / "db");
        ASSERT_EQ(publishStagedGdsImport(kSource, staging, nullptr, nullptr).stage, ImportStage::Completed);
        publishedIndex = indexRows(root / "db" / "DBIndex.db");
        ASSERT_NE(publishedIndex.find("|gds|"), std::string::npos) << publishedIndex;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reimport ? "re-import" : "first import") + (c.refuseCommit ? " rolled back" : "") +
                     ", stopped " + c.point);
        tvtest::TempDir root;
        const fs::path db = root / "db";
        fs::create_directories(db);
        tvtest::ScopedExecutablePath exe((root / "tarvelo").string());
        std::string oldBytes;
        if (c.reimport) {
            makeShapeDatabase(db / "chip.db", {"Old_Layer_1"});
            oldBytes = tvtest::readFile(db / "chip.db");
            DBIndexStore().reload();
        }
        std::map<std::string, std::optional<std::string>> env = {
            {"TV_PUBLISH_ROOT", root.str()}, {"TV_STAGED_TEMPLATE", staged}, {"TV_STOP_AT", c.point}};
        if (c.refuseCommit) env["TV_REFUSE_INDEX_COMMIT"] = "1";
        const tvtest::ProcessResult child = tvtest::runChild("PublishStoppingAtAPoint", env);
        ASSERT_EQ(child.exitCode, 137) << child.output;
        ASSERT_NE(child.output.find(std::string("stopping at ") + c.point), std::string::npos) << child.output;

        // The name holds one whole database, old or new.
        if (c.reimport) {
            ASSERT_TRUE(fs::is_regular_file(db / "chip.db"));
        }
        for (const auto& entry : fs::recursive_directory_iterator(db)) {
            if (!entry.is_regular_file() || entry.path().string().find("-journal") != std::string::npos ||
                entry.path().filename() == "index-rows") {
                continue;
            }
            SqliteTestConnection file(entry.path(), SQLITE_OPEN_READWRITE, kPlain);
            EXPECT_EQ(file.text("PRAGMA integrity_check;"), "ok") << entry.path();
        }
        if (fs::exists(db / "chip.db") && c.reimport) {
            const bool old = tvtest::readFile(db / "chip.db") == oldBytes;
            SqliteTestConnection file(db / "chip.db", SQLITE_OPEN_READONLY, kPlain);
            const bool fresh = file.integer("SELECT count(*) FROM sqlite_master WHERE name = 'Orig_Layer_1';") == 1;
            EXPECT_TRUE(old || fresh);
        }

        // The next start: the list's reload settles what the stop left.
        DBIndexStore().reload();
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(db)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        const std::vector<std::string> expected =
            fs::exists(db / "chip.db") ? std::vector<std::string>{"DBIndex.db", "chip.db"} : std::vector<std::string>{"DBIndex.db"};
        EXPECT_EQ(names, expected);
        if (fs::exists(db / "chip.db")) {
            EXPECT_EQ(indexValue(db / "DBIndex.db", "SELECT count(*) FROM DBIndex WHERE Name = 'chip';"), "1");
            // The row describes the database the name holds: the new one as
            // published, the old one as it was.
            SqliteTestConnection file(db / "chip.db", SQLITE_OPEN_READONLY, kPlain);
            if (file.integer("SELECT count(*) FROM sqlite_master WHERE name = 'Orig_Layer_1';") == 1) {
                EXPECT_EQ(indexRows(db / "DBIndex.db"), publishedIndex);
            } else {
                EXPECT_EQ(indexValue(db / "DBIndex.db", "SELECT baseName || '|' || sourceKind FROM DBIndex;"), "Old|db");
            }
        }

        FakeStaging again(db);
        const ImportProgressState state = publishStagedGdsImport(kSource, again, nullptr, nullptr);
        EXPECT_EQ(state.stage, ImportStage::Completed) << outcomeText(state);
        EXPECT_EQ(sweepTaskLeftovers().removed, std::vector<std::string>{});
    }
}

}  // namespace
