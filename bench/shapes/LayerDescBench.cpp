// Storing and reading back a layer set description, as the workspace index
// does for every row it writes or loads.
#include "BenchSupport.h"
#include "shapes/MultilayersDesc.h"
#include "utils/Base64.h"

namespace {

MultilayersDesc makeDesc(std::int64_t layers) {
    MultilayersDesc desc;
    for (std::int64_t i = 0; i < layers; ++i) {
        desc.addLayer(static_cast<std::int8_t>(i), "layer " + std::to_string(i), "chip_Layer_" + std::to_string(i));
    }
    return desc;
}

void BM_StoreDescription(benchmark::State& state) {
    const MultilayersDesc desc = makeDesc(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(base64Encode(desc.toJson()));
}
BENCHMARK(BM_StoreDescription)->Apply([](auto* b) { benchSizes(b, {8, 128, 255}); });

void BM_LoadDescription(benchmark::State& state) {
    const std::string stored = base64Encode(makeDesc(state.range(0)).toJson());
    for (auto _ : state) {
        MultilayersDesc desc;
        desc.fromJson(base64Decode(stored));
        benchmark::DoNotOptimize(desc.entries().size());
    }
}
BENCHMARK(BM_LoadDescription)->Apply([](auto* b) { benchSizes(b, {8, 128, 255}); });

}  // namespace

BENCHMARK_MAIN();
