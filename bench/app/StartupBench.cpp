// Start-up to first paint: the main window constructed, shown, and the first
// paint event of its layout tab widget, on an empty workspace and on one of
// 1,000 databases (two layer sets of three layers each). The database index
// is one per process, so every start runs in a fresh process (this binary
// again, with TARVELO_BENCH_STARTUP_CHILD naming the workspace); the child
// measures from after the application object to the first paint and reports
// the time and its peak memory.

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTabWidget>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "LayerSetWorkspace.h"
#include "app/MainWinView.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "TARVELO_BENCH_STARTUP_CHILD";

// A data root with count databases in its "db" folder, made once per count.
fs::path workspaceWith(std::int64_t count) {
    static std::map<std::int64_t, std::unique_ptr<BenchFolder>> made;
    if (auto it = made.find(count); it != made.end()) return it->second->path();
    auto folder = std::make_unique<BenchFolder>();
    writeLayerSetDatabases(folder->path() / "db", count);
    const fs::path path = folder->path();
    made[count] = std::move(folder);
    return path;
}

class FirstPaint : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// The child: one start in the workspace named by the variable; prints
// "<nanoseconds> <peak bytes>".
int runStartupChild(int argc, char** argv, const char* workspace) {
    tv::os::setExecutablePathOverride((fs::path(workspace) / "tarvelo").string());
    QApplication application(argc, argv);
    QElapsedTimer timer;
    timer.start();
    FirstPaint watch;
    MainWinView window;
    window.findChild<QTabWidget*>(QStringLiteral("LayoutTabWidget"))->installEventFilter(&watch);
    window.show();
    QElapsedTimer limit;
    limit.start();
    while (!watch.painted && limit.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 elapsed = timer.nsecsElapsed();
    if (!watch.painted) return 3;
    std::printf("%lld %llu\n", static_cast<long long>(elapsed),
                static_cast<unsigned long long>(tv::os::memoryCounters().peakWorkingSetBytes));
    std::fflush(stdout);
    return 0;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
    const fs::path workspace = workspaceWith(state.range(0));
    double peakMB = 0;
    for (auto _ : state) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVariable), QString::fromStdString(workspace.string()));
        if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) env.insert(QStringLiteral("QT_QPA_PLATFORM"), "offscreen");
        child.setProcessEnvironment(env);
        child.start(QString::fromStdString(tv::os::executablePath()), {});
        if (!child.waitForFinished(180000) || child.exitCode() != 0) {
            state.SkipWithError("the start did not reach its first paint");
            return;
        }
        long long nanoseconds = 0;
        unsigned long long peak = 0;
        const QByteArray out = child.readAllStandardOutput();
        if (std::sscanf(out.constData(), "%lld %llu", &nanoseconds, &peak) != 2) {
            state.SkipWithError("no measurement from the child");
            return;
        }
        state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
        peakMB = std::max(peakMB, static_cast<double>(peak) / 1e6);
    }
    state.counters["databases"] = static_cast<double>(state.range(0));
    state.counters["peak_MB"] = peakMB;
}
BENCHMARK(BM_StartupToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {0, 1000});
    if (!benchSmokeRun()) b->Iterations(3);
});

}  // namespace

int main(int argc, char** argv) {
    if (const char* workspace = std::getenv(kChildVariable)) return runStartupChild(argc, argv, workspace);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
