// The selected-shape panel at size: filling the form of a 200,000-point
// editable polygon, a refresh with many selected shapes (one row resolution
// each), and find by ID over a canvas of many shapes.

#include <QLineEdit>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "CutResultBenchSupport.h"
#include "panels/SelectedProperty.h"
#include "platform/os/Process.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// Peak of the whole process in units of 10^6 bytes. Nothing here resets it between benchmarks, so
// a figure also covers whatever ran earlier in the same process.
double peakMegabytes() { return static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6; }

void BM_ShowShapeOfAnEditablePolygon(benchmark::State& state) {
    ShapeProperties record;
    record.tableName = "t";
    record.rowId = 1;
    record.type = "Polygon";
    record.digest = "d";
    record.geometryEditable = true;
    // x grows by 1000 per point while y cycles through 0 to 6000, so no two points coincide: point
    // 8 is (8000, 1000).
    for (std::int64_t i = 0; i < state.range(0); ++i) record.geometry.outline.push_back({i * 1000, (i % 7) * 1000});
    SelectedProperty panel(nullptr);
    for (auto _ : state) panel.showShape(record);
    state.counters["points"] = static_cast<double>(state.range(0));
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_ShowShapeOfAnEditablePolygon)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {2000, 200000});
});

// The first ids in the shape map's own iteration order, fewer than limit if the map runs out.
std::vector<std::uint64_t> displayIds(const ShapeDrawDialog& tab, std::size_t limit) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) {
        if (ids.size() == limit) break;
        ids.push_back(id);
    }
    return ids;
}

void BM_RefreshWithManySelectedShapes(benchmark::State& state) {
    const auto selected = static_cast<std::size_t>(state.range(0));
    auto tab = benchCutResultTab(benchCutResult(state.range(0)), "panel");
    // The selection is made before the panel exists, so the loop times the refresh alone. A
    // refused selection ends the run, since its time would describe an emptier panel.
    if (!tab->selectDisplayIds(displayIds(*tab, selected), false)) {
        state.SkipWithError("selection refused");
        return;
    }
    // Declared after the tab and before the panel: locals are destroyed in reverse, so the raw
    // pointers handed over outlive their users.
    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    SelectedProperty panel(&registry);
    for (auto _ : state) panel.refreshFromActiveTab();
    state.counters["selected"] = static_cast<double>(tab->viewState().selectedShapesSnapshot().size());
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_RefreshWithManySelectedShapes)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {100, 10000});
});

void BM_FindByIdOverACanvas(benchmark::State& state) {
    auto tab = benchCutResultTab(benchCutResult(state.range(0)), "panel");
    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    SelectedProperty panel(&registry);
    // Looked up by object name, so this string must match the panel's; findChild returns null
    // otherwise.
    auto* field = panel.findChild<QLineEdit*>("propertySearchId");
    const QString target = QString::number(state.range(0) / 2);
    for (auto _ : state) {
        // The id reaches the search only through this field, so setting the text is part of the
        // timed work.
        field->setText(target);
        panel.findShapeById(0);
    }
    // Checked once after the loop, so it judges the state the last search left.
    if (tab->viewState().selectedShapesSnapshot().size() != 1) state.SkipWithError("the shape was not selected");
    state.counters["shapes"] = static_cast<double>(state.range(0));
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_FindByIdOverACanvas)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000});
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
