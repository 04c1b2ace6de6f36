// Staging of a GDS import: the complete-library audit, the traversal that
// writes every polygon occurrence, the write finalization (commit, spatial
// indexes, save), the graph tables and the sidecar validation. The total is
// one persistStaging per iteration; the split comes from one extra run of the
// same steps called one by one on a fresh reader. Inputs: t166_au of the
// shared test data and generated layouts of rectangles (no PATH or TEXT),
// every one placed once, up to 1,000,000 occurrences.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GdsTestWriter.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

// The data root (and with it the staging folder) and the import log live in
// the run's own folder.
const fs::path& runFolder() {
    static BenchFolder folder;
    static const bool once = [] {
        tv::os::setExecutablePathOverride((folder.path() / "tarvelo").string());
        if (std::getenv("TARVELO_IMPORT_LOG_FILE") == nullptr) {
            ::setenv("TARVELO_IMPORT_LOG_FILE", (folder.path() / "import.log").c_str(), 1);
        }
        return true;
    }();
    (void)once;
    return folder.path();
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double msSince(std::int64_t startNs) { return static_cast<double>(tv::os::monotonicNanoseconds() - startNs) / 1e6; }

// The staging's steps one by one: audit, traversal, finalization, graph
// tables, sidecar validation (milliseconds).
struct Split {
    double audit = 0, traversal = 0, finalization = 0, graph = 0, validation = 0;
};

Split splitRun(const fs::path& source, const std::string& taskId) {
    Split split;
    const std::unique_ptr<GDSReader> reader = GDSReader::create(source.wstring().c_str(), nullptr, {});
    std::int64_t t = tv::os::monotonicNanoseconds();
    const std::string root = topCellNames(reader->library).front();
    if (reader->prepareNativeLayout(taskId, "bench", 1, root).code != 0) return split;
    split.audit = msSince(t);

    reader->buildPublishGroups();
    GdsPublishGroup& group = reader->publishGroups.front();
    const fs::path folder = runFolder() / "split" / taskId;
    fs::create_directories(folder);
    group.stagedPath = folder / "target-0.db";
    group.stagedDatabaseName = (fs::path("split") / taskId / "target-0").generic_string();
    reader->persistenceStarted = true;
    t = tv::os::monotonicNanoseconds();
    reader->traverseGroups();
    split.traversal = msSince(t);
    t = tv::os::monotonicNanoseconds();
    reader->finalizeGroupWrites(0);
    split.finalization = msSince(t);
    t = tv::os::monotonicNanoseconds();
    reader->writeGroupDatabase(group);
    split.graph = msSince(t);

    std::vector<GdsCandidateBinding> candidates;
    for (const GdsShapeSourceRow& row : reader->shapeSourceRows) {
        candidates.push_back({static_cast<std::uint64_t>(row.sidecarShapeId), row.topCellName, row.instancePath,
                              group.stagedPath.string(), group.databaseName, row.tableName, row.rowId, taskId, false});
    }
    t = tv::os::monotonicNanoseconds();
    LayoutBusinessSidecarV2::validateWriterRows(*reader->nativeSidecar, taskId, candidates, candidates);
    split.validation = msSince(t);
    fs::remove_all(folder);
    return split;
}

void stage(benchmark::State& state, const fs::path& source) {
    runFolder();
    std::uint64_t peakBytes = 0;
    std::size_t rows = 0;
    static int task = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<GDSReader> reader = GDSReader::create(source.wstring().c_str(), nullptr, {});
        ::malloc_trim(0);
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        const std::string taskId = "bench_" + std::to_string(++task);
        state.ResumeTiming();
        const GdsStagingResult result = reader->persistStaging(taskId);
        state.PauseTiming();
        if (result.outputs.empty()) {
            state.SkipWithError(result.status.resultText.c_str());
            break;
        }
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        rows = result.outputs.front().shapeSourceRows.size();
        fs::remove_all(fs::path(result.outputs.front().stagingPath).parent_path());
        reader.reset();
        state.ResumeTiming();
    }
    const Split split = splitRun(source, "bench_split");
    state.SetLabel(source.filename().string());
    state.SetItemsProcessed(static_cast<std::int64_t>(rows) * state.iterations());
    state.counters["occurrences"] = static_cast<double>(rows);
    state.counters["audit_ms"] = split.audit;
    state.counters["traversal_ms"] = split.traversal;
    state.counters["finalization_ms"] = split.finalization;
    state.counters["graph_tables_ms"] = split.graph;
    state.counters["validation_ms"] = split.validation;
    state.counters["staging_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}

void BM_StagingT166(benchmark::State& state) {
    const fs::path source = realGdsFolder() / "t166_au.gds";
    if (!fs::exists(source)) {
        state.SkipWithError(("missing " + source.string()).c_str());
        return;
    }
    stage(state, source);
}
BENCHMARK(BM_StagingT166)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    if (benchSmokeRun()) b->Iterations(1);
});

// Cells of 1,000 rectangles on 16 layers, each placed once by "TOP".
void BM_StagingGenerated(benchmark::State& state) {
    const fs::path path = benchInputFile("generated-" + std::to_string(state.range(0)) + ".gds",
                                         [&state] { return tvtest::generatedGdsStream(state.range(0)); });
    stage(state, path);
}
BENCHMARK(BM_StagingGenerated)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
    if (!benchSmokeRun()) b->Iterations(1);
});

}  // namespace

BENCHMARK_MAIN();
