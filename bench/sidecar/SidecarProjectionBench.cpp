// Loading the business projection of a GDS-backed database whose local
// shapes sit in instanced cells (every shape seen through two array
// elements): the recursive scope read, the GDSShapeSources cross-check, the
// document build and the identity index, from a file on disk.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "TestSupport.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"

namespace {

const std::string& instancedDatabase(std::int64_t localShapes) {
    static tvtest::TempDir dir;
    static std::map<std::int64_t, std::string> paths;
    auto it = paths.find(localShapes);
    if (it == paths.end()) {
        const std::filesystem::path path = dir / ("instanced-" + std::to_string(localShapes) + ".db");
        tvtest::writeGraphDatabase(path, tvtest::instancedLayout(localShapes, 100), {false});
        it = paths.emplace(localShapes, path.string()).first;
    }
    return it->second;
}

void BM_LoadSidecarProjection(benchmark::State& state) {
    const std::string& path = instancedDatabase(state.range(0));
    for (auto _ : state) {
        const SidecarProjection projection = loadSidecarProjection(path, nullptr);
        if (!projection.ok) state.SkipWithError(projection.message.c_str());
        benchmark::DoNotOptimize(projection.document.shapeCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadSidecarProjection)
    ->Apply([](auto* b) { benchSizes(b, {1'000, 100'000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
