// The property toolbox on a legacy tab whose document holds N Cells, 5N
// placements and 10N shapes (argument: N).
//
// - RefreshAll: every page rebuilt from the active tab (view settings, layer
//   table, Cell tree from a document copy, selected shapes).
// - CellEdit: one Cell created through the toolbox's Cell model: document
//   copy, edit, tree rebuild, and the whole document handed to the tab
//   (LayoutTabRegistry::setActiveDocument).
// Counters: Cells, placements, shapes, and the peak resident memory of the
// run (VmHWM, reset before each benchmark after a heap trim).

#include <QApplication>

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "BenchDataRoot.h"
#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "panels/DisplayCellTreeModel.h"
#include "panels/PropertyToolBox.h"
#include "platform/os/Process.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

std::string cellName(std::int64_t i) { return "C" + std::to_string(i); }

// C0 is the top Cell; Cell i places five Cells of higher number, so the
// placements form a hierarchy without cycles. Ten bound squares per Cell.
DisplayDocument layoutDocument(std::int64_t cells) {
    DisplayDocument document(cellName(0));
    for (std::int64_t i = 0; i < cells; ++i) document.addCell(cellName(i), ShapeSyncState::Synced);
    std::uint64_t instanceId = 1;
    for (std::int64_t i = 0; i + 1 < cells; ++i) {
        for (std::int64_t k = 0; k < 5; ++k) {
            DisplayInstance instance;
            instance.id = instanceId++;
            instance.parentCellName = cellName(i);
            instance.targetCellName = cellName(i + 1 + (k * 7919 + i) % (cells - i - 1));
            instance.dxPm = static_cast<double>(k) * 1000.0;
            instance.syncState = ShapeSyncState::Synced;
            document.addInstance(instance);
        }
    }
    std::uint64_t displayId = 1;
    for (std::int64_t i = 0; i < cells; ++i) {
        for (std::int64_t s = 0; s < 10; ++s, ++displayId) {
            const std::int64_t x = s * 2000000;
            DisplayShapeId shape;
            shape.displayId = displayId;
            shape.source = "db";
            shape.layer = 1;
            shape.cellName = cellName(i);
            shape.instancePath = shape.cellName;
            shape.dbRowId = static_cast<std::int64_t>(displayId);
            shape.binding.layer = 1;
            shape.binding.tableName = "t";
            shape.binding.shapeId = shape.dbRowId;
            shape.binding.rowId = shape.dbRowId;
            shape.occurrences.push_back({static_cast<std::int64_t>(displayId), shape.cellName, shape.cellName, 1, 0});
            shape.syncState = ShapeSyncState::Synced;
            shape.minX = x;
            shape.maxX = x + 1000000;
            shape.maxY = 1000000;
            document.addShape(shape);
            DisplayShapeGeometry geometry;
            geometry.displayId = displayId;
            geometry.shapeType = 2;
            geometry.primaryPart.kind = 3;
            geometry.primaryPart.closed = true;
            geometry.primaryPart.outline = {{x, 0}, {x + 1000000, 0}, {x + 1000000, 1000000}, {x, 1000000}};
            geometry.parts = {geometry.primaryPart};
            geometry.updatePointStatistics();
            document.setShapeGeometry(geometry);
        }
    }
    return document;
}

void resetPeakMemory() {
    ::malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void reportPeak(benchmark::State& state) {
    const tv::os::MemoryCounters counters = tv::os::memoryCounters();
    if (counters.ok) state.counters["peak_MiB"] = static_cast<double>(counters.peakWorkingSetBytes) / (1024.0 * 1024.0);
}

// One legacy tab in a registry, with the toolbox on it.
struct Setup {
    explicit Setup(std::int64_t cells) {
        benchDataRoot();
        DBIndexEntry entry;
        entry.sourceKind = "db";
        tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, "bench", "t", 1, nullptr);
        tab->setDocument(layoutDocument(cells));
        registry.registerTab(tab.get());
        toolbox = std::make_unique<PropertyToolBox>(&registry);
    }
    ~Setup() {
        toolbox.reset();
        registry.unregisterTab(tab.get());
    }

    LayoutTabRegistry registry;
    std::unique_ptr<ShapeDrawDialog> tab;
    std::unique_ptr<PropertyToolBox> toolbox;
};

void sizes(benchmark::internal::Benchmark* b) {
    benchSizes(b, {1000, 10000});
    b->Unit(benchmark::kMillisecond);
}

void countDocument(benchmark::State& state, const DisplayDocument& document) {
    state.counters["cells"] = static_cast<double>(document.cellMap().size());
    state.counters["instances"] = static_cast<double>(document.instanceMap().size());
    state.counters["shapes"] = static_cast<double>(document.shapeCount());
}

void BM_ToolBoxRefreshAll(benchmark::State& state) {
    resetPeakMemory();
    Setup setup(state.range(0));
    for (auto _ : state) {
        setup.toolbox->refreshAll();
        QApplication::processEvents();
    }
    countDocument(state, setup.tab->displayDocument());
    reportPeak(state);
}
BENCHMARK(BM_ToolBoxRefreshAll)->Apply(sizes);

void BM_ToolBoxCellEdit(benchmark::State& state) {
    resetPeakMemory();
    Setup setup(state.range(0));
    std::int64_t made = 0;
    for (auto _ : state) {
        if (!setup.toolbox->cellModel()->addCell(QStringLiteral("NEW_%1").arg(made++))) {
            state.SkipWithError("the Cell model refused the edit");
            break;
        }
        QApplication::processEvents();
    }
    countDocument(state, setup.tab->displayDocument());
    reportPeak(state);
}
BENCHMARK(BM_ToolBoxCellEdit)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
