// Opening a layout tab the way the database manager panel does: time to
// persistentOpenReady through the coordinator, and openDisplaySourceNow (the
// whole open on the GUI thread: the stall a synchronous open costs), with
// the growth of the peak resident size over each open.
//
// Inputs (size argument): a generated "db" table of that many rows (squares
// of the graph-database fixture, every one a row of "chip_Layer_1"), or 0 for
// the real t166_au.gds published into a data root of the run (70,000
// polygons, a "gds" tab on its database). The ManyCells cases take a
// generated GDS of that many leaf cells of 100 squares each, every leaf
// placed once by TOP, published and opened as a "gds" tab: the data check of
// such an open visits each shape once, whatever the number of cells.

#include <QApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "BenchDataRoot.h"
#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "DriverSupport.h"
#include "GdsTestWriter.h"
#include "cutting/CuttingSource.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "sidecar/SidecarFixture.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

namespace fs = std::filesystem;

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Source {
    DBIndexEntry entry;
    QString database;
    QString table;
    std::string error;
};


// A "gds" tab on file, published into the data root of the run.
const Source& publishedSource(const fs::path& file, Source& s) {
    const tvtest::PublishedGds published = tvtest::publishGds(file);
    if (!published.published()) {
        s.error = "not published: " + published.state.resultText;
        return s;
    }
    s.entry.sourceKind = "gds";
    s.entry.sourcePath = file.string();
    s.entry.Name = published.name;
    s.entry.sourceCellName = published.root;
    s.database = QString::fromStdString(published.name);
    return s;
}

const Source& source(std::int64_t rows) {
    static std::map<std::int64_t, Source> made;
    if (const auto it = made.find(rows); it != made.end()) return it->second;
    Source& s = made[rows];
    const fs::path& root = benchDataRoot();
    if (rows == 0) return publishedSource(realGdsFolder() / "t166_au.gds", s);
    const fs::path database = root / ("rows-" + std::to_string(rows) + ".db");
    tvtest::writeGraphDatabase(database, tvtest::flatLayout(rows * 2));  // every other square on layer 1
    s.entry.sourceKind = "db";
    s.entry.sourcePath = database.string();
    s.entry.sourceCellName = "TOP";
    s.entry.tableName = "chip_Layer_1";
    s.entry.layer = 1;
    s.entry.coordinateUnitPm = 1000;
    s.database = "chip";
    s.table = "chip_Layer_1";
    return s;
}

// Leaf cells "L0", "L1", ... of 100 squares of 1 um on a 2 um grid (layer 1),
// each placed once by "TOP" on a grid of its own.
const Source& manyCellSource(std::int64_t cells) {
    static std::map<std::int64_t, Source> made;
    if (const auto it = made.find(cells); it != made.end()) return it->second;
    const fs::path file = benchDataRoot() / ("cells-" + std::to_string(cells) + ".gds");
    tvtest::writeGdsFile(file, benchdriver::leafCellsStream(cells));
    return publishedSource(file, made[cells]);
}

// One open per iteration on a fresh shown tab; sync chooses the entry.
void openTab(benchmark::State& state, const Source& s, bool sync) {
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    double stallMs = 0;
    double readyMs = 0;
    double checkMs = 0;
    std::uint64_t peak = 0;
    std::size_t shapes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tab = std::make_unique<ShapeDrawDialog>(s.entry, nullptr, s.database, s.table, 0, nullptr);
        tab->resize(800, 600);
        tab->show();
        QCoreApplication::processEvents();
        bool ready = false;
        QString failure;
        QObject::connect(tab.get(), &ShapeDrawDialog::persistentOpenReady, [&] { ready = true; });
        QObject::connect(tab.get(), &ShapeDrawDialog::persistentOpenFailed, [&](const QString& r) { failure = r; });
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        if (sync) {
            tab->openDisplaySourceNow(nullptr);
        } else {
            tab->startPersistentOpen(nullptr);
        }
        stallMs += static_cast<double>(timer.nsecsElapsed()) / 1e6;
        while (!ready && failure.isEmpty() && timer.elapsed() < 600000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        readyMs += static_cast<double>(timer.nsecsElapsed()) / 1e6;
        state.PauseTiming();
        if (!ready) {
            state.SkipWithError(failure.isEmpty() ? "no answer" : failure.toStdString().c_str());
            break;
        }
        const std::uint64_t after = tv::os::memoryCounters().peakWorkingSetBytes;
        peak = std::max(peak, after > before ? after - before : 0);
        shapes = tab->displayDocument().shapeCount();
        // The open's data check once more, alone, on the document it checked.
        timer.restart();
        const ScopedCuttingSource checked =
            checkSidecarCuttingSource(tab->displayDocument(), CuttingSourceScope{}, s.entry.sourceKind == "gds");
        checkMs += static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (!isStatusOk(checked)) {
            state.SkipWithError("the data check refused the opened document");
            break;
        }
        tab.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["entry_call_ms"] = stallMs / n;  // the GUI thread inside the entry
    state.counters["to_ready_ms"] = readyMs / n;
    state.counters["data_check_ms"] = checkMs / n;
    state.counters["peak_growth_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["shapes"] = static_cast<double>(shapes);
}

void openTableOrRealFile(benchmark::State& state, bool sync) {
    openTab(state, source(state.range(0)), sync);
    state.SetLabel(state.range(0) == 0 ? "t166_au.gds published" : "db table");
}

void BM_StartPersistentOpenToReady(benchmark::State& state) { openTableOrRealFile(state, false); }
void BM_OpenDisplaySourceNow(benchmark::State& state) { openTableOrRealFile(state, true); }
void BM_ManyCellsOpenToReady(benchmark::State& state) {
    openTab(state, manyCellSource(state.range(0)), false);
    state.SetLabel("cells x 100 squares, published GDS");
}

BENCHMARK(BM_StartPersistentOpenToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000, 0});
});
BENCHMARK(BM_OpenDisplaySourceNow)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000, 0});
});
BENCHMARK(BM_ManyCellsOpenToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {100, 1000, 3000, 10000});
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
