/*
 * Checks the path questions asked before files are touched: whether a symbolic link lies on the
 * way, whether one path is strictly below another, and whether names collide when case is ignored.
 * Containment comes in a lexical form, which compares the path text, and a canonical form, which
 * resolves links first; the fixture's links make the two disagree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/os/PathSafety.h"

namespace {

namespace fs = std::filesystem;
using tv::os::hasCaseInsensitiveDuplicate;
using tv::os::hasReparsePoint;
using tv::os::isStrictlyInside;
using tv::os::isStrictlyInsideCanonical;

// GoogleTest makes a new fixture object for each test, so each gets its own tree and may add links
// to it without disturbing the others.
class PathSafety : public ::testing::Test {
protected:
    // dir/real/sub, dir/file, dir/link -> dir/real, dir/outside
    void SetUp() override {
        fs::create_directories(dir_ / "real" / "sub");
        fs::create_directories(dir_ / "outside");
        tvtest::writeFile(dir_ / "file", "x");
        fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    }
    tvtest::TempDir dir_;
};

TEST_F(PathSafety, ReparsePointIsAnySymbolicLinkAlongThePath) {
    // Parts that do not exist cannot be links and pass. In the ".." row the walk steps back out of
    // real and must still meet link.
    const struct {
        fs::path path;
        bool expected;
    } cases[] = {
        {dir_ / "real" / "sub", false},
        {dir_ / "real" / "missing" / "deeper", false},
        {dir_ / "file" / "below-a-file", false},  // "not a directory" passes
        {dir_ / "link", true},
        {dir_ / "link" / "sub", true},
        {dir_ / "real" / ".." / "link" / "sub", true},
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasReparsePoint(c.path), c.expected) << c.path;
}

TEST_F(PathSafety, StrictlyInsideComparesNormalComponentsIgnoringCase) {
    // Dots are resolved before comparing: /a/b/../c becomes /a/c and falls outside, /a/x/../b/c
    // becomes /a/b/c and falls inside. Whole components count, so /a/bc is not inside /a/b
    // although the text starts the same.
    const struct {
        fs::path parent;
        fs::path child;
        bool expected;
    } cases[] = {
        {"/a/b", "/a/b/c", true},
        {"/A/b", "/a/B/c/d", true},
        {"/a/b", "/a/b", false},
        {"/a/b", "/a/b/.", false},
        {"/a/b/c", "/a/b", false},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a/b/../c", false},
        {"/a/./b", "/a/x/../b/c", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isStrictlyInside(c.parent, c.child), c.expected) << c.parent << " " << c.child;
    }
    // A relative child is taken from the current folder.
    EXPECT_TRUE(isStrictlyInside(fs::current_path(), "relative/name"));

    // Lexically inside, but the link leads elsewhere.
    fs::create_directory_symlink(dir_ / "real", dir_ / "outside" / "escape");
    // The last part, "x", does not exist, and neither does "new" below; the canonical form has to
    // resolve the existing start of the path and keep the rest.
    EXPECT_TRUE(isStrictlyInside(dir_ / "outside", dir_ / "outside" / "escape" / "x"));
    EXPECT_FALSE(isStrictlyInsideCanonical(dir_ / "outside", dir_ / "outside" / "escape" / "x"));
    EXPECT_TRUE(isStrictlyInsideCanonical(dir_ / "link", dir_ / "real" / "sub" / "new"));
}

TEST(PathSafetyNames, DuplicatesUnderSimpleUpperCasing) {
    // Whole names are compared, so chip and Chip_A do not collide. The literal with \x9F is split
    // before "e", since e is a hex digit and would be read as part of the escape.
    const struct {
        std::vector<std::string> names;
        bool expected;
    } cases[] = {
        {{}, false},
        {{"chip", "Chip_A"}, false},
        {{"chip", "CHIP"}, true},
        {{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"}, true},  // été / ÉTÉ
        {{"stra\xC3\x9F" "e", "STRASSE"}, false},          // no full case folding
        {{"\xFF", "\xFE"}, true},                          // both become U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(hasCaseInsensitiveDuplicate(c.names), c.expected) << ::testing::PrintToString(c.names);
}

}  // namespace
