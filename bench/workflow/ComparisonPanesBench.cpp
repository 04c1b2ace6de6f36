// The comparison dialog's two panes, from the dialog's construction until
// both canvases reported ready, over a source of N rows and its cut result
// (the source cut over its extent in 10 x 10 sub fields):
//   - Flat: a generated table of N rectangles;
//   - Hierarchical: a GDS whose rows are all occurrences of one cell placed
//     in the eight orientations at magnifications 1, 2 and 0.5 through an
//     array, imported and published as the program does.
// The wall time is the manual time; counters give both panes' rows, the
// process's CPU time over the load (all threads: on a shared machine it
// moves less than the wall time) and the longest stretch the GUI thread went
// without turning its event loop. The
// event loop sleeps between events, so on one core the loading threads get
// the whole core, as with the program's own loop.
// The first dialog a process opens pays for what later ones find made (the
// canvases' first render, the style's caches, fonts): it is timed on its own,
// at the smallest flat size, and only when nothing opened a dialog before.
// A second group clicks 取消 while the panes load and times how long the
// dialog takes to go.
// Run pinned to one core: taskset -c 2 bench_workflow_comparison_panes

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "ComparisonBenchInput.h"
#include "GuiStallProbe.h"
#include "platform/os/Process.h"
#include "utils/BackgroundPool.h"
#include "workflow/EBWComparisonDialog.h"

namespace {

using namespace comparison_bench;

struct PaneInput {
    DBIndexEntry source;
    DBIndexEntry cut;
    std::int64_t sourceRows = 0;
    std::int64_t cutRows = 0;
};

std::int64_t rowCount(const std::string& database, const std::string& table) {
    ScopedSpatialiteDb db;
    check(db.open(database, SQLITE_OPEN_READONLY), "open " + database);
    SqliteStatement count(db.handle, "SELECT count(*) FROM \"" + table + "\";");
    check(count.ok() && count.step() == SQLITE_ROW, "count " + table);
    return count.int64(0);
}

// One data root for the whole run; each input is made once.
const PaneInput& paneInput(bool hierarchical, std::int64_t rows) {
    static BenchFolder root;
    static bool rooted = false;
    if (!rooted) {
        tv::os::setExecutablePathOverride((root.path() / "tarvelo").string());
        rooted = true;
    }
    static std::map<std::pair<bool, std::int64_t>, PaneInput> made;
    if (auto it = made.find({hierarchical, rows}); it != made.end()) return it->second;
    const Source source = hierarchical ? publish(writeTurnedHierarchy(root.path(), rows))
                                       : generate(rows, "flat" + std::to_string(rows));
    PaneInput input;
    input.cut = cut(source);
    std::vector<DBIndexEntry> candidates;
    QString message;
    check(findComparisonSourceTables(input.cut, candidates, message, std::string()), message.toStdString());
    input.source = candidates.front();
    input.sourceRows = rowCount(input.source.sourcePath, input.source.tableName);
    input.cutRows = rowCount(input.cut.sourcePath, input.cut.tableName);
    return made.emplace(std::make_pair(hierarchical, rows), std::move(input)).first->second;
}

// Dialogs this process opened so far: the first one is measured apart.
int dialogsOpened = 0;

double processCpuMs() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6;
}

void loadPanes(benchmark::State& state, bool hierarchical, bool firstOfProcess = false) {
    const PaneInput& input = paneInput(hierarchical, state.range(0));
    if (firstOfProcess && dialogsOpened != 0) {
        state.SkipWithError("another dialog was opened before: run this benchmark first, alone");
        for (auto _ : state) {
        }
        return;
    }
    double longestGapMs = 0;
    double cpuMs = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuMs();
        GuiStallProbe probe;
        QElapsedTimer timer;
        timer.start();
        probe.start();
        auto dialog = std::make_unique<EBWComparisonDialog>(input.source, input.cut);
        ++dialogsOpened;
        dialog->show();
        auto* status = dialog->findChild<QLabel*>(QStringLiteral("comparisonStatus"));
        // A canvas that fails shows its reason and the count stays below 2.
        GuiStallProbe::turnUntil([&] {
            return dialog->loadedCanvasCount() == 2 || status->text().startsWith(QStringLiteral("加载失败"));
        });
        probe.stop();
        cpuMs += processCpuMs() - cpuBefore;
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        longestGapMs = std::max(longestGapMs, probe.longestGapMs());
        if (dialog->loadedCanvasCount() != 2) {
            state.SkipWithError(("canvases not ready: " + status->text().toStdString()).c_str());
            break;
        }
        // The panes' documents are freed on the background pool: each load
        // starts on an idle core, as the dialog's first opening does.
        dialog.reset();
        QCoreApplication::processEvents();
        backgroundPool().waitForDone();
    }
    state.counters["source_rows"] = static_cast<double>(input.sourceRows);
    state.counters["cut_rows"] = static_cast<double>(input.cutRows);
    state.counters["gui_longest_gap_ms"] = longestGapMs;
    state.counters["cpu_ms"] = cpuMs / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// 取消 while both panes load, as the comparison entry opens the dialog
// (deleted on close): the time from the click until the dialog is gone,
// which waits for both loads to stop. The click comes once the bar shows
// `percent`, the second argument.
void cancelPanes(benchmark::State& state, bool hierarchical) {
    const PaneInput& input = paneInput(hierarchical, state.range(0));
    const int percent = static_cast<int>(state.range(1));
    double reachedPercent = 0;
    for (auto _ : state) {
        QPointer<EBWComparisonDialog> dialog = new EBWComparisonDialog(input.source, input.cut);
        ++dialogsOpened;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        auto* bar = dialog->findChild<QProgressBar*>(QStringLiteral("comparisonProgress"));
        auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("ebwCancelComparison"));
        GuiStallProbe::turnUntil([&] { return bar->value() >= percent || dialog->loadedCanvasCount() == 2; });
        if (dialog->loadedCanvasCount() == 2) {
            state.SkipWithError("both panes loaded before the cancel");
            delete dialog.data();
            break;
        }
        reachedPercent += bar->value();
        QElapsedTimer timer;
        timer.start();
        cancel->click();
        GuiStallProbe::turnUntil([&] { return dialog.isNull(); });
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        backgroundPool().waitForDone();
    }
    state.counters["percent_at_click"] =
        reachedPercent / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_ComparisonPanesFirstDialog(benchmark::State& state) { loadPanes(state, false, true); }
void BM_ComparisonPanesFlat(benchmark::State& state) { loadPanes(state, false); }
void BM_ComparisonPanesHierarchical(benchmark::State& state) { loadPanes(state, true); }
void BM_ComparisonPanesCancelFlat(benchmark::State& state) { cancelPanes(state, false); }
void BM_ComparisonPanesCancelHierarchical(benchmark::State& state) { cancelPanes(state, true); }

void paneSizes(benchmark::internal::Benchmark* b) {
    benchSizes(b, {1000, 10000, 100000});
    b->UseManualTime()->Unit(benchmark::kMillisecond);
    if (!benchSmokeRun()) b->Iterations(3);
}

void cancelSizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {1000, 10000, 100000}) {
        b->Args({size, 20});
        if (benchSmokeRun()) break;
    }
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(benchSmokeRun() ? 1 : 3);
}

// Registered first, so that it runs first.
BENCHMARK(BM_ComparisonPanesFirstDialog)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ComparisonPanesFlat)->Apply(paneSizes);
BENCHMARK(BM_ComparisonPanesHierarchical)->Apply(paneSizes);
BENCHMARK(BM_ComparisonPanesCancelFlat)->Apply(cancelSizes);
BENCHMARK(BM_ComparisonPanesCancelHierarchical)->Apply(cancelSizes);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
