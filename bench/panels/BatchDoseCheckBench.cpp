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
//
// - DotArray: one 0.5 um dot Cell placed at 1 um pitch, side x side times, by
//   one array ("aref", sides 150, 300, 600) or by single placements
//   ("srefs", sides 150, 300); every placement shares the dot's occurrence,
//   so the save refuses every row. Each size is imported (reader, native
//   layout, publication, as tv_gds_ingest does) and then checked, on the
//   same cores (pin the run, e.g. taskset -c 5). The check and a single-dot
//   dose save (refused) each run in a child process killed after
//   TARVELO_DOSE_CHECK_CAP_S seconds (600; 60 in the smoke run): capped 1
//   then, and their seconds read "more than the cap". Counters: import_s,
//   check_s, check_to_import (check_s / import_s), import_peak_MB and
//   check_peak_MB (peak resident memory above what the process held before
//   each), single_save_s, rows, refused_tables, the growth of check_s and
//   import_s from side 150 (16x the rows at 600), and the fallback counts of
//   the dose mirror's lookups (fallback_dose_mirror: rows searched on the
//   connection instead).
//   Full size by hand: taskset -c 5 bench_panels_batch_dose_check
//   --benchmark_filter=DotArray
// - GdsFile: the same for the GDS file TARVELO_DOSE_CHECK_GDS names (its
//   first top cell); skipped without it.

#include <QString>

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "utils/FallbackCounts.h"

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

// The first column of the statement's first row, read-only; 0 without one.
std::int64_t countOf(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    std::int64_t value = 0;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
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
        out.rows = countOf(out.database, "SELECT count(*) FROM GDSShapeSources");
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

// One 0.5 um dot Cell placed side x side times at 1 um pitch (database
// unit 1 nm): by one array, or by as many single placements.
std::string dotArray(std::int32_t side, bool oneArray) {
    tvtest::GdsTestWriter writer("DOTS");
    writer.beginStructure("DOT").boundary(1, 0, {{0, 0}, {500, 0}, {500, 500}, {0, 500}}).endStructure();
    writer.beginStructure("TOP");
    if (oneArray) {
        writer.aref("DOT", side, side, {0, 0}, {side * 1000, 0}, {0, side * 1000});
    } else {
        for (std::int32_t y = 0; y < side; ++y) {
            for (std::int32_t x = 0; x < side; ++x) writer.sref("DOT", {x * 1000, y * 1000});
        }
    }
    writer.endStructure();
    return writer.finish();
}

// What a child process measured; done false when it was killed at the cap.
struct ChildFigures {
    double seconds = 0;
    double peakMB = 0;
    double refused = 0;
    double fallbacks = 0;
    bool done = false;
};

double capSeconds() {
    if (const char* configured = std::getenv("TARVELO_DOSE_CHECK_CAP_S")) return std::atof(configured);
    return benchSmokeRun() ? 60.0 : 600.0;
}

std::uint64_t doseMirrorFallbacks() {
    const FallbackSnapshot now = fallbackSnapshot();
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < kFallbackKinds; ++i) {
        if (std::string(fallbackName(static_cast<Fallback>(i))).starts_with("dose_mirror")) count += now[i];
    }
    return count;
}

// Runs work in a child process (on the cores this one may use), with the
// peak memory reset before it; killed after the cap.
ChildFigures inChild(const std::function<ChildFigures()>& work) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        resetPeakMemory();
        const double before = peakMegabytes();
        const std::uint64_t fallbacks = doseMirrorFallbacks();
        const auto start = std::chrono::steady_clock::now();
        ChildFigures figures = work();
        figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures.peakMB = peakMegabytes() - before;
        figures.fallbacks = static_cast<double>(doseMirrorFallbacks() - fallbacks);
        figures.done = true;
        const ssize_t written = ::write(pipeEnds[1], &figures, sizeof figures);
        ::_exit(written == sizeof figures ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    ChildFigures figures;
    pollfd answer{pipeEnds[0], POLLIN, 0};
    const bool answered = child > 0 && ::poll(&answer, 1, static_cast<int>(capSeconds() * 1000)) > 0 &&
                          ::read(pipeEnds[0], &figures, sizeof figures) == sizeof figures;
    if (!answered) {
        if (child > 0) ::kill(child, SIGKILL);
        figures = ChildFigures{};
        figures.seconds = capSeconds();
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
    ::close(pipeEnds[0]);
    return figures;
}

// Imports file (root: its first top cell when empty), then checks every
// source table of the published database and saves a dose on its first row,
// and sets the counters; growthKey names the series whose first run the
// growth is measured from.
void importAndCheck(benchmark::State& state, const fs::path& file, const std::string& root, int growthKey) {
    double importSeconds = 0, importPeak = 0;
    fs::path database;
    std::string refused;
    for (auto _ : state) {
        resetPeakMemory();
        const double before = peakMegabytes();
        const auto start = std::chrono::steady_clock::now();
        {
            const tvtest::PublishedGds publication = tvtest::publishGds(file, root);
            if (publication.published()) database = publication.database;
            refused = publication.state.resultText;
        }
        importSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        importPeak = peakMegabytes() - before;
    }
    if (database.empty()) {
        state.SkipWithError(("not published: " + refused).c_str());
        return;
    }
    const QString path = QString::fromStdString(database.string());
    std::vector<std::string> tables;
    std::vector<GraphCatalogEntry> catalog;
    QString error;
    if (readGraphCatalogFromFile(path, catalog, error)) {
        for (const GraphCatalogEntry& entry : catalog) tables.push_back(entry.tableName);
    }
    const std::int64_t rows = countOf(database, "SELECT count(*) FROM GDSShapeSources");
    ShapeRowKey first{tables.empty() ? std::string() : tables.front(), 0};
    first.rowId = countOf(database, "SELECT min(id) FROM \"" + first.tableName + "\"");
    const ChildFigures check = inChild([&] {
        std::map<std::string, QString> refusals;
        QString checkError;
        ChildFigures figures;
        if (readDoseMirrorRefusals(path, tables, refusals, checkError) == DoseMirrorCheck::Read) {
            figures.refused = static_cast<double>(refusals.size());
        }
        return figures;
    });
    // A dose typed for one dot: a save of one row, which the mirror refuses.
    const ChildFigures single = inChild([&] {
        ShapePropertyEdit edit;
        {
            ScopedSpatialiteDb db;
            if (db.open(database.string(), SQLITE_OPEN_READONLY)) edit.baseline = readShapeProperties(db.handle, first, false);
        }
        edit.dose = 7;
        QString saveError;
        ChildFigures figures;
        figures.refused = saveShapeProperties(path, {edit}, {}, saveError) ? 0 : 1;
        return figures;
    });

    static std::map<int, std::pair<double, double>> atSmallest;  // by growthKey: check_s, import_s
    if (!atSmallest.contains(growthKey)) atSmallest[growthKey] = {check.seconds, importSeconds};
    const auto& [smallestCheck, smallestImport] = atSmallest[growthKey];
    state.counters["import_s"] = importSeconds;
    state.counters["import_peak_MB"] = importPeak;
    state.counters["check_s"] = check.seconds;
    state.counters["check_to_import"] = check.seconds / importSeconds;
    state.counters["check_peak_MB"] = check.peakMB;
    state.counters["capped"] = check.done ? 0 : 1;
    state.counters["single_save_s"] = single.seconds;
    state.counters["single_save_capped"] = single.done ? 0 : 1;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["refused_tables"] = check.refused;
    state.counters["check_growth"] = check.seconds / smallestCheck;
    state.counters["import_growth"] = importSeconds / smallestImport;
    state.counters["fallback_dose_mirror"] = check.fallbacks + single.fallbacks;
    fs::remove(database);
}

void BM_DotArray(benchmark::State& state, bool oneArray) {
    const auto side = static_cast<std::int32_t>(state.range(0));
    benchDataRoot();
    ::setenv("TARVELO_IMPORT_LOG_FILE", (benchDataRoot() / "import.log").c_str(), 0);
    const std::string name = std::string(oneArray ? "aref-" : "srefs-") + std::to_string(side) + ".gds";
    importAndCheck(state, benchInputFile(name, [&] { return dotArray(side, oneArray); }), "TOP", oneArray ? 1 : 0);
}

// The same on a file of one's own: TARVELO_DOSE_CHECK_GDS names it (its
// first top cell is published); skipped without.
void BM_GdsFile(benchmark::State& state) {
    const char* file = std::getenv("TARVELO_DOSE_CHECK_GDS");
    if (file == nullptr || !fs::exists(file)) {
        state.SkipWithError("TARVELO_DOSE_CHECK_GDS names no file");
        return;
    }
    benchDataRoot();
    ::setenv("TARVELO_IMPORT_LOG_FILE", (benchDataRoot() / "import.log").c_str(), 0);
    importAndCheck(state, file, {}, 2);
}

void dotSides(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sides) {
    benchSizes(b, sides);
    b->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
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
BENCHMARK_CAPTURE(BM_DotArray, aref, true)->Apply([](auto* b) { dotSides(b, {150, 300, 600}); });
BENCHMARK_CAPTURE(BM_DotArray, srefs, false)->Apply([](auto* b) { dotSides(b, {150, 300}); });
BENCHMARK(BM_GdsFile)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
