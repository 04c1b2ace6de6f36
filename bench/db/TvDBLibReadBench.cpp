// Reading a shape table through the store: the view cursor over a small view
// (about a hundred squares) and over the whole table, and the rectangle id
// look-ups of interactive selection, which test every row with ST_Contains
// or ST_Intersects instead of going through the spatial index.
//
// Arguments: rows (up to a million), then view or look-up kind.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "bench/db/DbBenchRoot.h"

namespace {

using dbbench::check;

// One store per size, filled once and kept in memory for the whole run (never
// destroyed: the copy registry may be gone before exit handlers run).
TvDBLib& filledStore(std::int64_t rows) {
    static auto* stores = new std::map<std::int64_t, std::unique_ptr<TvDBLib>>();
    std::unique_ptr<TvDBLib>& store = (*stores)[rows];
    if (store == nullptr) {
        const std::string name = "read" + std::to_string(rows);
        dbbench::benchRoot().freshDatabase(name);
        store = std::make_unique<TvDBLib>(name, name + "_Layer_1");
        dbbench::fillSquares(*store, rows);
    }
    return *store;
}

// Ten by ten grid cells at the origin.
const ShapeBox kSmallView{0, 0, 20'000'000, 20'000'000};

void BM_IterateView(benchmark::State& state) {
    const bool full = state.range(1) != 0;
    TvDBLib& store = filledStore(state.range(0));
    ShapeBox view = kSmallView;
    if (full) {
        ShapeRect bounds;
        store.bounds(bounds);
        view = {bounds.minX, bounds.minY, bounds.maxX + 1, bounds.maxY + 1};
    }
    std::int64_t shapes = 0;
    for (auto _ : state) {
        store.setViewBound(view);
        for (TvShapeInterface* shape = store.firstShapeInView(); shape->type() != 8; shape = store.nextShapeInView()) {
            ++shapes;
        }
    }
    check(shapes == state.iterations() * (full ? state.range(0) : 100), "shapes in view");
    state.SetItemsProcessed(shapes);
    state.SetLabel(full ? "full view" : "small view");
}

void BM_RectangleIds(benchmark::State& state) {
    const bool contained = state.range(1) != 0;
    TvDBLib& store = filledStore(state.range(0));
    std::size_t found = 0;
    for (auto _ : state) {
        const std::set<std::int64_t> ids =
            contained ? store.idsContainedIn(kSmallView) : store.idsIntersecting(kSmallView);
        found = ids.size();
        benchmark::DoNotOptimize(found);
    }
    check(state.iterations() == 0 || found == 100, "ids in the rectangle");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(contained ? "contained" : "intersecting");
}

void sizesAndModes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t rows : {10'000, 100'000, 1'000'000}) {
        for (const std::int64_t mode : {0, 1}) b->Args({rows, mode});
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
}
BENCHMARK(BM_IterateView)->Apply(sizesAndModes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RectangleIds)->Apply(sizesAndModes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
