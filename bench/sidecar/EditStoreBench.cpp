// Staging and verifying a one-dose edit on a sidecar of many shapes: both
// steps read the four sidecar tables whole, and verify reads back every shape
// of the after snapshot. Each edit is rolled back outside the timing.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>

#include "BenchSupport.h"
#include "TestSupport.h"
#include "db/TvDBUtils.h"
#include "sidecar/KLayoutSidecarEditStore.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"

namespace {

// Writes the database for a size on the first request and hands out the same file afterwards,
// since the library may call a benchmark function several times while it settles the iteration
// count. The directory is static and so outlasts every run, and the returned reference stays valid
// because std::map does not move its elements on insertion.
const std::string& flatDatabase(std::int64_t shapes) {
    static tvtest::TempDir dir;
    static std::map<std::int64_t, std::string> paths;
    auto it = paths.find(shapes);
    if (it == paths.end()) {
        const std::filesystem::path path = dir / ("flat-" + std::to_string(shapes) + ".db");
        tvtest::writeGraphDatabase(path, tvtest::flatLayout(shapes), {true});
        it = paths.emplace(shapes, path.string()).first;
    }
    return it->second;
}

void BM_StageAndVerifyOneDose(benchmark::State& state) {
    const std::string& path = flatDatabase(state.range(0));
    const SidecarProjection projection = loadSidecarProjection(path, nullptr);
    if (!projection.ok) {
        state.SkipWithError(projection.message.c_str());
        return;
    }
    // The two snapshots differ in the first shape only, whatever the size. front() needs at least
    // one shape, which the registered sizes of 1,000 and 100,000 give.
    const DisplayDocumentSnapshot before = projection.document.snapshot();
    DisplayDocumentSnapshot after = before;
    after.shapes.front().dose = 12;
    after.shapes.front().syncState = ShapeSyncState::Dirty;

    ScopedSpatialiteDb db;
    if (!db.open(path, SQLITE_OPEN_READWRITE)) {
        state.SkipWithError("cannot open the database");
        return;
    }
    // The store is given the raw handle of db and is declared after it, so it is destroyed before
    // the connection.
    KLayoutSidecarEditStore store(db.handle);
    for (auto _ : state) {
        // The order is fixed: stage writes the edit, verify compares the database with the after
        // snapshot, and rollback restores the rows so that before describes them again when the
        // next iteration stages the same edit.
        if (store.stage(projection.layoutId, before, after).code != 0) state.SkipWithError("stage failed");
        if (store.verify(projection.layoutId, after).code != 0) state.SkipWithError("verify failed");
        state.PauseTiming();
        if (store.rollback().code != 0) state.SkipWithError("rollback failed");
        state.ResumeTiming();
    }
    // Items are the shapes of the sidecar, not the edits: one iteration at 100,000 shapes counts
    // as 100,000 items although a single dose changes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StageAndVerifyOneDose)
    ->Apply([](auto* b) { benchSizes(b, {1'000, 100'000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
