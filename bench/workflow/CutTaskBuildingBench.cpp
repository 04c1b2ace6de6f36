// The two steps of a cut request that run on the GUI thread before any job
// starts, over a layer set of 4 tables × N squares (1 um squares on a 2 um
// grid, 1000 to a row):
//  - the range reset of the cutting dialog once its tables are read (the
//    kept bounds of every table united; tv_cutdialog measures the reading);
//  - buildCutTasks of an accepted single-field dialog with a supplier
//    installed: per layer the supplier, the read-only open, the input-contract
//    check and the source signature.
// Argument: shapes per table (1,000 for the smoke run, 100,000, 1,000,000).
#include <QApplication>
#include <QDoubleSpinBox>
#include <QPushButton>

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"
#include "workflow/ConvertParamWin.h"

namespace {

constexpr int kLayers = 4;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

// A data root of the run's own; the databases live in its "db" folder.
class Root {
public:
    Root() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvelo-bench-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        path_ = pattern;
        std::filesystem::create_directories(path_ / "db");
        tv::os::setExecutablePathOverride((path_ / "tarvelo").string());
    }
    ~Root() {
        tv::os::setExecutablePathOverride(std::nullopt);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

Root& root() {
    static Root instance;
    return instance;
}

// "chip<N>" with tables chip_Layer_1..4 and their catalog rows.
std::string database(std::int64_t shapes) {
    static std::map<std::int64_t, std::string> made;
    if (auto it = made.find(shapes); it != made.end()) return it->second;
    const std::string name = "chip" + std::to_string(shapes);
    const std::filesystem::path path = root().path() / "db" / (name + ".db");
    ScopedSpatialiteDb db;
    check(db.open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "metadata");
    exec(db.handle,
         "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY, role TEXT NOT NULL, schemaVersion INTEGER NOT "
         "NULL, cellName TEXT NOT NULL, layer INTEGER NOT NULL, coordinateUnitPm INTEGER NOT NULL, generation "
         "INTEGER NOT NULL, inputContractVersion INTEGER NOT NULL);");
    for (int layer = 1; layer <= kLayers; ++layer) {
        const std::string table = "chip_Layer_" + std::to_string(layer);
        check(createShapeTableWithBlob(db.handle, table) == 0, "table");
        exec(db.handle, "BEGIN;");
        exec(db.handle, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " +
                            std::to_string(shapes) + ") INSERT INTO " + table +
                            "(id, type, dose, extra, centerX, centerY, radius1, radius2, angle1, angle2, orgID, "
                            "groupID, geometry) SELECT i + 1, 'Polygon', 1.0, '', 0, 0, 0, 0, 0, 0, -1, -1, "
                            "BuildMbr((i % 1000) * 2000000, (i / 1000) * 2000000, (i % 1000) * 2000000 + 1000000, "
                            "(i / 1000) * 2000000 + 1000000, 3857) FROM k;");
        exec(db.handle, "INSERT INTO tv_graph_tables VALUES('" + table + "', 'source', 1, 'TOP', " +
                            std::to_string(layer) + ", 1000, 0, 1);");
        exec(db.handle, "COMMIT;");
        check(recoverGeometryColumn(db.handle, table) == 0, "geometry column");
    }
    check(db.close() == SQLITE_OK, "close");
    made[shapes] = name;
    return name;
}

DBIndexEntry entryOf(const std::string& name) {
    DBIndexEntry entry;
    entry.baseName = "chip";
    entry.Name = name;
    entry.sourceKind = "gds";
    entry.sourceCellName = "TOP";
    for (int layer = 1; layer <= kLayers; ++layer) {
        const std::string layerName = "Layer_" + std::to_string(layer);
        entry.desc.addLayer(static_cast<std::int8_t>(layer), layerName, "chip_" + layerName);
    }
    return entry;
}

// Turns the event loop until the dialog's range is in.
void waitForRange(const ConvertParamWin& dialog) {
    while (dialog.isRangePending()) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_RangeReset(benchmark::State& state) {
    const std::string name = database(state.range(0));
    ConvertParamWin dialog(QStringLiteral("chip"), QString::fromStdString(name), entryOf(name));
    waitForRange(dialog);
    for (auto _ : state) {
        dialog.MainFieldWidth->setValue(1);
        dialog.resetMinbox->click();
        check(dialog.MainFieldWidth->value() > 1, "range reset counted nothing");
    }
    state.counters["shapes/s"] =
        benchmark::Counter(static_cast<double>(state.range(0) * kLayers), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RangeReset)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {1000, 100000, 1000000}); })
    ->Unit(benchmark::kMillisecond);

void BM_BuildCutTasks(benchmark::State& state) {
    const std::string name = database(state.range(0));
    ConvertParamWin dialog(QStringLiteral("chip"), QString::fromStdString(name), entryOf(name));
    waitForRange(dialog);
    dialog.setCuttingSourceSupplier([] { return CuttingSourceContext{"TOP", QStringLiteral("page"), {}}; });
    dialog.SubFieldWidth->setValue(1000);
    dialog.SubFieldHeight->setValue(1000);
    dialog.ok->click();
    check(dialog.isAccepted(), "dialog not accepted");
    std::vector<CutTask> tasks;
    for (auto _ : state) {
        check(dialog.buildCutTasks(tasks), "buildCutTasks refused");
        check(tasks.size() == kLayers, "task count");
    }
}
BENCHMARK(BM_BuildCutTasks)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {1000, 100000, 1000000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
