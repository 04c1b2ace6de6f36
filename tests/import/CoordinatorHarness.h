/*
 * Runs a real import coordinator against fake work, so a test decides how parsing, the native
 * build and persisting turn out. A test edits the script and starts a task; the coordinator then
 * asks the installed factory for its actions, and these carry a copy of the script as it stood at
 * that moment. Workers meet the test at gates and write into a mutex-guarded record, while hook
 * calls and signals land in plain vectors that have no lock. After waiting for the event loop to
 * settle, the test reads those vectors and the record. Gates are held by pointer and must outlive
 * the workers that use them.
 */
#pragma once

// A coordinator under a real event loop with scripted fake actions and
// prepared imports, and a recording stand-in for the database manager panel
// (its install hook and the four signals).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ImportTestApp.h"
#include "TestSupport.h"
#include "import/GdsImportCoordinator.h"

namespace coordtest {

using State = GdsImportTaskState;
using Coordinator = GdsImportCoordinator;
using EntryPtr = std::shared_ptr<Coordinator::TaskEntry>;

// A latch a worker waits at until the test opens it; the test can wait for a
// worker to arrive.
class Gate {
public:
    // Reports the arrival before waiting, so waitReached() can return while the worker is still
    // held. Neither flag is reset: once open() has run, later callers go straight through, and
    // opening a gate before its worker arrives works too.
    void pass()
    {
        std::unique_lock lock(mutex_);
        reached_ = true;
        // One condition variable serves both the test and the workers, so each change wakes all
        // waiters; waking a single one could pick a thread whose predicate is still false.
        condition_.notify_all();
        condition_.wait(lock, [&] { return open_; });
    }
    // Blocks without a time limit and without processing events. If the worker can start only
    // after an event on the calling thread, run that event first, or this never returns.
    void waitReached()
    {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return reached_; });
    }
    void open()
    {
        const std::lock_guard lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool reached_ = false;
    bool open_ = false;
};

// What happened to the fake prepared imports of one test.
struct Record {
    // Guards the members below, which parse workers and whichever threads dispose of or destroy an
    // import write to.
    std::mutex mutex;
    QString parseThreadName;  // the parse pool's threads, named after it
    std::vector<std::thread::id> disposeThreads;
    std::vector<QString> disposeThreadNames;
    std::vector<std::thread::id> destroyThreads;
    // Takes the mutex itself, so a caller that already holds it would deadlock. Repeated disposals
    // of one import count separately.
    int disposals()
    {
        const std::lock_guard lock(mutex);
        return static_cast<int>(disposeThreads.size());
    }
};

// Other throws an int, which a handler for std::exception does not catch; it reaches only a
// catch-all. The two throwing kinds thus exercise different handlers.
enum class Throw { None, Standard, Other };

// Returns normally for None, which lets the fakes call it unconditionally.
inline void throwAs(Throw kind, const char* text)
{
    if (kind == Throw::Standard)
        throw std::runtime_error(text);
    if (kind == Throw::Other)
        throw 7;
}

// How the fakes behave; tests change it before starting a task.
struct Script {
    // The first row also becomes the default top cell; an empty list gives an empty default name.
    std::vector<std::string> rows{"TOP"};
    QList<QString> targets{QStringLiteral("chip")};
    bool parseOk = true;
    QString parseError;
    Throw parseThrows = Throw::None;
    // Not owned. Copies of the script share the gate, so one gate can hold several tasks.
    Gate* parseGate = nullptr;
    std::vector<double> parsePercents;  // reported while the file is read

    // FailEmpty returns false and leaves the error text as it was, FailText also sets a message,
    // and Throws raises the kind given in buildThrows.
    enum class Build { Layout, FailEmpty, FailText, Throws } build = Build::Layout;
    // Read only when build is Throws. Setting it to None there makes the build return false with
    // no message, the same as FailEmpty.
    Throw buildThrows = Throw::Standard;
    Gate* buildGate = nullptr;
    std::vector<double> buildPercents;  // reported during the native build
    // Points to a weak pointer owned by the test, which must outlive the build that fills it.
    std::weak_ptr<const LayoutBusinessSidecarV2>* lastLayoutMark = nullptr;

    bool previewOk = true;
    Gate* disposeGate = nullptr;

    bool persistOk = true;
    QString persistError;
    Throw persistThrows = Throw::None;
    Gate* persistGate = nullptr;
    // The wait has no time limit: a test that sets this must cancel the task, or the persist
    // worker stays blocked.
    bool persistUntilCancelled = false;  // waits for the task's cancellation
    // Handed over only by a persist that succeeds; a failed or cancelled one returns no bindings.
    std::vector<IngestDisplayRowBinding> bindings{{11, 101}, {12, 102}};
};

// Holds its own copy of the script and shares ownership of the record, so it can still report its
// disposal and destruction after the harness's script has changed.
class FakeImport : public GdsPreparedImport {
public:
    FakeImport(std::shared_ptr<Record> record, const Script& script, std::function<void(double)> progress)
        : record_(std::move(record)), script_(script), progress_(std::move(progress))
    {
    }
    // Runs on whichever thread drops the last reference, and that is the thread noted here.
    ~FakeImport() override
    {
        const std::lock_guard lock(record_->mutex);
        record_->destroyThreads.push_back(std::this_thread::get_id());
    }
    bool preview(const QString&, DisplayDocument&, QString& error) override
    {
        if (!script_.previewOk)
            error = QStringLiteral("no preview here");
        return script_.previewOk;
    }
    bool buildNativeLayout(const QString&, std::uint64_t, const QString&,
                           std::unique_ptr<PreparedLayoutGeometry>& geometry, QString& error) override
    {
        // The gate comes before the progress reports, so none of the build percentages is sent
        // while the worker is held.
        if (script_.buildGate)
            script_.buildGate->pass();
        for (double percent : script_.buildPercents)
            progress_(percent);
        switch (script_.build) {
        case Script::Build::Layout: {
            geometry = std::make_unique<PreparedLayoutGeometry>();
            // An empty sidecar pointer that still counts its owners: the test
            // sees when the parked layout is destroyed.
            geometry->sidecar = std::shared_ptr<const LayoutBusinessSidecarV2>(
                static_cast<const LayoutBusinessSidecarV2*>(nullptr), [](const LayoutBusinessSidecarV2*) {});
            // The sidecar's stored pointer is null although it has an owner count, so a test must
            // ask the mark expired(). lock() gives a pointer that tests false whether or not the
            // layout is still alive.
            if (script_.lastLayoutMark)
                *script_.lastLayoutMark = geometry->sidecar;
            return true;
        }
        case Script::Build::FailEmpty:
            return false;
        case Script::Build::FailText:
            error = QStringLiteral("reader refused the cell");
            return false;
        case Script::Build::Throws:
            throwAs(script_.buildThrows, "native build blew up");
            return false;
        }
        return false;
    }
    bool rearmForRetry(std::function<bool()>, CancelFlag*, QString&) override { return true; }
    // Waits at the gate before taking the record's mutex. A held disposal therefore neither blocks
    // other users of the record nor shows in disposals() until the gate opens.
    void dispose() override
    {
        if (script_.disposeGate)
            script_.disposeGate->pass();
        const std::lock_guard lock(record_->mutex);
        record_->disposeThreads.push_back(std::this_thread::get_id());
        record_->disposeThreadNames.push_back(QThread::currentThread()->objectName());
    }
    std::shared_ptr<KLayoutPreparedDisplay> takePreparedDisplay() override { return {}; }

private:
    std::shared_ptr<Record> record_;
    Script script_;
    std::function<void(double)> progress_;
};

struct FactoryCall {
    QString path;
    bool standardFile = false;
};

// Processes events until `done` holds; a hung worker fails the test after a
// generous bound instead of hanging the suite.
inline bool pumpUntil(const std::function<bool()>& done)
{
    // The limit is 60 seconds times the scale factor; a factor of 2 would allow 120 seconds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60) * tvtest::kWaitScale;
    // The condition is checked first, so if it already holds no event is processed.
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Yields between rounds so that the loop does not take a whole core from the workers it is
        // waiting for.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The signal lambdas are connected without a context object, so Qt calls them directly on the
// emitting thread. As the vectors they fill have no lock, the harness relies on signals, hook and
// factory running on the thread that reads them.
class Harness : public WithImportTestApp {
public:
    explicit Harness(bool withHooks = true)
    {
        coordinator = std::make_unique<Coordinator>();
        // This and the callbacks below capture the harness itself, so the coordinator must go
        // before the members they write to; the destructor sees to that.
        coordinator->setActionFactoryForTesting(
            [this](const QString& path, bool standardFile, const std::weak_ptr<Coordinator::TaskEntry>& entry)
                -> std::optional<Coordinator::ImportActions> {
                factoryCalls.push_back({path, standardFile});
                entries.push_back(entry);
                return actionsFor(entry);
            });
        if (withHooks) {
            // A call is noted before it is accepted or refused, so installs and log include
            // refusals. On refusal the layout is not kept and dies with the hook's parameter.
            coordinator->setNativeLayoutHooks(
                [this](const QString& taskId, std::uint64_t serial, std::unique_ptr<PreparedLayoutGeometry> layout,
                       QString& error) {
                    installs.push_back({taskId, serial});
                    log.push_back("install");
                    if (!installAccepts) {
                        error = installError;
                        return false;
                    }
                    // Ownership stays here until the harness is destroyed, so the script's layout
                    // mark does not expire for an installed layout.
                    installedLayouts.push_back(std::move(layout));
                    return true;
                },
                nullptr, nullptr, nullptr);
        }
        QObject::connect(coordinator.get(), &Coordinator::taskChanged, [this](const GdsImportTaskSnapshot& s) {
            changes.push_back(s);
            log.push_back("taskChanged");
        });
        QObject::connect(coordinator.get(), &Coordinator::topCellSelectionRequired,
                         [this](const QString&, const TopCellPreviewInfo& info) {
                             questions.push_back(info);
                             log.push_back("topCellSelectionRequired");
                         });
        QObject::connect(coordinator.get(), &Coordinator::previewReady,
                         [this](const QString& id, const DisplayDocument&) {
                             previews.push_back(id);
                             log.push_back("previewReady");
                         });
        QObject::connect(coordinator.get(), &Coordinator::taskCompleted,
                         [this](const QString& id, const std::vector<IngestDisplayRowBinding>& b) {
                             completions.push_back({id, b});
                             log.push_back("taskCompleted");
                         });
    }
    ~Harness()
    {
        // Destroyed first, while everything its callbacks capture still exists. An entry that
        // someone still holds afterwards must have no pending work left.
        coordinator.reset();
        for (const auto& weak : entries) {
            if (const EntryPtr entry = weak.lock()) {
                EXPECT_EQ(entry->pendingWork.load(), 0);
            }
        }
    }

    // The lambdas capture copies and the shared record but not the harness, so workers do not read
    // the script while a test edits it. A change made after a task's factory call reaches only
    // actions made later.
    Coordinator::ImportActions actionsFor(const std::weak_ptr<Coordinator::TaskEntry>& weakEntry)
    {
        Coordinator::ImportActions actions;
        const Script parseScript = script;
        const std::shared_ptr<Record> rec = record;
        actions.parse = [parseScript, rec, weakEntry](const QString&, std::shared_ptr<Coordinator::CancellationState>) {
            const auto progress = Coordinator::parseProgressCallback(weakEntry);
            {
                // The block ends the lock before the gate; otherwise a held parse would keep the
                // record locked for the test as well.
                const std::lock_guard lock(rec->mutex);
                rec->parseThreadName = QThread::currentThread()->objectName();
            }
            if (parseScript.parseGate)
                parseScript.parseGate->pass();
            // Progress goes out before the scripted throw or failure, so a failing parse still
            // reports its percentages.
            for (double percent : parseScript.parsePercents)
                progress(percent);
            throwAs(parseScript.parseThrows, "parse blew up");
            Coordinator::ParseActionResult result;
            result.ok = parseScript.parseOk;
            result.error = parseScript.parseError;
            if (result.ok) {
                // The import gets the parse's own progress callback, so percentages of the native
                // build travel by the same route.
                result.preparedImport = std::make_shared<FakeImport>(rec, parseScript, progress);
                result.targetNames = parseScript.targets;
                result.previewInfo.valid = true;
                for (const std::string& name : parseScript.rows)
                    result.previewInfo.rows.push_back({name, 1, 1, 0});
                // front() on an empty vector is undefined, hence the check.
                result.previewInfo.defaultTopCellName = parseScript.rows.empty() ? "" : parseScript.rows.front();
            }
            return result;
        };
        const Script persistScript = script;
        // The order is gate, 50 percent, optional wait for cancellation, scripted throw,
        // cancellation check, scripted result. A throw thus wins over a cancellation, and a
        // cancellation over persistOk.
        actions.persist = [persistScript](const Coordinator::PersistActionContext& context,
                                          std::shared_ptr<Coordinator::CancellationState> cancellation) {
            if (persistScript.persistGate)
                persistScript.persistGate->pass();
            context.progressCallback(50.0);
            Coordinator::PersistActionResult result;
            if (persistScript.persistUntilCancelled) {
                // The lock lasts only for this block and is released before isCancelled() is
                // called.
                std::unique_lock lock(cancellation->mutex);
                cancellation->condition.wait(lock, [&] { return cancellation->cancelled; });
            }
            throwAs(persistScript.persistThrows, "persist blew up");
            if (cancellation->isCancelled()) {
                result.cancelled = true;
                return result;
            }
            result.ok = persistScript.persistOk;
            result.error = persistScript.persistError;
            if (result.ok)
                result.bindings = persistScript.bindings;
            return result;
        };
        return actions;
    }

    // A source file of the test's own folder.
    QString file(const std::string& name)
    {
        // The name may contain folders, as in "sub/a.gds"; the missing parents are created. One
        // byte of content is enough, since the fake parse ignores its path.
        const std::filesystem::path path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        tvtest::writeFile(path, "x");
        return QString::fromStdString(path.string());
    }

    // Skips entries that are gone or have no task yet, and returns null when no task has the id.
    // The returned pointer keeps the entry alive for as long as the caller holds it.
    EntryPtr entryOf(const QString& taskId)
    {
        for (const auto& weak : entries)
            if (const EntryPtr entry = weak.lock(); entry && entry->task && entry->task->snapshot().taskId == taskId)
                return entry;
        return nullptr;
    }
    // Dereferences the entry unchecked, as does stateOf() through it, so the task's entry must
    // still be alive.
    GdsImportTaskSnapshot plain(const QString& taskId) { return entryOf(taskId)->task->snapshot(); }
    State stateOf(const QString& taskId) { return plain(taskId).state; }

    // Runs the event loop until no runnable is left and every posted
    // continuation has been delivered.
    void settle()
    {
        ASSERT_TRUE(pumpUntil([&] { return !coordinator->hasActiveWork(); }));
        // A continuation delivered here may start new work, so events are processed and the work
        // awaited three more times before the counters are checked.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            ASSERT_TRUE(pumpUntil([&] { return !coordinator->hasActiveWork(); }));
        }
        for (const auto& weak : entries) {
            if (const EntryPtr entry = weak.lock()) {
                EXPECT_EQ(entry->pendingWork.load(), 0);
            }
        }
    }

    // Starts a task and lets it run to rest.
    QString imported(const std::string& name)
    {
        const QString id = coordinator->startImportTask(file(name), false);
        EXPECT_FALSE(id.isEmpty()) << name;
        // A fatal failure inside settle() leaves only settle(); the id is still returned, for a
        // task that may not be at rest.
        settle();
        return id;
    }

    bool preparedKept(const QString& taskId)
    {
        const EntryPtr entry = entryOf(taskId);
        const std::lock_guard lock(entry->preparedMutex);
        return entry->preparedImport != nullptr;
    }

    // Every dispose ran on the parse pool's thread; with `destruction` no
    // destructor ran on the GUI thread either.
    void expectDisposalsOffGuiThread(bool destruction = false)
    {
        // Held to the end, so disposals() must not be called in here. With no disposal recorded
        // the loops check nothing; a test that expects one has to count it separately.
        const std::lock_guard lock(record->mutex);
        for (const std::thread::id id : record->disposeThreads)
            EXPECT_NE(id, guiThread);
        EXPECT_FALSE(record->parseThreadName.isEmpty());
        for (const QString& name : record->disposeThreadNames)
            EXPECT_EQ(name, record->parseThreadName);
        if (destruction) {
            for (const std::thread::id id : record->destroyThreads)
                EXPECT_NE(id, guiThread);
        }
    }

    // Declared before the coordinator, so both folders outlive it and its workers.
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    // Taken while the harness is constructed, which must therefore happen on the thread that runs
    // the event loop.
    std::thread::id guiThread = std::this_thread::get_id();
    std::shared_ptr<Record> record = std::make_shared<Record>();
    Script script;
    std::unique_ptr<Coordinator> coordinator;
    std::vector<FactoryCall> factoryCalls;
    std::vector<std::weak_ptr<Coordinator::TaskEntry>> entries;
    struct Install {
        QString taskId;
        std::uint64_t serial = 0;
    };
    std::vector<Install> installs;
    std::vector<std::unique_ptr<PreparedLayoutGeometry>> installedLayouts;
    bool installAccepts = true;
    QString installError;
    std::vector<GdsImportTaskSnapshot> changes;
    std::vector<TopCellPreviewInfo> questions;
    std::vector<QString> previews;
    struct Completion {
        QString taskId;
        std::vector<IngestDisplayRowBinding> bindings;
    };
    std::vector<Completion> completions;
    // Holds hook calls and signals in one sequence, which the separate vectors cannot show, for
    // example that "install" came before "taskCompleted".
    std::vector<std::string> log;
};

}  // namespace coordtest
