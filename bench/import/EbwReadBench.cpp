// Reading and checking a generated EBW pattern file, as the import's first
// stage does: throughput against the file's size, and peak memory against
// the parsed model, which shows that the JSON document does not grow with
// the cells (each is dropped as it ends). Inputs: rectangles (1e4 to 1e6) and
// polygons of 100 points (1e3 to 1e5), in cells of 1,000.
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchSupport.h"
#include "EbwTestWriter.h"
#include "import/EbwPatternReader.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

// Written as they are generated, so that the 150 MB inputs never sit in memory.
fs::path generatedFile(tvtest::EbwGeneratedShape shape, std::int64_t entities) {
    static BenchFolder folder;
    static std::map<std::pair<int, std::int64_t>, fs::path> made;
    const auto key = std::make_pair(static_cast<int>(shape), entities);
    if (auto it = made.find(key); it != made.end()) return it->second;
    const fs::path path = folder.path() / ((shape == tvtest::EbwGeneratedShape::Rectangle ? "rectangles-" : "polygons-") +
                                           std::to_string(entities) + ".ebw");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    tvtest::writeGeneratedEbw(out, shape, entities, 100);
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    made[key] = path;
    return path;
}

// Lets VmHWM measure from here on (Linux: writing 5 to clear_refs resets it).
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A heap block as the allocator holds it: its usable size and its header.
double heapBlock(const void* data, std::size_t capacity, std::size_t inlineCapacity) {
    return capacity > inlineCapacity ? static_cast<double>(::malloc_usable_size(const_cast<void*>(data)) + 8) : 0.0;
}

// Bytes the read model itself holds: what any reader must keep.
double modelBytes(const EbwPattern& pattern) {
    double bytes = heapBlock(pattern.cells.data(), pattern.cells.capacity(), 0);
    for (const EbwCell& cell : pattern.cells) {
        bytes += heapBlock(cell.entities.data(), cell.entities.capacity(), 0);
        bytes += heapBlock(cell.name.data(), cell.name.capacity(), 15);
        for (const EbwEntity& entity : cell.entities) {
            bytes += heapBlock(entity.original.data(), entity.original.capacity(), 15);
            bytes += heapBlock(entity.points.data(), entity.points.capacity(), 0);
        }
    }
    return bytes;
}

void readFile(benchmark::State& state, tvtest::EbwGeneratedShape shape) {
    const fs::path path = generatedFile(shape, state.range(0));
    const auto size = static_cast<double>(fs::file_size(path));
    std::uint64_t readPeakBytes = 0;
    double model = 0;
    std::uint64_t handleCount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        std::ifstream in(path, std::ios::binary);
        EbwImportResult result;
        EbwPattern pattern = readEbwPattern(in, EbwImportOptions{}, result);
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        readPeakBytes = std::max(readPeakBytes, peak > before ? peak - before : 0);
        state.PauseTiming();
        if (result.entityCount == 0) {
            state.SkipWithError("nothing read");
            break;
        }
        model = modelBytes(pattern);
        handleCount = result.entityCount + pattern.cells.size();
        benchmark::DoNotOptimize(pattern);
        { EbwPattern gone = std::move(pattern); }  // freed outside the timing
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["file_MB"] = size / 1e6;
    state.counters["read_peak_MB"] = static_cast<double>(readPeakBytes) / 1e6;
    state.counters["model_MB"] = model / 1e6;
    // The handle set of the parse (one hash node of 32 bytes and a bucket per
    // cell and entity handle) grows with the file by design.
    const double handles = static_cast<double>(handleCount) * 40.0;
    state.counters["handle_set_MB"] = handles / 1e6;
    // What the read held beyond both: the parser's document and buffers. It
    // stays flat as the file grows, since every cell is dropped as it ends.
    state.counters["document_MB"] = (static_cast<double>(readPeakBytes) - model - handles) / 1e6;
}

void BM_ReadGeneratedRectangles(benchmark::State& state) { readFile(state, tvtest::EbwGeneratedShape::Rectangle); }
BENCHMARK(BM_ReadGeneratedRectangles)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {10000, 100000, 1000000});
});

void BM_ReadGeneratedPolygons(benchmark::State& state) { readFile(state, tvtest::EbwGeneratedShape::Polygon); }
BENCHMARK(BM_ReadGeneratedPolygons)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 10000, 100000});
});

}  // namespace

BENCHMARK_MAIN();
