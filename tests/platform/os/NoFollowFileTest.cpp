/*
 * Checks a bounded read that accepts only a regular file at the path itself and names the reason
 * for each refusal by a status. Every table row prepares one kind of entry in a folder of its own,
 * reads it with the same limit, and compares both status and bytes.
 */
#include "platform/os/NoFollowFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tv::os::NoFollowReadStatus;

TEST(ReadRegularFileNoFollow, ReadsOnlyARegularFileWithinTheLimit) {
    struct Case {
        const char* name;
        // Creates the entry at target, which does not exist yet; dir is for rows that need a
        // second file beside it. An ASSERT inside leaves only the lambda, so the row's checks
        // still run after it.
        std::function<void(const fs::path& target, const fs::path& dir)> prepare;
        NoFollowReadStatus status;
        std::string bytes;
    };
    // The limit used below is 8 bytes and counts as allowed: 8 bytes come back whole, while 9 give
    // TooLarge with no bytes at all, not the first 8.
    const Case cases[] = {
        {"regular", [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, "abcd"); }, NoFollowReadStatus::Ok,
         "abcd"},
        {"empty", [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, ""); }, NoFollowReadStatus::Ok, ""},
        {"at the limit", [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, std::string(8, 'x')); },
         NoFollowReadStatus::Ok, std::string(8, 'x')},
        {"one byte over", [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, std::string(9, 'x')); },
         NoFollowReadStatus::TooLarge, ""},
        {"missing", [](const fs::path&, const fs::path&) {}, NoFollowReadStatus::Missing, ""},
        {"link to a regular file",
         [](const fs::path& t, const fs::path& d) {
             tvtest::writeFile(d / "real", "abcd");
             // The link leads to a readable file, so following it would give Ok and "abcd"; the
             // expected status shows that the link itself is refused.
             fs::create_symlink(d / "real", t);
         },
         NoFollowReadStatus::SymbolicLink, ""},
        {"dangling link", [](const fs::path& t, const fs::path& d) { fs::create_symlink(d / "none", t); },
         NoFollowReadStatus::SymbolicLink, ""},
        {"folder", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }, NoFollowReadStatus::NotRegular,
         ""},
        {"fifo", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
         NoFollowReadStatus::NotRegular, ""},
    };
    for (const Case& c : cases) {
        // Rows share the name "target", so each needs a new folder.
        tvtest::TempDir dir;
        const fs::path target = dir / "target";
        c.prepare(target, dir.path());
        // In the fifo row nobody writes to the pipe, so a blocking open for reading would hang
        // here.
        const tv::os::NoFollowRead read = tv::os::readRegularFileNoFollow(target.string(), 8);
        EXPECT_EQ(read.status, c.status) << c.name;
        EXPECT_EQ(read.bytes, c.bytes) << c.name;
    }
}

// The missing row above has no entry in an existing folder; here a parent of the path is a regular
// file, a different errno that must give the same status.
TEST(ReadRegularFileNoFollow, PathUnderAFileIsMissing) {
    tvtest::TempDir dir;
    tvtest::writeFile(dir / "file", "x");
    // ENOTDIR: nothing can exist there, which callers treat like an absent file.
    EXPECT_EQ(tv::os::readRegularFileNoFollow((dir / "file" / "child").string(), 8).status,
              NoFollowReadStatus::Missing);
}

}  // namespace
