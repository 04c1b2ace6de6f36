// Loading and saving a shared in-memory copy of a database of polygon rows
// (throughput in bytes of the database file), and how long a save keeps
// running once its job's cancel flag is raised.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "db/CuttingThreadContext.h"
#include "db/TvDBMemory.h"
#include "db/TvDBUtils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One folder of prepared databases for the whole run, removed at exit.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "tarvelo-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable string; path_ is set only once the
        // folder exists.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~BenchFolder() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// A database holding one indexed shape table of `rows` 4-vertex polygons on
// a grid, in picometres; made once per size.
const std::string& polygonDatabase(std::int64_t rows) {
    // Both live until exit. Callers keep the returned reference, which stays valid because a
    // std::map does not move its entries when other sizes are added.
    static BenchFolder folder;
    static std::map<std::int64_t, std::string> made;
    const auto found = made.find(rows);
    if (found != made.end()) return found->second;

    const std::string path = (folder.path() / ("polygons-" + std::to_string(rows) + ".db")).string();
    ScopedSpatialiteDb db;
    check(db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
    check(createShapeTableWithBlob(db.handle, "chip_Layer_1") == 0, "create table");
    check(sqlite3_exec(db.handle, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db.handle,
                             "INSERT INTO chip_Layer_1 (type, dose, geometry) VALUES ('Polygon', 1.0, "
                             "GeomFromText(?, 3857));",
                             -1, &insert, nullptr) == SQLITE_OK,
          "prepare");
    const std::int64_t pitch = 2'000'000;  // 2 um grid, 1 um squares
    for (std::int64_t i = 0; i < rows; ++i) {
        // The grid has a thousand columns: i = 2,345 lands in column 345 of row 2, at x =
        // 690,000,000 and y = 4,000,000.
        const std::int64_t x = (i % 1000) * pitch;
        const std::int64_t y = (i / 1000) * pitch;
        // Four points with the last repeating the first, so each shape is a right triangle: row 0
        // gives (0, 0), (1,000,000, 0), (1,000,000, 1,000,000) and (0, 0) again.
        const std::string wkt = "POLYGON((" + std::to_string(x) + " " + std::to_string(y) + ", " +
                                std::to_string(x + 1'000'000) + " " + std::to_string(y) + ", " +
                                std::to_string(x + 1'000'000) + " " + std::to_string(y + 1'000'000) + ", " +
                                std::to_string(x) + " " + std::to_string(y) + "))";
        sqlite3_bind_text(insert, 1, wkt.c_str(), static_cast<int>(wkt.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        sqlite3_reset(insert);
    }
    // Finalized before the close below, since SQLite's plain close reports busy while a statement
    // is left, and that result is checked.
    sqlite3_finalize(insert);
    check(sqlite3_exec(db.handle, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    check(recoverGeometryColumn(db.handle, "chip_Layer_1") == 0, "recover geometry");
    check(db.close() == SQLITE_OK, "close");
    // Recorded only after every step succeeded, so a failed build leaves no entry for this size.
    return made.emplace(rows, path).first->second;
}

std::int64_t fileBytes(const std::string& path) { return static_cast<std::int64_t>(fs::file_size(path)); }

void BM_LoadSharedCopy(benchmark::State& state) {
    const std::string& path = polygonDatabase(state.range(0));
    TvDBMemoryRegistry& registry = TvDBMemory::registry();
    for (auto _ : state) {
        benchmark::DoNotOptimize(TvDBMemory::acquire(registry, path));
        state.PauseTiming();
        // Giving the copy back, untimed, means the next acquire cannot share one that this loop
        // still holds.
        TvDBMemory::release(registry, path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileBytes(path));
}
BENCHMARK(BM_LoadSharedCopy)->Apply([](auto* b) { benchSizes(b, {10'000, 100'000, 1'000'000}); })
    ->Unit(benchmark::kMillisecond);

// The integrity check every load runs on its fresh copy (PRAGMA
// quick_check), alone: a load without it costs BM_LoadSharedCopy minus this.
void BM_QuickCheckOfALoadedCopy(benchmark::State& state) {
    const std::string& path = polygonDatabase(state.range(0));
    TvDBMemoryRegistry& registry = TvDBMemory::registry();
    TvDBMemory* copy = TvDBMemory::acquire(registry, path);
    std::string problem;
    for (auto _ : state) check(databaseIntact(copy->db.handle, problem), "quick_check");
    state.SetBytesProcessed(state.iterations() * fileBytes(path));
    TvDBMemory::release(registry, path);
}
BENCHMARK(BM_QuickCheckOfALoadedCopy)->Apply([](auto* b) { benchSizes(b, {10'000, 100'000, 1'000'000}); })
    ->Unit(benchmark::kMillisecond);

void BM_SaveSharedCopy(benchmark::State& state) {
    const std::string& path = polygonDatabase(state.range(0));
    TvDBMemoryRegistry& registry = TvDBMemory::registry();
    TvDBMemory::acquire(registry, path);
    for (auto _ : state) TvDBMemory::saveToDisk(registry, path, nullptr);
    state.SetBytesProcessed(state.iterations() * fileBytes(path));
    TvDBMemory::release(registry, path);
}
BENCHMARK(BM_SaveSharedCopy)->Apply([](auto* b) { benchSizes(b, {10'000, 100'000, 1'000'000}); })
    ->Unit(benchmark::kMillisecond);

// Time from raising the flag halfway through a save to saveToDisk throwing
// 36; "stopped" is the share of saves the flag caught before they finished.
void BM_CancelledSaveStops(benchmark::State& state) {
    const std::string& path = polygonDatabase(state.range(0));
    TvDBMemoryRegistry& registry = TvDBMemory::registry();
    TvDBMemory::acquire(registry, path);
    // One uncancelled save sets the scale: if it takes 80 ms, the flag below goes up about 40 ms
    // into each save.
    const Clock::time_point fullStart = Clock::now();
    TvDBMemory::saveToDisk(registry, path, nullptr);
    const Clock::duration halfSave = (Clock::now() - fullStart) / 2;

    std::int64_t stopped = 0;
    for (auto _ : state) {
        // Each pass needs a fresh flag: one already raised would be seen by the next save from its
        // start.
        const SharedCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
        std::promise<void> started;
        // std::launch::async forces a thread of its own; a deferred call would not start until
        // get(), and the wait on started would never end. The captured locals outlive the worker
        // because get() waits for it within the pass.
        std::future<std::pair<bool, Clock::time_point>> save = std::async(std::launch::async, [&] {
            // Set on the worker itself and before it reports in, so the flag is in place when the
            // save begins.
            setThreadCancelFlag(flag);
            started.set_value();
            bool cancelled = false;
            try {
                TvDBMemory::saveToDisk(registry, path, nullptr);
            } catch (TarveloErr code) {
                // Another TarveloErr counts as not cancelled; an exception of a different type
                // comes out of save.get().
                cancelled = code == TvErrCancelled;
            }
            // The end is stamped on the worker, so the time the waiting thread needs to wake up is
            // left out.
            return std::make_pair(cancelled, Clock::now());
        });
        started.get_future().wait();
        std::this_thread::sleep_for(halfSave);
        const Clock::time_point raised = Clock::now();
        flag->store(true);
        const auto [cancelled, ended] = save.get();
        if (cancelled) ++stopped;
        // A save that ended before the flag went up would give a negative time, so it reports 0
        // instead. Such passes pull the mean down: read it together with the stopped share, where
        // 8 cancelled out of 10 give 0.8.
        const double latency = cancelled ? std::chrono::duration<double>(ended - raised).count() : 0.0;
        state.SetIterationTime(latency);
    }
    state.counters["stopped"] = benchmark::Counter(static_cast<double>(stopped) / static_cast<double>(state.iterations()));
    TvDBMemory::release(registry, path);
}
// Manual time makes the reported figure the latency set in each pass, without the sleep and the
// part of the save before the flag.
BENCHMARK(BM_CancelledSaveStops)->Apply([](auto* b) { benchSizes(b, {10'000, 100'000, 1'000'000}); })
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
