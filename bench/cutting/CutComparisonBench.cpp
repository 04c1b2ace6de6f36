// The comparison of a cut result with its source over identical tables of 10
// doses (every dose goes the whole way: merge, cover test, points): seconds
// per dose and the peak memory of the run. And the sidecar cutting-source
// check of a display document: shapes per second.

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "cutting/CutComparison.h"
#include "cutting/CuttingSource.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"

namespace {

constexpr int kDoses = 10;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// fragments 500 pm squares on a 1000 pm grid, dose 1 + i % 10.
std::filesystem::path fragmentTable(const std::string& table, std::int64_t fragments) {
    return benchInputFile(table + std::to_string(fragments) + ".db", [] { return std::string(); });
}

void fillTable(const std::filesystem::path& path, const std::string& table, std::int64_t fragments) {
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open " + path.string());
    const std::string sql = "CREATE TABLE IF NOT EXISTS " + table +
                            "(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
                            "DELETE FROM " + table + ";"
                            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
                            std::to_string(fragments - 1) + ") INSERT INTO " + table +
                            "(type,dose,geometry) SELECT 'Polygon',1+(i%10),BuildMbr((i%1000)*1000,(i/1000)*1000,"
                            "(i%1000)*1000+500,(i/1000)*1000+500,3857) FROM n;";
    check(sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db.handle));
}

void BM_CompareCutResult(benchmark::State& state) {
    const std::int64_t fragments = state.range(0);
    static std::map<std::int64_t, std::pair<std::filesystem::path, std::filesystem::path>> files;
    if (!files.count(fragments)) {
        const auto source = fragmentTable("source", fragments);
        const auto result = fragmentTable("result", fragments);
        fillTable(source, "src", fragments);
        fillTable(result, "res", fragments);
        files[fragments] = {source, result};
    }
    const auto& [source, result] = files[fragments];
    std::uint64_t peakBytes = 0;
    for (auto _ : state) {
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        const CutComparisonResult compared =
            compareCutResult(source.string(), "src", result.string(), "res", {}, nullptr);
        check(compared.ok && compared.rows.size() == kDoses, "comparison failed: " + compared.message);
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
    }
    state.counters["s_per_dose"] = benchmark::Counter(static_cast<double>(state.iterations()) * kDoses,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["run_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}
BENCHMARK(BM_CompareCutResult)->Apply([](auto* b) { benchSizes(b, {1000, 10'000, 100'000}); })->Unit(benchmark::kMillisecond);

DisplayDocument sidecarDocument(std::int64_t shapes) {
    DisplayDocument document("TOP");
    DisplayCell cell;
    cell.name = "TOP";
    cell.syncState = ShapeSyncState::Synced;
    check(document.addCell(cell), "cell");
    for (std::int64_t i = 0; i < shapes; ++i) {
        DisplayShapeId shape;
        shape.displayId = static_cast<std::uint64_t>(i) + 1;
        shape.source = "sidecar";
        shape.layer = 1;
        shape.cellName = "TOP";
        shape.binding.layer = 1;
        shape.binding.shapeId = i;
        shape.binding.rowId = i + 1;
        shape.binding.topCellName = "TOP";
        shape.minX = (i % 1000) * 1000;
        shape.minY = (i / 1000) * 1000;
        shape.maxX = shape.minX + 500;
        shape.maxY = shape.minY + 500;
        shape.syncState = ShapeSyncState::Synced;
        shape.dose = 1.0;
        shape.occurrences = {{i, "TOP", "TOP", 1, 0}};
        check(document.addShape(shape), "shape");
    }
    return document;
}

void BM_BuildSidecarCuttingSource(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    const DisplayDocument document = sidecarDocument(shapes);
    for (auto _ : state) {
        const ScopedCuttingSource source = buildSidecarCuttingSource(document, {}, false);
        check(isStatusOk(source) && source.cuttingRows.size() == static_cast<std::size_t>(shapes), "check failed");
        benchmark::DoNotOptimize(source.cuttingRows.data());
    }
    state.counters["shapes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * shapes),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildSidecarCuttingSource)
    ->Apply([](auto* b) { benchSizes(b, {1000, 1'000'000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
