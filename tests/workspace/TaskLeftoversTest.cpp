// What killed work leaves in the "db" folder is settled only while no task
// is live, and only names of exactly the leftover forms are touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "WorkspaceFiles.h"
#include "workspace/TaskLeftovers.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// Every entry below the folder: a file's bytes, a link's target.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Names relative to the folder do not depend on the temporary root, so they compare with
        // literals such as ".gds-staging/notes".
        const std::string name = entry.path().lexically_relative(folder).string();
        // Asked first, because is_regular_file follows links and would record the target's bytes
        // in place of the link.
        if (entry.is_symlink()) {
            out[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            out[name] = tvtest::readFile(entry.path());
        } else {
            out[name] = "folder";
        }
    }
    return out;
}

TEST(TaskLeftovers, ALiveTaskKeepsEverythingAndTheNextSweepSettlesOnlyLeftovers) {
    Workspace ws;
    tvtest::TempDir outside;
    tvtest::writeFile(outside / "kept.db", "outside");
    const std::map<std::string, std::string> made = {
        {"chip.db", "new"},
        {"chip.db.gds-backup-gds_1_2-0", "old"},  // the name holds a whole database: goes
        {"lost.db.gds-backup-gds_1_2-0", "lost"},  // its name is free: given back
        {"r.db.p6-attempt-12-3", "attempt"},
        {"r.db.p6-attempt-12-3-journal", "journal"},
        {"r.db.p6-attempt-x", "not an attempt"},
        {"chip.db.gds-backup-other", "not a backup"},
        {".gds-staging/gds_7_1/target-0.db", "staged"},
        {".gds-staging/notes", "not a task folder"},
    };
    for (const auto& [name, bytes] : made) {
        fs::create_directories(ws.file(name).parent_path());
        tvtest::writeFile(ws.file(name), bytes);
    }
    // The name has the exact form of an attempt, but the entry is a link to a file outside the
    // folder: the sweep must leave both alone.
    fs::create_symlink(outside / "kept.db", ws.file("s.db.p6-attempt-1-1"));
    const std::map<std::string, std::string> before = contents(ws.dbFolder());

    {
        // Held only within this block; its end releases the hold, which lets the second sweep run.
        const LiveTaskHold live;
        ASSERT_TRUE(live.held());
        const LeftoverSweep sweep = sweepTaskLeftovers();
        EXPECT_FALSE(sweep.ran);
        EXPECT_TRUE(sweep.removed.empty() && sweep.restored.empty());
        EXPECT_EQ(contents(ws.dbFolder()), before);
    }

    const LeftoverSweep sweep = sweepTaskLeftovers();
    EXPECT_TRUE(sweep.ran);
    // The list names the database given back, lost.db, and not the backup it came from.
    EXPECT_EQ(sweep.restored, std::vector<std::string>{ws.database("lost").string()});
    EXPECT_TRUE(sweep.kept.empty());
    // The backup of chip.db, the attempt with its journal and the task folder gds_7_1 are gone.
    // The staging root stays because it still holds "notes", and "attempt-x" and "backup-other"
    // stay because no numbers or task id follow the prefix.
    const std::map<std::string, std::string> expected = {
        {"chip.db", "new"},
        {"lost.db", "lost"},
        {"r.db.p6-attempt-x", "not an attempt"},
        {"chip.db.gds-backup-other", "not a backup"},
        {".gds-staging", "folder"},
        {".gds-staging/notes", "not a task folder"},
        {"s.db.p6-attempt-1-1", "-> " + (outside / "kept.db").string()},
    };
    EXPECT_EQ(contents(ws.dbFolder()), expected);
    EXPECT_EQ(tvtest::readFile(outside / "kept.db"), "outside");
}

}  // namespace
