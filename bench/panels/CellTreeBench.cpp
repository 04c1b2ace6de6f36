// The Cell tree over a shared hierarchy: 20 levels of Cells, each Cell
// placing two distinct Cells of the next level (five placements in all), so
// that the number of paths grows as 2^depth while the Cells grow linearly.
// Argument: the number of Cells (about five placements per Cell).
//
// - FirstShown: setDocument and the rows a view asks for first (the top rows
//   and whether each has children).
// - ExpandOneTop: one top row expanded to the bottom (2^20 - 1 rows).
// - Edit: one structural edit (copy, edit, rebuild) on a shown tree.
// Counters: rows built, and the peak resident memory of the run (VmHWM, reset
// before each benchmark through /proc/self/clear_refs after a heap trim).

#include <QModelIndex>

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "panels/DisplayCellTreeModel.h"
#include "platform/os/Process.h"

namespace {

constexpr int kLevels = 20;

std::string cellName(int level, std::int64_t i) { return "C" + std::to_string(level) + "_" + std::to_string(i); }

DisplayDocument sharedHierarchy(std::int64_t cells) {
    const std::int64_t width = std::max<std::int64_t>(2, cells / kLevels);
    DisplayDocument document(cellName(0, 0));
    for (int level = 0; level < kLevels; ++level) {
        for (std::int64_t i = 0; i < width; ++i) document.addCell(cellName(level, i), ShapeSyncState::Synced);
    }
    std::uint64_t id = 1;
    for (int level = 0; level + 1 < kLevels; ++level) {
        for (std::int64_t i = 0; i < width; ++i) {
            const std::string a = cellName(level + 1, i);
            const std::string b = cellName(level + 1, (i + 1) % width);
            for (const std::string* target : {&a, &b, &a, &b, &a}) {
                DisplayInstance instance;
                instance.id = id++;
                instance.parentCellName = cellName(level, i);
                instance.targetCellName = *target;
                instance.dxPm = static_cast<double>(id);
                instance.syncState = ShapeSyncState::Synced;
                document.addInstance(instance);
            }
        }
    }
    return document;
}

const DisplayDocument& documentFor(std::int64_t cells) {
    static std::map<std::int64_t, DisplayDocument> made;
    auto it = made.find(cells);
    if (it == made.end()) it = made.emplace(cells, sharedHierarchy(cells)).first;
    return it->second;
}

void resetPeakMemory() {
    ::malloc_trim(0);  // hand the previous benchmark's freed heap back first
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void reportPeak(benchmark::State& state) {
    const tv::os::MemoryCounters counters = tv::os::memoryCounters();
    if (counters.ok) state.counters["peak_MiB"] = static_cast<double>(counters.peakWorkingSetBytes) / (1024.0 * 1024.0);
}

// The rows a view shows first: the top rows, and for each whether it has
// children.
std::int64_t firstShown(const DisplayCellTreeModel& model) {
    std::int64_t rows = model.rowCount();
    for (int row = 0; row < model.rowCount(); ++row) rows += model.rowCount(model.index(row, 0));
    return rows;
}

std::int64_t expandAll(const DisplayCellTreeModel& model, const QModelIndex& parent) {
    std::int64_t rows = 0;
    const int count = model.rowCount(parent);
    for (int row = 0; row < count; ++row) rows += 1 + expandAll(model, model.index(row, 0, parent));
    return rows;
}

void sizes(benchmark::internal::Benchmark* b) {
    benchSizes(b, {1000, 100000});
    b->Unit(benchmark::kMillisecond);
}

void BM_CellTreeFirstShown(benchmark::State& state) {
    const DisplayDocument& source = documentFor(state.range(0));
    resetPeakMemory();
    std::int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DisplayCellTreeModel model;
        DisplayDocument copy = source;
        state.ResumeTiming();
        model.setDocument(std::move(copy));
        rows = firstShown(model);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["cells"] = static_cast<double>(source.cellMap().size());
    state.counters["instances"] = static_cast<double>(source.instanceMap().size());
    state.counters["rows"] = static_cast<double>(rows);
    reportPeak(state);
}
BENCHMARK(BM_CellTreeFirstShown)->Apply(sizes);

void BM_CellTreeExpandOneTop(benchmark::State& state) {
    const DisplayDocument& source = documentFor(state.range(0));
    resetPeakMemory();
    std::int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DisplayCellTreeModel model;
        model.setDocument(source);
        state.ResumeTiming();
        const QModelIndex top = model.index(0, 0);
        rows = 1 + expandAll(model, top);
        benchmark::DoNotOptimize(rows);
        state.PauseTiming();  // the tree's destruction is not the expansion
        model.setDocument(DisplayDocument());
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
    reportPeak(state);
}
BENCHMARK(BM_CellTreeExpandOneTop)->Apply(sizes);

void BM_CellTreeEdit(benchmark::State& state) {
    const DisplayDocument& source = documentFor(state.range(0));
    resetPeakMemory();
    DisplayCellTreeModel model;
    model.setDocument(source);
    firstShown(model);
    std::int64_t serial = 0;
    for (auto _ : state) {
        if (!model.addCell(QStringLiteral("NEW_%1").arg(serial++))) state.SkipWithError("edit refused");
        benchmark::DoNotOptimize(firstShown(model));
    }
    reportPeak(state);
}
BENCHMARK(BM_CellTreeEdit)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
