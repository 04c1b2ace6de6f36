// The workspace index at real sizes: the checked reload of a folder of layer
// databases (10 layer tables each), reading every row of a large index, and
// how long an edit on another store waits while a checked reload holds the
// write lock. Time and peak memory.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "platform/os/Process.h"
#include "utils/Base64.h"
#include "workspace/DBIndexStore.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

void execute(sqlite3* db, const std::string& sql) {
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql.c_str());
}

// A data root of its own per size, made once; the benchmark points the data
// root at it before it runs.
class WorkspaceFolder {
public:
    explicit WorkspaceFolder(const std::string& name) : root_(folder().path() / name) {
        fs::create_directories(root_ / "db");
    }
    void activate() const { tv::os::setExecutablePathOverride((root_ / "tarvelo").string()); }
    fs::path db(const std::string& name) const { return root_ / "db" / name; }

private:
    static BenchFolder& folder() {
        static BenchFolder f;
        return f;
    }
    fs::path root_;
};

// count databases of 10 layer tables (two table bases of 5 layers).
const WorkspaceFolder& layerDatabases(std::int64_t count) {
    static std::map<std::int64_t, WorkspaceFolder> made;
    if (auto it = made.find(count); it != made.end()) return it->second;
    const WorkspaceFolder& folder = made.emplace(count, WorkspaceFolder("dbs-" + std::to_string(count))).first->second;
    const fs::path first = folder.db("layout0.db");
    {
        sqlite3* db = nullptr;
        check(sqlite3_open(first.c_str(), &db) == SQLITE_OK, "open");
        std::string sql;
        for (const char* base : {"TOP", "SUB"}) {
            for (int layer = 1; layer <= 5; ++layer) {
                sql += std::string("CREATE TABLE ") + base + "_Layer_" + std::to_string(layer) +
                       " (id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);";
            }
        }
        execute(db, sql);
        sqlite3_close(db);
    }
    for (std::int64_t i = 1; i < count; ++i) {
        fs::copy_file(first, folder.db("layout" + std::to_string(i) + ".db"));
    }
    return folder;
}

// An index of rows rows, each a group of 10 layers, and no database files.
const WorkspaceFolder& indexRows(std::int64_t rows) {
    static std::map<std::int64_t, WorkspaceFolder> made;
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const WorkspaceFolder& folder = made.emplace(rows, WorkspaceFolder("rows-" + std::to_string(rows))).first->second;
    folder.activate();
    DBIndexStore store;
    MultilayersDesc desc;
    for (int layer = 1; layer <= 10; ++layer) desc.addLayer(static_cast<std::int8_t>(layer), "layout", "TOP_Layer_" + std::to_string(layer));
    const std::string encoded = base64Encode(desc.toJson());
    execute(store.connection(), "BEGIN;");
    for (std::int64_t i = 0; i < rows; ++i) {
        execute(store.connection(), "INSERT INTO DBIndex VALUES ('TOP'," + sqlQuote("layout" + std::to_string(i)) +
                                        ",'MultilayersTypeOrg'," + sqlQuote(encoded) +
                                        ",0,100000000,100000000,0,0,'db','/x.db','TOP');");
    }
    execute(store.connection(), "COMMIT;");
    return folder;
}

void reportPeak(benchmark::State& state) {
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}

void BM_ReloadChecked(benchmark::State& state) {
    const std::int64_t databases = state.range(0);
    layerDatabases(databases).activate();
    DBIndexStore store;
    for (auto _ : state) {
        auto guard = store.lock();
        execute(store.connection(), "BEGIN IMMEDIATE;");
        std::string error;
        check(store.reloadChecked(error), error.c_str());
        // Rolled back, so every iteration inserts every row again.
        execute(store.connection(), "ROLLBACK;");
    }
    state.counters["databases/s"] =
        benchmark::Counter(static_cast<double>(databases * state.iterations()), benchmark::Counter::kIsRate);
    reportPeak(state);
}
BENCHMARK(BM_ReloadChecked)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10, 200}); })
    ->Unit(benchmark::kMillisecond);

void BM_LoadEntries(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    indexRows(rows).activate();
    DBIndexStore store;
    std::vector<DBIndexEntry> entries;
    for (auto _ : state) {
        check(store.loadEntries(entries), "loadEntries");
        check(entries.size() == static_cast<std::size_t>(rows), "row count");
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
    reportPeak(state);
}
BENCHMARK(BM_LoadEntries)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {100, 2000}); })
    ->Unit(benchmark::kMillisecond);

// A publication-like store holds "BEGIN IMMEDIATE;" through a checked reload
// and commits; a GUI-like store issues one main-field edit right after the
// begin. The time is the edit's wait.
void BM_EditWaitDuringCheckedReload(benchmark::State& state) {
    const std::int64_t databases = state.range(0);
    layerDatabases(databases).activate();
    DBIndexStore publication;
    DBIndexStore gui(DBIndexStore::kInstanceBusyTimeoutMs);  // the singleton's timeout
    double waitedMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        execute(publication.connection(), "DELETE FROM DBIndex;");
        auto guard = publication.lock();
        execute(publication.connection(), "BEGIN IMMEDIATE;");
        state.ResumeTiming();
        std::future<double> edit = std::async(std::launch::async, [&gui] {
            const auto start = Clock::now();
            gui.updateMainField("layout0", "TOP", 0, 1, 2, 3, 4);
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        });
        std::string error;
        check(publication.reloadChecked(error), error.c_str());
        execute(publication.connection(), "COMMIT;");
        guard.unlock();
        waitedMs += edit.get();
    }
    state.counters["edit_wait_ms"] = waitedMs / static_cast<double>(state.iterations());
    reportPeak(state);
}
BENCHMARK(BM_EditWaitDuringCheckedReload)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10, 200}); })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
