// The cut job runner over a three-layer database: the overall percent from
// the registered callbacks, the run table of results (each with what the
// sink saw), cancellation while waiting for the scope and during a cut, and
// bad input that must come back as a result, never as an exception.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CutJobFixture.h"
#include "spatialite/SpatialiteFixture.h"
#include "db/SpatialMetaDataTemplate.h"
#include "db/TvDBUtils.h"
#include "db/CuttingThreadContext.h"
#include "db/SqliteConnectionLease.h"
#include "workflow/CutJobRunner.h"

namespace {

using namespace cutjobtest;
namespace fs = std::filesystem;

constexpr auto kWatchdog = std::chrono::seconds(60);

SharedCancelFlag newFlag() { return std::make_shared<std::atomic<bool>>(false); }

void expectResult(const ConversionResult& r, int stage, int code, std::int64_t layer, const std::string& target) {
    EXPECT_EQ(r.failedStage, stage);
    EXPECT_EQ(r.errorCode, code);
    EXPECT_EQ(r.layer, layer);
    EXPECT_EQ(r.targetTable, target);
}

// Runs run() on a thread of its own, as the panel's pool job does, and fails
// the test instead of hanging when it does not come back.
ConversionResult runGuarded(CutJobRunner& runner) {
    auto done = std::async(std::launch::async, [&runner] { return runner.run(); });
    if (done.wait_for(kWatchdog) != std::future_status::ready) {
        ADD_FAILURE() << "run did not return";
        std::abort();
    }
    return done.get();
}

// ---------------------------------------------------------------------------
// The overall percent and the detail texts.

TEST(CutStepText, TableAndUnknownStep) {
    EXPECT_EQ(cutStepText(0), "正在初始化切割...");
    EXPECT_EQ(cutStepText(8), "正在切割子场图形...");
    EXPECT_EQ(cutStepText(11), "正在执行子场黑白翻转...");
    EXPECT_EQ(cutStepText(17), "正在整理切割结果，准备保存...");
    EXPECT_EQ(cutStepText(18), "正在处理切割图形...");
    EXPECT_EQ(cutStepText(0xFFFFFFFFu), "正在处理切割图形...");
}

TEST(CutJobProgress, MeanOfRegisteredTasksRisingOnly) {
    RecordingSink sink;
    CutJobRunner runner({}, &sink, "chip", newFlag(), 1);
    {
        auto a = runner.registerCallback("a\n");
        auto b = runner.registerCallback("b\n");
        a->progress(1, 40.0);
        b->progress(1, 60.0);
        EXPECT_DOUBLE_EQ(sink.percents().back(), 50.0);
        a->progress(1, 10.0);  // the mean falls to 35: nothing
        EXPECT_EQ(sink.percents().size(), 2U);
    }
    RecordingSink three;
    CutJobRunner second({}, &three, "chip", newFlag(), 1);
    auto a = second.registerCallback("a\n");
    auto b = second.registerCallback("b\n");
    auto c = second.registerCallback("c\n");
    c->progress(0, 0.0);  // a mean of 0 is no rise
    a->progress(1, 40.0);
    b->progress(1, 60.0);
    ASSERT_EQ(three.percents().size(), 2U);
    EXPECT_NEAR(three.percents().back(), 33.333, 0.001);
    a->progress(1, 40.02);  // a rise of 0.0067
    EXPECT_EQ(three.percents().size(), 2U);
    a->progress(1, 40.03);  // 0.01 since the last report
    EXPECT_EQ(three.percents().size(), 3U);
}

TEST(CutJobProgress, CappedAt99UntilRunEnds) {
    RecordingSink sink;
    CutJobRunner runner({}, &sink, "chip", newFlag(), 1);
    auto only = runner.registerCallback("a\n");
    only->progress(16, 99.7);
    only->progress(17, 100.0);
    EXPECT_EQ(sink.percents(), (std::vector<double>{99.0}));
}

TEST(CutJobProgress, UnregisteredCallbackKeepsOnlyItsDetails) {
    RecordingSink sink;
    CutJobRunner runner({}, &sink, "chip", newFlag(), 1);
    auto registered = runner.registerCallback("图层 3 · Cut_chipLLayer3\n");
    registered->stage(4);
    registered->progress(8, 10.0);
    registered->progress(8, 20.0);  // same step: no second detail
    registered->progress(42, 30.0);
    EXPECT_EQ(sink.stages(), (std::vector<int>{4}));
    EXPECT_EQ(sink.details(), (std::vector<std::string>{"图层 3 · Cut_chipLLayer3\n正在切割子场图形...",
                                                        "图层 3 · Cut_chipLLayer3\n正在处理切割图形..."}));

    auto loose = std::make_shared<ConverterCallBack>("图层 4 · t\n", &runner);  // never registered
    loose->stage(5);
    loose->progress(0, 90.0);
    EXPECT_EQ(sink.stages(), (std::vector<int>{4}));
    EXPECT_DOUBLE_EQ(sink.percents().back(), 30.0);
    EXPECT_EQ(sink.details().back(), "图层 4 · t\n正在初始化切割...");

    registered.reset();  // its last owner lets go: unregistered
    EXPECT_TRUE(runner.registeredCallbacks.empty());
}

TEST(CutJobProgress, SinkMayCallBackIntoTheRunner) {
    RecordingSink sink;
    CutJobRunner runner({}, &sink, "chip", newFlag(), 1);
    auto a = runner.registerCallback("a\n");
    // A sink that reports into a registered callback would deadlock if it
    // were called under the runner's lock.
    sink.onPercent = [&](double) {
        a->stage(9);
        runner.registerCallback("late\n");
    };
    auto done = std::async(std::launch::async, [&] { a->progress(3, 50.0); });
    ASSERT_EQ(done.wait_for(kWatchdog), std::future_status::ready);
    EXPECT_EQ(sink.stages(), (std::vector<int>{9}));
}

// ---------------------------------------------------------------------------
// run

TEST_F(CutJobTest, EmptyListSucceedsWithoutTheCopy) {
    CutJobRunner runner({}, &sink, "chip", newFlag());
    const ConversionResult r = runGuarded(runner);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.toMessage(), "切割完成！可右键切割结果数据库导出 EDB。");
    EXPECT_EQ(sink.percents(), (std::vector<double>{100.0}));
    EXPECT_TRUE(sink.stages().empty());
    EXPECT_FALSE(copyLoaded(path));
}

TEST_F(CutJobTest, TwoUnboundTasksCutInParallelAndReport) {
    CutJobRunner runner({task(1, "Cut_chipLLayer1"), task(2, "Cut_chipLLayer2")}, &sink, "chip", newFlag());
    EXPECT_GE(runner.threadCount(), 1U);
    const ConversionResult r = runGuarded(runner);
    EXPECT_TRUE(r.succeeded()) << r.toMessage();
    EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer1")));
    EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer2")));
    const std::vector<double> percents = sink.percents();
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100.0);
    // Two workers may send their reports in either order once the lock is
    // gone; only the cap holds across threads.
    for (std::size_t i = 0; i + 1 < percents.size(); ++i) EXPECT_LE(percents[i], 99.0);
    EXPECT_EQ(sink.stages().front(), 0);
    EXPECT_TRUE(sink.sawDetail("图层 1 · Cut_chipLLayer1\n正在初始化切割..."));
    EXPECT_TRUE(sink.sawDetail("图层 2 · Cut_chipLLayer2\n正在切割子场图形..."));
    EXPECT_TRUE(sink.sawDetail("图层 2 · Cut_chipLLayer2\n正在整理切割结果，准备保存..."));
    EXPECT_FALSE(copyLoaded(path));
}

TEST_F(CutJobTest, FlagRaisedBeforeRun) {
    auto flag = newFlag();
    *flag = true;
    CutJobRunner runner({task(1, "Cut_chipLLayer1")}, &sink, "chip", flag);
    expectResult(runGuarded(runner), 1, 36, -1, "");
    EXPECT_TRUE(sink.stages().empty());
    EXPECT_TRUE(sink.percents().empty());
    EXPECT_FALSE(copyLoaded(path));
    EXPECT_FALSE(fs::exists(resultPath("Cut_chipLLayer1")));
}

TEST_F(CutJobTest, TasksNamingDifferentFilesFailBeforeAnyTaskRuns) {
    CutTask other = task(2, "Cut_chipLLayer2");
    other.databasePath = dataFilePath("db", "other.db");
    CutTask same = task(3, "Cut_chipLLayer3");
    same.databasePath = root.str() + "/db/../db/./chip.db";  // one file, spelled otherwise
    CutJobRunner runner({task(1, "Cut_chipLLayer1"), same, other}, &sink, "chip", newFlag());
    expectResult(runGuarded(runner), 1, 3, 2, "Cut_chipLLayer2");
    EXPECT_TRUE(sink.stages().empty());
    EXPECT_TRUE(sink.details().empty());
    EXPECT_FALSE(copyLoaded(path));
    EXPECT_FALSE(fs::exists(resultPath("Cut_chipLLayer1")));
    EXPECT_FALSE(fs::exists(dataFilePath("db", "other.db")));
}

TEST_F(CutJobTest, CopyRefused) {
    // A folder where the database file should be: the copy cannot load.
    CutTask t = task(2, "Cut_chipLLayer2");
    t.databasePath = (root.path() / "folder.db").string();
    fs::create_directories(t.databasePath);
    CutJobRunner runner({t}, &sink, "chip", newFlag());
    expectResult(runGuarded(runner), 1, 5, 2, "Cut_chipLLayer2");
    EXPECT_EQ(sink.stages(), (std::vector<int>{0}));
    EXPECT_FALSE(copyLoaded(t.databasePath));
}

TEST_F(CutJobTest, FirstFailureInTaskOrderAfterEveryTaskEnded) {
    // Task 3 is bound to the source, whose reservation a writer holds: 12.
    // Task 2's target name is refused: 3.
    tvtest::SqliteTestConnection holder(path, SQLITE_OPEN_READWRITE, tvtest::SqliteTestConnection::Spatialite::Skip);
    holder.exec("BEGIN IMMEDIATE;");
    testing::internal::CaptureStdout();
    CutJobRunner runner({task(1, "Cut_chipLLayer1"), task(2, "2bad"), task(3, "Cut_chipLLayer3", true)}, &sink,
                        "chip", newFlag());
    const ConversionResult r = runGuarded(runner);
    const std::string log = testing::internal::GetCapturedStdout();
    holder.exec("ROLLBACK;");
    expectResult(r, 1, 3, 2, "2bad");
    EXPECT_EQ(r.toMessage(), "转换失败：失败环节=核心切割；图层 2；目标表 2bad；错误码 3。");
    EXPECT_NE(log.find("] Failed to reserve canonical cutting source"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer1")));
    EXPECT_FALSE(fs::exists(resultPath("Cut_chipLLayer3")));
    EXPECT_NE(sink.percents().back(), 100.0);
}

TEST_F(CutJobTest, ThrowingConverterFailsItsTaskOnly) {
    TarveloShapes layer2("chip", sourceTable(2), path);
    querySql(layer2.store->connection,
             "INSERT INTO chip_Layer_2(type,dose,centerX,centerY,radius1,geometry) VALUES('Circle',1,500,500,'wide',"
             "GeomFromText('POLYGON((600 500,500 600,400 500,500 400,600 500))',3857));");
    ASSERT_EQ(layer2.save(), 0);
    auto threadFlag = newFlag();
    SharedCancelFlag before = setThreadCancelFlag(threadFlag);
    CutJobRunner runner({task(1, "Cut_chipLLayer1", true), task(2, "Cut_chipLLayer2", true),
                         task(3, "Cut_chipLLayer3", true)},
                        &sink, "chip", newFlag());
    const ConversionResult r = runner.run();  // on this thread, to see its flag put back
    EXPECT_EQ(CuttingThreadContext::current().cancelFlag, threadFlag);
    restoreThreadCancelFlag(before);
    expectResult(r, 2, 35, 2, "Cut_chipLLayer2");
    EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer1")));
    EXPECT_FALSE(fs::exists(resultPath("Cut_chipLLayer2")));
    EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer3")));
    // Only this test's own table object still holds the copy.
    {
        TvDBMemoryRegistry& registry = TvDBMemory::registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        ASSERT_EQ(registry.copies.count(path), 1U);
        EXPECT_EQ(registry.copies.at(path)->refCount, 1);
    }
    // The scope and the source's reservation were given back.
    tvtest::SqliteTestConnection writer(path, SQLITE_OPEN_READWRITE, tvtest::SqliteTestConnection::Spatialite::Skip);
    EXPECT_EQ(writer.tryExec("BEGIN IMMEDIATE; ROLLBACK;"), SQLITE_OK);
}

// The runner reserves the file for the request; the bound tasks share the
// reservation and cut side by side: each waits at its sub-field step until
// the other has reached it too, which tasks taking turns never do. The file
// stays reserved meanwhile and is free again after run.
TEST_F(CutJobTest, BoundTasksOfOneFileCutSideBySide) {
    std::mutex mutex;
    std::condition_variable arrived;
    int atSubFields = 0;
    std::atomic<int> metEachOther{0};
    std::atomic<int> writableMeanwhile{0};
    sink.onDetail = [&](const std::string& text) {
        if (text.find("正在切割子场图形...") == std::string::npos) return;
        std::unique_lock<std::mutex> lock(mutex);
        ++atSubFields;
        arrived.notify_all();
        if (arrived.wait_for(lock, std::chrono::seconds(20), [&] { return atSubFields == 2; })) ++metEachOther;
        tvtest::SqliteTestConnection writer(path, SQLITE_OPEN_READWRITE, tvtest::SqliteTestConnection::Spatialite::Skip);
        if (writer.tryExec("BEGIN IMMEDIATE; ROLLBACK;") == SQLITE_OK) ++writableMeanwhile;
    };
    CutJobRunner runner({task(1, "Cut_chipLLayer1", true), task(2, "Cut_chipLLayer2", true)}, &sink, "chip", newFlag(),
                        2);
    const ConversionResult r = runGuarded(runner);
    EXPECT_TRUE(r.succeeded()) << r.toMessage();
    EXPECT_EQ(metEachOther.load(), 2);
    EXPECT_EQ(writableMeanwhile.load(), 0);
    EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer1")));
    EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer2")));
    tvtest::SqliteTestConnection writer(path, SQLITE_OPEN_READWRITE, tvtest::SqliteTestConnection::Spatialite::Skip);
    EXPECT_EQ(writer.tryExec("BEGIN IMMEDIATE; ROLLBACK;"), SQLITE_OK);
}

// The bound tasks of a 2 x 2 grid that share the request's reservation ask
// the whole table's questions once for all of them; they publish, row for
// row and byte for byte, what the same tasks publish taking turns, each
// under a reservation of its own. A row that ends the pass ends every task,
// also those whose main field it lies apart from.
TEST_F(CutJobTest, GridTasksSharingTheReservationCutWhatTasksTakingTurnsCut) {
    struct Case {
        const char* name;
        const char* extraRow;  // on layer 1, inside the main field of row 1, column 1
        int code;
    };
    const Case cases[] = {
        {"rows as they are", "", 0},
        {"a row whose dose ends the pass", "('Polygon',500.0,GeomFromText('POLYGON((3000 3000,3500 3000,3500 3500,"
                                           "3000 3000))',3857))",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.extraRow != '\0') {
            TarveloShapes layer1("chip", sourceTable(1), path);
            querySql(layer1.store->connection,
                     "INSERT INTO chip_Layer_1(type,dose,geometry) VALUES" + std::string(c.extraRow) + ";");
            ASSERT_EQ(layer1.save(), 0);
        }
        std::vector<CutTask> grid;
        for (const int layer : {1, 2}) {
            for (int column = 0; column < 2; ++column) {
                for (int row = 0; row < 2; ++row) {
                    CutTask t = task(layer, "chipL" + std::to_string(layer) + "R" + std::to_string(row) + "C" +
                                                std::to_string(column),
                                     true);
                    t.parameters.MainFieldStartX = 2000 * column;
                    t.parameters.MainFieldStartY = 2000 * row;
                    t.parameters.MainFieldWidth = t.parameters.MainFieldHeight = 2000;
                    t.mainRow = row;
                    t.mainCol = column;
                    grid.push_back(t);
                }
            }
        }
        // Every task's code, and its published rows with their metadata.
        const auto outcome = [&](const std::vector<int>& codes) {
            std::vector<std::string> lines;
            for (std::size_t i = 0; i < grid.size(); ++i) {
                const std::string& target = grid[i].targetTable;
                lines.push_back(target + " " + std::to_string(codes[i]));
                if (!fs::exists(resultPath(target))) continue;
                tvtest::SqliteTestConnection db(resultPath(target), SQLITE_OPEN_READONLY,
                                                tvtest::SqliteTestConnection::Spatialite::Skip);
                for (const std::string& sql : {"SELECT * FROM \"" + target + "\" ORDER BY id;",
                                               std::string("SELECT * FROM tv_cut_export_metadata;"),
                                               std::string("SELECT * FROM tv_cut_comparison;")}) {
                    for (const std::string& line : tvtest::rowsAsText(db.get(), sql)) lines.push_back(target + "|" + line);
                }
                fs::remove(resultPath(target));
            }
            return lines;
        };

        CutJobRunner shared(grid, &sink, "chip", newFlag(), 3);
        const ConversionResult together = runGuarded(shared);
        EXPECT_EQ(together.errorCode, c.code);
        std::vector<int> codes;
        for (const CutTask& t : grid) codes.push_back(fs::exists(resultPath(t.targetTable)) ? 0 : together.errorCode);
        const std::vector<std::string> sideBySide = outcome(codes);

        CutJobRunner turns({}, &sink, "chip", newFlag(), 1);
        codes.clear();
        for (const CutTask& t : grid) {
            codes.push_back(
                turns.runCutTask(t, path, turns.registerCallback("x\n"), std::make_shared<std::mutex>()).errorCode);
        }
        EXPECT_EQ(sideBySide, outcome(codes));
        EXPECT_EQ(std::count(codes.begin(), codes.end(), c.code), c.code == 0 ? 8 : 4);
    }
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(CutJobTest, CancelWhileWaitingForTheScope) {
    auto flag = newFlag();
    CutJobRunner runner({}, &sink, "chip", flag, 1);
    auto scope = std::make_shared<std::mutex>();
    std::unique_lock<std::mutex> held(*scope);  // a running scoped task holds it
    std::vector<std::future<ConversionResult>> waiting;
    for (int layer = 1; layer <= 3; ++layer) {
        const CutTask t = task(layer, "Cut_chipLLayer" + std::to_string(layer), true);
        waiting.push_back(std::async(std::launch::async, [&runner, &scope, t, this] {
            return runner.runCutTask(t, path, runner.registerCallback("x\n"), scope);
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    *flag = true;
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(kWatchdog), std::future_status::ready);
        expectResult(w.get(), 1, 36, -1, "");
    }
    EXPECT_TRUE(sink.details().empty());  // none of them started its cut
}

TEST_F(CutJobTest, CancelDuringACutKeepsFinishedResults) {
    auto flag = newFlag();
    sink.onDetail = [&](const std::string& text) {
        if (text == "图层 2 · Cut_chipLLayer2\n正在切割子场图形...") *flag = true;
    };
    // Held by the test so that the copy, and what the cancelled cut left in
    // it, can be read after run.
    TarveloShapes keep("chip", sourceTable(1), path);
    // One worker: the scoped tasks start in task order.
    CutJobRunner runner({task(1, "Cut_chipLLayer1", true), task(2, "Cut_chipLLayer2", true),
                         task(3, "Cut_chipLLayer3", true)},
                        &sink, "chip", flag, 1);
    const ConversionResult r = runGuarded(runner);
    // The engine's own cancel code, with the task it stopped.
    expectResult(r, 1, 36, 2, "Cut_chipLLayer2");
    EXPECT_EQ(r.toMessage(), "切割已取消，后台任务已结束。已完成的切割结果保留。");
    EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer1")));
    EXPECT_FALSE(fs::exists(resultPath("Cut_chipLLayer2")));
    EXPECT_FALSE(fs::exists(resultPath("Cut_chipLLayer3")));
    // Looked at as the copy's next holder finds it: the cancelled cut's
    // tables are dropped after the answer, under the lease it handed over.
    const SqliteConnectionLease next(keep.store->connection);
    EXPECT_EQ(querySql(keep.store->connection,
                       "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%Cut_chipLLayer2%' OR "
                       "name LIKE '%Cut_chipLLayer3%';"),  // the finished cut keeps its table in the copy
              "0");
    EXPECT_FALSE(sink.sawDetail("图层 3 · Cut_chipLLayer3\n正在初始化切割..."));
}

// A task that stops before its passes (cancelled while it reserves the file
// or opens its own database, or refused a file another connection is
// writing) leaves no table of its target in the shared copy, where the
// next cut under the name would be refused as a table that is not a cut
// result, and where saving the layout would write it to the file. The same
// request then cuts as if nothing had happened.
TEST_F(CutJobTest, TasksStoppedBeforeTheirPassesLeaveNothingInTheSharedCopy) {
    struct Case {
        const char* name;
        int cancelAtStage;  // -1: no cancel
        bool fileBeingWritten;
        int code;
    };
    const Case cases[] = {
        {"cancelled while reserving the file", 1, false, 36},
        {"cancelled as its own database opens", 4, false, 36},
        {"the file is being written", -1, true, 12},
    };
    // Holds the shared copy across the runs, as the layout tab the cut was
    // started from does.
    TarveloShapes keep("chip", sourceTable(1), path);
    const std::vector<CutTask> tasks = {task(1, "Cut_chipLLayer1", true), task(2, "Cut_chipLLayer2", true)};
    const auto leftInCopy = [&] {
        const SqliteConnectionLease lease(keep.store->connection);
        return querySql(keep.store->connection, "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%Cut_chipL%';");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flag = newFlag();
        RecordingSink own;
        own.onStage = [&](int stage) {
            if (stage == c.cancelAtStage) *flag = true;
        };
        std::unique_ptr<tvtest::SqliteTestConnection> writer;
        if (c.fileBeingWritten) {
            writer = std::make_unique<tvtest::SqliteTestConnection>(path, SQLITE_OPEN_READWRITE,
                                                                    tvtest::SqliteTestConnection::Spatialite::Skip);
            ASSERT_EQ(writer->tryExec("BEGIN IMMEDIATE;"), SQLITE_OK);
        }
        CutJobRunner stopped(tasks, &own, "chip", flag, 2);
        EXPECT_EQ(runGuarded(stopped).errorCode, c.code);
        writer.reset();
        EXPECT_EQ(leftInCopy(), "0");
        EXPECT_FALSE(fs::exists(resultPath("Cut_chipLLayer1")));
        EXPECT_FALSE(fs::exists(resultPath("Cut_chipLLayer2")));

        CutJobRunner again(tasks, &sink, "chip", newFlag(), 2);
        const ConversionResult r = runGuarded(again);
        EXPECT_TRUE(r.succeeded()) << r.toMessage();
        EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer1")));
        EXPECT_TRUE(fs::exists(resultPath("Cut_chipLLayer2")));
        fs::remove(resultPath("Cut_chipLLayer1"));
        fs::remove(resultPath("Cut_chipLLayer2"));
    }
}

// ---------------------------------------------------------------------------
// Bad input: a result with its code, the source file unchanged.

TEST_F(CutJobTest, BadInputComesBackAsAResult) {
    const std::string before = tvtest::readFile(path);
    // Holds the shared copy across the cases, as an open layout tab does, so
    // that what a refused task would have changed in it stays visible.
    TarveloShapes keep("chip", sourceTable(1), path);
    const fs::path garbage = root.path() / "garbage.db";
    tvtest::writeFile(garbage, std::string(4096, 'x'));
    struct Case {
        const char* name;
        CutTask task;
        int code;
    };
    CutTask missing = task(1, "Cut_missing");
    missing.sourceTable = "chip_Layer_9";
    CutTask unreadable = task(1, "Cut_unreadable");
    unreadable.databasePath = garbage.string();
    const std::vector<Case> cases = {
        {"missing source table", missing, 3},
        {"unreadable database", unreadable, 5},
        {"target is the source", task(1, "chip_Layer_1"), 3},
        {"target is another source layer", task(1, "chip_Layer_2"), 3},
        {"target is the catalog of SpatiaLite", task(1, "geometry_columns"), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink own;
        CutJobRunner runner({c.task}, &own, "chip", newFlag());
        ConversionResult r;
        EXPECT_NO_THROW(r = runGuarded(runner));
        expectResult(r, 1, c.code, 1, c.task.targetTable);
        EXPECT_EQ(tvtest::readFile(path), before);
        EXPECT_EQ(tvtest::readFile(garbage), std::string(4096, 'x'));
        EXPECT_FALSE(fs::exists(resultPath(c.task.targetTable)));
        EXPECT_EQ(querySql(keep.store->connection, "SELECT count(*) FROM chip_Layer_2;"), "3");
        EXPECT_EQ(querySql(keep.store->connection, "SELECT count(*) FROM sqlite_schema WHERE name='chip_Layer_9';"), "0");
    }
}

// An unbound task cuts in the shared copy and leaves its table there; a bound
// one cuts in a database of its own and leaves nothing of the name in the
// copy, where a table of the name that is not a cut result would refuse the
// next cut under it.
TEST_F(CutJobTest, EarlierCutResultInTheSharedCopyIsCutAgain) {
    TarveloShapes keep("chip", sourceTable(1), path);
    for (const bool bound : {false, true}) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(bound ? "bound" : "unbound") + " round " + std::to_string(round));
            const std::string target = bound ? "Cut_chipBound" : "Cut_chipLLayer1";
            CutJobRunner runner({task(1, target, bound)}, &sink, "chip", newFlag());
            const ConversionResult r = runGuarded(runner);
            EXPECT_TRUE(r.succeeded()) << r.toMessage();
            EXPECT_TRUE(fs::exists(resultPath(target)));
            const SqliteConnectionLease lease(keep.store->connection);
            EXPECT_EQ(querySql(keep.store->connection,
                               "SELECT count(*) > 0 FROM sqlite_schema WHERE name LIKE '%" + target + "%';"),
                      bound ? "0" : "1");
        }
    }
}

}  // namespace

namespace {

// A file system that answers a write taking a cut's attempt file past a size
// as a full disk answers it (SQLITE_FULL), for the connections opened while
// it is the default, whichever of them writes the file. Every other call goes
// to the file system it stands in for.
std::atomic<sqlite3_int64> attemptByteLimit{0};
sqlite3_vfs* underlyingVfs = nullptr;

struct LimitedFile {
    sqlite3_file base;
    bool limited;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealOffset); }
    static constexpr std::size_t kRealOffset = 64;
};
static_assert(sizeof(LimitedFile) <= LimitedFile::kRealOffset);

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<LimitedFile*>(file)->real(); }

int limitedWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    const sqlite3_int64 limit = attemptByteLimit.load();
    if (reinterpret_cast<LimitedFile*>(file)->limited && limit > 0 && offset + amount > limit) return SQLITE_FULL;
    return realOf(file)->pMethods->xWrite(realOf(file), data, amount, offset);
}

const sqlite3_io_methods limitedMethods = {
    3,
    [](sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); },
    [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return realOf(f)->pMethods->xRead(realOf(f), d, n, o); },
    &limitedWrite,
    [](sqlite3_file* f, sqlite3_int64 n) { return realOf(f)->pMethods->xTruncate(realOf(f), n); },
    [](sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* n) { return realOf(f)->pMethods->xFileSize(realOf(f), n); },
    [](sqlite3_file* f, int lock) { return realOf(f)->pMethods->xLock(realOf(f), lock); },
    [](sqlite3_file* f, int lock) { return realOf(f)->pMethods->xUnlock(realOf(f), lock); },
    [](sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); },
    [](sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); },
    [](sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
    },
    [](sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); },
    [](sqlite3_file* f, int remove) { return realOf(f)->pMethods->xShmUnmap(realOf(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
        return realOf(f)->pMethods->xFetch(realOf(f), o, n, out);
    },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return realOf(f)->pMethods->xUnfetch(realOf(f), o, p); },
};

int limitedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* limited = reinterpret_cast<LimitedFile*>(file);
    limited->base.pMethods = nullptr;
    limited->limited =
        (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr && std::strstr(name, ".p6-attempt-") != nullptr;
    const int code = underlyingVfs->xOpen(underlyingVfs, name, limited->real(), flags, outFlags);
    if (code == SQLITE_OK && limited->real()->pMethods != nullptr) {
        limited->base.pMethods = &limitedMethods;
    } else if (limited->real()->pMethods != nullptr) {
        limited->real()->pMethods->xClose(limited->real());
    }
    return code;
}

}  // namespace

TEST_F(CutJobTest, AFullDiskIsNamedBesideTheCode) {
    // Room for the attempt's SpatiaLite metadata, not for the cut's tables.
    // The metadata comes from the process's image, made here if it is not
    // yet, before the file system that limits the attempt is installed.
    int metadataPages = 0;
    int pageSize = 0;
    {
        ScopedSpatialiteDb probe;
        const std::string probePath = dataFilePath("db", "probe.sqlite");
        ASSERT_TRUE(probe.open(probePath, 6));
        ASSERT_EQ(copyFreshSpatialMetaData(probe), 0);
        sqlite3_stmt* count = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(probe.handle, "PRAGMA page_count;", -1, &count, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        metadataPages = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
        ASSERT_EQ(sqlite3_prepare_v2(probe.handle, "PRAGMA page_size;", -1, &count, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        pageSize = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
        probe.close();
        fs::remove(probePath);
    }
    attemptByteLimit = static_cast<sqlite3_int64>(metadataPages + 1) * pageSize;
    underlyingVfs = sqlite3_vfs_find(nullptr);
    ASSERT_NE(underlyingVfs, nullptr);
    static sqlite3_vfs limitedVfs;
    limitedVfs = *underlyingVfs;
    limitedVfs.pNext = nullptr;
    limitedVfs.zName = "tv-attempt-size-limit";
    limitedVfs.szOsFile = static_cast<int>(LimitedFile::kRealOffset) + underlyingVfs->szOsFile;
    limitedVfs.xOpen = &limitedOpen;
    ASSERT_EQ(sqlite3_vfs_register(&limitedVfs, 1), SQLITE_OK);
    CutJobRunner runner({task(1, "Cut_chipLLayer1")}, &sink, "chip", newFlag());
    const ConversionResult r = runGuarded(runner);
    sqlite3_vfs_unregister(&limitedVfs);
    attemptByteLimit = 0;

    EXPECT_EQ(r.errorCode, 15);
    EXPECT_EQ(r.message, "磁盘已满，无法写入切割结果数据库：" + resultPath("Cut_chipLLayer1") + "。请释放磁盘空间后重试。");
    EXPECT_NE(r.toMessage().find("错误码 15。\n磁盘已满"), std::string::npos) << r.toMessage();
    // Nothing of the failed write is left.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
        files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, (std::vector<std::string>{"chip.db"}));
}
