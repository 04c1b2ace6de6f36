// The property panels' database work: a save of many dose edits in one
// transaction, the batch read of a whole scope, and the WKT text of an edited
// geometry (a 200,000-point line and a circle of 1 m radius).
//
// The table: rows squares of 1 um along x in one source table of an EBW-style
// database. Arguments: edits (100 for the smoke run, 10,000), rows (1,000 for
// the smoke run, 100,000).
#include <sqlite3.h>

#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "DisplayBenchSupport.h"
#include "db/TvDBUtils.h"
#include "display/EditedShapeGeometry.h"
#include "display/ShapePropertySave.h"
#include "platform/os/Process.h"

namespace {

using displaybench::check;
using displaybench::exec;
using displaybench::folder;

// The file is built once per process for each row count and then shared: the static map hands the
// same path to every later call, so repeated benchmark runs with one size pay for the setup once.
std::filesystem::path databaseFile(std::int64_t rows) {
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const std::filesystem::path path = folder().path() / ("props" + std::to_string(rows) + ".db");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "metadata");
    check(createShapeTableWithBlob(db.handle, "shapes") == 0, "table");
    // The recursion counts from 1 to rows, and row i gets a square starting at x = i * 2,000,000
    // with an edge of 1,000,000. Row 3 therefore spans 6,000,000 to 7,000,000 and leaves a gap as
    // wide as itself before row 4. The same i goes into the JSON handle, so each row's text
    // differs.
    exec(db.handle, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                        std::to_string(rows) +
                        ") INSERT INTO shapes(id,type,dose,extra,orgID,groupID,geometry) SELECT i,'Polygon',1.0,"
                        "'{\"ebw\":{\"handle\":'||i||',\"instancePath\":\"TOP\"}}',-1,-1,"
                        "BuildMbr(i*2000000,0,i*2000000+1000000,1000000,3857) FROM k;");
    // Registers shapes as the source table of cell TOP on layer 1, with a coordinate unit of 1000
    // pm.
    exec(db.handle,
         "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion INTEGER NOT NULL,"
         "cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER NOT "
         "NULL,inputContractVersion INTEGER NOT NULL);"
         "INSERT INTO tv_graph_tables VALUES('shapes','source',1,'TOP',1,1000,0,1);");
    // Entered last, so a path is cached only after its tables have been filled.
    made[rows] = path;
    return path;
}

// The peak belongs to the whole process: it includes building the database and any benchmark that
// ran earlier.
void reportPeakMemory(benchmark::State& state) {
    const tv::os::MemoryCounters counters = tv::os::memoryCounters();
    state.counters["peak_MiB"] = static_cast<double>(counters.peakWorkingSetBytes) / (1024.0 * 1024.0);
}

// The argument is both the table's size and the number of edits, because every row of the table is
// edited.
void BM_SaveDoseEdits(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const QString path = QString::fromStdString(databaseFile(n).string());
    std::vector<ShapeProperties> rows;
    QString error;
    // Read before the timed loop, since each edit carries the complete row as it was loaded beside
    // its new dose.
    check(readBatchShapeProperties(path, {"shapes"}, rows, error), error.toStdString());
    std::vector<ShapePropertyEdit> edits;
    edits.reserve(rows.size());
    // The stored dose again: every row is rewritten, its digest stays valid
    // for the next iteration.
    for (const ShapeProperties& row : rows) edits.push_back({row, row.dose, {}, false});
    // One iteration is one call that saves all the edits.
    for (auto _ : state) check(saveShapeProperties(path, edits, {}, error), error.toStdString());
    state.SetItemsProcessed(state.iterations() * n);
    reportPeakMemory(state);
}

void BM_ReadBatchShapeProperties(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const QString path = QString::fromStdString(databaseFile(n).string());
    std::vector<ShapeProperties> rows;
    QString error;
    for (auto _ : state) {
        check(readBatchShapeProperties(path, {"shapes"}, rows, error), error.toStdString());
        // Also holds the read to replacing the vector's contents: rows lives across iterations, so
        // appending would give 2n on the second pass.
        check(static_cast<std::int64_t>(rows.size()) == n, "rows read");
    }
    state.SetItemsProcessed(state.iterations() * n);
    reportPeakMemory(state);
}

// Argument 0 selects the line, any other value the circle. The shape is filled in before the loop,
// so only the text building is timed.
void BM_BuildEditedGeometryWkt(benchmark::State& state) {
    ShapeProperties edited;
    if (state.range(0) == 0) {
        edited.type = "PolygonLine";
        // x grows by 1,000,000 per point while y cycles through seven levels, so point 8 is
        // (8,000,000, 1,000,000). The last x is 199,999,000,000, which needs the 64-bit i.
        for (std::int64_t i = 0; i < 200'000; ++i) edited.geometry.outline.push_back({i * 1'000'000, (i % 7) * 1'000'000});
        state.SetLabel("200000-point line");
    } else {
        edited.type = "Circle";
        edited.centerX = 0;
        edited.centerY = 0;
        // The circle is given by centre and radius alone; its outline stays empty.
        edited.radius1 = kMaxEditedRadiusPm;
        state.SetLabel("circle of 1 m");
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string wkt = buildEditedGeometryWkt(edited);
        bytes = wkt.size();
        benchmark::DoNotOptimize(wkt.data());
    }
    state.counters["wkt_bytes"] = static_cast<double>(bytes);
    reportPeakMemory(state);
}

}  // namespace

// Wall-clock time is used because waiting for the disk would not show up in CPU time.
BENCHMARK(BM_SaveDoseEdits)->Apply([](auto* b) { benchSizes(b, {100, 10'000}); })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBatchShapeProperties)
    ->Apply([](auto* b) { benchSizes(b, {1'000, 100'000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BuildEditedGeometryWkt)
    ->Apply([](auto* b) { benchSizes(b, {0, 1}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
