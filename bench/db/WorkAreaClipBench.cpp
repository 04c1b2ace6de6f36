// Step 1 of a cut: every source row copied into org_<t> and clipped to a
// 100 um work area of 1 um sub fields. A tenth of the rows straddle the
// work-area edge. The rows mix rectangles, slanted polygons, circles (half of
// them small enough for one sub field) and three-point polylines. Run with the
// store's own connection and with a reserved connection to the saved file.
// Reported: rows and pieces per second and the peak memory of the step.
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
#include "db/TvDBUtils.h"
#include "shapes/TvCurves.h"

namespace {

using dbbench::check;

constexpr std::int64_t kCell = 1'000'000;     // 1 um in pm
constexpr std::int64_t kArea = 100 * kCell;  // 100 x 100 cells

struct Row {
    const char* type;
    std::string geometry;
    std::int64_t cx = 0, cy = 0, r = 0;
};

Row sourceRow(std::int64_t i, std::uint64_t& seed) {
    const auto next = [&seed](std::int64_t range) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(range));
    };
    // One row in ten reaches beyond the right edge of the work area.
    const std::int64_t x = i % 10 == 0 ? kArea - kCell / 2 : next(kArea - 3 * kCell);
    const std::int64_t y = next(kArea - 3 * kCell);
    const std::int64_t w = kCell / 5 + next(kCell * 3 / 2);
    const std::int64_t h = kCell / 5 + next(kCell * 3 / 2);
    const auto p = [](std::int64_t px, std::int64_t py) { return std::to_string(px) + " " + std::to_string(py); };
    switch (i % 4) {
    case 0:
        return {"Polygon", "POLYGON((" + p(x, y) + ", " + p(x + w, y) + ", " + p(x + w, y + h) + ", " + p(x, y + h) +
                               ", " + p(x, y) + "))"};
    case 1:
        return {"Polygon", "POLYGON((" + p(x, y) + ", " + p(x + w, y + h / 3) + ", " + p(x + w / 3, y + h) + ", " +
                               p(x, y) + "))"};
    case 2: {
        // Every other circle fits one sub field.
        const std::int64_t r = (i / 4) % 2 == 0 ? kCell / 10 : kCell;
        const std::int64_t cx = (x / kCell) * kCell + kCell / 2;
        const std::int64_t cy = (y / kCell) * kCell + kCell / 2;
        std::vector<ShapePoint> points;
        TvCircle({cx, cy}, static_cast<double>(r), 0).contour(points);
        std::string text = "POLYGON((";
        for (std::size_t k = 0; k < points.size(); ++k) text += (k ? ", " : "") + p(points[k].x, points[k].y);
        return {"Circle", text + "))", cx, cy, r};
    }
    default: return {"PolygonLine", "LINESTRING(" + p(x, y) + ", " + p(x + 2 * w, y + h) + ", " + p(x + 2 * w, y) + ")"};
    }
}

// One store per size with its source table filled and saved once; never
// destroyed, like the other database benchmarks.
TvDBLib& preparedStore(std::int64_t rows) {
    bool fresh = false;
    TvDBLib& store = dbbench::cuttingStore("clip", rows, kArea, kCell, fresh);
    if (!fresh) return store;
    sqlite3* db = store.connection;
    check(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             ("INSERT INTO " + store.tableName +
                              " (type, dose, centerX, centerY, radius1, geometry) VALUES (?, 1.0, ?, ?, ?, "
                              "GeomFromText(?, 3857));")
                                 .c_str(),
                             -1, &insert, nullptr) == SQLITE_OK,
          "prepare");
    std::uint64_t seed = 42;
    for (std::int64_t i = 0; i < rows; ++i) {
        const Row row = sourceRow(i, seed);
        sqlite3_bind_text(insert, 1, row.type, -1, SQLITE_STATIC);
        for (int k = 0; k < 3; ++k) {
            const std::int64_t value = k == 0 ? row.cx : k == 1 ? row.cy : row.r;
            if (row.r == 0) {
                sqlite3_bind_null(insert, k + 2);
            } else {
                sqlite3_bind_int64(insert, k + 2, value);
            }
        }
        sqlite3_bind_text(insert, 5, row.geometry.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    store.save();
    return store;
}

void BM_WorkAreaClip(benchmark::State& state, bool reserved) {
    TvDBLib& store = preparedStore(state.range(0));
    ScopedSpatialiteDb source;
    if (reserved) {
        check(source.open(store.databasePath, 2), "open source");
        check(sqlite3_exec(source.handle, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK, "reserve");
    }
    std::int64_t pieces = 0;
    std::uint64_t peakBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        check(sqlite3_exec(store.connection, "DROP TABLE IF EXISTS org_cut;", nullptr, nullptr, nullptr) == SQLITE_OK,
              "drop");
        ::malloc_trim(0);
        dbbench::resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        check(store.InterSectionWithMainField("cut", reserved ? source.handle : nullptr) == TvErrSuccess, "step 1");
        state.PauseTiming();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        std::string answer;
        check(querySqlOneResult(store.connection, "SELECT count(*) FROM org_cut;", answer) == 0, "count");
        pieces = std::stoll(answer);
        state.ResumeTiming();
    }
    if (reserved) sqlite3_exec(source.handle, "ROLLBACK;", nullptr, nullptr, nullptr);
    state.SetItemsProcessed(state.range(0) * state.iterations());
    state.counters["pieces"] = static_cast<double>(pieces);
    state.counters["pieces_per_s"] =
        benchmark::Counter(static_cast<double>(pieces * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["step_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}
BENCHMARK_CAPTURE(BM_WorkAreaClip, store, false)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10'000, 100'000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkAreaClip, reserved_source, true)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10'000, 100'000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
