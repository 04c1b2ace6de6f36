// The comparison of a cut result with its source: a source of rectangles
// (500 pm squares on a 1000 pm grid, 10 doses) against its cut, each square
// cut in two, beside the baseline of the same rows held in memory and told
// apart by one symmetric difference (Xor) per dose in the integer clipper.
// Prints the comparison's seconds, the baseline's and their ratio, and the
// peak memory of the run. Then the same on a square field of 6 x 4 um
// rectangles of 4 doses against one Xor of all rows. And the sidecar
// cutting-source check of a display document: shapes per second.

#include <sqlite3.h>

#include <cmath>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "CutComparisonBenchInput.h"
#include "cutting/CutComparison.h"
#include "cutting/CuttingSource.h"
#include "db/TvDBUtils.h"
#include "platform/clipper/Clipper64.h"
#include "platform/os/Process.h"

namespace {

// Two generated tables are compared through files on disk, while the same shapes are rebuilt in
// memory for the clipper, so both sides of a ratio see equal geometry. The fill functions write
// the tables and memoryRows and rectangles mirror them, so a change to a pitch, width or dose rule
// has to be made in both places. Input is made outside the timed sections, and results are checked
// as well as timed. This constant is the number of doses in the squares field only: it sizes the
// in-memory lists and must match the 1+(i%10) in fillComparisonTable.
constexpr int kDoses = 10;

// Throws on failure, so a wrong or failed step ends the benchmark instead of yielding a plausible
// time.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// On Linux, writing 5 here sets the process's peak resident size back to its current size. The
// temporary stream is flushed and closed at the end of the statement, so the reset is done before
// the caller reads the counter. If the file cannot be written, nothing is reported.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The callback supplies no rows; fillComparisonTable writes them into the file afterwards through
// SQLite.
std::filesystem::path benchFile(const std::string& name) {
    return benchInputFile(name, [] { return std::string(); });
}

// With x0 < x1 and y0 < y1 the corners run in one direction for each rectangle, and the first
// corner is not repeated at the end. Index 0 is the lowest corner and index 2 its opposite.
Path64 rectangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// The same rows as the tables, per dose, already in memory.
struct MemoryRows {
    // The braces make kDoses empty lists rather than a list holding one element, because an int
    // does not convert implicitly to Paths64. Slot d stands for dose d + 1 of the tables.
    std::vector<Paths64> source{kDoses};
    std::vector<Paths64> result{kDoses};
};

MemoryRows memoryRows(std::int64_t squares) {
    MemoryRows rows;
    for (std::int64_t i = 0; i < squares; ++i) {
        // Square 1234 lies at x = 234000, y = 1000 and goes to slot 4, which is dose 5 in the
        // table. Its halves meet at x = 234250. The 500 pm gap between squares keeps neighbours
        // from touching.
        const std::int64_t x = (i % 1000) * 1000, y = (i / 1000) * 1000;
        const auto dose = static_cast<std::size_t>(i % kDoses);
        rows.source[dose].push_back(rectangle(x, y, x + 500, y + 500));
        rows.result[dose].push_back(rectangle(x, y, x + 250, y + 500));
        rows.result[dose].push_back(rectangle(x + 250, y, x + 500, y + 500));
    }
    return rows;
}

double xorBaselineSeconds(const MemoryRows& rows) {
    const auto start = std::chrono::steady_clock::now();
    for (int dose = 0; dose < kDoses; ++dose) {
        // A new clipper per dose, since added paths would otherwise stay in it and mix the doses.
        // Loading the paths counts towards the baseline's time.
        Clipper64 clipper;
        clipper.AddSubject(rows.source[static_cast<std::size_t>(dose)]);
        clipper.AddClip(rows.result[static_cast<std::size_t>(dose)]);
        Paths64 solution;
        check(clipper.Execute(ClipType::Xor, FillRule::NonZero, solution), "xor failed");
        // Under the NonZero rule the two halves join along their common edge into the whole
        // square, so nothing may remain.
        check(solution.empty(), "the cut differs from its source");
        benchmark::DoNotOptimize(solution.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CompareCutResult(benchmark::State& state) {
    const std::int64_t squares = state.range(0);
    // The library may call this function several times for one size while it settles the iteration
    // count, so the filled files are remembered across calls. An entry is stored only once both
    // tables are complete.
    static std::map<std::int64_t, std::pair<std::filesystem::path, std::filesystem::path>> files;
    if (!files.count(squares)) {
        const auto source = benchFile("source" + std::to_string(squares) + ".db");
        const auto result = benchFile("result" + std::to_string(squares) + ".db");
        fillComparisonTable(source, "src", squares, false);
        fillComparisonTable(result, "res", squares, true);
        files[squares] = {source, result};
    }
    const auto& [source, result] = files[squares];
    const MemoryRows rows = memoryRows(squares);
    std::uint64_t peakBytes = 0;
    double projectSeconds = 0, baselineSeconds = 0;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    for (auto _ : state) {
        resetPeakMemory();
        // Read after the reset, so memory already held, such as the in-memory rows, is not charged
        // to the comparison.
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        const auto start = std::chrono::steady_clock::now();
        const CutComparisonResult compared =
            compareCutResult(source.string(), "src", result.string(), "res", {}, nullptr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // One result row per dose is expected, which needs at least 10 squares; with fewer, some
        // doses would have no shapes.
        check(compared.ok && compared.rows.size() == kDoses, "comparison failed: " + compared.message);
        for (const CutComparisonDoseRow& row : compared.rows) {
            check(row.missingArea == 0 && row.addedArea == 0, "the comparison found a difference");
        }
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        // The counters are unsigned, so the test keeps a peak that did not rise from wrapping
        // round to a huge number. The largest rise of all iterations is kept.
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        // Run after the peak is read, so the clipper's memory does not count towards this
        // iteration's peak.
        const double baseline = xorBaselineSeconds(rows);
        state.SetIterationTime(seconds);
        projectSeconds += seconds;
        baselineSeconds += baseline;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["project_s"] = projectSeconds / iterations;
    setFallbackCounters(state, fallbacks, "comparison");
    state.counters["xor_baseline_s"] = baselineSeconds / iterations;
    state.counters["ratio"] = projectSeconds / baselineSeconds;
    state.counters["run_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}
// Manual time is needed because each iteration also runs the baseline and the checks; only the
// seconds passed to SetIterationTime are reported as the benchmark's time.
BENCHMARK(BM_CompareCutResult)
    ->Apply([](auto* b) { benchSizes(b, {1000, 10'000, 100'000, 200'000}); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Rectangle i of n: 6 x 4 um on an 8 um pitch, dose 1 + i % 4; cut in two
// at a third of its width when halves is set.
Paths64 rectangles(std::int64_t n, bool halves, std::vector<double>* doses) {
    // The smallest square field that holds n: for n = 1000 the side is 32, and the last rectangle,
    // 999, falls in column 7 of row 31.
    const std::int64_t side = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    Paths64 out;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t x = (i % side) * 8'000'000;
        const std::int64_t y = (i / side) * 8'000'000;
        // Adds one rectangle and, if asked, its dose, so that doses[k] belongs to out[k]. Both
        // parts of a cut rectangle get the dose of rectangle i.
        const auto box = [&](std::int64_t x0, std::int64_t x1) {
            out.push_back({{x0, y}, {x1, y}, {x1, y + 4'000'000}, {x0, y + 4'000'000}});
            if (doses != nullptr) doses->push_back(1.0 + static_cast<double>(i % 4));
        };
        if (halves) {
            box(x, x + 2'000'000);
            box(x + 2'000'000, x + 6'000'000);
        } else {
            box(x, x + 6'000'000);
        }
    }
    return out;
}

std::filesystem::path rectangleTable(const std::string& table, std::int64_t n, bool halves) {
    // The "-rect-" part keeps these files apart from those of BM_CompareCutResult, giving for
    // instance "source-rect-1000.db".
    const std::string name = table + "-rect-" + std::to_string(n) + ".db";
    return benchInputFile(name, [] { return std::string(); });
}

void fillRectangles(const std::filesystem::path& path, const std::string& table, std::int64_t n, bool halves) {
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open " + path.string());
    // There is no IF NOT EXISTS, so a file that already has this table fails here rather than
    // gaining a second set of rows. BEGIN opens one transaction for all the inserts, which the
    // COMMIT at the end closes.
    check(sqlite3_exec(db.handle,
                       ("CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);BEGIN;")
                           .c_str(),
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          sqlite3_errmsg(db.handle));
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db.handle,
                             ("INSERT INTO " + table + "(type,dose,geometry) VALUES('Polygon',?,BuildMbr(?,?,?,?,3857));")
                                 .c_str(),
                             -1, &insert, nullptr) == SQLITE_OK,
          "prepare");
    std::vector<double> doses;
    const Paths64 boxes = rectangles(n, halves, &doses);
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        sqlite3_bind_double(insert, 1, doses[k]);
        // Corners 0 and 2 are opposite ends of the box, which is all BuildMbr needs. The whole-pm
        // coordinates are far below 2^53, so they pass through double exactly.
        sqlite3_bind_double(insert, 2, static_cast<double>(boxes[k][0].x));
        sqlite3_bind_double(insert, 3, static_cast<double>(boxes[k][0].y));
        sqlite3_bind_double(insert, 4, static_cast<double>(boxes[k][2].x));
        sqlite3_bind_double(insert, 5, static_cast<double>(boxes[k][2].y));
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        // A statement must be reset before it can be bound and stepped again for the next
        // rectangle.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db.handle, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
}

void BM_CompareAgainstClipperXor(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::int64_t n = state.range(0);
    static std::map<std::int64_t, std::pair<std::filesystem::path, std::filesystem::path>> files;
    // Filling the same file twice would fail at CREATE TABLE, so a repeated run of one size has to
    // find its files here.
    if (!files.count(n)) {
        const auto source = rectangleTable("source", n, false);
        const auto result = rectangleTable("result", n, true);
        fillRectangles(source, "src", n, false);
        fillRectangles(result, "res", n, true);
        files[n] = {source, result};
    }
    const auto& [source, result] = files[n];
    const Paths64 sourceBoxes = rectangles(n, false, nullptr);
    const Paths64 resultBoxes = rectangles(n, true, nullptr);
    double compareSeconds = 0;
    double xorSeconds = 0;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    for (auto _ : state) {
        auto start = Clock::now();
        const CutComparisonResult compared = compareCutResult(source.string(), "src", result.string(), "res", {}, nullptr);
        // Assigned, not summed: the counters show the last iteration, which is the only one
        // because the registration fixes the count at 1.
        compareSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        check(compared.ok && compared.rows.size() == 4, "comparison failed: " + compared.message);
        for (const CutComparisonDoseRow& row : compared.rows) {
            check(row.missingArea == 0 && row.addedArea == 0, "an exact cut compared unequal");
        }
        start = Clock::now();
        // All doses go into a single Xor. That works because the rectangles lie apart, with gaps
        // of 2 um across and 4 um up, so shapes of different doses never overlap.
        Clipper64 clipper;
        clipper.AddSubject(sourceBoxes);
        clipper.AddClip(resultBoxes);
        Paths64 difference;
        check(clipper.Execute(ClipType::Xor, FillRule::NonZero, difference), "xor failed");
        xorSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(difference.data());
    }
    state.counters["compare_s"] = compareSeconds;
    setFallbackCounters(state, fallbacks, "comparison");
    state.counters["xor_s"] = xorSeconds;
    state.counters["ratio"] = compareSeconds / xorSeconds;
}
BENCHMARK(BM_CompareAgainstClipperXor)
    ->Apply([](auto* b) {
        benchSizes(b, {1000, 10'000, 100'000, 200'000});
        b->Iterations(1);
    })
    ->Unit(benchmark::kSecond);

// Builds shapes with bounds but sets no outlines. Shape 2500 gets display id 2501, row id 2501 and
// shape id 2500, with its lower corner at (500000, 2000).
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
        // A refused shape stops the run here; otherwise the row count tested in the benchmark
        // would no longer match the requested size.
        check(document.addShape(shape), "shape");
    }
    return document;
}

void BM_BuildSidecarCuttingSource(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    // Built once before the loop, so the rate covers the check of the document and not its
    // construction.
    const DisplayDocument document = sidecarDocument(shapes);
    for (auto _ : state) {
        const ScopedCuttingSource source = buildSidecarCuttingSource(document, {}, false);
        check(isStatusOk(source) && source.cuttingRows.size() == static_cast<std::size_t>(shapes), "check failed");
        benchmark::DoNotOptimize(source.cuttingRows.data());
    }
    // The library divides this total by the elapsed time, so it must cover all iterations: 20
    // passes over 1000 shapes count as 20,000.
    state.counters["shapes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * shapes),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildSidecarCuttingSource)
    ->Apply([](auto* b) { benchSizes(b, {1000, 1'000'000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
