// A GDS file imported from the database manager panel up to the first frame
// of its native preview tab: the import task, the parse, the native layout
// and its install through the panel's hook, the tab's first painted frame.
// 200,000 boxes of one cell on 2 layers (2,000 in a smoke run). Time and
// peak memory.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "BenchDataRoot.h"
#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "GdsTestWriter.h"
#include "manager/ShapesManagerUI.h"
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

void BM_ImportToFirstFrame(benchmark::State& state) {
    benchDataRoot();
    const std::int64_t n = state.range(0);
    const std::filesystem::path file =
        benchInputFile("boxes_" + std::to_string(n) + ".gds", [n] { return boxesGds(n); });
    for (auto _ : state) {
        state.PauseTiming();
        auto panel = std::make_unique<ShapesManagerUI>();
        ShapeDrawDialog* tab = nullptr;
        bool framed = false;
        QObject::connect(panel.get(), &ShapesManagerUI::DrawDailogUICreated, panel.get(), [&](ShapeDrawDialog* made) {
            tab = made;
            tab->resize(1200, 800);
            QObject::connect(tab, &ShapeDrawDialog::firstFrameReady, panel.get(), [&] { framed = true; });
            tab->show();
        });
        state.ResumeTiming();
        panel->importGDS(QString::fromStdString(file.string()));
        if (!spinUntil([&] { return framed; }, 600000)) {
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
