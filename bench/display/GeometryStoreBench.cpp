// The geometry store over one large shape table: materializing and indexing
// the bounding boxes, a whole-table keyset scan (bbox columns against the
// envelope fallback of a read-only connection), a 1 % window, the by-id reads
// of a large selection and a batch property update.
//
// The table: 1 um squares on a 2 um grid, 1000 to a row, every tenth of them
// replaced by a 100-vertex polygon in the same cell, plus one GDSShapeSources
// row per shape. Argument: rows (10,000 for the smoke run, 1,000,000).
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "DisplayBenchSupport.h"
#include "db/TvDBUtils.h"
#include "display/SqliteGeometryStore.h"
#include "platform/os/Process.h"

namespace {

using displaybench::check;
using displaybench::exec;
using displaybench::folder;

// The one shape table of every database here. The store is opened on it, and the GDSShapeSources
// rows carry it as their tableName.
const char* const kTable = "chip_Layer_1";

// Turns a zero-based row index into polygon text. Index 2009, for example, lands in column 9 of
// row 2, so x is 18,000,000 and y is 4,000,000; as 2009 % 10 is 9, it becomes a 100-vertex polygon
// instead of a square.
std::string shapeWkt(std::int64_t i) {
    const std::int64_t x = (i % 1000) * 2'000'000;
    const std::int64_t y = (i / 1000) * 2'000'000;
    std::string wkt = "POLYGON((";
    if (i % 10 != 9) {
        // Each vertex leaves ", " behind it, the last one too; the closing step below counts on
        // that.
        const auto corner = [&](std::int64_t px, std::int64_t py) {
            wkt += std::to_string(px) + " " + std::to_string(py) + ", ";
        };
        corner(x, y);
        corner(x + 1'000'000, y);
        corner(x + 1'000'000, y + 1'000'000);
        corner(x, y + 1'000'000);
    } else {
        // The vertices lie on a circle of radius 500,000 around the middle of the square. k = 0,
        // 25, 50 and 75 touch its right, top, left and bottom edges, so the polygon has the same
        // bounding box as a square in that place.
        for (int k = 0; k < 100; ++k) {
            const double angle = 2.0 * std::numbers::pi * k / 100.0;
            wkt += std::to_string(x + 500'000 + std::llround(500'000.0 * std::cos(angle))) + " " +
                   std::to_string(y + 500'000 + std::llround(500'000.0 * std::sin(angle))) + ", ";
        }
    }
    // A WKT ring must end on its first vertex. "POLYGON((" is 9 characters long, so the text from
    // there to the first comma is that vertex: for index 0 it is "0 0", appended after the last ",
    // ".
    wkt += wkt.substr(9, wkt.find(',') - 9) + "))";
    return wkt;
}

// The unindexed table of a size, written once per run.
std::filesystem::path baseFile(std::int64_t rows) {
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const std::filesystem::path path = folder().path() / ("base" + std::to_string(rows) + ".db");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "metadata");
    check(createShapeTableWithBlob(db.handle, kTable) == 0, "table");
    // A single transaction spans all inserts and the source table; otherwise SQLite would commit
    // after every row.
    exec(db.handle, "BEGIN;");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db.handle,
                             ("INSERT INTO " + std::string(kTable) +
                              "(id, type, dose, extra, orgID, groupID, geometry) VALUES(?, 'Polygon', 1.0, '', ?, -1, "
                              "GeomFromText(?, 3857));")
                                 .c_str(),
                             -1, &insert, nullptr) == SQLITE_OK,
          "prepare insert");
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::string wkt = shapeWkt(i);
        // Ids run from 1 to rows without a gap. The by-id benchmarks work out their ids from this,
        // and the keyset scan starts below the first one.
        sqlite3_bind_int64(insert, 1, i + 1);
        sqlite3_bind_int64(insert, 2, i);
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding doesn't depend on wkt,
        // which ends with this pass.
        sqlite3_bind_text(insert, 3, wkt.c_str(), static_cast<int>(wkt.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        // A stepped statement takes no new bindings until it is reset.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // Filled from the shape table itself, so rowId, sourceShapeOrdinal and displayId all equal the
    // shape's id.
    exec(db.handle,
         "CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT NULL,rowId INTEGER "
         "NOT NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDataType "
         "INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal INTEGER NOT NULL,displayId INTEGER,PRIMARY "
         "KEY(layoutId, tableName, rowId));"
         "INSERT INTO GDSShapeSources SELECT 1, '" +
             std::string(kTable) + "', id, 'TOP', 'TOP', 1, 0, '', id, id FROM " + kTable + ";");
    exec(db.handle, "COMMIT;");
    check(db.close() == SQLITE_OK, "close");
    // Recorded only once the file is closed without error, since copyOf copies it as a plain file
    // and later calls return it unchecked.
    made[rows] = path;
    return path;
}

// Gives a benchmark a file it may change while the base stays unindexed. The same name and size
// give the same path, so a repeated call replaces the earlier copy: "fill" with 10,000 rows is
// always fill10000.db.
std::filesystem::path copyOf(std::int64_t rows, const std::string& name) {
    const std::filesystem::path path = folder().path() / (name + std::to_string(rows) + ".db");
    std::filesystem::copy_file(baseFile(rows), path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

// A copy with the bbox columns and their index, made once per size.
std::filesystem::path indexedFile(std::int64_t rows) {
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const std::filesystem::path path = copyOf(rows, "indexed");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE), "open");
    SqliteGeometryStore store(db.handle, kTable, true, true);
    check(store.ensureBboxIndex().ok(), "ensureBboxIndex");
    // Reached only after the index was built; a failure throws before this and leaves no entry for
    // a half-made file.
    made[rows] = path;
    return path;
}

// Nothing in this file resets the peak, so the figure can stem from building the input or from a
// benchmark that ran earlier in the same process.
void reportPeakMemory(benchmark::State& state) {
    const tv::os::MemoryCounters counters = tv::os::memoryCounters();
    state.counters["peak_MiB"] = static_cast<double>(counters.peakWorkingSetBytes) / (1024.0 * 1024.0);
}

void BM_EnsureBboxIndex(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    baseFile(rows);
    for (auto _ : state) {
        // Every pass needs a table without the bbox columns, so copying and opening a new file
        // stays outside the measured time.
        state.PauseTiming();
        const std::filesystem::path path = copyOf(rows, "fill");
        ScopedSpatialiteDb db;
        check(db.open(path.string(), SQLITE_OPEN_READWRITE), "open");
        state.ResumeTiming();
        SqliteGeometryStore store(db.handle, kTable, true, true);
        check(store.ensureBboxIndex().ok(), "ensureBboxIndex");
    }
    state.SetItemsProcessed(state.iterations() * rows);
    reportPeakMemory(state);
}

// Pages of 4096 by after-row id over the whole table.
void BM_KeysetScan(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const bool columns = state.range(1) != 0;
    ScopedSpatialiteDb db;
    check(db.open((columns ? indexedFile(rows) : baseFile(rows)).string(), SQLITE_OPEN_READONLY), "open");
    SqliteGeometryStore store(db.handle, kTable, true, true);
    GeometryStoreBound bound;
    // The bound has to take in every row, or the scan limited to it would not be a whole-table
    // scan.
    check(store.databaseBound(bound).count == rows, "databaseBound");
    std::int64_t seen = 0;
    for (auto _ : state) {
        std::int64_t after = -1;
        std::vector<ShapeSummary> page;
        // A short page ends the scan: 10,000 rows come as 4096, 4096 and 1808. A row count
        // divisible by 4096 costs one more, empty page, which is why the last id is read only from
        // a page with rows. Pages must come in ascending id order for that id to be the next
        // starting point.
        do {
            check(store.boundAfterRowid(bound, after, 4096, page).ok(), "boundAfterRowid");
            seen += static_cast<std::int64_t>(page.size());
            if (!page.empty()) after = page.back().id;
        } while (page.size() == 4096);
    }
    check(seen == rows * state.iterations(), "rows scanned");
    state.SetItemsProcessed(seen);
    state.SetLabel(columns ? "bbox columns" : "envelope fallback");
    reportPeakMemory(state);
}

// A window of 1 % of the extent: a tenth of it in x and in y.
void BM_WindowQueries(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    ScopedSpatialiteDb db;
    check(db.open(indexedFile(rows).string(), SQLITE_OPEN_READONLY), "open");
    SqliteGeometryStore store(db.handle, kTable, true, true);
    GeometryStoreBound all;
    check(store.databaseBound(all).ok(), "databaseBound");
    // At 10,000 rows the extent is 1,999,000,000 by 19,000,000, so the window is 199,900,000 by
    // 1,900,000 and holds the first 100 shapes of the bottom row. At 1,000,000 rows it holds 100
    // by 100.
    const GeometryStoreBound window{all.minX, all.minY, all.minX + (all.maxX - all.minX) / 10,
                                    all.minY + (all.maxY - all.minY) / 10};
    std::int64_t count = 0;
    std::vector<std::int64_t> ids;
    for (auto _ : state) {
        check(store.rowCountInBound(window, count).ok(), "rowCountInBound");
        check(store.rowidsInBound(window, ids).ok(), "rowidsInBound");
    }
    // Both queries must agree on the window, and an empty result would measure nothing.
    check(count == static_cast<std::int64_t>(ids.size()) && count > 0, "window rows");
    state.counters["rows_in_window"] = static_cast<double>(count);
    reportPeakMemory(state);
}

// 1e5 ids (all rows of a smaller table) spread over the table.
std::vector<std::int64_t> spreadIds(std::int64_t rows) {
    const std::int64_t n = std::min<std::int64_t>(rows, 100'000);
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(n));
    // The whole-number step keeps the last id within the table. 1,000,000 rows give step 10 and
    // the ids 1, 11, up to 999,991; 10,000 rows give step 1 and every id.
    for (std::int64_t i = 0; i < n; ++i) ids.push_back(1 + (i * (rows / n)));
    return ids;
}

// The second argument picks the read: 0 for summaries, 1 for properties, 2 for shape sources. Ids
// and mappings are prepared before the loop, while the result vectors are created inside it, so
// their allocation is part of the time.
void BM_ReadsByIds(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const int kind = static_cast<int>(state.range(1));
    ScopedSpatialiteDb db;
    check(db.open(indexedFile(rows).string(), SQLITE_OPEN_READONLY), "open");
    SqliteGeometryStore store(db.handle, kTable, true, true);
    const std::vector<std::int64_t> ids = spreadIds(rows);
    std::vector<ShapeRowBinding> mappings(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        mappings[i].layer = 1;
        mappings[i].shapeId = 0;
        mappings[i].rowId = ids[i];
    }
    for (auto _ : state) {
        if (kind == 0) {
            std::vector<ShapeSummary> summaries;
            check(store.summariesByRowids(ids, summaries).count == static_cast<std::int64_t>(ids.size()), "summaries");
        } else if (kind == 1) {
            std::vector<GeometryStoreProperties> properties;
            check(store.propertiesByMappings(mappings, properties).ok(), "properties");
        } else {
            std::vector<GeometryStoreShapeSourceRow> sources;
            check(store.loadShapeSources(ids, sources).count == static_cast<std::int64_t>(ids.size()), "sources");
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
    state.SetLabel(kind == 0 ? "summariesByRowids" : kind == 1 ? "propertiesByMappings" : "loadShapeSources");
    reportPeakMemory(state);
}

// Works on its own copy, as the files from baseFile and indexedFile are shared with the other
// benchmarks.
void BM_UpdatePropertiesBatch(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const std::filesystem::path path = copyOf(rows, "update");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE), "open");
    SqliteGeometryStore store(db.handle, kTable, true, true);
    const std::int64_t n = std::min<std::int64_t>(rows, 10'000);
    std::vector<GeometryStorePropertyUpdate> updates(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        GeometryStorePropertyUpdate& update = updates[static_cast<std::size_t>(i)];
        update.mapping.layer = 1;
        update.mapping.shapeId = 0;
        // Same spreading as spreadIds, with at most 10,000 rows: at 1,000,000 rows the step is
        // 100.
        update.mapping.rowId = 1 + i * (rows / n);
        update.values = {2.0, "{\"ebw\":{}}", i, 3};
    }
    for (auto _ : state) check(store.updatePropertiesBatch(updates).count == n, "update");
    state.SetItemsProcessed(state.iterations() * n);
    reportPeakMemory(state);
}

// Registers each row count with each mode; {1, 0} gives (10,000, 1) and (10,000, 0), then the same
// for 1,000,000. Benchmarks without a mode pass {0} and don't read it.
void sizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> modes) {
    for (const std::int64_t rows : {10'000, 1'000'000}) {
        for (const std::int64_t mode : modes) b->Args({rows, mode});
        if (benchSmokeRun()) break;
    }
    // One pass each, whatever its duration, so the library doesn't repeat the large runs to reach
    // its minimum time.
    b->Iterations(1);
}

// The lambda is there because Apply hands over the benchmark alone, while sizes also needs the
// modes. Real time counts waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_EnsureBboxIndex)->Apply([](auto* b) { sizes(b, {0}); })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeysetScan)->Apply([](auto* b) { sizes(b, {1, 0}); })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowQueries)->Apply([](auto* b) { sizes(b, {0}); })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadsByIds)->Apply([](auto* b) { sizes(b, {0, 1, 2}); })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdatePropertiesBatch)
    ->Apply([](auto* b) { sizes(b, {0}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
