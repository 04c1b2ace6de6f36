// Opening an EDB for viewing with 1e4 or 1e5 graphics (half circles with radii
// up to 1e6 pm, half X trapezoids) over 100 sub fields: the read and the
// display preparation timed apart, graphics per second of the whole open and
// the peak memory of the run.

#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "exposure/EdbViewerDocument.h"
#include "exposure/ExposureDatabaseFormat.h"
#include "platform/os/Process.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

namespace {

constexpr std::int64_t kSub = 2000000;  // 10 x 10 sub fields of 2e6 pm
constexpr std::int64_t kSide = 10;

// Throws with the failing SQL as the message, so a broken setup stops the benchmark instead of
// timing a partial database.
void exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
}

// Writes one layer with one main field of 100 sub fields and spreads the graphics over them. A
// file already present for this count is reused, so repeated calls cost nothing. The counts stored
// in the layer, main field and sub field rows have to agree with the graphics inserted further
// down.
std::string makeEdb(std::int64_t graphics) {
    static BenchFolder folder;
    const std::string path = (folder.path() / ("g" + std::to_string(graphics) + ".edb")).string();
    if (std::filesystem::exists(path)) return path;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    for (const char* statement : kEdbSchemaStatements) exec(db, statement);
    const std::int64_t subs = kSide * kSide;
    const auto s = [](std::int64_t v) { return std::to_string(v); };
    // A single transaction spares a commit for every inserted row.
    exec(db, "BEGIN");
    exec(db, "INSERT INTO tv_edb_manifest VALUES(2,'cut',1,'PM','PM2')");
    exec(db, "INSERT INTO t_exposure_layer(layerId,layerName,dataUnit,mainSizeX,mainSizeY,subSizeX,subSizeY,mainNum,"
             "subNum,graphicNum) VALUES(1,'L1','PM'," + s(kSub * kSide) + "," + s(kSub * kSide) + "," + s(kSub) + "," +
                 s(kSub) + ",1," + s(subs) + "," + s(graphics) + ")");
    exec(db, "INSERT INTO t_exposure_mainfield(id,layerId,rowIndex,colIndex,startX,startY,sizeX,sizeY,graphicNum) "
             "VALUES(1,1,0,0,0,0," + s(kSub * kSide) + "," + s(kSub * kSide) + "," + s(graphics) + ")");
    for (std::int64_t id = 1; id <= subs; ++id) {
        // Ids start at 1 and run row by row: id 23 is row 2, column 2.
        const std::int64_t r = (id - 1) / kSide, c = (id - 1) % kSide;
        // Matches the i % subs distribution below: the remainder goes to the first sub fields.
        // With 250 graphics the first 50 hold three each and the others two.
        const std::int64_t count = graphics / subs + ((id - 1) < graphics % subs ? 1 : 0);
        exec(db, "INSERT INTO t_exposure_subfield(id,layerId,mainId,rowIndex,colIndex,startX,startY,sizeX,sizeY,"
                 "graphicNum) VALUES(" + s(id) + ",1,1," + s(r) + "," + s(c) + "," + s(c * kSub) + "," + s(r * kSub) +
                     "," + s(kSub) + "," + s(kSub) + "," + s(count) + ")");
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO t_exposure_graphic(id,layerId,mainId,mainRow,mainCol,subId,subRow,subCol,type,dose,"
                       "X,Y,insideRadius,outsideRadius,X1,Y1,X2,Y2,lineWidth) VALUES(?,1,1,0,0,?,?,?,?,1,?,?,0,?,?,?,"
                       "?,?,0)",
                       -1, &insert, nullptr);
    for (std::int64_t i = 0; i < graphics; ++i) {
        // Graphics go round the sub fields in turn, so graphic 205 lands in index 5, id 6. As 100
        // is even, sub fields with an even index receive only circles and those with an odd index
        // only trapezoids.
        const std::int64_t sub = i % subs;
        // Entry p is bound to placeholder p + 1, so this order must follow the placeholders in the
        // statement.
        const std::int64_t values[13] = {i + 1, sub + 1, sub / kSide, sub % kSide, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::int64_t v[13];
        std::copy(values, values + 13, v);
        // 7919 shares no factor with 900,000, so offsets scatter and their sequence repeats only
        // after 900,000 graphics. The largest is 899,999, which keeps the trapezoid inside its sub
        // field.
        const std::int64_t k = (i * 7919) % 900000;
        if (i % 2 == 0) {  // circle of radius 1000..1e6 in the middle of its sub field
            v[4] = static_cast<std::int64_t>(ExposurePrimitiveType::Circle);
            v[5] = kSub / 2;
            v[6] = kSub / 2;
            // At most 999,999, just under half a sub field, so the circle does not cross its
            // border. Graphic 2 gets 1000 + 209,458 = 210,458.
            v[7] = 1000 + (i * 104729) % 999000;
        } else {  // X trapezoid
            // For this type the X and Y columns both hold x coordinates. With k = 7919 the bottom
            // edge runs from 7919 to 12,919 and the top edge, 4000 higher, from 8919 to 10,919.
            v[4] = static_cast<std::int64_t>(ExposurePrimitiveType::XTrapezoid);
            v[5] = k + 5000;   // X: right of bottom
            v[6] = k + 3000;   // Y: right of top
            v[8] = k;          // X1
            v[9] = k;          // Y1
            v[10] = k + 1000;  // X2: left of top
            v[11] = k + 4000;  // Y2
        }
        for (int p = 0; p < 13; ++p) {
            if (p == 7 && i % 2 != 0) sqlite3_bind_int64(insert, p + 1, 0);
            else sqlite3_bind_int64(insert, p + 1, v[p]);
        }
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
        // Makes the statement ready to run again; the bindings survive a reset but are all
        // overwritten in the next round.
        sqlite3_reset(insert);
    }
    // Has to come before the close, which SQLite refuses while a statement is still open.
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    sqlite3_close(db);
    return path;
}

void BM_EdbViewerOpen(benchmark::State& state) {
    const std::int64_t graphics = state.range(0);
    const std::string path = makeEdb(graphics);
    double load = 0, prepare = 0;
    std::uint64_t peakBytes = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        // On Linux this sets the process's peak resident memory back to its current size, so the
        // peak read later belongs to this iteration and not to an earlier one.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        const auto t0 = std::chrono::steady_clock::now();
        // Declared inside the loop so that each open starts from an empty state.
        EdbViewerLoadState loaded;
        readEdbViewerFile(QString::fromStdString(path), loaded, [] { return false; });
        const auto t1 = std::chrono::steady_clock::now();
        // Building the identity index counts as preparation time, since the display needs it.
        auto index = std::make_shared<const KLayoutSourceIdentityIndex>(loaded.displayDocument);
        QString error;
        auto display = prepareKLayoutDisplay(loaded.displayDocument, loaded.document->displayGrid, std::move(index),
                                             [] { return false; }, nullptr, error);
        const auto t2 = std::chrono::steady_clock::now();
        if (!display) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        load += std::chrono::duration<double>(t1 - t0).count();
        prepare += std::chrono::duration<double>(t2 - t1).count();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        // The values are unsigned, so the comparison keeps a peak below the baseline from wrapping
        // to a huge number. The largest growth of any iteration is kept.
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["load_s"] = load / runs;
    state.counters["prepare_s"] = prepare / runs;
    // Based on the two measured stages only, leaving out the memory reset and the cleanup that the
    // benchmark's own time includes. At 100,000 graphics, 0.6 s of reading and 0.4 s of
    // preparation give 100,000 per second.
    state.counters["graphics_per_s"] =
        load + prepare > 0 ? static_cast<double>(graphics) * runs / (load + prepare) : 0.0;
    state.counters["run_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}
BENCHMARK(BM_EdbViewerOpen)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10000, 100000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
