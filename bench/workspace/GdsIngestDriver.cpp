// tv_gds_ingest FILE [--root CELL]: imports one GDSII file into a fresh
// workspace the way the program does (reader, top cells, native layout,
// publication on the index singleton) and prints the time of each phase,
// the inner phases the import log and the baseline records hold, the rows
// per layer table, the instances, the outcome and the peak memory; the last
// line ("SUMMARY ...") is the one the per-file script collects.
// Without FILE (CI, TARVELO_BENCH_SMOKE) it imports a small generated file.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GdsBenchSupport.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "platform/os/Process.h"
#include "workspace/DBIndexStore.h"
#include "workspace/GdsPublication.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "<name>-begin" / "<name>-end" marks into durations, in the order they began.
class PhaseTimes {
public:
    // The phase name is what remains once the suffix is cut: "hash-begin" has 10 characters, so
    // its first 4, "hash", become the key. A bare suffix or a name with neither ending is ignored.
    void mark(const std::string& name) {
        const auto now = Clock::now();
        if (name.size() > 6 && name.compare(name.size() - 6, 6, "-begin") == 0) {
            const std::string phase = name.substr(0, name.size() - 6);
            begun_[phase] = now;
            order_.push_back(phase);
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, "-end") == 0) {
            const std::string phase = name.substr(0, name.size() - 4);
            // An end mark whose phase never began is dropped, as there is no start to measure
            // from.
            if (begun_.count(phase) != 0) ms_[phase] += std::chrono::duration<double, std::milli>(now - begun_[phase]).count();
        }
    }
    // Takes a duration the caller measured itself. The first call for a new name fixes its place
    // in the output; later calls add to that same line, as when a publication phase comes round
    // again.
    void add(const std::string& phase, double ms) {
        if (ms_.count(phase) == 0) order_.push_back(phase);
        ms_[phase] += ms;
    }
    // at() throws for a listed phase that has no duration, so a begin mark needs its end mark
    // before this runs.
    void print() const {
        for (const std::string& phase : order_) std::cout << "phase " << phase << " " << ms_.at(phase) << " ms\n";
    }

private:
    std::map<std::string, Clock::time_point> begun_;
    std::map<std::string, double> ms_;
    // Kept beside the maps because they iterate sorted by name, not in the order the phases came.
    std::vector<std::string> order_;
};

int run(const fs::path& file, std::string root) {
    BenchFolder workspace;
    // Points the data root at the temporary folder; the row count at the end looks for the layout
    // database in the "db" folder below it.
    tv::os::setExecutablePathOverride((workspace.path() / "tarvelo").string());
    const fs::path importLog = workspace.path() / "import.log";
    // A log path already in the environment is kept. The two baseline variables get the same
    // treatment through setenv's overwrite argument of 0.
    if (std::getenv("TARVELO_IMPORT_LOG_FILE") == nullptr) ::setenv("TARVELO_IMPORT_LOG_FILE", importLog.c_str(), 1);
    ::setenv("TARVELO_BASELINE_LOG", "1", 0);
    const fs::path baselineLog = workspace.path() / "baseline.log";
    ::setenv("TARVELO_BASELINE_LOG_FILE", baselineLog.c_str(), 0);

    // Declared before the reader, whose callback refers to it, so it is destroyed after the
    // reader.
    PhaseTimes phases;
    const auto total = Clock::now();
    auto start = Clock::now();
    const std::unique_ptr<GDSReader> reader =
        GDSReader::create(file.wstring().c_str(), nullptr, [&](const char* name) { phases.mark(name); });
    // Spans the whole of create, so phases marked inside it are counted here too and the printed
    // lines must not be summed.
    phases.add("construction (read, hash, identity index)", msSince(start));
    if (root.empty()) {
        // Without --root the first top cell is imported; if there is none, root stays empty and is
        // passed on as it is. The search falls in no phase, only in the total.
        const std::vector<std::string> tops = topCellNames(reader->library);
        if (!tops.empty()) root = tops.front();
    }
    start = Clock::now();
    reader->buildTopCellPreviewInfo();
    phases.add("top cells", msSince(start));
    start = Clock::now();
    const NativeLayoutResult native = reader->prepareNativeLayout("bench-task", "bench-reader", 1, root);
    phases.add("native build", msSince(start));
    const std::unique_ptr<PreparedLayoutGeometry> prepared = reader->takePreparedNativeLayout();
    std::cout << "native " << native.code << " " << native.message << "\n";

    GdsPublicationOptions options;
    Clock::time_point phaseStart = Clock::now();
    std::string current;
    // Called as a phase starts, so each call closes the phase before it. With "a" announced at 0
    // ms and "b" at 30 ms, the second call books 30 ms on "a"; the first call finds current empty
    // and books nothing.
    options.phaseObserver = [&](const char* name) {
        if (!current.empty()) phases.add("publication " + current, msSince(phaseStart));
        current = name;
        phaseStart = Clock::now();
    };
    const ImportProgressState state = DBIndexStore::instance().publishGdsImport(file.wstring(), *reader, nullptr, nullptr, options);
    // No further call closes the last phase, so it is booked here, up to the return of the
    // publication.
    if (!current.empty()) phases.add("publication " + current, msSince(phaseStart));
    // Taken before any printing or row counting, so neither is part of the total.
    const double totalMs = msSince(total);
    phases.print();
    printMatchingLines(importLog, "[TvImport]", "importlog", "import.gds.progress");
    printMatchingLines(baselineLog, "import.gds.", "baseline", nullptr);
    const std::string outcome = state.stage == ImportStage::Failed ? state.resultText : state.detail;
    TableRows rows;
    if (state.stage == ImportStage::Completed) {
        for (const auto& entry : fs::directory_iterator(workspace.path() / "db")) {
            // rows is replaced, not added to: the fresh workspace is expected to hold one layout
            // database beside the index.
            if (entry.path().extension() == ".db" && entry.path().filename() != "DBIndex.db") rows = printRows(entry.path());
        }
    }
    const tv::os::MemoryCounters memory = tv::os::memoryCounters();
    // The total is cut to whole milliseconds, so 1234.9 prints as 1234. Unless the import
    // completed, the row and instance counts are those of an untouched TableRows.
    std::cout << "SUMMARY file=" << file.filename().string() << " root=" << root << " stage=" << state.stage
              << " total_ms=" << static_cast<std::int64_t>(totalMs) << " rows=" << rows.total
              << " instances=" << rows.instances << " peak_mb=" << memory.peakWorkingSetBytes / (1024 * 1024)
              << " outcome=\"" << outcome << "\"" << std::endl;
    // The smoke run must import: a driver that only ever reports failures
    // would rot unnoticed.
    return benchSmokeRun() && state.stage != ImportStage::Completed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file;
    std::string root;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // ++i consumes the cell name so that it is not taken for the file. A trailing --root
        // without a value and unknown options are passed over; of several file names the last one
        // counts.
        if (arg == "--root" && i + 1 < argc) root = argv[++i];
        else if (arg.rfind("--", 0) != 0) file = arg;
    }
    if (file.empty()) {
        // Only a smoke run may go without a file; otherwise the exit code is 2, apart from the 1
        // of a smoke import that did not complete.
        if (!benchSmokeRun()) {
            std::cerr << "usage: tv_gds_ingest FILE [--root CELL]\n";
            return 2;
        }
        file = benchInputFile("generated.gds", [] { return tvtest::generatedGdsStream(2000); }).string();
    }
    return run(file, root);
}
