// The cut measured against what its geometry alone costs, on one generated
// layer of rectangles, L shapes, 45-degree octagons and slanted
// quadrilaterals (0.6 to 1.8 um, one every 2 um, so the density is the same at
// every size) cut into 10 um sub fields:
//
// One-thread figures are CPU seconds of the process (the machine may be
// shared); the runner's figures are wall seconds.
//
//  - BM_CutLayer: one thread, one main field over the whole layer, the whole
//    conversion (passes, normalization, publication) against an in-memory
//    baseline on the same polygons: each one clipped to the sub-field cells it
//    covers and decomposed into triangles and quadrilaterals by the project's
//    own clip and decomposition code, no SQLite. Same fragment count. Also
//    the peak memory the cut adds over the loaded copy, against the bytes of
//    the layer's rows.
//  - BM_CutReverseTone: the reverse-tone cut against the normal-tone cut, and
//    the reverse cut's larger steps. Also its own geometry alone, by the
//    baseline's code: each cell over the pieces' bounds less its pieces,
//    decomposed, against the normal cut (baseline_ratio: about the least
//    ratio any reverse cut of these fragments could reach) and against the
//    reverse cut (rev_over_baseline). The fragment counts agree to a few
//    in a hundred thousand (50 of 1.57 million at 1e5): the baseline's
//    differences are the clipper's, the cut's are SpatiaLite's, and the two
//    do not always draw a cell's area alike.
//  - BM_CutGrid: the cut job runner on one pinned core, 2 x 2 and 3 x 3 main
//    fields against the 1 x 1 cut of the same layer, the tasks bound to the
//    source as the cutting dialog binds them.
//  - BM_CutThreadScaling: the 3 x 3 and 4 x 4 grids through the runner with
//    1, 2, 4, 6 and 8 threads, each run pinned to as many cores as it has
//    threads: the first of TARVELO_BENCH_CORES (a list such as "0-7" or
//    "2,3,5"), else of the cores this process may use (taskset). Where fewer
//    cores are there, cores_<n>thr says how many the run had. Tasks run
//    whole on one thread, so n threads can at best be tasks / rounds faster
//    (rounds = tasks / n rounded up): limit_<n>thr. TARVELO_BENCH_THREADS
//    (e.g. "1,8") picks the thread counts; 1 is always run.
//  - BM_CutMemory: the peak memory of bound cuts through the runner against
//    the bytes of the layer's rows, the 1 x 1 cut on one thread and the 3 x 3
//    grid on 1, 2 and 4 threads.
//
// The machine these run on may vary by a tenth to a third between runs a few
// seconds apart. So every ratio is taken in rounds, the figure and its
// baseline one after the other in each round, and the median of the rounds'
// ratios is reported (ratio, speedup_<n>thr) with their least and greatest,
// and the first round's (the process's first cut, cold set-up included):
// 5 rounds up to 1e5 polygons, 3 for the reverse-tone cut of 1e5, 1 above,
// 1 in a smoke run; TARVELO_BENCH_ROUNDS sets the count. Seconds are the
// rounds' medians.

#include <malloc.h>
#include <sched.h>
#include <time.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Converter/TarveloConverter.h"
#include "cutgeometry/SubFieldGrid.h"
#include "cutgeometry/TrapezoidDecomposition.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "platform/clipper/Clipper64.h"
#include "platform/os/Process.h"
#include "utils/Logger.h"
#include "utils/PolygonPaths.h"
#include "workflow/CutJobRunner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSub = 10'000'000;  // 10 um sub fields
constexpr std::int64_t kPitch = 2'000'000;  // one polygon every 2 um

// The passes log every page at INFO; standard output would time the terminal.
const int kQuietLog = Logger::instance().open("", static_cast<int>(LogLevel::WARN));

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

// How many rounds a ratio takes (see the top of this file).
int roundCount(int otherwise) {
    if (const char* set = std::getenv("TARVELO_BENCH_ROUNDS"); set != nullptr && std::atoi(set) > 0) return std::atoi(set);
    return benchSmokeRun() ? 1 : otherwise;
}

// The middle of the values; the lower middle of an even count, so that it is
// one of them.
double median(std::vector<double> values) {
    check(!values.empty(), "no rounds");
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

// The round whose ratio is the median: its steps are the ones reported.
std::size_t medianRound(const std::vector<double>& ratios) {
    return static_cast<std::size_t>(std::find(ratios.begin(), ratios.end(), median(ratios)) - ratios.begin());
}

// A ratio over rounds as counters: its median under the name, and the
// least, the greatest and the first round's beside it.
void roundCounters(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
    state.counters[name] = median(ratios);
    state.counters[name + "_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters[name + "_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters[name + "_first"] = ratios.front();
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The process's CPU seconds: one-thread figures are taken this way, so that
// other work on a shared machine does not count (thread scaling is wall time).
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::int64_t perSide(std::int64_t shapes) {
    return static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(shapes))));
}

// The layer's extent rounded up to whole sub fields.
std::int64_t layerSide(std::int64_t shapes) {
    const std::int64_t extent = perSide(shapes) * kPitch + kPitch;
    return (extent + kSub - 1) / kSub * kSub;
}

// A deterministic scatter: the i-th polygon, closed.
Path64 shape(std::int64_t i, std::int64_t side) {
    const std::int64_t x = (i % side) * kPitch + (i * 104729 % 400000);
    const std::int64_t y = (i / side) * kPitch + (i * 15485863 % 400000);
    const std::int64_t w = 600000 + (i * 7919 % 1200000);
    const std::int64_t h = 600000 + (i * 6271 % 1200000);
    Path64 ring;
    const auto at = [&](std::int64_t dx, std::int64_t dy) { ring.push_back({x + dx, y + dy}); };
    switch (i % 4) {
        case 0:  // rectangle
            at(0, 0), at(w, 0), at(w, h), at(0, h);
            break;
        case 1: {  // L shape
            const std::int64_t a = w / 3, b = h / 3;
            at(0, 0), at(w, 0), at(w, b), at(a, b), at(a, h), at(0, h);
            break;
        }
        case 2: {  // octagon with 45-degree corners
            const std::int64_t c = std::min(w, h) / 4;
            at(c, 0), at(w - c, 0), at(w, c), at(w, h - c), at(w - c, h), at(c, h), at(0, h - c), at(0, c);
            break;
        }
        default:  // slanted convex quadrilateral
            at(0, h / 5), at(w * 4 / 5, 0), at(w, h * 3 / 4), at(w / 7, h);
            break;
    }
    ring.push_back(ring.front());
    return ring;
}

std::string ringWkt(const Path64& ring) {
    std::string text = "POLYGON((";
    for (std::size_t k = 0; k < ring.size(); ++k) {
        if (k != 0) text += ',';
        text += std::to_string(ring[k].x) + " " + std::to_string(ring[k].y);
    }
    return text + "))";
}

struct Layer {
    fs::path root;        // data root; db/chip.db holds chip_L1
    std::int64_t side = 0;  // pm, square
    double rowBytes = 0;  // the table's pages in the file
};

const Layer& layer(std::int64_t shapes) {
    static BenchFolder folder;
    static std::map<std::int64_t, Layer> made;
    if (auto it = made.find(shapes); it != made.end()) return it->second;
    Layer out;
    out.root = folder.path() / ("layer-" + std::to_string(shapes));
    out.side = layerSide(shapes);
    fs::create_directories(out.root / "db");
    ScopedSpatialiteDb db;
    check(db.open((out.root / "db" / "chip.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
    check(createShapeTable(db.handle, "chip_L1") == 0, "createShapeTable");
    exec(db.handle, "BEGIN;");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db.handle, "INSERT INTO chip_L1(type,dose,geometry) VALUES('Polygon',?,GeomFromText(?,3857));",
                             -1, &insert, nullptr) == SQLITE_OK,
          "prepare");
    const std::int64_t side = perSide(shapes);
    for (std::int64_t i = 0; i < shapes; ++i) {
        const std::string text = ringWkt(shape(i, side));
        sqlite3_bind_double(insert, 1, 1.0 + static_cast<double>(i % 3));
        sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db.handle, "COMMIT;");
    sqlite3_stmt* bytes = nullptr;
    // dbstat is not built into every SQLite: the stored record sizes instead.
    if (sqlite3_prepare_v2(db.handle, "SELECT sum(pgsize) FROM dbstat WHERE name='chip_L1';", -1, &bytes, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(bytes);
        bytes = nullptr;
        sqlite3_prepare_v2(db.handle,
                           "SELECT sum(length(geometry)+length(type)+8*9+coalesce(length(extra),0)) FROM chip_L1;", -1,
                           &bytes, nullptr);
    }
    if (bytes != nullptr && sqlite3_step(bytes) == SQLITE_ROW) out.rowBytes = sqlite3_column_double(bytes, 0);
    sqlite3_finalize(bytes);
    check(db.close() == SQLITE_OK, "close");
    return made[shapes] = out;
}

CutParameters fieldParameters(const Layer& l, std::int64_t startX, std::int64_t startY, std::int64_t size, bool reverse) {
    CutParameters p;
    p.MainFieldStartX = startX;
    p.MainFieldStartY = startY;
    p.MainFieldWidth = size;
    p.MainFieldHeight = size;
    p.SubFieldWidth = kSub;
    p.SubFieldHeight = kSub;
    p.layer = 1;
    p.m_bReverseTone = reverse;
    (void)l;
    return p;
}

// One cell's area decomposed as the trapezoid pass does: its slabs, a
// slab's pieces that are not simple cut into columns, and those into the
// cells of their own coordinates. The fragment count.
std::int64_t areaFragments(const Paths64& area) {
    const auto simple = [](const Path64& closed) { return IsTriangle(closed) || IsQuadrilateral(closed); };
    std::int64_t fragments = 0;
    const std::vector<std::int64_t> xs = distinctXs(area);
    for (const auto& [y0, y1] : consecutivePairs(slabYs(area))) {
        const Path64 slab = {{xs.front(), y0}, {xs.front(), y1}, {xs.back(), y1}, {xs.back(), y0}, {xs.front(), y0}};
        for (const Path64& piece : clipPolygonToRectangle(slab, area)) {
            const Path64 closed = closedCopy(piece);
            if (closed.size() <= 1 || isDegenerateRing(closed)) continue;
            if (simple(closed)) {
                ++fragments;
                continue;
            }
            for (const Path64& strip : splitIntoColumns(piece)) {
                const Path64 column = closedCopy(strip);
                if (column.size() <= 1 || isDegenerateRing(column)) continue;
                if (simple(column)) {
                    ++fragments;
                    continue;
                }
                for (const Path64& cleaned : cleanPolygonPaths(splitIntoCells(strip))) {
                    const Path64 cellPiece = closedCopy(cleaned);
                    if (cellPiece.size() > 1 && !isDegenerateRing(cellPiece)) ++fragments;
                }
            }
        }
    }
    return fragments;
}

// The geometry of the cut alone: every polygon clipped to the cells it covers
// and each piece decomposed as the trapezoid pass does; the fragment count.
std::int64_t baselineFragments(const std::vector<Path64>& rings, const CutParameters& grid) {
    std::int64_t fragments = 0;
    for (const Path64& ring : rings) {
        for (const Path64& cell : subFieldCellsCovering(grid, Paths64{ring})) {
            const Paths64 area = clipPolygonToRectangle(cell, Paths64{ring});
            if (!area.empty()) fragments += areaFragments(area);
        }
    }
    return fragments;
}

// The reverse-tone cut's geometry alone: the polygons clipped to their cells
// as above, then every cell over the bounds of those pieces less the pieces
// in it, decomposed as above. The fragment count.
std::int64_t reverseBaselineFragments(const std::vector<Path64>& rings, const CutParameters& grid) {
    std::map<std::pair<std::int64_t, std::int64_t>, Paths64> piecesByCell;
    const auto corner = [](const Path64& cell) {
        std::pair<std::int64_t, std::int64_t> least{cell.front().x, cell.front().y};
        for (const Point64& p : cell) least = {std::min(least.first, p.x), std::min(least.second, p.y)};
        return least;
    };
    bool any = false;
    Point64 low{0, 0};
    Point64 high{0, 0};
    for (const Path64& ring : rings) {
        for (const Path64& cell : subFieldCellsCovering(grid, Paths64{ring})) {
            Paths64 area = clipPolygonToRectangle(cell, Paths64{ring});
            for (const Path64& piece : area) {
                for (const Point64& p : piece) {
                    low = any ? Point64{std::min(low.x, p.x), std::min(low.y, p.y)} : p;
                    high = any ? Point64{std::max(high.x, p.x), std::max(high.y, p.y)} : p;
                    any = true;
                }
            }
            Paths64& pieces = piecesByCell[corner(cell)];
            for (Path64& piece : area) pieces.push_back(std::move(piece));
        }
    }
    if (!any) return 0;
    std::int64_t fragments = 0;
    const Path64 bounds = {low, {high.x, low.y}, high, {low.x, high.y}, low};
    for (const Path64& cell : subFieldCellsCovering(grid, Paths64{bounds})) {
        // The adapter offers no difference; the pieces lie inside their cell,
        // so the exclusive or is the same.
        Clipper64 difference;
        difference.AddSubject({cell});
        if (auto it = piecesByCell.find(corner(cell)); it != piecesByCell.end()) difference.AddClip(it->second);
        Paths64 area;
        check(difference.Execute(ClipType::Xor, FillRule::NonZero, area), "difference");
        if (!area.empty()) fragments += areaFragments(area);
    }
    return fragments;
}

std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::int64_t countRows(sqlite3* db, const std::string& table) {
    sqlite3_stmt* count = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table + ";").c_str(), -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
        rows = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
    return rows;
}

// CPU seconds per converter step, from the progress reports: a step runs
// from its first report to the next step's; the last one to the end of the
// conversion (normalization and publication), closed by a report of step 18.
struct StepClock : ProgressCallback {
    std::map<std::uint32_t, double> seconds;
    double last = cpuSeconds();
    std::uint32_t current = 0;
    void progress(std::uint32_t step, double) override {
        if (step == current) return;
        const double now = cpuSeconds();
        seconds[current] += now - last;
        last = now;
        current = step;
    }
    void stage(std::uint32_t) override {}
    void message(const std::string&) override {}
};

struct CutRun {
    double seconds = 0;
    std::int64_t fragments = 0;
    std::uint64_t peakGrowth = 0;
    std::map<std::uint32_t, double> steps;
};

// One converter run over a single main field covering the layer.
CutRun convertLayer(const Layer& l, bool reverse) {
    tv::os::setExecutablePathOverride((l.root / "tarvelo").string());
    CutRun run;
    {
        TarveloShapes source("chip", "chip_L1", (l.root / "db" / "chip.db").string());
        check(source.store != nullptr, "source");
        const std::uint64_t before = residentBytes();
        resetPeak();
        const double start = cpuSeconds();
        StepClock clock;
        TarveloConverter converter;
        converter.setProgressCallback(&clock);
        converter.setParameters(fieldParameters(l, 0, 0, l.side, reverse));
        converter.setExportGrid(0, 0, 0, 0);
        const auto result = converter.convertWithCancelFlag(&source, "cut", std::make_shared<std::atomic<bool>>(false));
        clock.progress(18, 100.0);
        run.seconds = cpuSeconds() - start;
        run.steps = clock.seconds;
        check(result != nullptr && result->error == 0, "cut failed");
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        run.peakGrowth = peak > before ? peak - before : 0;
        run.fragments = countRows(source.store->connection, "cut");
    }
    tv::os::setExecutablePathOverride(std::nullopt);
    return run;
}

void BM_CutLayer(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    const Layer& l = layer(shapes);
    const std::int64_t side = perSide(shapes);
    std::vector<Path64> rings;
    rings.reserve(static_cast<std::size_t>(shapes));
    for (std::int64_t i = 0; i < shapes; ++i) rings.push_back(shape(i, side));
    const int count = roundCount(shapes <= 100'000 ? 5 : 1);
    std::vector<CutRun> runs;
    std::vector<double> projects;
    std::vector<double> baselines;
    std::vector<double> ratios;
    std::uint64_t peakGrowth = 0;
    for (auto _ : state) {
        for (int round = 0; round < count; ++round) {
            const CutRun& cut = runs.emplace_back(convertLayer(l, false));
            const double start = cpuSeconds();
            const std::int64_t expected = baselineFragments(rings, fieldParameters(l, 0, 0, l.side, false));
            baselines.push_back(cpuSeconds() - start);
            check(cut.fragments == expected, "fragment count " + std::to_string(cut.fragments) +
                                                 " differs from the baseline's " + std::to_string(expected));
            projects.push_back(cut.seconds);
            ratios.push_back(cut.seconds / baselines.back());
            peakGrowth = std::max(peakGrowth, cut.peakGrowth);
        }
    }
    const CutRun& run = runs[medianRound(ratios)];
    state.counters["rounds"] = count;
    state.counters["project_s"] = median(projects);
    state.counters["baseline_s"] = median(baselines);
    roundCounters(state, "ratio", ratios);
    state.counters["fragments"] = static_cast<double>(run.fragments);
    state.counters["layer_MB"] = l.rowBytes / 1e6;
    state.counters["peak_growth_MB"] = static_cast<double>(peakGrowth) / 1e6;
    state.counters["peak_per_layer"] = static_cast<double>(peakGrowth) / l.rowBytes;
    for (const auto& [step, seconds] : run.steps) {
        if (seconds >= 0.05 * run.seconds) state.counters["step" + std::to_string(step) + "_s"] = seconds;
    }
}

void BM_CutReverseTone(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    const Layer& l = layer(shapes);
    const int count = roundCount(shapes < 100'000 ? 5 : 3);
    std::int64_t normalFragments = 0;
    std::vector<CutRun> reverse;
    std::vector<double> normalSeconds;
    std::vector<double> reverseSeconds;
    std::vector<double> ratios;
    // The reverse cut's own geometry, without SQLite, against the normal
    // cut: the least ratio a reverse cut could reach.
    const std::int64_t side = perSide(shapes);
    std::vector<Path64> rings;
    for (std::int64_t i = 0; i < shapes; ++i) rings.push_back(shape(i, side));
    std::int64_t baselineFragments = 0;
    std::vector<double> baselineSeconds;
    std::vector<double> floors;
    std::vector<double> overBaseline;
    for (auto _ : state) {
        for (int round = 0; round < count; ++round) {
            const CutRun normal = convertLayer(l, false);
            const CutRun& reversed = reverse.emplace_back(convertLayer(l, true));
            const double start = cpuSeconds();
            baselineFragments = reverseBaselineFragments(rings, fieldParameters(l, 0, 0, l.side, true));
            baselineSeconds.push_back(cpuSeconds() - start);
            floors.push_back(baselineSeconds.back() / normal.seconds);
            overBaseline.push_back(reversed.seconds / baselineSeconds.back());
            normalFragments = normal.fragments;
            normalSeconds.push_back(normal.seconds);
            reverseSeconds.push_back(reversed.seconds);
            ratios.push_back(reversed.seconds / normal.seconds);
        }
    }
    const CutRun& run = reverse[medianRound(ratios)];
    state.counters["rounds"] = count;
    state.counters["normal_s"] = median(normalSeconds);
    state.counters["reverse_s"] = median(reverseSeconds);
    roundCounters(state, "ratio", ratios);
    state.counters["reverse_fragments"] = static_cast<double>(run.fragments);
    state.counters["normal_fragments"] = static_cast<double>(normalFragments);
    state.counters["rev_baseline_s"] = median(baselineSeconds);
    state.counters["rev_baseline_fragments"] = static_cast<double>(baselineFragments);
    roundCounters(state, "baseline_ratio", floors);
    roundCounters(state, "rev_over_baseline", overBaseline);
    // Where the difference lies: the reverse cut's larger steps (step 11
    // always; the last step's figure runs on to the end of the conversion),
    // in the median round.
    for (const auto& [step, seconds] : run.steps) {
        if (step == 11 || seconds >= 0.05 * run.seconds) state.counters["rev_step" + std::to_string(step) + "_s"] = seconds;
    }
}

// The numbers of a list such as "0-3,6", in order; empty when malformed.
std::vector<int> numberList(const char* text) {
    std::vector<int> numbers;
    const std::string list = text != nullptr ? text : "";
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, end - at);
        const std::size_t dash = item.find('-');
        try {
            const int first = std::stoi(item.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
            if (first < 0 || last < first || last >= CPU_SETSIZE) return {};
            for (int n = first; n <= last; ++n) numbers.push_back(n);
        } catch (const std::exception&) {
            return {};
        }
        at = end + 1;
    }
    return numbers;
}

// The cores the runner's runs may use, lowest first: TARVELO_BENCH_CORES, or
// else the cores this process may run on (taskset).
std::vector<int> allowedCores() {
    if (std::vector<int> listed = numberList(std::getenv("TARVELO_BENCH_CORES")); !listed.empty()) return listed;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
    }
    return cores;
}

// The cores this process may run on now, to be given back after a run.
cpu_set_t currentAffinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    check(sched_getaffinity(0, sizeof set, &set) == 0, "sched_getaffinity");
    return set;
}

// Runs the grid x grid cut through the runner with `threads` threads on the
// first min(threads, allowed) allowed cores: threads made while the calling
// thread is pinned inherit its cores.
struct GridRun {
    double wall = 0;
    double cpu = 0;
    // Resident bytes with the shared copy loaded, just before the runner
    // starts, and the peak while it ran.
    std::uint64_t before = 0;
    std::uint64_t peak = 0;
};

GridRun runGrid(const Layer& l, int grid, int threads, std::int64_t* fragments = nullptr) {
    const std::vector<int> allowed = allowedCores();
    check(!allowed.empty(), "sched_getaffinity");
    const int cores = std::min<int>(threads, static_cast<int>(allowed.size()));
    const cpu_set_t all = currentAffinity();
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int k = 0; k < cores; ++k) CPU_SET(allowed[static_cast<std::size_t>(k)], &pinned);

    tv::os::setExecutablePathOverride((l.root / "tarvelo").string());
    const std::int64_t field = (l.side / grid + kSub - 1) / kSub * kSub;
    std::vector<CutTask> tasks;
    for (int r = 0; r < grid; ++r) {
        for (int c = 0; c < grid; ++c) {
            CutTask task;
            task.sourceTable = "chip_L1";
            task.targetTable = "cut_" + std::to_string(grid) + "_" + std::to_string(r) + "_" + std::to_string(c);
            task.parameters = fieldParameters(l, c * field, r * field, field, false);
            task.mainRow = r;
            task.mainCol = c;
            task.chipSizeX = task.chipSizeY = field * grid;
            // Bound to the source as the cutting dialog binds every task.
            task.scopePresent = true;
            task.scope.databaseName = "chip";
            task.scope.cellName = "TOP";
            tasks.push_back(task);
        }
    }
    check(sched_setaffinity(0, sizeof pinned, &pinned) == 0, "sched_setaffinity");
    GridRun seconds;
    {
        // The copy stays loaded across the run so that only the cut is timed.
        TarveloShapes holder("chip", "chip_L1", (l.root / "db" / "chip.db").string());
        // What earlier runs freed goes back to the system first, so that it
        // neither hides this run's growth nor counts as its own.
        malloc_trim(0);
        seconds.before = residentBytes();
        resetPeak();
        const auto start = Clock::now();
        const double cpuStart = cpuSeconds();
        ConversionResult result;
        {
            CutJobRunner runner(tasks, nullptr, "chip", std::make_shared<std::atomic<bool>>(false),
                                static_cast<unsigned>(threads));
            result = runner.run();
        }
        seconds.wall = secondsSince(start);
        seconds.cpu = cpuSeconds() - cpuStart;
        seconds.peak = tv::os::memoryCounters().peakWorkingSetBytes;
        check(result.succeeded(), "grid cut failed");
        if (fragments != nullptr) {
            *fragments = 0;
            for (const CutTask& task : tasks) {
                sqlite3* published = nullptr;
                check(sqlite3_open_v2(cutResultDatabasePath("chip", task.targetTable).c_str(), &published,
                                      SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                      "published result");
                *fragments += countRows(published, task.targetTable);
                sqlite3_close(published);
            }
        }
    }
    sched_setaffinity(0, sizeof all, &all);
    tv::os::setExecutablePathOverride(std::nullopt);
    return seconds;
}

void BM_CutGrid(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    const Layer& l = layer(shapes);
    const int grid = static_cast<int>(state.range(1));
    const int count = roundCount(shapes <= 100'000 ? 5 : 1);
    std::vector<double> single;
    std::vector<double> gridded;
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int round = 0; round < count; ++round) {
            single.push_back(runGrid(l, 1, 1).cpu);
            gridded.push_back(runGrid(l, grid, 1).cpu);
            ratios.push_back(gridded.back() / single.back());
        }
    }
    state.counters["rounds"] = count;
    state.counters["grid_1x1_s"] = median(single);
    state.counters["grid_s"] = median(gridded);
    roundCounters(state, "ratio", ratios);
}

void BM_CutThreadScaling(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    const Layer& l = layer(shapes);
    const int grid = static_cast<int>(state.range(1));
    const int tasks = grid * grid;
    const int allowed = static_cast<int>(allowedCores().size());
    const int count = roundCount(5);
    std::vector<int> counts = numberList(std::getenv("TARVELO_BENCH_THREADS"));
    if (counts.empty()) counts = {1, 2, 4, 6, 8};
    std::vector<int> runs = {1};
    for (int threads : counts) {
        if (threads > 1 && std::find(runs.begin(), runs.end(), threads) == runs.end()) runs.push_back(threads);
    }
    std::map<int, std::vector<double>> seconds;
    std::map<int, std::vector<double>> cpu;
    std::map<int, std::vector<double>> speedups;
    std::map<int, std::int64_t> fragments;
    // The first cut of a process also pays for first-use set-up and a cold
    // file cache, which would flatter every later thread count.
    runGrid(l, grid, 1, nullptr);
    for (auto _ : state) {
        for (int round = 0; round < count; ++round) {
            for (int threads : runs) {
                const GridRun run = runGrid(l, grid, threads, &fragments[threads]);
                seconds[threads].push_back(run.wall);
                cpu[threads].push_back(run.cpu);
                speedups[threads].push_back(seconds[1].back() / run.wall);
                check(fragments[threads] == fragments[1], "fragment count depends on threads");
            }
        }
    }
    state.counters["rounds"] = count;
    for (int threads : runs) {
        const std::string n = std::to_string(threads) + "thr";
        const int rounds = (tasks + threads - 1) / threads;
        state.counters["s_" + n] = median(seconds[threads]);
        // CPU seconds of all threads: where they grow with the thread count
        // the threads contend; where they do not but the wall time stays,
        // the threads wait (on each other, the disk, or a busy machine).
        state.counters["cpu_s_" + n] = median(cpu[threads]);
        if (threads > 1) roundCounters(state, "speedup_" + n, speedups[threads]);
        state.counters["limit_" + n] = static_cast<double>(tasks) / rounds;
        state.counters["cores_" + n] = std::min(threads, allowed);
    }
}

// The peak memory of bound cuts through the runner (the way the cutting
// dialog runs them) against the bytes of the layer's rows: the 1 x 1 cut on
// one thread, and the 3 x 3 grid on 1, 2 and 4 threads. peak_MB is the
// process's peak resident set, the shared copy of the source included;
// growth is that peak less the resident set with the copy loaded before the
// run. CPU seconds of the 1 x 1 cut show what the method costs in time.
void BM_CutMemory(benchmark::State& state) {
    const Layer& l = layer(state.range(0));
    std::vector<std::pair<std::string, GridRun>> runs;
    std::int64_t single = 0;
    std::map<int, std::int64_t> fragments;
    for (auto _ : state) {
        runs.clear();
        runs.emplace_back("1x1_1thr", runGrid(l, 1, 1, &single));
        for (int threads : {1, 2, 4}) {
            runs.emplace_back("3x3_" + std::to_string(threads) + "thr", runGrid(l, 3, threads, &fragments[threads]));
        }
    }
    for (const auto& [threads, count] : fragments) check(count == fragments[1], "fragment count depends on threads");
    state.counters["fragments_1x1"] = static_cast<double>(single);
    state.counters["fragments_3x3"] = static_cast<double>(fragments[1]);
    state.counters["layer_MB"] = l.rowBytes / 1e6;
    state.counters["cpu_s_1x1"] = runs.front().second.cpu;
    state.counters["wall_s_1x1"] = runs.front().second.wall;
    for (const auto& [name, run] : runs) {
        const double growth = run.peak > run.before ? static_cast<double>(run.peak - run.before) : 0.0;
        state.counters["peak_MB_" + name] = static_cast<double>(run.peak) / 1e6;
        state.counters["growth_MB_" + name] = growth / 1e6;
        state.counters["growth_per_layer_" + name] = growth / l.rowBytes;
        state.counters["peak_per_layer_" + name] = static_cast<double>(run.peak) / l.rowBytes;
    }
}

void layerSizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes) {
    for (std::int64_t shapes : sizes) {
        b->Arg(shapes);
        if (benchSmokeRun()) break;
    }
    b->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(BM_CutLayer)->Apply([](auto* b) { layerSizes(b, {1000, 10'000, 100'000, 1'000'000}); });
BENCHMARK(BM_CutReverseTone)->Apply([](auto* b) { layerSizes(b, {1000, 10'000, 100'000}); });
BENCHMARK(BM_CutGrid)->Apply([](auto* b) {
    for (std::int64_t shapes : {1000, 100'000, 1'000'000}) {
        for (int grid : {2, 3}) b->Args({shapes, grid});
        if (benchSmokeRun()) break;
    }
    b->Iterations(1)->Unit(benchmark::kSecond);
});
BENCHMARK(BM_CutThreadScaling)->Apply([](auto* b) {
    // The smoke run keeps to the 3 x 3 grid of the smallest layer.
    for (std::int64_t shapes : {1000, 100'000}) {
        for (int grid : {3, 4}) {
            b->Args({shapes, grid});
            if (benchSmokeRun()) break;
        }
        if (benchSmokeRun()) break;
    }
    b->Iterations(1)->Unit(benchmark::kSecond);
});
BENCHMARK(BM_CutMemory)->Apply([](auto* b) { layerSizes(b, {1000, 100'000, 1'000'000}); });

}  // namespace

BENCHMARK_MAIN();
