/*
 * Checks the import task's state machine, its progress and renaming rules, its behaviour under a
 * racing cancel, and the passing of the import value types through queued Qt signals. The
 * single-threaded tests drive a task to a known point, apply one call and compare snapshots, so
 * that a refused call can be shown to leave the fields as they were. taskIn supplies tasks in a
 * chosen state and expectSnapshot does the comparison field by field. The race test shares one
 * task between two threads, and the signal test emits from a worker and delivers by hand on the
 * test's own thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaType>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ImportTestApp.h"
#include "import/GdsImportTask.h"

namespace {

using State = GdsImportTaskState;

const char* stateName(State state)
{
    // Indexed by the enumerator's value, so the names must stay in the order of
    // GdsImportTaskState, and a new state needs its name at the same position.
    static const char* names[] = {"Created",   "Running", "Parsed",    "IngestQueued", "Persisting",
                                  "Completed", "Failed",  "Cancelled", "Cancelling"};
    return names[static_cast<int>(state)];
}

// A task brought to the given stored state along the normal road. The parse
// reaches 100 so that beginPersisting visibly resets it; each final state
// carries a message of its own.
std::unique_ptr<GdsImportTask> taskIn(State state)
{
    // The task is held by pointer, so callers receive this very object without a copy or move.
    auto task = std::make_unique<GdsImportTask>("id-1", "/data/chip.gds", false);
    // A refused step is reported under the name of the state being aimed for, and the road goes
    // on, since EXPECT does not leave the function.
    auto step = [&](bool accepted) { EXPECT_TRUE(accepted) << stateName(state); };
    if (state == State::Created)
        return task;
    step(task->setRunningProgress(80.0, "preparing"));
    if (state == State::Running)
        return task;
    // Failed branches off from Running, so such a task still holds progress 80 and has no target
    // names.
    if (state == State::Failed) {
        step(task->fail("first failure"));
        return task;
    }
    step(task->updateProgress(100.0, "parsed"));
    step(task->markParsed({"chip"}));
    if (state == State::Parsed)
        return task;
    // Cancelled branches off after parsing, so such a task holds progress 100 and the target
    // "chip", unlike a failed one.
    if (state == State::Cancelled) {
        step(task->cancel("first cancel"));
        return task;
    }
    step(task->requestIngest());
    if (state == State::IngestQueued)
        return task;
    step(task->beginPersisting());
    if (state == State::Persisting)
        return task;
    // This 40 is accepted only because beginPersisting took the progress from 100 back to 0;
    // against a stored 100 it would be refused as a step backwards.
    step(task->updateProgress(40.0, "writing"));
    step(task->complete());
    return task;
}

// Uses EXPECT throughout, so one call reports each differing field with its label. A field added
// to the snapshot must be added here too, or the tests that rely on this comparison will not
// notice it changing.
void expectSnapshot(const GdsImportTaskSnapshot& actual, const GdsImportTaskSnapshot& expected,
                    const std::string& label)
{
    EXPECT_EQ(actual.taskId, expected.taskId) << label;
    EXPECT_EQ(actual.sourcePath, expected.sourcePath) << label;
    EXPECT_EQ(actual.state, expected.state) << label;
    EXPECT_EQ(actual.progress, expected.progress) << label;
    EXPECT_EQ(actual.message, expected.message) << label;
    EXPECT_EQ(actual.targetNames, expected.targetNames) << label;
    EXPECT_EQ(actual.reingest, expected.reingest) << label;
    EXPECT_EQ(actual.ingestRequested, expected.ingestRequested) << label;
}

// The states a task can be brought to by taskIn. Cancelling has a name in stateName but is not
// among them.
const State kStoredStates[] = {State::Created,    State::Running,   State::Parsed,
                               State::IngestQueued, State::Persisting, State::Completed,
                               State::Failed,     State::Cancelled};
const std::set<State> kNonFinal = {State::Created, State::Running, State::Parsed, State::IngestQueued,
                                   State::Persisting};

}  // namespace

// Every operation in every stored state: accepted exactly where the task's
// rules allow, with exactly its effect; a refusal changes no field.
TEST(GdsImportTask, EveryOperationInEveryState)
{
    // One row of the table: apply makes the call and returns whether it was taken, accepting lists
    // the states that must take it, and effect edits a snapshot from before the call into the one
    // expected after it. Fields that effect leaves alone are thereby required to stay unchanged.
    struct Operation {
        const char* name;
        std::function<bool(GdsImportTask&)> apply;
        std::set<State> accepting;
        std::function<void(GdsImportTaskSnapshot&)> effect;
    };
    const Operation operations[] = {
        {"setRunningProgress", [](GdsImportTask& t) { return t.setRunningProgress(5.0, "run"); },
         {State::Created, State::Running},
         [](GdsImportTaskSnapshot& s) {
             // Not clamped against the stored 80: the parse may go down.
             s.state = State::Running;
             s.progress = 5.0;
             s.message = "run";
         }},
        {"markParsed", [](GdsImportTask& t) { return t.markParsed({"a", "b"}); },
         {State::Created, State::Running},
         [](GdsImportTaskSnapshot& s) {
             // Progress is left out on purpose of the check: a task parsed from Running keeps its
             // 80, and one parsed straight from Created keeps 0.
             s.state = State::Parsed;
             s.targetNames = {"a", "b"};
             s.message = "解析完成，等待入库";
         }},
        {"requestIngest", [](GdsImportTask& t) { return t.requestIngest(); }, {State::Parsed},
         [](GdsImportTaskSnapshot& s) {
             // Only the state and the flag move; the message and the progress of 100 from parsing
             // stay until beginPersisting replaces them.
             s.state = State::IngestQueued;
             s.ingestRequested = true;
         }},
        {"beginPersisting", [](GdsImportTask& t) { return t.beginPersisting(); }, {State::IngestQueued},
         [](GdsImportTaskSnapshot& s) {
             s.state = State::Persisting;
             s.progress = 0.0;
             s.message = "正在写入并发布数据库";
         }},
        {"updateProgress", [](GdsImportTask& t) { return t.updateProgress(150.0, "update"); }, kNonFinal,
         [](GdsImportTaskSnapshot& s) {
             // The 150 passed in is clamped to 100, which is never below the stored value, so each
             // non-final state takes it. The state itself does not move, not even from Created.
             s.progress = 100.0;
             s.message = "update";
         }},
        {"complete", [](GdsImportTask& t) { return t.complete(); }, {State::Persisting},
         [](GdsImportTaskSnapshot& s) { s.state = State::Completed; }},
        {"fail", [](GdsImportTask& t) { return t.fail("failed"); }, kNonFinal,
         [](GdsImportTaskSnapshot& s) {
             // Progress stays where the work stopped, for example at 80 when failing from Running.
             s.state = State::Failed;
             s.message = "failed";
         }},
        {"cancel", [](GdsImportTask& t) { return t.cancel("cancelled"); }, kNonFinal,
         [](GdsImportTaskSnapshot& s) {
             s.state = State::Cancelled;
             s.message = "cancelled";
         }},
        {"replaceTargetName", [](GdsImportTask& t) { return t.replaceTargetName("renamed"); }, {State::Parsed},
         [](GdsImportTaskSnapshot& s) { s.targetNames = {"renamed"}; }},
        {"snapshot", [](GdsImportTask& t) { return t.snapshot().taskId == "id-1"; }, std::set<State>(kStoredStates, std::end(kStoredStates)),
         [](GdsImportTaskSnapshot&) {}},
    };

    for (const State state : kStoredStates) {
        for (const Operation& op : operations) {
            const std::string label = std::string(op.name) + " on " + stateName(state);
            // Each of the 80 pairs of state and operation gets a fresh task, because an accepted
            // call would change the starting point of the next one.
            const auto task = taskIn(state);
            GdsImportTaskSnapshot expected = task->snapshot();
            // Confirms the starting state first; otherwise the acceptance check below would judge
            // the operation against the wrong row of rules.
            ASSERT_EQ(expected.state, state) << label;
            const bool accepted = op.apply(*task);
            EXPECT_EQ(accepted, op.accepting.contains(state)) << label;
            // Follows what the task answered rather than what the table expects, so a wrong answer
            // is reported once above and the fields are still compared with the effect that
            // belongs to that answer.
            if (accepted)
                op.effect(expected);
            expectSnapshot(task->snapshot(), expected, label);
        }
    }
}

TEST(GdsImportTask, ConstructionAndFinalMessages)
{
    const GdsImportTask task("id-7", "/data/a.ebw", true);
    // The fields not set here keep the snapshot's defaults, so this also requires a new task to
    // agree with a default snapshot on state, progress, message, targets and the ingest flag.
    GdsImportTaskSnapshot expected;
    expected.taskId = "id-7";
    expected.sourcePath = "/data/a.ebw";
    expected.reingest = true;
    expectSnapshot(task.snapshot(), expected, "new task");

    // The first final outcome and its message stay, whatever comes after.
    const auto failed = taskIn(State::Failed);
    EXPECT_FALSE(failed->cancel("late cancel"));
    EXPECT_FALSE(failed->fail("second failure"));
    EXPECT_EQ(failed->snapshot().state, State::Failed);
    EXPECT_EQ(failed->snapshot().message, "first failure");

    const auto completed = taskIn(State::Completed);
    // complete changes the state only: the last report, 40 with "writing", is still there and is
    // not raised to 100.
    EXPECT_EQ(completed->snapshot().progress, 40.0);
    EXPECT_EQ(completed->snapshot().message, "writing");
}

// Progress may stay or rise but not fall, and only finite values count. Clamping comes before the
// comparison: -3 on a stored 0 becomes 0, equals the stored value and is accepted, whereas an
// unclamped -3 would be refused as lower.
TEST(GdsImportTask, UpdateProgressValues)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double stored;
        double value;
        bool accepted;
        double progressAfter;
    };
    // The non-finite rows need a check of their own: +inf must be refused instead of clamped to
    // 100, and NaN compares false with everything, so a plain "less than stored" test would let it
    // through.
    const Case cases[] = {
        {"above 100 is clamped", 0.0, 150.0, true, 100.0},
        {"negative at 0 is clamped to 0", 0.0, -3.0, true, 0.0},
        {"below the stored value", 55.0, 40.0, false, 55.0},
        {"equal to the stored value", 55.0, 55.0, true, 55.0},
        {"above the stored value", 55.0, 55.5, true, 55.5},
        {"NaN", 10.0, std::numeric_limits<double>::quiet_NaN(), false, 10.0},
        {"+inf", 10.0, inf, false, 10.0},
        {"-inf", 10.0, -inf, false, 10.0},
    };
    for (const State state : {State::Created, State::Parsed, State::IngestQueued}) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.name) + " on " + stateName(state);
            auto task = std::make_unique<GdsImportTask>("id", "p.gds", false);
            if (state != State::Created) {
                // Created may go straight to Parsed, and doing so keeps progress at 0, so the
                // stored value of each case can be set below whichever state is used.
                ASSERT_TRUE(task->markParsed({"t"}));
                if (state == State::IngestQueued) {
                    ASSERT_TRUE(task->requestIngest());
                }
            }
            // Puts the starting value in place by the same call that is under test; a stored 0.0
            // is accepted because it equals the initial progress.
            ASSERT_TRUE(task->updateProgress(c.stored, "old")) << label;
            EXPECT_EQ(task->updateProgress(c.value, "new"), c.accepted) << label;
            const GdsImportTaskSnapshot after = task->snapshot();
            EXPECT_EQ(after.state, state) << label;
            EXPECT_EQ(after.progress, c.progressAfter) << label;
            // The message and the progress move together: a refused report must not leave its text
            // beside the older number.
            EXPECT_EQ(after.message, c.accepted ? "new" : "old") << label;
        }
    }
}

// A rename needs a non-empty name, exactly one parsed target and a task that is not a re-ingest.
// Each refusing row breaks just one of these conditions.
TEST(GdsImportTask, ReplaceTargetNameRefusals)
{
    struct Case {
        const char* name;
        bool reingest;
        QList<QString> targets;
        QString newName;
        bool accepted;
    };
    const Case cases[] = {
        {"one target", false, {"old"}, "new", true},
        {"empty name", false, {"old"}, "", false},
        {"two targets", false, {"a", "b"}, "new", false},
        {"no target", false, {}, "new", false},
        {"re-ingest", true, {"old"}, "new", false},
    };
    for (const Case& c : cases) {
        GdsImportTask task("id", "p.gds", c.reingest);
        // Parsing with an empty target list is accepted too, which is what makes the "no target"
        // row reachable.
        ASSERT_TRUE(task.markParsed(c.targets)) << c.name;
        EXPECT_EQ(task.replaceTargetName(c.newName), c.accepted) << c.name;
        EXPECT_EQ(task.snapshot().targetNames, c.accepted ? QList<QString>{c.newName} : c.targets) << c.name;
    }
}

// Move construction and move assignment are checked apart, since they are separate operations.
// Each must hand over the targets and leave the source's list empty.
TEST(GdsImportTask, MovedFromSnapshotHasNoTargets)
{
    GdsImportTask task("id", "p.gds", false);
    ASSERT_TRUE(task.markParsed({"a", "b"}));

    GdsImportTaskSnapshot source = task.snapshot();
    const GdsImportTaskSnapshot constructed(std::move(source));
    EXPECT_TRUE(source.targetNames.isEmpty());  // NOLINT(bugprone-use-after-move)
    // The inner parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ(constructed.targetNames, (QList<QString>{"a", "b"}));

    GdsImportTaskSnapshot other = task.snapshot();
    GdsImportTaskSnapshot assigned;
    assigned = std::move(other);
    EXPECT_TRUE(other.targetNames.isEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.targetNames, (QList<QString>{"a", "b"}));
}

// A persist worker reporting progress while the GUI thread cancels: whatever
// the interleaving, the task ends Cancelled with the cancel's message, the
// worker's progress never moved backwards, and once the cancel was in no
// report was taken.
TEST(GdsImportTask, ProgressRacingCancelEndsInOneFinalState)
{
    constexpr int kRounds = 200;
    constexpr int kReports = 500;
    for (int round = 0; round < kRounds; ++round) {
        const auto task = taskIn(State::Persisting);
        std::atomic<int> reported{0};
        // The worker alone writes these entries and the test reads them only after join, so they
        // need no atomics or lock.
        std::vector<char> accepted(kReports, 0);
        std::thread worker([&] {
            for (int i = 0; i < kReports; ++i) {
                // Values rise by 0.2 from 0 to 99.8, so no report can be refused for going
                // backwards; a refusal can only come from the cancel.
                accepted[i] = task->updateProgress(i * 100.0 / kReports, QString::number(i));
                // Counted after the call returns and whether or not it was accepted, so a count of
                // n means n reports are finished and the wait below ends in any case.
                reported.store(i + 1);
            }
        });
        // Each round lets the worker get a different distance ahead before
        // the cancel races the rest of its reports.
        const int head = round * kReports / kRounds;
        // The head start grows from 0 reports in round 0 through 250 in round 100 to 497 in round
        // 199.
        while (reported.load() < head) {
        }
        // EXPECT rather than ASSERT matters here: leaving the test before join would destroy a
        // running std::thread, which terminates the program.
        EXPECT_TRUE(task->cancel("Import cancelled")) << round;
        worker.join();

        const GdsImportTaskSnapshot after = task->snapshot();
        ASSERT_EQ(after.state, State::Cancelled) << round;
        ASSERT_EQ(after.message, "Import cancelled") << round;
        // Accepted reports form a prefix: once refused, refused for good.
        int firstRefused = kReports;
        for (int i = 0; i < kReports; ++i) {
            if (!accepted[i]) {
                firstRefused = i;
                break;
            }
        }
        for (int i = firstRefused; i < kReports; ++i)
            ASSERT_FALSE(accepted[i]) << round << " report " << i;
        // With 250 as the first refused report, the last accepted is number 249, giving 49.8. With
        // none accepted, the 0 set by beginPersisting remains. The formula repeats the worker's
        // arithmetic, so exact comparison of doubles holds.
        const double lastAccepted = firstRefused == 0 ? 0.0 : (firstRefused - 1) * 100.0 / kReports;
        ASSERT_EQ(after.progress, lastAccepted) << round;
        EXPECT_FALSE(task->updateProgress(100.0, "late")) << round;
    }
}

namespace {

// Carries one signal per import type, each by value. Q_OBJECT inside a .cpp file is why the
// generated .moc is included at the end.
class ImportValueEmitter : public QObject {
    Q_OBJECT
signals:
    void snapshotSent(GdsImportTaskSnapshot snapshot);
    void summarySent(TopCellPreviewInfo info);
    void documentSent(DisplayDocument document);
    void bindingsSent(std::vector<IngestDisplayRowBinding> bindings);
};

}  // namespace

TEST(GdsImportTask, MetaTypesCrossThreadsInQueuedSignals)
{
    importTestApp();
    registerImportMetaTypes();
    registerImportMetaTypes();  // twice is harmless

    // Looking a type up by name works only once it is registered; an unknown name gives an invalid
    // meta type, which would not equal the real one.
    EXPECT_EQ(QMetaType::fromName("GdsImportTaskSnapshot"), QMetaType::fromType<GdsImportTaskSnapshot>());
    EXPECT_EQ(QMetaType::fromName("TopCellPreviewInfo"), QMetaType::fromType<TopCellPreviewInfo>());
    EXPECT_EQ(QMetaType::fromName("DisplayDocument"), QMetaType::fromType<DisplayDocument>());
    EXPECT_EQ(QMetaType::fromName("std::vector<IngestDisplayRowBinding>"),
              QMetaType::fromType<std::vector<IngestDisplayRowBinding>>());

    ImportValueEmitter emitter;
    QObject receiver;
    // Optionals tell a value that never arrived from one that arrived holding defaults.
    std::optional<GdsImportTaskSnapshot> snapshot;
    std::optional<TopCellPreviewInfo> info;
    std::optional<DisplayDocument> document;
    std::optional<std::vector<IngestDisplayRowBinding>> bindings;
    std::vector<QThread*> deliveredOn;
    // Each receiving slot keeps its value and the thread it ran on.
    const auto keepIn = [&deliveredOn](auto& slot) {
        // The slot and the list are captured by reference, so they must outlive the delivery. No
        // lock guards the list, because the deliveries run one after another on the receiver's
        // thread.
        return [&slot, &deliveredOn](auto value) {
            slot = std::move(value);
            deliveredOn.push_back(QThread::currentThread());
        };
    };
    // The receiver was created on this thread, so a queued connection stores the argument in an
    // event for this thread, whichever thread emits.
    QObject::connect(&emitter, &ImportValueEmitter::snapshotSent, &receiver, keepIn(snapshot), Qt::QueuedConnection);
    QObject::connect(&emitter, &ImportValueEmitter::summarySent, &receiver, keepIn(info), Qt::QueuedConnection);
    QObject::connect(&emitter, &ImportValueEmitter::documentSent, &receiver, keepIn(document), Qt::QueuedConnection);
    QObject::connect(&emitter, &ImportValueEmitter::bindingsSent, &receiver, keepIn(bindings), Qt::QueuedConnection);

    std::thread worker([&] {
        GdsImportTask task("id-9", "/data/x.gds", true);
        // An ASSERT in here leaves only the lambda, so the join still happens and the missing
        // values are caught by the has_value checks below.
        ASSERT_TRUE(task.markParsed({"x_top", "x_sub"}));
        ASSERT_TRUE(task.updateProgress(42.5, "half"));
        emit emitter.snapshotSent(task.snapshot());

        TopCellPreviewInfo sent;
        sent.rows = {{"TOP", 12, 3, 4}, {"\xe9\xa1\xb6", 1, 1, 1}};
        sent.defaultTopCellName = "TOP";
        sent.valid = true;
        emit emitter.summarySent(sent);

        DisplayDocument doc("chip");
        ASSERT_TRUE(doc.addCell("chip", ShapeSyncState::PreviewOnly));
        emit emitter.documentSent(doc);

        // The first id of the second row does not fit a signed 64-bit integer and its row id is
        // negative, so a mix-up of signedness on the way would show.
        emit emitter.bindingsSent({{1, 10}, {std::uint64_t{1} << 63, -5}});
    });
    worker.join();
    EXPECT_FALSE(snapshot.has_value());  // nothing runs before the GUI thread's loop turns
    // Delivers the events waiting for this thread at once, without entering an event loop.
    QCoreApplication::sendPostedEvents();

    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->taskId, "id-9");
    EXPECT_EQ(snapshot->sourcePath, "/data/x.gds");
    EXPECT_EQ(snapshot->state, State::Parsed);
    EXPECT_EQ(snapshot->progress, 42.5);
    EXPECT_EQ(snapshot->message, "half");
    EXPECT_EQ(snapshot->targetNames, (QList<QString>{"x_top", "x_sub"}));
    EXPECT_TRUE(snapshot->reingest);
    EXPECT_FALSE(snapshot->ingestRequested);

    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->rows.size(), 2u);
    EXPECT_EQ(info->rows[0].cellName, "TOP");
    EXPECT_EQ(info->rows[0].shapeCount, 12);
    EXPECT_EQ(info->rows[0].layerCount, 3);
    EXPECT_EQ(info->rows[0].childCellCount, 4);
    EXPECT_EQ(info->rows[1].cellName, "\xe9\xa1\xb6");
    EXPECT_EQ(info->defaultTopCellName, "TOP");
    EXPECT_TRUE(info->valid);

    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->topCellName(), "chip");
    EXPECT_TRUE(document->findCell("chip").has_value());

    ASSERT_TRUE(bindings.has_value());
    ASSERT_EQ(bindings->size(), 2u);
    EXPECT_EQ((*bindings)[0].displayId, 1u);
    EXPECT_EQ((*bindings)[0].dbRowId, 10);
    EXPECT_EQ((*bindings)[1].displayId, std::uint64_t{1} << 63);
    EXPECT_EQ((*bindings)[1].dbRowId, -5);

    ASSERT_EQ(deliveredOn.size(), 4u);
    for (QThread* thread : deliveredOn)
        EXPECT_EQ(thread, importTestApp().thread());
}

#include "GdsImportTaskTest.moc"
