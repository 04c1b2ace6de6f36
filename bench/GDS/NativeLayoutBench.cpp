// The native layout build of an import: the whole library audited, every cell,
// polygon (with its "tv.localShapeId") and instance array made, the business
// sidecar and its identity index built. Time and the peak memory the build
// adds. Inputs: the largest real file of the shared test data that the build
// accepts (the larger ones hold paths or texts and are refused; the label
// names them) and generated hierarchies of 1,000 to 1,000,000 polygons.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

// The build reports progress into the import log: into the run's own folder
// unless a log file is configured.
void keepImportLogAside() {
    static BenchFolder folder;
    if (std::getenv("TARVELO_IMPORT_LOG_FILE") == nullptr) {
        ::setenv("TARVELO_IMPORT_LOG_FILE", (folder.path() / "import.log").c_str(), 1);
    }
}

// A reader whose library builds, with its root.
struct Input {
    std::unique_ptr<GDSReader> reader;
    std::string root;
    std::string label;
};

Input open(const fs::path& path) {
    Input input;
    input.reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
    const std::vector<std::string> tops = topCellNames(input.reader->library);
    if (!tops.empty()) input.root = tops.front();
    input.label = path.filename().string();
    return input;
}

// The largest real file whose first top cell builds.
Input largestBuildingRealFile() {
    keepImportLogAside();
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(realGdsFolder(), ec)) {
        if (entry.path().extension() == ".gds") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
    std::string refused;
    for (const fs::path& path : files) {
        Input input = open(path);
        const NativeLayoutResult result = input.reader->prepareNativeLayout("bench", "bench-reader", 1, input.root);
        input.reader->takePreparedNativeLayout();
        if (result.code == 0) {
            if (!refused.empty()) input.label += " (refused:" + refused + ")";
            return input;
        }
        refused += " " + path.filename().string() + "=" + std::to_string(result.code);
    }
    return {};
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void build(benchmark::State& state, Input& input) {
    keepImportLogAside();
    std::uint64_t buildPeakBytes = 0;
    NativeLayoutResult result;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        result = input.reader->prepareNativeLayout("bench", "bench-reader", 1, input.root);
        if (result.code != 0) {
            state.SkipWithError(result.message.c_str());
            break;
        }
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        buildPeakBytes = std::max(buildPeakBytes, peak > before ? peak - before : 0);
        state.PauseTiming();
        input.reader->takePreparedNativeLayout();  // freed outside the timing
        state.ResumeTiming();
    }
    state.SetLabel(input.label);
    state.SetItemsProcessed(static_cast<std::int64_t>(result.shapeCount) * state.iterations());
    state.counters["polygons"] = static_cast<double>(result.shapeCount);
    state.counters["instances"] = static_cast<double>(result.instanceCount);
    state.counters["build_peak_MB"] = static_cast<double>(buildPeakBytes) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}

void BM_NativeBuildLargestRealFile(benchmark::State& state) {
    Input input = largestBuildingRealFile();
    if (input.reader == nullptr) {
        state.SkipWithError(("no real GDSII file that builds in " + realGdsFolder().string()).c_str());
        return;
    }
    build(state, input);
}
BENCHMARK(BM_NativeBuildLargestRealFile)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    if (benchSmokeRun()) b->Iterations(1);
});

// Cells of 1,000 rectangles on 16 layers, each placed once by "TOP".
void BM_NativeBuildGeneratedHierarchy(benchmark::State& state) {
    const fs::path path = benchInputFile("generated-" + std::to_string(state.range(0)) + ".gds",
                                         [&state] { return tvtest::generatedGdsStream(state.range(0)); });
    Input input = open(path);
    build(state, input);
}
BENCHMARK(BM_NativeBuildGeneratedHierarchy)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

}  // namespace

BENCHMARK_MAIN();
