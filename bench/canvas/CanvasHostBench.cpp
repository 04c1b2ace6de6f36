// The canvas host on real widgets (offscreen): a programmatic zoom up to its
// first visible present and its full redraw, the grab and hash of one
// present, and one overlay refresh with many selection marks.

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <memory>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "canvas/CanvasHostOwner.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "platform/klayout/view/CellView.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewBase.h"

namespace {

// A tab with a fixed selection.
class BenchOwner : public QWidget, public CanvasHostOwner {
    Q_OBJECT
    Q_INTERFACES(CanvasHostOwner)

public:
    bool selectDisplayIds(const std::vector<std::uint64_t>&, bool) override { return false; }
    // Returns a copy, so each call duplicates the whole selection; with 10,000 records that copy
    // is part of the caller's cost.
    std::vector<SelectedShapeRecord> selectedShapesSnapshot() const override { return selection; }
    void handlePersistentContextRequest(const PersistentContextRequest&) override {}
    bool hasOpenCoordinator() const override { return true; }
    // Constant, so the owner never appears to have moved on to another document between two
    // refreshes.
    std::uint64_t currentGeneration() const override { return 1; }
    QString canonicalRequestSignature() const override { return {}; }
    bool showCoord() const override { return true; }
    bool showLegend() const override { return true; }
    bool showGrid() const override { return true; }
    bool showMousePoint() const override { return true; }
    bool useWorkArea() const override { return true; }
    void setShowGrid(bool) override {}
    void setShowLegend(bool) override {}
    void setShowMousePoint(bool) override {}
    CanvasOwnerMainField mainField() const override { return {}; }
    bool edbFieldOutlinesVisible() const override { return false; }
    std::shared_ptr<const EdbViewerDocument> edbViewerDocument() const override { return nullptr; }

    std::vector<SelectedShapeRecord> selection;
};

// Lets unique_ptr release a host through destroyOnGuiThread in place of a plain delete, on early
// exits as well.
struct HostDeleter {
    void operator()(KLayoutPersistentCanvasHost* host) const { KLayoutPersistentCanvasHost::destroyOnGuiThread(host); }
};
using HostPtr = std::unique_ptr<KLayoutPersistentCanvasHost, HostDeleter>;

// Runs the event loop until done() holds, or returns false after ten minutes. The condition is
// tested first, so one that already holds processes no events.
template <class F>
bool spinUntil(F done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 600000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

HostPtr shownHost(int w, int h) {
    HostPtr host(KLayoutPersistentCanvasHost::create());
    host->resize(w, h);
    host->show();
    // The canvas gets its size and first drawing through events, so both are awaited here and stay
    // out of the measurements that follow.
    spinUntil([&] { return host->canvasWidget()->width() == w && !host->canvas()->is_drawing(); });
    return host;
}

// n squares of 1 µm on a 2 µm pitch, 1000 to a row.
void addSquares(lay::LayoutViewBase* view, std::int64_t n) {
    auto* layout = new db::Layout();
    const db::cell_index_type top = layout->add_cell("TOP");
    const unsigned layer = layout->insert_layer(db::LayerProperties(1, 0));
    db::Shapes& shapes = layout->cell(top).shapes(layer);
    for (std::int64_t i = 0; i < n; ++i) {
        // At the layout's default unit of 1 nm, 2000 is the pitch and 1000 the side. Square 2345
        // falls in column 345 of row 2, at x = 690000 and y = 4000.
        const int x = static_cast<int>(i % 1000) * 2000, y = static_cast<int>(i / 1000) * 2000;
        shapes.insert(db::Box(x, y, x + 1000, y + 1000));
    }
    // Brings the layout's bounding boxes and hierarchy data up to date before the view starts to
    // use them.
    layout->update();
    // The handle takes ownership of the layout, which is why nothing here deletes it.
    view->add_layout(new lay::LayoutHandle(layout, "bench"), true, true);
}

void BM_ZoomToSignals(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    HostPtr host = shownHost(800, 600);
    addSquares(host->view(), n);
    host->setDocumentActive(true);
    std::uint64_t presentNs = 0, finishNs = 0, presented = 0, finished = 0;
    // The handlers add up the durations the host reports and count the signals, so the averages
    // below are per signal and not per iteration.
    QObject::connect(host.get(), &KLayoutPersistentCanvasHost::firstVisiblePresent, [&](quint64, quint64 ns) {
        presentNs += ns;
        ++presented;
    });
    // This count is also what the timed loop waits on.
    QObject::connect(host.get(), &KLayoutPersistentCanvasHost::fullRedrawFinished, [&](quint64, quint64 ns) {
        finishNs += ns;
        ++finished;
    });
    // Rounds up to whole rows: 1000 squares make 1 row, 1001 make 2.
    const std::int64_t rows = (n + 999) / 1000;
    // Picometres: 1000 columns of 2 µm are 2000000000 wide, and the edges leave at least 1 µm free
    // around the squares. For one row the top lies at 3000000.
    const CanvasPmBox all{-1000000, -1000000, 2000000000, rows * 2000000 + 1000000};
    // 200 by 150 µm, the same 4:3 shape as the 800 by 600 host.
    const CanvasPmBox part{0, 0, 200000000, 150000000};
    bool whole = true;
    for (auto _ : state) {
        // Taken before the zoom, so a redraw that finishes during the call itself is counted too.
        const std::uint64_t before = finished;
        if (!host->zoomToBoxPm(whole ? all : part)) state.SkipWithError("zoom refused");
        // Switching between the two boxes makes each zoom a real change of view, never a repeat of
        // the one on show.
        whole = !whole;
        if (!spinUntil([&] { return finished > before; })) state.SkipWithError("no full redraw");
    }
    // Nanoseconds to milliseconds, averaged; zero when no signal came, which avoids dividing by
    // zero.
    state.counters["first_present_ms"] = presented ? presentNs / 1e6 / static_cast<double>(presented) : 0.0;
    state.counters["full_redraw_ms"] = finished ? finishNs / 1e6 / static_cast<double>(finished) : 0.0;
}
BENCHMARK(BM_ZoomToSignals)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {1000, 1000000});
});

void BM_GrabAndHash(benchmark::State& state) {
    // The argument is a switch, not a size: 0 takes 1920 by 1080 and 1 takes 3840 by 2160.
    const bool large = state.range(0) != 0;
    HostPtr host = shownHost(large ? 3840 : 1920, large ? 2160 : 1080);
    QWidget* canvas = host->canvasWidget();
    for (auto _ : state) {
        const QImage image = canvas->grab().toImage();
        // The hash covers the whole image buffer, and DoNotOptimize keeps its result from being
        // discarded.
        benchmark::DoNotOptimize(QCryptographicHash::hash(
            QByteArrayView(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()),
            QCryptographicHash::Sha256));
    }
    state.counters["pixels"] = static_cast<double>(canvas->width()) * canvas->height();
}
BENCHMARK(BM_GrabAndHash)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {0, 1}); });

void BM_RefreshOverlay(benchmark::State& state) {
    BenchOwner owner;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        SelectedShapeRecord record;
        record.found = true;
        record.shape.displayId = static_cast<std::uint64_t>(i + 1);
        // Squares of 500 along the diagonal, 1000 apart, so no two marks overlap: the one for i =
        // 3 runs from 3000 to 3500 on both axes.
        record.shape.minX = record.shape.minY = i * 1000;
        record.shape.maxX = record.shape.maxY = i * 1000 + 500;
        owner.selection.push_back(record);
    }
    HostPtr host(KLayoutPersistentCanvasHost::create());
    // Gives the host a parent that implements CanvasHostOwner and carries the selection. Neither
    // widget is shown in this benchmark.
    host->setParent(&owner);
    for (auto _ : state) host->refreshOverlay();
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // The host must go before its owner: a QWidget deletes its children, which would bypass
    // HostDeleter and leave this pointer dangling.
    host.reset();
}
BENCHMARK(BM_RefreshOverlay)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) { benchSizes(b, {10000}); });

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }

#include "CanvasHostBench.moc"
