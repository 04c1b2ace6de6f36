// Step 1 of a cut: every source row copied into org_<t> and clipped to a
// 100 um work area of 1 um sub fields. A tenth of the rows straddle the
// work-area edge. The rows mix rectangles, slanted polygons, circles (half of
// them small enough for one sub field) and three-point polylines. Run with the
// store's own connection and with a reserved connection to the saved file.
// Reported: rows and pieces per second and the peak memory of the step.
//
// Argument: rows.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "bench/db/CuttingBenchRows.h"
#include "db/TvDBUtils.h"
#include "shapes/TvCurves.h"

namespace {

using dbbench::check;

constexpr std::int64_t kCell = 1'000'000;     // 1 um in pm
constexpr std::int64_t kArea = 100 * kCell;  // 100 x 100 cells

TvDBLib& preparedStore(std::int64_t rows) {
    bool fresh = false;
    TvDBLib& store = dbbench::cuttingStore("clip", rows, kArea, kCell, fresh);
    if (fresh) dbbench::fillCuttingSource(store, rows, kArea, kCell);
    return store;
}


void BM_WorkAreaClip(benchmark::State& state, bool reserved) {
    TvDBLib& store = preparedStore(state.range(0));
    ScopedSpatialiteDb source;
    if (reserved) {
        check(source.open(store.databasePath, 2), "open source");
        check(sqlite3_exec(source.handle, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK, "reserve");
    }
    std::int64_t pieces = 0;
    std::uint64_t peakBytes = 0;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    for (auto _ : state) {
        state.PauseTiming();
        check(sqlite3_exec(store.connection, "DROP TABLE IF EXISTS org_cut;", nullptr, nullptr, nullptr) == SQLITE_OK,
              "drop");
        ::malloc_trim(0);
        dbbench::resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        check(store.InterSectionWithMainField("cut", reserved ? source.handle : nullptr) == TvErrSuccess, "step 1");
        state.PauseTiming();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        std::string answer;
        check(querySqlOneResult(store.connection, "SELECT count(*) FROM org_cut;", answer) == 0, "count");
        pieces = std::stoll(answer);
        state.ResumeTiming();
    }
    if (reserved) sqlite3_exec(source.handle, "ROLLBACK;", nullptr, nullptr, nullptr);
    state.SetItemsProcessed(state.range(0) * state.iterations());
    state.counters["pieces"] = static_cast<double>(pieces);
    state.counters["pieces_per_s"] =
        benchmark::Counter(static_cast<double>(pieces * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["step_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
    setFallbackCounters(state, fallbacks, "cut_row");
    setFallbackCounters(state, fallbacks, "work_area");
}
BENCHMARK_CAPTURE(BM_WorkAreaClip, store, false)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10'000, 100'000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkAreaClip, reserved_source, true)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10'000, 100'000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
