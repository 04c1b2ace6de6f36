// Bulk polygon inserts through the shape store, in one transaction, as the
// GDS import writes its areas: rows per second with the geometry bound as WKB
// or as text, into a blob table registered once at the end (one
// RecoverGeometryColumn and index build) or into a table whose spatial index
// is kept up to date row by row.
//
// Arguments: rows, WKB (1) or text (0), blob table (1) or live index (0).
#include <stdlib.h>

#include <string>

#include "BenchSupport.h"
#include "bench/db/DbBenchRoot.h"

namespace {

using dbbench::benchRoot;
using dbbench::BenchRoot;
using dbbench::check;
using dbbench::square;

void BM_InsertPolygons(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const bool wkb = state.range(1) != 0;
    const bool blob = state.range(2) != 0;
    const BenchRoot& root = benchRoot();
    if (wkb) {
        ::unsetenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB");
    } else {
        ::setenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB", "0", 1);
    }
    for (auto _ : state) {
        state.PauseTiming();
        root.freshDatabase("bench");
        {
            TvDBLib store("bench", "bench_Layer_1", blob);
            state.ResumeTiming();
            check(store.beginTransaction() == TvErrSuccess, "begin");
            for (std::int64_t i = 0; i < rows; ++i) {
                std::int64_t id = 0;
                check(store.insertPolygon(square(i), 1.0, "", id) == TvErrSuccess, "insert");
            }
            check(store.commit() == TvErrSuccess, "commit");
            if (blob) check(store.recoverGeometry() == TvErrSuccess, "recover geometry");
            state.PauseTiming();
            check(store.statistics().insertCount == static_cast<std::uint64_t>(rows), "row count");
        }  // the copy is dropped unsaved
        state.ResumeTiming();
    }
    ::unsetenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB");
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetLabel(std::string(wkb ? "wkb" : "wkt") + (blob ? " blob+recover" : " live index"));
}

void insertArguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t rows : {10'000, 100'000, 1'000'000}) {
        for (const std::int64_t wkb : {1, 0}) {
            for (const std::int64_t blob : {1, 0}) b->Args({rows, wkb, blob});
        }
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
}
BENCHMARK(BM_InsertPolygons)->Apply(insertArguments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
