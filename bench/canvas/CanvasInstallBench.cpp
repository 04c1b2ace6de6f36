// GUI-thread time of putting layouts into the canvas view: a prepared
// display, an in-memory replacement, a GDS preview's first install and the
// rollback to its baseline; one layer style command over many layers; and
// the content comparison of two large business sidecars.

#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <memory>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"
#include "TableInput.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "canvas/LayoutGeometrySession.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewBase.h"

namespace {

// Lets unique_ptr release a host through destroyOnGuiThread in place of a plain delete, so each
// return from a benchmark cleans up the same way.
struct HostDeleter {
    void operator()(KLayoutPersistentCanvasHost* host) const { KLayoutPersistentCanvasHost::destroyOnGuiThread(host); }
};
using HostPtr = std::unique_ptr<KLayoutPersistentCanvasHost, HostDeleter>;

// Returns a host whose canvas has been laid out and drawn, or whatever state it has reached after
// 60 seconds. A width below 2 means the layout pass has not reached the canvas yet.
HostPtr shownHost() {
    HostPtr host(KLayoutPersistentCanvasHost::create());
    host->resize(800, 600);
    host->show();
    QElapsedTimer timer;
    timer.start();
    while ((host->canvasWidget()->width() < 2 || host->canvas()->is_drawing()) && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return host;
}

// Lets the drawing of the last change finish outside the timed region.
void settle(KLayoutPersistentCanvasHost& host) {
    QElapsedTimer timer;
    timer.start();
    // Events are processed at least once before the test, because a change may start its drawing
    // only from the event loop, and is_drawing() could still be false on entry.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (host.canvas()->is_drawing() && timer.elapsed() < 600000);
}

// Times only the hand-over of a finished display to the host. The display is prepared anew in each
// iteration while the clock is paused.
void BM_InstallPreparedDisplay(benchmark::State& state) {
    const TableInput& input = tableInput(state.range(0));
    HostPtr host = shownHost();
    QString error;
    for (auto _ : state) {
        state.PauseTiming();
        const auto display = prepareKLayoutDisplay(input.document, 1000, input.index, {}, {}, error);
        if (!display) state.SkipWithError("preparation failed");
        // Finishes the redraw of the previous install; otherwise it would compete with the install
        // about to be timed.
        settle(*host);
        state.ResumeTiming();
        bool reload = false;
        if (!host->installPreparedDisplay(display, &error, &reload)) state.SkipWithError("install failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InstallPreparedDisplay)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {100, 1000000});
});

void BM_InMemoryReplacement(benchmark::State& state) {
    const TableInput& input = tableInput(state.range(0));
    HostPtr host = shownHost();
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    // The first install is not timed. It puts a document in place, so every timed call below
    // replaces one, and without it there is nothing to measure.
    if (!host->installDocument(input.document, 1000, index, &error, &reload)) {
        state.SkipWithError(("first install failed: " + error.toStdString()).c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        settle(*host);
        state.ResumeTiming();
        if (!host->installDocument(input.document, 1000, index, &error, &reload)) state.SkipWithError("replacement failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InMemoryReplacement)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {100, 1000000});
});

// Reads a generated GDS stream with the given number of polygons into a layout ready for a
// session, or returns null when the reader cannot be made or reports an error. The generation must
// be the one the session is later asked about: 1 for the baseline, a higher one for each
// replacement.
std::unique_ptr<PreparedLayoutGeometry> preparedGds(std::int64_t polygons, std::uint64_t generation) {
    const std::filesystem::path path = benchInputFile("generated-" + std::to_string(polygons) + ".gds",
                                                      [polygons] { return tvtest::generatedGdsStream(polygons); });
    const std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
    if (!reader || reader->prepareNativeLayout("bench", "bench-reader", generation, "TOP").code != 0) return nullptr;
    // The layout is taken out of the reader, which ends with this function.
    return reader->takePreparedNativeLayout();
}

// Carries a candidate through the checks that stand between staging and promotion. With bind false
// it stops after the writer rows, which gives the provisional sidecar; with bind true it goes on
// to the bound one.
std::shared_ptr<const LayoutBusinessSidecarV2> stagedAndBound(const LayoutBusinessSidecarV2& candidate, bool bind) {
    std::vector<GdsCandidateBinding> rows;
    std::int64_t row = 1;
    for (const SidecarLocalShape& shape : candidate.localShapes) {
        for (std::size_t i = 0; i < shape.occurrences.size(); ++i) {
            // One row per occurrence, numbered on across the shapes: two shapes with 3 and 1
            // occurrences give rows 1 to 4.
            rows.push_back({shape.localShapeId, shape.occurrences.topCellName(i), shape.occurrences.instancePath(i),
                            "/stage/chip.db", "chip", "Orig_Layer_1", row++, "pub", false});
        }
    }
    // The same list serves as both row arguments, so the two cannot disagree.
    SidecarResult made = LayoutBusinessSidecarV2::validateWriterRows(candidate, "pub", rows, rows);
    // Binding is tried only on a sidecar that passed the first step, since a failed result may
    // have none to dereference.
    if (bind && made.ok()) made = LayoutBusinessSidecarV2::validateProvisionalBinding(*made.sidecar, "pub");
    return made.sidecar;
}

// Uses a new session in every iteration, because only a session's first install is wanted here.
// Reading the GDS stream and taking the session down are both left out of the time.
void BM_SessionInstallFirst(benchmark::State& state) {
    HostPtr host = shownHost();
    for (auto _ : state) {
        state.PauseTiming();
        auto prepared = preparedGds(state.range(0), 1);
        auto session = std::make_unique<LayoutGeometrySession>();
        settle(*host);
        state.ResumeTiming();
        if (session->installFirst(std::move(prepared), host.get()).code != 0) state.SkipWithError("install failed");
        state.PauseTiming();
        // The session is destroyed off the clock, while the host it was installed into still
        // exists.
        session.reset();
        // The clock has to run again here: the next PauseTiming, and the end of the loop, expect a
        // running timer.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionInstallFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {100, 1000000});
});

// Prepares a promoted generation 1 as the baseline, then installs a replacement in each iteration
// and times only its rollback. The setup order is fixed: install, snapshot, prepare the promotion,
// complete it with the ticket.
void BM_SessionRollbackCandidate(benchmark::State& state) {
    HostPtr host = shownHost();
    LayoutGeometrySession session;
    if (session.installFirst(preparedGds(state.range(0), 1), host.get()).code != 0) {
        state.SkipWithError("install failed");
        return;
    }
    std::shared_ptr<const LayoutBusinessSidecarV2> candidate;
    // The snapshot supplies the sidecar of generation 1, from which both the provisional and the
    // bound versions are derived.
    session.slotSnapshot(1, &candidate);
    PromotionTicket ticket;
    const auto provisional = stagedAndBound(*candidate, false);
    if (session.preparePromotion(provisional, 1, &ticket).code != 0 ||
        session.completePromotion(ticket, stagedAndBound(*candidate, true)).code != 0) {
        state.SkipWithError("promotion failed");
        return;
    }
    std::uint64_t generation = 1;
    for (auto _ : state) {
        state.PauseTiming();
        // Each replacement gets a number not used before, starting at 2, and the rollback below
        // names that same number.
        ++generation;
        if (session.installReplacement(preparedGds(state.range(0), generation), host.get()).code != 0) {
            state.SkipWithError("replacement failed");
        }
        // Lets the replacement finish drawing first, so the rollback does not also pay for that
        // redraw.
        settle(*host);
        state.ResumeTiming();
        if (session.rollbackCandidate(generation).code != 0) state.SkipWithError("rollback failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionRollbackCandidate)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {100, 1000000});
});

void BM_ApplyLayerStyle(benchmark::State& state) {
    HostPtr host = shownHost();
    auto* layout = new db::Layout();
    const db::cell_index_type top = layout->add_cell("TOP");
    for (int l = 0; l < state.range(0); ++l) {
        // One 10 by 10 box on each layer, so the layer count and not the geometry sets the load.
        // Layer 3 gets the box from (3, 0) to (13, 10).
        layout->cell(top).shapes(layout->insert_layer(db::LayerProperties(l, 0))).insert(db::Box(l, 0, l + 10, 10));
    }
    layout->update();
    if (host->adoptExistingLayout(layout, "TOP").code != 0) state.SkipWithError("adopt failed");
    bool hide = true;
    unsigned layer = 0;
    for (auto _ : state) {
        // The layer index doubles as the blue channel, which takes 0 to 255, so the argument must
        // not exceed 256.
        if (!host->applyLayerStyle(layer, -1, hide ? 2 : 0, QColor::fromRgb(0x10, 0x20, static_cast<int>(layer))).ok) {
            state.SkipWithError("style failed");
        }
        // Wraps from the last layer back to 0, so the index stays valid however many iterations
        // run.
        layer = (layer + 1) % static_cast<unsigned>(state.range(0));
        hide = !hide;
    }
}
BENCHMARK(BM_ApplyLayerStyle)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) { benchSizes(b, {256}); });

void BM_SidecarContentEquals(benchmark::State& state) {
    // Counts occurrences, not shapes: 1000 makes 250 shapes of 4. A multiple of 4 keeps the item
    // count exact.
    const std::int64_t n = state.range(0);
    LayoutBusinessSidecarV2 a;
    a.generation = 1;
    a.activeRootName = "TOP";
    a.cellIdentities = {{1, "TOP", true}};
    // n occurrences: shapes of 4 occurrences each.
    for (std::int64_t i = 0; i < n / 4; ++i) {
        SidecarLocalShape shape;
        shape.localShapeId = static_cast<std::uint64_t>(i + 1);
        // A thousand shapes share a source cell: i = 2345 gives cell C2, ordinal 345 and local id
        // 2346.
        shape.sourceKey.sourceCellName = "C" + std::to_string(i / 1000);
        shape.sourceKey.sourceShapeOrdinal = static_cast<std::uint64_t>(i % 1000);
        std::vector<SidecarSourceOccurrence> occurrences;
        // The four occurrences differ in their instance path, from TOP/C[0] to TOP/C[3], and in
        // their index.
        for (std::uint64_t k = 0; k < 4; ++k) occurrences.push_back({"TOP", "TOP/C[" + std::to_string(k) + "]", k});
        shape.occurrences = std::move(occurrences);
        a.localShapes.push_back(std::move(shape));
    }
    // An equal copy is the costly case, as no early difference lets the comparison stop.
    const LayoutBusinessSidecarV2 b = a;
    for (auto _ : state) {
        if (!sidecarContentEquals(a, b)) state.SkipWithError("not equal");
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SidecarContentEquals)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {1000, 1000000}); });

}  // namespace

int main(int argc, char** argv) {
    // Qt reads the platform name when the application object is built, so the default has to be
    // set before that; a value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The native build logs its stages; keep the log out of the working folder.
    BenchFolder logs;
    // A log path chosen by the caller wins. The variable is set before any benchmark can start a
    // native build, and the folder object lives until main returns.
    if (std::getenv("TARVELO_IMPORT_LOG_FILE") == nullptr) {
        ::setenv("TARVELO_IMPORT_LOG_FILE", (logs.path() / "import.log").c_str(), 1);
    }
    QApplication app(argc, argv);
    // QApplication has already removed the arguments it knows, and the benchmark library then
    // takes its own from the rest.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
