// Reading a GDSII file into the in-memory library, as an import does once per
// file: time, throughput against the file's size, and the peak memory of the
// read. Inputs: the largest real file of the shared test data (when present)
// and generated files of 1,000 to 1,000,000 boundaries.
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "GdsTestWriter.h"
#include "platform/gdsii/GdsReader.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

fs::path largestRealFile() {
    fs::path largest;
    std::error_code ec;
    std::uintmax_t largestSize = 0;
    for (const auto& entry : fs::directory_iterator(realGdsFolder(), ec)) {
        if (entry.path().extension() == ".gds" && entry.file_size(ec) > largestSize) {
            largestSize = entry.file_size(ec);
            largest = entry.path();
        }
    }
    return largest;
}

// polygons boundaries of five points (closing point included) in cells of at
// most 1,000, each cell placed once by the top cell.
fs::path generatedFile(std::int64_t polygons) {
    return benchInputFile("generated-" + std::to_string(polygons) + ".gds",
                          [polygons] { return tvtest::generatedGdsStream(polygons); });
}

// Lets VmHWM measure from here on (Linux: writing 5 to clear_refs resets it).
void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void readFile(benchmark::State& state, const fs::path& path) {
    const auto size = static_cast<double>(fs::file_size(path));
    std::uint64_t peakBytes = 0;
    std::uint64_t readPeakBytes = 0;
    std::uint64_t cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);  // hand back what earlier reads freed, so the growth below is this read's own
        resetPeakMemory();
        // Right after the reset the peak is the resident size the read starts from.
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        tv::gdsii::GdsReadStatus status;
        tv::gdsii::Library library = tv::gdsii::readGds(path, 1e-6, 1e-3, status);
        if (status.isFailure()) {
            state.SkipWithError(status.message.c_str());
            break;
        }
        cells = library.cell_array.size();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak);
        readPeakBytes = std::max(readPeakBytes, peak > before ? peak - before : 0);
        benchmark::DoNotOptimize(library);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["file_MB"] = size / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["read_peak_MB"] = static_cast<double>(readPeakBytes) / 1e6;  // growth during the read
    state.counters["read_peak_per_file_byte"] = static_cast<double>(readPeakBytes) / size;
    state.counters["cells"] = static_cast<double>(cells);
}

void BM_ReadLargestRealFile(benchmark::State& state) {
    const fs::path path = largestRealFile();
    if (path.empty()) {
        state.SkipWithError(("no real GDSII files in " + realGdsFolder().string()).c_str());
        return;
    }
    state.SetLabel(path.filename().string());
    readFile(state, path);
}
BENCHMARK(BM_ReadLargestRealFile)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    if (benchSmokeRun()) b->Iterations(1);
});

void BM_ReadGeneratedPolygons(benchmark::State& state) { readFile(state, generatedFile(state.range(0))); }
BENCHMARK(BM_ReadGeneratedPolygons)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

}  // namespace

BENCHMARK_MAIN();
