// The check of the rows a batch dose save would refuse (the Cell menu's
// 批量修改此 Cell 剂量… and the Cell and layer batch buttons), on a generated
// GDS layout published for real, with every row of every shape table read
// against the whole sidecar mapping:
//
// - OnTheGuiThread: the check called where the window's event loop runs, as
//   the menu first ran it: the window stands still for the whole check.
// - OnAWorker: the selected-shape panel after a change of the database file:
//   the check runs on the pool while the event loop turns, until the panel
//   knows the answer.
//
// Argument: shape rows of the layout (2,000 for the smoke run; 200,000 and
// 1,000,000). Two layouts of that many rows, every leaf Cell holding 100
// boxes: "arrays" places each leaf through a 2 x 2 array (the save refuses
// those rows: their sidecar shape stands for four), "placed once" places
// each leaf once (every row passes, so the check reads to the last row).
// Counters: gui_gap_ms (the longest time between two turns of the event
// loop, measured by a 10 ms timer), check_ms (until the answer is known),
// peak_MB (the process's peak resident memory during the check, above what
// it held before) and rows.

#include <QString>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchDataRoot.h"
#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "GdsTestWriter.h"
#include "GuiStallProbe.h"
#include "display/ShapePropertySave.h"
#include "panels/SelectedProperty.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBoxesPerLeaf = 100;

// `rows` shape rows: leaves of kBoxesPerLeaf boxes on layers 1..4, placed
// by TOP through 2 x 2 arrays (a quarter of the boxes) or once each.
std::string leavesPlacedBy(std::int64_t rows, bool arrays) {
    const std::int64_t boxes = arrays ? rows / 4 : rows;
    const std::int64_t leaves = std::max<std::int64_t>(1, boxes / kBoxesPerLeaf);
    tvtest::GdsTestWriter writer("DOSECHECK");
    for (std::int64_t leaf = 0; leaf < leaves; ++leaf) {
        writer.beginStructure("LEAF" + std::to_string(leaf));
        for (std::int32_t i = 0; i < kBoxesPerLeaf; ++i) {
            const std::int32_t x = (i % 10) * 30;
            const std::int32_t y = (i / 10) * 30;
            writer.boundary(1 + i % 4, 0, {{x, y}, {x + 20, y}, {x + 20, y + 20}, {x, y + 20}});
        }
        writer.endStructure();
    }
    writer.beginStructure("TOP");
    for (std::int64_t leaf = 0; leaf < leaves; ++leaf) {
        const tvtest::GdsPoint at{static_cast<std::int32_t>(leaf % 100) * 1000,
                                  static_cast<std::int32_t>(leaf / 100) * 1000};
        if (arrays) {
            writer.aref("LEAF" + std::to_string(leaf), 2, 2, at, {at.x + 2 * 400, at.y}, {at.x, at.y + 2 * 400});
        } else {
            writer.sref("LEAF" + std::to_string(leaf), at);
        }
    }
    writer.endStructure();
    return writer.finish();
}

struct Published {
    fs::path database;
    std::vector<std::string> sourceTables;
    std::int64_t rows = 0;
};

// The layout published once per run and size into the run's data root.
const Published& published(std::int64_t rows, bool arrays) {
    static std::map<std::pair<std::int64_t, bool>, Published> made;
    if (auto it = made.find({rows, arrays}); it != made.end()) return it->second;
    benchDataRoot();
    ::setenv("TARVELO_IMPORT_LOG_FILE", (benchDataRoot() / "import.log").c_str(), 0);
    const std::string name = std::string(arrays ? "arrays-" : "once-") + std::to_string(rows) + ".gds";
    const fs::path file = benchInputFile(name, [&] { return leavesPlacedBy(rows, arrays); });
    const tvtest::PublishedGds publication = tvtest::publishGds(file, "TOP");
    Published out;
    if (publication.published()) {
        out.database = publication.database;
        std::vector<GraphCatalogEntry> catalog;
        QString error;
        if (readGraphCatalogFromFile(QString::fromStdString(out.database.string()), catalog, error)) {
            for (const GraphCatalogEntry& entry : catalog) out.sourceTables.push_back(entry.tableName);
        }
        sqlite3* db = nullptr;
        sqlite3_stmt* count = nullptr;
        if (sqlite3_open_v2(out.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT count(*) FROM GDSShapeSources", -1, &count, nullptr) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW) {
            out.rows = sqlite3_column_int64(count, 0);
        }
        sqlite3_finalize(count);
        sqlite3_close(db);
    }
    return made[{rows, arrays}] = std::move(out);
}

void resetPeakMemory() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Right after resetPeakMemory the peak is what the process holds.
double peakMegabytes() { return static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6; }

// A later write time: the panel's answer for the file as it was is old.
void changeFile(const fs::path& file) { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1)); }

void BM_BatchDoseCheckOnTheGuiThread(benchmark::State& state, bool arrays) {
    const Published& layout = published(state.range(0), arrays);
    if (layout.database.empty()) {
        state.SkipWithError("not published");
        return;
    }
    const QString path = QString::fromStdString(layout.database.string());
    double gap = 0, checkMs = 0, peak = 0;
    std::size_t refused = 0;
    for (auto _ : state) {
        resetPeakMemory();
        const double before = peakMegabytes();
        GuiStallProbe probe;
        probe.start();
        std::map<std::string, QString> refusals;
        QString error;
        if (readDoseMirrorRefusals(path, layout.sourceTables, refusals, error) != DoseMirrorCheck::Read) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
        probe.stop();
        gap = probe.longestGapMs();
        checkMs = probe.elapsedMs();
        peak = peakMegabytes() - before;
        refused = refusals.size();
    }
    state.counters["gui_gap_ms"] = gap;
    state.counters["check_ms"] = checkMs;
    state.counters["peak_MB"] = peak;
    state.counters["rows"] = static_cast<double>(layout.rows);
    state.counters["refused_tables"] = static_cast<double>(refused);
}

void BM_BatchDoseCheckOnAWorker(benchmark::State& state, bool arrays) {
    const Published& layout = published(state.range(0), arrays);
    if (layout.database.empty()) {
        state.SkipWithError("not published");
        return;
    }
    DBIndexEntry entry;
    entry.sourceKind = "db";
    entry.sourcePath = layout.database.string();
    entry.sourceCellName = "TOP";
    entry.layer = 1;
    entry.coordinateUnitPm = 1000;
    ShapeDrawDialog tab(entry, nullptr, "dosecheck", "dosecheck", 0, nullptr);
    LayoutTabRegistry registry;
    registry.registerTab(&tab);
    SelectedProperty panel(&registry);
    GuiStallProbe::turnUntil([&] { return !panel.batchDoseCheckPending(); });
    double gap = 0, checkMs = 0, peak = 0;
    for (auto _ : state) {
        changeFile(layout.database);
        resetPeakMemory();
        const double before = peakMegabytes();
        GuiStallProbe probe;
        probe.start();
        const bool answered = GuiStallProbe::turnUntil([&] { return !panel.batchDoseCheckPending(); });
        probe.stop();
        if (!answered) {
            state.SkipWithError("no answer");
            return;
        }
        gap = probe.longestGapMs();
        checkMs = probe.elapsedMs();
        peak = peakMegabytes() - before;
    }
    state.counters["gui_gap_ms"] = gap;
    state.counters["check_ms"] = checkMs;
    state.counters["peak_MB"] = peak;
    state.counters["rows"] = static_cast<double>(layout.rows);
    registry.unregisterTab(&tab);
}

void sizes(benchmark::internal::Benchmark* b) {
    benchSizes(b, {2'000, 200'000, 1'000'000});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

}  // namespace

BENCHMARK_CAPTURE(BM_BatchDoseCheckOnTheGuiThread, arrays, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_BatchDoseCheckOnTheGuiThread, placed_once, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_BatchDoseCheckOnAWorker, arrays, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_BatchDoseCheckOnAWorker, placed_once, false)->Apply(sizes);

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
