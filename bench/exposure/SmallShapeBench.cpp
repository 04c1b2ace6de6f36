// The small-shape run over a cut result of 1e4 or 1e5 rows, a tenth thin
// polygons and a tenth three-point polylines: rows per second, input
// megabytes per second of the whole run (copy included) and its peak memory.

#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "cutting/StandardCutResultWriter.h"
#include "exposure/SmallShapeProcessing.h"
#include "platform/os/Process.h"
#include "tests/cutting/ExposureTestSupport.h"

namespace {

// Times runSmallShapeProcessing on a cut result that is built once per row count. A record follows
// from its index alone, the records go into a database whose path is remembered, and each pass of
// the loop processes it into a new output file. Around that call the loop keeps its own wall clock
// and compares two peak memory readings. This count, the arithmetic in row() and the export grid
// in cutResult() describe one layout and have to change together.
constexpr std::int64_t kSubfields = 1000;  // 100 columns x 10 rows of 1000 pm

// On Linux, writing 5 here sets the peak resident size back to the current one. A failed write
// goes unnoticed, and the peak then still includes earlier work.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

StandardCutResultShapeRecord row(std::int64_t i) {
    StandardCutResultShapeRecord record;
    record.id = i + 1;
    const std::int64_t sub = i % kSubfields;
    // One pass over the subfields fills one slot in each; the slots form a 20 x 20 grid at a pitch
    // of 50 pm, so shapes of up to 40 x 30 pm stay apart for 400,000 rows. Row 12345 has sub 345
    // and slot 12: subfield (45, 3), x = 45600, y = 3000.
    const std::int64_t slot = (i / kSubfields) % 400;
    record.xNum = sub % 100;
    record.yNum = sub / 100;
    const double x = double(record.xNum * 1000 + (slot % 20) * 50);
    const double y = double(record.yNum * 1000 + (slot / 20) * 50);
    record.dose = 1.0;
    if (i % 10 == 1) {
        record.type = "PolygonLine";
        exposuretest::WkbWriter w;
        // Type 2 is a line string in WKB, so these three points form an open path.
        w.order().u32(2).ring({{x, y}, {x + 20, y}, {x + 20, y + 20}});
        record.geometry = w.bytes();
        return record;
    }
    const double height = i % 10 == 0 ? 4 : 30;  // thin under the 10 pm threshold
    record.geometry = exposuretest::polygonWkb({{x, y}, {x + 40, y}, {x + 40, y + height}, {x, y + height}, {x, y}});
    return record;
}

const std::filesystem::path& cutResult(std::int64_t rows) {
    static BenchFolder folder;
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const std::filesystem::path path = folder.path() / ("cut-" + std::to_string(rows) + ".db");
    StandardCutResultRequest request;
    request.targetPath = path.string();
    request.sourceDatabasePath = "/bench/source.db";
    request.tableName = "cut";
    request.cellName = "TOP";
    request.layer = 1;
    request.generation = 1;
    request.exportGrid = CutExportGrid{100000, 10000, 0, 0, 0, 0, 100000, 10000, 1000, 1000, 100, 10, 20, 16};
    request.hasExportGrid = true;
    for (std::int64_t i = 0; i < rows; ++i) request.records.push_back(row(i));
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(request);
    if (written.code != 0) throw std::runtime_error(written.message);
    // A std::map does not move its elements, so the returned reference survives later insertions.
    // A failed write throws before this line and leaves no entry.
    return made[rows] = path;
}

void BM_SmallShapeProcessing(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const std::filesystem::path& cut = cutResult(rows);
    const double inputMb = static_cast<double>(std::filesystem::file_size(cut)) / 1e6;
    static BenchFolder out;
    std::uint64_t peakBytes = 0;
    double seconds = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SmallShapeProcessRequest request;
        request.inputPath = cut.string();
        request.outputPath = (out.path() / ("lines-" + std::to_string(rows) + "-" + std::to_string(run++) + ".db")).string();
        request.thresholdPm = 10;
        ::malloc_trim(0);
        // Comes after the trim and just before the reading below, so that `before` is the resident
        // size the run starts from.
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        const SmallShapeProcessResult result = runSmallShapeProcessing(request);
        state.PauseTiming();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.success) {
            state.SkipWithError(result.error.c_str());
            break;
        }
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        // The values are unsigned: without the comparison, a peak below `before` would wrap to a
        // huge number.
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        std::filesystem::remove(request.outputPath);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
    // Uses the wall time summed in the loop, whereas rows_per_s is divided by the benchmark
    // library's own time.
    state.counters["input_MB_per_s"] = seconds > 0 ? inputMb * static_cast<double>(state.iterations()) / seconds : 0.0;
    state.counters["run_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}
BENCHMARK(BM_SmallShapeProcessing)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (std::int64_t rows : {10000, 100000}) {
            b->Args({rows});
            if (benchSmokeRun()) break;
        }
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
