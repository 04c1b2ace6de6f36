// Bulk polygon inserts through the shape store, in one transaction, as the
// GDS import writes its areas: rows per second with the geometry bound as WKB
// or as text, into a blob table registered once at the end (one
// RecoverGeometryColumn and index build) or into a table whose spatial index
// is kept up to date row by row.
//
// Arguments: rows, WKB (1) or text (0), blob table (1) or live index (0).
//
// BM_InsertAgainstPlainSqlite runs, in one process, the blob path with its
// index recovered and a baseline of the least SQLite can do for the same
// rows: one prepared INSERT of the same columns and the same geometry blob
// per row into an in-memory table, plus an R*Tree of the same boxes, and
// prints the ratio of their rows per second, by the wall clock and by the
// thread's CPU time (the steadier of the two on a loaded machine).
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "bench/db/DbBenchRoot.h"
#include "geoformat/SpatialiteBlob.h"

namespace {

using dbbench::benchRoot;
using dbbench::BenchRoot;
using dbbench::check;
using dbbench::square;

void BM_InsertPolygons(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const bool wkb = state.range(1) != 0;
    const bool blob = state.range(2) != 0;
    const BenchRoot& root = benchRoot();
    if (wkb) {
        ::unsetenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB");
    } else {
        ::setenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB", "0", 1);
    }
    for (auto _ : state) {
        state.PauseTiming();
        root.freshDatabase("bench");
        {
            TvDBLib store("bench", "bench_Layer_1", blob);
            state.ResumeTiming();
            check(store.beginTransaction() == TvErrSuccess, "begin");
            for (std::int64_t i = 0; i < rows; ++i) {
                std::int64_t id = 0;
                check(store.insertPolygon(square(i), 1.0, "", id) == TvErrSuccess, "insert");
            }
            check(store.commit() == TvErrSuccess, "commit");
            if (blob) check(store.recoverGeometry() == TvErrSuccess, "recover geometry");
            state.PauseTiming();
            check(store.statistics().insertCount == static_cast<std::uint64_t>(rows), "row count");
        }  // the copy is dropped unsaved
        state.ResumeTiming();
    }
    ::unsetenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB");
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetLabel(std::string(wkb ? "wkb" : "wkt") + (blob ? " blob+recover" : " live index"));
}

void insertArguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t rows : {10'000, 100'000, 1'000'000}) {
        for (const std::int64_t wkb : {1, 0}) {
            for (const std::int64_t blob : {1, 0}) b->Args({rows, wkb, blob});
        }
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
}
BENCHMARK(BM_InsertPolygons)->Apply(insertArguments)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SpatiaLite blob of the square of row i, as GeomFromWKB(..., 3857)
// stores it: one closed ring of five points.
std::vector<unsigned char> spatialiteSquare(std::int64_t i) {
    const auto [x, y] = dbbench::squareCorner(i);
    const std::int64_t x1 = x + 1'000'000;
    const std::int64_t y1 = y + 1'000'000;
    return polygonBlob(Paths64{{{x, y}, {x1, y}, {x1, y1}, {x, y1}, {x, y}}}, 3857);
}

// The calling thread's CPU time in seconds.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Rows per second, by the wall clock and by CPU time.
struct InsertRate {
    double wall = 0.0;
    double cpu = 0.0;
};

// Rows per second of the plain SQLite baseline.
InsertRate plainSqliteRowsPerSecond(std::int64_t rows) {
    std::vector<std::vector<unsigned char>> blobs;
    blobs.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) blobs.push_back(spatialiteSquare(i));
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db) == SQLITE_OK, "open baseline");
    const auto exec = [db](const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT, dose REAL, centerX INTEGER, "
         "centerY INTEGER, radius1 INTEGER, radius2 INTEGER, angle1 REAL, angle2 REAL, orgID INTEGER, "
         "groupID INTEGER, extra TEXT, geometry BLOB);");
    exec("CREATE VIRTUAL TABLE idx USING rtree(pkid, xmin, xmax, ymin, ymax);");
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* index = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t (dose, type, extra, geometry) VALUES (?, ?, ?, ?);", -1, &insert,
                             nullptr) == SQLITE_OK,
          "prepare insert");
    check(sqlite3_prepare_v2(db, "INSERT INTO idx VALUES (?, ?, ?, ?, ?);", -1, &index, nullptr) == SQLITE_OK,
          "prepare index");
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    exec("BEGIN;");
    for (std::int64_t i = 0; i < rows; ++i) {
        const auto& blob = blobs[static_cast<std::size_t>(i)];
        sqlite3_bind_double(insert, 1, 1.0);
        sqlite3_bind_text(insert, 2, "Polygon", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "", 0, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        check(sqlite3_step(insert) == SQLITE_DONE, "baseline insert");
        sqlite3_reset(insert);
        const auto [x, y] = dbbench::squareCorner(i);
        sqlite3_bind_int64(index, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_double(index, 2, static_cast<double>(x));
        sqlite3_bind_double(index, 3, static_cast<double>(x + 1'000'000));
        sqlite3_bind_double(index, 4, static_cast<double>(y));
        sqlite3_bind_double(index, 5, static_cast<double>(y + 1'000'000));
        check(sqlite3_step(index) == SQLITE_DONE, "baseline index");
        sqlite3_reset(index);
    }
    exec("COMMIT;");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = threadCpuSeconds() - cpuStart;
    sqlite3_finalize(insert);
    sqlite3_finalize(index);
    sqlite3_close(db);
    return {static_cast<double>(rows) / seconds, static_cast<double>(rows) / cpuSeconds};
}

// Rows per second of the blob path: inserts in one transaction, then the
// geometry column registered and its spatial index built.
InsertRate blobPathRowsPerSecond(std::int64_t rows) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) texts.push_back(square(i));
    benchRoot().freshDatabase("bench");
    TvDBLib store("bench", "bench_Layer_1", true);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    check(store.beginTransaction() == TvErrSuccess, "begin");
    for (const std::string& text : texts) {
        std::int64_t id = 0;
        check(store.insertPolygon(text, 1.0, "", id) == TvErrSuccess, "insert");
    }
    check(store.commit() == TvErrSuccess, "commit");
    check(store.recoverGeometry() == TvErrSuccess, "recover geometry");
    const double cpuSeconds = threadCpuSeconds() - cpuStart;
    return {static_cast<double>(rows) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            static_cast<double>(rows) / cpuSeconds};
}

void BM_InsertAgainstPlainSqlite(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    ::unsetenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB");
    std::vector<double> ours;
    std::vector<double> baseline;
    std::vector<double> oursCpu;
    std::vector<double> baselineCpu;
    for (auto _ : state) {
        const InsertRate blobPath = blobPathRowsPerSecond(rows);
        const InsertRate plain = plainSqliteRowsPerSecond(rows);
        ours.push_back(blobPath.wall);
        baseline.push_back(plain.wall);
        oursCpu.push_back(blobPath.cpu);
        baselineCpu.push_back(plain.cpu);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["ours_rows_per_s"] = median(ours);
    state.counters["sqlite_rows_per_s"] = median(baseline);
    state.counters["ours_over_sqlite"] = median(ours) / median(baseline);
    state.counters["ours_over_sqlite_cpu"] = median(oursCpu) / median(baselineCpu);
}
BENCHMARK(BM_InsertAgainstPlainSqlite)->Unit(benchmark::kMillisecond)->Iterations(5)->Apply([](auto* b) {
    benchSizes(b, {1'000, 100'000, 1'000'000});
});

}  // namespace

BENCHMARK_MAIN();
