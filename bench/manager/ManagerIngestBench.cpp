// One GDS file ingested from the panel as 导入版图… and 开始入库 take it: from
// "开始入库" on the parsed task to the native tab's re-ingest state (5), with
// the real coordinator, publication, publication gate and the panel's own
// hooks (the gate's row check made ahead on a worker included). Time, peak
// memory and the GUI thread's longest stall (the longest gap between two
// turns of its event loop: persist_stall_ms while the task persists and the
// worker waits in the promotion hooks, gui_stall_ms from the start to the
// tab's switch).
// The task list's percentage, as its row shows it (one decimal), is followed
// through every report that reaches the GUI thread: standstill_ms is the
// longest time it showed one value between 开始入库 and the task's end, at
// standstill_at that value. row_checks counts the checks of the staged rows
// against the sidecar (the staging's, and the gate's where it could not take
// the staging's answer); gate_fallbacks counts those of the gate, and
// confirm_fallbacks the confirmations of the bindings the gate made again
// where it could not take the staging's.
// 200,000 flat polygons and a hierarchy of 100,000 occurrences, or 2,000 and
// a small one in a smoke run. The index is one per process: each run imports
// a file of its own name into one workspace.
// By hand, on a file of one's own (one process per file, pinned):
//   taskset -c 7 bench_manager_ingest --file FILE [--trace]
// prints the same figures as lines; --trace adds every report the list took
// ("list t_ms=... state=... percent=...").
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GdsTestWriter.h"
#include "import/GdsImportCoordinator.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "platform/os/Process.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

namespace fs = std::filesystem;

const fs::path& workspace() {
    static const fs::path root = [] {
        static BenchFolder folder;
        fs::create_directories(folder.path() / "db");
        tv::os::setExecutablePathOverride((folder.path() / "tarvelo").string());
        return folder.path();
    }();
    return root;
}

fs::path writeInput(const std::string& name, const std::string& bytes) {
    const fs::path file = workspace() / (name + ".gds");
    tvtest::writeGdsFile(file, bytes);
    return file;
}

std::string polygonsGds(std::int64_t polygons) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP");
    const std::int64_t perRow = 1000;
    for (std::int64_t i = 0; i < polygons; ++i) {
        const auto x = static_cast<std::int32_t>((i % perRow) * 3000);
        const auto y = static_cast<std::int32_t>((i / perRow) * 3000);
        writer.boundary(1 + static_cast<int>(i % 4), 0, {{x, y}, {x + 2000, y}, {x + 1000, y + 2000}});
    }
    return writer.endStructure().finish();
}

// The hierarchy on a square array large enough for about n occurrences.
std::string hierarchyGds(std::int64_t occurrences) {
    int side = 1;
    while (tvtest::importableGdsOccurrences(side, side) < static_cast<std::uint64_t>(occurrences)) ++side;
    return tvtest::importableGdsHierarchy(side, side);
}

// The counts of the sidecar's row checks, where the sidecar counts them (the
// driver also builds against a tree that does not): -1 otherwise.
template <class Sidecar>
std::int64_t rowChecksOf() {
    if constexpr (requires { Sidecar::writerRowChecks(); }) {
        return static_cast<std::int64_t>(Sidecar::writerRowChecks());
    } else {
        return -1;
    }
}
template <class Sidecar>
std::int64_t gateFallbacksOf() {
    if constexpr (requires { Sidecar::provisionalCheckFallbacks(); }) {
        return static_cast<std::int64_t>(Sidecar::provisionalCheckFallbacks());
    } else {
        return -1;
    }
}
template <class Sidecar>
std::int64_t confirmFallbacksOf() {
    if constexpr (requires { Sidecar::bindingCheckFallbacks(); }) {
        return static_cast<std::int64_t>(Sidecar::bindingCheckFallbacks());
    } else {
        return -1;
    }
}

// The task list's percentage as its row shows it, from every report of the
// task that reaches the GUI thread.
class ListProgress {
public:
    ListProgress(GdsImportCoordinator* coordinator, bool trace) : trace_(trace) {
        clock_.start();
        QObject::connect(coordinator, &GdsImportCoordinator::taskChanged, &context_,
                         [this](const GdsImportTaskSnapshot& snapshot) { take(snapshot); });
    }
    void follow(const QString& taskId) {
        taskId_ = taskId;
        clock_.restart();
        lastChangeMs_ = 0.0;
    }
    // The stand-still up to now: the value shown last counts until the end.
    void finish() { measure(clock_.nsecsElapsed() / 1e6); }

    double longestMs() const { return longestMs_; }
    const QString& longestAt() const { return longestAt_; }
    int reports() const { return reports_; }

private:
    void take(const GdsImportTaskSnapshot& snapshot) {
        if (snapshot.taskId != taskId_ || !snapshot.ingestRequested || finished_ ||
            static_cast<int>(snapshot.state) <= static_cast<int>(GdsImportTaskState::Parsed)) {
            return;
        }
        const double now = clock_.nsecsElapsed() / 1e6;
        const QString text = importTaskProgressText(snapshot);
        ++reports_;
        if (trace_) {
            std::cout << "list t_ms=" << static_cast<std::int64_t>(now) << " state=" << static_cast<int>(snapshot.state)
                      << " percent=" << text.toStdString() << "\n";
        }
        if (text != shown_) {
            measure(now);
            shown_ = text;
            lastChangeMs_ = now;
        }
        if (isFinalImportTaskState(snapshot.state)) {
            measure(now);
            finished_ = true;
        }
    }
    void measure(double now) {
        if (finished_) return;
        if (now - lastChangeMs_ > longestMs_) {
            longestMs_ = now - lastChangeMs_;
            longestAt_ = shown_;
        }
    }

    QObject context_;
    QElapsedTimer clock_;
    QString taskId_;
    QString shown_;
    QString longestAt_;
    double lastChangeMs_ = 0.0;
    double longestMs_ = 0.0;
    int reports_ = 0;
    bool finished_ = false;
    bool trace_ = false;
};

// Turns the event loop until done holds; the longest gap between two turns
// goes into stallMs, and into persistStallMs when the turn began while
// `persisting` held. Each turn waits for events (5 ms at most) as the
// window's loop does: a loop that spins takes the workers' share of a core.
bool turnUntil(const std::function<bool()>& done, double& stallMs, int limitMs = 3600000,
               const std::function<bool()>& persisting = {}, double* persistStallMs = nullptr) {
    QElapsedTimer total;
    total.start();
    QElapsedTimer gap;
    gap.start();
    while (!done()) {
        if (total.elapsed() > limitMs) return false;
        const bool inPersistence = persisting && persisting();
        QEventLoop turn;
        QTimer::singleShot(5, &turn, &QEventLoop::quit);
        turn.exec();
        const double ms = gap.nsecsElapsed() / 1e6;
        stallMs = std::max(stallMs, ms);
        if (inPersistence && persistStallMs != nullptr) *persistStallMs = std::max(*persistStallMs, ms);
        gap.restart();
    }
    return true;
}

struct IngestFigures {
    double ms = 0.0;
    double guiStallMs = 0.0;
    double persistStallMs = 0.0;
    double standstillMs = 0.0;
    QString standstillAt;
    int listReports = 0;
    std::int64_t rowChecks = 0;
    std::int64_t gateFallbacks = 0;
    std::int64_t confirmFallbacks = 0;
    bool completed = false;
};

ShapesManagerUI& panel() {
    static ShapesManagerUI* panel = new ShapesManagerUI;  // lives for the process, as the index does
    return *panel;
}

// Imports the file from the panel and, once its preview tab shows it parsed,
// ingests it; the figures count from 开始入库.
IngestFigures ingestFromPanel(const fs::path& file, bool trace, const std::function<void()>& pause = {},
                              const std::function<void()>& resume = {}) {
    const QString path = QString::fromStdString(file.string());
    ShapeDrawDialog* tab = nullptr;
    QObject context;
    QObject::connect(&panel(), &ShapesManagerUI::DrawDailogUICreated, &context,
                     [&](ShapeDrawDialog* created) { tab = created; });
    GdsImportCoordinator* coordinator = panel().findChild<GdsImportCoordinator*>();
    ListProgress list(coordinator, trace);
    panel().importGDS(path);
    QString taskId;
    double parseStall = 0.0;
    const auto snapshot = [&] { return coordinator->taskSnapshot(taskId); };
    const bool parsed = turnUntil(
        [&] {
            taskId = coordinator->taskIdForPathKey(
                GdsImportCoordinator::normalizedPathKey(GdsImportCoordinator::canonicalPath(path)));
            const auto s = snapshot();
            return tab != nullptr && s && s->state == GdsImportTaskState::Parsed;
        },
        parseStall);
    if (!parsed) throw std::runtime_error("the GDS file did not reach Parsed");

    IngestFigures figures;
    const std::int64_t checksBefore = rowChecksOf<LayoutBusinessSidecarV2>();
    const std::int64_t fallbacksBefore = gateFallbacksOf<LayoutBusinessSidecarV2>();
    const std::int64_t confirmsBefore = confirmFallbacksOf<LayoutBusinessSidecarV2>();
    list.follow(taskId);
    QElapsedTimer clock;
    clock.start();
    if (resume) resume();
    if (!panel().startIngestForTask(taskId)) throw std::runtime_error("the ingest did not start");
    const auto persisting = [&] {
        const auto s = snapshot();
        return s && s->state == GdsImportTaskState::Persisting;
    };
    const bool ended = turnUntil(
        [&] {
            const auto s = snapshot();
            return tab->gdsIngestState() == 5 || (s && (s->state == GdsImportTaskState::Failed ||
                                                         s->state == GdsImportTaskState::Cancelled));
        },
        figures.guiStallMs, 3600000, persisting, &figures.persistStallMs);
    if (!ended) throw std::runtime_error("the tab did not reach the re-ingest state");
    figures.ms = clock.nsecsElapsed() / 1e6;
    if (pause) pause();
    list.finish();
    const auto s = snapshot();
    figures.completed = tab->gdsIngestState() == 5 && s && s->state == GdsImportTaskState::Completed;
    if (!figures.completed) std::cerr << "the ingest ended: " << (s ? s->message.toStdString() : "?") << "\n";
    figures.standstillMs = list.longestMs();
    figures.standstillAt = list.longestAt();
    figures.listReports = list.reports();
    const std::int64_t checksAfter = rowChecksOf<LayoutBusinessSidecarV2>();
    const std::int64_t fallbacksAfter = gateFallbacksOf<LayoutBusinessSidecarV2>();
    figures.rowChecks = checksBefore < 0 ? -1 : checksAfter - checksBefore;
    figures.gateFallbacks = fallbacksBefore < 0 ? -1 : fallbacksAfter - fallbacksBefore;
    figures.confirmFallbacks = confirmsBefore < 0 ? -1 : confirmFallbacksOf<LayoutBusinessSidecarV2>() - confirmsBefore;
    delete tab;
    return figures;
}

void setIngestCounters(benchmark::State& state, const IngestFigures& f) {
    state.counters["gui_stall_ms"] = f.guiStallMs;
    state.counters["persist_stall_ms"] = f.persistStallMs;
    state.counters["standstill_ms"] = f.standstillMs;
    state.counters["standstill_at"] = f.standstillAt.chopped(1).toDouble();
    state.counters["row_checks"] = static_cast<double>(f.rowChecks);
    state.counters["gate_fallbacks"] = static_cast<double>(f.gateFallbacks);
    state.counters["confirm_fallbacks"] = static_cast<double>(f.confirmFallbacks);
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}

void ingestBenchmark(benchmark::State& state, const std::string& kind,
                     const std::function<std::string(std::int64_t)>& input) {
    workspace();
    static int run = 0;
    IngestFigures figures;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path file = writeInput(kind + "_" + std::to_string(run++), input(state.range(0)));
        figures = ingestFromPanel(
            file, false, [&] { state.PauseTiming(); }, [&] { state.ResumeTiming(); });
        if (!figures.completed) throw std::runtime_error("the ingest did not complete");
        state.ResumeTiming();
    }
    state.counters["shapes"] = static_cast<double>(state.range(0));
    setIngestCounters(state, figures);
}

void BM_PanelGdsIngest(benchmark::State& state) { ingestBenchmark(state, "polygons", polygonsGds); }
BENCHMARK(BM_PanelGdsIngest)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Apply([](auto* b) { benchSizes(b, {2000, 200000}); });

void BM_PanelGdsIngestHierarchy(benchmark::State& state) { ingestBenchmark(state, "hierarchy", hierarchyGds); }
BENCHMARK(BM_PanelGdsIngestHierarchy)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Apply([](auto* b) { benchSizes(b, {2000, 100000}); });

int ingestFile(const fs::path& file, bool trace) {
    workspace();
    const fs::path copy = workspace() / file.filename();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    const IngestFigures f = ingestFromPanel(copy, trace);
    std::cout << "INGEST file=" << file.filename().string() << " completed=" << (f.completed ? "yes" : "no")
              << " ms=" << static_cast<std::int64_t>(f.ms) << " gui_stall_ms=" << static_cast<std::int64_t>(f.guiStallMs)
              << " persist_stall_ms=" << static_cast<std::int64_t>(f.persistStallMs)
              << " peak_MB=" << tv::os::memoryCounters().peakWorkingSetBytes / (1024 * 1024) << "\n"
              << "STANDSTILL longest_ms=" << static_cast<std::int64_t>(f.standstillMs)
              << " at_percent=" << f.standstillAt.toStdString() << " list_reports=" << f.listReports << "\n"
              << "ROWCHECKS row_checks=" << f.rowChecks << " gate_fallbacks=" << f.gateFallbacks
              << " confirm_fallbacks=" << f.confirmFallbacks << std::endl;
    return f.completed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--file") continue;
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        const bool trace = std::find(argv + 1, argv + argc, std::string("--trace")) != argv + argc;
        const int code = ingestFile(argv[i + 1], trace);
        std::cout.flush();
        // The panel and its index live for the process, which ends here
        // without its static destructors: the workspace (gigabytes for a
        // large layout) goes first.
        std::error_code ignored;
        fs::remove_all(workspace(), ignored);
        std::_Exit(code);
    }
    return runWidgetBenchmarks(argc, argv);
}
