// Bulk polygon inserts through the shape store, in one transaction, as the
// GDS import writes its areas: rows per second with the geometry bound as WKB
// or as text, into a blob table registered once at the end (one
// RecoverGeometryColumn and index build) or into a table whose spatial index
// is kept up to date row by row.
//
// Arguments: rows, WKB (1) or text (0), blob table (1) or live index (0).
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "db/GeometryText.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// A data root of the run's own, with a database file that has SpatiaLite's
// metadata, copied for every iteration.
class BenchRoot {
public:
    BenchRoot() {
        std::string pattern = (fs::temp_directory_path() / "tarvelo-bench-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        root_ = pattern;
        fs::create_directories(root_ / "db");
        tv::os::setExecutablePathOverride((root_ / "tarvelo").string());
        ScopedSpatialiteDb db;
        check(db.open(templatePath().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open template");
        check(initSpatialMetaData(db) == TvErrSuccess, "InitSpatialMetaData");
        check(db.close() == SQLITE_OK, "close template");
    }
    ~BenchRoot() {
        tv::os::setExecutablePathOverride(std::nullopt);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void freshDatabase(const std::string& name) const {
        fs::copy_file(templatePath(), root_ / "db" / (name + ".db"), fs::copy_options::overwrite_existing);
    }

private:
    fs::path templatePath() const { return root_ / "template.db"; }
    fs::path root_;
};

BenchRoot& benchRoot() {
    static BenchRoot root;
    return root;
}

// 1 um squares on a 2 um grid, 1000 to a row, in picometres.
std::string square(std::int64_t i) {
    const std::int64_t x = (i % 1000) * 2'000'000;
    const std::int64_t y = (i / 1000) * 2'000'000;
    return polygonWktFromPoints(std::vector<ShapePoint>{
        {x, y}, {x + 1'000'000, y}, {x + 1'000'000, y + 1'000'000}, {x, y + 1'000'000}, {x, y}});
}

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
    for (const std::int64_t rows : {100'000, 1'000'000}) {
        for (const std::int64_t wkb : {1, 0}) {
            for (const std::int64_t blob : {1, 0}) b->Args({rows, wkb, blob});
        }
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
}
BENCHMARK(BM_InsertPolygons)->Apply(insertArguments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
