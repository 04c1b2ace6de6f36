// The preview document of a parsed GDS file (time, occurrences carried, peak
// memory), the bounds of deep shared hierarchies (with exact placements each
// cell's extent is worked out once; turned placements keep the walk per path,
// whose cost doubles with every level of the chain) and a "gds" layout source
// with its database: a fixture publication of growing size, and the largest
// real file the import publishes, published for real.
#include <malloc.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GdsTestWriter.h"
#include "GDS/KLayoutStableSourceLease.h"
#include "display/DocumentBounds.h"
#include "display/KLayoutDisplaySource.h"
#include "sidecar/SidecarFixture.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"

namespace {

namespace fs = std::filesystem;

// Leaf cells of 100 rectangles each, every leaf placed by TOP through a 2 x 2
// array: `polygons` parsed polygons, four occurrences each.
std::string arrayedHierarchy(std::int64_t polygons) {
    tvtest::GdsTestWriter writer;
    const std::int64_t perCell = 100;
    const std::int64_t cells = std::max<std::int64_t>(1, polygons / perCell);
    for (std::int64_t c = 0; c < cells; ++c) {
        writer.beginStructure("L" + std::to_string(c));
        for (std::int32_t i = 0; i < perCell; ++i) {
            const std::int32_t x = i * 20;
            writer.boundary(i % 16, 0, {{x, 0}, {x + 10, 0}, {x + 10, 10}, {x, 10}});
        }
        writer.endStructure();
    }
    writer.beginStructure("TOP");
    for (std::int64_t c = 0; c < cells; ++c) {
        const std::int32_t y = static_cast<std::int32_t>(c) * 40;
        writer.aref("L" + std::to_string(c), 2, 2, {0, y}, {2 * 2000, y}, {0, y + 2 * 20});
    }
    writer.endStructure();
    return writer.finish();
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The run's own folder; the reader's import log goes there too, not beside
// the binary.
const BenchFolder& runFolder() {
    static BenchFolder folder;
    ::setenv("TARVELO_IMPORT_LOG_FILE", (folder.path() / "import.log").c_str(), 0);
    return folder;
}

void preview(benchmark::State& state, const fs::path& path, const std::string& root) {
    runFolder();
    const std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
    if (reader->library.cell_array.empty()) {
        state.SkipWithError(("cannot read " + path.string()).c_str());
        return;
    }
    std::uint64_t shapes = 0, occurrences = 0, instances = 0, peakBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        DisplayDocument document = reader->buildPreviewDocument(root, ShapeSyncState::PreviewOnly);
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        state.PauseTiming();
        shapes = document.shapeCount();
        instances = document.instanceMap().size();
        occurrences = 0;
        for (const auto& [id, shape] : document.shapeMap()) occurrences += shape.occurrences.size();
        { DisplayDocument freed = std::move(document); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(shapes) * state.iterations());
    state.counters["shapes"] = static_cast<double>(shapes);
    state.counters["occurrences"] = static_cast<double>(occurrences);
    state.counters["instances"] = static_cast<double>(instances);
    state.counters["build_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}

void BM_PreviewGeneratedHierarchy(benchmark::State& state) {
    const std::int64_t polygons = state.range(0);
    const fs::path path = benchInputFile("arrayed-" + std::to_string(polygons) + ".gds",
                                         [polygons] { return arrayedHierarchy(polygons); });
    preview(state, path, "TOP");
}
BENCHMARK(BM_PreviewGeneratedHierarchy)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

// The real files whose previews the tests leave here, every top cell of each;
// the smoke run takes the first alone.
const char* const kRealFiles[] = {"t166_au.gds", "S453A.gds", "sg13g2_stdcell_abutment.gds",
                                  "RM_IHPSG13_1P_1024x64_c2_bm_bist.gds", "S540_S565.gds"};

void BM_PreviewRealFile(benchmark::State& state) {
    const fs::path path = realGdsFolder() / kRealFiles[state.range(0)];
    if (!fs::exists(path)) {
        state.SkipWithError(("missing " + path.string()).c_str());
        return;
    }
    runFolder();
    const std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
    const std::vector<std::string> tops = topCellNames(reader->library);
    std::uint64_t shapes = 0, occurrences = 0, peakBytes = 0;
    for (auto _ : state) {
        shapes = occurrences = 0;
        for (const std::string& top : tops) {
            state.PauseTiming();
            ::malloc_trim(0);
            resetPeakMemory();
            const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
            state.ResumeTiming();
            DisplayDocument document = reader->buildPreviewDocument(top, ShapeSyncState::PreviewOnly);
            const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
            peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
            state.PauseTiming();
            shapes += document.shapeCount();
            for (const auto& [id, shape] : document.shapeMap()) occurrences += shape.occurrences.size();
            { DisplayDocument freed = std::move(document); }
            state.ResumeTiming();
        }
    }
    state.SetLabel(kRealFiles[state.range(0)]);
    state.counters["top_cells"] = static_cast<double>(tops.size());
    state.counters["shapes"] = static_cast<double>(shapes);
    state.counters["occurrences"] = static_cast<double>(occurrences);
    state.counters["build_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}
BENCHMARK(BM_PreviewRealFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply([](auto* b) {
    benchSizes(b, {0, 1, 2, 3, 4});
});

// C(k+1) places C(k) twice: 2^depth paths to the single square of C0.
DisplayDocument sharedChain(int depth, bool turned) {
    DisplayDocument document("C" + std::to_string(depth));
    document.addCell("C0", ShapeSyncState::Synced);
    DisplayShapeId square;
    square.displayId = 1;
    square.cellName = "C0";
    square.minX = square.minY = 0;
    square.maxX = square.maxY = 10;
    document.addShape(square);
    std::uint64_t id = 1;
    const double angle = turned ? std::numbers::pi / 2 : 0.0;
    for (int k = 0; k < depth; ++k) {
        const std::string parent = "C" + std::to_string(k + 1);
        document.addCell(parent, ShapeSyncState::Synced);
        for (int copy = 0; copy < 2; ++copy) {
            DisplayInstance instance;
            instance.id = id++;
            instance.parentCellName = parent;
            instance.targetCellName = "C" + std::to_string(k);
            instance.setTransform({std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle),
                                   copy * 10.0 * std::ldexp(1.0, k), 0.0});
            document.addInstance(instance);
        }
    }
    return document;
}

void bounds(benchmark::State& state, bool turned) {
    const int depth = static_cast<int>(state.range(0));
    const DisplayDocument document = sharedChain(depth, turned);
    const std::string top = "C" + std::to_string(depth);
    for (auto _ : state) {
        DocumentBounds box;
        benchmark::DoNotOptimize(computeCellBounds(document, top, box));
        benchmark::DoNotOptimize(box);
    }
    state.counters["paths"] = std::ldexp(1.0, depth);
}

void BM_CellBoundsDeepSharedExact(benchmark::State& state) { bounds(state, false); }
BENCHMARK(BM_CellBoundsDeepSharedExact)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) {
    benchSizes(b, {10, 40, 48});
});

void BM_CellBoundsDeepSharedTurned(benchmark::State& state) { bounds(state, true); }
BENCHMARK(BM_CellBoundsDeepSharedTurned)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {10, 16, 20});
});

// Times both steps of a "gds" source with its database; the shape count of
// the last document (0 after a refusal, which skips the benchmark).
std::uint64_t timeGdsSource(benchmark::State& state, const fs::path& gds, const fs::path& database) {
    KLayoutDisplaySourceRequest request;
    request.sourceKind = "gds";
    request.sourcePath = QString::fromStdString(gds.string());
    request.databasePath = QString::fromStdString(database.string());
    std::uint64_t documentShapes = 0;
    for (auto _ : state) {
        const KLayoutDisplaySourceResult result =
            buildDisplaySourceBusinessProjection(request, buildKLayoutDisplaySource(request));
        if (!result.ok) {
            state.SkipWithError(result.message.toStdString().c_str());
            return 0;
        }
        documentShapes = result.document.shapeCount();
    }
    return documentShapes;
}

// A "gds" source backed by a database, both steps: lease and hash of the GDS
// file, the published profile, then the sidecar projection. The GDS file is
// the real t166_au; the database a fixture publication of `shapes` local
// shapes spread over arrays (two occurrences each), claiming that file.
void BM_GdsSourceWithDatabase(benchmark::State& state) {
    const fs::path gds = realGdsFolder() / "t166_au.gds";
    if (!fs::exists(gds)) {
        state.SkipWithError(("missing " + gds.string()).c_str());
        return;
    }
    QString error;
    const auto lease = KLayoutStableSourceLease::acquire(QString::fromStdString(gds.string()), error);
    if (lease == nullptr) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    const std::int64_t shapes = state.range(0);
    const fs::path database = runFolder().path() / ("published-" + std::to_string(shapes) + ".db");
    fs::remove(database);
    tvtest::GraphLayout layout = tvtest::instancedLayout(shapes, std::max<std::int64_t>(1, shapes / 100));
    layout.sourcePath = canonicalSourcePath(QString::fromStdString(gds.string())).toStdString();
    layout.sourceHash = lease->sha256().toHex().toStdString();
    tvtest::writeGraphDatabase(database, layout, {.shapeTables = false});

    const std::uint64_t documentShapes = timeGdsSource(state, gds, database);
    state.SetLabel("t166_au + fixture database");
    state.counters["shapes"] = static_cast<double>(documentShapes);
    state.counters["gds_MB"] = static_cast<double>(fs::file_size(gds)) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}
BENCHMARK(BM_GdsSourceWithDatabase)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000});
});

// The same two steps on t166_au as the import publishes it (its only top
// cell, the largest of the real files that publish), into a workspace of the
// run's own. The publication runs once, before the first timed iteration;
// the smoke run publishes the small issue-1353 instead (t166_au takes ~15 s).
void BM_GdsSourcePublishedRealFile(benchmark::State& state) {
    const std::string name = benchSmokeRun() ? "issue-1353" : "t166_au";
    const fs::path gds = realGdsFolder() / (name + ".gds");
    if (!fs::exists(gds)) {
        state.SkipWithError(("missing " + gds.string()).c_str());
        return;
    }
    static const tvtest::PublishedGds published = [&] {
        const fs::path root = runFolder().path() / "workspace";
        fs::create_directories(root / "db");
        tv::os::setExecutablePathOverride((root / "tarvelo").string());
        return tvtest::publishGds(gds);
    }();
    if (!published.published()) {
        state.SkipWithError(("not published: " + published.state.resultText).c_str());
        return;
    }
    resetPeakMemory();
    const std::uint64_t documentShapes = timeGdsSource(state, gds, published.database);
    state.SetLabel(name + " published");
    state.counters["shapes"] = static_cast<double>(documentShapes);
    state.counters["db_MB"] = static_cast<double>(fs::file_size(published.database)) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}
BENCHMARK(BM_GdsSourcePublishedRealFile)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {0}); });

}  // namespace

BENCHMARK_MAIN();
