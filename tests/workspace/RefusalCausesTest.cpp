// An import into a workspace that cannot take it is refused with its cause
// beside the step's own text: a read-only disk, a full disk, an index another
// program holds. The disks are small file systems of a child's own mount
// namespace; without the right to make one the cases are skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "gdsii/GdsTestWriter.h"
#include "PublicationFiles.h"
#include "publish/PublishedGds.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

TV_CHILD_TEST(ImportIntoALimitedWorkspace) {
    const fs::path root = std::getenv("TV_ROOT");
    const std::string mode = std::getenv("TV_MODE");
    if (!tvtest::mountPrivateDisk(root, "8m")) {
        std::cout << "no private mount" << std::endl;
        return;
    }
    tvtest::ScopedExecutablePath exe((root / "tarvelo").string());
    fs::create_directories(root / "db");
    DBIndexStore().reload();
    std::unique_ptr<SqliteTestConnection> holder;
    if (mode == "read-only") {
        ASSERT_TRUE(tvtest::remountReadOnly(root));
    } else if (mode == "full") {
        tvtest::fillDisk(root / "db", 64 * 1024);
    } else {
        holder = std::make_unique<SqliteTestConnection>(root / "db" / "DBIndex.db", SQLITE_OPEN_READWRITE, kPlain);
        holder->exec("BEGIN IMMEDIATE;");
    }
    testing::internal::CaptureStdout();
    const tvtest::PublishedGds published = tvtest::publishGds(std::getenv("TV_GDS"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(published.state.stage, ImportStage::Failed);
    const std::string text = published.state.resultText;
    std::cout << log << "refusal: " << text << std::endl;
    const std::string index = (root / "db" / "DBIndex.db").string();
    if (mode == "read-only") {
        EXPECT_EQ(text, "GDS staging task directory is unavailable：所在磁盘为只读（" +
                            (root / "db" / ".gds-staging").string() + "）");
    } else if (mode == "full") {
        EXPECT_NE(text.find("磁盘已满"), std::string::npos) << text;
    } else {
        EXPECT_EQ(text, "DBIndex BEGIN failed: database is locked：工作区索引正被其他程序占用（" + index +
                            "），请关闭占用它的程序后重试");
    }
    EXPECT_FALSE(fs::exists(root / "db" / "chip.db"));
}

TEST(RefusalCauses, AnImportIntoAWorkspaceThatCannotTakeItNamesTheCause) {
    tvtest::TempDir source;
    const fs::path gds = source / "chip.gds";
    tvtest::writeGdsFile(gds, tvtest::generatedGdsStream(20000));
    for (const char* mode : {"read-only", "full", "index held"}) {
        SCOPED_TRACE(mode);
        tvtest::TempDir root;
        std::map<std::string, std::optional<std::string>> env = {
            {"TV_ROOT", root.str()}, {"TV_MODE", mode}, {"TV_GDS", gds.string()}};
        // SpatiaLite's AddGeometryColumn keeps the text of a write the full
        // disk refused: a leak of the library, not of this code.
        if (std::string(mode) == "full") env["ASAN_OPTIONS"] = "detect_leaks=0";
        const tvtest::ProcessResult child = tvtest::runChild("ImportIntoALimitedWorkspace", env);
        if (child.output.find("no private mount") != std::string::npos) GTEST_SKIP() << "no right to mount here";
        tvtest::expectChildPassed(child);
    }
}

}  // namespace
