// The comparison of a cut of slanted shapes with its source, beside the cut
// itself and the baseline of both row sets held in memory and told apart by
// one symmetric difference (Xor) per dose in the integer clipper (whole-pm
// coordinates, so the baseline is cheaper than any exact measure).
//  - a generated layer of slanted quadrilaterals and triangles, each over a
//    few 1 um sub fields, at 1e4, 1e5 and 2e5 polygons;
//  - the real layer t166_au (layer 101, about 70,000 polygons, mostly slanted
//    edges) cut into 5 um sub fields with the default minimum; skipped when
//    the shared real test data is absent (found as the tests find it:
//    TARVELO_REAL_TESTDATA, else ../shared/testdata/real beside the checkout).
// Each row prints the cut's, the comparison's and the baseline's seconds,
// their ratios, the longest stretch without a progress step and without a
// question to the cancel function, the longest a cancel requested at a
// quarter, half and three quarters of the run took to return, and the
// process-wide fallback counts of the comparison (fallback_comparison_*).
// TARVELO_BENCH_COMPARE_ONLY set skips the cancelled runs and the baseline,
// for profiling the comparison alone.

#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Converter/TarveloConverter.h"
#include "RealGdsCut.h"
#include "RealGdsWorkspace.h"
#include "TestSupport.h"
#include "cutting/CutComparison.h"
#include "db/TvDBUtils.h"
#include "platform/clipper/Clipper64.h"
#include "platform/os/Process.h"
#include "utils/FallbackCounts.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of every thread of the process: on a shared machine the wall
// time of a step also holds the time others took the cores.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct QuietProgress : ProgressCallback {
    void progress(std::uint32_t, double) override {}
    void stage(std::uint32_t) override {}
    void message(const std::string&) override {}
};

// A layer to cut: its database, table and the cut's parameters.
struct CutInput {
    fs::path database;
    std::string databaseName;
    std::string table;
    CutParameters parameters;
    std::optional<CutSourceScope> scope;
};

struct CutTimes {
    double cutSeconds = 0;
    double compareSeconds = 0;
    double cutCpuSeconds = 0;
    double compareCpuSeconds = 0;
    double xorSeconds = 0;
    double longestGapSeconds = 0;
    int longestGapFromPercent = 0;  // the step the longest gap followed
    double longestCancelPollSeconds = 0;
    int longestCancelPollAtPercent = 0;  // the last step before the longest wait for a cancel question
    double cancelSeconds = 0;
    int cancelsMissed = 0;  // runs that ended before their cancel was requested
    std::int64_t fragments = 0;
    FallbackSnapshot fallbacksBefore{};
    FallbackSnapshot fallbacksAfter{};
};

// Every polygon ring of a table's rows per dose, rounded to whole pm.
std::map<double, Paths64> rowsInMemory(const fs::path& database, const std::string& table) {
    ScopedSpatialiteDb db;
    check(db.open(database.string(), SQLITE_OPEN_READONLY), "open " + database.string());
    sqlite3_stmt* rows = nullptr;
    const std::string sql = "SELECT dose,AsText(geometry) FROM " + table + " WHERE ST_Dimension(geometry)=2;";
    check(sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &rows, nullptr) == SQLITE_OK, sqlite3_errmsg(db.handle));
    std::map<double, Paths64> out;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        Paths64& paths = out[sqlite3_column_double(rows, 0)];
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
        Path64 ring;
        bool inRing = false;
        for (const char* p = text; *p != '\0';) {
            if (*p == '(') {
                ring.clear();
                inRing = true;
                ++p;
            } else if (*p == ')') {
                if (inRing && !ring.empty()) paths.push_back(ring);
                inRing = false;
                ++p;
            } else if (inRing && (*p == '-' || (*p >= '0' && *p <= '9'))) {
                char* end = nullptr;
                const double x = std::strtod(p, &end);
                const double y = std::strtod(end, &end);
                ring.push_back({std::llround(x), std::llround(y)});
                p = end;
            } else {
                ++p;
            }
        }
    }
    sqlite3_finalize(rows);
    return out;
}

CutTimes cutAndCompare(const CutInput& input) {
    CutTimes times;
    TarveloShapes source(input.databaseName, input.table, input.database.string());
    check(source.store != nullptr, "the source did not load");
    QuietProgress quiet;
    TarveloConverter converter;
    converter.setProgressCallback(&quiet);
    converter.setParameters(input.parameters);
    converter.setExportGrid(0, 0, 0, 0);
    if (input.scope) converter.setSourceScope(*input.scope);
    auto start = Clock::now();
    double cpuStart = cpuSeconds();
    const auto cut = converter.convertWithCancelFlag(&source, "cut", std::make_shared<std::atomic<bool>>(false));
    times.cutSeconds = since(start);
    times.cutCpuSeconds = cpuSeconds() - cpuStart;
    check(cut != nullptr && cut->error == 0, "cut failed");
    const std::string published = cutResultDatabasePath(input.databaseName, "cut");
    const CutComparisonContext context = loadCutComparisonContext(published, "cut");

    // The dialog passes a cancel function too, so the timed run asks one: it
    // never cancels, and tells how long the comparison went without asking.
    Clock::time_point lastStep = Clock::now();
    Clock::time_point lastPoll = lastStep;
    int lastPercent = 0;
    const CutComparisonProgress progress = [&](int percent) {
        if (since(lastStep) > times.longestGapSeconds) {
            times.longestGapSeconds = since(lastStep);
            times.longestGapFromPercent = lastPercent;
        }
        lastPercent = percent;
        lastStep = Clock::now();
    };
    const CutComparisonCancel polled = [&] {
        if (since(lastPoll) > times.longestCancelPollSeconds) {
            times.longestCancelPollSeconds = since(lastPoll);
            times.longestCancelPollAtPercent = lastPercent;
        }
        lastPoll = Clock::now();
        return false;
    };
    times.fallbacksBefore = fallbackSnapshot();
    start = lastStep = lastPoll = Clock::now();
    cpuStart = cpuSeconds();
    const CutComparisonResult compared = compareCutResult(context.sourceDatabasePath, context.sourceTable, published,
                                                          "cut", context, polled, progress);
    times.compareSeconds = since(start);
    times.compareCpuSeconds = cpuSeconds() - cpuStart;
    times.fallbacksAfter = fallbackSnapshot();
    if (since(lastStep) > times.longestGapSeconds) {
        times.longestGapSeconds = since(lastStep);
        times.longestGapFromPercent = lastPercent;
    }
    times.longestCancelPollSeconds = std::max(times.longestCancelPollSeconds, since(lastPoll));
    check(compared.ok, "comparison failed: " + compared.message);
    if (std::getenv("TARVELO_BENCH_COMPARE_ONLY") != nullptr) return times;

    // Cancelled at a quarter, half and three quarters of the timed run: the
    // longest time from the request to the return. A run that ends before
    // its request measures nothing and is counted as missed.
    for (const double at : {0.25, 0.5, 0.75}) {
        std::atomic<bool> cancel{false};
        std::atomic<std::int64_t> requestedAt{0};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(times.compareSeconds * at));
            requestedAt = Clock::now().time_since_epoch().count();
            cancel = true;
        });
        const CutComparisonResult cancelled = compareCutResult(
            context.sourceDatabasePath, context.sourceTable, published, "cut", context, [&] { return cancel.load(); });
        const auto returnedAt = Clock::now().time_since_epoch().count();
        canceller.join();
        if (cancelled.ok) {
            ++times.cancelsMissed;
            continue;
        }
        const double latency = std::chrono::duration<double>(Clock::duration(returnedAt - requestedAt)).count();
        times.cancelSeconds = std::max(times.cancelSeconds, latency);
    }

    const std::map<double, Paths64> sources = rowsInMemory(context.sourceDatabasePath, context.sourceTable);
    const std::map<double, Paths64> fragments = rowsInMemory(published, "cut");
    for (const auto& [dose, paths] : fragments) times.fragments += static_cast<std::int64_t>(paths.size());
    start = Clock::now();
    for (const auto& [dose, paths] : sources) {
        Clipper64 clipper;
        clipper.AddSubject(paths);
        if (const auto it = fragments.find(dose); it != fragments.end()) clipper.AddClip(it->second);
        Paths64 difference;
        check(clipper.Execute(ClipType::Xor, FillRule::NonZero, difference), "xor failed");
        benchmark::DoNotOptimize(difference.data());
    }
    times.xorSeconds = since(start);
    return times;
}

void report(benchmark::State& state, const CutTimes& t) {
    state.counters["cut_s"] = t.cutSeconds;
    state.counters["compare_s"] = t.compareSeconds;
    state.counters["xor_s"] = t.xorSeconds;
    state.counters["compare/cut"] = t.compareSeconds / t.cutSeconds;
    state.counters["cut_cpu_s"] = t.cutCpuSeconds;
    state.counters["compare_cpu_s"] = t.compareCpuSeconds;
    state.counters["compare/cut_cpu"] = t.compareCpuSeconds / t.cutCpuSeconds;
    state.counters["compare/xor"] = t.compareSeconds / t.xorSeconds;
    state.counters["longest_gap_s"] = t.longestGapSeconds;
    state.counters["longest_gap_from_pct"] = t.longestGapFromPercent;
    state.counters["longest_cancel_poll_s"] = t.longestCancelPollSeconds;
    state.counters["longest_cancel_poll_at_pct"] = t.longestCancelPollAtPercent;
    state.counters["cancel_s"] = t.cancelSeconds;
    state.counters["cancels_missed"] = t.cancelsMissed;
    state.counters["fragments"] = static_cast<double>(t.fragments);
    // The timed comparison's own counts, zeros included: a column of zeros
    // shows that the fast path held.
    for (std::size_t i = 0; i < kFallbackKinds; ++i) {
        const std::string name = fallbackName(static_cast<Fallback>(i));
        if (name.rfind("comparison_", 0) != 0) continue;
        state.counters["fallback_" + name] = static_cast<double>(t.fallbacksAfter[i] - t.fallbacksBefore[i]);
    }
}

// A well-mixed 64-bit value of i (splitmix64's finalizer): the places drawn
// from it do not repeat with any period of i.
std::uint64_t mixed(std::uint64_t i) {
    std::uint64_t z = i + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Polygon i of n: a slanted quadrilateral or triangle over up to three 1 um
// sub fields, at a pseudo-random place of a square work area. Both
// coordinates are drawn independently: deriving them from i by two fixed
// multipliers modulo the same count gave every polygon one of only cells - 3
// places, piling a hundred and more polygons on each, a layer no cut meets.
std::string slantedWkt(std::int64_t i, std::int64_t cells) {
    constexpr std::int64_t sub = 1'000'000;
    const auto span = static_cast<std::uint64_t>((cells - 3) * sub);
    const std::uint64_t h = mixed(static_cast<std::uint64_t>(i));
    const auto x = static_cast<std::int64_t>((h & 0xffffffffULL) * span >> 32);
    const auto y = static_cast<std::int64_t>((h >> 32) * span >> 32);
    const auto pt = [&](std::int64_t dx, std::int64_t dy) {
        return std::to_string(x + dx) + " " + std::to_string(y + dy);
    };
    if (i % 2 == 0) {
        return "POLYGON((" + pt(0, 0) + "," + pt(1900013, 210007) + "," + pt(1700021, 1500019) + "," +
               pt(100003, 1300011) + "," + pt(0, 0) + "))";
    }
    return "POLYGON((" + pt(0, 0) + "," + pt(2100017, 900001) + "," + pt(300007, 1700003) + "," + pt(0, 0) + "))";
}

void BM_CompareSlantedLayer(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    // About one polygon per 4 um^2, so that shapes overlap as on a real layer.
    std::int64_t cells = 20;
    while (cells * cells < 4 * shapes) cells += 10;
    static BenchFolder folder;
    const fs::path root = folder.path() / ("slanted-" + std::to_string(shapes));
    fs::create_directories(root / "db");
    tv::os::setExecutablePathOverride((root / "tarvelo").string());
    CutInput input;
    input.database = root / "db" / "chip.db";
    input.databaseName = "chip";
    input.table = "chip_L1";
    {
        ScopedSpatialiteDb db;
        check(db.open(input.database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
        check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
        check(createShapeTable(db.handle, input.table) == 0, "createShapeTable");
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_exec(db.handle, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
        check(sqlite3_prepare_v2(db.handle,
                                 ("INSERT INTO " + input.table +
                                  "(type,dose,geometry) VALUES('Polygon',?,GeomFromText(?,3857));")
                                     .c_str(),
                                 -1, &insert, nullptr) == SQLITE_OK,
              "prepare");
        for (std::int64_t i = 0; i < shapes; ++i) {
            const std::string wkt = slantedWkt(i, cells);
            sqlite3_bind_double(insert, 1, 1.0 + static_cast<double>(i % 2));
            sqlite3_bind_text(insert, 2, wkt.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(insert) == SQLITE_DONE, "insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        check(sqlite3_exec(db.handle, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    }
    input.parameters.MainFieldWidth = input.parameters.MainFieldHeight = cells * 1'000'000;
    input.parameters.SubFieldWidth = input.parameters.SubFieldHeight = 1'000'000;
    input.parameters.m_iSubFieldCountX = input.parameters.m_iSubFieldCountY = static_cast<std::int16_t>(cells);
    input.parameters.layer = 1;
    CutTimes times;
    for (auto _ : state) times = cutAndCompare(input);
    report(state, times);
    tv::os::setExecutablePathOverride(std::nullopt);
}
BENCHMARK(BM_CompareSlantedLayer)
    ->Apply([](auto* b) {
        benchSizes(b, {1000, 10'000, 100'000, 200'000});
        b->Iterations(1);
    })
    ->Unit(benchmark::kSecond);

// t166_au's layer 101 over its whole extent in 5 um sub fields.
void BM_CompareRealSlantedCut(benchmark::State& state) {
    if (!tvtest::realTestDataAvailable() || benchSmokeRun()) {
        state.SkipWithError("no real test data (or a smoke run)");
        for (auto _ : state) {
        }
        return;
    }
    tvtest::RealGdsWorkspace workspace;
    const auto gds = workspace.publish("t166_au.gds");
    check(gds.has_value() && gds->layers.count(101) == 1, "t166_au did not publish layer 101");
    const tvtest::LayerExtent extent = tvtest::layerExtent(*gds, 101);
    constexpr std::int64_t sub = 5'000'000;
    CutInput input;
    input.database = gds->database;
    input.databaseName = gds->name;
    input.table = gds->layers.at(101);
    input.scope = CutSourceScope{gds->name, 1, gds->topCell, {}};
    CutParameters& p = input.parameters;
    p.MainFieldStartX = extent.minX;
    p.MainFieldStartY = extent.minY;
    p.SubFieldWidth = p.SubFieldHeight = sub;
    p.m_iSubFieldCountX = static_cast<std::int16_t>((extent.maxX - extent.minX) / sub + 1);
    p.m_iSubFieldCountY = static_cast<std::int16_t>((extent.maxY - extent.minY) / sub + 1);
    p.MainFieldWidth = sub * p.m_iSubFieldCountX;
    p.MainFieldHeight = sub * p.m_iSubFieldCountY;
    p.layer = 101;
    CutTimes times;
    for (auto _ : state) times = cutAndCompare(input);
    report(state, times);
}
BENCHMARK(BM_CompareRealSlantedCut)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
