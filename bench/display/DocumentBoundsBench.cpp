// computeCellBounds of a top cell placing a 1 um square cell through one
// array of n copies (1,000 for the smoke run, 1,000,000), against the same
// layout with every copy a placement of its own (as the GDS preview expands
// arrays): the array's bounds cost one step whatever n is, the expanded
// layout's grow with n. Bounds of the array under a quarter turn and a
// magnification are measured too (the walk's path, not the cell summary's).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "display/DocumentBounds.h"
#include "display_model/DisplayDocument.h"

namespace {

enum class Layout { Array = 0, ArrayTurnedAndMagnified = 1, Expanded = 2 };

const char* label(Layout layout) {
    switch (layout) {
        case Layout::Array: return "one array instance";
        case Layout::ArrayTurnedAndMagnified: return "one array below a turned, magnified placement";
        case Layout::Expanded: return "every copy an instance";
    }
    return "";
}

DisplayDocument makeDocument(std::int64_t copies, Layout layout) {
    const std::int64_t side = copies >= 1'000'000 ? 1000 : copies >= 1000 ? copies / 1000 : 1;
    const std::int64_t columns = copies / side;
    DisplayDocument document("TOP");
    for (const char* name : {"TOP", "MID", "CHILD"}) document.addCell(name, ShapeSyncState::Synced);
    DisplayShapeId square;
    square.displayId = 1;
    square.source = "db";
    square.cellName = "CHILD";
    square.minX = 0;
    square.minY = 0;
    square.maxX = 1'000'000;
    square.maxY = 1'000'000;
    square.syncState = ShapeSyncState::Synced;
    if (!document.addShape(square)) throw std::runtime_error("shape");
    DisplayInstance instance;
    instance.parentCellName = layout == Layout::ArrayTurnedAndMagnified ? "MID" : "TOP";
    instance.targetCellName = "CHILD";
    instance.syncState = ShapeSyncState::Synced;
    if (layout == Layout::Expanded) {
        std::uint64_t id = 1;
        for (std::int64_t c = 0; c < columns; ++c) {
            for (std::int64_t r = 0; r < side; ++r) {
                instance.id = id++;
                instance.dxPm = static_cast<double>(c * 2'000'000);
                instance.dyPm = static_cast<double>(r * 2'000'000);
                if (!document.addInstance(instance)) throw std::runtime_error("instance");
            }
        }
        return document;
    }
    instance.id = 1;
    instance.arrayColumns = columns;
    instance.arrayRows = side;
    instance.arrayDxPm = 2'000'000;
    instance.arrayDyPm = 2'000'000;
    if (!document.addInstance(instance)) throw std::runtime_error("array");
    if (layout == Layout::ArrayTurnedAndMagnified) {
        DisplayInstance mid;
        mid.id = 2;
        mid.parentCellName = "TOP";
        mid.targetCellName = "MID";
        mid.setTransform({0, -0.5, 0.5, 0, 0, 0});
        mid.syncState = ShapeSyncState::Synced;
        if (!document.addInstance(mid)) throw std::runtime_error("placement");
    }
    return document;
}

void BM_ComputeCellBounds(benchmark::State& state) {
    const std::int64_t copies = state.range(0);
    const auto layout = static_cast<Layout>(state.range(1));
    const DisplayDocument document = makeDocument(copies, layout);
    DocumentBounds box;
    for (auto _ : state) {
        if (!computeCellBounds(document, "TOP", box)) throw std::runtime_error("no bounds");
        benchmark::DoNotOptimize(box);
    }
    state.SetLabel(std::string(label(layout)) + ", box " + std::to_string(box.minX) + " " + std::to_string(box.minY) +
                   " " + std::to_string(box.maxX) + " " + std::to_string(box.maxY));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t copies : {1'000, 1'000'000}) {
        for (int layout = 0; layout < 3; ++layout) b->Args({copies, layout});
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ComputeCellBounds)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
