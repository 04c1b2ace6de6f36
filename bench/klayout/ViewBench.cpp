// The view's drawing: milliseconds per full redraw at 1024 × 768, the
// longest the GUI thread went without serving events while a drawing ran,
// how long stop() takes in the middle of a drawing, and peak memory.
//
// Counters: redraw_ms (mean over the iterations), gui_stall_ms (the longest
// single pass of the event loop seen while waiting), stop_ms, peak_rss_mb.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "platform/klayout/Manager.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewWidget.h"
#include "platform/os/Process.h"

namespace {

QApplication* app() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_klayout_view";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

struct BenchView {
    db::Manager manager;
    std::unique_ptr<lay::LayoutViewWidget> widget;
    BenchView() {
        app();
        widget = std::make_unique<lay::LayoutViewWidget>(&manager, false, nullptr, nullptr, 0xF20);
        widget->resize(1024, 768);
        widget->show();
        QCoreApplication::processEvents();
        widget->view()->canvas()->widget()->resize(1024, 768);
        widget->view()->config_set("grid-visible", "false");
        QCoreApplication::processEvents();
    }
    lay::LayoutViewBase& view() { return *widget->view(); }
    lay::LayoutCanvas& canvas() { return *widget->view()->canvas(); }

    // Redraws and serves events until the picture is shown; returns the
    // wall time and keeps the longest event-loop pass in stallMs.
    double redrawMs(double& stallMs) {
        canvas().drawing_finished();
        const auto start = std::chrono::steady_clock::now();
        view().redraw();
        while (true) {
            const auto pass = std::chrono::steady_clock::now();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const auto end = std::chrono::steady_clock::now();
            stallMs = std::max(stallMs, std::chrono::duration<double, std::milli>(end - pass).count());
            if (canvas().drawing_finished()) return std::chrono::duration<double, std::milli>(end - start).count();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

lay::LayoutHandle* rectangles(std::int64_t n) {
    auto* layout = new db::Layout();
    layout->dbu(0.001);
    const int side = static_cast<int>(std::ceil(std::sqrt(double(n))));
    std::vector<unsigned> layers;
    for (int l = 0; l < 4; ++l) layers.push_back(layout->insert_layer(db::LayerProperties(l + 1, 0)));
    const db::cell_index_type top = layout->add_cell("TOP");
    for (std::int64_t i = 0; i < n; ++i) {
        const int x = static_cast<int>(i % side) * 1000, y = static_cast<int>(i / side) * 1000;
        layout->cell(top).shapes(layers[static_cast<std::size_t>(i % 4)]).insert(db::Box(x, y, x + 700, y + 500));
    }
    layout->update();
    return new lay::LayoutHandle(layout, "rectangles");
}

lay::LayoutHandle* bigArray(unsigned long n) {
    auto* layout = new db::Layout();
    layout->dbu(0.001);
    const unsigned li = layout->insert_layer(db::LayerProperties(1, 0));
    const db::cell_index_type top = layout->add_cell("TOP");
    const db::cell_index_type leaf = layout->add_cell("LEAF");
    layout->cell(leaf).shapes(li).insert(db::Box(0, 0, 600, 400));
    layout->cell(leaf).shapes(li).insert(db::Box(700, 0, 900, 900));
    layout->cell(top).insert(db::CellInstArray(db::CellInst(leaf), db::Trans(), db::Vector(1000, 0),
                                               db::Vector(0, 1000), n, n));
    layout->update();
    return new lay::LayoutHandle(layout, "array");
}

// One untimed redraw (indexes and caches), then the timed ones.
void measureRedraws(benchmark::State& state, BenchView& v) {
    double stall = 0, total = 0;
    v.redrawMs(stall);
    stall = 0;
    for (auto _ : state) {
        const double ms = v.redrawMs(stall);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
    }
    state.counters["redraw_ms"] = total / static_cast<double>(state.iterations());
    state.counters["gui_stall_ms"] = stall;
    state.counters["peak_rss_mb"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1048576.0;
}

// Zooms to the fitted box scaled about its centre (1: fit).
void zoomTo(lay::LayoutViewBase& view, double fraction) {
    view.zoom_fit();
    const db::DBox b = view.box();
    const double cx = (b.left() + b.right()) / 2, cy = (b.bottom() + b.top()) / 2;
    const double hw = b.width() * fraction / 2, hh = b.height() * fraction / 2;
    view.zoom_box(db::DBox(cx - hw, cy - hh, cx + hw, cy + hh));
}

// args: rectangles, 1 = fit or 0 = a box over 1 % of the fitted area.
void BM_RedrawRectangles(benchmark::State& state) {
    BenchView v;
    v.view().add_layout(rectangles(state.range(0)), true, true);
    zoomTo(v.view(), state.range(1) ? 1.0 : 0.1);
    measureRedraws(state, v);
}
BENCHMARK(BM_RedrawRectangles)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (std::int64_t n : {100000, 1000000}) {
            b->Args({n, 1});
            if (benchSmokeRun()) break;
            b->Args({n, 0});
        }
        if (benchSmokeRun()) b->Iterations(1);
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An n × n array of a two-box cell, at fit. args: n.
void BM_RedrawArray(benchmark::State& state) {
    BenchView v;
    v.view().add_layout(bigArray(static_cast<unsigned long>(state.range(0))), true, true);
    v.view().zoom_fit();
    measureRedraws(state, v);
}
BENCHMARK(BM_RedrawArray)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {100, 1000}); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The real files, loaded through the view and drawn at fit. Skipped when
// the real data is absent or in a smoke run (they take seconds to load).
void redrawRealFile(benchmark::State& state, const char* name) {
    const std::filesystem::path path = realGdsFolder() / name;
    if (benchSmokeRun() || !std::filesystem::exists(path)) {
        state.SkipWithError("real file not available (or smoke run)");
        return;
    }
    BenchView v;
    v.view().load_layout(path.string(), true);
    v.view().zoom_fit();
    measureRedraws(state, v);
}
void BM_RedrawT166(benchmark::State& state) { redrawRealFile(state, "t166_au.gds"); }
void BM_RedrawBlendCrash(benchmark::State& state) { redrawRealFile(state, "blend_crash_au.gds"); }
BENCHMARK(BM_RedrawT166)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedrawBlendCrash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// stop() in the middle of a drawing of n rectangles at fit: the time it
// takes to cancel and join. args: n.
void BM_StopLatency(benchmark::State& state) {
    BenchView v;
    v.view().add_layout(rectangles(state.range(0)), true, true);
    v.view().zoom_fit();
    double stall = 0;
    const double full = v.redrawMs(stall);
    double worst = 0;
    for (auto _ : state) {
        v.view().redraw();
        QCoreApplication::processEvents();  // the queued start hands the job over
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(full / 3));
        const auto start = std::chrono::steady_clock::now();
        v.view().stop();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worst = std::max(worst, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["full_redraw_ms"] = full;
    state.counters["worst_stop_ms"] = worst;
}
BENCHMARK(BM_StopLatency)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {100000, 1000000}); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
