// Making a GDS reader, as every import does once: lease and hash the file,
// read it through the leased handle, number every polygon. The second
// benchmark times the display identity index alone, which must never rehash.
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"

namespace {

namespace fs = std::filesystem;

fs::path generatedFile(std::int64_t polygons) {
    return benchInputFile("generated-" + std::to_string(polygons) + ".gds",
                          [polygons] { return tvtest::generatedGdsStream(polygons); });
}

void BM_ConstructReader(benchmark::State& state) {
    const fs::path path = generatedFile(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
        if (reader->displayIdentityIndex == nullptr) {
            state.SkipWithError(("no display index: " + reader->lastError).c_str());
            break;
        }
        benchmark::DoNotOptimize(reader);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(path)) * state.iterations());
    state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_ConstructReader)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

void BM_BuildDisplayIdentityIndex(benchmark::State& state) {
    const std::unique_ptr<GDSReader> reader =
        GDSReader::create(generatedFile(state.range(0)).wstring().c_str(), nullptr, {});
    std::string message;
    for (auto _ : state) {
        if (!reader->buildDisplayIdentityIndex(message)) {
            state.SkipWithError(message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_BuildDisplayIdentityIndex)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

}  // namespace

BENCHMARK_MAIN();
