// The promotion rendezvous between the persist worker and the owner's thread,
// with recording promotion hooks and a persist action that goes the way the
// prepared GDS import goes: prepare, publish, complete.
#include <gtest/gtest.h>

#include <atomic>

#include "CoordinatorHarness.h"
#include "GDS/GDSReader.h"

namespace {

using namespace coordtest;

// What the persist action does between the rendezvous calls.
struct PersistPlan {
    // Null lets the worker go straight on. A test that sets it keeps the gate on its own stack, so
    // the task has to be over before the test's scope ends.
    Gate* beforePrepare = nullptr;
    bool publishOk = true;
    bool callComplete = true;
    // Filled by the worker.
    bool prepared = false;
    QString prepareError;
    // Set only when preparePromotion comes back with an answer. An exception skips the store,
    // which is how a test tells a cancelled preparation from a refused one.
    std::atomic<bool> returned{false};
};

// Runs the coordinator with a persist action of its own and hooks that record the promotion calls.
// persist() runs on the worker and reaches the hooks only through the context's rendezvous
// functions; the hooks run on the owner's thread and answer from the fields below. Set plan and
// the answers before persisting(), since the worker may read them from then on.
class RendezvousTest : public ::testing::Test, public Harness {
public:
    RendezvousTest() : Harness(false)
    {
        coordinator->setActionFactoryForTesting(
            [this](const QString& path, bool standardFile, const std::weak_ptr<Coordinator::TaskEntry>& entry)
                -> std::optional<Coordinator::ImportActions> {
                factoryCalls.push_back({path, standardFile});
                entries.push_back(entry);
                Coordinator::ImportActions actions = actionsFor(entry);
                // Only the persist action is replaced. It ignores the cancellation state, so a
                // cancel can reach it only through the rendezvous calls.
                actions.persist = [this](const Coordinator::PersistActionContext& context,
                                         std::shared_ptr<Coordinator::CancellationState>) { return persist(context); };
                return actions;
            });
        installHooks();
    }

    void installHooks(bool withPrepare = true)
    {
        Coordinator::PreparePromotionHook prepare;
        if (withPrepare) {
            prepare = [this](const QString& taskId, std::uint64_t serial,
                             std::shared_ptr<const LayoutBusinessSidecarV2>, QString& ticket, QString& error) {
                EXPECT_EQ(std::this_thread::get_id(), guiThread);
                // Recorded before the throw below, so a throwing hook still leaves its prepare
                // entry in calls.
                calls.push_back("prepare " + taskId.toStdString() + " " + std::to_string(serial));
                if (duringPrepare)
                    duringPrepare(taskId);
                if (prepareThrows)
                    throw std::runtime_error("tab gone");
                // The number is the length of calls with this prepare already in it, so the first
                // one in an empty list gives T1. If the list were not cleared after a prepare and
                // a complete, the next ticket would be T3 and the expected calls would not match.
                ticket = QStringLiteral("T%1").arg(calls.size());
                error = prepareError;
                return prepareAnswer;
            };
        }
        coordinator->setNativeLayoutHooks(
            [this](const QString&, std::uint64_t, std::unique_ptr<PreparedLayoutGeometry> layout, QString&) {
                installedLayouts.push_back(std::move(layout));
                return true;
            },
            prepare,
            [this](const QString&, std::uint64_t, const QString& ticket, std::shared_ptr<const LayoutBusinessSidecarV2>,
                   QString& error) {
                EXPECT_EQ(std::this_thread::get_id(), guiThread);
                calls.push_back("complete " + ticket.toStdString());
                error = completeError;
                return completeAnswer;
            },
            [this](const QString&, std::uint64_t, const QString& ticket, QString& error) {
                EXPECT_EQ(std::this_thread::get_id(), guiThread);
                calls.push_back("abort " + ticket.toStdString());
                error = abortError;
                return abortAnswer;
            });
    }

    // A refused preparation and a failed publication both return early without asking for an
    // abort: undoing an open ticket is left to the coordinator, and the tests see it in calls.
    Coordinator::PersistActionResult persist(const Coordinator::PersistActionContext& context)
    {
        if (plan.beforePrepare)
            plan.beforePrepare->pass();
        Coordinator::PersistActionResult result;
        QString ticket;
        QString error;
        // A cancelled preparation leaves as GDSReader::PromotionPreparationCancelled.
        plan.prepared = context.preparePromotion(nullptr, ticket, error);
        plan.prepareError = error;
        // Stored after prepared and prepareError, because the stale-entry test polls this flag
        // from the other thread and then reads both.
        plan.returned = true;
        if (!plan.prepared) {
            result.error = error;
            return result;
        }
        if (!plan.publishOk) {
            result.error = QStringLiteral("publication failed");
            return result;
        }
        result.ok = true;
        result.bindings = {{1, 10}};
        if (plan.callComplete) {
            QString completeErrorText;
            // The completion's answer replaces the success set above, so a refusal by the tab
            // fails the persistence although the publication step went well.
            result.ok = context.completePromotion(ticket, nullptr, completeErrorText);
            if (!result.ok)
                result.error = completeErrorText;
        }
        return result;
    }

    // A parsed task whose persistence was started.
    QString persisting(const std::string& name)
    {
        script.targets = {QString::fromStdString(name)};
        const QString id = imported(name);
        EXPECT_EQ(stateOf(id), State::Parsed);
        // The task may still be queued or already be persisting when the id is returned, so tests
        // that need the Persisting state pump for it.
        EXPECT_TRUE(coordinator->startIngest(id));
        return id;
    }

    PersistPlan plan;
    // Filled by the hooks alone, on the owner's thread, where the tests also read it; that is why
    // it needs no lock.
    std::vector<std::string> calls;
    std::function<void(const QString&)> duringPrepare;
    bool prepareAnswer = true;
    bool prepareThrows = false;
    QString prepareError;
    bool completeAnswer = true;
    QString completeError;
    bool abortAnswer = true;
    QString abortError;
};

TEST_F(RendezvousTest, PrepareCompleteOnTheOwnersThread)
{
    const QString id = persisting("a.gds");
    settle();
    EXPECT_EQ(stateOf(id), State::Completed);
    const std::string serial = std::to_string(entryOf(id)->serial);
    EXPECT_EQ(calls, (std::vector<std::string>{"prepare " + id.toStdString() + " " + serial, "complete T1"}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].bindings.size(), 1u);
}

// Each case: how the hooks and the persistence behave, the final state and
// message, and the hook calls after the preparation.
TEST_F(RendezvousTest, OutcomesOfThePromotionCalls)
{
    struct Case {
        const char* name;
        std::function<void(RendezvousTest&)> setup;
        State state;
        const char* message;
        std::vector<std::string> after;  // calls after the prepare call
    } cases[] = {
        {"a throwing hook is a refusal", [](RendezvousTest& t) { t.prepareThrows = true; }, State::Failed,
         "入库发布/撤销回调异常", {}},
        {"a refused preparation", [](RendezvousTest& t) {
             t.prepareAnswer = false;
             t.prepareError = QStringLiteral("tab is busy");
         },
         State::Failed, "tab is busy", {}},
        {"a failed publication aborts once with the ticket", [](RendezvousTest& t) { t.plan.publishOk = false; },
         State::Failed, "publication failed", {"abort T1"}},
        {"a refused completion aborts", [](RendezvousTest& t) {
             t.completeAnswer = false;
             t.completeError = QStringLiteral("tab refused");
         },
         State::Failed, "tab refused", {"complete T1", "abort T1"}},
        {"published, never completed", [](RendezvousTest& t) { t.plan.callComplete = false; }, State::Failed,
         "GDS persistence completed without promotion completion", {"abort T1"}},
        {"a refused abort with its text", [](RendezvousTest& t) {
             t.plan.publishOk = false;
             // Two failures meet here: the publication fails first, then the abort is refused. The
             // task ends with the abort's text and not with "publication failed".
             t.abortAnswer = false;
             t.abortError = QStringLiteral("cannot restore");
         },
         State::Failed, "cannot restore", {"abort T1"}},
        {"a refused abort without text", [](RendezvousTest& t) {
             t.plan.callComplete = false;
             // abortError stays empty, so the coordinator supplies its own message about the
             // abort, which again takes precedence over the one about the absent completion.
             t.abortAnswer = false;
         },
         State::Failed, "GDS promotion abort failed", {"abort T1"}},
        {"a completion after a cancel request still runs", [](RendezvousTest& t) {
             // The request arrives while the preparation is being answered. It is accepted, yet
             // the preparation still succeeds and the completion runs, so the task ends Completed
             // and not Cancelled.
             t.duringPrepare = [&t](const QString& taskId) { EXPECT_TRUE(t.coordinator->requestCancel(taskId)); };
         },
         State::Completed, nullptr, {"complete T1"}},
    };
    // Numbers the files case1.gds, case2.gds and so on, so each case imports a new file with its
    // own target name.
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plan.publishOk = true;
        plan.callComplete = true;
        calls.clear();
        duringPrepare = nullptr;
        prepareAnswer = true;
        prepareThrows = false;
        prepareError.clear();
        completeAnswer = true;
        completeError.clear();
        abortAnswer = true;
        abortError.clear();
        c.setup(*this);
        const QString id = persisting("case" + std::to_string(++file) + ".gds");
        settle();
        EXPECT_EQ(stateOf(id), c.state);
        if (c.message) {
            EXPECT_EQ(plain(id).message, QString::fromUtf8(c.message));
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().rfind("prepare ", 0), 0u);
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), c.after);
        // Whatever the outcome, the task must have given back its target.
        EXPECT_TRUE(coordinator->targetReservationTable().isEmpty());
    }
}

TEST_F(RendezvousTest, WithoutAPrepareHookThePreparationFails)
{
    installHooks(false);
    const QString id = persisting("nohook.gds");
    settle();
    // An absent hook is an ordinary refusal: preparePromotion returns false with a text and does
    // not throw. No ticket was handed out, so neither complete nor abort is called.
    EXPECT_FALSE(plan.prepared);
    EXPECT_EQ(plan.prepareError, "GDS preparePromotion callback is unavailable");
    EXPECT_EQ(stateOf(id), State::Failed);
    EXPECT_EQ(plain(id).message, "GDS preparePromotion callback is unavailable");
    EXPECT_TRUE(calls.empty());
}

TEST_F(RendezvousTest, CancelBeforeTheOwnerAnswersAbortsThePreparation)
{
    Gate gate;
    plan.beforePrepare = &gate;
    const QString id = persisting("cancel.gds");
    gate.waitReached();
    ASSERT_TRUE(pumpUntil([&] { return stateOf(id) == State::Persisting; }));
    ASSERT_TRUE(coordinator->requestCancel(id));
    // A cancel request during persistence does not change the state at once; that happens after
    // the worker has left.
    EXPECT_EQ(stateOf(id), State::Persisting);
    // Opened only after the request, so preparePromotion is entered with the cancel already in
    // place and no hook runs.
    gate.open();
    settle();
    EXPECT_FALSE(plan.returned);  // left by the exception
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(stateOf(id), State::Cancelled);
    EXPECT_EQ(plain(id).message, "GDS import cancelled");
}

TEST_F(RendezvousTest, ShutdownDeliversAPendingPreparationAsAborted)
{
    Gate gate;
    plan.beforePrepare = &gate;
    const QString id = persisting("shutdown.gds");
    gate.waitReached();
    ASSERT_TRUE(pumpUntil([&] { return stateOf(id) == State::Persisting; }));
    // No events are pumped between opening the gate and shutdown(), so the prepare hook cannot
    // have run before it. The gate has to open first because shutdown() is expected to return with
    // no active work.
    gate.open();
    coordinator->shutdown();
    EXPECT_FALSE(coordinator->hasActiveWork());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(stateOf(id), State::Cancelled);
    EXPECT_EQ(plain(id).message, "GDS import cancelled");
}

TEST_F(RendezvousTest, ShutdownStillDeliversACompletion)
{
    // The completion is asked for while shutdown already runs: it is no
    // preparation, so it still reaches the tab.
    duringPrepare = [this](const QString&) {
        // Queued and not direct, so shutdown() starts from the event loop after the prepare hook
        // has returned. The preparation is thus answered first, and the completion comes while
        // shutdown is under way.
        QMetaObject::invokeMethod(
            coordinator.get(), [this] { coordinator->shutdown(); }, Qt::QueuedConnection);
    };
    const QString id = persisting("late.gds");
    ASSERT_TRUE(pumpUntil([&] { return !coordinator->hasActiveWork() && plan.returned; }));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back(), "complete T1");
    EXPECT_EQ(stateOf(id), State::Completed);
}

TEST_F(RendezvousTest, AWorkerWhoseEntryWentStaleGivesUp)
{
    // The first round changes the generation and imports a.gds, the second clears the coordinator
    // pointer and imports b.gds. Either change alone must make the worker give up.
    for (const bool loseCoordinator : {false, true}) {
        SCOPED_TRACE(loseCoordinator ? "coordinator gone" : "generation changed");
        Gate gate;
        plan.beforePrepare = &gate;
        // Left true by the first round, it would end the wait below before the second worker had
        // answered.
        plan.returned = false;
        calls.clear();
        const QString id = persisting(loseCoordinator ? "b.gds" : "a.gds");
        ASSERT_TRUE(stateOf(id) == State::IngestQueued || stateOf(id) == State::Persisting);
        gate.waitReached();
        ASSERT_TRUE(pumpUntil([&] { return stateOf(id) == State::Persisting; }));
        const EntryPtr entry = entryOf(id);
        Coordinator* owner = entry->coordinator.load();
        // Written here, on the owner's thread, as a cancel or a shutdown would.
        if (loseCoordinator)
            entry->coordinator.store(nullptr);
        else
            ++entry->generation;
        gate.open();
        // No event is delivered meanwhile: the worker finds out by itself.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Sleeps without pumping, so a rendezvous that needed this thread's event loop would run
        // into the 30 second limit and fail the assertion below.
        while (!plan.returned && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(plan.returned);
        EXPECT_FALSE(plan.prepared);
        EXPECT_EQ(plan.prepareError, "GDS promotion rendezvous was cancelled");
        ASSERT_TRUE(pumpUntil([&] { return !coordinator->hasActiveWork(); }));
        QCoreApplication::processEvents();
        // The late continuation finds the call stale and calls no hook.
        EXPECT_TRUE(calls.empty());
        // Failed and not Cancelled: no cancel was requested before this point, so the worker's
        // refusal text counts as an ordinary error.
        EXPECT_EQ(stateOf(id), State::Failed);
        EXPECT_EQ(plain(id).message, "GDS promotion rendezvous was cancelled");
        if (loseCoordinator)
            entry->coordinator.store(owner);
        coordinator->requestCancel(id);
        settle();
    }
}

}  // namespace
