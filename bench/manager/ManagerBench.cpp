// The database manager panel's list at real sizes: rebuilding the table's
// database rows from 2,000 index entries, the filter run on each keystroke of
// a search over them, and the panel's reload of a workspace of 1,000
// databases (two layer sets each). Time and peak memory. The index is one per
// process, so the panel benchmarks share one workspace: 1,000 databases, or
// 50 in a smoke run.
#include <QLineEdit>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "LayerSetWorkspace.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

void reportPeak(benchmark::State& state) {
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}

std::vector<DBIndexEntry> syntheticEntries(std::int64_t count) {
    std::vector<DBIndexEntry> entries(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        DBIndexEntry& e = entries[static_cast<std::size_t>(i)];
        e.baseName = i % 2 == 0 ? "TOP" : "SUB";
        e.Name = "layout" + std::to_string(i / 2);
        e.sourceKind = "db";
        e.sourceCellName = e.baseName;
        e.desc.mType = static_cast<int>(i % 3 == 0);
    }
    return entries;
}

void BM_RefillDatabases(benchmark::State& state) {
    const std::vector<DBIndexEntry> entries = syntheticEntries(state.range(0));
    GdsDatabaseListModel model;
    for (auto _ : state) {
        model.refillDatabases(entries);
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    reportPeak(state);
}
BENCHMARK(BM_RefillDatabases)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {200, 2000}); });

// The workspace of the panel benchmarks: databases of two layer sets (TOP and
// SUB, three layers each), copied from one; the data root points at it
// before the index is first used.
std::int64_t panelDatabases() {
    static const std::int64_t count = [] {
        const std::int64_t databases = benchSmokeRun() ? 50 : 1000;
        static BenchFolder folder;
        writeLayerSetDatabases(folder.path() / "db", databases);
        tv::os::setExecutablePathOverride((folder.path() / "tarvelo").string());
        return databases;
    }();
    return count;
}

ShapesManagerUI& panel() {
    panelDatabases();
    static ShapesManagerUI* instance = new ShapesManagerUI;  // lives for the process, as the index does
    return *instance;
}

void BM_PanelReload(benchmark::State& state) {
    ShapesManagerUI& p = panel();
    for (auto _ : state) p.reloadDatabaseList();
    state.counters["databases"] = static_cast<double>(panelDatabases());
    reportPeak(state);
}
BENCHMARK(BM_PanelReload)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    if (benchSmokeRun()) b->Iterations(1);
});

// One keystroke per iteration: a search typed letter by letter and cleared.
void BM_FilterKeystroke(benchmark::State& state) {
    ShapesManagerUI& p = panel();
    auto* search = p.findChild<QLineEdit*>("DatabaseSearch");
    const QString typed = QStringLiteral("layout12");
    int step = 0;
    for (auto _ : state) {
        step = (step + 1) % (static_cast<int>(typed.size()) + 1);
        search->setText(typed.left(step));
    }
    search->clear();
    state.counters["rows"] = static_cast<double>(2 * panelDatabases());
    reportPeak(state);
}
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) {
    if (benchSmokeRun()) b->Iterations(1);
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
