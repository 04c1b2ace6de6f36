// A workspace restore after an update: a new main window over a workspace of
// six stored layouts (EBW imports, every shape on layer 1, each layer table a
// layout of its own) restores a snapshot naming all six. Measured from
// restoreWorkspace to the first frame the last tab presents, with the peak
// resident size of the process over that time (reset before each restore).
// The first frame is the first paint the last tab's canvas receives: the
// synchronous open the restore uses draws on the canvas before the tab has
// its size, so the host's own present record stays unset there.
// Size argument: shapes per layout.

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTabWidget>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchDataRoot.h"
#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "app/MainWinView.h"
#include "platform/os/Process.h"
#include "sidecar/SidecarFixture.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLayouts = 6;

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sees the first paint of a widget inside `tab`.
class FirstPaintInside : public QObject {
public:
    explicit FirstPaintInside(QWidget* tab) : tab_(tab) {}
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted) {
            auto* widget = qobject_cast<QWidget*>(watched);
            painted = widget != nullptr && (widget == tab_ || tab_->isAncestorOf(widget));
        }
        return false;
    }

private:
    QWidget* tab_;
};

// "size<shapes>_<i>.db" in the run's data root, each holding the table
// "EBW_size<shapes>_<i>_Layer_1"; the snapshot that names them.
QJsonObject workspaceOf(std::int64_t shapes) {
    static std::map<std::int64_t, QJsonObject> made;
    if (const auto it = made.find(shapes); it != made.end()) return it->second;
    QJsonArray tabs;
    for (int i = 0; i < kLayouts; ++i) {
        const std::string name = "size" + std::to_string(shapes) + "_" + std::to_string(i);
        tvtest::GraphLayout layout;
        layout.tableBase = "EBW_" + name;
        tvtest::GraphCell top;
        top.name = layout.topCellName;
        for (std::int64_t s = 0; s < shapes; ++s) {
            const std::int64_t x = (s % 250) * 4'000'000;
            const std::int64_t y = (s / 250) * 4'000'000;
            top.polygons.push_back({1, 0, {{x, y}, {x + 2'000'000, y}, {x + 2'000'000, y + 2'000'000}, {x, y + 2'000'000}}, 1.0});
        }
        layout.cells = {top};
        const fs::path path = benchDataRoot() / "db" / (name + ".db");
        tvtest::writeGraphDatabase(path, layout);
        tvtest::SqliteTestConnection(path).exec("CREATE TABLE EBWImport (x INTEGER);");
        tabs.append(QJsonObject{{"database", QString::fromStdString(name)},
                                {"layout", QString::fromStdString(layout.tableBase + "_Layer_1")}});
    }
    made[shapes] = QJsonObject{{"tabs", tabs}};
    return made[shapes];
}

void BM_RestoreSixStoredLayouts(benchmark::State& state) {
    const QJsonObject snapshot = workspaceOf(state.range(0));
    double firstFrameMs = 0;
    double peakMB = 0;
    std::size_t shapes = 0;
    for (auto _ : state) {
        MainWinView window;
        window.resize(1400, 900);
        window.show();
        QCoreApplication::processEvents();
        auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("LayoutTabWidget"));
        resetPeakMemory();
        QElapsedTimer timer;
        timer.start();
        window.restoreWorkspace(snapshot);
        auto* last = qobject_cast<ShapeDrawDialog*>(tabs->widget(tabs->count() - 1));
        if (window.layoutTabCount() != kLayouts || last == nullptr || tabs->currentWidget() != last) {
            state.SkipWithError("the restore did not open six tabs");
            return;
        }
        FirstPaintInside watch(last);
        QCoreApplication::instance()->installEventFilter(&watch);
        while (!watch.painted && timer.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        const qint64 elapsed = timer.nsecsElapsed();
        QCoreApplication::instance()->removeEventFilter(&watch);
        if (!watch.painted) {
            state.SkipWithError("the last tab painted nothing");
            return;
        }
        state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
        firstFrameMs += static_cast<double>(elapsed) / 1e6;
        peakMB = std::max(peakMB, static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6);
        shapes = last->displayDocument().shapeCount();
    }
    const double n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["last_tab_first_frame_ms"] = firstFrameMs / n;
    state.counters["peak_MB"] = peakMB;
    state.counters["shapes_per_tab"] = static_cast<double>(shapes);
}
BENCHMARK(BM_RestoreSixStoredLayouts)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {200, 50000});
    if (!benchSmokeRun()) b->Iterations(3);
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
