// tv_gds_ingest FILE [--root CELL]: imports one GDSII file into a fresh
// workspace the way the program does (reader, top cells, native layout,
// publication on the index singleton) and prints the time of each phase,
// the inner phases the import log and the baseline records hold, the rows
// per layer table, the instances, the outcome and the peak memory; the last
// line ("SUMMARY ...") is the one the per-file script collects.
// Without FILE (CI, TARVELO_BENCH_SMOKE) it imports a small generated file.
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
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
    void mark(const std::string& name) {
        const auto now = Clock::now();
        if (name.size() > 6 && name.compare(name.size() - 6, 6, "-begin") == 0) {
            const std::string phase = name.substr(0, name.size() - 6);
            begun_[phase] = now;
            order_.push_back(phase);
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, "-end") == 0) {
            const std::string phase = name.substr(0, name.size() - 4);
            if (begun_.count(phase) != 0) ms_[phase] += std::chrono::duration<double, std::milli>(now - begun_[phase]).count();
        }
    }
    void add(const std::string& phase, double ms) {
        if (ms_.count(phase) == 0) order_.push_back(phase);
        ms_[phase] += ms;
    }
    void print() const {
        for (const std::string& phase : order_) std::cout << "phase " << phase << " " << ms_.at(phase) << " ms\n";
    }

private:
    std::map<std::string, Clock::time_point> begun_;
    std::map<std::string, double> ms_;
    std::vector<std::string> order_;
};

// The lines of file holding needle and not skip (null: none skipped).
void printMatchingLines(const fs::path& file, const std::string& needle, const char* label, const char* skip) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) == std::string::npos) continue;
        if (skip != nullptr && line.find(skip) != std::string::npos) continue;
        std::cout << label << " " << line << "\n";
    }
}

struct TableRows {
    std::int64_t total = 0;
    std::int64_t instances = 0;
};

TableRows printRows(const fs::path& database) {
    TableRows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    std::vector<std::string> tables;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%\\_Layer\\_%' ESCAPE '\\' AND name NOT LIKE 'idx\\_%' ESCAPE '\\' ORDER BY name;", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    const auto count = [&](const std::string& sql) {
        std::int64_t n = 0;
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
        return n;
    };
    for (const std::string& table : tables) {
        const std::int64_t n = count("SELECT count(*) FROM \"" + table + "\";");
        std::cout << "rows " << table << " " << n << "\n";
        rows.total += n;
    }
    rows.instances = count("SELECT count(*) FROM GDSInstances;");
    sqlite3_close(db);
    return rows;
}

int run(const fs::path& file, std::string root) {
    BenchFolder workspace;
    tv::os::setExecutablePathOverride((workspace.path() / "tarvelo").string());
    const fs::path importLog = workspace.path() / "import.log";
    if (std::getenv("TARVELO_IMPORT_LOG_FILE") == nullptr) ::setenv("TARVELO_IMPORT_LOG_FILE", importLog.c_str(), 1);
    ::setenv("TARVELO_BASELINE_LOG", "1", 0);
    const fs::path baselineLog = workspace.path() / "baseline.log";
    ::setenv("TARVELO_BASELINE_LOG_FILE", baselineLog.c_str(), 0);

    PhaseTimes phases;
    const auto total = Clock::now();
    auto start = Clock::now();
    const std::unique_ptr<GDSReader> reader =
        GDSReader::create(file.wstring().c_str(), nullptr, [&](const char* name) { phases.mark(name); });
    phases.add("construction (read, hash, identity index)", msSince(start));
    if (root.empty()) {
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
    options.phaseObserver = [&](const char* name) {
        if (!current.empty()) phases.add("publication " + current, msSince(phaseStart));
        current = name;
        phaseStart = Clock::now();
    };
    const ImportProgressState state = DBIndexStore::instance().publishGdsImport(file.wstring(), *reader, nullptr, nullptr, options);
    if (!current.empty()) phases.add("publication " + current, msSince(phaseStart));
    const double totalMs = msSince(total);
    phases.print();
    printMatchingLines(importLog, "[TvImport]", "importlog", "import.gds.progress");
    printMatchingLines(baselineLog, "import.gds.", "baseline", nullptr);
    const std::string outcome = state.stage == ImportStage::Failed ? state.resultText : state.detail;
    TableRows rows;
    if (state.stage == ImportStage::Completed) {
        for (const auto& entry : fs::directory_iterator(workspace.path() / "db")) {
            if (entry.path().extension() == ".db" && entry.path().filename() != "DBIndex.db") rows = printRows(entry.path());
        }
    }
    const tv::os::MemoryCounters memory = tv::os::memoryCounters();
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
        if (arg == "--root" && i + 1 < argc) root = argv[++i];
        else if (arg.rfind("--", 0) != 0) file = arg;
    }
    if (file.empty()) {
        if (!benchSmokeRun()) {
            std::cerr << "usage: tv_gds_ingest FILE [--root CELL]\n";
            return 2;
        }
        file = benchInputFile("generated.gds", [] { return tvtest::generatedGdsStream(2000); }).string();
    }
    return run(file, root);
}
