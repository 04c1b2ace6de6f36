// tv_compare [GDS] [--shapes N] [--hierarchy N] [--open-only]
//
// Opens the comparison dialog over a cut and prints:
//   - open: from the dialog's construction until both canvases are ready;
//   - compare: from the click on "计算已保存图形差异" until the lines show;
//   - the peak resident memory of each phase and the result's line count.
// With GDS the file is imported and published into a temporary data root and
// its largest layer (most rows) is cut over the layer's extent in 10 x 10 sub
// fields, scoped to the published root as the panel's cut is. Without GDS a
// database "chip" with one layer of N rectangles (default 20000; 500 under
// TARVELO_BENCH_SMOKE) is generated and cut the same way, unscoped. With
// --hierarchy N a GDS of N occurrences is generated and taken as GDS: TOP
// places MID on an array, MID places CHILD (a square of datatype 0 and a
// triangle of datatype 1 on layer 1) on a 10 x 1 array, so every row is an
// occurrence of CHILD under TOP. --open-only stops once both canvases are
// ready.

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ComparisonBenchInput.h"
#include "platform/os/Process.h"
#include "workflow/EBWComparisonDialog.h"

namespace {

using namespace comparison_bench;
namespace fs = std::filesystem;

bool spinUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double peakMb() { return static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6; }
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int run(int argc, char** argv) {
    std::string gds;
    std::int64_t shapes = benchSmokeRun() ? 500 : 20000;
    std::int64_t hierarchy = 0;
    bool openOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--shapes" && i + 1 < argc) {
            shapes = std::stoll(argv[++i]);
        } else if (arg == "--hierarchy" && i + 1 < argc) {
            hierarchy = std::stoll(argv[++i]);
        } else if (arg == "--open-only") {
            openOnly = true;
        } else {
            gds = arg;
        }
    }
    BenchFolder root;
    tv::os::setExecutablePathOverride((root.path() / "tarvelo").string());
    if (hierarchy > 0) gds = writeHierarchy(root.path(), hierarchy).string();
    const Source source = gds.empty() ? generate(shapes) : publish(gds);
    const DBIndexEntry cutEntry = cut(source);
    std::vector<DBIndexEntry> candidates;
    QString message;
    check(findComparisonSourceTables(cutEntry, candidates, message, std::string()), message.toStdString());

    resetPeak();
    QElapsedTimer timer;
    timer.start();
    auto dialog = std::make_unique<EBWComparisonDialog>(candidates.front(), cutEntry);
    dialog->show();
    auto* button = dialog->findChild<QPushButton*>(QStringLiteral("ebwCompareGeometry"));
    auto* status = dialog->findChild<QLabel*>(QStringLiteral("comparisonStatus"));
    // A canvas that fails shows its reason and the count stays below 2.
    spinUntil([&] { return dialog->loadedCanvasCount() == 2 || status->text().startsWith(QStringLiteral("加载失败")); },
              600000);
    check(dialog->loadedCanvasCount() == 2, "canvases not ready: " + status->text().toStdString());
    const double openMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const double openPeak = peakMb();
    if (openOnly) {
        std::cout << "open to both canvases ready " << openMs << " ms, peak " << openPeak << " MB\n";
        dialog.reset();
        tv::os::setExecutablePathOverride(std::nullopt);
        return 0;
    }

    resetPeak();
    timer.restart();
    button->click();
    check(spinUntil([&] { return button->isEnabled(); }, 600000), "comparison did not end");
    const double compareMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const QString lines = status->text();
    std::cout << "open to both canvases ready " << openMs << " ms, peak " << openPeak << " MB\n"
              << "compare to result shown " << compareMs << " ms, peak " << peakMb() << " MB\n"
              << "result: " << lines.count(QLatin1Char('\n')) << " dose lines; first: "
              << lines.section(QLatin1Char('\n'), 0, 0).toStdString() << "\n";
    dialog.reset();
    tv::os::setExecutablePathOverride(std::nullopt);
    return lines.startsWith(QStringLiteral("差异计算完成")) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "tv_compare: " << error.what() << "\n";
        return 1;
    }
}
