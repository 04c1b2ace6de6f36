/*
 * Checks the layout of log lines, the shortening of source paths, and how the process-wide logger
 * behaves before and after its file is opened. Layout and path rules are tested by direct calls,
 * and the macro through captured stdout. The start-up sequence is one long ordered script in a
 * child process: it logs before opening, opens the file, tries a second open, then writes from two
 * threads. Its line counts build on each other, so a message added early shifts the later indexes.
 */
#include "utils/Logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

#include "TestSupport.h"
#include "utils/DataPaths.h"

namespace {

// Date, space and time take 10 + 1 + 8 = 19 characters, which is why the tests cut at 19 to drop
// the part that changes.
const std::regex kLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARN|ERROR|UNKNOWN)\] .*$)");

TEST(Logger, FormatsTimeLevelWordAndMessage) {
    struct Case {
        int level;
        const char* word;
    };
    // Levels outside 0 to 3, on either side, get a word of their own instead of being refused.
    for (const Case& c : {Case{0, "DEBUG"}, Case{1, "INFO"}, Case{2, "WARN"}, Case{3, "ERROR"}, Case{7, "UNKNOWN"},
                          Case{-1, "UNKNOWN"}}) {
        const std::string line = Logger::formatLine(c.level, "[db/TvDBUtils:352] createtable failed");
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
        EXPECT_EQ(line.substr(19), std::string(" [") + c.word + "] [db/TvDBUtils:352] createtable failed");
    }
    // The space after the bracket stays even when the message is empty.
    EXPECT_EQ(Logger::formatLine(1, "").substr(19), " [INFO] ");
}

// Only a dot in the last path component starts an extension, so a.b/file is left whole. Leading ./
// and ../ steps are dropped and so is src/ after them, while tests/ is kept.
TEST(Logger, SourcePathDropsTheExtension) {
    EXPECT_EQ(logSourcePath("utils/BaselineProfiler.cpp"), "utils/BaselineProfiler");
    EXPECT_EQ(logSourcePath("db/TvDBUtils.h"), "db/TvDBUtils");
    EXPECT_EQ(logSourcePath("TarveloShapes"), "TarveloShapes");
    EXPECT_EQ(logSourcePath("a.b/file"), "a.b/file");
    // Paths a compiler cache made relative to the build folder.
    EXPECT_EQ(logSourcePath("../src/db/TvDBLib.cpp"), "db/TvDBLib");
    EXPECT_EQ(logSourcePath("../../tests/utils/LoggerTest.cpp"), "tests/utils/LoggerTest");
    EXPECT_EQ(logSourcePath("./platform/os/Process.cpp"), "platform/os/Process");
}

TEST(Logger, MacroPrefixIsThePathInsideTheTree) {
    testing::internal::CaptureStdout();
    TV_LOG(LogLevel::ERROR, "value " << 42);
    // This must stay directly below the macro call, since the expected number is counted back by
    // one from here.
    const int line = __LINE__ - 1;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR] [tests/utils/LoggerTest:" + std::to_string(line) + "] value 42\n"), std::string::npos)
        << out;
}

// The logger is one per process and its first open cannot be undone, so the
// start-up sequence runs in a child process of its own.
TV_CHILD_TEST(LoggerStartUp) {
    tvtest::DataRoot root;

    testing::internal::CaptureStdout();
    // Before any open, level 0 is dropped and level 1 goes to stdout.
    Logger::instance().log(0, "debug before open");
    Logger::instance().log(1, "info before open");
    const std::string early = testing::internal::GetCapturedStdout();
    EXPECT_EQ(early.find("debug before open"), std::string::npos);
    EXPECT_NE(early.find("[INFO] info before open\n"), std::string::npos);

    const std::string logPath = dataFilePath("log", "Tarvelo.log");
    EXPECT_EQ(logPath, root.str() + "/log/Tarvelo.log");
    EXPECT_EQ(Logger::instance().open(logPath, 0), 0);
    Logger::instance().log(0, "debug after open");
    Logger::instance().log(7, "level seven");
    // Level -1 lies below the threshold 0 and is filtered, while 7 passes and is written as
    // UNKNOWN.
    Logger::instance().log(-1, "level minus one");
    Logger::instance().log(2, "");

    // A second open keeps the first file and only applies the level.
    const std::string other = (root.path() / "other.log").string();
    EXPECT_EQ(Logger::instance().open(other, 2), 0);
    Logger::instance().log(1, "info filtered");
    Logger::instance().log(3, "error kept");

    const auto lines = tvtest::readLines(logPath);
    // Four lines remain: debug, level seven, the empty warning and the kept error. Level -1 fell
    // to the first threshold and the info line to the second.
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    EXPECT_EQ(lines[0].substr(19), " [DEBUG] debug after open");
    EXPECT_EQ(lines[1].substr(19), " [UNKNOWN] level seven");
    EXPECT_EQ(lines[2].substr(19), " [WARN] ");
    EXPECT_EQ(lines[3].substr(19), " [ERROR] error kept");
    EXPECT_FALSE(std::filesystem::exists(other));

    // Local time, not UTC: the child runs eight hours east of UTC.
    const std::time_t now = std::time(nullptr) + 8 * 3600;
    std::tm shifted{};
    // Converting an already shifted time as UTC gives the expected local time without relying on
    // the time zone setting under test.
    gmtime_r(&now, &shifted);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H", &shifted);
    // Thirteen characters reach as far as the hour, so minutes and seconds that pass between
    // logging and checking do not matter.
    EXPECT_EQ(lines[3].substr(0, 13), expected);

    // Lines of two threads never mix.
    auto writer = [](char tag) {
        // A long run of a single letter makes a line pieced together from both threads show up at
        // once.
        for (int i = 0; i < 500; ++i) Logger::instance().log(3, std::string(200, tag));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const auto all = tvtest::readLines(logPath);
    // The 4 earlier lines plus 2 * 500 from the threads; a lost or broken line changes the count.
    ASSERT_EQ(all.size(), 1004u);
    for (std::size_t i = 4; i < all.size(); ++i) {
        // 19 characters of time plus the 9 of " [ERROR] " put the message at 28.
        const std::string body = all[i].substr(28);
        ASSERT_TRUE(body == std::string(200, 'a') || body == std::string(200, 'b')) << all[i];
    }
}

TEST(Logger, StartUpSequence) {
    // POSIX zone strings count westward, so CST-8 means eight hours ahead of UTC, matching the
    // shift added in the child.
    tvtest::expectChildPassed(tvtest::runChild("LoggerStartUp", {{"TZ", "CST-8"}}));
}

}  // namespace
