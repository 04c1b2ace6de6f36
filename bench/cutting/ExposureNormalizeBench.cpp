// The exposure normalizer on a final table of 1e5 exposure pieces with 1e3 to
// 1e5 fragments to repair (parallelograms that split into two triangles):
// repaired fragments per second and the peak memory of the run. And the exact
// decomposition alone on rings of 257 points: a rectilinear staircase, which
// exhausts the ear clipping's budget before the slabs split it (the costly
// path), and a convex outline without axis-parallel sides, which no ear fits
// and which goes straight to the slabs.

#include <malloc.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "cutting/ExposureDecomposition.h"
#include "cutting/ExposureGeometryNormalizer.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : "";
        sqlite3_free(message);
        throw std::runtime_error(sql.substr(0, 80) + ": " + text);
    }
}

// Rows i of [first, first + count): a 10 x 10 nm square at (i mod 1000, i div
// 1000) on a 20 nm grid, or the parallelogram with equal vertical sides there.
std::string fillRows(std::int64_t first, std::int64_t count, bool parallelogram) {
    const std::string x = "((i % 1000) * 20000)";
    const std::string y = "((i / 1000) * 20000)";
    const std::string ring =
        parallelogram
            ? "'POLYGON(('||" + x + "||' '||" + y + "||','||(" + x + "+10000)||' '||(" + y + "+5000)||','||(" + x +
                  "+10000)||' '||(" + y + "+15000)||','||" + x + "||' '||(" + y + "+10000)||','||" + x + "||' '||" + y + "||'))'"
            : "'POLYGON(('||" + x + "||' '||" + y + "||','||(" + x + "+10000)||' '||" + y + "||','||(" + x +
                  "+10000)||' '||(" + y + "+10000)||','||" + x + "||' '||(" + y + "+10000)||','||" + x + "||' '||" + y + "||'))'";
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
           std::to_string(first + count) +
           ") INSERT INTO cut (type,dose,orgID,xNum,yNum,geometry) SELECT 'Polygon',1.0,i,0,0,GeomFromText(" + ring +
           ",3857) FROM n;";
}

std::int64_t pieceCount() { return benchSmokeRun() ? 10000 : 100000; }

// The database of one size, made once and copied for every iteration.
const std::filesystem::path& templateDatabase(std::int64_t repairs) {
    static BenchFolder folder;
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(repairs); it != made.end()) return it->second;
    const std::filesystem::path path = folder.path() / ("normalize-" + std::to_string(repairs) + ".db");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
    check(createShapeTable(db.handle, "cut") == 0, "createShapeTable");
    exec(db.handle, "ALTER TABLE cut add column xNum integer; ALTER TABLE cut add column yNum integer;");
    exec(db.handle, "CREATE TABLE subfieldshapes_cut (id INTEGER PRIMARY KEY AUTOINCREMENT,geometry BLOB,orgID INTEGER);");
    exec(db.handle, "BEGIN;");
    // Repairs spread evenly among the pieces, as stragglers of a real cut are.
    const std::int64_t pieces = pieceCount();
    const std::int64_t every = std::max<std::int64_t>(1, pieces / repairs);
    std::int64_t done = 0;
    for (std::int64_t i = 0; i < pieces + repairs; i += every + 1) {
        exec(db.handle, fillRows(i, std::min(every, pieces + repairs - i), false));
        if (done < repairs) {
            exec(db.handle, fillRows(i + every, 1, true));
            ++done;
        }
    }
    exec(db.handle, "COMMIT;");
    check(db.close() == SQLITE_OK, "close");
    return made[repairs] = path;
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_NormalizeRepairs(benchmark::State& state) {
    const std::int64_t repairs = state.range(0);
    const std::filesystem::path source = templateDatabase(repairs);
    const std::filesystem::path work = source.parent_path() / "work.db";
    std::uint64_t peakBytes = 0;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(source, work, std::filesystem::copy_options::overwrite_existing);
        ScopedSpatialiteDb db;
        check(db.open(work.string(), SQLITE_OPEN_READWRITE), "open work copy");
        ::malloc_trim(0);
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        std::string error;
        if (!ExposureGeometryNormalizer::normalize(db.handle, "cut", 0, error, nullptr)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        db.close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(repairs * state.iterations());
    state.counters["pieces"] = static_cast<double>(pieceCount());
    state.counters["fragments_per_s"] = benchmark::Counter(static_cast<double>(repairs * state.iterations()),
                                                           benchmark::Counter::kIsRate);
    state.counters["run_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    setFallbackCounters(state, fallbacks, "normalize");
}
BENCHMARK(BM_NormalizeRepairs)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {1000, 10000, 100000}); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

ExposureRing ring257(int kind) {
    ExposureRing ring;
    if (kind == 0) {
        // x-monotone staircase: 2 + 2 * 127 corners and one point on the floor.
        ring = {{0, 0}, {635000, 0}, {1270000, 0}};
        for (int c = 126; c >= 0; --c) {
            const std::int64_t h = 100000 + (c * 7919 % 97) * 10000;
            ring.push_back({(c + 1) * 10000, h});
            ring.push_back({c * 10000, h});
        }
    } else {
        // Convex, no axis-parallel side; every vertical cut meets it at integers.
        for (std::int64_t i = 0; i < 257; ++i) ring.push_back({i * 1000, i * i * 1000});
    }
    return ring;
}

void BM_DecomposeRing257(benchmark::State& state) {
    const ExposureRing ring = ring257(static_cast<int>(state.range(0)));
    std::vector<ExposureRing> pieces;
    for (auto _ : state) {
        if (!decomposeExposureRing(ring, 0, pieces)) {
            state.SkipWithError("ring did not decompose");
            break;
        }
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetLabel(state.range(0) == 0 ? "rectilinear staircase" : "convex all-angle");
    state.counters["points"] = static_cast<double>(ring.size());
    state.counters["pieces"] = static_cast<double>(pieces.size());
    state.counters["rings_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecomposeRing257)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {0, 1}); })->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
