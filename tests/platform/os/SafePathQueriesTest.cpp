// Path answers of the publication: containment, links on the way, one file
// system; none of them throws.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "platform/os/SafePathQueries.h"

namespace {

namespace fs = std::filesystem;
using tv::os::hasReparsePoint;
using tv::os::isStrictlyInside;
using tv::os::isStrictlyInsideCanonical;

// Covers the overloads chosen by the std::nothrow argument, which answer with a plain bool. No
// path here has to exist, since the comparison works on the text alone.
TEST(SafePathQueries, StrictContainmentComparesFoldedComponents) {
    struct Case {
        const char* parent;
        const char* child;
        bool inside;
    };
    // A trailing separator adds no component: /a/b/ as parent acts like /a/b, and as child it is
    // the parent itself and so not strictly inside. /a/./b/x/../y is reduced to /a/b/y.
    const Case cases[] = {
        {"/a/b", "/a/b/c", true},
        {"/a/b/", "/a/b/c", true},
        {"/A/B", "/a/b/c", true},
        {"/a/b", "/a/b", false},
        {"/a/b", "/a/b/", false},
        {"/a/b/c", "/a/b", false},
        {"/a/b", "/a/bc/d", false},
        {"/a/b", "/a/b/../c", false},
        {"/a/b", "/a/./b/x/../y", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isStrictlyInside(c.parent, c.child, std::nothrow), c.inside) << c.parent << " " << c.child;
    }
}

TEST(SafePathQueries, LinksOnTheWayAreUnsafeAndMissingPartsPass) {
    tvtest::TempDir dir;
    fs::create_directories(dir / "real" / "sub");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_FALSE(hasReparsePoint(dir / "real" / "sub" / "missing" / "deeper", std::nothrow));
    EXPECT_TRUE(hasReparsePoint(dir / "link", std::nothrow));
    EXPECT_TRUE(hasReparsePoint(dir / "link" / "sub" / "missing", std::nothrow));
    EXPECT_FALSE(hasReparsePoint("/", std::nothrow));
    // By its text, link/sub is not below real; once the link is resolved it is real/sub and lies
    // inside. The last check swaps the two sides, as containment holds in one direction only.
    EXPECT_FALSE(isStrictlyInside(dir / "real", dir / "link" / "sub", std::nothrow));
    EXPECT_TRUE(isStrictlyInsideCanonical(dir / "real", dir / "link" / "sub", std::nothrow));
    EXPECT_FALSE(isStrictlyInsideCanonical(dir / "link" / "sub", dir / "real", std::nothrow));
}

TEST(SafePathQueries, VolumesAndSeparators) {
    tvtest::TempDir dir;
    tvtest::writeFile(dir / "file", "x");
    EXPECT_TRUE(tv::os::onSameVolume(dir / "file", dir.path()));
    // A missing path has no file system to compare, so the answer is false even though its folder
    // exists on the right one.
    EXPECT_FALSE(tv::os::onSameVolume(dir / "missing", dir.path()));
    // /proc is a file system of its own, apart from the one that holds the temporary folder.
    EXPECT_FALSE(tv::os::onSameVolume(dir.path(), "/proc/self"));
    EXPECT_TRUE(tv::os::pathsEqualAnySeparator("C:\\data\\db", "C:/data/db"));
    // A backslash on one side matches a doubled slash on the other, so a run of separators counts
    // as one. Case still matters here, unlike in the containment checks.
    EXPECT_TRUE(tv::os::pathsEqualAnySeparator("/data\\db", "/data//db"));
    EXPECT_FALSE(tv::os::pathsEqualAnySeparator("/data/DB", "/data/db"));
}

}  // namespace
