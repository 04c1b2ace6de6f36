// Whole EBW imports of generated files into a prepared source: time of each
// stage (read and count, writing the rows, validating and indexing), rows per
// second and peak memory. Inputs: flat rectangles (1e4 to 1e6), an n x n array
// of a one-entity cell (up to 3000 x 3000, 9e6 rows), circles and rings, and
// wide lines (up to 1e5 each).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchSupport.h"
#include "EbwTestWriter.h"
#include "import/EbwImportDriver.h"
#include "import/PreparedSourceImport.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs importEbwToPreparedSource on generated pattern files and splits its time into stages. The
// kind of input and a size select a file, which is written on first use and then found again by
// that pair, so generation stays outside the measured loop. The import reports its progress
// through a callback, and the loop turns two of those reports into time stamps that separate the
// stages. The enumerator's number is part of both the lookup key and the file name.
enum class Input { Rectangles, Array, Curves, WideLines };

fs::path generatedFile(Input input, std::int64_t size) {
    static BenchFolder folder;
    static std::map<std::pair<int, std::int64_t>, fs::path> made;
    const auto key = std::make_pair(static_cast<int>(input), size);
    if (auto it = made.find(key); it != made.end()) return it->second;
    const fs::path path = folder.path() / ("input-" + std::to_string(key.first) + "-" + std::to_string(size) + ".ebw");
    if (input == Input::Rectangles) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        tvtest::writeGeneratedEbw(out, tvtest::EbwGeneratedShape::Rectangle, size);
    } else {
        tvtest::EbwTestModel model;
        model.layer(0).layer(1);
        if (input == Input::Array) {
            tvtest::EbwTestPlacement array;
            // Here the size is the side of the array, not a count: 100 gives 100 x 100 placements,
            // hence 10,000 rows. The pitch of 20 leaves a gap of 10 between the 10 x 10
            // rectangles.
            array.columns = array.rows = static_cast<int>(size);
            array.columnPitch = array.rowPitch = 20;
            model.cell(1, "TOP").entities.push_back(tvtest::ebwReference(2, 0, 3, array));
            model.cell(3, "ONE").entities.push_back(tvtest::ebwRectangle(4, 0, {0, 0}, 10, 10));
        } else {
            auto& top = model.cell(1, "TOP");
            for (std::int64_t i = 0; i < size; ++i) {
                // Starts at 10 to stay clear of the cell's handle 1, and grows with i so that no
                // two entities share one.
                const auto handle = static_cast<std::uint64_t>(10 + i);
                // Rows of 1000 at a pitch of 20: entity 1234 lies at (4680, 20). The largest ring
                // is 12 across and a line spans 15 x 5, so neighbours do not touch.
                const tvtest::EbwTestPoint at{static_cast<double>(i % 1000) * 20.0,
                                              static_cast<double>(i / 1000) * 20.0};
                if (input == Input::Curves) {
                    top.entities.push_back(i % 2 == 0 ? tvtest::ebwCircle(handle, 0, at, 5)
                                                      : tvtest::ebwRing(handle, 1, at, 3, 6));
                } else {
                    top.entities.push_back(tvtest::ebwLine(handle, 0, at, {at.x + 15, at.y + 5}, 2, 1));
                }
            }
        }
        model.writeFile(path);
    }
    made[key] = path;
    return path;
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void importFile(benchmark::State& state, Input input) {
    const fs::path path = generatedFile(input, state.range(0));
    double readSeconds = 0, writeSeconds = 0, closeSeconds = 0, rows = 0, peakMb = 0;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    for (auto _ : state) {
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        const Clock::time_point start = Clock::now();
        // Both begin at `start`, so a stage whose report never arrives still has a defined time
        // stamp.
        Clock::time_point parsed = start, written = start;
        EbwImportOptions options;
        options.sourcePath = path.string();
        // The texts must match the import's messages exactly, or the stage boundaries are lost.
        // When a report repeats, the last match wins. The callback refers to locals of this
        // iteration, so it must not be called after the iteration ends.
        options.progress = [&](double percent, const std::string& message) {
            if (message == "EBW parsed") parsed = Clock::now();
            if (percent >= 90 && message == "EBW writing") written = Clock::now();
        };
        EbwImportResult result;
        std::shared_ptr<PreparedSourceImport> prepared = importEbwToPreparedSource(options, result);
        const Clock::time_point done = Clock::now();
        if (!prepared) {
            state.SkipWithError(result.error.c_str());
            break;
        }
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        // The three differences add up to done - start wherever the boundaries fall: stamps at 2,
        // 7 and 10 s give 2, 5 and 3 s. They are assigned, not summed, so with more than one
        // iteration the last would be reported.
        readSeconds = std::chrono::duration<double>(parsed - start).count();
        writeSeconds = std::chrono::duration<double>(written - parsed).count();
        closeSeconds = std::chrono::duration<double>(done - written).count();
        rows = static_cast<double>(result.rowCount);
        peakMb = static_cast<double>(peak > before ? peak - before : 0) / 1e6;
    }
    state.counters["read_count_s"] = readSeconds;
    state.counters["write_rows_s"] = writeSeconds;
    state.counters["validate_index_s"] = closeSeconds;
    state.counters["rows"] = rows;
    // The lower bound avoids a division by zero when the import failed and the times are still 0.
    state.counters["rows_per_s"] = rows / std::max(1e-9, readSeconds + writeSeconds + closeSeconds);
    state.counters["peak_MB"] = peakMb;
    setFallbackCounters(state, fallbacks, "import_");
}

void BM_ImportRectangles(benchmark::State& state) { importFile(state, Input::Rectangles); }
BENCHMARK(BM_ImportRectangles)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply([](auto* b) {
    benchSizes(b, {10000, 100000, 1000000});
});

void BM_ImportArray(benchmark::State& state) { importFile(state, Input::Array); }
// The sizes are sides, so the rows grow with their square: 1e4, 1e6 and 9e6.
BENCHMARK(BM_ImportArray)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply([](auto* b) {
    benchSizes(b, {100, 1000, 3000});
});

void BM_ImportCirclesAndRings(benchmark::State& state) { importFile(state, Input::Curves); }
BENCHMARK(BM_ImportCirclesAndRings)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply([](auto* b) {
    benchSizes(b, {1000, 10000, 100000});
});

void BM_ImportWideLines(benchmark::State& state) { importFile(state, Input::WideLines); }
BENCHMARK(BM_ImportWideLines)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply([](auto* b) {
    benchSizes(b, {1000, 10000, 100000});
});

}  // namespace

BENCHMARK_MAIN();
