// Publishing a file under a name that must not exist yet: never replaced,
// never copied.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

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

}  // namespace
