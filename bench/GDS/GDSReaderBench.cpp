// Making a GDS reader, as every import does once: lease and hash the file,
// read it through the leased handle, number every polygon. The second
// benchmark times the display identity index alone, which must never rehash.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"

namespace {

namespace fs = std::filesystem;

class BenchFolder {
public:
    BenchFolder() : path_(fs::temp_directory_path() / ("tarvelo-bench-gds-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// polygons boundaries in cells of at most 1,000, all placed by one top cell.
fs::path generatedFile(std::int64_t polygons) {
    static BenchFolder folder;
    static std::map<std::int64_t, fs::path> made;
    if (auto it = made.find(polygons); it != made.end()) return it->second;
    tvtest::GdsTestWriter writer;
    const std::int64_t perCell = 1000;
    const std::int64_t cells = std::max<std::int64_t>(1, (polygons + perCell - 1) / perCell);
    for (std::int64_t c = 0; c < cells; ++c) {
        writer.beginStructure("C" + std::to_string(c));
        for (std::int64_t i = c * perCell; i < std::min(polygons, (c + 1) * perCell); ++i) {
            const auto x = static_cast<std::int32_t>((i % 1000) * 2000);
            const auto y = static_cast<std::int32_t>((i / 1000) * 2000);
            writer.boundary(static_cast<int>(i % 16), 0, {{x, y}, {x + 1000, y}, {x + 1000, y + 1500}, {x, y + 1500}});
        }
        writer.endStructure();
    }
    writer.beginStructure("TOP");
    for (std::int64_t c = 0; c < cells; ++c) writer.sref("C" + std::to_string(c), {0, 0});
    writer.endStructure();
    const fs::path path = folder.path() / ("generated-" + std::to_string(polygons) + ".gds");
    tvtest::writeGdsFile(path, writer.finish());
    made[polygons] = path;
    return path;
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
