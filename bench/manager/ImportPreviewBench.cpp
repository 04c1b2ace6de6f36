// A GDS file imported from the database manager panel up to the first frame
// of its native preview tab: the import task, the parse, the native layout
// and its install through the panel's hook, the tab's first painted frame of
// the top cell.
// 200,000 boxes of one cell on 2 layers (2,000 in a smoke run). Time and
// peak memory.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchDataRoot.h"
#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "GdsTestWriter.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "manager/ShapesManagerUI.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/os/Process.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// n boxes of 1 µm on a 2 µm pitch, 500 to a row, alternating two layers.
std::string boxesGds(std::int64_t n) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP");
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t x = static_cast<std::int32_t>(i % 500) * 2000;
        const std::int32_t y = static_cast<std::int32_t>(i / 500) * 2000;
        writer.boundary(1 + static_cast<int>(i % 2), 0, {{x, y}, {x + 1000, y}, {x + 1000, y + 1000}, {x, y + 1000}});
    }
    return writer.endStructure().finish();
}

bool spinUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// The canvas is idle and its image has more than one colour.
bool drawnLayout(KLayoutPersistentCanvasHost* host) {
    if (host == nullptr || host->canvas() == nullptr || host->canvas()->is_drawing()) return false;
    const QImage image = host->canvasWidget()->grab().toImage();
    const QRgb background = image.isNull() ? 0 : image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            if (image.pixel(x, y) != background) return true;
        }
    }
    return false;
}

void BM_ImportToFirstFrame(benchmark::State& state) {
    benchDataRoot();
    const std::int64_t n = state.range(0);
    const std::filesystem::path file =
        benchInputFile("boxes_" + std::to_string(n) + ".gds", [n] { return boxesGds(n); });
    for (auto _ : state) {
        state.PauseTiming();
        auto panel = std::make_unique<ShapesManagerUI>();
        ShapeDrawDialog* tab = nullptr;
        QObject::connect(panel.get(), &ShapesManagerUI::DrawDailogUICreated, panel.get(), [&](ShapeDrawDialog* made) {
            tab = made;
            tab->resize(1200, 800);
            tab->show();
        });
        state.ResumeTiming();
        panel->importGDS(QString::fromStdString(file.string()));
        // The first frame: the task is Parsed (ingest state 1 makes the
        // host's document active), the canvas has finished drawing and its
        // image holds the layout, not only the background.
        const bool framed = spinUntil([&] { return tab != nullptr && tab->gdsIngestState() == 1; }, 600000) &&
                            spinUntil([&] { return drawnLayout(tab->persistentCanvasHost()); }, 600000);
        if (!framed) {
            state.SkipWithError("no first frame of the preview tab");
            break;
        }
        state.PauseTiming();
        delete tab;
        panel.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["polygons"] = static_cast<double>(n);
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}
BENCHMARK(BM_ImportToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {2000, 200000});
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
