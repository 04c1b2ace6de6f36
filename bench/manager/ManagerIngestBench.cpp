// One GDS file of flat polygons ingested from the panel: from "开始入库" on
// the parsed task to the native tab's re-ingest state (5), with the real
// coordinator, publication and publication gate. Time, peak memory and the
// GUI thread's longest stall (the longest gap between two turns of its event
// loop: persist_stall_ms while the task persists and the worker waits in the
// promotion hooks, gui_stall_ms from the start to the tab's switch).
// 200,000 polygons, or 2,000 in a smoke run. The index is one per process:
// each run imports a file of its own name into one workspace.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "GdsTestWriter.h"
#include "import/GdsImportCoordinator.h"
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

fs::path writePolygons(const std::string& name, std::int64_t polygons) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP");
    const std::int64_t perRow = 1000;
    for (std::int64_t i = 0; i < polygons; ++i) {
        const auto x = static_cast<std::int32_t>((i % perRow) * 3000);
        const auto y = static_cast<std::int32_t>((i / perRow) * 3000);
        writer.boundary(1 + static_cast<int>(i % 4), 0, {{x, y}, {x + 2000, y}, {x + 1000, y + 2000}});
    }
    const fs::path file = workspace() / (name + ".gds");
    tvtest::writeGdsFile(file, writer.endStructure().finish());
    return file;
}

// Turns the event loop until done holds; the longest gap between two turns
// goes into stallMs, and into persistStallMs when the turn began while
// `persisting` held.
bool turnUntil(const std::function<bool()>& done, double& stallMs, int limitMs = 600000,
               const std::function<bool()>& persisting = {}, double* persistStallMs = nullptr) {
    QElapsedTimer total;
    total.start();
    QElapsedTimer gap;
    gap.start();
    while (!done()) {
        if (total.elapsed() > limitMs) return false;
        const bool inPersistence = persisting && persisting();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double ms = gap.nsecsElapsed() / 1e6;
        stallMs = std::max(stallMs, ms);
        if (inPersistence && persistStallMs != nullptr) *persistStallMs = std::max(*persistStallMs, ms);
        gap.restart();
    }
    return true;
}

void BM_PanelGdsIngest(benchmark::State& state) {
    workspace();
    static ShapesManagerUI* panel = new ShapesManagerUI;  // lives for the process, as the index does
    static int run = 0;
    double stallMs = 0.0;
    double persistStallMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path file = writePolygons("polygons_" + std::to_string(run++), state.range(0));
        const QString path = QString::fromStdString(file.string());
        ShapeDrawDialog* tab = nullptr;
        QObject context;
        QObject::connect(panel, &ShapesManagerUI::DrawDailogUICreated, &context,
                         [&](ShapeDrawDialog* created) { tab = created; });
        GdsImportCoordinator* coordinator = panel->findChild<GdsImportCoordinator*>();
        panel->importGDS(path);
        QString taskId;
        double parseStall = 0.0;
        const bool parsed = turnUntil(
            [&] {
                taskId = coordinator->taskIdForPathKey(
                    GdsImportCoordinator::normalizedPathKey(GdsImportCoordinator::canonicalPath(path)));
                const auto snapshot = coordinator->taskSnapshot(taskId);
                return tab != nullptr && snapshot && snapshot->state == GdsImportTaskState::Parsed;
            },
            parseStall);
        if (!parsed) throw std::runtime_error("the GDS file did not reach Parsed");
        state.ResumeTiming();

        if (!panel->startIngestForTask(taskId)) throw std::runtime_error("the ingest did not start");
        const auto persisting = [&] {
            const auto snapshot = coordinator->taskSnapshot(taskId);
            return snapshot && snapshot->state == GdsImportTaskState::Persisting;
        };
        if (!turnUntil([&] { return tab->gdsIngestState() == 5; }, stallMs, 600000, persisting, &persistStallMs)) {
            throw std::runtime_error("the tab did not reach the re-ingest state");
        }

        state.PauseTiming();
        delete tab;
        state.ResumeTiming();
    }
    state.counters["polygons"] = static_cast<double>(state.range(0));
    state.counters["gui_stall_ms"] = stallMs;
    state.counters["persist_stall_ms"] = persistStallMs;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}
BENCHMARK(BM_PanelGdsIngest)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Apply([](auto* b) { benchSizes(b, {2000, 200000}); });

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
