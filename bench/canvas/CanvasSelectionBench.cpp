// GUI-thread time of selection and context requests on a loaded GDS file: a
// click over many overlapping shapes, a marquee over a grid of shapes, a
// click and a marquee of 1e4 elements on an array of arrays (each element an
// occurrence of its own), and a
// context request with the validation of its stamps on source files of
// growing size (both hash the whole file; the size argument is in MB, the
// file a small layout padded with zero bytes after ENDLIB).

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QWidget>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include "BenchSupport.h"
#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"
#include "canvas/CanvasHostOwner.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/PersistentContextRequest.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

namespace {

QApplication* app() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_canvas_selection";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

}  // namespace

// The tab as the host sees it: it takes every selection.
class BenchOwner : public QWidget, public CanvasHostOwner {
    Q_OBJECT
    Q_INTERFACES(CanvasHostOwner)

public:
    bool selectDisplayIds(const std::vector<std::uint64_t>& ids, bool) override {
        selected = ids.size();
        return true;
    }
    bool selectOccurrences(const std::vector<PickedOccurrence>& picks) override {
        selected = picks.size();
        return true;
    }
    std::vector<SelectedShapeRecord> selectedShapesSnapshot() const override { return {}; }
    void handlePersistentContextRequest(const PersistentContextRequest&) override {}
    bool hasOpenCoordinator() const override { return true; }
    std::uint64_t currentGeneration() const override { return 1; }
    QString canonicalRequestSignature() const override { return {}; }
    bool showCoord() const override { return true; }
    bool showLegend() const override { return true; }
    bool showGrid() const override { return true; }
    bool showMousePoint() const override { return true; }
    bool useWorkArea() const override { return false; }
    void setShowGrid(bool) override {}
    void setShowLegend(bool) override {}
    void setShowMousePoint(bool) override {}
    CanvasOwnerMainField mainField() const override { return {}; }
    bool edbFieldOutlinesVisible() const override { return false; }
    std::shared_ptr<const EdbViewerDocument> edbViewerDocument() const override { return {}; }

    std::size_t selected = 0;
};

namespace {

struct HostDeleter {
    void operator()(KLayoutPersistentCanvasHost* host) const { KLayoutPersistentCanvasHost::destroyOnGuiThread(host); }
};

// A host inside its tab with a GDS file loaded and its preview bound, at one
// micrometre per pixel (world (x, y) µm at device (x, height - 1 - y)).
struct Scene {
    BenchOwner owner;
    std::unique_ptr<KLayoutPersistentCanvasHost, HostDeleter> host;
    DisplayDocument document;
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    int height = 0;

    explicit Scene(const std::filesystem::path& file) {
        host.reset(KLayoutPersistentCanvasHost::create());
        host->setParent(&owner);
        host->setOwnerDialog(&owner);
        owner.resize(400, 300);
        host->setGeometry(0, 0, 400, 300);
        owner.show();
        QElapsedTimer timer;
        timer.start();
        while (host->canvasWidget()->width() < 2 && timer.elapsed() < 60000) QCoreApplication::processEvents();
        KLayoutGdsLoadRequest request;
        request.path = file.string();
        request.topCellName = "TOP";
        if (!host->loadGdsFile(request).ok) throw std::runtime_error("load failed");
        const std::unique_ptr<GDSReader> reader = GDSReader::create(file.wstring().c_str(), nullptr, {});
        document = reader->buildPreviewDocument("TOP", ShapeSyncState::PreviewOnly);
        index = std::make_shared<const KLayoutSourceIdentityIndex>(document);
        host->setDocumentActive(true);
        host->bindDocument(&document, index, false);
        if (!host->hostSideRecord().identityAligned) throw std::runtime_error("identity not aligned");
        const QWidget* drawing = host->canvasWidget();
        height = drawing->height();
        host->zoomToBoxPm({-500000, -500000, std::int64_t{drawing->width()} * 1000000 - 500000,
                           std::int64_t{drawing->height()} * 1000000 - 500000});
        QCoreApplication::processEvents();
    }

    QPoint device(int xUm, int yUm) const { return QPoint(xUm, height - 1 - yUm); }

    void gesture(QPoint press, QPoint release) {
        QWidget* canvas = host->canvasWidget();
        QMouseEvent down(QEvent::MouseButtonPress, QPointF(press), canvas->mapToGlobal(QPointF(press)), Qt::LeftButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &down);
        QMouseEvent up(QEvent::MouseButtonRelease, QPointF(release), canvas->mapToGlobal(QPointF(release)),
                       Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &up);
    }
};

// n squares of 20 µm around (100, 100) µm, each shifted by one unit.
std::filesystem::path overlappingFile(std::int64_t n) {
    return benchInputFile("overlapping-" + std::to_string(n) + ".gds", [n] {
        tvtest::GdsTestWriter w;
        w.beginStructure("TOP");
        for (std::int32_t i = 0; i < n; ++i) {
            w.boundary(1, 0, {{90000 + i, 90000}, {110000 + i, 90000}, {110000 + i, 110000}, {90000 + i, 110000}});
        }
        w.endStructure();
        return w.finish();
    });
}

// n squares of 0.5 µm on a 1 µm grid filling (0..side, 0..side) µm.
std::filesystem::path gridFile(std::int64_t n) {
    return benchInputFile("grid-" + std::to_string(n) + ".gds", [n] {
        tvtest::GdsTestWriter w;
        w.beginStructure("TOP");
        const auto side = static_cast<std::int32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int32_t x = static_cast<std::int32_t>(i % side) * 1000;
            const std::int32_t y = static_cast<std::int32_t>(i / side) * 1000;
            w.boundary(1, 0, {{x, y}, {x + 500, y}, {x + 500, y + 500}, {x, y + 500}});
        }
        w.endStructure();
        return w.finish();
    });
}

void BM_ClickOverOverlappingShapes(benchmark::State& state) {
    app();
    Scene scene(overlappingFile(state.range(0)));
    for (auto _ : state) {
        scene.gesture(scene.device(100, 100), scene.device(100, 100));
        if (scene.owner.selected != 1) state.SkipWithError("click did not select one shape");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClickOverOverlappingShapes)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {1000, 10000});
});

void BM_MarqueeOverShapes(benchmark::State& state) {
    app();
    Scene scene(gridFile(state.range(0)));
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(state.range(0)))));
    // Right to left over the whole grid: every shape touches the box.
    scene.host->zoomToBoxPm({-5000000, -5000000, std::int64_t{side + 5} * 1000000, std::int64_t{side + 5} * 1000000});
    QCoreApplication::processEvents();
    const QWidget* drawing = scene.host->canvasWidget();
    for (auto _ : state) {
        scene.gesture(QPoint(drawing->width() - 2, 1), QPoint(1, drawing->height() - 2));
        if (scene.owner.selected != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError(("marquee selected " + std::to_string(scene.owner.selected) + " shapes").c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MarqueeOverShapes)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {10000, 100000});
});

// n occurrences of one 1 µm square: LEAF arrayed side times along x in ROW,
// ROW side times along y in TOP, 2 µm apart both ways.
std::filesystem::path arrayOfArraysFile(std::int64_t n) {
    return benchInputFile("arrays-" + std::to_string(n) + ".gds", [n] {
        const auto side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(n))));
        tvtest::GdsTestWriter w;
        w.beginStructure("LEAF").boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}).endStructure();
        w.beginStructure("ROW").aref("LEAF", side, 1, {0, 0}, {side * 2000, 0}, {0, 2000}).endStructure();
        w.beginStructure("TOP").aref("ROW", 1, side, {0, 0}, {2000, 0}, {0, side * 2000}).endStructure();
        return w.finish();
    });
}

// The device point of a world point in µm (1 nm units).
QPoint arrayDevice(const Scene& scene, double xUm, double yUm) {
    const QPointF p = canvasWorldToDevice(scene.host->canvas(), db::DPoint(xUm * 1000.0, yUm * 1000.0), 0.001);
    return canvasRoundedPoint(p);
}

void BM_ClickOnArrayElement(benchmark::State& state) {
    app();
    Scene scene(arrayOfArraysFile(state.range(0)));
    // The view holds 100 x 100 elements, and the click picks the one at (51, 37).
    scene.host->zoomToBoxPm({-10000000, -10000000, 250000000, 210000000});
    QCoreApplication::processEvents();
    const QPoint at = arrayDevice(scene, 102.5, 74.5);
    for (auto _ : state) {
        scene.gesture(at, at);
        if (scene.owner.selected != 1) state.SkipWithError("click did not select one element");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClickOnArrayElement)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {10000, 1000000});
});

void BM_MarqueeOverArrayElements(benchmark::State& state) {
    app();
    Scene scene(arrayOfArraysFile(state.range(0)));
    scene.host->zoomToBoxPm({-10000000, -10000000, 250000000, 210000000});
    QCoreApplication::processEvents();
    // Left to right around the first 100 x 100 elements: 1e4 enclosed.
    const QPoint from = arrayDevice(scene, -0.5, -0.5);
    const QPoint to = arrayDevice(scene, 199.5, 199.5);
    for (auto _ : state) {
        scene.gesture(from, to);
        if (scene.owner.selected != 10000) {
            state.SkipWithError(("marquee selected " + std::to_string(scene.owner.selected) + " elements").c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_MarqueeOverArrayElements)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {10000, 1000000});
});

void BM_ContextRequestAndValidation(benchmark::State& state) {
    app();
    const std::int64_t megabytes = state.range(0);
    const std::filesystem::path file = benchInputFile("padded-" + std::to_string(megabytes) + ".gds", [megabytes] {
        tvtest::GdsTestWriter w;
        w.beginStructure("TOP").boundary(1, 0, {{90000, 90000}, {110000, 90000}, {110000, 110000}, {90000, 110000}}).endStructure();
        std::string bytes = w.finish();
        bytes.resize(static_cast<std::size_t>(megabytes) << 20, '\0');
        return bytes;
    });
    Scene scene(file);
    for (auto _ : state) {
        const PersistentContextRequest request = scene.host->buildContextRequest(scene.device(100, 100), {}, 1);
        if (request.kind != PersistentContextKind::UnselectedObject) state.SkipWithError("no object under the cursor");
        const ContextCommandState checked = scene.host->validateContextCommand(request.token());
        if (!checked.error.isEmpty()) state.SkipWithError(checked.error.toStdString().c_str());
    }
    state.SetBytesProcessed(state.iterations() * 2 * (megabytes << 20));
}
BENCHMARK(BM_ContextRequestAndValidation)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {10, 100, 1024});
});

}  // namespace

BENCHMARK_MAIN();

#include "CanvasSelectionBench.moc"
