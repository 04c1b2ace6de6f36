// A whole cut through the converter, as the cut job runs it, of a generated
// layer: rectangles, 45-degree octagons and slanted quadrilaterals spread over
// a grid of 20 x 20 sub fields for the smallest layer, 100 x 100 otherwise, in normal and reverse tone, reverse
// tone also by the reference pass step 11 is held to (third argument 1; step
// 13 then clips every slab, as before either was sped up). Reports source
// rows and fragments per second, the share of every step (from the progress
// callback), of normalization plus publication, the peak memory, the sub
// fields step 11 left to the reference and the slabs step 13 clipped.
//
// Then the real layer t166_au (layer 101, about 70,000 overlapping polygons,
// mostly slanted edges) in 100 um sub fields, normal and reverse tone, over
// typed ranges from the layer's lower left corner of 1/16 (a quarter each
// way), 1/8, 1/4 and 1/2 of its extent and over the whole range the dialog
// proposes (the extent and one picometre beyond): the growth with the area.
// The reference pass runs on 1/16 and 1/8 only (it takes minutes there);
// reverse tone with every slab of step 13 clipped on every range. A smoke run
// takes 1/16 in normal tone and by the fast pass; without the real test data
// the benchmark is skipped.
//
// Then dense arrays of square dots, as pillars in negative resist are drawn:
// a GDSII file of one dot cell placed by one array (150 x 150, 300 x 300 and
// 600 x 600 dots of 0.5 um at 1 um pitch, 400 x 400 of 0.25 um at 0.5 um),
// imported and cut on the range the dialog proposes with 100 um sub fields,
// normal tone, reverse tone and reverse tone with every slab of step 13
// clipped. A sub field less its dots is one area of thousands of holes. A
// smoke run takes the smallest array in both tones.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "GdsTestWriter.h"
#include "RealGdsCut.h"
#include "RealGdsWorkspace.h"
#include "TestSupport.h"
#include "Converter/TarveloConverter.h"
#include "cutgeometry/SlabClip.h"
#include "cutgeometry/SubFieldGrid.h"
#include "db/ReverseTonePass.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSub = 1000000;  // 1 um sub fields

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    check(code == SQLITE_OK, sql.substr(0, 80) + ": " + text);
}

// Sub fields per side of the work area.
std::int64_t cellsFor(std::int64_t shapes) { return shapes <= 300 ? 20 : 100; }

std::string shapeWkt(std::int64_t i, std::int64_t kCells) {
    // Each shape sits at a pseudo-random place and spans up to three sub fields.
    const std::int64_t x = (i * 7919 % (kCells - 3)) * kSub + (i * 104729 % kSub);
    const std::int64_t y = (i * 6271 % (kCells - 3)) * kSub + (i * 15485863 % kSub);
    const auto pt = [&](std::int64_t dx, std::int64_t dy) { return std::to_string(x + dx) + " " + std::to_string(y + dy); };
    switch (i % 3) {
        case 0:
            return "POLYGON((" + pt(0, 0) + "," + pt(2300000, 0) + "," + pt(2300000, 700000) + "," + pt(0, 700000) + "," +
                   pt(0, 0) + "))";
        case 1:
            return "POLYGON((" + pt(400000, 0) + "," + pt(1200000, 0) + "," + pt(1600000, 400000) + "," +
                   pt(1600000, 1200000) + "," + pt(1200000, 1600000) + "," + pt(400000, 1600000) + "," +
                   pt(0, 1200000) + "," + pt(0, 400000) + "," + pt(400000, 0) + "))";
        default:
            return "POLYGON((" + pt(0, 0) + "," + pt(1900013, 210007) + "," + pt(1700021, 1500019) + "," +
                   pt(100003, 1300011) + "," + pt(0, 0) + "))";
    }
}

// A workspace of its own per size whose db/chip.db holds chip_L1.
fs::path workspace(std::int64_t shapes) {
    static BenchFolder folder;
    static std::map<std::int64_t, fs::path> made;
    if (auto it = made.find(shapes); it != made.end()) return it->second;
    const fs::path root = folder.path() / ("cut-" + std::to_string(shapes));
    fs::create_directories(root / "db");
    ScopedSpatialiteDb db;
    check(db.open((root / "db" / "chip.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
    check(createShapeTable(db.handle, "chip_L1") == 0, "createShapeTable");
    exec(db.handle, "BEGIN;");
    for (std::int64_t i = 0; i < shapes; ++i) {
        exec(db.handle, "INSERT INTO chip_L1(type,dose,geometry) VALUES('Polygon',1.0,GeomFromText('" + shapeWkt(i, cellsFor(shapes)) +
                            "',3857));");
    }
    exec(db.handle, "COMMIT;");
    check(db.close() == SQLITE_OK, "close");
    return made[shapes] = root;
}

struct StepClock : ProgressCallback {
    std::map<std::uint32_t, double> seconds;  // per step that ended
    Clock::time_point last = Clock::now();
    std::uint32_t current = 0;
    void progress(std::uint32_t step, double) override {
        if (step == current) return;
        const auto now = Clock::now();
        seconds[current] += std::chrono::duration<double>(now - last).count();
        last = now;
        current = step;
    }
    void stage(std::uint32_t) override {}
    void message(const std::string&) override {}
};

void BM_ConverterCut(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    const bool reverse = state.range(1) != 0;
    const bool reference = state.range(2) != 0;
    const fs::path root = workspace(shapes);
    tv::os::setExecutablePathOverride((root / "tarvelo").string());
    TarveloShapes source("chip", "chip_L1", (root / "db" / "chip.db").string());
    check(source.store != nullptr, "source");
    CutParameters parameters;
    parameters.MainFieldWidth = cellsFor(shapes) * kSub;
    parameters.MainFieldHeight = cellsFor(shapes) * kSub;
    parameters.SubFieldWidth = kSub;
    parameters.SubFieldHeight = kSub;
    parameters.layer = 1;
    parameters.m_bReverseTone = reverse;

    std::ofstream("/proc/self/clear_refs") << "5";
    setReverseToneReference(reference);
    setSlabSweep(!reference);
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    StepClock clock;
    std::int64_t fragments = 0;
    for (auto _ : state) {
        clock = StepClock{};
        TarveloConverter converter;
        converter.setProgressCallback(&clock);
        converter.setParameters(parameters);
        converter.setExportGrid(0, 0, 0, 0);
        const auto result = converter.convertWithCancelFlag(&source, "cut", std::make_shared<std::atomic<bool>>(false));
        check(result != nullptr && result->error == 0, "cut failed");
        // The time from the last step to the return: normalization and publication.
        clock.progress(18, 100.0);
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(source.store->connection, "SELECT count(*) FROM cut;", -1, &count, nullptr);
        if (sqlite3_step(count) == SQLITE_ROW) fragments = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
    }
    for (const auto& [step, s] : clock.seconds) {
        const std::string name = step == 17 ? "normalize+publish" : "step" + std::to_string(step);
        state.counters[name + "_s"] = s;
    }
    state.counters["fragments"] = static_cast<double>(fragments);
    state.counters["source_rows/s"] = benchmark::Counter(static_cast<double>(shapes), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["fragments/s"] =
        benchmark::Counter(static_cast<double>(fragments), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
    setFallbackCounters(state, fallbacks, "reverse_cell");
    setFallbackCounters(state, fallbacks, "trapezoid_slab");
    setReverseToneReference(false);
    setSlabSweep(true);
    tv::os::setExecutablePathOverride(std::nullopt);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t shapes : {300, 10000, 100000}) {
        for (const auto& [reverse, reference] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}}) {
            b->Args({shapes, reverse, reference});
        }
        if (benchSmokeRun()) break;
    }
    b->Unit(benchmark::kMillisecond);
    b->Iterations(1);
}

BENCHMARK(BM_ConverterCut)->Apply(sizes);

// The data root every imported file of this benchmark is published into
// (one for the process: the cuts write beside the databases).
tvtest::RealGdsWorkspace& importedWorkspace() {
    static tvtest::RealGdsWorkspace workspace;
    return workspace;
}

// A cut of a published layer as the cut job runs it, with the figures every
// run reports: the steps' seconds, fragments, peak memory and fallbacks.
// mode: 0 normal tone, 1 reverse, 2 reverse by the reference pass with every
// slab clipped, 3 reverse with every slab clipped.
void cutPublishedLayer(benchmark::State& state, const tvtest::PublishedRealGds& gds, std::int32_t layer,
                       CutParameters p, int mode) {
    p.m_bReverseTone = mode != 0;
    setReverseToneReference(mode == 2);
    setSlabSweep(mode < 2);
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    StepClock clock;
    std::uint64_t peak = 0;
    std::int64_t fragments = 0;
    for (auto _ : state) {
        TarveloShapes source(gds.name, gds.layers.at(layer), gds.database.string());
        check(source.store != nullptr, "source");
        std::ofstream("/proc/self/clear_refs") << "5";
        clock = StepClock{};
        TarveloConverter converter;
        converter.setProgressCallback(&clock);
        converter.setParameters(p);
        converter.setExportGrid(0, 0, 0, 0);
        converter.setSourceScope(CutSourceScope{gds.name, 1, gds.topCell, {}});
        const auto result = converter.convertWithCancelFlag(&source, "cut", std::make_shared<std::atomic<bool>>(false));
        check(result != nullptr && result->error == 0, "cut failed");
        clock.progress(18, 100.0);
        peak = tv::os::memoryCounters().peakWorkingSetBytes;
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(source.store->connection, "SELECT count(*) FROM cut;", -1, &count, nullptr);
        if (sqlite3_step(count) == SQLITE_ROW) fragments = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
    }
    for (const auto& [step, s] : clock.seconds) {
        state.counters[(step == 17 ? std::string("normalize+publish") : "step" + std::to_string(step)) + "_s"] = s;
    }
    state.counters["fragments"] = static_cast<double>(fragments);
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    setFallbackCounters(state, fallbacks, "reverse_cell");
    setFallbackCounters(state, fallbacks, "trapezoid_slab");
    setReverseToneReference(false);
    setSlabSweep(true);
}

// The share of the layer's extent a run covers, by its first argument.
struct RealRange {
    const char* name;
    int quartersX;  // of the extent's width; 4 with proposed: the whole proposed range
    int quartersY;
    bool proposed;
};
const RealRange kRealRanges[] = {
    {"1/16", 1, 1, false}, {"1/8", 1, 2, false}, {"1/4", 2, 2, false}, {"1/2", 2, 4, false}, {"whole", 4, 4, true}};

void BM_RealLayerCut(benchmark::State& state) {
    const RealRange& range = kRealRanges[state.range(0)];
    // 0 normal, 1 reverse, 2 reverse by the reference with every slab
    // clipped (the cut before either pass was sped up), 3 reverse with every
    // slab clipped
    const int mode = static_cast<int>(state.range(1));
    if (!tvtest::realTestDataAvailable()) {
        state.SkipWithError("no real test data");
        for (auto _ : state) {
        }
        return;
    }
    static const std::optional<tvtest::PublishedRealGds> gds = importedWorkspace().publish("t166_au.gds");
    check(gds.has_value() && gds->layers.count(101) == 1, "t166_au did not publish layer 101");
    static const tvtest::LayerExtent extent = tvtest::layerExtent(*gds, 101);
    CutParameters p = tvtest::proposedRange(extent, 101, false);
    if (!range.proposed) {
        p.MainFieldWidth = (extent.maxX - extent.minX) * range.quartersX / 4;
        p.MainFieldHeight = (extent.maxY - extent.minY) * range.quartersY / 4;
        p.emptyLastPmX = p.emptyLastPmY = false;
        p.m_iSubFieldCountX = static_cast<std::int16_t>(subFieldColumns(p));
        p.m_iSubFieldCountY = static_cast<std::int16_t>(subFieldRows(p));
    }
    const char* modes[] = {" normal", " reverse", " reverse, reference", " reverse, every slab clipped"};
    state.SetLabel(std::string(range.name) + modes[mode]);
    cutPublishedLayer(state, *gds, 101, p, mode);
}

void realSizes(benchmark::internal::Benchmark* b) {
    for (int range = 0; range < 5; ++range) {
        for (int mode = 0; mode < 4; ++mode) {
            if (mode == 2 && (range > 1 || benchSmokeRun())) continue;
            if (mode == 3 && benchSmokeRun()) continue;
            b->Args({range, mode});
        }
        if (benchSmokeRun()) break;
    }
    b->Unit(benchmark::kMillisecond);
    b->Iterations(1);
}

BENCHMARK(BM_RealLayerCut)->Apply(realSizes);

struct DotArray {
    const char* name;
    int side;          // dots per row and per column
    std::int32_t dot;  // nm
    std::int32_t pitch;
};
const DotArray kDotArrays[] = {{"150 x 150, 0.5 um at 1 um", 150, 500, 1000},
                               {"300 x 300, 0.5 um at 1 um", 300, 500, 1000},
                               {"600 x 600, 0.5 um at 1 um", 600, 500, 1000},
                               {"400 x 400, 0.25 um at 0.5 um", 400, 250, 500}};

// The array's GDSII file (1 nm units: a square dot cell on layer 1, placed
// by one array in the top cell) imported once per process.
const tvtest::PublishedRealGds& importedDotArray(int index) {
    static std::map<int, tvtest::PublishedRealGds> imported;
    if (auto it = imported.find(index); it != imported.end()) return it->second;
    const DotArray& a = kDotArrays[index];
    tvtest::GdsTestWriter gds;
    gds.beginStructure("DOT").boundary(1, 0, {{0, 0}, {a.dot, 0}, {a.dot, a.dot}, {0, a.dot}}).endStructure();
    gds.beginStructure("TOP")
        .aref("DOT", a.side, a.side, {0, 0}, {a.side * a.pitch, 0}, {0, a.side * a.pitch})
        .endStructure();
    const fs::path file = importedWorkspace().root() / ("dots_" + std::to_string(index) + ".gds");
    tvtest::writeGdsFile(file, gds.finish());
    std::optional<tvtest::PublishedRealGds> published = importedWorkspace().publishFile(file);
    check(published.has_value() && published->layers.count(1) == 1, "the dot array did not publish layer 1");
    return imported[index] = std::move(*published);
}

void BM_DotArrayCut(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const DotArray& a = kDotArrays[index];
    const tvtest::PublishedRealGds& gds = importedDotArray(index);
    static std::map<int, tvtest::LayerExtent> extents;
    if (extents.count(index) == 0) extents[index] = tvtest::layerExtent(gds, 1);
    const char* modes[] = {" normal", " reverse", "", " reverse, every slab clipped"};
    state.SetLabel(std::string(a.name) + modes[mode]);
    state.counters["dots"] = static_cast<double>(a.side) * a.side;
    cutPublishedLayer(state, gds, 1, tvtest::proposedRange(extents[index], 1, false), mode);
}

void dotArraySizes(benchmark::internal::Benchmark* b) {
    for (int index = 0; index < 4; ++index) {
        for (const int mode : {0, 1, 3}) {
            if (mode == 3 && benchSmokeRun()) continue;
            b->Args({index, mode});
        }
        if (benchSmokeRun()) break;
    }
    b->Unit(benchmark::kMillisecond);
    b->Iterations(1);
}

BENCHMARK(BM_DotArrayCut)->Apply(dotArraySizes);

}  // namespace

BENCHMARK_MAIN();
