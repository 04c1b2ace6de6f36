// Step 8 of a cut: every row of the main-field table cut into the cells of a
// 100 x 100 sub-field grid (1 um cells of a 100 um work area). The rows mix
// rectangles of up to four cells, slanted triangles, polygons with a hole,
// slanted line segments and points, placed pseudo-randomly. Reported: rows
// and pieces per second and the peak memory of the step.
//
// Argument: rows.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "bench/db/DbBenchRoot.h"

namespace {

using dbbench::check;

constexpr std::int64_t kCell = 1'000'000;     // 1 um in pm
constexpr std::int64_t kArea = 100 * kCell;  // 100 x 100 cells

// The caller's seed advances by four draws per call whatever the kind of shape, so a row's text
// depends on the calls before it: rows must be generated in order to reproduce the table.
std::string shapeText(std::int64_t i, std::uint64_t& seed) {
    const auto next = [&seed](std::int64_t range) {
        // Unsigned arithmetic wraps modulo 2^64. The low bits of such a generator repeat quickly,
        // so the shift drops 33 of them; the 31 left reach 2,147,483,647, well above the largest
        // range used, 98,000,000. The range must not be zero.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(range));
    };
    // Corners start at 97,999,999 at most, and w and h below lie between 200,000 and 1,699,999, so
    // x + w and y + h stay under kArea (100,000,000).
    const std::int64_t x = next(kArea - 2 * kCell);
    const std::int64_t y = next(kArea - 2 * kCell);
    const std::int64_t w = kCell / 5 + next(kCell * 3 / 2);
    const std::int64_t h = kCell / 5 + next(kCell * 3 / 2);
    const auto p = [](std::int64_t px, std::int64_t py) { return std::to_string(px) + " " + std::to_string(py); };
    switch (i % 5) {
    case 0:
        return "POLYGON((" + p(x, y) + ", " + p(x + w, y) + ", " + p(x + w, y + h) + ", " + p(x, y + h) + ", " +
               p(x, y) + "))";
    case 1:
        return "POLYGON((" + p(x, y) + ", " + p(x + w, y + h / 3) + ", " + p(x + w / 3, y + h) + ", " + p(x, y) + "))";
    case 2:
        // The hole runs from a quarter to three quarters of each side and is wound opposite to the
        // outer ring: with w = h = 800,000 it spans 200,000 to 600,000 from the corner.
        return "POLYGON((" + p(x, y) + ", " + p(x + w, y) + ", " + p(x + w, y + h) + ", " + p(x, y + h) + ", " +
               p(x, y) + "), (" + p(x + w / 4, y + h / 4) + ", " + p(x + w / 4, y + h * 3 / 4) + ", " +
               p(x + w * 3 / 4, y + h * 3 / 4) + ", " + p(x + w * 3 / 4, y + h / 4) + ", " + p(x + w / 4, y + h / 4) +
               "))";
    case 3: return "LINESTRING(" + p(x, y) + ", " + p(x + 2 * w, y + h) + ")";
    default: return "POINT(" + p(x, y) + ")";
    }
}

// One store per size with its main-field table built once (steps 3, 6's
// column and 7); never destroyed, like the other database benchmarks.
TvDBLib& preparedStore(std::int64_t rows) {
    bool fresh = false;
    TvDBLib& store = dbbench::cuttingStore("split", rows, kArea, kCell, fresh);
    // The framework may call the benchmark several times per size while it settles the iteration
    // count; a store filled earlier is returned as it is.
    if (!fresh) return store;
    sqlite3* db = store.connection;
    // BEGIN stays open across all inserts until the COMMIT below; otherwise SQLite would commit
    // each row on its own.
    check(sqlite3_exec(db,
                       "CREATE TABLE org_cut (id INTEGER PRIMARY KEY AUTOINCREMENT,orgID INTEGER,type TEXT,dose REAL,"
                       "centerX INTEGER,centerY INTEGER,radius1 INTEGER,radius2 INTEGER,angle1 REAL,angle2 REAL,"
                       "extra TEXT,geometry BLOB); BEGIN;",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "org_cut");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO org_cut (orgID, type, dose, geometry) VALUES (?, 'Polygon', 1.0, "
                                 "GeomFromText(?, 3857));",
                             -1, &insert, nullptr) == SQLITE_OK,
          "prepare");
    std::uint64_t seed = 42;
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::string text = shapeText(i, seed);
        sqlite3_bind_int64(insert, 1, i + 1);
        // SQLITE_TRANSIENT has SQLite copy the text, because the string dies at the end of this
        // pass while the binding lasts until the next one.
        sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    check(store.CreateTableIndependent("cut") == TvErrSuccess, "step 3");
    check(store.addSmallCircleColumn("cut") == TvErrSuccess, "step 6 column");
    check(store.CreateTableMainFieldShapes("cut") == TvErrSuccess, "step 7");
    return store;
}

void BM_SubFieldSplit(benchmark::State& state) {
    TvDBLib& store = preparedStore(state.range(0));
    std::int64_t pieces = 0;
    std::uint64_t peakBytes = 0;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    for (auto _ : state) {
        state.PauseTiming();
        check(sqlite3_exec(store.connection, "DROP TABLE IF EXISTS subfieldshapes_cut;", nullptr, nullptr, nullptr) ==
                  SQLITE_OK,
              "drop");
        ::malloc_trim(0);
        // Free heap pages go back to the system first, then the peak is reset and read. Otherwise
        // the step could fill memory left over from earlier work without raising the peak.
        dbbench::resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        check(store.CreateTableSubFieldShapes("cut") == TvErrSuccess, "step 8");
        state.PauseTiming();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        // The readings are unsigned, so a peak no higher than the start counts as 0 instead of
        // wrapping. A start of 200 MB and a peak of 260 MB give 60 MB; the largest pass is kept.
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        std::string answer;
        check(querySqlOneResult(store.connection, "SELECT count(*) FROM subfieldshapes_cut;", answer) == 0, "count");
        pieces = std::stoll(answer);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.range(0) * state.iterations());
    state.counters["pieces"] = static_cast<double>(pieces);
    // The last pass's count stands for all passes, as the input rows stay the same: 25,000 pieces
    // over 4 passes in 2 s give 50,000 per second.
    state.counters["pieces_per_s"] =
        benchmark::Counter(static_cast<double>(pieces * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["step_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
    setFallbackCounters(state, fallbacks, "cut_row");
}
BENCHMARK(BM_SubFieldSplit)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10'000, 100'000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
