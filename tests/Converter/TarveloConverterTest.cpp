// The converter end to end on a small layer: the step machine in both tones,
// the refusals of its result-code table (each leaving source, file and an
// earlier cut result as they were), a failing, a cancelled and a throwing
// pass, and cutting again under the same name.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ConverterFixture.h"
#include "TestSupport.h"
#include "cutting/CutComparisonContext.h"
#include "db/CuttingThreadContext.h"

namespace {

using namespace convertertest;
namespace fs = std::filesystem;

// State numbers, in order, that the converter should report for one tone. Both tones skip 2, 4 and
// 5. Reverse tone adds 9, 10 and 11 after the sub field step and leaves out 14, the small-circle
// merge, so the lists hold 14 and 12 entries.
std::vector<std::uint32_t> visited(bool reverse) {
    if (reverse) return {0, 1, 3, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17};
    return {0, 1, 3, 6, 7, 8, 12, 13, 14, 15, 16, 17};
}

TEST(ConvertStepName, EveryValue) {
    // The position in this list is the numeric value of the step, so the order must not change:
    // index 8 is CreateTableSubFieldShapes and 17 is Completed. Values 1, 9, 10 and 11 are
    // expected to print as Illegal although the machine does pass through them. Index 18, one past
    // Completed, shows what a value beyond the last step gives.
    const std::vector<std::string> names = {
        "ConvertStep::Start", "ConvertStep::Illegal", "ConvertStep::CreateTableInterSections",
        "ConvertStep::CreateTableIndependent", "ConvertStep::CreateTableMergeGroups",
        "ConvertStep::CreateTableMergedShapes", "ConvertStep::UpdateTableIndependent",
        "ConvertStep::CreateTableMainFieldShapes", "ConvertStep::CreateTableSubFieldShapes", "ConvertStep::Illegal",
        "ConvertStep::Illegal", "ConvertStep::Illegal", "ConvertStep::CreateFinalTable",
        "ConvertStep::TrapezoidalCutting", "ConvertStep::MergeSmallCircleToNewShapes", "ConvertStep::UpdateNewShapes",
        "ConvertStep::UpdateSubFiledNum", "ConvertStep::Completed", "ConvertStep::Illegal"};
    for (std::uint32_t value = 0; value < names.size(); ++value) {
        EXPECT_EQ(convertStepName(static_cast<ConvertStep>(value)), names[value]) << value;
    }
}

// Both tones cut to the same name on the same working copy, so the second pass also shows that a
// published result can be replaced.
TEST_F(ConverterTest, CutsBothTonesThroughEveryStateAndPublishes) {
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse tone" : "normal tone");
        // Without a fresh recorder the reverse pass would see the steps and stages of the normal
        // pass as well, and the single stage 5 expected below would appear twice.
        recorder = Recorder{};
        auto c = converter(parameters(reverse));
        ASSERT_EQ(cut(*c, "cut"), 0);
        EXPECT_EQ(c->currentStep, ConvertStep::Completed);

        // The converter's own reports; the trapezoid pass reports in between.
        std::vector<std::uint32_t> states;
        // The converter reports step N with N * 100 / 17, so step 8 comes with about 47.06. Any
        // other value for a step is progress from within a pass and is dropped. The comparison is
        // exact because both sides are meant to evaluate the same expression, and repeated reports
        // of one step collapse into one entry.
        for (const auto& [step, value] : recorder.steps) {
            if (value == step * 100.0 / 17.0 && (states.empty() || states.back() != step)) states.push_back(step);
        }
        EXPECT_EQ(states, visited(reverse));
        // A cut without a source scope reports stage 5 alone. The scoped cut in the next test
        // reports 1 and 4 before it.
        EXPECT_EQ(recorder.stages, std::vector<std::uint32_t>{5});
        ASSERT_FALSE(recorder.messages.empty());
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(recorder.messages.back().rfind("正在保存切割结果：", 0), 0U);

        const std::string published = resultPath("cut");
        ASSERT_TRUE(fs::exists(published));
        // The published file has to carry enough to trace it to its source: path, table,
        // fingerprint, tone and work area are read back from the file and not from the converter.
        const CutComparisonContext context = loadCutComparisonContext(published, "cut");
        EXPECT_EQ(context.sourceDatabasePath, path);
        EXPECT_EQ(context.sourceTable, "chip_L1");
        EXPECT_EQ(context.sourceFingerprint, sourceFingerprint(working(), "chip_L1"));
        EXPECT_EQ(context.reverseTone, reverse);
        ASSERT_TRUE(context.bounds.has_value());
        EXPECT_EQ(context.bounds->maxX, 3999);

        // Area of the fragments: the source clipped to the work area, or in
        // reverse tone the rest of the work area.
        tvtest::SqliteTestConnection result(published);
        // SQLite's total() gives 0.0 and not NULL when no row matches, so the text can be parsed
        // as a number even for an empty result.
        const double fragments =
            std::stod(runSql(result.get(), "SELECT total(ST_Area(geometry)) FROM cut WHERE type='Polygon';"));
        // The three parts come to 4,000,000 + 1,280,000 + 400,000 = 5,680,000 square units of
        // source inside the work area.
        const double clipped = 2500.0 * 1600 + 1600.0 * 1600 / 2 + 500.0 * 800;
        // Reverse tone fills each whole sub field, to its far edges, where the
        // source does not lie.
        double reverseFill = 0.0;
        // The expected grid is 4 by 4 sub fields of 1000 units. Each contributes 1,000,000 less
        // the source area inside it, so an untouched sub field counts in full. The far edges lie
        // at 4000, although the recorded bounds end at 3999. Summing the intersections row by row
        // is right only while the source polygons do not overlap.
        for (int x = 0; x < 4; ++x) {
            for (int y = 0; y < 4; ++y) {
                const std::string cell = "BuildMbr(" + std::to_string(x * 1000) + "," + std::to_string(y * 1000) + "," +
                                         std::to_string(x * 1000 + 1000) + "," + std::to_string(y * 1000 + 1000) + ",3857)";
                reverseFill += 1000.0 * 1000.0 - std::stod(runSql(working(), "SELECT total(ST_Area(ST_Intersection(geometry," +
                                                                                cell + "))) FROM chip_L1 WHERE type='Polygon';"));
            }
        }
        EXPECT_DOUBLE_EQ(fragments, reverse ? reverseFill : clipped);
        // Counts fragments that have a sub field number outside 0 to 3 or reach beyond the sub
        // field they are numbered for. With xNum 2 a fragment must lie between x 2000 and 3000,
        // and touching either edge is allowed.
        EXPECT_EQ(runSql(result.get(), "SELECT count(*) FROM cut WHERE xNum<0 OR xNum>3 OR yNum<0 OR yNum>3 OR "
                                       "MbrMinX(geometry)<xNum*1000 OR MbrMaxX(geometry)>xNum*1000+1000 OR "
                                       "MbrMinY(geometry)<yNum*1000 OR MbrMaxY(geometry)>yNum*1000+1000;"),
                  "0");
    }
    // The last cut replaced the first; no attempt file stays beside it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(resultPath("cut")).parent_path())) {
        // A leftover attempt file weighs 100, so it cannot make up for a missing file: chip.db
        // with one attempt file gives 101 and not 2.
        files += entry.path().filename().string().find("p6-attempt") != std::string::npos ? 100 : 1;
    }
    EXPECT_EQ(files, 2);  // chip.db and the cut result
}

TEST_F(ConverterTest, ScopedCutReservesTheFileAndReleasesIt) {
    // The scope names the database, a layer index and the cell. Its cell is what the published
    // metadata must give back as sourceCell.
    CutSourceScope scope{"chip", 0, "TOP", {}};
    auto c = converter(parameters(), &scope);
    bool lockedDuringCut = false;
    // The file is probed from inside the cut, at the moment a message arrives. Each message
    // overwrites the flag, so the answer at the last message is the one that counts.
    recorder.onMessage = [&] { lockedDuringCut = !fileWritable(); };
    ASSERT_EQ(cut(*c, "cut"), 0);
    EXPECT_EQ(recorder.stages, (std::vector<std::uint32_t>{1, 4, 5}));
    EXPECT_TRUE(lockedDuringCut);
    EXPECT_TRUE(fileWritable());
    EXPECT_EQ(loadCutComparisonContext(resultPath("cut"), "cut").sourceCell, "TOP");
    // The reservation is tracked in a context of the calling thread, so an entry left here would
    // be seen by the next cut on the same thread.
    EXPECT_TRUE(CuttingThreadContext::current().reservationConnections.empty());
}

// Every row of the published result and its export metadata, blobs in hex.
std::vector<std::string> publishedRows(const std::string& file, const std::string& table) {
    // No spatial functions are needed because the geometry is compared as raw bytes. Read-only
    // access keeps the comparison from changing the file under test.
    tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    // Ordering by id makes two results comparable position by position. The metadata rows follow
    // the shape rows, so a difference in either makes the lists unequal.
    std::vector<std::string> rows = tvtest::rowsAsText(db.get(), "SELECT * FROM " + table + " ORDER BY id;");
    for (std::string& row : tvtest::rowsAsText(db.get(), "SELECT * FROM tv_cut_export_metadata;")) rows.push_back(row);
    return rows;
}

// Under a reservation its job holds, a scoped cut reads the file in a read
// transaction and runs its passes on a private database: it publishes what
// the cut on the shared copy published, in both tones, leaves no table of
// the name in the shared copy and gives the file back.
TEST_F(ConverterTest, CutUnderTheJobsReservationPublishesWhatTheSharedCopyCutDoes) {
    // Each tone is cut twice under one name: first on the shared copy, to obtain the expected
    // rows, then under a write lock held by a separate connection that plays the job.
    CutSourceScope scope{"chip", 0, "TOP", {}};
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse tone" : "normal tone");
        auto shared = converter(parameters(reverse), &scope);
        ASSERT_EQ(cut(*shared, "cut"), 0);
        const std::vector<std::string> expected = publishedRows(resultPath("cut"), "cut");
        // Keeps the later equality from passing on two nearly empty lists.
        ASSERT_GT(expected.size(), 10U);

        sqlite3* job = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &job, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // BEGIN IMMEDIATE takes SQLite's write lock straight away, without waiting for a first
        // write, so the file is reserved before the cut starts.
        ASSERT_EQ(sqlite3_exec(job, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
        auto own = converter(parameters(reverse), &scope);
        // Must come before the cut. Otherwise the converter tries to reserve the file itself,
        // meets the job's lock and fails with 12, as BlockedReservationFailsAtOnce shows.
        own->shareRequestReservation();
        // The code is only kept here and asserted after the job's connection is closed, because a
        // failing ASSERT leaves the test at once and would leave the lock held.
        const int code = cut(*own, "cut");
        sqlite3_exec(job, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(job);
        ASSERT_EQ(code, 0);
        EXPECT_EQ(own->currentStep, ConvertStep::Completed);
        EXPECT_EQ(publishedRows(resultPath("cut"), "cut"), expected);
        // The shared cut ran just before under the same name, so zero means that neither of the
        // two cuts leaves a table or index of that name in the working copy.
        EXPECT_EQ(runSql(working(), "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%cut%' AND name<>'chip_L1';"),
                  "0");
        EXPECT_TRUE(fileWritable());
        EXPECT_TRUE(CuttingThreadContext::current().reservationConnections.empty());
    }
}

// One row of the refusal table. The setup runs before the converter is built and may alter the
// fixture's databases, the parameters, the result name, the scope or the cancel flag; what it
// leaves alone stays valid, so the refusal has a single cause.
struct Refusal {
    const char* name;
    std::function<void(ConverterTest&, CutParameters&, std::string&, std::optional<CutSourceScope>&,
                        SharedCancelFlag&)>
        setup;
    int code;
    const char* logged;  // "" when the refusal logs nothing
};

TEST_F(ConverterTest, RefusalsLeaveSourceFileAndEarlierResult) {
    auto first = converter(parameters());
    ASSERT_EQ(cut(*first, "cut"), 0);
    // The published file is kept as raw bytes, so even a rewrite with equal rows would most likely
    // show up as a change.
    const std::string earlier = tvtest::readFile(resultPath("cut"));
    const std::string fingerprint = sourceFingerprint(working(), "chip_L1");
    // The unscoped cut leaves its table in the working copy, and a refused cut of the same name
    // must not drop or refill it.
    const std::string rowsOfEarlierCut = runSql(working(), "SELECT count(*) FROM cut;");

    using Scope = std::optional<CutSourceScope>;
    const std::vector<Refusal> refusals = {
        {"cancelled before the cut",
         [](ConverterTest&, CutParameters&, std::string&, Scope&, SharedCancelFlag& f) { *f = true; }, 36, ""},
        {"empty name", [](ConverterTest&, CutParameters&, std::string& n, Scope&, SharedCancelFlag&) { n = ""; }, 3, ""},
        {"name with a digit first",
         [](ConverterTest&, CutParameters&, std::string& n, Scope&, SharedCancelFlag&) { n = "1cut"; }, 3, ""},
        {"name with a hyphen",
         [](ConverterTest&, CutParameters&, std::string& n, Scope&, SharedCancelFlag&) { n = "cut-1"; }, 3, ""},
        {"the source's own name in other case",
         [](ConverterTest&, CutParameters&, std::string& n, Scope&, SharedCancelFlag&) { n = "CHIP_l1"; }, 3, ""},
        {"sub field of width 0",
         [](ConverterTest&, CutParameters& p, std::string&, Scope&, SharedCancelFlag&) { p.SubFieldWidth = 0; }, 3, ""},
        {"sub field of height -1",
         [](ConverterTest&, CutParameters& p, std::string&, Scope&, SharedCancelFlag&) { p.SubFieldHeight = -1; }, 3,
         ""},
        {"source that is a cut result",
         [](ConverterTest& t, CutParameters&, std::string&, Scope&, SharedCancelFlag&) {
             // The table is registered as a cut result and also loses its extra column. The next
             // case drops only the column and gets a different message, so this one shows that the
             // registered role decides first.
             runSql(t.working(),
                    "CREATE TABLE tv_graph_tables(tableName TEXT, role TEXT, schemaVersion INTEGER, cellName TEXT,"
                    " layer INTEGER, coordinateUnitPm INTEGER, generation INTEGER, exposureDatabasePath TEXT,"
                    " exposureGeneration INTEGER);"
                    "INSERT INTO tv_graph_tables VALUES('chip_L1','cut_result',3,'TOP',1,1000,1,'/x/chip.db',-1);"
                    "ALTER TABLE chip_L1 DROP COLUMN extra;");
         },
         3, "Cut-result tables cannot be cut again"},
        {"source without extra",
         [](ConverterTest& t, CutParameters&, std::string&, Scope&, SharedCancelFlag&) {
             runSql(t.working(), "ALTER TABLE chip_L1 DROP COLUMN extra;");
         },
         3, "Standard source table role or schema is invalid"},
        {"imported database, GDS tables only in the file",
         [](ConverterTest& t, CutParameters&, std::string&, Scope&, SharedCancelFlag&) {
             // Written through a second connection straight to the file, so the working copy does
             // not have the table. The savepoint cannot undo this, which is why the loop drops
             // GDSCells itself.
             tvtest::SqliteTestConnection(t.path).exec("CREATE TABLE GDSCells(name TEXT);");
         },
         3, "Imported GDS cutting requires an explicit validated standard source scope"},
        {"imported database in the working copy",
         [](ConverterTest& t, CutParameters&, std::string&, Scope&, SharedCancelFlag&) {
             // The counterpart of the case above: the marker table is in the working copy only.
             // Either place is enough for the refusal.
             runSql(t.working(), "CREATE TABLE GDSShapeSources(shapeId INTEGER);");
         },
         3, "Imported GDS cutting requires an explicit validated standard source scope"},
        {"scope for another database",
         [](ConverterTest&, CutParameters&, std::string&, Scope& s, SharedCancelFlag&) {
             // The source in this fixture is called chip, so a scope naming another database must
             // be turned down.
             s = CutSourceScope{"other", 0, "TOP", {}};
         },
         3, ""},
        {"scoped input without a cell",
         [](ConverterTest&, CutParameters&, std::string&, Scope& s, SharedCancelFlag&) {
             s = CutSourceScope{"", 0, "", {}};
         },
         3, "Standard cutting input contract invalid; legacy GDS must be reimported"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        CutParameters p = parameters();
        std::string name = "cut";
        Scope scope;
        SharedCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
        // Wraps the setup's changes to the working copy so that each case starts from the same
        // source. The refused cut therefore runs while this connection has a transaction open.
        runSql(working(), "SAVEPOINT refusal;");
        r.setup(*this, p, name, scope, flag);
        // Without a scope the converter gets a null pointer, which is the plain unscoped cut.
        auto c = converter(p, scope ? &*scope : nullptr);
        // The log goes to standard output. The capture is closed right after the cut, before any
        // check, so that failure messages of the checks are printed normally.
        testing::internal::CaptureStdout();
        const int code = cut(*c, name, flag);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, r.code);
        // The leading bracket and space tie the text to the start of a message in a log line. For
        // a refusal without a text, no line may contain ERROR.
        if (*r.logged != '\0') {
            EXPECT_NE(log.find(std::string("] ") + r.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        }
        EXPECT_EQ(tvtest::readFile(resultPath("cut")), earlier);
        // ROLLBACK TO undoes the changes but keeps the savepoint open; RELEASE then ends it and
        // with it the transaction. The source is compared only afterwards, since some setups alter
        // chip_L1 themselves.
        runSql(working(), "ROLLBACK TO refusal; RELEASE refusal;");
        tvtest::SqliteTestConnection(path).exec("DROP TABLE IF EXISTS GDSCells;");
        EXPECT_EQ(sourceFingerprint(working(), "chip_L1"), fingerprint);
        EXPECT_EQ(runSql(working(), "SELECT count(*) FROM cut;"), rowsOfEarlierCut);
        EXPECT_TRUE(fileWritable());
    }
}

TEST_F(ConverterTest, BlockedReservationFailsAtOnce) {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Another connection holds the write lock for the whole cut, and this converter is not told to
    // share it.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    CutSourceScope scope{"chip", 0, "TOP", {}};
    auto c = converter(parameters(), &scope);
    testing::internal::CaptureStdout();
    // 12 is the result code for a source that cannot be reserved, distinct from 3 for bad input
    // and 36 for a cancelled cut.
    EXPECT_EQ(cut(*c, "cut"), 12);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("] Failed to reserve canonical cutting source"),
              std::string::npos);
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_TRUE(CuttingThreadContext::current().reservationConnections.empty());
    EXPECT_FALSE(fs::exists(resultPath("cut")));
}

TEST_F(ConverterTest, FailingPassStopsTheMachineOneStepOn) {
    // The authorizer makes one pass fail from outside: SQLite refuses to prepare the CREATE TABLE
    // for subfieldshapes_cut and allows everything else. For this action the first argument is the
    // table name.
    sqlite3_set_authorizer(
        working(),
        [](void*, int action, const char* first, const char*, const char*, const char*) {
            return action == SQLITE_CREATE_TABLE && first != nullptr && std::string(first) == "subfieldshapes_cut"
                       ? SQLITE_DENY
                       : SQLITE_OK;
        },
        nullptr);
    auto c = converter(parameters());
    testing::internal::CaptureStdout();
    const int code = cut(*c, "cut");
    const std::string log = testing::internal::GetCapturedStdout();
    // Removed before the checks so that later statements on the working copy are not filtered.
    sqlite3_set_authorizer(working(), nullptr, nullptr);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 36);
    // The machine moves on before it stops: step 8 failed, yet the current step is 12, its
    // successor in normal tone.
    EXPECT_EQ(c->currentStep, ConvertStep::CreateFinalTable);
    ASSERT_GE(recorder.steps.size(), 2U);
    const auto last = recorder.steps.back();
    const auto failing = recorder.steps[recorder.steps.size() - 2];
    // The failing pass still reports its own progress as 100. The converter's report for the next
    // step follows as the last entry, with 12 * 100 / 17, about 70.59.
    EXPECT_EQ(failing, (std::pair<std::uint32_t, double>{8, 100.0}));
    EXPECT_EQ(last.first, 12U);
    EXPECT_DOUBLE_EQ(last.second, 1200.0 / 17.0);
    // The log joins the function name and the step name without a separator, so the expected text
    // has none either.
    EXPECT_NE(log.find("] TarveloConverter::ExecCurrentStepConvertStep::CreateTableSubFieldShapes"), std::string::npos)
        << log;
    EXPECT_NE(log.find("CreateTableSubFieldShapes: pOrgShapes->Name:chip pOrgShapes->tbName:chip_L1 newName:cut End err:" +
                       std::to_string(code)),
              std::string::npos);
    EXPECT_FALSE(fs::exists(resultPath("cut")));
}

TEST_F(ConverterTest, CancelInAPassDropsEveryTableOfTheCut) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    struct Hook {
        std::atomic<bool>* flag;
    } hook{flag.get()};
    // SQLite calls this hook for each row written, so the flag is raised at the first row of
    // subfieldshapes_cut, in the middle of a pass. The callback is a plain function pointer and
    // cannot capture, so the flag travels through the context pointer.
    sqlite3_update_hook(
        working(),
        [](void* context, int, const char*, const char* table, sqlite3_int64) {
            if (std::string(table) == "subfieldshapes_cut") *static_cast<Hook*>(context)->flag = true;
        },
        &hook);
    auto c = converter(parameters());
    const int code = cut(*c, "cut", flag);
    // The hook points to a local variable and must be gone before that variable is.
    sqlite3_update_hook(working(), nullptr, nullptr);
    EXPECT_EQ(code, 36);
    // Autocommit is on only when no transaction is open, so the cancelled cut has not left one
    // behind.
    EXPECT_EQ(sqlite3_get_autocommit(working()), 1);
    EXPECT_EQ(runSql(working(), "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%cut%' AND name<>'chip_L1';"), "0");
    // Geometry columns are registered in a separate table, so dropping the tables is not enough: a
    // stale entry could get in the way of a later cut of the same name.
    EXPECT_EQ(runSql(working(), "SELECT count(*) FROM geometry_columns WHERE f_table_name LIKE '%cut';"), "0");
    EXPECT_FALSE(fs::exists(resultPath("cut")));
    EXPECT_EQ(runSql(working(), "SELECT count(*) FROM chip_L1;"), "4");
}

TEST_F(ConverterTest, CancelWhileWritingPublishesNothing) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The flag is raised by the first message, so the cut gets past its start and has to notice
    // the cancel later.
    recorder.onMessage = [&] { *flag = true; };
    auto c = converter(parameters());
    EXPECT_EQ(cut(*c, "cut", flag), 36);
    EXPECT_FALSE(fs::exists(resultPath("cut")));
    // Only chip.db may remain in the directory, with neither a result nor a partly written file
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(runSql(working(), "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%cut%' AND name<>'chip_L1';"), "0");
}

// A cut cancelled late (its tables made and filled, its rows being
// written) publishes nothing and leaves the copy as it found it: the same
// cut made again publishes what an uncancelled one did, on the shared copy
// and under the job's reservation alike.
TEST_F(ConverterTest, ACutCancelledLateLeavesTheCopyForTheNextCutOfItsName) {
    CutSourceScope scope{"chip", 0, "TOP", {}};
    for (const bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "under the job's reservation" : "on the shared copy");
        sqlite3* job = nullptr;
        // Runs one cut in the mode of this round. The checks inside are EXPECT because ASSERT
        // returns without a value and would not compile in a lambda that returns a code. The job's
        // lock is released before the code is handed back, so the caller may stop on it.
        const auto runCut = [&](SharedCancelFlag flag) {
            auto c = converter(parameters(), &scope);
            if (reserved) {
                EXPECT_EQ(sqlite3_open_v2(path.c_str(), &job, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
                EXPECT_EQ(sqlite3_exec(job, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
                c->shareRequestReservation();
            }
            const int code = cut(*c, "cut", std::move(flag));
            if (reserved) {
                sqlite3_exec(job, "ROLLBACK;", nullptr, nullptr, nullptr);
                sqlite3_close(job);
            }
            return code;
        };
        const std::string tablesOfTheName =
            "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%cut%' AND name<>'chip_L1';";
        ASSERT_EQ(runCut(nullptr), 0);
        const std::vector<std::string> expected = publishedRows(resultPath("cut"), "cut");
        ASSERT_GT(expected.size(), 10U);
        // Removes the good result, so that a file found after the cancelled cut could only come
        // from that cut.
        ASSERT_TRUE(fs::remove(resultPath("cut")));

        auto flag = std::make_shared<std::atomic<bool>>(false);
        recorder.onMessage = [&] { *flag = true; };
        EXPECT_EQ(runCut(flag), 36);
        // The callback refers to a flag that lives for one round only, so it must be cleared
        // before the next round cuts again.
        recorder.onMessage = nullptr;
        EXPECT_FALSE(fs::exists(resultPath("cut")));
        EXPECT_EQ(runSql(working(), tablesOfTheName), "0");
        EXPECT_EQ(runSql(working(), "SELECT count(*) FROM geometry_columns WHERE f_table_name LIKE '%cut';"), "0");
        EXPECT_EQ(sqlite3_get_autocommit(working()), 1);

        ASSERT_EQ(runCut(nullptr), 0);
        // Equality covers the ids and the metadata too, so traces of the cancelled cut, such as
        // shifted numbering, would show.
        EXPECT_EQ(publishedRows(resultPath("cut"), "cut"), expected);
        EXPECT_TRUE(fileWritable());
        ASSERT_TRUE(fs::remove(resultPath("cut")));
    }
}

TEST_F(ConverterTest, PassThatThrowsStillReleasesEverything) {
    // This circle has the text 'wide' in radius1 and is what makes the cut throw: once the row is
    // deleted below, the same cut succeeds.
    runSql(working(), "INSERT INTO chip_L1(type,dose,centerX,centerY,radius1,geometry) VALUES('Circle',1,500,500,'wide',"
                      "GeomFromText('POLYGON((600 500,500 600,400 500,500 400,600 500))',3857));");
    ASSERT_EQ(source->save(), 0);
    auto jobFlag = std::make_shared<std::atomic<bool>>(false);
    auto threadFlag = std::make_shared<std::atomic<bool>>(false);
    // The thread gets a cancel flag of its own, different from the job's, so that the check below
    // can tell whether the cut put the earlier flag back. The one found here is restored at the
    // end for later tests on this thread.
    SharedCancelFlag before = setThreadCancelFlag(threadFlag);
    CutSourceScope scope{"chip", 0, "TOP", {}};
    {
        auto c = converter(parameters(), &scope);
        // The converter is destroyed at the end of this block, so the checks after it cover what
        // is released by unwinding and by its destructor together.
        EXPECT_ANY_THROW(c->convertWithCancelFlag(source.get(), "cut", jobFlag));
    }
    EXPECT_EQ(CuttingThreadContext::current().cancelFlag, threadFlag);
    EXPECT_TRUE(CuttingThreadContext::current().reservationConnections.empty());
    // A callback left in the store could still be called after the converter it reports to is
    // gone.
    EXPECT_EQ(source->store->progressCallback, nullptr);
    EXPECT_TRUE(fileWritable());

    runSql(working(), "DELETE FROM chip_L1 WHERE type='Circle';");
    ASSERT_EQ(source->save(), 0);
    auto again = converter(parameters(), &scope);
    EXPECT_EQ(cut(*again, "cut"), 0);
    restoreThreadCancelFlag(before);
}

// The holder a refused reservation is told: a running cut's mark, by file
// (however the path is spelled) and by table (with SQLite's case folding),
// else another writer when SQLite said busy, else nothing known. Overlapping
// marks of one table hold until the last has gone.
TEST(SourceHolder, MarksOfRunningCutsNameTheHolder) {
    tvtest::TempDir dir;
    const std::string file = (dir.path() / "chip.db").string();
    // The same file with an extra "." in its path, used to show that marks compare the file and
    // not the spelling.
    const std::string spelledOtherwise = (dir.path() / "." / "chip.db").string();
    const std::string otherFile = (dir.path() / "other.db").string();
    tvtest::writeFile(file, "");
    // No mark exists yet, so only the SQLite code decides: busy and locked mean another writer,
    // while a file that cannot be opened says nothing about a holder.
    EXPECT_EQ(sourceHolderOf(file, "chip_Layer_1", SQLITE_BUSY), SourceHolder::AnotherWriter);
    EXPECT_EQ(sourceHolderOf(file, "chip_Layer_1", SQLITE_LOCKED_SHAREDCACHE), SourceHolder::AnotherWriter);
    EXPECT_EQ(sourceHolderOf(file, "chip_Layer_1", SQLITE_CANTOPEN), SourceHolder::None);
    {
        const RunningCutMark running(file, "chip_Layer_1");
        EXPECT_EQ(sourceHolderOf(spelledOtherwise, "CHIP_layer_1", SQLITE_BUSY), SourceHolder::CutOfThisLayer);
        // A mark outranks the SQLite code: the same CANTOPEN gave None before the mark was set.
        EXPECT_EQ(sourceHolderOf(file, "chip_Layer_1", SQLITE_CANTOPEN), SourceHolder::CutOfThisLayer);
        EXPECT_EQ(sourceHolderOf(file, "chip_Layer_2", SQLITE_BUSY), SourceHolder::CutOfAnotherLayer);
        EXPECT_EQ(sourceHolderOf(otherFile, "chip_Layer_1", SQLITE_BUSY), SourceHolder::AnotherWriter);
        { const RunningCutMark overlapping(spelledOtherwise, "chip_Layer_1"); }
        // The overlapping mark has already gone out of scope, and its end must not clear the outer
        // one. Only when that goes too does the answer return to AnotherWriter.
        EXPECT_EQ(sourceHolderOf(file, "chip_Layer_1", SQLITE_BUSY), SourceHolder::CutOfThisLayer);
    }
    EXPECT_EQ(sourceHolderOf(file, "chip_Layer_1", SQLITE_BUSY), SourceHolder::AnotherWriter);
}

}  // namespace
