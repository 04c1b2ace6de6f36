// tv_import FILE | --generate N | --hierarchy N | --side-by-side N [--format gds|cif|ebw]
//           [--out FILE] [--baseline [--pairs N]] [--medium shm|disk]
//           [--cancel-after-ms T1,T2,...] [--keep DB] [--memory-timeline]
//           [--progress-trace]: imports
// one GDSII, CIF or EBW file into a fresh workspace through the
// import coordinator, headless, with promotion hooks that accept everything
// and the first top cell chosen when there are several. Prints the time the
// task spent in each state (GDS: read and index up to the top-cell choice,
// native build, waiting, persistence; CIF/EBW: conversion, preview document
// and display preparation, waiting, publication), the import log's lines
// (staging), the rows per layer table, how often the persistence reported a
// percentage and its longest silence, and the peak memory; the "SUMMARY ..."
// line compares with tv_gds_ingest's. A "STANDSTILL ..." line per state gives
// the longest time the shown percentage stood unchanged within it (at which
// value), how many distinct values it showed and whether they only rose;
// --progress-trace prints every change of the percentage with its time.
// --generate N writes N rectangles in the format first (GDS:
// tvtest::generatedGdsStream, EBW: tvtest::writeGeneratedEbw, CIF: boxes in
// cells of 1,000 placed by one top symbol); --hierarchy N writes
// tvtest::importableGdsHierarchy on an array large enough for N polygon
// occurrences (rotations, mirrors, magnifications, an AREF of an AREF's
// cell); either is kept at --out's path when given (for tv_gds_ingest to read
// the same).
// --baseline then writes the rows of the published database again with plain
// SQLite in one transaction (PlainSqliteBaseline.h) and prints a "RATIO ..."
// line: the whole import road against that write into all tables and
// indexes, into the bare tables, and into the layer tables with their
// R*Trees. The peak memory is the import's; the baseline runs in a child
// process.
// With --baseline the import and the baseline run as pairs, one after the
// other (--pairs N; 3 below a million shapes, 2 from a million on), and a
// "MEDIAN ..." line gives the median of the pairs' times and ratios.
// --medium shm (or TARVELO_BENCH_MEDIUM=shm) puts the input, every workspace
// and the baseline's file on the RAM-backed /dev/shm, which takes the shared
// disk's noise out of both sides; --medium disk (the default) keeps them in
// the temporary folder. The medium used is printed first.
// --keep copies the published database to DB. --memory-timeline prints the
// resident memory second by second with the task's progress.
// --cancel-after-ms imports once per time given and cancels each import that
// long after its persistence began; a "CANCEL ..." line gives the time from
// the request to the final state and what was left in the workspace (nothing
// may be published and no staging folder may remain).
// --side-by-side N imports a flat GDS of N polygons, a CIF of N boxes (60
// symbols on 3 numbered layers, coordinates beyond +-2e9 pm) and an EBW of N
// rectangles in turn, --pairs rounds (3 by default), and prints each
// format's median time per row against the GDS import's ("SIDE ..." lines)
// with the fast paths' fallbacks; --out names a folder that keeps the three
// inputs.
// Full-size figures, one process per size (peak memory is per process):
//   taskset -c 2-3 tv_import --side-by-side 180000
//   taskset -c 2-3 tv_import --generate 1000000 --baseline [--medium shm]
//   taskset -c 2-3 tv_import --hierarchy 1000000 --baseline [--medium shm]
//   taskset -c 2-3 tv_import --generate 1000000 --cancel-after-ms 500,5000,20000
// Without a file or generator (CI, TARVELO_BENCH_SMOKE) it runs one small
// side-by-side round, a small hierarchy with the baseline, and cancels one
// small import.
#include <QCoreApplication>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "GdsBenchSupport.h"
#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "PlainSqliteBaseline.h"
#include "import/GdsImportCoordinator.h"
#include "platform/os/Process.h"
#include "utils/FallbackCounts.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* stateName(GdsImportTaskState state)
{
    switch (state) {
    case GdsImportTaskState::Created: return "Created";
    case GdsImportTaskState::Running: return "Running";
    case GdsImportTaskState::Parsed: return "Parsed";
    case GdsImportTaskState::IngestQueued: return "IngestQueued";
    case GdsImportTaskState::Persisting: return "Persisting";
    case GdsImportTaskState::Completed: return "Completed";
    case GdsImportTaskState::Failed: return "Failed";
    case GdsImportTaskState::Cancelled: return "Cancelled";
    case GdsImportTaskState::Cancelling: return "Cancelling";
    }
    return "?";
}

struct RunOptions {
    bool baseline = false;
    int pair = 0;  // which of the paired runs this is (1-based), 0 when unpaired
    std::optional<double> cancelAfterMs;  // after the persistence began
    fs::path keep;                        // where the published database is copied to
    bool memoryTimeline = false;          // resident memory sampled while the import runs
    bool progressTrace = false;           // every change of the shown percentage, timed
};

// The resident set of the process in MB, from /proc/self/statm.
std::int64_t residentMb()
{
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0;
    std::int64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

// Sets the peak resident set (VmHWM) back to the present one; false where
// the kernel refuses.
bool resetPeakMemory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    return static_cast<bool>(clear);
}

// The medium every workspace and baseline file of the run lives on: the
// temporary folder, which --medium shm (or TARVELO_BENCH_MEDIUM=shm) moves to
// the RAM-backed /dev/shm before anything is written.
std::string mediumName()
{
    const fs::path folder = fs::temp_directory_path();
    struct statfs info {};
    const bool ram = ::statfs(folder.c_str(), &info) == 0 && info.f_type == 0x01021994;  // TMPFS_MAGIC
    return folder.string() + (ram ? " (tmpfs, RAM)" : " (disk)");
}

// User and system time of the whole process so far: on a loaded machine the
// steadier measure of the work done.
double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// How long the shown percentage stood still within each state: the longest
// time between two changes of the value (the state's entry and exit count as
// changes), the value it stood at and how many distinct values the state
// showed. A stage the user watches must never stand still for long while
// work goes on.
class StandstillMeter {
public:
    void observe(GdsImportTaskState state, double percent, Clock::time_point now)
    {
        if (states_.empty() || states_.back().state != state) {
            close(now);
            states_.push_back({state, now, now, percent, 0.0, percent, 1, 0.0, true});
            return;
        }
        State& current = states_.back();
        if (percent == current.value)
            return;
        measure(current, now);
        if (percent < current.value)
            current.monotonic = false;
        current.value = percent;
        current.lastChange = now;
        ++current.distinct;
    }

    void close(Clock::time_point now)
    {
        if (!states_.empty()) {
            measure(states_.back(), now);
            states_.back().ms = msBetween(states_.back().entered, now);
        }
    }

    void print(const char* (*name)(GdsImportTaskState)) const
    {
        for (const State& s : states_) {
            if (isFinalImportTaskState(s.state))
                continue;
            std::cout << "STANDSTILL state=" << name(s.state) << " state_ms=" << static_cast<std::int64_t>(s.ms)
                      << " longest_ms=" << static_cast<std::int64_t>(s.longestMs) << " at_percent=" << s.longestAt
                      << " distinct_values=" << s.distinct << " monotonic=" << (s.monotonic ? "yes" : "no")
                      << " last_percent=" << s.value << "\n";
        }
    }

private:
    struct State {
        GdsImportTaskState state;
        Clock::time_point entered;
        Clock::time_point lastChange;
        double value;
        double longestMs;
        double longestAt;
        int distinct;
        double ms;
        bool monotonic;
    };

    static void measure(State& s, Clock::time_point now)
    {
        const double still = msBetween(s.lastChange, now);
        if (still > s.longestMs) {
            s.longestMs = still;
            s.longestAt = s.value;
        }
    }

    std::vector<State> states_;
};

// Files a cancelled import must not leave: published databases (every .db of
// the db folder but the index) and anything below the staging folder.
std::pair<int, int> workspaceLeftovers(const fs::path& workspace)
{
    int published = 0;
    int staged = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(workspace / "db", ec)) {
        if (entry.path().extension() == ".db" && entry.path().filename() != "DBIndex.db")
            ++published;
    }
    for (auto it = fs::recursive_directory_iterator(workspace / "db" / ".gds-staging", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        ++staged;
    return {published, staged};
}

// The baseline in a child process of its own: it holds every row of the
// database in memory, which must not count in the next pair's peak. The
// import's threads are idle by then (the coordinator has shut down).
std::optional<PlainSqliteBaseline> baselineInChild(const fs::path& published, const fs::path& scratch)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return std::nullopt;
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(channel[0]);
        int code = 1;
        try {
            const PlainSqliteBaseline result = runPlainSqliteBaseline(published, scratch);
            code = ::write(channel[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result) ? 0 : 1;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
        ::_exit(code);
    }
    ::close(channel[1]);
    PlainSqliteBaseline result;
    const ssize_t got = ::read(channel[0], &result, sizeof result);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return result;
}

// What one run measured, for the median over paired runs.
struct RunFigures {
    double oursMs = 0.0;
    double plainAllMs = 0.0;  // 0 without --baseline
    std::int64_t peakMb = 0;
    std::int64_t rows = 0;
    bool completed = false;
};

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + "/" + five + "/" + fifteen;
}

int run(const fs::path& file, const RunOptions& options = {}, RunFigures* figures = nullptr)
{
    // The peak of this import alone, not of the runs before it.
    ::malloc_trim(0);
    const bool peakReset = resetPeakMemory();
    const double cpuAtStart = processCpuMs();
    BenchFolder workspace;
    tv::os::setExecutablePathOverride((workspace.path() / "tarvelo").string());
    const fs::path importLog = workspace.path() / "import.log";
    // Each run logs into its own workspace unless the caller chose the log.
    static const bool logChosen = std::getenv("TARVELO_IMPORT_LOG_FILE") != nullptr;
    if (!logChosen)
        ::setenv("TARVELO_IMPORT_LOG_FILE", importLog.c_str(), 1);

    GdsImportCoordinator coordinator;
    std::vector<std::unique_ptr<PreparedLayoutGeometry>> layouts;
    coordinator.setNativeLayoutHooks(
        [&](const QString&, std::uint64_t, std::unique_ptr<PreparedLayoutGeometry> layout, QString&) {
            layouts.push_back(std::move(layout));
            return true;
        },
        [](const QString&, std::uint64_t, std::shared_ptr<const LayoutBusinessSidecarV2>, QString& ticket, QString&) {
            ticket = QStringLiteral("bench");
            return true;
        },
        [](const QString&, std::uint64_t, const QString&, std::shared_ptr<const LayoutBusinessSidecarV2>, QString&) {
            return true;
        },
        [](const QString&, std::uint64_t, const QString&, QString&) { return true; });

    // Time spent in each state, in the order the states were entered.
    std::vector<std::pair<GdsImportTaskState, Clock::time_point>> entered;
    std::vector<std::uint64_t> peakAtEntry;  // peak memory when each state was entered
    GdsImportTaskSnapshot last;
    QString root;
    QString id;
    // The persistence's reports: how many, and the longest time without one.
    int progressReports = 0;
    std::atomic<double> progressNow{0.0};
    double longestSilenceMs = 0.0;
    Clock::time_point lastReport;
    std::optional<Clock::time_point> cancelRequested;
    const auto start = Clock::now();
    Clock::time_point finalState;
    StandstillMeter standstill;
    double tracedPercent = -1.0;
    GdsImportTaskState tracedState = GdsImportTaskState::Created;
    QObject::connect(&coordinator, &GdsImportCoordinator::taskChanged, [&](const GdsImportTaskSnapshot& snapshot) {
        const auto now = Clock::now();
        standstill.observe(snapshot.state, snapshot.progress, now);
        if (options.progressTrace && (snapshot.progress != tracedPercent || snapshot.state != tracedState)) {
            std::cout << "progress t_ms=" << static_cast<std::int64_t>(msBetween(start, now)) << " state="
                      << stateName(snapshot.state) << " percent=" << snapshot.progress << "\n";
            tracedPercent = snapshot.progress;
            tracedState = snapshot.state;
        }
        const bool persistingBegins = snapshot.state == GdsImportTaskState::Persisting &&
                                      (entered.empty() || entered.back().first != GdsImportTaskState::Persisting);
        if (entered.empty() || entered.back().first != snapshot.state) {
            entered.emplace_back(snapshot.state, now);
            peakAtEntry.push_back(tv::os::memoryCounters().peakWorkingSetBytes);
        }
        if (snapshot.state == GdsImportTaskState::Persisting || isFinalImportTaskState(snapshot.state)) {
            if (!persistingBegins && progressReports > 0)
                longestSilenceMs = std::max(longestSilenceMs, msBetween(lastReport, now));
            lastReport = now;
            ++progressReports;
        }
        if (isFinalImportTaskState(snapshot.state) && !isFinalImportTaskState(last.state))
            finalState = now;
        last = snapshot;
        progressNow = snapshot.progress + (snapshot.state == GdsImportTaskState::Persisting ? 1000.0 : 0.0);
        if (snapshot.state == GdsImportTaskState::Parsed)
            QMetaObject::invokeMethod(
                &coordinator, [&coordinator, id = snapshot.taskId] { coordinator.startIngest(id); },
                Qt::QueuedConnection);
        if (persistingBegins && options.cancelAfterMs)
            QTimer::singleShot(static_cast<int>(*options.cancelAfterMs), &coordinator, [&] {
                cancelRequested = Clock::now();
                coordinator.requestCancel(id);
            });
    });
    QObject::connect(&coordinator, &GdsImportCoordinator::topCellSelectionRequired,
                     [&](const QString& taskId, const TopCellPreviewInfo& info) {
                         root = QString::fromStdString(info.rows.front().cellName);
                         coordinator.submitTopCellSelection(taskId, root, true);
                     });

    // --memory-timeline: the resident set every 50 ms, printed as its
    // highest value per second with the task's progress then.
    std::atomic<bool> sampling{options.memoryTimeline};
    std::vector<std::pair<double, std::int64_t>> timeline;  // progress, MB, per second
    std::thread sampler;
    if (options.memoryTimeline) {
        sampler = std::thread([&] {
            std::int64_t second = 0;
            std::int64_t highest = 0;
            while (sampling) {
                highest = std::max(highest, residentMb());
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
                if (elapsed > second) {
                    timeline.emplace_back(progressNow.load(), highest);
                    second = elapsed;
                    highest = 0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    id = coordinator.startImportTask(QString::fromStdString(file.string()), false);
    if (id.isEmpty()) {
        std::cerr << "the coordinator refused " << file << "\n";
        return 1;
    }
    while (!isFinalImportTaskState(last.state) || coordinator.hasActiveWork()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const auto end = Clock::now();
    standstill.close(end);
    sampling = false;
    if (sampler.joinable()) {
        sampler.join();
        // Persisting's progress is shown as "P<percent>".
        for (std::size_t i = 0; i < timeline.size(); ++i) {
            const double p = timeline[i].first;
            std::cout << "memory second " << i + 1 << " " << (p >= 1000.0 ? "P" : "") << (p >= 1000.0 ? p - 1000.0 : p)
                      << "% " << timeline[i].second << " MB\n";
        }
    }

    double persistingMs = 0.0;
    for (std::size_t i = 0; i + 1 < entered.size(); ++i) {
        const double ms = msBetween(entered[i].second, entered[i + 1].second);
        std::cout << "state " << stateName(entered[i].first) << " " << ms << " ms, peak memory at its end "
                  << peakAtEntry[i + 1] / (1024 * 1024) << " MB\n";
        if (entered[i].first == GdsImportTaskState::Persisting)
            persistingMs = ms;
    }
    printMatchingLines(importLog, "[TvImport]", "importlog", "import.gds.progress");
    // The reader's log lines count from the start of the staging; what the
    // persistence spent after the last of them is the publication's
    // validation, installation and index update.
    double stagingMs = 0.0;
    {
        std::ifstream in(importLog);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t at = line.find("elapsed_ms=");
            if (line.find("[TvImport]") != std::string::npos && at != std::string::npos)
                stagingMs = std::max(stagingMs, std::atof(line.c_str() + at + 11));
        }
    }
    std::cout << "phase staging " << stagingMs << " ms\n"
              << "phase validation, installation and index " << std::max(0.0, persistingMs - stagingMs) << " ms\n"
              << "progress reports=" << progressReports << " longest_silence_ms=" << longestSilenceMs << "\n";
    standstill.print(stateName);
    TableRows rows;
    fs::path published;
    if (last.state == GdsImportTaskState::Completed) {
        for (const auto& entry : fs::directory_iterator(workspace.path() / "db")) {
            if (entry.path().extension() == ".db" && entry.path().filename() != "DBIndex.db") {
                rows = printRows(entry.path());
                published = entry.path();
            }
        }
    }
    const tv::os::MemoryCounters memory = tv::os::memoryCounters();
    const double totalMs = msBetween(start, end);
    const std::int64_t peakMb = static_cast<std::int64_t>(memory.peakWorkingSetBytes / (1024 * 1024));
    if (figures != nullptr) {
        figures->oursMs = totalMs;
        figures->peakMb = peakMb;
        figures->rows = rows.total;
        figures->completed = last.state == GdsImportTaskState::Completed;
    }
    if (!peakReset && options.pair > 1)
        std::cout << "note: the peak memory could not be reset; it includes the earlier pairs\n";
    std::cout << "SUMMARY file=" << file.filename().string() << " root=" << root.toStdString()
              << " state=" << stateName(last.state) << " total_ms=" << static_cast<std::int64_t>(totalMs)
              << " cpu_ms=" << static_cast<std::int64_t>(processCpuMs() - cpuAtStart) << " rows=" << rows.total
              << " instances=" << rows.instances << " peak_mb=" << peakMb << " message=\""
              << last.message.toStdString() << "\"" << std::endl;
    coordinator.shutdown();
    layouts.clear();

    int result = benchSmokeRun() && !options.cancelAfterMs && last.state != GdsImportTaskState::Completed ? 1 : 0;
    if (options.cancelAfterMs) {
        const auto [publishedFiles, stagedEntries] = workspaceLeftovers(workspace.path());
        const bool cancelled = last.state == GdsImportTaskState::Cancelled;
        std::cout << "CANCEL file=" << file.filename().string() << " after_ms=" << *options.cancelAfterMs
                  << " state=" << stateName(last.state) << " latency_ms="
                  << (cancelRequested && cancelled ? msBetween(*cancelRequested, finalState) : -1.0)
                  << " published_files=" << publishedFiles << " staging_entries=" << stagedEntries << std::endl;
        // A cancelled import that leaves something behind is a fault at any size.
        if (cancelled && (publishedFiles != 0 || stagedEntries != 0))
            result = 1;
    }
    if (!options.keep.empty() && !published.empty())
        fs::copy_file(published, options.keep, fs::copy_options::overwrite_existing);
    if (options.baseline && !published.empty()) {
        const std::optional<PlainSqliteBaseline> measured = baselineInChild(published, workspace.path());
        if (!measured) {
            std::cerr << "the plain-SQLite baseline failed\n";
            return 1;
        }
        const PlainSqliteBaseline& baseline = *measured;
        if (figures != nullptr)
            figures->plainAllMs = baseline.allMs;
        std::cout << "RATIO file=" << file.filename().string();
        if (options.pair > 0)
            std::cout << " pair=" << options.pair;
        std::cout << " rows=" << baseline.layerRows
                  << " ours_ms=" << static_cast<std::int64_t>(totalMs)
                  << " plain_all_ms=" << static_cast<std::int64_t>(baseline.allMs)
                  << " ratio_all=" << totalMs / baseline.allMs
                  << " plain_bare_ms=" << static_cast<std::int64_t>(baseline.bareMs)
                  << " plain_layers_ms=" << static_cast<std::int64_t>(baseline.layersMs)
                  << " ratio_layers=" << totalMs / baseline.layersMs << " plain_rows=" << baseline.rows
                  << " peak_mb=" << peakMb << " loadavg=" << loadAverage() << std::endl;
    }
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The import and the plain-SQLite write, one after the other, `pairs` times,
// each pair in fresh folders on the same medium, so that a change of load or
// of the disk between pairs shows as the spread of the pairs' ratios instead
// of skewing one side.
int runPairs(const fs::path& file, RunOptions options, int pairs)
{
    std::vector<double> ours;
    std::vector<double> plain;
    std::vector<double> ratios;
    std::int64_t peakMb = 0;
    int result = 0;
    for (int pair = 1; pair <= pairs; ++pair) {
        options.pair = pair;
        RunFigures figures;
        result |= run(file, options, &figures);
        peakMb = std::max(peakMb, figures.peakMb);
        if (figures.plainAllMs > 0.0) {
            ours.push_back(figures.oursMs);
            plain.push_back(figures.plainAllMs);
            ratios.push_back(figures.oursMs / figures.plainAllMs);
        }
    }
    std::cout << "MEDIAN file=" << file.filename().string() << " pairs=" << ratios.size() << " medium=\""
              << mediumName() << "\" ours_ms=" << static_cast<std::int64_t>(median(ours))
              << " plain_all_ms=" << static_cast<std::int64_t>(median(plain)) << " ratio_all=" << median(ratios)
              << " ratios=";
    for (std::size_t i = 0; i < ratios.size(); ++i)
        std::cout << (i == 0 ? "" : ",") << ratios[i];
    std::cout << " peak_mb=" << peakMb << " loadavg=" << loadAverage() << std::endl;
    return result;
}

// An importable hierarchy with at least `occurrences` polygon occurrences:
// the array of ORIENT grows until it holds enough.
std::string hierarchyWithOccurrences(std::int64_t occurrences)
{
    int side = 1;
    while (tvtest::importableGdsOccurrences(side, side) < static_cast<std::uint64_t>(occurrences))
        side = side < 8 ? side + 1 : side + side / 8;
    int rows = side;
    while (rows > 1 && tvtest::importableGdsOccurrences(side, rows - 1) >= static_cast<std::uint64_t>(occurrences))
        --rows;
    std::cout << "hierarchy array=" << side << "x" << rows
              << " occurrences=" << tvtest::importableGdsOccurrences(side, rows) << "\n";
    return tvtest::importableGdsHierarchy(side, rows);
}

// N boxes in symbols of 1,000, each placed once by the last symbol.
void writeGeneratedCif(std::ostream& out, std::int64_t boxes)
{
    const std::int64_t perCell = 1000;
    const std::int64_t cells = std::max<std::int64_t>(1, (boxes + perCell - 1) / perCell);
    for (std::int64_t c = 0; c < cells; ++c) {
        out << "DS " << c + 1 << ";\nL " << (c % 16) + 1 << ";\n";
        for (std::int64_t i = c * perCell; i < std::min(boxes, (c + 1) * perCell); ++i)
            out << "B 10 15 " << (i % 1000) * 20 << " " << (i / 1000) * 20 << ";\n";
        out << "DF;\n";
    }
    out << "DS " << cells + 1 << ";\n";
    for (std::int64_t c = 0; c < cells; ++c)
        out << "C " << c + 1 << ";\n";
    out << "DF;\nC " << cells + 1 << ";\nE\n";
}

// The side-by-side CIF: symbols 1 to 60, each with its boxes on numbered
// layers 1, 2 and 3 in equal parts, on a grid of 32 columns whose
// coordinates reach beyond +-2e9 pm; N rounded up to a multiple of 180.
void writeSideBySideCif(std::ostream& out, std::int64_t boxes)
{
    const std::int64_t perTable = std::max<std::int64_t>(1, (boxes + 179) / 180);
    const std::int64_t step = 130000000;
    std::string text;
    for (int symbol = 1; symbol <= 60; ++symbol) {
        text += "DS " + std::to_string(symbol) + " 1 1;\n";
        for (int layer = 1; layer <= 3; ++layer) {
            text += "L " + std::to_string(layer) + ";\n";
            for (std::int64_t i = 0; i < perTable; ++i) {
                const std::int64_t x = (i % 32 - 16) * step + step / 2;
                const std::int64_t y = (i / 32 % 32 - 16) * step + step / 2 + (i / 1024) * 1000;
                text += "B 100000000 60000000 " + std::to_string(x) + " " + std::to_string(y) + ";\n";
            }
            out << text;
            text.clear();
        }
        out << "DF;\n";
    }
    out << "E\n";
}

fs::path generatedFile(const std::string& format, std::int64_t count, const fs::path& out, bool hierarchy = false)
{
    const std::string name = format == "side-cif" ? "side.cif" : (hierarchy ? "hierarchy." : "generated.") + format;
    const fs::path path = out.empty() ? fs::path(benchInputFile(name, [] { return std::string(); })) : out;
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    if (hierarchy)
        stream << hierarchyWithOccurrences(count);
    else if (format == "ebw")
        tvtest::writeGeneratedEbw(stream, tvtest::EbwGeneratedShape::Rectangle, count);
    else if (format == "cif")
        writeGeneratedCif(stream, count);
    else if (format == "side-cif")
        writeSideBySideCif(stream, count);
    else
        stream << tvtest::generatedGdsStream(count);
    if (!stream)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

// --side-by-side N: a flat GDS of N polygons, the CIF of N boxes above and
// an EBW of N rectangles, imported in turn (GDS, CIF, EBW) `rounds` times on
// the same cores, each in a fresh workspace. Prints each format's median
// time, its time per row and its ratio per row to the GDS import, and the
// fast paths' fallbacks. The inputs stay in `keep` when given, for another
// build's tv_import to read.
int runSideBySide(std::int64_t count, int rounds, const fs::path& keep)
{
    struct Format {
        const char* name;
        const char* generator;
        const char* file;
        std::vector<double> ms;
        std::int64_t rows = 0;
    };
    std::vector<Format> formats = {{"gds", "gds", "side.gds", {}, 0},
                                   {"cif", "side-cif", "side.cif", {}, 0},
                                   {"ebw", "ebw", "side.ebw", {}, 0}};
    const FallbackSnapshot fallbacksBefore = fallbackSnapshot();
    std::vector<fs::path> inputs;
    for (const Format& format : formats) {
        const fs::path input = generatedFile(format.generator, count, keep.empty() ? fs::path() : keep / format.file);
        inputs.push_back(input);
    }
    int result = 0;
    for (int round = 1; round <= rounds; ++round) {
        for (std::size_t f = 0; f < formats.size(); ++f) {
            RunFigures figures;
            result |= run(inputs[f], {}, &figures);
            if (!figures.completed)
                result = 1;
            formats[f].ms.push_back(figures.oursMs);
            formats[f].rows = figures.rows;
        }
    }
    const double gdsPerRow = median(formats[0].ms) / static_cast<double>(std::max<std::int64_t>(1, formats[0].rows));
    for (const Format& format : formats) {
        const double ms = median(format.ms);
        const double perRow = ms / static_cast<double>(std::max<std::int64_t>(1, format.rows));
        std::cout << "SIDE format=" << format.name << " rows=" << format.rows << " median_ms=" << static_cast<std::int64_t>(ms)
                  << " us_per_row=" << perRow * 1000.0 << " per_row_vs_gds=" << perRow / gdsPerRow << " runs_ms=";
        for (std::size_t i = 0; i < format.ms.size(); ++i)
            std::cout << (i == 0 ? "" : ",") << static_cast<std::int64_t>(format.ms[i]);
        std::cout << "\n";
    }
    std::cout << "fallbacks " << fallbackSummary(fallbacksBefore) << " loadavg=" << loadAverage() << std::endl;
    return result;
}

std::vector<double> parseTimes(const std::string& text)
{
    std::vector<double> times;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t comma = text.find(',', at);
        times.push_back(std::atof(text.substr(at, comma - at).c_str()));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return times;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string file;
    std::string format = "gds";
    std::int64_t generate = 0;
    std::int64_t hierarchy = 0;
    std::string out;
    RunOptions options;
    std::vector<double> cancelTimes;
    int pairs = 0;  // 0: 3 below a million shapes, 2 from a million on
    std::int64_t sideBySide = 0;
    std::string medium = std::getenv("TARVELO_BENCH_MEDIUM") != nullptr ? std::getenv("TARVELO_BENCH_MEDIUM") : "";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--generate" && i + 1 < argc)
            generate = std::atoll(argv[++i]);
        else if (arg == "--side-by-side" && i + 1 < argc)
            sideBySide = std::atoll(argv[++i]);
        else if (arg == "--hierarchy" && i + 1 < argc)
            hierarchy = std::atoll(argv[++i]);
        else if (arg == "--format" && i + 1 < argc)
            format = argv[++i];
        else if (arg == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (arg == "--keep" && i + 1 < argc)
            options.keep = argv[++i];
        else if (arg == "--memory-timeline")
            options.memoryTimeline = true;
        else if (arg == "--progress-trace")
            options.progressTrace = true;
        else if (arg == "--baseline")
            options.baseline = true;
        else if (arg == "--pairs" && i + 1 < argc)
            pairs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--medium" && i + 1 < argc)
            medium = argv[++i];
        else if (arg == "--cancel-after-ms" && i + 1 < argc)
            cancelTimes = parseTimes(argv[++i]);
        else if (arg.rfind("--", 0) != 0)
            file = arg;
    }
    if (medium == "shm")
        ::setenv("TMPDIR", "/dev/shm", 1);
    else if (!medium.empty() && medium != "disk") {
        std::cerr << "--medium is shm or disk\n";
        return 2;
    }
    std::cout << "medium " << mediumName() << "\n";
    if (sideBySide > 0)
        return runSideBySide(sideBySide, pairs > 0 ? pairs : 3, out);
    fs::path input = file;
    if (input.empty() && generate > 0)
        input = generatedFile(format, generate, out);
    else if (input.empty() && hierarchy > 0)
        input = generatedFile("gds", hierarchy, out, true);
    if (!input.empty()) {
        if (cancelTimes.empty() && options.baseline)
            return runPairs(input, options, pairs > 0 ? pairs : std::max(generate, hierarchy) >= 1000000 ? 2 : 3);
        if (cancelTimes.empty())
            return run(input, options);
        int result = 0;
        for (const double after : cancelTimes) {
            RunOptions cancelling = options;
            cancelling.cancelAfterMs = after;
            result |= run(input, cancelling);
        }
        return result;
    }
    if (!benchSmokeRun()) {
        std::cerr << "usage: tv_import FILE | --generate N | --hierarchy N | --side-by-side N [--format gds|cif|ebw] [--out FILE] "
                     "[--baseline [--pairs N]] [--medium shm|disk] [--cancel-after-ms T1,T2,...] [--keep DB] "
                     "[--memory-timeline] [--progress-trace]\n";
        return 2;
    }
    int result = 0;
    result |= runSideBySide(1800, 1, {});
    const fs::path smallHierarchy = generatedFile("gds", 2000, {}, true);
    RunOptions withBaseline;
    withBaseline.baseline = true;
    result |= runPairs(smallHierarchy, withBaseline, 2);
    RunOptions cancelling;
    cancelling.cancelAfterMs = 0.0;
    result |= run(smallHierarchy, cancelling);
    return result;
}
