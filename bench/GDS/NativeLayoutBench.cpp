// The native layout build of an import: the whole library audited, every cell,
// polygon (with its "tv.localShapeId") and instance array made, the business
// sidecar and its identity index built. Time and the peak memory the build
// adds. Inputs: the largest real file of the shared test data that the build
// accepts (the larger ones hold paths or texts and are refused; the label
// names them), generated hierarchies of 1,000 to 1,000,000 polygons, one flat
// cell of up to 1,000,000 polygons, a deep generated hierarchy of up to 16.8 M
// polygon occurrences, and S540_S565 with what the build refuses dropped
// after the read: its texts, paths and polygons on layers beyond 127.
//
// Per occurrence (a polygon at one place below the root) the build's peak
// memory: "bytes_per_occurrence". When `klayout` is on the PATH (the Debian
// package: apt-get install klayout), each input is also loaded and flattened
// there once (the same elements dropped where ours drops them), and the ratios
// of our fresh read + build to that are printed: "time_ratio" and
// "memory_ratio" (peak resident memory each run adds). Without it those
// counters are left out.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/LayoutBusinessSidecar.h"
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
    fs::path path;
    bool dropRefused = false;
};

// Texts, paths and polygons on layers beyond 127 out of every cell, as if
// the file had none: what the build refuses.
void dropRefused(GDSReader& reader) {
    for (const auto& cell : reader.library.cell_array) {
        cell->label_array.clear();
        cell->path_array.clear();
        std::erase_if(cell->polygon_array, [](const auto& polygon) { return tv::gdsii::tagLayer(polygon->tag) > 127; });
    }
}

Input open(const fs::path& path, bool dropping = false) {
    Input input;
    input.reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
    if (dropping) dropRefused(*input.reader);
    const std::vector<std::string> tops = topCellNames(input.reader->library);
    if (!tops.empty()) input.root = tops.front();
    input.label = path.filename().string();
    input.path = path;
    input.dropRefused = dropping;
    return input;
}

std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

// KLayout's load and flatten of the root, by its Python interpreter in a child
// process; false when `klayout` is not on the PATH or fails.
struct PeerRun {
    double seconds = 0.0;
    double addedBytes = 0.0;  // peak resident memory above that before the load
};

bool klayoutLoadAndFlatten(const Input& input, PeerRun& run) {
    if (std::system("command -v klayout >/dev/null 2>&1") != 0) return false;
    static BenchFolder folder;
    const fs::path script = folder.path() / "load_flatten.py";
    std::ofstream(script) << R"(import pya, resource, sys, time
def rss():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) * 1024
    return 0
before = rss()
layout = pya.Layout()
start = time.perf_counter()
layout.read(path)
loaded = time.perf_counter() - start
top = layout.cell(root)
if drop == '1':
    for layer in layout.layer_indexes():
        if layout.get_info(layer).layer > 127:
            layout.clear_layer(layer)
    for cell in layout.each_cell():
        for layer in layout.layer_indexes():
            shapes = cell.shapes(layer)
            for shape in list(shapes.each(pya.Shapes.STexts | pya.Shapes.SPaths)):
                shapes.erase(shape)
start = time.perf_counter()
top.flatten(-1, True)
flattened = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print('tv-peer %.6f %d' % (loaded + flattened, peak - before))
)";
    const std::string command = "klayout -b -r '" + script.string() + "' -rd path='" + input.path.string() +
                                "' -rd root='" + input.root + "' -rd drop=" + (input.dropRefused ? "1" : "0") +
                                " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        found = found || std::sscanf(line, "tv-peer %lf %lf", &run.seconds, &run.addedBytes) == 2;
    }
    return ::pclose(pipe) == 0 && found;
}

// Our fresh read and build of the input, against KLayout's load and flatten.
void compareWithKlayout(benchmark::State& state, const Input& input) {
    if (benchSmokeRun()) return;
    PeerRun peer;
    if (!klayoutLoadAndFlatten(input, peer)) return;
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = residentBytes();
    const auto start = std::chrono::steady_clock::now();
    Input fresh = open(input.path, input.dropRefused);
    const double readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const NativeLayoutResult result = fresh.reader->prepareNativeLayout("bench", "bench-reader", 1, input.root);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
    if (result.code != 0) return;
    state.counters["read_build_ms"] = seconds * 1e3;
    state.counters["read_ms"] = readSeconds * 1e3;  // of read_build_ms: the read and the reader's own index
    state.counters["klayout_ms"] = peer.seconds * 1e3;
    state.counters["klayout_MB"] = peer.addedBytes / 1e6;
    state.counters["time_ratio"] = peer.seconds > 0 ? seconds / peer.seconds : 0.0;
    state.counters["memory_ratio"] = peer.addedBytes > 0 ? static_cast<double>(peak > before ? peak - before : 0) / peer.addedBytes : 0.0;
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
    std::uint64_t occurrences = 0;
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
        occurrences = 0;
        for (const SidecarLocalShape& shape : input.reader->nativeSidecar->localShapes) occurrences += shape.occurrences.size();
        input.reader->takePreparedNativeLayout();  // freed outside the timing
        state.ResumeTiming();
    }
    state.SetLabel(input.label);
    state.SetItemsProcessed(static_cast<std::int64_t>(result.shapeCount) * state.iterations());
    state.counters["polygons"] = static_cast<double>(result.shapeCount);
    state.counters["instances"] = static_cast<double>(result.instanceCount);
    state.counters["build_peak_MB"] = static_cast<double>(buildPeakBytes) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
    state.counters["occurrences"] = static_cast<double>(occurrences);
    state.counters["bytes_per_occurrence"] =
        occurrences == 0 ? 0.0 : static_cast<double>(buildPeakBytes) / static_cast<double>(occurrences);
    if (result.code == 0 && !input.path.empty()) compareWithKlayout(state, input);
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

// One cell of n L-shaped polygons on 16 layers, no two of one shape (KLayout
// holds a rectangle as a box and repeated shapes once).
std::string flatStream(std::int64_t polygons) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP");
    for (std::int64_t i = 0; i < polygons; ++i) {
        const auto x = static_cast<std::int32_t>((i % 1000) * 2000);
        const auto y = static_cast<std::int32_t>((i / 1000) * 2000);
        const auto w = static_cast<std::int32_t>(600 + i % 389);
        const auto h = static_cast<std::int32_t>(1200 + (i / 389) % 389);
        const auto notch = static_cast<std::int32_t>(200 + (i / 151321) % 97);
        writer.boundary(static_cast<int>(i % 16), 0,
                        {{x, y}, {x + w, y}, {x + w, y + notch}, {x + notch, y + notch}, {x + notch, y + h}, {x, y + h}});
    }
    writer.endStructure();
    return writer.finish();
}

void BM_NativeBuildFlat(benchmark::State& state) {
    const fs::path path = benchInputFile("flat-" + std::to_string(state.range(0)) + ".gds",
                                         [&state] { return flatStream(state.range(0)); });
    Input input = open(path);
    build(state, input);
}
BENCHMARK(BM_NativeBuildFlat)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {1000, 1000000}); });

// Level 0 holds 3 polygons; level k places level k - 1 seven times: a 2 x 2
// array turned by 90 degrees (mirrored on odd levels), a skewed 1 x 2 array
// and one magnified SREF turned by 180 degrees. 3 x 7^depth polygon
// occurrences below "L<depth>".
std::string deepStream(std::int64_t depth) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("L0");
    for (int i = 0; i < 3; ++i) {
        const std::int32_t x = 3000 * i;
        writer.boundary(i, 0, {{x, 0}, {x + 2000, 0}, {x + 2000, 1000}, {x + 1000, 1000}, {x + 1000, 2000}, {x, 2000}});
    }
    writer.endStructure();
    for (std::int64_t k = 1; k <= depth; ++k) {
        const std::string below = "L" + std::to_string(k - 1);
        const std::int32_t step = static_cast<std::int32_t>(20000 * (k + 1));
        writer.beginStructure("L" + std::to_string(k));
        writer.aref(below, 2, 2, {0, 0}, {2 * step, 0}, {0, 2 * step}, {k % 2 == 1, 1.0, 90.0});
        writer.aref(below, 1, 2, {-4 * step, 0}, {-3 * step, step / 2}, {-4 * step, 2 * step});
        writer.sref(below, {0, -4 * step}, {false, 2.0, 180.0});
        writer.endStructure();
    }
    return writer.finish();
}

void BM_NativeBuildDeepHierarchy(benchmark::State& state) {
    const fs::path path = benchInputFile("deep-" + std::to_string(state.range(0)) + ".gds",
                                         [&state] { return deepStream(state.range(0)); });
    Input input = open(path);
    build(state, input);
}
BENCHMARK(BM_NativeBuildDeepHierarchy)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {3, 6, 8}); });

// The largest flat expansion of the real files, without what the build refuses.
void BM_NativeBuildS540WithoutRefused(benchmark::State& state) {
    const fs::path path = realGdsFolder() / "S540_S565.gds";
    if (benchSmokeRun()) {  // a minute's work
        for (auto _ : state) {
        }
        state.SetLabel("left out of smoke runs");
        return;
    }
    if (!fs::exists(path)) {
        state.SkipWithError(("no " + path.string()).c_str());
        return;
    }
    Input input = open(path, true);
    build(state, input);
}
BENCHMARK(BM_NativeBuildS540WithoutRefused)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
