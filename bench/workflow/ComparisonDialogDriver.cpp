// tv_compare [GDS] [--shapes N] [--hierarchy N] [--open-only]
//
// Opens the comparison dialog over a cut and prints:
//   - open: from the dialog's construction until both canvases are ready;
//   - compare: from the click on "计算已保存图形差异" until the lines show;
//   - the peak resident memory of each phase and the result's line count.
// With GDS the file is imported and published into a temporary data root and
// its largest layer (most rows) is cut over the layer's extent in 10 x 10 sub
// fields, scoped to the published root as the panel's cut is. Without GDS a
// database "chip" with one layer of N rectangles (default 20000; 500 under
// TARVELO_BENCH_SMOKE) is generated and cut the same way, unscoped. With
// --hierarchy N a GDS of N occurrences is generated and taken as GDS: TOP
// places MID on an array, MID places CHILD (a square of datatype 0 and a
// triangle of datatype 1 on layer 1) on a 10 x 1 array, so every row is an
// occurrence of CHILD under TOP. --open-only stops once both canvases are
// ready.

#include <sqlite3.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GdsTestWriter.h"
#include "Converter/TarveloConverter.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "utils/DataPaths.h"
#include "utils/SqliteStatement.h"
#include "workflow/CutJobRunner.h"
#include "workflow/EBWComparisonDialog.h"
#include "workspace/WorkspaceScan.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

struct Source {
    std::string databaseName;
    fs::path database;
    std::string table;
    std::int32_t layer = 1;
    std::string topCell;  // empty: unscoped
};

Source generate(std::int64_t shapes) {
    Source s{"chip", dataFilePath("db", "chip.db"), "chip_Layer_1", 1, {}};
    ScopedSpatialiteDb db;
    check(db.open(s.database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
    check(createShapeTable(db.handle, s.table) == 0, "createShapeTable");
    {
        SqliteStatement insert(db.handle, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                                              std::to_string(shapes - 1) + ") INSERT INTO " + s.table +
                                              "(type,dose,geometry) SELECT 'Polygon',1.0,BuildMbr((i % 200) * 5000, "
                                              "(i / 200) * 5000, (i % 200) * 5000 + 3500, (i / 200) * 5000 + 2500, "
                                              "3857) FROM k;");
        check(insert.ok() && insert.step() == SQLITE_DONE, "rectangles");
    }
    check(db.close() == SQLITE_OK, "close");
    return s;
}

Source publish(const fs::path& gds) {
    const tvtest::PublishedGds published = tvtest::publishGds(gds);
    check(published.published(), "publication of " + gds.string() + ": " + published.state.resultText);
    Source s{published.name, published.database, {}, 0, published.root};
    ScopedSpatialiteDb db;
    check(db.open(s.database.string(), SQLITE_OPEN_READONLY), "open " + s.database.string());
    std::int64_t most = -1;
    SqliteStatement tables(db.handle, "SELECT tableName,layer FROM tv_graph_tables WHERE role='source';");
    check(tables.ok(), "catalog");
    while (tables.step() == SQLITE_ROW) {
        const std::string table = tables.text(0);
        SqliteStatement count(db.handle, "SELECT count(*) FROM \"" + table + "\";");
        if (!count.ok() || count.step() != SQLITE_ROW || count.int64(0) <= most) continue;
        most = count.int64(0);
        s.table = table;
        s.layer = static_cast<std::int32_t>(tables.int64(1));
    }
    check(!s.table.empty(), "no source layer");
    std::cout << "largest layer " << s.layer << " (" << s.table << "), " << most << " rows\n";
    return s;
}

// The cut-result entry of the source's table cut over its extent.
DBIndexEntry cut(const Source& s) {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    {
        ScopedSpatialiteDb db;
        check(db.open(s.database.string(), SQLITE_OPEN_READONLY), "open");
        SqliteStatement extent(db.handle, "SELECT CAST(min(MbrMinX(geometry)) AS INTEGER),CAST(min(MbrMinY(geometry)) "
                                          "AS INTEGER),CAST(max(MbrMaxX(geometry)) AS INTEGER),"
                                          "CAST(max(MbrMaxY(geometry)) AS INTEGER) FROM \"" + s.table + "\";");
        check(extent.ok() && extent.step() == SQLITE_ROW, "extent");
        x0 = extent.int64(0), y0 = extent.int64(1), x1 = extent.int64(2), y1 = extent.int64(3);
    }
    const std::int64_t sub = std::max<std::int64_t>((std::max(x1 - x0, y1 - y0) + 10) / 10, 1);
    CutTask t;
    t.sourceTable = s.table;
    t.targetTable = "Cut_" + s.table;
    t.parameters.MainFieldStartX = x0;
    t.parameters.MainFieldStartY = y0;
    t.parameters.MainFieldWidth = sub * 10;
    t.parameters.MainFieldHeight = sub * 10;
    t.parameters.SubFieldWidth = sub;
    t.parameters.SubFieldHeight = sub;
    t.parameters.m_iSubFieldCountX = 10;
    t.parameters.m_iSubFieldCountY = 10;
    t.parameters.layer = s.layer;
    t.chipSizeX = sub * 10;
    t.chipSizeY = sub * 10;
    t.layerSetName = s.databaseName;
    t.databaseName = s.databaseName;
    if (!s.topCell.empty()) {
        t.scopePresent = true;
        t.scope = CutSourceScope{s.databaseName, 1, s.topCell, {}};
        t.databasePath = s.database.string();
    }
    struct Quiet : ProgressCallbackPercents {
        void percent(double) override {}
        void stage(int) override {}
        bool isCancelled() override { return false; }
        void detail(const std::string&) override {}
    } quiet;
    CutJobRunner runner({t}, &quiet, s.databaseName, std::make_shared<std::atomic<bool>>(false));
    const ConversionResult result = runner.run();
    check(result.errorCode == 0, "cut: " + result.toMessage());
    DBIndexEntry entry;
    check(readCutResultEntry(cutResultDatabasePath(s.databaseName, t.targetTable), entry), "cut-result entry");
    return entry;
}

// N occurrences (a multiple of 10) of CHILD below TOP, through an array of
// arrays.
fs::path writeHierarchy(const fs::path& folder, std::int64_t occurrences) {
    const std::int64_t mids = std::max<std::int64_t>(occurrences / 10, 1);
    const auto columns = static_cast<int>(std::min<std::int64_t>(mids, 1000));
    const auto rows = static_cast<int>((mids + columns - 1) / columns);
    tvtest::GdsTestWriter writer;
    writer.beginStructure("CHILD")
        .boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}})
        .boundary(1, 1, {{0, 1500}, {1000, 1500}, {0, 2500}})
        .endStructure();
    writer.beginStructure("MID").aref("CHILD", 10, 1, {0, 0}, {20000, 0}, {0, 3000}).endStructure();
    writer.beginStructure("TOP")
        .aref("MID", columns, rows, {0, 0}, {columns * 21000, 0}, {0, rows * 3000})
        .endStructure();
    const fs::path file = folder / "hierarchy.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

bool spinUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double peakMb() { return static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6; }
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int run(int argc, char** argv) {
    std::string gds;
    std::int64_t shapes = benchSmokeRun() ? 500 : 20000;
    std::int64_t hierarchy = 0;
    bool openOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--shapes" && i + 1 < argc) {
            shapes = std::stoll(argv[++i]);
        } else if (arg == "--hierarchy" && i + 1 < argc) {
            hierarchy = std::stoll(argv[++i]);
        } else if (arg == "--open-only") {
            openOnly = true;
        } else {
            gds = arg;
        }
    }
    BenchFolder root;
    tv::os::setExecutablePathOverride((root.path() / "tarvelo").string());
    if (hierarchy > 0) gds = writeHierarchy(root.path(), hierarchy).string();
    const Source source = gds.empty() ? generate(shapes) : publish(gds);
    const DBIndexEntry cutEntry = cut(source);
    std::vector<DBIndexEntry> candidates;
    QString message;
    check(findComparisonSourceTables(cutEntry, candidates, message, std::string()), message.toStdString());

    resetPeak();
    QElapsedTimer timer;
    timer.start();
    auto dialog = std::make_unique<EBWComparisonDialog>(candidates.front(), cutEntry);
    dialog->show();
    auto* button = dialog->findChild<QPushButton*>(QStringLiteral("ebwCompareGeometry"));
    auto* status = dialog->findChild<QLabel*>(QStringLiteral("comparisonStatus"));
    // A canvas that fails shows its reason and the count stays below 2.
    spinUntil([&] { return dialog->loadedCanvasCount() == 2 || status->text().startsWith(QStringLiteral("加载失败")); },
              600000);
    check(dialog->loadedCanvasCount() == 2, "canvases not ready: " + status->text().toStdString());
    const double openMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const double openPeak = peakMb();
    if (openOnly) {
        std::cout << "open to both canvases ready " << openMs << " ms, peak " << openPeak << " MB\n";
        dialog.reset();
        tv::os::setExecutablePathOverride(std::nullopt);
        return 0;
    }

    resetPeak();
    timer.restart();
    button->click();
    check(spinUntil([&] { return button->isEnabled(); }, 600000), "comparison did not end");
    const double compareMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const QString lines = status->text();
    std::cout << "open to both canvases ready " << openMs << " ms, peak " << openPeak << " MB\n"
              << "compare to result shown " << compareMs << " ms, peak " << peakMb() << " MB\n"
              << "result: " << lines.count(QLatin1Char('\n')) << " dose lines; first: "
              << lines.section(QLatin1Char('\n'), 0, 0).toStdString() << "\n";
    dialog.reset();
    tv::os::setExecutablePathOverride(std::nullopt);
    return lines.startsWith(QStringLiteral("差异计算完成")) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "tv_compare: " << error.what() << "\n";
        return 1;
    }
}
