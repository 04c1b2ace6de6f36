// Publication of a final table as a cut-result database: every outcome of
// the write and the move with what it leaves on disk, the refusals before
// anything is written, the paging of rows, the export grid and the names.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConverterFixture.h"
#include "db/CuttingThreadContext.h"
#include "platform/os/CrashPoints.h"
#include "platform/os/DurableReplace.h"
#include "workspace/DBIndexStore.h"
#include "workspace/TaskLeftovers.h"

namespace {

using namespace convertertest;
namespace fs = std::filesystem;

// Publishes a small hand-made table pub from the shared in-memory copy and compares the returned
// code, the log and the folder afterwards. publishCutResult writes the rows to an attempt file
// beside the target and then moves that file over it, so a failure can strike before, during or
// after the write. The tests steer it through the converter's settings, the fault switches and the
// cancel flag of the thread, which outlive a single call and are therefore set back between cases.
// The last test runs a whole cut in a child process that ends at a named point, then checks what
// the parent finds and repeats the cut.
class PublicationTest : public ConverterTest {
public:
    // The base set-up has to run first, since it opens the source whose connection working()
    // reads. Making pub by hand lets publishCutResult be called alone, without a cut before it.
    void SetUp() override {
        ConverterTest::SetUp();
        runSql(working(),
               "CREATE TABLE pub(id INTEGER PRIMARY KEY, type TEXT, dose REAL, orgID INTEGER, centerX INTEGER,"
               " centerY INTEGER, radius1 INTEGER, radius2 INTEGER, xNum INTEGER, yNum INTEGER, geometry BLOB);");
        converter.setProgressCallback(&recorder);
        converter.setParameters(parameters());
        // A plain pointer to the object the fixture owns. The name below serves twice: as the
        // table to read and as part of the file name that target() expects.
        converter.workingTable = source.get();
        converter.newTableName = "pub";
    }
    // The faults are not held by the converter, so they are cleared here even if an assertion
    // ended the test early; otherwise they would reach the next test.
    void TearDown() override { setDurableReplaceFaultsForTesting({}); }

    // count rectangles of 10 x 10 pm along the bottom sub fields.
    void addRows(int count) {
        // Row i = 301 gets x = (301 % 300) * 10 = 10 and y = (301 / 300) * 20 = 20, so it covers
        // 10 to 20 by 20 to 30. The column number follows x: i = 100 starts at 1000 and gets xNum
        // 1. The constant yNum 0 holds up to 15000 rows, where y would reach 1000. The recursion
        // starts with one row, so a count of 0 still inserts one. Ids are left to SQLite, so a
        // second call adds rows after the first.
        runSql(working(), "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<" +
                              std::to_string(count) +
                              ") INSERT INTO pub(type,dose,orgID,xNum,yNum,geometry) SELECT 'Polygon',1.0,1,"
                              "(i%300)*10/1000,0,BuildMbr((i%300)*10,(i/300)*20,(i%300)*10+10,(i/300)*20+10,3857)"
                              " FROM n;");
    }

    // Matches the marker anywhere in the name, so a journal beside an attempt counts too; a size
    // of 1 means the attempt database alone was left.
    std::vector<std::string> attempts() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(fs::path(target()).parent_path())) {
            if (entry.path().filename().string().find(".p6-attempt-") != std::string::npos) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }
    std::string target() const { return resultPath("pub"); }

    // Hides the base class's converter() factory within this fixture. It is destroyed before the
    // recorder and the source it points to, as those belong to the base.
    TarveloConverter converter;
};

TEST_F(PublicationTest, OutcomesAndWhatTheyLeaveOnDisk) {
    struct Case {
        const char* name;
        bool nullGeometry;
        bool cancel;
        // As the cases use them, the first value makes the move fail and the second keeps the
        // attempt file from being removed.
        DurableReplaceFaults faults;
        int code;
        const char* logged;
        bool attemptLeft;
    };
    // The code depends on the clean-up more than on the first failure: 15 when the attempt was
    // removed, 13 when it stayed, whether the write, a cancel or the move went wrong.
    const std::vector<Case> cases = {
        {"published", false, false, {}, 0, "", false},
        {"writer fails on an empty geometry", true, false, {}, 15,
         "StandardCutResultWriter failed: cut-result row contains empty geometry", false},
        {"writer fails, attempt stays", true, false, {false, true}, 13,
         "StandardCutResultWriter failure leaked attempt database", true},
        // The writer stops on the raised flag; Convert turns the 15 into 36.
        {"cancelled in the write", false, true, {}, 15, "StandardCutResultWriter failed: cancelled", false},
        {"cancelled, attempt stays", false, true, {false, true}, 13,
         "StandardCutResultWriter failure leaked attempt database", true},
        {"move fails", false, false, {true, false}, 15, "Failed to atomically publish cut-result database", false},
        {"move fails, attempt stays", false, false, {true, true}, 13,
         "Atomic publication failure leaked attempt database", true},
    };
    // Takes ids 1 to 3, clear of id 100, which a case adds for its empty geometry.
    addRows(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Plain text stands in for the earlier result, so a failed publication can be checked byte
        // for byte and a successful one must have replaced it to open as a database.
        tvtest::writeFile(target(), "earlier");
        if (c.nullGeometry) runSql(working(), "INSERT INTO pub(id,type,geometry) VALUES(100,'Polygon',NULL);");
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // publishCutResult takes no flag as an argument; the writer finds it through the thread's
        // context.
        ScopedThreadCancelFlag installed(flag);
        // Raises the flag from a progress message, which comes while the rows are being saved, so
        // the cancel lands inside the write and not before it. The lambda refers to this pass's
        // case and flag, so each pass installs its own.
        recorder.onMessage = [&] {
            if (c.cancel) *flag = true;
        };
        setDurableReplaceFaultsForTesting(c.faults);
        testing::internal::CaptureStdout();
        const int code = converter.publishCutResult();
        const std::string log = testing::internal::GetCapturedStdout();
        setDurableReplaceFaultsForTesting({});
        EXPECT_EQ(code, c.code);
        if (*c.logged != '\0') {
            // The leading bracket and space tie the text to the start of the logged message, right
            // after its prefix.
            EXPECT_NE(log.find(std::string("] ") + c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        }
        EXPECT_EQ(attempts().size(), c.attemptLeft ? 1U : 0U);
        // An attempt that could not be removed is also noted in the thread's context under the
        // converter's address, so the file and the mark must appear together.
        EXPECT_EQ(CuttingThreadContext::current().attemptFileMarks.count(&converter), c.attemptLeft ? 1U : 0U);
        if (c.code == 0) {
            tvtest::SqliteTestConnection published(target());
            EXPECT_EQ(runSql(published.get(), "SELECT count(*) FROM pub;"), "3");
        } else {
            EXPECT_EQ(tvtest::readFile(target()), "earlier");
        }
        // The same converter and folder serve the next case, so a left attempt, its mark and the
        // empty row are all taken away here; any of them would change that case's counts or code.
        for (const std::string& left : attempts()) fs::remove(left);
        CuttingThreadContext::current().attemptFileMarks.clear();
        runSql(working(), "DELETE FROM pub WHERE id=100;");
    }
}

TEST_F(PublicationTest, PublishingTwiceReplacesTheFile) {
    addRows(2);
    ASSERT_EQ(converter.publishCutResult(), 0);
    // Adds to the first two rows, so the second file must hold 4. A count of 2 would mean the old
    // file stayed, and 6 that rows were added to it.
    addRows(2);
    ASSERT_EQ(converter.publishCutResult(), 0);
    tvtest::SqliteTestConnection published(target());
    EXPECT_EQ(runSql(published.get(), "SELECT count(*) FROM pub;"), "4");
    EXPECT_TRUE(attempts().empty());
}

TEST_F(PublicationTest, RefusalsBeforeAnythingIsWritten) {
    addRows(2);
    struct Case {
        const char* name;
        std::function<void(PublicationTest&)> setup;
        int code;
    };
    // Code 3 stands for settings that are refused, such as names, a missing working table or the
    // work area; 13 for what the database lacks. The coordinate case starts 10 below the largest
    // 64-bit value, so adding the width of 4000 would overflow.
    const std::vector<Case> cases = {
        {"new name with a hyphen", [](PublicationTest& t) { t.converter.newTableName = "pub-1"; }, 3},
        {"new name with ..", [](PublicationTest& t) { t.converter.newTableName = "pub..x"; }, 3},
        {"no working table", [](PublicationTest& t) { t.converter.workingTable = nullptr; }, 3},
        {"database name with ..",
         [](PublicationTest& t) {
             // The converter keeps only a plain pointer, so the object must live on after this
             // lambda returns and until the publication has run. Static storage does that.
             static std::unique_ptr<TarveloShapes> dotted;
             dotted = std::make_unique<TarveloShapes>("a..b", "chip_L1", t.path);
             t.converter.workingTable = dotted.get();
         },
         3},
        {"work area of width 0", [](PublicationTest& t) { t.converter.parameters.MainFieldWidth = 0; }, 3},
        {"work area past the largest coordinate",
         [](PublicationTest& t) { t.converter.parameters.MainFieldStartX = std::numeric_limits<std::int64_t>::max() - 10; },
         3},
        {"catalog without a row for the source",
         [](PublicationTest& t) {
             runSql(t.working(), "CREATE TABLE tv_graph_tables(tableName TEXT, role TEXT, cellName TEXT);");
         },
         13},
        {"no final table", [](PublicationTest& t) { t.converter.newTableName = "missing"; }, 13},
    };
    // Counts all entries of the folder, which also catches a result or a journal that attempts()
    // would not report.
    const auto before = std::distance(fs::directory_iterator(fs::path(target()).parent_path()), fs::directory_iterator());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets a case change the in-memory copy, as the catalog case does by creating a table,
        // without the next case seeing it.
        runSql(working(), "SAVEPOINT refusal;");
        const TarveloConverter saved;
        c.setup(*this);
        testing::internal::CaptureStdout();
        EXPECT_EQ(converter.publishCutResult(), c.code);
        testing::internal::GetCapturedStdout();
        // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow.
        // It goes through the fixture's source because a case may have set the converter's working
        // table to null.
        runSql(working(), "ROLLBACK TO refusal; RELEASE refusal;");
        converter.workingTable = source.get();
        converter.newTableName = "pub";
        // Puts back the work area too, since two cases write straight into the converter's
        // parameters.
        converter.setParameters(parameters());
        EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(target()).parent_path()), fs::directory_iterator()),
                  before);
    }
}

TEST_F(PublicationTest, RowsGoOverInPagesOf4096WithSaveProgress) {
    // Makes one full page of 4096 rows and a last one of 904, so the second message must say 5000
    // and not 8192.
    addRows(5000);
    ASSERT_EQ(converter.publishCutResult(), 0);
    // The save stage is reported once for the whole table, not once per page.
    EXPECT_EQ(recorder.stages, std::vector<std::uint32_t>{5});
    EXPECT_EQ(recorder.messages,
              (std::vector<std::string>{"正在保存切割结果：4096 / 5000 条", "正在保存切割结果：5000 / 5000 条"}));
    tvtest::SqliteTestConnection published(target());
    // The count together with the lowest and highest id shows that no row was lost or written
    // twice where the pages meet.
    EXPECT_EQ(runSql(published.get(), "SELECT count(*) || ' ' || min(id) || ' ' || max(id) FROM pub;"), "5000 1 5000");
}

TEST(ExportGrid, SizesCountsAndBitNumbers) {
    struct Case {
        const char* name;
        std::int64_t chipX, chipY, mainW, mainH, subW, subH;
        std::int32_t mainMask, subMask;
        CutExportGrid expected;
    };
    // The sub-field counts come from the main field, not the chip: a chip of 7000 with a main
    // field of 4000 gives 4 columns of 1000. A remainder of 1 pm adds no column, so 4001 gives 4,
    // while 4002 gives 5. A size of 0 on either side gives a count of 0 instead of a division by
    // zero. The masks 0xFFFFF, 0xFFFF, 1 and 0 give 20, 16, 1 and 0 bits.
    const std::vector<Case> cases = {
        {"chip size of the task", 7000, 8000, 4000, 3000, 1000, 1000, 0xFFFFF, 0xFFFF,
         {7000, 8000, 2, 3, 10, 20, 4000, 3000, 1000, 1000, 4, 3, 20, 16}},
        {"chip size falls back to the main field; its last picometre is the last sub field's", 0, -1, 4001, 3000,
         1000, 1500, 0xFFFFF, 0xFFFF, {4001, 3000, 2, 3, 10, 20, 4001, 3000, 1000, 1500, 4, 2, 20, 16}},
        {"a remainder wider than a picometre is a sub field", 0, 0, 4002, 3000, 1000, 1000, 0xFFFFF, 0xFFFF,
         {4002, 3000, 2, 3, 10, 20, 4002, 3000, 1000, 1000, 5, 3, 20, 16}},
        {"no sub field, zero masks", 0, 0, 4000, 0, 0, 1000, 0, 1,
         {4000, 0, 2, 3, 10, 20, 4000, 0, 0, 1000, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarveloConverter converter;
        CutParameters p;
        p.MainFieldStartX = 10;
        p.MainFieldStartY = 20;
        p.MainFieldWidth = c.mainW;
        p.MainFieldHeight = c.mainH;
        p.SubFieldWidth = c.subW;
        p.SubFieldHeight = c.subH;
        p.mainBitMask = c.mainMask;
        p.subBitMask = c.subMask;
        converter.setParameters(p);
        // Row 2, column 3 and the starts 10 and 20 all differ, so two swapped fields would show.
        converter.setExportGrid(2, 3, c.chipX, c.chipY);
        const CutExportGrid g = converter.exportGrid();
        // One list per side lets a single check print every field at once; both lists must keep
        // the same order.
        const std::vector<std::int64_t> got = {g.chipSizeX, g.chipSizeY, g.mainRow,  g.mainCol,   g.mainStartX,
                                               g.mainStartY, g.mainSizeX, g.mainSizeY, g.subSizeX, g.subSizeY,
                                               g.numSubX,   g.numSubY,   g.mainBitNum, g.subBitNum};
        const CutExportGrid& e = c.expected;
        const std::vector<std::int64_t> want = {e.chipSizeX, e.chipSizeY, e.mainRow,  e.mainCol,   e.mainStartX,
                                                e.mainStartY, e.mainSizeX, e.mainSizeY, e.subSizeX, e.subSizeY,
                                                e.numSubX,   e.numSubY,   e.mainBitNum, e.subBitNum};
        EXPECT_EQ(got, want);
    }
}

TEST(CutResultNames, PathsAndAttemptNames) {
    tvtest::DataRoot root;
    EXPECT_EQ(cutResultDatabasePath("chip", "L1_cut"), dataFilePath("db", "chip_L1_cut_cut_result.db"));
    // A refused name gives an empty path. Digits may stand inside a table name, as in L1_cut, but
    // not at its start, and a slash would lead out of the folder.
    for (const auto& [database, table] : std::vector<std::pair<std::string, std::string>>{
             {"a..b", "cut"}, {"chip", "cut-1"}, {"chip", "1cut"}, {"", "cut"}, {"chip", ""}, {"a/b", "cut"}}) {
        EXPECT_EQ(cutResultDatabasePath(database, table), "") << database << " " << table;
    }
    std::set<std::string> names;
    // The set drops duplicates, so a size of 1000 means that no two calls for the same target gave
    // the same name.
    for (int i = 0; i < 1000; ++i) names.insert(attemptDatabasePath("/x/r.db"));
    EXPECT_EQ(names.size(), 1000U);
    EXPECT_EQ(names.begin()->rfind("/x/r.db.p6-attempt-", 0), 0U);
}

TEST(DurableReplace, ReplacesAndRemoves) {
    tvtest::TempDir dir;
    const std::string from = (dir / "a").string(), to = (dir / "b").string();
    tvtest::writeFile(from, "new");
    tvtest::writeFile(to, "old");
    EXPECT_TRUE(durableReplaceFile(from, to));
    EXPECT_EQ(tvtest::readFile(to), "new");
    EXPECT_FALSE(fs::exists(from));
    // A failed move must leave the file at the target as it was, which the next check confirms.
    EXPECT_FALSE(durableReplaceFile(from, to)) << "nothing left to move";
    EXPECT_EQ(tvtest::readFile(to), "new");
    EXPECT_TRUE(removeFileCompletely(to));
    EXPECT_FALSE(fs::exists(to));
    EXPECT_TRUE(removeFileCompletely(to)) << "a missing file counts as removed";
    EXPECT_TRUE(removeFileCompletely((dir / "no-folder" / "x").string()));
    fs::create_directory(dir / "folder");
    // A folder is not removed and counts as a failure, unlike a missing file.
    EXPECT_FALSE(removeFileCompletely((dir / "folder").string()));
}

// Cuts chip_L1 of the workspace at TV_CUT_ROOT into "cut" and ends the
// process at the point named by TV_STOP_AT, as a kill between two system
// calls would.
TV_CHILD_TEST(CutStoppingAtAPoint) {
    // The parent test has to set both variables; this body is not meant to run without them.
    const fs::path root = std::getenv("TV_CUT_ROOT");
    const std::string stopAt = std::getenv("TV_STOP_AT");
    tvtest::ScopedExecutablePath exe((root / "tarvelo").string());
    tv::os::setCrashPointHandlerForTesting([stopAt](const char* name) {
        if (stopAt != name) return;
        // The line must be flushed here, because _exit skips destructors and buffered output.
        // Skipping them is the point: no clean-up of the cut may run. The parent looks for both
        // this line and the code 137.
        std::cout << "stopping at " << name << std::endl;
        ::_exit(137);
    });
    TarveloShapes layer("chip", "chip_L1", (root / "db" / "chip.db").string());
    TarveloConverter converter;
    converter.setParameters(ConverterTest::parameters());
    converter.setExportGrid(0, 0, 0, 0);
    // The result is not looked at, since the process should end inside this call. If the point is
    // never reached, the parent sees another exit code and fails.
    converter.convertWithCancelFlag(&layer, "cut", std::make_shared<std::atomic<bool>>(false));
}

// A cut stopped at each point of its publication (the attempt's commit, the
// rename over the result): the result's name holds the earlier or the new
// result, every file is intact, the next start lists it and leaves no
// attempt behind, and the cut runs again.
TEST_F(ConverterTest, ACutStoppedAtEveryPointOfItsPublicationIsRecovered) {
    // These names must match the points in the program exactly; a renamed point would never stop
    // the child.
    const char* const points[] = {"cut result writer: before commit", "cut result writer: after commit",
                                  "durable replace: before rename", "durable replace: after rename"};
    const fs::path db = fs::path(path).parent_path();
    const fs::path result = resultPath("cut");
    for (const bool earlier : {false, true}) {
        for (const char* point : points) {
            SCOPED_TRACE(std::string(earlier ? "over an earlier result" : "first result") + ", stopped " + point);
            // Each pass ends with a successful cut, so its result has to go before the next pass
            // can start without one.
            fs::remove(result);
            std::string earlierBytes;
            if (earlier) {
                auto first = converter(parameters());
                ASSERT_EQ(cut(*first, "cut"), 0);
                earlierBytes = tvtest::readFile(result);
            }
            const tvtest::ProcessResult child =
                tvtest::runChild("CutStoppingAtAPoint", {{"TV_CUT_ROOT", db.parent_path().string()}, {"TV_STOP_AT", point}});
            ASSERT_EQ(child.exitCode, 137) << child.output;
            ASSERT_NE(child.output.find(std::string("stopping at ") + point), std::string::npos) << child.output;

            // Only after the rename does the name lead to the new result. At the three points
            // before it, the name is either missing or still holds the earlier bytes.
            const bool published = std::string(point) == "durable replace: after rename";
            ASSERT_EQ(fs::exists(result), earlier || published);
            if (earlier && !published) {
                EXPECT_EQ(tvtest::readFile(result), earlierBytes);
            }
            for (const auto& entry : fs::directory_iterator(db)) {
                // A journal is not a database itself. The databases are opened for writing so that
                // SQLite can roll back a write the stop left unfinished.
                if (entry.path().string().find("-journal") != std::string::npos) continue;
                tvtest::SqliteTestConnection file(entry.path(), SQLITE_OPEN_READWRITE);
                EXPECT_EQ(file.text("PRAGMA integrity_check;"), "ok") << entry.path();
            }

            // The next start.
            DBIndexStore().reload();
            for (const auto& entry : fs::directory_iterator(db)) {
                EXPECT_EQ(entry.path().filename().string().find(".p6-attempt-"), std::string::npos) << entry.path();
            }
            if (fs::exists(result)) {
                tvtest::SqliteTestConnection index(db / "DBIndex.db", SQLITE_OPEN_READONLY);
                // Earlier passes indexed the same file name, so exactly 1 also shows that listing
                // it again adds no second row.
                EXPECT_EQ(index.integer("SELECT count(*) FROM DBIndex WHERE sourceKind = 'cut_result';"), 1);
                tvtest::SqliteTestConnection file(result, SQLITE_OPEN_READONLY);
                EXPECT_GT(file.integer("SELECT count(*) FROM cut;"), 0);
            }

            auto again = converter(parameters());
            EXPECT_EQ(cut(*again, "cut"), 0);
            // Nothing is left for the sweep to remove, neither from the stopped cut nor from the
            // repeated one.
            EXPECT_TRUE(sweepTaskLeftovers().removed.empty());
        }
    }
}

}  // namespace
