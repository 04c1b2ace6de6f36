// An import into a workspace that cannot take it, run by the coordinator as
// the panel runs it: the task fails with the cause beside the step's own
// text, and the failure reaches the log in one line. The disks are small
// file systems of a child's own mount namespace; without the right to make
// one the cases are skipped.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>

#include "GdsTestWriter.h"
#include "ImportPanelStandIn.h"
#include "TestSupport.h"
#include "spatialite/SpatialiteFixture.h"
#include "workspace/DBIndexStore.h"

namespace importrefusaltest {

namespace fs = std::filesystem;

TV_CHILD_TEST(ImportThroughTheCoordinatorIntoALimitedWorkspace) {
    const std::string mode = std::getenv("TV_MODE");
    tvtest::DataRoot root;
    if (!tvtest::mountPrivateDisk(root.path(), "8m")) {
        std::cout << "no private mount" << std::endl;
        return;
    }
    fs::create_directories(root.path() / "db");
    DBIndexStore().reload();
    std::unique_ptr<tvtest::SqliteTestConnection> holder;
    std::string cause;
    if (mode == "read-only") {
        ASSERT_TRUE(tvtest::remountReadOnly(root.path()));
        cause = "所在磁盘为只读";
    } else if (mode == "full") {
        tvtest::fillDisk(root.path() / "db", 64 * 1024);
        cause = "磁盘已满";
    } else {
        holder = std::make_unique<tvtest::SqliteTestConnection>(root.path() / "db" / "DBIndex.db", SQLITE_OPEN_READWRITE,
                                                                tvtest::SqliteTestConnection::Spatialite::Skip);
        holder->exec("BEGIN IMMEDIATE;");
        cause = "工作区索引正被其他程序占用";
    }
    PanelStandIn panel;
    testing::internal::CaptureStdout();
    const QString id = panel.start(std::getenv("TV_GDS"));
    panel.settle(id);
    const std::string log = testing::internal::GetCapturedStdout();
    const GdsImportTaskSnapshot snapshot = panel.snapshot(id);
    std::cout << log << "refusal: " << snapshot.message.toStdString() << std::endl;
    EXPECT_EQ(snapshot.state, GdsImportTaskState::Failed);
    EXPECT_NE(snapshot.message.toStdString().find(cause), std::string::npos);
    EXPECT_EQ(tvtest::linesHolding(log, cause), 1) << log;
    EXPECT_EQ(tvtest::linesHolding(log, "Import failed: code=import.ingest"), 1) << log;
    EXPECT_FALSE(fs::exists(root.path() / "db" / "chip.db"));
}

TEST(RefusalCauses, AnImportThroughTheCoordinatorNamesTheCauseOnce) {
    tvtest::TempDir source;
    const fs::path gds = source.path() / "chip.gds";
    tvtest::writeGdsFile(gds, tvtest::generatedGdsStream(20000));
    for (const char* mode : {"read-only", "full", "index held"}) {
        SCOPED_TRACE(mode);
        std::map<std::string, std::optional<std::string>> env = {{"TV_MODE", mode}, {"TV_GDS", gds.string()}};
        // SpatiaLite's AddGeometryColumn keeps the text of a write the full
        // disk refused: a leak of the library, not of this code.
        if (std::string(mode) == "full") env["ASAN_OPTIONS"] = "detect_leaks=0";
        const tvtest::ProcessResult child =
            tvtest::runChild("ImportThroughTheCoordinatorIntoALimitedWorkspace", env);
        if (child.output.find("no private mount") != std::string::npos) GTEST_SKIP() << "no right to mount here";
        tvtest::expectChildPassed(child);
    }
}

}  // namespace importrefusaltest
