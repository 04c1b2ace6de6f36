// loadGeometryStoreDocument over one large table at the tab builder's page
// size of 4096: a standard table with its bbox columns and index, the same
// table without them (the read-only connection falls back to the envelopes),
// the same with GDSShapeSources beside it, the same with sources of a
// hierarchical layout (every row an occurrence of a placed cell, half of them
// of datatype 1: the source canvas of a comparison over a hierarchical GDS),
// and a compact cut result read through its view. Rows per second, the process's peak resident memory and
// an estimate of the finished document's own size (run one benchmark per
// process, --benchmark_filter, for a peak of its own).
//
// The tables: 1 um squares on a 2 um grid, 1000 to a row. Argument: rows
// (10,000 for the smoke run, 100,000 for the GDS-backed variants, 1,000,000).
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "DisplayBenchSupport.h"
#include "db/TvDBUtils.h"
#include "display/GraphTableLoader.h"
#include "display/SqliteGeometryStore.h"
#include "platform/os/Process.h"

namespace {

using displaybench::check;
using displaybench::exec;
using displaybench::folder;

enum class Variant { BboxColumns = 0, EnvelopeFallback = 1, GdsSources = 2, CutResult = 3, HierarchicalSources = 4 };

const char* label(Variant variant) {
    switch (variant) {
        case Variant::BboxColumns: return "bbox columns and index";
        case Variant::EnvelopeFallback: return "envelope fallback";
        case Variant::GdsSources: return "with GDSShapeSources";
        case Variant::CutResult: return "cut result through the view";
        case Variant::HierarchicalSources: return "with hierarchical GDSShapeSources";
    }
    return "";
}

const char* const kSquares =
    "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < %N%) ";

std::string squaresCte(std::int64_t rows) {
    std::string cte = kSquares;
    cte.replace(cte.find("%N%"), 3, std::to_string(rows));
    return cte;
}

const char* const kSquare = "BuildMbr((i % 1000) * 2000000, (i / 1000) * 2000000, (i % 1000) * 2000000 + 1000000, "
                            "(i / 1000) * 2000000 + 1000000, 3857)";

std::filesystem::path makeFile(Variant variant, std::int64_t rows) {
    static std::map<std::pair<int, std::int64_t>, std::filesystem::path> made;
    const auto key = std::make_pair(static_cast<int>(variant), rows);
    if (auto it = made.find(key); it != made.end()) return it->second;
    const std::filesystem::path path =
        folder().path() / ("v" + std::to_string(static_cast<int>(variant)) + "_" + std::to_string(rows) + ".db");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "metadata");
    exec(db.handle, "BEGIN;");
    if (variant == Variant::CutResult) {
        exec(db.handle,
             "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion INTEGER NOT "
             "NULL,cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER "
             "NOT NULL,exposureDatabasePath TEXT NOT NULL,exposureGeneration INTEGER NOT NULL);"
             "INSERT INTO tv_graph_tables VALUES('chip_Layer_1','cut_result',3,'TOP',1,1000,0,'-',-1);"
             "CREATE TABLE chip_Layer_1(id INTEGER PRIMARY KEY,type TEXT NOT NULL,dose REAL NOT NULL,centerX "
             "INTEGER,centerY INTEGER,radius1 REAL,radius2 REAL,orgID INTEGER,xNum INTEGER,yNum INTEGER,geometry "
             "BLOB NOT NULL);");
        exec(db.handle, squaresCte(rows) +
                            "INSERT INTO chip_Layer_1(id,type,dose,orgID,xNum,yNum,geometry) SELECT i + 1, 'Polygon', "
                            "1.0, i, i % 1000, i / 1000, " + kSquare + " FROM k;");
    } else {
        check(createShapeTableWithBlob(db.handle, "chip_Layer_1") == 0, "table");
        exec(db.handle, squaresCte(rows) +
                            "INSERT INTO chip_Layer_1(id,type,dose,extra,orgID,groupID,geometry) SELECT i + 1, "
                            "'Polygon', 1.0, '', i, -1, " + kSquare + " FROM k;");
        if (variant == Variant::GdsSources || variant == Variant::HierarchicalSources) {
            exec(db.handle,
                 "CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT NULL,rowId "
                 "INTEGER NOT NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT "
                 "NULL,sourceDataType INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal INTEGER NOT NULL,displayId "
                 "INTEGER,PRIMARY KEY(layoutId, tableName, rowId));");
            exec(db.handle, variant == Variant::GdsSources
                                ? "INSERT INTO GDSShapeSources SELECT 1, 'chip_Layer_1', id, 'TOP', 'TOP', 1, 0, "
                                  "'TOP', id, id FROM chip_Layer_1;"
                                : "INSERT INTO GDSShapeSources SELECT 1, 'chip_Layer_1', id, 'TOP', 'CELL', 1, id % 2, "
                                  "'TOP/CELL[0:' || (id - 1) || ']', id % 2, 0 FROM chip_Layer_1;");
        }
    }
    exec(db.handle, "COMMIT;");
    if (variant != Variant::CutResult) check(recoverGeometryColumn(db.handle, "chip_Layer_1") == 0, "geometry column");
    if (variant == Variant::BboxColumns || variant == Variant::GdsSources ||
        variant == Variant::HierarchicalSources) {
        SqliteGeometryStore store(db.handle, "chip_Layer_1", true, true);
        check(store.ensureBboxIndex().ok(), "ensureBboxIndex");
    }
    check(db.close() == SQLITE_OK, "close");
    made[key] = path;
    return path;
}

// The document's own heap: its shape and geometry records with their map
// nodes and outline points.
double documentMiB(const DisplayDocument& document) {
    std::uint64_t bytes = 0;
    for (const auto& [id, shape] : document.shapeMap()) {
        bytes += sizeof(DisplayShapeId) + 64 + shape.occurrences.size() * sizeof(SourceOccurrence);
        const auto geometry = document.findShapeGeometry(id);
        bytes += sizeof(DisplayShapeGeometry) + 64 + geometry->primaryPart.outline.size() * sizeof(ShapePoint);
    }
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_LoadGeometryStoreDocument(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const auto variant = static_cast<Variant>(state.range(1));
    const std::filesystem::path path = makeFile(variant, rows);
    GraphTableLoadRequest request;
    request.databasePath = path.string();
    request.tableName = "chip_Layer_1";
    request.cellName = "TOP";
    request.layer = 1;
    request.coordinateUnitPm = 1000;
    request.tableKind = variant == Variant::CutResult ? 1 : 0;
    double document = 0.0;
    for (auto _ : state) {
        const GraphTableLoadResult result = loadGeometryStoreDocument(request);
        check(result.ok && result.shapeCount == rows, "load: " + result.message);
        state.PauseTiming();
        document = documentMiB(result.document);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetLabel(label(variant));
    state.counters["peak_MiB"] =
        static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / (1024.0 * 1024.0);
    state.counters["document_MiB"] = document;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t rows : {10'000, 100'000, 1'000'000}) {
        for (int variant = 0; variant < 5; ++variant) {
            const bool gdsBacked = variant == static_cast<int>(Variant::GdsSources) ||
                                   variant == static_cast<int>(Variant::HierarchicalSources);
            if (rows == 100'000 && !gdsBacked) continue;
            b->Args({rows, variant});
        }
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LoadGeometryStoreDocument)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
