// Opening a table object eagerly (every shape copied into the quadtree, then
// views answered from memory) against incrementally (each view an SQL range
// query on the store): the cost of the open with its first small view, and
// the cost of one view afterwards, small (about a hundred squares) or full.
//
// Incremental opening is what loadTable does under TARVELO_INCREMENTAL_OPEN:
// no preload, so it is measured by not loading. The eager cases need the
// switch off in the running process.
//
// Arguments: rows, eager (1) or incremental (0), and for views full (1) or
// small (0).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "bench/db/DbBenchRoot.h"
#include "db/TarveloShapes.h"
#include "utils/BaselineProfiler.h"

namespace {

std::string databaseName(std::int64_t rows) { return "load" + std::to_string(rows); }
std::string tableName(std::int64_t rows) { return databaseName(rows) + "_Layer_1"; }

// Fills the database of a size once and keeps its shared copy in memory for
// the run, so that no case pays for loading the file (never destroyed: the
// copy registry may be gone before exit handlers run).
void prepare(std::int64_t rows) {
    static auto* holders = new std::map<std::int64_t, std::unique_ptr<TvDBLib>>();
    std::unique_ptr<TvDBLib>& holder = (*holders)[rows];
    if (holder != nullptr) return;
    dbbench::benchRoot().freshDatabase(databaseName(rows));
    holder = std::make_unique<TvDBLib>(databaseName(rows), tableName(rows));
    dbbench::fillSquares(*holder, rows);
}

// Ten by ten squares. The far edges lie between two columns and two rows, so
// the quadtree (which takes touching boxes) and SQL (half-open) agree.
const ShapeBox kSmallView{0, 0, 19'500'000, 19'500'000};

std::int64_t walkView(TarveloShapes& shapes, const ShapeBox& view) {
    shapes.setViewBound(view);
    std::int64_t n = 0;
    for (TvShapeInterface* s = shapes.firstShape(); s->type() != 8; s = shapes.nextShape()) ++n;
    return n;
}

bool eagerUnavailable(benchmark::State& state, bool eager) {
    if (!eager || eagerTableLoadEnabled()) return false;
    state.SkipWithError("TARVELO_INCREMENTAL_OPEN is on in this process");
    return true;
}

void BM_OpenTable(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const bool eager = state.range(1) != 0;
    if (eagerUnavailable(state, eager)) return;
    prepare(rows);
    std::int64_t shapes = 0;
    for (auto _ : state) {
        TarveloShapes table(databaseName(rows), tableName(rows));
        if (eager) table.loadTable();
        shapes += walkView(table, kSmallView);
    }
    dbbench::check(shapes == state.iterations() * 100, "shapes of the first view");
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetLabel(eager ? "eager" : "incremental");
}

void BM_ViewAfterOpen(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const bool eager = state.range(1) != 0;
    const bool full = state.range(2) != 0;
    if (eagerUnavailable(state, eager)) return;
    prepare(rows);
    TarveloShapes table(databaseName(rows), tableName(rows));
    if (eager) table.loadTable();
    ShapeBox view = kSmallView;
    if (full) {
        table.bounds(view);
        view.maxX += 1;
        view.maxY += 1;
    }
    std::int64_t shapes = 0;
    for (auto _ : state) shapes += walkView(table, view);
    dbbench::check(shapes == state.iterations() * (full ? rows : 100), "shapes of the view");
    state.SetItemsProcessed(shapes);
    state.SetLabel(std::string(eager ? "eager" : "incremental") + (full ? " full view" : " small view"));
}

void openArguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t rows : {10'000, 100'000}) {
        for (const std::int64_t eager : {1, 0}) b->Args({rows, eager});
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
}

void viewArguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t rows : {10'000, 100'000}) {
        for (const std::int64_t eager : {1, 0}) {
            for (const std::int64_t full : {0, 1}) b->Args({rows, eager, full});
        }
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
}

BENCHMARK(BM_OpenTable)->Apply(openArguments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewAfterOpen)->Apply(viewArguments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
