// Layouts for the canvas from display documents: the document build with its
// identity validation, the database-backed build streamed row by row, and the
// canonical ring form of a large ring.

#include <map>
#include <memory>

#include "BenchSupport.h"
#include "TableInput.h"
#include "canvas/CanonicalRing.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "platform/klayout/MemStatistics.h"

namespace {

// Measures two routes from a TableInput to a canvas layout, and canonicalRing by itself. The first
// route hands the whole document to prepareKLayoutDisplay. The second opens a build, adds the
// shapes one by one and finishes it against the same document and index, so both work on equal
// input. The byte helper reports the used memory of a layout; the streamed benchmark calls it
// before and after the finishing step, with the clock stopped.
std::uint64_t layoutBytes(const db::Layout& layout) {
    db::MemStatisticsSimple stat;
    layout.mem_stat(&stat, db::MemStatistics::LayoutInfo, 0, false);
    return stat.used();
}

void BM_DocumentBuildAndValidation(benchmark::State& state) {
    const TableInput& input = tableInput(state.range(0));
    for (auto _ : state) {
        QString error;
        auto display = prepareKLayoutDisplay(input.document, 1000, input.index, {}, {}, error);
        if (!display) state.SkipWithError(error.toStdString().c_str());
        benchmark::DoNotOptimize(display);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DocumentBuildAndValidation)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

void BM_StreamedDbBuild(benchmark::State& state) {
    const TableInput& input = tableInput(state.range(0));
    std::uint64_t scratchBytes = 0;
    std::uint64_t nativeBefore = 0;
    std::uint64_t nativeAfter = 0;
    for (auto _ : state) {
        // A build serves one iteration: it is begun, filled and finished in that order, and the
        // next iteration begins a new one.
        auto display = beginDbDisplayBuild("TOP", 1, "chip_Layer_1", "db");
        QString error;
        for (const auto& [id, shape] : input.document.shapeMap()) {
            if (!addDbShape(display, shape, *input.document.findShapeGeometry(id), error)) {
                state.SkipWithError(error.toStdString().c_str());
                break;
            }
        }
        // Walking the layout to count its bytes is not part of the build, so the clock is stopped.
        // Both sizes are taken before finishing, to be set against the size after it.
        state.PauseTiming();
        scratchBytes = display->scratch->scratchPayloadBytes();
        nativeBefore = layoutBytes(*display->layout);
        state.ResumeTiming();
        if (!finishDbDisplayBuild(display, input.document, input.index, {}, {}, error)) {
            state.SkipWithError(error.toStdString().c_str());
        }
        state.PauseTiming();
        nativeAfter = layoutBytes(*display->layout);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["scratch_payload_bytes"] = static_cast<double>(scratchBytes);
    state.counters["native_bytes_before_validation"] = static_cast<double>(nativeBefore);
    state.counters["native_bytes_indexed"] = static_cast<double>(nativeAfter);
}
BENCHMARK(BM_StreamedDbBuild)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

void BM_CanonicalRing(benchmark::State& state) {
    // A comb: many equal x values, so rotations tie over long prefixes.
    DbuRing ring;
    const std::int64_t n = state.range(0);
    // For n = 8 this loop gives (0,0), (1,1), (0,2), (1,3) and the next one (5,4), (5,3), (5,2),
    // (5,1): n points when n is even.
    for (std::int64_t i = 0; i < n / 2; ++i) ring.push_back({static_cast<std::int32_t>(i % 2), static_cast<std::int32_t>(i)});
    for (std::int64_t i = n / 2; i > 0; --i) ring.push_back({5, static_cast<std::int32_t>(i)});
    for (auto _ : state) benchmark::DoNotOptimize(canonicalRing(ring));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CanonicalRing)->Apply([](auto* b) { benchSizes(b, {1024, 8190}); });

}  // namespace

BENCHMARK_MAIN();
