// Reading a GDSII file into the in-memory library, as an import does once per
// file: time, throughput against the file's size, the peak memory of the read
// and the bytes it asks the allocator for. Inputs: the largest real file of the
// shared test data (when present) and generated files of 1,000 to 1,000,000
// boundaries.
//
// BM_FreshProcessRead reads each file in a process of its own, started for
// that one read, as an import does, so that the first touch of every page
// counts. With `klayout` on the PATH it reads the same file with KLayout in the
// same way (a tiny Python script timed around Layout.read) and prints the
// throughput ratio; without it, and in the smoke run, the ratio is skipped. KLayout is only a timing
// reference here; on Debian: `apt-get install -y klayout` (0.28.5 in bookworm).
// It is not part of the project's set-up: install it by hand before a run.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GdsTestWriter.h"
#include "platform/gdsii/GdsArena.h"
#include "platform/gdsii/GdsReader.h"
#include "platform/os/Process.h"

extern char** environ;

// Every allocation through operator new is counted, so that a read can report
// the bytes it asked for per byte of its file; the memory the reader's element
// arena takes from the system directly is added to it.
namespace {
std::atomic<std::uint64_t> allocatedBytes{0};

void* countedAllocation(std::size_t size) {
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

fs::path largestRealFile() {
    fs::path largest;
    std::error_code ec;
    std::uintmax_t largestSize = 0;
    for (const auto& entry : fs::directory_iterator(realGdsFolder(), ec)) {
        if (entry.path().extension() == ".gds" && entry.file_size(ec) > largestSize) {
            largestSize = entry.file_size(ec);
            largest = entry.path();
        }
    }
    return largest;
}

// polygons boundaries of five points (closing point included) in cells of at
// most 1,000, each cell placed once by the top cell.
fs::path generatedFile(std::int64_t polygons) {
    return benchInputFile("generated-" + std::to_string(polygons) + ".gds",
                          [polygons] { return tvtest::generatedGdsStream(polygons); });
}

// One cell of `polygons` rectangles on 16 layers: 64 bytes a boundary, so
// 1,250,000 of them make an 80 MB file.
fs::path flatFile(std::int64_t polygons) {
    return benchInputFile("flat-" + std::to_string(polygons) + ".gds", [polygons] {
        tvtest::GdsTestWriter writer;
        writer.beginStructure("TOP");
        for (std::int64_t i = 0; i < polygons; ++i) {
            const auto x = static_cast<std::int32_t>((i % 2000) * 2000);
            const auto y = static_cast<std::int32_t>((i / 2000) * 2000);
            writer.boundary(static_cast<int>(i % 16), 0, {{x, y}, {x + 1000, y}, {x + 1000, y + 1500}, {x, y + 1500}});
        }
        writer.endStructure();
        return writer.finish();
    });
}

// Lets VmHWM measure from here on (Linux: writing 5 to clear_refs resets it).
void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void readFile(benchmark::State& state, const fs::path& path) {
    const auto size = static_cast<double>(fs::file_size(path));
    std::uint64_t peakBytes = 0;
    std::uint64_t readPeakBytes = 0;
    std::uint64_t allocated = 0;
    std::uint64_t cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);  // hand back what earlier reads freed, so the growth below is this read's own
        resetPeakMemory();
        // Right after the reset the peak is the resident size the read starts from.
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        const std::uint64_t allocatedBefore = allocatedBytes.load() + tv::gdsii::elementArenaBytes();
        state.ResumeTiming();
        tv::gdsii::GdsReadStatus status;
        tv::gdsii::Library library = tv::gdsii::readGds(path, 1e-6, 1e-3, status);
        if (status.isFailure()) {
            state.SkipWithError(status.message.c_str());
            break;
        }
        allocated = allocatedBytes.load() + tv::gdsii::elementArenaBytes() - allocatedBefore;
        cells = library.cell_array.size();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak);
        readPeakBytes = std::max(readPeakBytes, peak > before ? peak - before : 0);
        benchmark::DoNotOptimize(library);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["file_MB"] = size / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["read_peak_MB"] = static_cast<double>(readPeakBytes) / 1e6;  // growth during the read
    state.counters["read_peak_per_file_byte"] = static_cast<double>(readPeakBytes) / size;
    state.counters["allocated_per_file_byte"] = static_cast<double>(allocated) / size;
    state.counters["cells"] = static_cast<double>(cells);
}

void BM_ReadLargestRealFile(benchmark::State& state) {
    const fs::path path = largestRealFile();
    if (path.empty()) {
        state.SkipWithError(("no real GDSII files in " + realGdsFolder().string()).c_str());
        return;
    }
    state.SetLabel(path.filename().string());
    readFile(state, path);
}
BENCHMARK(BM_ReadLargestRealFile)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    if (benchSmokeRun()) b->Iterations(1);
});

void BM_ReadGeneratedPolygons(benchmark::State& state) { readFile(state, generatedFile(state.range(0))); }
BENCHMARK(BM_ReadGeneratedPolygons)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

// ---- One read in a fresh process, ours and KLayout's ----

constexpr const char* kReadOnceFlag = "--read-once";

// The child's side: reads the file once and prints the seconds of the read
// and the bytes it allocated.
int readOnce(const char* path) {
    const std::uint64_t allocatedBefore = allocatedBytes.load() + tv::gdsii::elementArenaBytes();
    const auto start = std::chrono::steady_clock::now();
    tv::gdsii::GdsReadStatus status;
    tv::gdsii::Library library = tv::gdsii::readGds(path, 1e-6, 1e-3, status);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status.isFailure()) {
        std::fprintf(stderr, "%s\n", status.message.c_str());
        return 1;
    }
    std::printf("seconds %.9f allocated %llu\n", seconds,
                static_cast<unsigned long long>(allocatedBytes.load() + tv::gdsii::elementArenaBytes() - allocatedBefore));
    return 0;
}

// Runs argv (with extraEnvironment added), returns its standard output; empty
// when it could not run or failed.
std::optional<std::string> runCaptured(const std::vector<std::string>& args,
                                       const std::vector<std::string>& extraEnvironment = {}) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const std::string& e : extraEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    if (spawned != 0) return std::nullopt;
    int wstatus = 0;
    if (::waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return std::nullopt;
    return output;
}

// The value after `key ` in a child's output.
std::optional<double> valueAfter(const std::string& output, const std::string& key) {
    const std::size_t at = output.find(key + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(output.c_str() + at + key.size() + 1, nullptr);
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string folders = path;
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

fs::path klayoutScript() {
    return benchInputFile("read.py", [] {
        return std::string("import time\n"
                           "import pya\n"
                           "start = time.perf_counter()\n"
                           "layout = pya.Layout()\n"
                           "layout.read(path)\n"
                           "print('seconds %.9f' % (time.perf_counter() - start))\n");
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The child's read is bound by the first touch of the pages its library
// fills (under 2 bytes of library per file byte). The reader's element arena
// fills its memory a huge page at a time; what is left on the heap (the
// cells' element arrays, the read buffer) faults in page by page. With
// hugePages the child's allocator asks for transparent huge pages too: that
// figure shows how much of the read time the remaining faults are.
void freshProcessRead(benchmark::State& state, const fs::path& path, bool hugePages) {
    const double megabytes = static_cast<double>(fs::file_size(path)) / 1e6;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // KLayout takes seconds to start: the smoke run of CI keeps to our side.
    const bool peer = !benchSmokeRun() && onPath("klayout");
    std::vector<double> ours;
    std::vector<double> theirs;
    double allocated = 0.0;
    for (auto _ : state) {
        const auto output = runCaptured({self, kReadOnceFlag, path.string()},
                                        hugePages ? std::vector<std::string>{"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}
                                                  : std::vector<std::string>{});
        const auto seconds = output ? valueAfter(*output, "seconds") : std::nullopt;
        if (!seconds) {
            state.SkipWithError("the reading process failed");
            return;
        }
        ours.push_back(*seconds);
        allocated = valueAfter(*output, "allocated").value_or(0.0);
        if (peer) {
            const auto peerOutput =
                runCaptured({"klayout", "-b", "-rd", "path=" + path.string(), "-r", klayoutScript().string()});
            const auto peerSeconds = peerOutput ? valueAfter(*peerOutput, "seconds") : std::nullopt;
            if (peerSeconds) theirs.push_back(*peerSeconds);
        }
    }
    state.counters["file_MB"] = megabytes;
    state.counters["ours_MB_per_s"] = megabytes / median(ours);
    state.counters["allocated_per_file_byte"] = allocated / (megabytes * 1e6);
    if (!theirs.empty()) {
        state.counters["klayout_MB_per_s"] = megabytes / median(theirs);
        state.counters["ours_over_klayout"] = median(theirs) / median(ours);  // above 1: ours reads faster
    } else {
        state.SetLabel(path.filename().string() + (peer ? " (klayout failed)" : " (no klayout run)"));
        return;
    }
    state.SetLabel(path.filename().string() + (hugePages ? " (huge pages)" : ""));
}

// Argument 0: blend_crash_au.gds of the real files; otherwise a flat file of
// that many boundaries. Second argument 1: the child uses huge pages.
void BM_FreshProcessRead(benchmark::State& state) {
    const bool hugePages = state.range(1) != 0;
    if (state.range(0) == 0) {
        const fs::path path = realGdsFolder() / "blend_crash_au.gds";
        if (!fs::exists(path)) {
            state.SkipWithError(("no " + path.string()).c_str());
            return;
        }
        freshProcessRead(state, path, hugePages);
    } else {
        freshProcessRead(state, flatFile(state.range(0)), hugePages);
    }
}
BENCHMARK(BM_FreshProcessRead)->Unit(benchmark::kMillisecond)->Iterations(5)->Apply([](auto* b) {
    for (const std::int64_t size : {1000, 0, 1250000}) {
        if (benchSmokeRun()) {
            b->Args({size, 0});
            break;
        }
        for (const std::int64_t hugePages : {0, 1}) b->Args({size, hugePages});
    }
    if (benchSmokeRun()) b->Iterations(1);
});

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kReadOnceFlag) == 0) return readOnce(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
