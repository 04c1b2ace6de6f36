// The flattening of an import: the publish group's root walked occurrence by
// occurrence into layer tables (points transformed on the reader's pool, rows
// written on one thread), then the finalization: commit, deferred spatial
// indexes, one save. Rows per second of the walk, the milliseconds of each
// finalization phase and the peak memory both add, with the spatial index
// built at table creation (defer 0) or deferred to the finalization (defer 1).
// Inputs: the real t166_au.gds (70,000 polygons, flat) and generated
// AREF-heavy hierarchies of about 1e5 and 1e6 polygon occurrences.
//
// Two builds of this file: bench_gds_flattening leaves baseline records as
// the environment sets them (off: the walk's own speed, since records cost a
// memory probe each and the walk writes several per cell occurrence), and
// bench_gds_flattening_phases switches them on to read each finalization
// phase back from the "import.gds.write.total" record.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "db/TarveloShapes.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

// Everything the run writes goes into one folder of its own.
const BenchFolder& runFolder() {
    static BenchFolder folder;
    return folder;
}

#ifdef TV_FLATTENING_PHASES
constexpr bool kPhases = true;
#else
constexpr bool kPhases = false;
#endif

// Before anything asks whether records are on.
const bool kEnvironmentSet = [] {
    if (kPhases) {
        ::setenv("TARVELO_BASELINE_LOG", "1", 1);
        ::setenv("TARVELO_BASELINE_LOG_FILE", (runFolder().path() / "baseline.log").c_str(), 1);
    }
    if (std::getenv("TARVELO_IMPORT_LOG_FILE") == nullptr) {
        ::setenv("TARVELO_IMPORT_LOG_FILE", (runFolder().path() / "import.log").c_str(), 1);
    }
    return true;
}();

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A field of the last "import.gds.write.total" record.
double totalField(const std::string& key) {
    std::ifstream in(runFolder().path() / "baseline.log");
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.find("stage=import.gds.write.total ") != std::string::npos) last = line;
    }
    const std::size_t at = last.find(" " + key + "=");
    return at == std::string::npos ? 0.0 : std::stod(last.substr(at + key.size() + 2));
}

void flattenFile(benchmark::State& state, const fs::path& path, bool defer) {
    (void)kEnvironmentSet;
    std::uint64_t rows = 0;
    double walkSeconds = 0, commitMs = 0, indexMs = 0, saveMs = 0, finalizeMs = 0;
    std::uint64_t peakBytes = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = runFolder().path() / ("root" + std::to_string(run++));
        fs::create_directories(root);
        tv::os::setExecutablePathOverride((root / "tarvelo").string());
        std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
        const std::vector<std::string> tops = topCellNames(reader->library);
        // As an import does: the native build first, its layout taken away.
        const NativeLayoutResult built =
            tops.empty() ? NativeLayoutResult{} : reader->prepareNativeLayout("bench", "bench-reader", 1, tops.front());
        if (tops.empty() || built.code != 0) {
            state.SkipWithError(("native build refused: " + built.message).c_str());
            break;
        }
        reader->takePreparedNativeLayout();
        reader->deferSpatialIndex = defer;
        reader->persistenceStarted = true;
        reader->persistenceStartNs = tv::os::monotonicNanoseconds();
        reader->buildPublishGroups();
        ::malloc_trim(0);
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();

        const std::int64_t walkStart = tv::os::monotonicNanoseconds();
        reader->traverseGroups();
        const std::int64_t walkEnd = tv::os::monotonicNanoseconds();
        reader->finalizeGroupWrites(0);
        const std::int64_t finalizeEnd = tv::os::monotonicNanoseconds();

        state.PauseTiming();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        if (reader->failed.load()) {
            state.SkipWithError(("flattening failed: " + reader->lastError).c_str());
            break;
        }
        rows = reader->shapeSourceRows.size();
        walkSeconds += static_cast<double>(walkEnd - walkStart) / 1e9;
        finalizeMs += static_cast<double>(finalizeEnd - walkEnd) / 1e6;
        commitMs += totalField("transaction_finalize_elapsed_ms");
        indexMs += totalField("spatial_index_create_elapsed_ms");
        saveMs += totalField("save_elapsed_ms");
        reader->writesFinalized = true;
        reader.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
        tv::os::setExecutablePathOverride(std::nullopt);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.SetLabel(path.filename().string() + (defer ? " deferred index" : " index at creation"));
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["walk_rows_per_s"] = walkSeconds > 0 ? static_cast<double>(rows) * n / walkSeconds : 0;
    state.counters["finalize_ms"] = finalizeMs / n;
    if (kPhases) {
        state.counters["commit_ms"] = commitMs / n;
        state.counters["index_ms"] = indexMs / n;
        state.counters["save_ms"] = saveMs / n;
    }
    state.counters["peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}

void BM_FlattenRealT166(benchmark::State& state) {
    // The smoke run of CI takes a real file of a few polygons instead.
    const fs::path path = realGdsFolder() / (benchSmokeRun() ? "arefs.gds" : "t166_au.gds");
    if (!fs::exists(path)) {
        state.SkipWithError(("missing " + path.string()).c_str());
        return;
    }
    flattenFile(state, path, state.range(0) != 0);
}
BENCHMARK(BM_FlattenRealT166)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    b->Arg(0);
    if (benchSmokeRun()) {
        b->Iterations(1);
        return;
    }
    b->Arg(1);
});

// Columns x rows of the array of the importable hierarchy for about `occurrences`.
int side(std::int64_t occurrences) {
    int s = 1;
    while (tvtest::importableGdsOccurrences(s + 1, s + 1) <= static_cast<std::uint64_t>(occurrences)) ++s;
    return s;
}

void BM_FlattenGeneratedArrays(benchmark::State& state) {
    const int s = side(state.range(0));
    const fs::path path = benchInputFile("arrays-" + std::to_string(s) + ".gds",
                                         [s] { return tvtest::importableGdsHierarchy(s, s); });
    flattenFile(state, path, state.range(1) != 0);
}
BENCHMARK(BM_FlattenGeneratedArrays)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    for (const std::int64_t occurrences : {200LL, 100000LL, 1000000LL}) {
        b->Args({occurrences, 0});
        b->Args({occurrences, 1});
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
});

}  // namespace

BENCHMARK_MAIN();
