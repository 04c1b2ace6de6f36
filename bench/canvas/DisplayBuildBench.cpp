// Layouts for the canvas from display documents: the document build with its
// identity validation, the database-backed build streamed row by row, and the
// canonical ring form of a large ring.

#include <map>
#include <memory>

#include "BenchSupport.h"
#include "canvas/CanonicalRing.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "platform/klayout/MemStatistics.h"

namespace {

struct TableInput {
    DisplayDocument document{"TOP"};
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
};

// n squares of 10 nm on a 20 nm pitch in one "db" table cell, bound as the
// table loader binds them.
const TableInput& tableInput(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<TableInput>> made;
    auto& slot = made[n];
    if (slot) return *slot;
    slot = std::make_unique<TableInput>();
    DisplayDocument& document = slot->document;
    document.addCell("TOP", ShapeSyncState::Synced);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto id = static_cast<std::uint64_t>(i + 1);
        const std::int64_t row = i + 1;
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "db";
        shape.layer = 1;
        shape.cellName = shape.instancePath = "TOP";
        shape.dbRowId = row;
        shape.syncState = ShapeSyncState::Synced;
        shape.binding = {1, row, row, 1, 0, "TOP", "", "TOP", "chip_Layer_1", "TOP"};
        shape.occurrences.push_back({row, "TOP", "TOP", 1, 0});
        document.addShape(shape);
        const std::int64_t x = (i % 1000) * 20000;
        const std::int64_t y = (i / 1000) * 20000;
        DisplayShapeGeometry geometry;
        geometry.displayId = id;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        geometry.primaryPart.outline = {{x, y}, {x + 10000, y}, {x + 10000, y + 10000}, {x, y + 10000}};
        document.setShapeGeometry(geometry);
    }
    slot->index = std::make_shared<const KLayoutSourceIdentityIndex>(
        document, CutResultIdentityKey{"TOP", "chip_Layer_1", "db", 1});
    return *slot;
}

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
        auto display = beginDbDisplayBuild("TOP", 1, "chip_Layer_1", "db");
        QString error;
        for (const auto& [id, shape] : input.document.shapeMap()) {
            if (!addDbShape(display, shape, *input.document.findShapeGeometry(id), error)) {
                state.SkipWithError(error.toStdString().c_str());
                break;
            }
        }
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
    for (std::int64_t i = 0; i < n / 2; ++i) ring.push_back({static_cast<std::int32_t>(i % 2), static_cast<std::int32_t>(i)});
    for (std::int64_t i = n / 2; i > 0; --i) ring.push_back({5, static_cast<std::int32_t>(i)});
    for (auto _ : state) benchmark::DoNotOptimize(canonicalRing(ring));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CanonicalRing)->Apply([](auto* b) { benchSizes(b, {1024, 8190}); });

}  // namespace

BENCHMARK_MAIN();
