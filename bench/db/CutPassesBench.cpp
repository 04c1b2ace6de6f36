// The pass sequence of a cut (steps 1 to 16 as the step machine orders them)
// over a mixed layer on a grid of 1 um sub fields, in normal and in reverse
// tone. Reported: seconds per step, step 13 rows (its input pieces)
// per second, step 11 cells per second and the peak memory of the run.
//
// Argument: source rows.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "bench/db/CuttingBenchRows.h"

namespace {

using dbbench::check;

constexpr std::int64_t kCell = 1'000'000;

// Normal tone on 100 x 100 cells, reverse tone on 50 x 50 (sizes kept from
// when step 11 tested every piece against every cell; it now asks an R*Tree
// of the pieces' boxes per cell).
std::int64_t areaOf(bool reverse) { return (reverse ? 50 : 100) * kCell; }

TvDBLib& preparedStore(std::int64_t rows, bool reverse) {
    bool fresh = false;
    TvDBLib& store = dbbench::cuttingStore(reverse ? "reversed" : "passes", rows, areaOf(reverse), kCell, fresh);
    if (fresh) dbbench::fillCuttingSource(store, rows, areaOf(reverse), kCell);
    return store;
}

std::int64_t countOf(TvDBLib& store, const std::string& table) {
    std::string answer;
    check(querySqlOneResult(store.connection, "SELECT count(*) FROM " + table + ";", answer) == 0, "count");
    return std::stoll(answer);
}

void BM_CutPasses(benchmark::State& state, bool reverse) {
    TvDBLib& store = preparedStore(state.range(0), reverse);
    store.cutParameters.m_bReverseTone = reverse;
    const std::string t = "cut";
    std::map<int, double> seconds;
    std::int64_t step13Rows = 0;
    std::int64_t cells = 0;
    std::uint64_t peakBytes = 0;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    for (auto _ : state) {
        state.PauseTiming();
        // Drops every table of the cut and makes an empty final table,
        // which step 12 then finds.
        store.dropTablesNamed(t);
        ::malloc_trim(0);
        dbbench::resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        std::vector<std::pair<int, std::function<int()>>> steps = {
            {1, [&] { return store.InterSectionWithMainField(t, nullptr); }},
            {3, [&] { return store.CreateTableIndependent(t); }},
            {6, [&] { return store.UpdateTableIndependent(t); }},
            {7, [&] { return store.CreateTableMainFieldShapes(t); }},
            {8, [&] { return store.CreateTableSubFieldShapes(t); }},
        };
        if (reverse) {
            steps.emplace_back(9, [&] { return store.CreateTableReverseField(t); });
            steps.emplace_back(10, [&] { return store.MergeSmallCircleToSubField(t); });
            steps.emplace_back(11, [&] { return store.ReverseSubFieldShapes(t); });
        }
        steps.emplace_back(12, [&] { return store.CreateFinalTable(t); });
        steps.emplace_back(13, [&] { return store.TrapezoidalCutting(t); });
        if (!reverse) steps.emplace_back(14, [&] { return store.MergeSmallCircleToNewShapes(t); });
        steps.emplace_back(15, [&] { return store.UpdateNewShapes(t); });
        steps.emplace_back(16, [&] { return store.UpdateSubFiledNum(t); });
        for (const auto& [number, run] : steps) {
            const auto start = std::chrono::steady_clock::now();
            check(run() == TvErrSuccess, ("step " + std::to_string(number)).c_str());
            seconds[number] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        state.PauseTiming();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        step13Rows = countOf(store, reverse ? "reversefieldshapes_cut" : "subfieldshapes_cut");
        ShapeBox bounds;
        store.subFieldBounds(t, bounds);
        cells = static_cast<std::int64_t>(store.subFieldCells(bounds).size());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.range(0) * state.iterations());
    for (const auto& [number, s] : seconds) state.counters["step" + std::to_string(number) + "_s"] = s;
    state.counters["step13_rows_per_s"] = seconds[13] > 0 ? static_cast<double>(step13Rows) / seconds[13] : 0.0;
    if (reverse) state.counters["step11_cells_per_s"] = seconds[11] > 0 ? static_cast<double>(cells) / seconds[11] : 0.0;
    state.counters["fragments"] = static_cast<double>(countOf(store, t));
    state.counters["run_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
    setFallbackCounters(state, fallbacks, "cut_row");
}
BENCHMARK_CAPTURE(BM_CutPasses, normal, false)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10'000, 100'000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CutPasses, reverse, true)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {500, 10'000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
