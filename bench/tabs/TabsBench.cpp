// Selection look-ups of a layout tab over large documents, snapshots of a
// large selection, and building and tearing down a persistent-canvas tab.

#include <QApplication>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "tabs/CanvasViewState.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// Times picking a shape by point, rectangle selection, snapshots of a selection, and the life of a
// tab. The first three draw on one cached grid of squares per size, whose document outlives the
// benchmark calls, so filling it stays outside the timed loops. The selection runs bind a fresh
// view to that shared document before they select. Display ids run from 1 to n in grid order,
// which the snapshot run relies on to name every shape.
constexpr std::int64_t kPitch = 2'000'000;  // 2 um grid, 1.5 um squares

// n squares on a square grid in one visible cell, bound to database rows.
const DisplayDocument& gridDocument(std::int64_t n) {
    // Google Benchmark may call a benchmark function several times per size, so each document is
    // built once and kept until exit. The map owns it through a pointer, so returned references
    // stay valid when other sizes are added.
    static std::map<std::int64_t, std::unique_ptr<DisplayDocument>> made;
    auto& slot = made[n];
    if (slot) return *slot;
    slot = std::make_unique<DisplayDocument>("top");
    slot->addCell("top", ShapeSyncState::Synced);
    std::int64_t side = 1;
    while (side * side < n) ++side;
    for (std::int64_t i = 0; i < n; ++i) {
        DisplayShapeId shape;
        shape.displayId = static_cast<std::uint64_t>(i + 1);
        shape.source = "db";
        shape.cellName = "top";
        shape.dbRowId = i + 1;
        shape.binding.layer = 1;
        shape.binding.shapeId = i + 1;
        shape.syncState = ShapeSyncState::Synced;
        // Squares fill row by row: with n = 10000 the side is 100, so i = 101 lands in column 1,
        // row 1, at (2000000, 2000000).
        shape.minX = (i % side) * kPitch;
        shape.minY = (i / side) * kPitch;
        shape.maxX = shape.minX + 1'500'000;
        shape.maxY = shape.minY + 1'500'000;
        slot->addShape(shape);
    }
    return *slot;
}

// Must give the same side as gridDocument, or the points and rectangles would miss part of the
// grid or run past it.
std::int64_t gridSide(std::int64_t n) {
    std::int64_t side = 1;
    while (side * side < n) ++side;
    return side;
}

void BM_PickDisplayShapeAt(benchmark::State& state) {
    const DisplayDocument& document = gridDocument(state.range(0));
    const std::int64_t extent = gridSide(state.range(0)) * kPitch;
    std::uint64_t x = 12345;
    std::int64_t found = 0;
    for (auto _ : state) {
        // Unsigned wrap-around is intended here, and the fixed seed repeats the same points in
        // every run. y takes shifted bits so that it does not simply equal x.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto px = static_cast<std::int64_t>(x % static_cast<std::uint64_t>(extent));
        const auto py = static_cast<std::int64_t>((x >> 20) % static_cast<std::uint64_t>(extent));
        found += pickDisplayShapeAt(document, px, py).found ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_PickDisplayShapeAt)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) {
    benchSizes(b, {10000, 1000000});
});

// A rectangle over a tenth of each axis: 1% of the shapes.
void rectangleSelection(benchmark::State& state, bool contained) {
    DisplayDocument& document = const_cast<DisplayDocument&>(gridDocument(state.range(0)));
    MultilayersDesc desc;
    CanvasViewState view(nullptr, &desc, "bench", "bench");
    view.bindSourceAndClearSelection(&document);
    const std::int64_t extent = gridSide(state.range(0)) * kPitch;
    // For n = 10000 this spans 66666666 to 86666666 per axis: columns 34 to 42 lie wholly inside,
    // while 33 and 43 are only cut by the edges.
    const CanvasPmBox rect{extent / 3, extent / 3, extent / 3 + extent / 10, extent / 3 + extent / 10};
    for (auto _ : state) {
        if (contained) {
            view.setLegacySelectionContained(rect);
        } else {
            view.setLegacySelectionIntersecting(rect);
        }
    }
    // Read after the loop, so this snapshot is not timed.
    state.counters["selected"] = static_cast<double>(view.selectedShapesSnapshot().size());
}

void BM_SelectContained(benchmark::State& state) { rectangleSelection(state, true); }
void BM_SelectIntersecting(benchmark::State& state) { rectangleSelection(state, false); }
BENCHMARK(BM_SelectContained)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {10000, 1000000}); });
BENCHMARK(BM_SelectIntersecting)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {10000, 1000000});
});

void BM_SelectedShapesSnapshot(benchmark::State& state) {
    DisplayDocument& document = const_cast<DisplayDocument&>(gridDocument(state.range(0)));
    MultilayersDesc desc;
    CanvasViewState view(nullptr, &desc, "bench", "bench");
    view.bindSourceAndClearSelection(&document);
    std::vector<std::uint64_t> ids(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
    // No return is needed: after SkipWithError the loop below runs no iterations.
    if (!view.selectByDisplayIds(ids, false)) state.SkipWithError("selection refused");
    for (auto _ : state) benchmark::DoNotOptimize(view.selectedShapesSnapshot());
}
BENCHMARK(BM_SelectedShapesSnapshot)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {10000, 100000});
});

void BM_TabConstructDestroyPersistent(benchmark::State& state) {
    const DBIndexEntry entry;
    for (auto _ : state) {
        // The tab goes out of scope at the end of each iteration, so its destruction is timed too.
        ShapeDrawDialog tab(entry, nullptr, "bench", "bench", 0, nullptr);
        benchmark::DoNotOptimize(tab.persistentCanvasHost());
    }
}
BENCHMARK(BM_TabConstructDestroyPersistent)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {0});
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
