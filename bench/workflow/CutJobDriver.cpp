// tv_cutjob [DB SET] [--shapes N] [--grid X Y] [--scoped] [--threads N]
//
// Cuts every layer table SET_Layer_<n> of the database file DB as one request
// through the cut job runner, over the layers' common extent split into 100 x
// 100 sub fields (per main field with --grid), and prints:
//   - the runner's wall time and its thread count;
//   - the converters' own time: the same tasks cut one after another by a
//     bare converter on this thread, as the runner's job does it;
//   - the runner's overhead: wall time minus the converters' time (negative
//     when the tasks overlapped), and the speed-up converters / wall;
//   - the peak resident memory of the runner's run.
// Without DB it generates SET "chip" with 4 layers of N polygons (default
// 50000; 500 under TARVELO_BENCH_SMOKE) into a temporary workspace. Results go
// to the "db" folder of a temporary data root, never beside DB.

#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Converter/TarveloConverter.h"
#include "db/TvDBMemory.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"
#include "utils/DataPaths.h"
#include "workflow/CutJobRunner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSub = 1000000;  // 1 um
constexpr std::int64_t kCells = 100;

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

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the whole process (every thread), in ms.
double cpuMs() { return static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC; }

struct NoProgress : ProgressCallback {
    void progress(std::uint32_t, double) override {}
    void stage(std::uint32_t) override {}
    void message(const std::string&) override {}
};

// Rectangles and L shapes, each across up to three sub fields.
std::string shapeWkt(std::int64_t i, std::int64_t layer) {
    const std::int64_t x = ((i * 7919 + layer * 131) % (kCells - 3)) * kSub + (i * 104729 % kSub);
    const std::int64_t y = ((i * 6271 + layer * 37) % (kCells - 3)) * kSub + (i * 15485863 % kSub);
    const auto pt = [&](std::int64_t dx, std::int64_t dy) {
        return std::to_string(x + dx) + " " + std::to_string(y + dy);
    };
    if (i % 2 == 0) {
        return "POLYGON((" + pt(0, 0) + "," + pt(2300000, 0) + "," + pt(2300000, 700000) + "," + pt(0, 700000) + "," +
               pt(0, 0) + "))";
    }
    return "POLYGON((" + pt(0, 0) + "," + pt(1500000, 0) + "," + pt(1500000, 400000) + "," + pt(400000, 400000) + "," +
           pt(400000, 1800000) + "," + pt(0, 1800000) + "," + pt(0, 0) + "))";
}

void generate(const fs::path& file, std::int64_t shapes) {
    fs::create_directories(file.parent_path());
    ScopedSpatialiteDb db;
    check(db.open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
    for (std::int64_t layer = 1; layer <= 4; ++layer) {
        const std::string table = "chip_Layer_" + std::to_string(layer);
        check(createShapeTable(db.handle, table) == 0, "createShapeTable");
        exec(db.handle, "BEGIN;");
        sqlite3_stmt* insert = nullptr;
        const std::string sql = "INSERT INTO " + table + "(type,dose,geometry) VALUES('Polygon',1.0,GeomFromText(?,3857));";
        check(sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &insert, nullptr) == SQLITE_OK, "prepare insert");
        for (std::int64_t i = 0; i < shapes; ++i) {
            const std::string wkt = shapeWkt(i, layer);
            sqlite3_bind_text(insert, 1, wkt.c_str(), static_cast<int>(wkt.size()), SQLITE_TRANSIENT);
            check(sqlite3_step(insert) == SQLITE_DONE, "insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec(db.handle, "COMMIT;");
    }
    check(db.close() == SQLITE_OK, "close");
}

struct Extent {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The layer numbers of SET's tables and their common extent.
std::vector<std::int64_t> layersOf(const fs::path& file, const std::string& set, Extent& extent) {
    ScopedSpatialiteDb db;
    check(db.open(file.string(), SQLITE_OPEN_READONLY), "open " + file.string());
    sqlite3_stmt* names = nullptr;
    check(sqlite3_prepare_v2(db.handle, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", -1, &names,
                             nullptr) == SQLITE_OK,
          "list tables");
    std::vector<std::int64_t> layers;
    const std::string prefix = set + "_Layer_";
    while (sqlite3_step(names) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(names, 0));
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string number = name.substr(prefix.size());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        layers.push_back(std::stoll(number));
    }
    sqlite3_finalize(names);
    check(!layers.empty(), "no table " + prefix + "<n> in " + file.string());
    bool first = true;
    for (std::int64_t layer : layers) {
        sqlite3_stmt* bounds = nullptr;
        const std::string sql = "SELECT min(MbrMinX(geometry)),min(MbrMinY(geometry)),max(MbrMaxX(geometry)),"
                                "max(MbrMaxY(geometry)) FROM " + prefix + std::to_string(layer) + ";";
        check(sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &bounds, nullptr) == SQLITE_OK, "bounds");
        if (sqlite3_step(bounds) == SQLITE_ROW && sqlite3_column_type(bounds, 0) != SQLITE_NULL) {
            const Extent e{sqlite3_column_int64(bounds, 0), sqlite3_column_int64(bounds, 1),
                           sqlite3_column_int64(bounds, 2) + 1, sqlite3_column_int64(bounds, 3) + 1};
            extent = first ? e
                           : Extent{std::min(extent.x0, e.x0), std::min(extent.y0, e.y0), std::max(extent.x1, e.x1),
                                    std::max(extent.y1, e.y1)};
            first = false;
        }
        sqlite3_finalize(bounds);
    }
    check(!first, "every layer is empty");
    return layers;
}

// The tasks the dialog builds: per layer one task, or one per main field of
// the grid (columns outer, rows inner).
std::vector<CutTask> buildTasks(const std::vector<std::int64_t>& layers, const std::string& set,
                                const std::string& databaseName, const fs::path& file, const Extent& extent, int gridX,
                                int gridY, bool scoped, const std::string& cell) {
    std::vector<CutTask> tasks;
    const std::int64_t width = extent.x1 - extent.x0, height = extent.y1 - extent.y0;
    for (std::int64_t layer : layers) {
        for (int c = 0; c < gridX; ++c) {
            for (int r = 0; r < gridY; ++r) {
                CutTask t;
                t.sourceTable = set + "_Layer_" + std::to_string(layer);
                const std::int64_t x0 = extent.x0 + c * width / gridX, x1 = extent.x0 + (c + 1) * width / gridX;
                const std::int64_t y0 = extent.y0 + r * height / gridY, y1 = extent.y0 + (r + 1) * height / gridY;
                t.parameters.MainFieldStartX = x0;
                t.parameters.MainFieldStartY = y0;
                t.parameters.MainFieldWidth = x1 - x0;
                t.parameters.MainFieldHeight = y1 - y0;
                t.parameters.SubFieldWidth = std::max<std::int64_t>(1, (x1 - x0) / kCells);
                t.parameters.SubFieldHeight = std::max<std::int64_t>(1, (y1 - y0) / kCells);
                t.parameters.m_iMainFieldCountX = static_cast<std::int16_t>(gridX);
                t.parameters.m_iMainFieldCountY = static_cast<std::int16_t>(gridY);
                t.parameters.m_iSubFieldCountX = kCells;
                t.parameters.m_iSubFieldCountY = kCells;
                t.parameters.layer = layer;
                t.targetTable = gridX == 1 && gridY == 1
                                    ? "Cut_" + set + "LLayer" + std::to_string(layer)
                                    : set + "L" + std::to_string(layer) + "R" + std::to_string(r) + "C" + std::to_string(c);
                t.mainRow = r;
                t.mainCol = c;
                t.chipSizeX = width;
                t.chipSizeY = height;
                t.layerSetName = set;
                t.databaseName = databaseName;
                t.databasePath = file.string();
                if (scoped) {
                    t.scopePresent = true;
                    t.scope.databaseName = databaseName;
                    t.scope.importedGds = 0;
                    t.scope.cellName = cell;
                }
                tasks.push_back(t);
            }
        }
    }
    return tasks;
}

unsigned affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

int runDriver(int argc, char** argv) {
    std::vector<std::string> positional;
    std::optional<std::int64_t> shapes;
    int gridX = 1, gridY = 1;
    bool scoped = false;
    unsigned threads = 0;
    std::string cell = "TOP";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--grid" && i + 2 < argc) {
            gridX = std::atoi(argv[++i]);
            gridY = std::atoi(argv[++i]);
        } else if (a == "--scoped") {
            scoped = true;
        } else if (a == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (a == "--shapes" && i + 1 < argc) {
            shapes = std::atoll(argv[++i]);
        } else if (a == "--cell" && i + 1 < argc) {
            cell = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            std::cerr << "usage: tv_cutjob [DB SET] [--shapes N] [--grid X Y] [--scoped] [--threads N] [--cell C]\n";
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    check(gridX >= 1 && gridY >= 1, "grid counts must be at least 1");
    BenchFolder folder;
    tv::os::setExecutablePathOverride((folder.path() / "tarvelo").string());
    fs::path file;
    std::string set = "chip";
    if (positional.size() == 2) {
        file = fs::absolute(positional[0]);
        set = positional[1];
    } else {
        check(positional.empty(), "give DB and SET, or neither");
        const std::int64_t count = shapes.value_or(benchSmokeRun() ? 500 : 50000);
        file = fs::path(dataFilePath("db", "chip.db"));
        const auto start = Clock::now();
        generate(file, count);
        std::cout << "generated 4 layers x " << count << " polygons in " << msSince(start) << " ms\n";
    }
    const std::string databaseName = file.stem().string();
    Extent extent;
    const std::vector<std::int64_t> layers = layersOf(file, set, extent);
    const std::vector<CutTask> tasks =
        buildTasks(layers, set, databaseName, file, extent, gridX, gridY, scoped, cell);

    // The converters on their own, one after another on this thread.
    double convertersMs = 0.0;
    double copyMs = 0.0;
    const double convertersCpu = cpuMs();
    {
        const auto loading = Clock::now();
        TvDBMemory::acquire(TvDBMemory::registry(), file.string());
        copyMs = msSince(loading);
        for (const CutTask& t : tasks) {
            const auto start = Clock::now();
            TarveloConverter converter;
            NoProgress progress;  // the runner's jobs always pass one
            converter.setProgressCallback(&progress);
            converter.setParameters(t.parameters);
            converter.setExportGrid(t.mainRow, t.mainCol, t.chipSizeX, t.chipSizeY);
            if (t.scopePresent) converter.setSourceScope(t.scope);
            TarveloShapes source(databaseName, t.sourceTable, t.databasePath);
            const auto result =
                converter.convertWithCancelFlag(&source, t.targetTable, std::make_shared<std::atomic<bool>>(false));
            check(result != nullptr && result->error == 0, "bare converter failed on " + t.targetTable);
            convertersMs += msSince(start);
        }
        TvDBMemory::release(TvDBMemory::registry(), file.string());
    }
    const double convertersCpuMs = cpuMs() - convertersCpu;

    std::ofstream("/proc/self/clear_refs") << "5";
    CutJobRunner runner(tasks, nullptr, databaseName, std::make_shared<std::atomic<bool>>(false), threads);
    const auto start = Clock::now();
    const double runnerCpu = cpuMs();
    const ConversionResult result = runner.run();
    const double wallMs = msSince(start);
    const double runnerCpuMs = cpuMs() - runnerCpu;
    check(result.succeeded(), result.toMessage());
    std::cout << "tasks " << tasks.size() << " layers " << layers.size() << " grid " << gridX << "x" << gridY
              << (scoped ? " scoped" : " unscoped") << "\n"
              << "threads " << runner.threadCount() << " cpus " << affinityCpus() << "\n"
              << "wall " << wallMs << " ms\n"
              << "converters " << convertersMs << " ms (one after another; loading the copy took " << copyMs
              << " ms more)\n"
              << "overhead " << wallMs - convertersMs << " ms (wall minus converters), speed-up "
              << convertersMs / wallMs << "\n"
              << "processor time: converters " << convertersCpuMs << " ms, runner " << runnerCpuMs << " ms\n"
              << "peak " << static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6 << " MB\n";
    std::cout << "SUMMARY tasks=" << tasks.size() << " threads=" << runner.threadCount()
              << " cpus=" << affinityCpus() << " wall_ms=" << wallMs << " converters_ms=" << convertersMs
              << " overhead_ms=" << wallMs - convertersMs << " cpu_converters_ms=" << convertersCpuMs
              << " cpu_runner_ms=" << runnerCpuMs << " peak_mb="
              << static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6 << "\n";
    tv::os::setExecutablePathOverride(std::nullopt);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return runDriver(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tv_cutjob: " << e.what() << "\n";
        return 1;
    }
}
