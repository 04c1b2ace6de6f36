// Publishing a file under a name that must not exist yet: never replaced,
// never copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/os/NoReplaceMove.h"

namespace {

TEST(NoReplaceMove, MovesOntoAFreeNameOnlyAndKeepsBothFilesOtherwise) {
    tvtest::TempDir dir;
    tvtest::writeFile(dir / "a.partial", "new");
    tvtest::writeFile(dir / "a", "old");
    EXPECT_EQ(tv::os::moveFileNoReplace((dir / "a.partial").string(), (dir / "a").string()), EEXIST);
    EXPECT_EQ(tvtest::readFile(dir / "a.partial"), "new");
    EXPECT_EQ(tvtest::readFile(dir / "a"), "old");

    EXPECT_EQ(tv::os::moveFileNoReplace((dir / "a.partial").string(), (dir / "b").string()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.partial"));
    EXPECT_EQ(tvtest::readFile(dir / "b"), "new");
    EXPECT_EQ(tv::os::syncFolder(dir.str()), 0);

    EXPECT_EQ(tv::os::moveFileNoReplace((dir / "missing").string(), (dir / "c").string()), ENOENT);
    EXPECT_EQ(tv::os::syncFolder((dir / "missing").string()), ENOENT);
}

// A write-back goes through the file a slice at a time and tells each one,
// rising to 1; it leaves the file as it was. An empty file is done at once,
// a missing one answers its errno and tells nothing.
TEST(NoReplaceMove, WriteBackTellsEverySliceOfTheFile) {
    tvtest::TempDir dir;
    std::string bytes(5u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    tvtest::writeFile(dir / "staged.db", bytes);
    tvtest::writeFile(dir / "empty.db", "");
    struct Case {
        const char* name;
        int result;
        std::size_t tellsAtLeast;
    };
    const Case cases[] = {{"staged.db", 0, 5}, {"empty.db", 0, 1}, {"missing.db", ENOENT, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> told;
        EXPECT_EQ(tv::os::writeBackFile((dir / c.name).string(), [&](double done) { told.push_back(done); }), c.result);
        EXPECT_GE(told.size(), c.tellsAtLeast);
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        if (c.tellsAtLeast > 0) {
            EXPECT_GT(told.front(), 0.0);
            EXPECT_EQ(told.back(), 1.0);
        } else {
            EXPECT_TRUE(told.empty());
        }
    }
    EXPECT_EQ(tvtest::readFile(dir / "staged.db"), bytes);
}

}  // namespace
