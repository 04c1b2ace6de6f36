/*
 * Pins the exact text of the import log and the rules by which a GDSReader writes to it. Most
 * tests point TARVELO_IMPORT_LOG_FILE at a file in a temporary folder, write through the logging
 * functions or the reader, and read the lines back for comparison. The variable has to be set
 * before the first write, or the line would go to the default path under the current directory.
 * The reader tests set its time fields by hand, so elapsed time and the two-second rule are tested
 * without waiting.
 */
#include "GDS/GdsImportLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "GDS/GDSReader.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

// Runs the body with the current directory moved to folder.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    // In PathRuleAndMissingFolders this object is declared after the TempDir, so the old directory
    // is current again before the temporary folder's own destructor runs.
    ~ScopedCurrentDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST(ImportLog, LineGrammar) {
    tvtest::TempDir dir;
    const fs::path log = dir / "import.log";
    tvtest::ScopedEnv env("TARVELO_IMPORT_LOG_FILE", log.string());
    struct Case {
        std::string stage;
        double percent;
        std::int64_t elapsedMs;
        std::vector<LogField> fields;
        std::string line;
    };
    // Percentages are rounded to two decimals, so 99.999 prints as 100.00. A field with an empty
    // key is left out, while one with an empty value stays as "empty=". Values are written as
    // given: the quotes around a b come from the caller.
    const Case cases[] = {
        {"import.gds.start", 0, 0, {}, "[TvImport] stage=import.gds.start elapsed_ms=0 percent=0.00"},
        {"s", 88, 12, {}, "[TvImport] stage=s elapsed_ms=12 percent=88.00"},
        {"s", 87.5, -3, {}, "[TvImport] stage=s elapsed_ms=-3 percent=87.50"},
        {"s", 33.333, 1, {}, "[TvImport] stage=s elapsed_ms=1 percent=33.33"},
        {"s", 99.999, 1, {}, "[TvImport] stage=s elapsed_ms=1 percent=100.00"},
        {"s", 0.005, 1, {}, "[TvImport] stage=s elapsed_ms=1 percent=0.01"},
        {"import.gds.group.finalize",
         100,
         std::numeric_limits<std::int64_t>::max(),
         {{"topCellName", "TOP"}, {"", "dropped"}, {"empty", ""}, {"shapeCount", "42"}, {"quoted", "\"a b\""}},
         "[TvImport] stage=import.gds.group.finalize elapsed_ms=9223372036854775807 percent=100.00"
         " topCellName=TOP empty= shapeCount=42 quoted=\"a b\""},
    };
    for (const Case& c : cases) writeImportLogLine(c.stage, c.percent, c.elapsedMs, c.fields);
    const std::vector<std::string> lines = tvtest::readLines(log);
    // Ends the test on a wrong count, because the loop below uses the line number as an index into
    // cases.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << "case " << i;
}

TEST(ImportLog, QuotesOnlyBackslashesAndDoubleQuotes) {
    // Each backslash and double quote gains a backslash and the whole is wrapped in quotes, so an
    // empty value still gives two characters. A line break passes through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"}, {"plain", R"("plain")"}, {R"(C:\a "b")", R"("C:\\a \"b\"")"}, {"two\nlines", "\"two\nlines\""}};
    for (const auto& [value, quoted] : cases) EXPECT_EQ(quoteLogValue(value), quoted) << value;
}

TEST(ImportLog, PathRuleAndMissingFolders) {
    tvtest::TempDir dir;
    // The default path hangs on the current directory, so without this move the test would leave a
    // log folder wherever it was started.
    ScopedCurrentDirectory cwd(dir.path());
    {
        tvtest::ScopedEnv unset("TARVELO_IMPORT_LOG_FILE", std::nullopt);
        EXPECT_EQ(importLogPath(), fs::current_path() / "log" / "tarvelo-import.log");
    }
    // An empty variable counts the same as an unset one. The write below also has to create the
    // log folder itself.
    tvtest::ScopedEnv empty("TARVELO_IMPORT_LOG_FILE", "");
    EXPECT_EQ(importLogPath(), fs::current_path() / "log" / "tarvelo-import.log");
    writeImportLogLine("a", 1, 0, {});
    EXPECT_EQ(tvtest::readLines(dir / "log" / "tarvelo-import.log").size(), 1u);

    const fs::path nested = dir / "x" / "y" / "z.log";
    // Neither x nor y exists yet, and the doubled slash must still lead to x/y/z.log.
    tvtest::ScopedEnv set("TARVELO_IMPORT_LOG_FILE", (dir / "x" / "y").string() + "//z.log");
    writeImportLogLine("b", 2, 0, {});
    writeImportLogLine("c", 3, 0, {});
    EXPECT_EQ(tvtest::readLines(nested).size(), 2u) << "folders made, lines appended";

    // A file that cannot be opened drops the line and nothing else happens.
    tvtest::ScopedEnv folder("TARVELO_IMPORT_LOG_FILE", dir.str());
    writeImportLogLine("d", 4, 0, {});
}

TEST(ImportLog, LinesOfConcurrentWritersNeverInterleave) {
    tvtest::TempDir dir;
    tvtest::ScopedEnv env("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    const std::string longValue(4000, 'v');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &longValue] {
            for (int i = 0; i < 100; ++i) writeImportLogLine("t" + std::to_string(t), i, i, {{"v", longValue}});
        });
    }
    for (std::thread& writer : writers) writer.join();
    const std::vector<std::string> lines = tvtest::readLines(dir / "import.log");
    ASSERT_EQ(lines.size(), 400u);
    // The threads may write in any order, so a line is checked for its shape and not for its
    // place.
    for (const std::string& line : lines) {
        ASSERT_EQ(line.rfind("[TvImport] stage=t", 0), 0u) << line.substr(0, 60);
        // The tail must be " v=" (3 characters) plus all 4000 of the value, so text of another
        // writer inside it breaks the match.
        ASSERT_EQ(line.substr(line.size() - longValue.size() - 3), " v=" + longValue);
    }
}

TEST(GDSReaderLog, StageLinesStartWithTheQuotedSourcePath) {
    tvtest::TempDir dir;
    tvtest::ScopedEnv env("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    std::unique_ptr<GDSReader> reader = GDSReader::create(L"/data/a \"b\"\\c.gds", nullptr, {});
    reader->logStage("import.gds.group.start", 0, {{"topCellName", "TOP"}, {"dbName", "chip"}});
    reader->persistenceStarted = true;
    // A start five seconds in the past makes elapsed_ms at least 5000 at once. The line logged
    // before persistenceStarted was set shows 0 instead.
    reader->persistenceStartNs = tv::os::monotonicNanoseconds() - 5'000'000'000;
    reader->logStage("import.gds.start", 0, {});
    const std::vector<std::string> lines = tvtest::readLines(dir / "import.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"([TvImport] stage=import.gds.group.start elapsed_ms=0 percent=0.00)"
                        R"( source_path="/data/a \"b\"\\c.gds" topCellName=TOP dbName=chip)");
    const std::string prefix = "[TvImport] stage=import.gds.start elapsed_ms=";
    ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    EXPECT_GE(std::stoll(lines[1].substr(prefix.size())), 5000) << "elapsed from the persistence start";
}

TEST(GDSReaderLog, ProgressIsThrottledForTheCallbackAndTheLog) {
    struct Case {
        const char* name;
        std::vector<double> reports;
        bool withCallback;
        std::size_t cancelAtPoll;
        std::vector<double> passedOn;
        std::vector<std::string> logged;
    };
    // The callback and the log have separate thresholds. After 40, a step to 40.005 is too small
    // and 39 goes back, so the callback next hears 40.02, while the log still waits for a full
    // percent. With 0.5, 1.0, 1.5, 2.6 the log skips 1.0, only 0.5 above its last line, and takes
    // 1.5 and 2.6. A report of 100 gets through to both even when repeated.
    const Case cases[] = {
        {"small steps and a decrease", {40, 40.005, 39, 40.02}, true, 0, {40, 40.02}, {"40.00"}},
        {"100 twice", {100, 100}, true, 0, {100, 100}, {"100.00", "100.00"}},
        {"a later phase starts low after 100", {50, 100, 3}, true, 0, {50, 100, 3}, {"50.00", "100.00"}},
        {"a full percent logs", {0.5, 1.0, 1.5, 2.6}, true, 0, {0.5, 1.0, 1.5, 2.6}, {"0.50", "1.50", "2.60"}},
        {"the first report always logs", {0}, true, 0, {}, {"0.00"}},
        {"no callback still logs", {10, 20}, false, 0, {}, {"10.00", "20.00"}},
        {"cancelled: nothing at all", {10, 100}, true, 1, {}, {}},
    };
    for (const Case& c : cases) {
        tvtest::TempDir dir;
        tvtest::ScopedEnv env("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
        RecordingProgress progress(c.cancelAtPoll);
        std::unique_ptr<GDSReader> reader = GDSReader::create(L"", c.withCallback ? &progress : nullptr, {});
        for (double percent : c.reports) reader->reportProgress(percent);
        EXPECT_EQ(progress.percents, c.passedOn) << c.name;
        std::vector<std::string> logged;
        // The cancelled case logs nothing, so its file may not exist.
        if (fs::exists(dir / "import.log")) {
            for (const std::string& line : tvtest::readLines(dir / "import.log")) {
                const std::string::size_type at = line.find(" percent=");
                EXPECT_EQ(line.rfind("[TvImport] stage=import.gds.progress elapsed_ms=0 percent=", 0), 0u) << line;
                // " percent=" is 9 characters long, so the number starts at at + 9 and runs to the
                // next space.
                logged.push_back(line.substr(at + 9, line.find(' ', at + 9) - at - 9));
            }
        }
        EXPECT_EQ(logged, c.logged) << c.name;
    }

    // Two seconds since the last line log any change, however small.
    tvtest::TempDir dir;
    tvtest::ScopedEnv env("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    std::unique_ptr<GDSReader> reader = GDSReader::create(L"", nullptr, {});
    reader->reportProgress(50);
    reader->reportProgress(50.1);
    // One nanosecond past the two seconds. The step from 50 to 50.2 is far below a full percent,
    // so time alone lets this line through, whereas 50.1 was held back.
    reader->lastLogTimeNs = tv::os::monotonicNanoseconds() - 2'000'000'001;
    reader->reportProgress(50.2);
    EXPECT_EQ(tvtest::readLines(dir / "import.log").size(), 2u);
    EXPECT_EQ(reader->lastLoggedPercent, 50.2);
}

}  // namespace
