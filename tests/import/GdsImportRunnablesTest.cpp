/*
 * Runs import tasks through a coordinator whose parse, build and persistence steps follow a
 * script, and checks the state, message and clean-up each ending leaves behind. Work happens on
 * background threads while the test thread pumps events, and the harness records the questions,
 * installs, changes and log entries that come back. A test therefore sets the script first, starts
 * the import, and calls settle() or pumpUntil() before it looks at results. Reservations of source
 * paths and targets must be gone after a failure, cancellation or completion, and a disposed
 * import must be disposed once, off the GUI thread. The last tests cover shutdown and races with
 * cancellation.
 */
#include <gtest/gtest.h>

#include <thread>

#include "CoordinatorHarness.h"

namespace {

using namespace coordtest;

// GoogleTest creates a new fixture object for each test, so harness members start fresh. Table
// tests build a local Harness per case instead, because one fixture would carry tasks and counts
// over.
class RunnablesTest : public ::testing::Test, public Harness {};

TEST_F(RunnablesTest, OneTopCellIsInstalledWithoutAQuestion)
{
    const QString id = imported("one.gds");
    EXPECT_EQ(stateOf(id), State::Parsed);
    EXPECT_EQ(plain(id).message, QStringLiteral("解析完成，等待入库"));
    // With a single top cell there is nothing to choose, so the task goes straight from parsing to
    // the install.
    EXPECT_TRUE(questions.empty());
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].taskId, id);
    EXPECT_EQ(installs[0].serial, entryOf(id)->serial);
    // A GDS layout goes through the install hook; the preview list is filled for the .ebw import
    // in ParseOutcomes.
    EXPECT_TRUE(previews.empty());
    EXPECT_EQ(changes.back().state, State::Parsed);
}

TEST_F(RunnablesTest, ParseProgressWhileReadingAndWhileBuilding)
{
    // Reading percentages are not shown: 10 and 60 both appear as progress 0. Build percentages
    // are mapped to 5 + 0.9 * p, so 0 gives 5, 50 gives 50 and 100 gives 95, and 140 stays at 95.
    script.parsePercents = {10.0, 60.0};
    script.buildPercents = {0.0, 50.0, 100.0, 140.0};
    imported("progress.gds");
    std::vector<std::pair<double, QString>> seen;
    for (const GdsImportTaskSnapshot& s : changes)
        seen.emplace_back(s.progress, s.message);
    const QString reading = QStringLiteral("正在读取 GDS；取消将在文件读取完成后生效");
    const QString building = QStringLiteral("正在构建持久画布");
    // The final entry keeps 95 although the task is Parsed; the dialog draws a full bar for that
    // state whatever the progress.
    const std::vector<std::pair<double, QString>> expected = {
        {0.0, QString()},    {0.0, reading},   {0.0, reading},   {5.0, QStringLiteral("正在准备持久画布")},
        {5.0, building},     {50.0, building}, {95.0, building}, {95.0, building},
        {95.0, QStringLiteral("解析完成，等待入库")}};
    EXPECT_EQ(seen, expected);
    // Entries 1 and 2 belong to reading and are still Created, and entries 3 to 7 are Running. The
    // last one is left out because it already reports the ending.
    for (std::size_t i = 1; i + 1 < changes.size(); ++i)
        EXPECT_EQ(changes[i].state, i < 3 ? State::Created : State::Running) << i;
}

// Each case scripts one way for the parse to end and lists the state, message and number of
// disposals it must leave. Where the script supplies an error text or a standard exception, that
// text reaches the user; otherwise a fixed message is expected.
TEST_F(RunnablesTest, ParseOutcomes)
{
    struct Case {
        const char* name;
        std::function<void(Script&)> setup;
        // Passed to the Harness constructor; false is used for the case where no install callback
        // exists.
        bool hooks;
        State state;
        const char* message;
        // Expected disposals of the parsed import. A build that reports failure expects 1 and a
        // build that throws expects 0, as do the cases where the parse action itself fails.
        int disposals;
    } cases[] = {
        {"standard file ends with a preview", [](Script&) {}, true, State::Parsed, "解析完成，等待入库", 0},
        {"action refuses without text", [](Script& s) { s.parseOk = false; }, true, State::Failed,
         "GDS parse did not produce a valid preview", 0},
        {"action refuses with text",
         [](Script& s) {
             s.parseOk = false;
             s.parseError = QStringLiteral("GDS contains no valid top cell");
         },
         true, State::Failed, "GDS contains no valid top cell", 0},
        {"no rows", [](Script& s) { s.rows.clear(); }, true, State::Failed,
         "GDS parse did not produce a valid preview", 0},
        {"no targets", [](Script& s) { s.targets.clear(); }, true, State::Failed,
         "GDS parse did not produce a valid preview", 0},
        {"action throws a standard exception", [](Script& s) { s.parseThrows = Throw::Standard; }, true,
         State::Failed, "parse blew up", 0},
        {"action throws something else", [](Script& s) { s.parseThrows = Throw::Other; }, true, State::Failed,
         "图形解析异常", 0},
        {"native build fails without text", [](Script& s) { s.build = Script::Build::FailEmpty; }, true,
         State::Failed, "Selected top cell has no native prepared layout", 1},
        {"native build fails with text", [](Script& s) { s.build = Script::Build::FailText; }, true,
         State::Failed, "reader refused the cell", 1},
        {"native build throws a standard exception",
         [](Script& s) {
             s.build = Script::Build::Throws;
             s.buildThrows = Throw::Standard;
         },
         true, State::Failed, "native build blew up", 0},
        {"native build throws something else",
         [](Script& s) {
             s.build = Script::Build::Throws;
             s.buildThrows = Throw::Other;
         },
         true, State::Failed, "图形预览准备异常，后台任务已结束", 0},
        {"GDS file without an install hook", [](Script&) {}, false, State::Failed,
         "Native layout install callback is unavailable", 1},
        {"standard preview fails", [](Script& s) { s.previewOk = false; }, true, State::Failed, "no preview here",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.hooks);
        // The script must be set before imported() starts the task, since the workers act on it.
        c.setup(h.script);
        // The case name picks the file type: a name that starts with "standard" imports file.ebw,
        // any other file.gds. "action throws a standard exception" has the word further on and
        // stays a GDS case, so renaming a row can change what it tests.
        const bool standard = std::string(c.name).find("standard") == 0 ||
                              std::string(c.name) == "standard preview fails";
        const QString id = h.imported(standard ? "file.ebw" : "file.gds");
        EXPECT_EQ(h.stateOf(id), c.state);
        EXPECT_EQ(h.plain(id).message, QString::fromUtf8(c.message));
        EXPECT_EQ(h.record->disposals(), c.disposals);
        EXPECT_EQ(h.changes.back().state, c.state);
        // Exactly one preview is expected for the .ebw file that reaches Parsed, and none in the
        // other cases.
        EXPECT_EQ(h.previews.size(), standard && c.state == State::Parsed ? 1u : 0u);
        EXPECT_TRUE(h.questions.empty());
        // A failed task must free its source path and drop the parsed import.
        if (c.state == State::Failed) {
            EXPECT_TRUE(h.coordinator->sourcePathTable().isEmpty());
            EXPECT_FALSE(h.preparedKept(id));
        }
        h.expectDisposalsOffGuiThread();
    }
}

// Each case imports a file, starts the ingest and checks the order of reports as well as the
// ending.
TEST_F(RunnablesTest, PersistOutcomes)
{
    struct Case {
        const char* name;
        std::function<void(Script&)> setup;
        State state;
        const char* message;
        bool completed;
        // Publishing releases the prepared import, while a failed or throwing persistence keeps
        // it.
        bool preparedKept;
    } cases[] = {
        {"published", [](Script&) {}, State::Completed, "正在写入并发布数据库", true, false},
        {"failed without text", [](Script& s) { s.persistOk = false; }, State::Failed, "GDS persistence failed",
         false, true},
        {"failed with text",
         [](Script& s) {
             s.persistOk = false;
             s.persistError = QStringLiteral("publication refused");
         },
         State::Failed, "publication refused", false, true},
        {"standard exception", [](Script& s) { s.persistThrows = Throw::Standard; }, State::Failed,
         "persist blew up", false, true},
        {"other exception", [](Script& s) { s.persistThrows = Throw::Other; }, State::Failed, "入库异常", false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.setup(h.script);
        const QString id = h.imported("persist.gds");
        // Forgets the events of the import, so that the first recorded change below is the one
        // caused by startIngest.
        h.log.clear();
        h.changes.clear();
        ASSERT_TRUE(h.coordinator->startIngest(id));
        h.settle();
        EXPECT_EQ(h.stateOf(id), c.state);
        EXPECT_EQ(h.plain(id).message, QString::fromUtf8(c.message));
        EXPECT_EQ(h.preparedKept(id), c.preparedKept);
        // IngestQueued first; the persistence's own reports while it is
        // still Persisting when they arrive; then the ending.
        ASSERT_GE(h.changes.size(), 2u);
        EXPECT_EQ(h.changes.front().state, State::IngestQueued);
        for (std::size_t i = 1; i + 1 < h.changes.size(); ++i)
            EXPECT_EQ(h.changes[i].state, State::Persisting);
        EXPECT_EQ(h.changes.back().state, c.state);
        EXPECT_EQ(h.log.back(), c.completed ? "taskCompleted" : "taskChanged");
        // On success taskCompleted is the last entry and taskChanged must come right before it, at
        // size - 2. On failure taskChanged itself is last, at size - 1.
        EXPECT_EQ(h.log.at(h.log.size() - (c.completed ? 2 : 1)), "taskChanged");
        if (c.completed) {
            ASSERT_EQ(h.completions.size(), 1u);
            EXPECT_EQ(h.completions[0].bindings.size(), 2u);
            EXPECT_EQ(h.completions[0].bindings[1].dbRowId, 102);
        }
        // Both reservations are released whether the ingest succeeded or failed.
        EXPECT_TRUE(h.coordinator->sourcePathTable().isEmpty());
        EXPECT_TRUE(h.coordinator->targetReservationTable().isEmpty());
        EXPECT_EQ(h.record->disposals(), 0);
    }
}

// Cancelled while the action reads the file: the runnable disposes what the
// action made and posts nothing but its ending.
TEST_F(RunnablesTest, CancelWhileTheParseActionBlocks)
{
    // The script holds a pointer to this local gate, so the worker has to be past it before the
    // test returns; open() followed by settle() sees to that.
    Gate reading;
    script.parseGate = &reading;
    const QString id = coordinator->startImportTask(file("slow.gds"), false);
    // Waits until the action is inside the read, so the cancel cannot arrive before the parse has
    // started.
    reading.waitReached();
    ASSERT_TRUE(coordinator->requestCancel(id));
    // Cleared while the worker is still blocked, which leaves only what happens after the gate
    // opens.
    log.clear();
    changes.clear();
    reading.open();
    settle();
    EXPECT_EQ(log, std::vector<std::string>{"taskChanged"});
    EXPECT_EQ(changes[0].state, State::Cancelled);
    EXPECT_EQ(changes[0].message, QStringLiteral("Import cancelled"));
    EXPECT_EQ(record->disposals(), 1);
    EXPECT_TRUE(installs.empty());
    EXPECT_TRUE(coordinator->sourcePathTable().isEmpty());
    expectDisposalsOffGuiThread();
}

// The parse has parked its layout and posted the install, but the task is
// cancelled before the GUI thread runs it: the layout is destroyed, the hook
// never called.
TEST_F(RunnablesTest, StaleNativeLayoutIsDestroyed)
{
    // A weak pointer watches the layout without keeping it alive, so expired() tells whether it
    // was really destroyed.
    std::weak_ptr<const LayoutBusinessSidecarV2> parked;
    script.lastLayoutMark = &parked;
    const QString id = coordinator->startImportTask(file("stale.gds"), false);
    // Waits without pumping events on purpose: the worker finishes, but its posted install stays
    // queued. Calling settle() here would run the install and remove the situation under test.
    while (coordinator->hasActiveWork())
        std::this_thread::yield();
    ASSERT_FALSE(parked.expired());
    // The task is already Parsed before the install has run, so a cancel can still come in
    // between.
    ASSERT_EQ(stateOf(id), State::Parsed);
    ASSERT_TRUE(coordinator->requestCancel(id));
    changes.clear();
    settle();
    EXPECT_TRUE(parked.expired());
    EXPECT_TRUE(installs.empty());
    // No report delivered after the cancel may show Running or Parsed, or a listener would see the
    // task come back to life.
    for (const GdsImportTaskSnapshot& s : changes)
        EXPECT_TRUE(s.state == State::Cancelling || s.state == State::Cancelled);
    EXPECT_EQ(changes.back().state, State::Cancelled);
    EXPECT_EQ(record->disposals(), 1);
    expectDisposalsOffGuiThread();
}

// A refused install fails the task and frees its file; the parsed import is
// disposed and destroyed on the parse pool, never on the GUI thread.
TEST_F(RunnablesTest, RefusedInstallDisposesOffTheGuiThread)
{
    struct Case {
        // An empty text from the hook makes the coordinator use its own message; a text that is
        // given is passed on unchanged.
        QString hookError;
        QString message;
    } cases[] = {{QString(), QStringLiteral("Native prepared layout installation failed")},
                 {QStringLiteral("GDS preview identity is already open"),
                  QStringLiteral("GDS preview identity is already open")}};
    for (const Case& c : cases) {
        Harness h;
        h.installAccepts = false;
        h.installError = c.hookError;
        const QString id = h.imported("refused.gds");
        EXPECT_EQ(h.stateOf(id), State::Failed);
        EXPECT_EQ(h.plain(id).message, c.message);
        EXPECT_EQ(h.changes.back().state, State::Failed);
        EXPECT_EQ(h.record->disposals(), 1);
        {
            // The list is written when an import is destroyed on a pool thread, so it is read
            // under the record's mutex. The braces end the lock before the checks that follow.
            const std::lock_guard lock(h.record->mutex);
            EXPECT_EQ(h.record->destroyThreads.size(), 1u);
        }
        h.expectDisposalsOffGuiThread(true);
        EXPECT_TRUE(h.coordinator->sourcePathTable().isEmpty());
        h.installAccepts = true;
        // The same file name is imported again to show that the refused task no longer blocks it.
        const QString again = h.imported("refused.gds");
        EXPECT_EQ(h.stateOf(again), State::Parsed);
    }
}

// Two top cells make the parse stop and ask, and shutdown must end that wait without an answer.
TEST_F(RunnablesTest, ShutdownWhileTheParseWaitsForTheTopCell)
{
    script.rows = {"A", "B"};
    script.targets = {QStringLiteral("t_A"), QStringLiteral("t_B")};
    const QString id = coordinator->startImportTask(file("ask.gds"), false);
    // Once the question has arrived the worker is waiting for a selection, which is the moment
    // shutdown has to handle.
    ASSERT_TRUE(pumpUntil([&] { return !questions.empty(); }));
    log.clear();
    coordinator->shutdown();
    EXPECT_FALSE(coordinator->hasActiveWork());
    // The disposal is complete when shutdown returns, so no event pumping is needed before this
    // check.
    EXPECT_EQ(record->disposals(), 1);
    EXPECT_EQ(stateOf(id), State::Cancelled);
    EXPECT_EQ(plain(id).message, QStringLiteral("GDS import coordinator shutdown"));
    // No work is left on the entry and it no longer points to the coordinator, which is destroyed
    // further down while the test goes on.
    EXPECT_EQ(entryOf(id)->pendingWork.load(), 0);
    EXPECT_EQ(entryOf(id)->coordinator.load(), nullptr);
    EXPECT_TRUE(coordinator->sourcePathTable().isEmpty());
    // Delivers whatever was still queued; the empty log then shows that shutdown silences
    // notifications instead of delaying them.
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.empty());
    expectDisposalsOffGuiThread();

    // A second shutdown and the destructor must both be harmless: no new log entry and no second
    // disposal.
    coordinator->shutdown();
    coordinator.reset();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(record->disposals(), 1);
}

TEST_F(RunnablesTest, ShutdownWhilePersistingWaitsForThePersistence)
{
    // The scripted persistence keeps running until it sees a cancellation, so shutdown can return
    // only if it requests one.
    script.persistUntilCancelled = true;
    const QString id = imported("long.gds");
    ASSERT_TRUE(coordinator->startIngest(id));
    // Without this wait shutdown could hit the task while it is still queued, which is a different
    // path.
    ASSERT_TRUE(pumpUntil([&] { return stateOf(id) == State::Persisting; }));
    log.clear();
    coordinator->shutdown();
    // The persist runnable recorded its own outcome before shutdown returned.
    EXPECT_FALSE(coordinator->hasActiveWork());
    EXPECT_EQ(stateOf(id), State::Cancelled);
    // This text comes from the persistence; a task stopped by shutdown while waiting for its top
    // cell says "GDS import coordinator shutdown" instead.
    EXPECT_EQ(plain(id).message, QStringLiteral("GDS import cancelled"));
    EXPECT_TRUE(coordinator->targetReservationTable().isEmpty());
    // Shutdown drops the prepared import, whereas a plain cancel during ingest keeps it, as the
    // race test below expects.
    EXPECT_FALSE(preparedKept(id));
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.empty());
    coordinator.reset();
    EXPECT_TRUE(log.empty());
}

// A cancel against the start of persistence: either the task never began
// persisting (Cancelled at once) or the cancel found it Persisting and the
// persistence decides.
TEST_F(RunnablesTest, RaceCancelAgainstTheStartOfPersistence)
{
    int early = 0;
    int late = 0;
    script.persistUntilCancelled = true;
    for (int repeat = 0; repeat < 60; ++repeat) {
        // Each round has its own target and file name, so rounds cannot collide over a reservation
        // or a path.
        script.targets = {QStringLiteral("race%1").arg(repeat)};
        const QString id = imported("race" + std::to_string(repeat) + ".gds");
        ASSERT_TRUE(coordinator->startIngest(id));
        ASSERT_TRUE(coordinator->requestCancel(id));
        // Read straight after the cancel, before events are pumped, to catch the state the cancel
        // left behind.
        const GdsImportTaskSnapshot now = plain(id);
        settle();
        const GdsImportTaskSnapshot end = plain(id);
        // A cancel that finds the task persisting may see the worker end
        // before `now` is read, so the final message tells the two apart.
        if (end.message != QStringLiteral("GDS import cancelled")) {
            // The persistence never ran, so the cancel itself ended the task and the earlier
            // snapshot must already be Cancelled.
            ++early;
            EXPECT_EQ(now.state, State::Cancelled);
            EXPECT_EQ(end.message, QStringLiteral("Import cancelled"));
        } else {
            ++late;
            // The worker may still be running, in which case the task is Persisting and reports
            // that a cancel was requested.
            if (now.state != State::Cancelled) {
                EXPECT_EQ(now.state, State::Persisting);
                EXPECT_EQ(now.message, QStringLiteral("正在请求取消"));
            }
            EXPECT_EQ(end.state, State::Cancelled);
        }
        EXPECT_EQ(end.state, State::Cancelled);
        // A cancelled ingest keeps the parsed import whichever side won, which is also why no
        // disposals are expected after the loop.
        EXPECT_TRUE(preparedKept(id));
        EXPECT_TRUE(coordinator->sourcePathTable().isEmpty());
        EXPECT_TRUE(coordinator->targetReservationTable().isEmpty());
        EXPECT_EQ(coordinator->taskSnapshot(id)->state, State::Cancelled);
    }
    // How the rounds split depends on thread scheduling, so neither count is checked alone.
    EXPECT_EQ(early + late, 60);
    EXPECT_EQ(record->disposals(), 0);
}

// A cancel right after the top-cell answer: the worker may or may not have
// woken; the task ends Cancelled, its import disposed once on the parse pool,
// and nothing is installed.
TEST_F(RunnablesTest, RaceCancelAgainstTheTopCellAnswer)
{
    script.rows = {"A", "B"};
    script.targets = {QStringLiteral("t_A"), QStringLiteral("t_B")};
    for (int repeat = 0; repeat < 40; ++repeat) {
        // The question list grows over the rounds, so the wait is for one more than before, not
        // for a non-empty list.
        const std::size_t asked = questions.size();
        const QString id = coordinator->startImportTask(file("pick" + std::to_string(repeat) + ".gds"), false);
        ASSERT_TRUE(pumpUntil([&] { return questions.size() == asked + 1; }));
        ASSERT_TRUE(coordinator->submitTopCellSelection(id, QStringLiteral("A"), true));
        // Follows the answer without pumping events, leaving it open whether the worker has picked
        // the answer up.
        ASSERT_TRUE(coordinator->requestCancel(id));
        settle();
        EXPECT_EQ(stateOf(id), State::Cancelled);
        EXPECT_EQ(plain(id).message, QStringLiteral("Import cancelled"));
        // The disposal runs on the parse pool and may still be on its way
        // when the coordinator has nothing left to do.
        EXPECT_TRUE(pumpUntil([&] { return record->disposals() >= repeat + 1; }));
        // The wait above accepts a higher count, and this exact check catches a double disposal: 1
        // after the first round, 40 after the last.
        EXPECT_EQ(record->disposals(), repeat + 1);
        EXPECT_FALSE(preparedKept(id));
    }
    // Checked once after the loop, so it covers the 40 rounds together.
    EXPECT_TRUE(installs.empty());
    EXPECT_TRUE(coordinator->sourcePathTable().isEmpty());
    expectDisposalsOffGuiThread();
}

}  // namespace
