/*
 * Checks how the data root is worked out from the executable's path, how data file paths and their
 * folders are built on that root, and how stems and UTF-8 text are taken from narrow and wide
 * paths. The tests put an executable path of their own in place through a scoped object and ask
 * for the root while that object lives. Link, marker and folder cases use real entries in a
 * temporary directory, while the stem cases are plain text and touch no disk.
 */
#include "utils/DataPaths.h"

#include <gtest/gtest.h>

#include <system_error>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The root is the executable's own folder unless that folder is called App, in any letter case,
// and holds tarvelo.install as a file; then it is the parent. So Inst/App/prog gives Inst, while
// Bare/App/prog stays at Bare/App.
TEST(DataRoot, FollowsTheInstalledCopyRule) {
    tvtest::TempDir dir;
    const fs::path base = dir.path();
    tvtest::writeFile(base / "Inst/App/tarvelo.install", "");
    tvtest::writeFile(base / "Lower/app/tarvelo.install", "");
    tvtest::writeFile(base / "Upper/APP/tarvelo.install", "");
    fs::create_directories(base / "Bare/App");
    fs::create_directories(base / "Dir/App/tarvelo.install");
    tvtest::writeFile(base / "Apps/Apps/tarvelo.install", "");
    tvtest::writeFile(base / "Linked/target", "");
    fs::create_directories(base / "Linked/App");
    fs::create_symlink(base / "Linked/target", base / "Linked/App/tarvelo.install");
    fs::create_directories(base / "Dangling/App");
    // A link may be created to a target that does not exist, so the entry is present in the folder
    // but leads to no file.
    fs::create_symlink(base / "Dangling/none", base / "Dangling/App/tarvelo.install");

    struct Case {
        const char* exe;
        const char* root;
    };
    const Case cases[] = {
        {"Tools/Tarvelo/prog", "Tools/Tarvelo"},
        {"Inst/App/prog", "Inst"},
        {"Lower/app/prog", "Lower"},
        {"Upper/APP/prog", "Upper"},
        {"Bare/App/prog", "Bare/App"},          // no marker
        {"Dir/App/prog", "Dir/App"},            // the marker is a folder
        {"Apps/Apps/prog", "Apps/Apps"},        // not named App
        {"Linked/App/prog", "Linked"},          // status follows the link
        {"Dangling/App/prog", "Dangling/App"},  // link to nothing
    };
    for (const Case& c : cases) {
        // No file called prog is ever created: the rule works on the path text and the marker
        // beside it.
        tvtest::ScopedExecutablePath exe((base / c.exe).string());
        EXPECT_EQ(programDirectory(), (base / c.root).string()) << c.exe;
    }
}

TEST(DataRoot, KeepsWindowsSeparatorsOfTheExecutablePath) {
    tvtest::ScopedExecutablePath exe(R"(C:\Tools\Tarvelo\prog.exe)");
    EXPECT_EQ(programDirectory(), R"(C:\Tools\Tarvelo)");
}

TEST(DataFilePath, CreatesTheFolderOnceAndJoinsWithSlashes) {
    tvtest::DataRoot root;
    const std::string first = dataFilePath("log", "Tarvelo.log");
    EXPECT_EQ(first, root.str() + "/log/Tarvelo.log");
    EXPECT_TRUE(fs::is_directory(root.path() / "log"));
    // The folder exists by now, and that must count as success with the same path returned.
    EXPECT_EQ(dataFilePath("log", "Tarvelo.log"), first);
    EXPECT_EQ(dataFilePath("db", "x.db"), root.str() + "/db/x.db");
    EXPECT_TRUE(fs::is_directory(root.path() / "db"));
}

TEST(DataFilePath, WithoutADataRootGivesARootedPathAndSaysWhy) {
    struct Case {
        std::string exe;
    };
    // Two ways to end up without a root: an empty path, and one of 40001 characters.
    for (const Case& c : {Case{""}, Case{"/" + std::string(40000, 'x')}}) {
        tvtest::ScopedExecutablePath exe(c.exe);
        EXPECT_EQ(programDirectory(), "");
        testing::internal::CaptureStderr();
        // With an empty root the join still runs, so "" + "/db/" + "x.db" is rooted at the file
        // system's top. The caller sees the failure only on stderr.
        EXPECT_EQ(dataFilePath("db", "x.db"), "/db/x.db");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to get program directory\n");
    }
}

// Only the last extension is cut, and a leading dot does not start one. A stream suffix has to go
// before the extension: in x.gds:ads.y the last dot belongs to the stream, so cutting there first
// would leave x.gds:ads instead of x.
TEST(Stems, FollowWindowsNameRules) {
    struct Case {
        const char* path;
        const char* stem;
    };
    const Case cases[] = {
        {"C:/a/b.c.db", "b.c"},
        {"C:/a/", ""},
        {"..", ".."},
        {".", "."},
        {"abc.tar.gz", "abc.tar"},
        {".profile", ".profile"},
        {"name", "name"},
        {R"(C:\Tools\layout.gds)", "layout"},
        {"C:a.txt", "a"},
        {R"(\\server\share\chip.gds)", "chip"},
        {R"(\\server)", ""},
        {"C:", ""},
        {"file.txt:stream", "file"},
        {R"(D:\dir\x.gds:ads.y)", "x"},
        {"/home/user/chip.v2.gds", "chip.v2"},
        {"dir.d/noext", "noext"},
        {"\xE5\x9B\xBE\xE5\xBD\xA2.gds", "\xE5\x9B\xBE\xE5\xBD\xA2"},
    };
    for (const Case& c : cases) EXPECT_EQ(fileStem(c.path), c.stem) << c.path;
}

TEST(Stems, WidePathsBecomeUtf8) {
    EXPECT_EQ(pathStem(L"C:/a/b.c.db"), "b.c");
    EXPECT_EQ(pathStem(L"/x/\u56FE\u5F62.gds"), "\xE5\x9B\xBE\xE5\xBD\xA2");
    EXPECT_EQ(pathToString(L""), "");
    EXPECT_EQ(pathToString(L"/a/\U0001F600"), "/a/\xF0\x9F\x98\x80");
    // Surrogate pairs, as a UTF-16 text would carry them, are joined.
    const std::wstring pair = {L'/', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    // The pair joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the same character as in the
    // check above, so four UTF-8 bytes come out rather than two groups of three.
    EXPECT_EQ(pathToString(pair), "/\xF0\x9F\x98\x80");
    const std::wstring lone = {L'a', static_cast<wchar_t>(0xD800)};
    EXPECT_THROW(pathToString(lone), std::system_error);
    // 0x110000 is one past the last Unicode code point; holding it takes a wchar_t wider than 16
    // bits.
    EXPECT_THROW(pathStem(std::wstring(1, static_cast<wchar_t>(0x110000))), std::system_error);
}

}  // namespace
