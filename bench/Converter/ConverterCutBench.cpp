// A whole cut through the converter, as the cut job runs it, of a generated
// layer: rectangles, 45-degree octagons and slanted quadrilaterals spread over
// a grid of 20 x 20 sub fields for the smallest layer, 100 x 100 otherwise, in normal and reverse tone. Reports source
// rows and fragments per second, the share of every step (from the progress
// callback), of normalization plus publication, and the peak memory.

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
#include "Converter/TarveloConverter.h"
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
    tv::os::setExecutablePathOverride(std::nullopt);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t shapes : {300, 10000, 100000}) {
        for (const int reverse : {0, 1}) b->Args({shapes, reverse});
        if (benchSmokeRun()) break;
    }
    b->Unit(benchmark::kMillisecond);
    b->Iterations(1);
}

BENCHMARK(BM_ConverterCut)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
