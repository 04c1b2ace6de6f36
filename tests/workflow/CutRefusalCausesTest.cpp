// A cut that cannot run is refused with its cause beside the code, and the
// refusal reaches the log in one line: another cut of the same layer holding
// the source, a workspace on a read-only disk. The read-only disk is a small
// file system of a child's own mount namespace; without the right to make
// one that case is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "CutJobFixture.h"
#include "workflow/CutJobRunner.h"

namespace cutrefusaltest {

using namespace cutjobtest;
namespace fs = std::filesystem;

// The fixture's workspace outside a gtest test, for a child body.
class CutWorkspace : public CutJobTest {
public:
    void TestBody() override {}
};

// run() on a thread of its own, as the panel's pool job runs it; a run that
// does not come back ends the child instead of hanging it.
ConversionResult runOrAbort(CutJobRunner& runner) {
    auto done = std::async(std::launch::async, [&runner] { return runner.run(); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "run did not return";
        std::abort();
    }
    return done.get();
}

SharedCancelFlag freshFlag() { return std::make_shared<std::atomic<bool>>(false); }

// The refusal's own line in the log and its text: one line, naming cause.
void expectLoggedOnce(const std::string& log, const ConversionResult& refused, const std::string& cause) {
    EXPECT_EQ(tvtest::linesHolding(log, cause), 1) << log;
    EXPECT_EQ(tvtest::linesHolding(log, "Cut failed: code=" + std::to_string(refused.errorCode)), 1) << log;
}

TV_CHILD_TEST(CutInALimitedWorkspace) {
    const std::string mode = std::getenv("TV_MODE");
    CutWorkspace ws;
    if (mode == "read-only" && !tvtest::mountPrivateDisk(ws.root.path(), "16m")) {
        std::cout << "no private mount" << std::endl;
        return;
    }
    ws.SetUp();
    const CutTask task = ws.task(1, "Cut_chipLLayer1", true);

    if (mode == "read-only") {
        ASSERT_TRUE(tvtest::remountReadOnly(ws.root.path()));
        CutJobRunner runner({task}, &ws.sink, "chip", freshFlag(), 1);
        testing::internal::CaptureStdout();
        const ConversionResult refused = runOrAbort(runner);
        const std::string log = testing::internal::GetCapturedStdout();
        std::cout << log << "refusal: " << refused.toMessage() << std::endl;
        EXPECT_EQ(refused.errorCode, 15);
        const std::string cause = "切割结果数据库所在目录不可写：" + fs::path(ws.path).parent_path().string();
        EXPECT_EQ(refused.message, cause + "（" + std::generic_category().message(EROFS) + "）。");
        EXPECT_NE(refused.toMessage().find("错误码 15。\n" + cause), std::string::npos);
        expectLoggedOnce(log, refused, cause);
        EXPECT_FALSE(fs::exists(ws.resultPath("Cut_chipLLayer1")));
        return;
    }

    // The first cut holds the file at its sub-field step while a second cut
    // of the same layer is asked for.
    ConversionResult second;
    ConversionResult otherLayer;
    std::string log;
    std::atomic<bool> asked{false};
    ws.sink.onDetail = [&](const std::string& text) {
        if (text.find("正在切割子场图形...") == std::string::npos || asked.exchange(true)) return;
        RecordingSink secondSink;
        CutJobRunner again({task}, &secondSink, "chip", freshFlag(), 1);
        testing::internal::CaptureStdout();
        const auto asking = std::chrono::steady_clock::now();
        second = runOrAbort(again);
        const auto answered = std::chrono::steady_clock::now();
        log = testing::internal::GetCapturedStdout();
        std::cout << "refused after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(answered - asking).count() << " ms"
                  << std::endl;
        CutJobRunner layerTwo({ws.task(2, "Cut_chipLLayer2", true)}, &secondSink, "chip", freshFlag(), 1);
        otherLayer = runOrAbort(layerTwo);
    };
    CutJobRunner first({task}, &ws.sink, "chip", freshFlag(), 1);
    const ConversionResult firstResult = runOrAbort(first);
    std::cout << log << "refusal: " << second.toMessage() << std::endl;
    ASSERT_TRUE(asked.load());
    EXPECT_TRUE(firstResult.succeeded()) << firstResult.toMessage();
    EXPECT_EQ(second.errorCode, 12);
    const std::string cause = "图层 1 的切割已在进行中：" + ws.path;
    EXPECT_EQ(second.message, cause + "。请等待该切割结束后重试。");
    EXPECT_EQ(second.toMessage(),
              "转换失败：失败环节=核心切割；图层 1；目标表 Cut_chipLLayer1；错误码 12。\n" + second.message);
    expectLoggedOnce(log, second, cause);
    EXPECT_EQ(otherLayer.errorCode, 12);
    EXPECT_EQ(otherLayer.message, "同一数据库的另一图层正在切割：" + ws.path + "。请等待该切割结束后重试。");

    // Once the first has ended the layer is free to be cut again.
    ws.sink.onDetail = nullptr;
    CutJobRunner third({task}, &ws.sink, "chip", freshFlag(), 1);
    const ConversionResult thirdResult = runOrAbort(third);
    EXPECT_TRUE(thirdResult.succeeded()) << thirdResult.toMessage();
}

TEST(RefusalCauses, ACutThatCannotRunNamesTheCause) {
    for (const char* mode : {"layer running", "read-only"}) {
        SCOPED_TRACE(mode);
        const tvtest::ProcessResult child = tvtest::runChild("CutInALimitedWorkspace", {{"TV_MODE", mode}});
        if (child.output.find("no private mount") != std::string::npos) GTEST_SKIP() << "no right to mount here";
        tvtest::expectChildPassed(child);
    }
}

}  // namespace cutrefusaltest
