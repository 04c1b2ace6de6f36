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
#include "CutJobBenchInput.h"
#include "Converter/TarveloConverter.h"
#include "db/TvDBMemory.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"
#include "utils/DataPaths.h"
#include "workflow/CutJobRunner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace cutjobbench;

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
