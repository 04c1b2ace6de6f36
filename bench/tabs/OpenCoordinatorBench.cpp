// The per-tab open coordinator:
//  - start-to-result latency of an open whose build does nothing;
//  - 100 starts in a row: only the last reaches onResult, and the results of
//    the 99 replaced opens are released on the pool (counted: disposals off
//    and on the GUI thread);
//  - a "db" open of a generated standard table through the real builder to
//    the prepared display (time, the process's peak resident memory; run with
//    TARVELO_MEMORY_TRACE=1 for the DISPLAY_MEMORY stages of the native build,
//    and one benchmark per process, --benchmark_filter, for a peak of its own).
// Table: 1 um squares on a 2 um grid, 1000 to a row, with GDSShapeSources and
// the catalog row. Rows: 10,000 (smoke), 100,000 and 1,000,000.
#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "display/DisplayBenchSupport.h"
#include "db/TvDBUtils.h"
#include "display/SqliteGeometryStore.h"
#include "platform/os/Process.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/ShapeDialogOpenCoordinator.h"

namespace {

using displaybench::check;
using displaybench::exec;
using displaybench::folder;

// Creates the application on the first call, and the thread making that call becomes the GUI
// thread that the counters below compare with. argc and argv are static because QCoreApplication
// refers to them for as long as it lives. The instance is never deleted, so it takes no part in
// destruction at exit.
QCoreApplication* app() {
    static int argc = 1;
    static char name[] = "bench_tabs_open_coordinator";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return instance;
}

// Sleeps in the event loop until the condition holds: every condition here
// turns true in a posted event, and a busy loop would take a core from the pool.
void spinUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

KLayoutDisplaySourceResult emptyOk() {
    KLayoutDisplaySourceResult result;
    result.ok = true;
    result.status = 0;
    return result;
}

KLayoutDisplaySourceRequest fakeRequest() {
    KLayoutDisplaySourceRequest request;
    request.sourceKind = "edb";
    return request;
}

// Times the bare round trip from start through the builder to onResult, with one coordinator
// serving all iterations.
void BM_StartToResult(benchmark::State& state) {
    app();
    ShapeDialogOpenCoordinator coordinator;
    coordinator.setBuilderForTest([](const KLayoutDisplaySourceRequest&) { return emptyOk(); });
    int results = 0;
    for (auto _ : state) {
        // The count is taken before start, so the wait ends on a result that arrives after it and
        // not on one from an earlier iteration.
        const int before = results;
        coordinator.start(fakeRequest(), [&results](std::uint64_t, KLayoutDisplaySourceResult) { ++results; }, {});
        spinUntil([&] { return results > before; });
    }
    // results is declared after the coordinator and is therefore destroyed first, while the
    // callbacks hold a reference to it. Ending all work here keeps a callback from running after
    // it is gone.
    coordinator.cancelAndWait();
}
BENCHMARK(BM_StartToResult)->Unit(benchmark::kMicrosecond);

void BM_HundredStarts(benchmark::State& state) {
    app();
    // Atomic because the deleter below may run on a pool thread as well as on the GUI thread.
    std::atomic<int> offGui{0};
    std::atomic<int> onGui{0};
    int results = 0;
    for (auto _ : state) {
        // A new coordinator for each round, so no open of the previous hundred is left to be
        // replaced by the first start of this one.
        ShapeDialogOpenCoordinator coordinator;
        coordinator.setBuilderForTest([&](const KLayoutDisplaySourceRequest&) {
            KLayoutDisplaySourceResult result = emptyOk();
            // Something of every result that records where it dies.
            result.identityIndex = std::shared_ptr<const KLayoutSourceIdentityIndex>(
                new KLayoutSourceIdentityIndex(result.document), [&](const KLayoutSourceIdentityIndex* index) {
                    ++(QThread::currentThread() == app()->thread() ? onGui : offGui);
                    delete index;
                });
            return result;
        });
        const int before = results;
        std::uint64_t last = 0;
        for (int i = 0; i < 100; ++i) {
            // The callback reads last by reference. No events are processed between the starts, so
            // by the time a result is delivered in spinUntil, last holds the generation of the
            // hundredth start, and any other generation fails the check.
            last = coordinator.start(fakeRequest(), [&](std::uint64_t generation, KLayoutDisplaySourceResult) {
                check(generation == last, "a replaced open reached onResult");
                ++results;
            }, {});
        }
        spinUntil([&] { return results > before; });
        // The builder and callbacks refer to locals of this iteration and to the counters, so
        // everything has to be finished before the scope ends.
        coordinator.cancelAndWait();
    }
    // Averages per round of 100 starts: 1 means that only the last open answered. The disposal
    // counters cover results that were really built, so a start whose builder never ran adds
    // nothing to either.
    state.counters["results_per_100"] = static_cast<double>(results) / static_cast<double>(state.iterations());
    state.counters["disposals_off_gui"] = static_cast<double>(offGui.load()) / static_cast<double>(state.iterations());
    state.counters["disposals_on_gui"] = static_cast<double>(onGui.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HundredStarts)->Unit(benchmark::kMillisecond);

// SQL for square i, counted from 0, relying on SQLite's integer division for the grid row. i =
// 1234 falls in column 234 of row 1, so x runs from 468000000 to 469000000 and y from 2000000 to
// 3000000. The last argument is the SRID.
const char* const kSquare = "BuildMbr((i % 1000) * 2000000, (i / 1000) * 2000000, (i % 1000) * 2000000 + 1000000, "
                            "(i / 1000) * 2000000 + 1000000, 3857)";

// Builds the table for a row count once per process and returns the stored path afterwards. The
// path enters the map at the very end, after the file is complete and closed.
std::filesystem::path standardTable(std::int64_t rows) {
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const std::filesystem::path path = folder().path() / ("open_" + std::to_string(rows) + ".db");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "metadata");
    // One transaction around the table, its rows and the source records, so SQLite does not commit
    // to disk after each statement.
    exec(db.handle, "BEGIN;");
    check(createShapeTableWithBlob(db.handle, "chip_Layer_1") == 0, "table");
    // The recursion yields i from 0 to rows - 1: with 10,000 rows it stops after i = 9999. The id
    // is i + 1 and orgID is i. The seed row is produced before the limit is tested, so the
    // smallest table has one row.
    exec(db.handle, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " +
                        std::to_string(rows) +
                        ") INSERT INTO chip_Layer_1(id,type,dose,extra,orgID,groupID,geometry) SELECT i + 1, "
                        "'Polygon', 1.0, '', i, -1, " + kSquare + " FROM k;");
    // Each shape gets one source record whose rowId, ordinal and displayId are all the shape's id,
    // placed directly in TOP. The catalog row describes the table with the cell, layer and
    // coordinate unit that the open request below repeats.
    exec(db.handle,
         "CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT NULL,rowId INTEGER NOT "
         "NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDataType "
         "INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal INTEGER NOT NULL,displayId INTEGER,PRIMARY "
         "KEY(layoutId, tableName, rowId));"
         "INSERT INTO GDSShapeSources SELECT 1, 'chip_Layer_1', id, 'TOP', 'TOP', 1, 0, 'TOP', id, id FROM "
         "chip_Layer_1;"
         "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion INTEGER NOT "
         "NULL,cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER NOT "
         "NULL,inputContractVersion INTEGER NOT NULL);"
         "INSERT INTO tv_graph_tables VALUES('chip_Layer_1','source',1,'TOP',1,1000,0,1);");
    exec(db.handle, "COMMIT;");
    // Runs after the commit, when the table and its geometries are in place, and before the box
    // index is built on that column.
    check(recoverGeometryColumn(db.handle, "chip_Layer_1") == 0, "geometry column");
    SqliteGeometryStore store(db.handle, "chip_Layer_1", true, true);
    check(store.ensureBboxIndex().ok(), "ensureBboxIndex");
    check(db.close() == SQLITE_OK, "close");
    made[rows] = path;
    return path;
}

// One iteration covers the start, the build on the pool, the delivery of the result and the taking
// of the prepared state. The table is generated before the loop and is not timed.
void BM_DbOpenToPreparedDisplay(benchmark::State& state) {
    app();
    const std::int64_t rows = state.range(0);
    const std::filesystem::path path = standardTable(rows);
    KLayoutDisplaySourceRequest request;
    request.sourceKind = "db";
    request.sourcePath = QString::fromStdString(path.string());
    // The source and the database are the same file for a table opened directly.
    request.databasePath = request.sourcePath;
    request.cellName = "TOP";
    request.tableName = "chip_Layer_1";
    request.layer = 1;
    // Cell, table, layer and unit have to agree with the rows written by standardTable, so a
    // change there needs the same change here.
    request.coordinateUnitPm = 1000;
    ShapeDialogOpenCoordinator coordinator;
    for (auto _ : state) {
        // The callback writes to done and result by reference. Both stay in scope because the
        // iteration does not go on until done is set.
        bool done = false;
        KLayoutDisplaySourceResult result;
        const std::uint64_t generation =
            coordinator.start(request, [&](std::uint64_t, KLayoutDisplaySourceResult answer) {
                result = std::move(answer);
                done = true;
            }, {});
        spinUntil([&] { return done; });
        check(result.ok, "open: " + result.message.toStdString());
        // The prepared display is handed over separately from the result, under the generation
        // number that start returned for this open.
        const auto prepared = coordinator.takePreparedState(generation);
        // Comparing the part count with rows makes sure the time belongs to a complete load and
        // not to an open that succeeded with fewer shapes.
        check(prepared != nullptr && prepared->ok && result.shapePartCount == rows, "prepared display");
        state.PauseTiming();
        // Winding down the finished open is left out of the timing, and the next iteration starts
        // on an idle coordinator.
        coordinator.cancelAndWait();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
    // Bytes divided by 1024 twice. The value is the peak of the whole process so far, so it
    // includes the generation of the table when that happened in the same process.
    state.counters["peak_MiB"] =
        static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DbOpenToPreparedDisplay)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10'000, 100'000, 1'000'000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
