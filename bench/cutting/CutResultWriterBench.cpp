// The cut-result writer fed the way the converter feeds it, through a
// supplier in batches of 4096 records: rows per second and the peak memory of
// the run, at threshold 0 (no centre lines) and 100 pm, where every second
// fragment is a 10 pm strip that becomes a centre line (one SpatiaLite check
// per converted row). And the source fingerprint of a table: MB of the hashed
// stream per second.

#include <malloc.h>
#include <sqlite3.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "cutting/CutComparisonContext.h"
#include "cutting/StandardCutResultWriter.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"

namespace {

// Two benchmarks time library calls on synthetic data whose every value follows from the row
// index, so runs are repeatable. The write case produces its records in memory while the writer
// asks for them, so building them is part of the measured time, while the file removal and memory
// readings around the call are not. The fingerprint case reads a SpatiaLite file that is built on
// first use for a row count and then reused. A failed setup step throws, whereas a failed write
// skips the benchmark with the writer's message.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// On Linux, writing 5 here lowers the process's recorded peak resident size to its current size.
// Without it, a higher peak from an earlier run would hide this one's.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Shifting emits the low byte first on any host, so 3 becomes 03 00 00 00, matching the byte order
// mark that rectangleWkb writes.
void appendU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void appendF64(std::string& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
}

// Little-endian mark, polygon type 3, one ring, five points. The last point repeats the first to
// close the ring, giving 1 + 12 + 80 = 93 bytes.
std::string rectangleWkb(double x0, double y0, double x1, double y1) {
    std::string wkb(1, '\1');
    appendU32(wkb, 3);
    appendU32(wkb, 1);
    appendU32(wkb, 5);
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}) {
        appendF64(wkb, x);
        appendF64(wkb, y);
    }
    return wkb;
}

// Fragment i in its 1000 pm sub field: a 500 pm square, or for odd i a
// 10 x 900 pm strip.
StandardCutResultShapeRecord fragment(std::int64_t i) {
    StandardCutResultShapeRecord record;
    record.id = i + 1;
    // Fragments fill rows of 1000 fields: i = 2500 gives xNum 500 and yNum 2, with its lower left
    // corner at (500050, 2050).
    record.xNum = i % 1000;
    record.yNum = i / 1000;
    const double x = static_cast<double>(record.xNum) * 1000 + 50;
    const double y = static_cast<double>(record.yNum) * 1000 + 50;
    record.geometry = i % 2 == 0 ? rectangleWkb(x, y, x + 500, y + 500) : rectangleWkb(x, y, x + 10, y + 900);
    record.dose = 1.0;
    // Four consecutive fragments share one source id, two squares and two strips.
    record.orgID = i / 4;
    return record;
}

void BM_WriteCutResult(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    static BenchFolder folder;
    const std::filesystem::path target = folder.path() / "bench_cut_result.db";
    std::uint64_t peakBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(target);
        StandardCutResultRequest request;
        request.targetPath = target.string();
        request.sourceDatabasePath = "/bench/source.db";
        request.tableName = "cut";
        request.cellName = "cut";
        request.layer = 1;
        request.generation = 1;
        request.smallShapeThresholdPm = state.range(1);
        request.exportGrid = CutExportGrid{1000000, 1000000, 0, 0, 0, 0, 1000000, 1000000, 1000, 1000, 1000, 1000, 20, 16};
        request.hasExportGrid = true;
        request.declaredTotal = rows;
        std::int64_t next = 0;
        // Appends until the batch holds 4096 records or the rows run out; starting from empty
        // batches, 10000 rows arrive as 4096, 4096 and 1808. After that it adds nothing and still
        // returns true.
        request.recordSupplier = [&](std::vector<StandardCutResultShapeRecord>& batch, std::string&) {
            for (; next < rows && batch.size() < 4096; ++next) batch.push_back(fragment(next));
            return true;
        };
        ::malloc_trim(0);
        // The order matters: free heap pages go back to the system first, then the peak is reset,
        // and only then is the baseline read.
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        const StandardCutResultWriteResult result = StandardCutResultWriter::write(request);
        state.PauseTiming();
        if (result.code != 0) {
            state.SkipWithError(result.message.c_str());
            break;
        }
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        // The values are unsigned, so a peak below the baseline must count as 0 instead of
        // wrapping. The largest iteration is kept.
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        state.ResumeTiming();
    }
    state.SetLabel(state.range(1) == 0 ? "threshold 0" : "threshold 100 pm, half converted");
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["run_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}
BENCHMARK(BM_WriteCutResult)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (std::int64_t rows : {10000, 1000000}) {
            for (std::int64_t threshold : {0, 100}) b->Args({rows, threshold});
            if (benchSmokeRun()) break;
        }
        if (benchSmokeRun()) b->Iterations(1);
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A source table of the given size, made once per size.
const std::filesystem::path& sourceDatabase(std::int64_t rows) {
    static BenchFolder folder;
    static std::map<std::int64_t, std::filesystem::path> made;
    // The returned reference stays valid when other sizes are added, because std::map does not
    // move its entries.
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const std::filesystem::path path = folder.path() / ("source-" + std::to_string(rows) + ".db");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    // The recursive query counts i from 0 to rows - 1. Each row is a right triangle 500 wide and
    // 300 high on a 1000 grid; i = 2345 starts at (345000, 2000).
    check(sqlite3_exec(db.handle,
                       ("CREATE TABLE src(id INTEGER PRIMARY KEY, dose REAL, geometry BLOB);"
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                        std::to_string(rows) +
                        ") INSERT INTO src SELECT i + 1, 1.0 + (i % 7) * 0.25, GeomFromText('POLYGON(('||(i%1000*1000)"
                        "||' '||(i/1000*1000)||','||(i%1000*1000+500)||' '||(i/1000*1000)||','||(i%1000*1000+500)||' "
                        "'||(i/1000*1000+300)||','||(i%1000*1000)||' '||(i/1000*1000)||'))',3857) FROM n;")
                           .c_str(),
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          sqlite3_errmsg(db.handle));
    // Recorded only once the table is filled, so a build that throws is not taken for a finished
    // one.
    return made[rows] = path;
}

void BM_SourceFingerprint(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    ScopedSpatialiteDb db;
    check(db.open(sourceDatabase(rows).string(), SQLITE_OPEN_READONLY), "open source");
    // The exact size of the hashed stream: "<length>:<bytes>" for id, dose and WKB.
    sqlite3_stmt* size = nullptr;
    // For id 12345 this adds 1 + 1 + 5 = 7 bytes, 19 for the dose, and 2 + 1 + 77 = 80 for the WKB
    // of a four-point ring: 106 in total.
    sqlite3_prepare_v2(db.handle,
                       "SELECT sum(length(length(id))+1+length(id) + 19 + length(length(AsBinary(geometry)))+1+"
                       "length(AsBinary(geometry))) FROM src;",
                       -1, &size, nullptr);
    sqlite3_step(size);
    const double streamBytes = sqlite3_column_double(size, 0);
    sqlite3_finalize(size);
    for (auto _ : state) benchmark::DoNotOptimize(sourceFingerprint(db.handle, "src"));
    state.counters["MB_per_s"] =
        benchmark::Counter(streamBytes * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SourceFingerprint)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10000, 1000000}); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
