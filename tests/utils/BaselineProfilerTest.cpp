/*
 * Checks how a timing record becomes one line of text, how the environment switches are parsed,
 * and how lines reach the baseline file and the log. An injected memory probe fixes the one figure
 * that would vary between runs, so whole lines can be compared. The switches keep their first
 * reading for the life of a process, so tests that depend on them run as child processes started
 * with the wanted environment.
 */
#include "utils/BaselineProfiler.h"

#include <gtest/gtest.h>

#include <thread>

#include "TestSupport.h"
#include "platform/os/Process.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"

namespace fs = std::filesystem;

namespace {

// Replaces the process memory probe while it lives, so a formatted line shows the given peak. The
// destructor installs an empty probe, not the previous one, so an inner instance would end the
// effect of an outer one.
class InjectedMemory {
public:
    explicit InjectedMemory(std::uint64_t peak) {
        tv::os::setMemoryCountersProbe([peak] { return tv::os::MemoryCounters{peak, 5000, true}; });
    }
    ~InjectedMemory() { tv::os::setMemoryCountersProbe({}); }
};

TEST(BaselineRecord, FormatsExactly) {
    InjectedMemory memory(123456);
    BaselineRecord empty;
    EXPECT_EQ(BaselineProfiler::formatRecord("open.load.table", 17, empty),
              "[TvBaseline] stage=open.load.table elapsed_ms=17 peak_working_set_bytes=123456");

    // Scope and item are quoted and escaped, while extra fields are written as they stand: the
    // blank in "two words" stays unquoted. Fields follow in the order they were added.
    BaselineRecord full;
    full.scope = R"(db "a"\b)";
    full.item = "layer 1";
    full.count = 42;
    full.addField("rows", std::int64_t{-5});
    full.addField("", std::int64_t{9});  // skipped
    // The largest unsigned 64-bit value; going through a signed type would print -1.
    full.addField("bytes", std::uint64_t{18446744073709551615u});
    full.fields.emplace_back("note", "two words");
    EXPECT_EQ(BaselineProfiler::formatRecord("import.db.save", -1, full),
              "[TvBaseline] stage=import.db.save elapsed_ms=-1 peak_working_set_bytes=123456"
              R"( scope="db \"a\"\\b" item="layer 1" count=42 rows=-5 bytes=18446744073709551615 note=two words)");

    // A count of zero is printed, whereas the untouched count of the empty record above leaves no
    // count at all.
    BaselineRecord zeroCount;
    zeroCount.count = 0;
    EXPECT_EQ(BaselineProfiler::formatRecord("s", 0, zeroCount),
              "[TvBaseline] stage=s elapsed_ms=0 peak_working_set_bytes=123456 count=0");

    // Counters left at their defaults must still give a complete line, with zero in place of the
    // peak.
    tv::os::setMemoryCountersProbe([] { return tv::os::MemoryCounters{}; });
    EXPECT_EQ(BaselineProfiler::formatRecord("s", 1, empty), "[TvBaseline] stage=s elapsed_ms=1 peak_working_set_bytes=0");
    EXPECT_EQ(processPrivateBytes(), 0u);
}

TEST(BaselineRecord, QuotesOnlyBackslashAndDoubleQuote) {
    EXPECT_EQ(BaselineProfiler::quote(""), R"("")");
    EXPECT_EQ(BaselineProfiler::quote(R"(a"b\c d'e)"), R"("a\"b\\c d'e")");
}

// The accepted words match in any letter case, but blanks around them are not trimmed. A null
// value, as for an unset variable, is false.
TEST(EnvironmentSwitches, TruthyWords) {
    struct Case {
        const char* value;
        bool truthy;
    };
    const Case cases[] = {{nullptr, false}, {"", false},    {"1", true},     {"true", true}, {"TRUE", true},
                          {"On", true},     {"yes", true},  {"YeS", true},   {" 1", false},  {"1 ", false},
                          {"0", false},     {"false", false}, {"y", false},  {"enabled", false}, {"2", false}};
    for (const Case& c : cases) EXPECT_EQ(parseTruthy(c.value), c.truthy) << (c.value ? c.value : "(unset)");
}

// Both variables arrive truthy from the parent test, and the incremental switch turns eager
// loading off. The first two calls fix the answers, so changing the environment afterwards must
// not alter them.
TV_CHILD_TEST(SwitchesReadOnce) {
    EXPECT_TRUE(BaselineProfiler::enabled());
    EXPECT_FALSE(eagerTableLoadEnabled());
    ::unsetenv("TARVELO_BASELINE_LOG");
    ::setenv("TARVELO_INCREMENTAL_OPEN", "0", 1);
    EXPECT_TRUE(BaselineProfiler::enabled());
    EXPECT_FALSE(eagerTableLoadEnabled());
}

// The parent passes " 1", which is not truthy because of its blank. Setting a proper "1" after the
// first call comes too late.
TV_CHILD_TEST(SwitchesDefault) {
    EXPECT_FALSE(BaselineProfiler::enabled());
    EXPECT_TRUE(eagerTableLoadEnabled());
    ::setenv("TARVELO_BASELINE_LOG", "1", 1);
    EXPECT_FALSE(BaselineProfiler::enabled());
}

TEST(EnvironmentSwitches, AreReadOncePerProcess) {
    tvtest::expectChildPassed(
        tvtest::runChild("SwitchesReadOnce", {{"TARVELO_BASELINE_LOG", "On"}, {"TARVELO_INCREMENTAL_OPEN", "yes"}}));
    tvtest::expectChildPassed(
        tvtest::runChild("SwitchesDefault", {{"TARVELO_BASELINE_LOG", " 1"}, {"TARVELO_INCREMENTAL_OPEN", std::nullopt}}));
}

TEST(BaselineFile, IsCreatedInMissingFoldersAndTakesWholeLines) {
    tvtest::TempDir dir;
    const fs::path file = dir.path() / "a" / "b" / "c" / "baseline.log";
    tvtest::ScopedEnv env("TARVELO_BASELINE_LOG_FILE", file.string());
    BaselineProfiler::appendToFile("first line");

    auto writer = [](char tag) {
        for (int i = 0; i < 200; ++i) BaselineProfiler::appendToFile(std::string(300, tag));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    // One first line plus 2 * 200 from the threads makes 401. The order of the two writers is left
    // open; a line mixing both letters or cut short fails.
    const auto lines = tvtest::readLines(file);
    ASSERT_EQ(lines.size(), 401u);
    EXPECT_EQ(lines[0], "first line");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i] == std::string(300, 'a') || lines[i] == std::string(300, 'b')) << i;
    }
}

TEST(BaselineFile, DefaultsToTheLogFolderBesideTheExecutable) {
    tvtest::TempDir dir;
    tvtest::writeFile(dir.path() / "Inst/App/tarvelo.install", "");
    tvtest::ScopedExecutablePath exe((dir.path() / "Inst/App/prog").string());
    // An installed copy writes beside the executable, not under the data root.
    EXPECT_EQ(BaselineProfiler::logDirectory(), dir.path() / "Inst/App/log");
    tvtest::ScopedEnv env("TARVELO_BASELINE_LOG_FILE", "");
    BaselineProfiler::appendToFile("line");
    EXPECT_EQ(tvtest::readLines(dir.path() / "Inst/App/log/tarvelo-baseline.log"), std::vector<std::string>{"line"});

    // A folder name of 300 characters is beyond the usual 255-byte limit of Linux file systems;
    // the log folder then falls back to the working directory.
    tvtest::ScopedExecutablePath tooLong("/" + std::string(300, 'x') + "/prog");
    EXPECT_EQ(BaselineProfiler::logDirectory(), fs::current_path() / "log");
}

// Start-up opens the log under the data root; with the switch on, every record
// reaches both the log and the baseline file.
TV_CHILD_TEST(BaselineStartUp) {
    // The data root must exist before the logger opens, because dataFilePath resolves the log's
    // place under it.
    tvtest::DataRoot root;
    Logger::instance().open(dataFilePath("log", "Tarvelo.log"), 0);
    InjectedMemory memory(777);
    BaselineRecord record;
    record.scope = "chip";
    record.addField("rows", std::int64_t{3});
    BaselineProfiler::record("open.load.table", 12, record);
    BaselineProfiler::recordIf(false, "never.written", 1, record);
    BaselineProfiler::recordIf(true, "open.load.layer", 2);

    const std::string first =
        "[TvBaseline] stage=open.load.table elapsed_ms=12 peak_working_set_bytes=777 scope=\"chip\" rows=3";
    const std::string second = "[TvBaseline] stage=open.load.layer elapsed_ms=2 peak_working_set_bytes=777";
    const auto baseline = tvtest::readLines(std::getenv("TARVELO_BASELINE_LOG_FILE"));
    EXPECT_EQ(baseline, (std::vector<std::string>{first, second}));
    const auto log = tvtest::readLines(root.path() / "log" / "Tarvelo.log");
    ASSERT_EQ(log.size(), 2u);
    // The logger puts its own prefix before the record, so the record is compared with the end of
    // the line.
    EXPECT_NE(log[0].find(" [INFO] [utils/BaselineProfiler:"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].substr(log[0].size() - first.size()), first);
    EXPECT_EQ(log[1].substr(log[1].size() - second.size()), second);
}

TEST(BaselineProfiler, WritesToTheLogAndTheBaselineFileWhenOn) {
    tvtest::TempDir dir;
    const std::string file = (dir.path() / "nested" / "base.log").string();
    tvtest::expectChildPassed(
        tvtest::runChild("BaselineStartUp", {{"TARVELO_BASELINE_LOG", "1"}, {"TARVELO_BASELINE_LOG_FILE", file}}));
}

}  // namespace
