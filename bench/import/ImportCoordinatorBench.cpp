// The import coordinator's own cost, with fake actions and prepared imports:
//  - progress: a parse action reporting N progress steps, timed from the start
//    of the task to the last taskChanged (the Parsed task), every report
//    crossing to the event loop as a queued continuation;
//  - shutdown: N tasks whose parse actions wait for their cancellation (one
//    running, the rest queued on the parse pool), timed across shutdown().
#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "import/GdsImportCoordinator.h"

namespace {

using Coordinator = GdsImportCoordinator;
using Clock = std::chrono::steady_clock;

// BENCHMARK_MAIN supplies main, so the application object is created at the first call, and each
// benchmark calls this before it builds a coordinator. QCoreApplication keeps references to argc
// and argv, which is why they are static. The instance is never deleted, so it takes no part in
// the destruction of statics at exit.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "bench_import_coordinator";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

class NullImport : public GdsPreparedImport {
public:
    bool preview(const QString&, DisplayDocument&, QString&) override { return true; }
    bool buildNativeLayout(const QString&, std::uint64_t, const QString&, std::unique_ptr<PreparedLayoutGeometry>&,
                           QString&) override {
        return false;
    }
    bool rearmForRetry(std::function<bool()>, CancelFlag*, QString&) override { return true; }
    void dispose() override {}
    std::shared_ptr<KLayoutPreparedDisplay> takePreparedDisplay() override { return {}; }
};

Coordinator::ParseActionResult parsedResult() {
    Coordinator::ParseActionResult result;
    result.ok = true;
    result.preparedImport = std::make_shared<NullImport>();
    result.targetNames = {QStringLiteral("bench")};
    result.previewInfo.valid = true;
    result.previewInfo.rows.push_back({"TOP", 1, 1, 0});
    return result;
}

// The folder is static and shared by both benchmarks, so files of earlier iterations stay there
// and callers must put a run number into the name to get a fresh one. The temporary stream closes
// at the end of its statement, so the byte is written before the path is returned.
QString sourceFile(const std::string& name) {
    static BenchFolder folder;
    const std::filesystem::path path = folder.path() / name;
    std::ofstream(path) << "x";
    return QString::fromStdString(path.string());
}

// EBW files take the standard road: no install hook, a preview document.
void progressSteps(benchmark::State& state) {
    app();
    const std::int64_t steps = state.range(0);
    double toLastChange = 0;
    int run = 0;
    for (auto _ : state) {
        Coordinator coordinator;
        coordinator.setActionFactoryForTesting(
            [steps](const QString&, bool, const std::weak_ptr<Coordinator::TaskEntry>& entry) {
                // std::in_place engages the optional; without it the optional would be empty and
                // actions-> undefined.
                std::optional<Coordinator::ImportActions> actions(std::in_place);
                actions->parse = [steps, entry](const QString&, std::shared_ptr<Coordinator::CancellationState>) {
                    const auto progress = Coordinator::parseProgressCallback(entry);
                    // The values start at 0 and stop one step short of 100: with 100 steps they
                    // are 0, 1, ... 99, with 100,000 they lie 0.001 apart.
                    for (std::int64_t i = 0; i < steps; ++i) progress(100.0 * static_cast<double>(i) / steps);
                    return parsedResult();
                };
                actions->persist = [](const Coordinator::PersistActionContext&,
                                      std::shared_ptr<Coordinator::CancellationState>) {
                    return Coordinator::PersistActionResult{};
                };
                return actions;
            });
        std::int64_t changes = 0;
        bool parsed = false;
        Clock::time_point last;
        QObject::connect(&coordinator, &Coordinator::taskChanged, [&](const GdsImportTaskSnapshot& snapshot) {
            ++changes;
            last = Clock::now();
            // Once set, the flag stays set, so a later change in the same event pass cannot keep
            // the loop below running.
            parsed = parsed || snapshot.state == GdsImportTaskState::Parsed;
        });
        // Written before the start time is taken, so the file's cost is missing from
        // to_last_change_s, though it does count in the benchmark's own time, which is not paused
        // here.
        const QString path = sourceFile("progress" + std::to_string(run++) + ".ebw");
        const Clock::time_point start = Clock::now();
        coordinator.startImportTask(path, false);
        while (!parsed) QCoreApplication::processEvents(QEventLoop::AllEvents);
        toLastChange += std::chrono::duration<double>(last - start).count();
        // Overwritten in each iteration, so the counter shows the last iteration's changes, not a
        // mean.
        state.counters["changes"] = static_cast<double>(changes);
    }
    state.counters["to_last_change_s"] = toLastChange / static_cast<double>(state.iterations());
    // The task's fixed cost is spread over the steps too, so small N gives a higher figure. For
    // example, 0.5 s for one iteration of 100,000 steps gives 5 us.
    state.counters["per_step_us"] = 1e6 * toLastChange / static_cast<double>(state.iterations() * steps);
}

void shutdownWithQueuedTasks(benchmark::State& state) {
    app();
    const std::int64_t tasks = state.range(0);
    double shutdownSeconds = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that the destruction can be placed in a paused section below.
        auto coordinator = std::make_unique<Coordinator>();
        coordinator->setActionFactoryForTesting([](const QString&, bool,
                                                   const std::weak_ptr<Coordinator::TaskEntry>&) {
            std::optional<Coordinator::ImportActions> actions(std::in_place);
            actions->parse = [](const QString&, std::shared_ptr<Coordinator::CancellationState> cancellation) {
                std::unique_lock lock(cancellation->mutex);
                // The predicate is checked under the mutex before sleeping, so a task cancelled
                // before its parse begins returns at once. There is no timeout: only the
                // cancellation ends the wait.
                cancellation->condition.wait(lock, [&] { return cancellation->cancelled; });
                return Coordinator::ParseActionResult{};
            };
            actions->persist = [](const Coordinator::PersistActionContext&,
                                  std::shared_ptr<Coordinator::CancellationState>) {
                return Coordinator::PersistActionResult{};
            };
            return actions;
        });
        // Run 0 with 5 tasks writes queued0-0.gds to queued0-4.gds. Timing is paused, so neither
        // the files nor the task starts are measured.
        for (std::int64_t i = 0; i < tasks; ++i)
            coordinator->startImportTask(sourceFile("queued" + std::to_string(run) + "-" + std::to_string(i) + ".gds"),
                                         false);
        ++run;
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        coordinator->shutdown();
        shutdownSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        // Destroyed while timing is paused, so only shutdown() counts; timing must run again
        // before the iteration ends.
        coordinator.reset();
        state.ResumeTiming();
    }
    state.counters["shutdown_ms"] = 1e3 * shutdownSeconds / static_cast<double>(state.iterations());
}

// The unit applies to the time columns only; the counters keep the units in their names.
BENCHMARK(progressSteps)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {100, 10'000, 100'000}); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(shutdownWithQueuedTasks)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {5, 100}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
