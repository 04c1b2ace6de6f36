// tv_tabopen: opening a published layout in a tab, as the database list
// opens it, next to the import of the same file in the same way.
//   --prepare dots SIDE DIR | cells N DIR | tree SIDE DIR | gds FILE DIR [ROOT]
//     writes the GDSII file into DIR ("dots": one 0.5 um dot cell placed
//     by one SIDE x SIDE array at 1 um pitch; "cells": N leaf cells of 100
//     boxes, each placed once by TOP; "tree": a leaf placed turned, mirrored
//     and magnified, on turned arrays (one of SIDE x SIDE) and through two
//     levels of shared cells) or takes FILE, and imports it into the
//     workspace of data root DIR the way the program does (reader, native
//     layout, publication), timing it; the import's seconds and its peak
//     resident memory above what the process held before (VmHWM reset
//     first) go into DIR/database.txt.
//   --measure DIR [--cancel-after MS | --click | --click-at-ready]
//     opens the layout's tab (ShapeDrawDialog::startPersistentOpen with a
//     progress callback, as the list does) and waits for persistentOpenReady;
//     prints the seconds to ready, the peak above what the process held
//     before, the open's share of the import's time and memory, each stage
//     of the loading dialog with its seconds and the percentages it showed,
//     and the fallback counts. With --cancel-after, the open is cancelled
//     after MS (the loading dialog's 取消打开: the tab is closed) and the
//     time until the open's workers are done is printed instead. With
//     --click, once ready, shapes are clicked as a user does (zoomed to
//     around the shape, a mouse press and release on the canvas at its
//     centre), the tab's selection feeding the selected-shape panel as the
//     main window's does: for a shape placed once outside any array, one
//     inside an array and the one of the deepest instance path, each twice
//     in turn, the milliseconds from the press to the tab's selection and
//     to the panel showing the shape's row (the 0.5 s a click may take).
//     The clicks wait for the panel's reads of the shape source keys and of
//     the batch dose check; with --click-at-ready they start at once, as a
//     user clicks once the layout is drawn, and whether the keys were known
//     at ready, or else when they became known, is printed.
//   --measure DIR --cancel-after MS --exit
//     the way out of the program right after a cancelled open, in the main
//     window: the layout opened from the database list (its loading
//     dialog), 取消打开 pressed after MS, 退出 as soon as the dialog has
//     gone; the window's shutdown runs in a process of its own, timed from
//     the press of 退出 to the end of that process, with the moments its
//     event loop, its window and its application object ended.
//   --keys DIR
//     reads the shape source keys of the layout's database, three times.
// The file is read through once before each measurement so that every run
// finds it in the page cache. One process per measurement, pinned to the
// core the import ran on:
//   taskset -c 5 tv_tabopen --prepare dots 600 /tmp/to/dots600
//   taskset -c 5 tv_tabopen --measure /tmp/to/dots600
// The same source builds against an older tab for a before/after pair.
// Without arguments (CI, TARVELO_BENCH_SMOKE) it prepares and measures a
// 20 x 20 dot array and 10 leaf cells in a temporary folder, and clicks
// shapes of a small tree, and takes the way out after an open cancelled at
// once.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DriverSupport.h"
#include "GdsTestWriter.h"
#include "GuiStallProbe.h"
#include "app/MainWinView.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "db/ProgressCallback.h"
#include "db/TvDBUtils.h"
#include "display/ShapeProperties.h"
#include "panels/SelectedProperty.h"
#if __has_include("display/ShapeSourceKeyStore.h")
#include "display/ShapeSourceKeyStore.h"
#endif
#include "platform/klayout/Layout.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"
#include "utils/FallbackCounts.h"

namespace {

namespace fs = std::filesystem;
using namespace benchdriver;

// When the open was cancelled, to time the rest of the process from.
std::optional<std::chrono::steady_clock::time_point> cancelledAt;
// In the process that takes the way out: 退出 was pressed.
bool exitRoadRan = false;

// Monotonic nanoseconds, comparable between processes of the machine.
std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A moment of the way out, for the process that times it.
void stamp(const char* what) { std::cout << "at " << monotonicNs() << " " << what << std::endl; }





std::string dotsStream(int side) {
    tvtest::GdsTestWriter writer("DOTS");
    writer.beginStructure("DOT").boundary(1, 0, {{0, 0}, {500, 0}, {500, 500}, {0, 500}}).endStructure();
    writer.beginStructure("TOP").aref("DOT", side, side, {0, 0}, {side * 1000, 0}, {0, side * 1000}).endStructure();
    return writer.finish();
}




void prepare(const std::string& kind, const std::string& what, const fs::path& dir, const std::string& root) {
    // The heap bound the import coordinator sets for the imports it runs
    // (written out, so the driver also builds against an older tree).
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    fs::create_directories(dir);
    tv::os::setExecutablePathOverride((dir / "tarvelo").string());
    ::setenv("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").c_str(), 0);
    fs::path gds;
    if (kind == "gds") {
        gds = fs::absolute(what);
    } else {
        gds = dir / (kind + "-" + what + ".gds");
        tvtest::writeGdsFile(gds, kind == "dots"    ? dotsStream(std::stoi(what))
                                  : kind == "tree" ? tvtest::importableGdsHierarchy(std::stoi(what), std::stoi(what))
                                                   : leafCellsStream(std::stoll(what)));
    }
    readThrough(gds);
    const double before = residentMb();
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = cpuSeconds();
    std::string name;
    std::string published;
    {
        const tvtest::PublishedGds publication = tvtest::publishGds(gds, root);
        check(publication.published(), "publication: " + publication.state.resultText);
        name = publication.name;
        published = publication.root;
    }
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    const double peak = peakMb() - before;
    std::ofstream(dir / "database.txt") << name << "\n" << published << "\n" << gds.string() << "\n"
                                        << seconds << "\n" << peak << "\n" << cpu << "\n";
    const fs::path database = dir / "db" / (name + ".db");
    std::cout << "import " << gds.filename().string() << ": " << seconds << " s (cpu " << cpu << " s), peak " << peak
              << " MB above " << before << " MB; database " << mb(fs::file_size(database)) << " MB" << std::endl;
    tv::os::setExecutablePathOverride(std::nullopt);
}

// What the loading dialog showed of one stage.
struct Stage {
    std::string text;
    double startS = 0;
    double endS = 0;
    std::set<int> percents;
};

// The loading dialog's side of the open: every text and percentage shown.
class ProgressLog : public ProgressCallbackPercents {
public:
    explicit ProgressLog(const QElapsedTimer& clock) : clock_(clock) {}
    void percent(double) override {}
    void stage(int) override {}
    bool isCancelled() override { return false; }
    void detail(const std::string&) override {}
    void note(const QString& text, int percent) {
        // The stage is the text up to its first figure ("…：12 / 40").
        std::string stage = text.toStdString();
        const std::size_t colon = stage.find("：");
        if (colon != std::string::npos) stage.resize(colon);
        const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
        if (stages.empty() || stages.back().text != stage) {
            if (!stages.empty()) stages.back().endS = now;
            stages.push_back({stage, now, now, {}});
        }
        stages.back().endS = now;
        stages.back().percents.insert(percent);
    }
    std::vector<Stage> stages;

private:
    const QElapsedTimer& clock_;
};

// One occurrence to click, why it was chosen, and where it lies.
struct ClickTarget {
    std::string what;
    PickedOccurrence pick;
};

std::size_t depthOf(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// A member of an array carries its index after a colon: "CELL[3:17]".
bool insideArray(const std::string& path) { return path.find(':') != std::string::npos; }

// The occurrences a user would click: the shallowest of a shape placed
// once (else the shallowest outside any array), the middle one of those
// inside an array, and the deepest one; each where the layout places it.
std::vector<ClickTarget> clickTargets(const ShapeDrawDialog& tab) {
    struct Found {
        std::uint64_t id = 0;
        const SourceOccurrence* occurrence = nullptr;
        std::size_t depth = 0;
    };
    std::optional<Found> once, outside, deep;
    std::vector<Found> arrayed;
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) {
        for (const SourceOccurrence& occurrence : shape.occurrences) {
            const std::string path = occurrence.instancePath;
            const Found found{id, &occurrence, depthOf(path)};
            if (insideArray(path)) {
                arrayed.push_back(found);
            } else {
                if (shape.occurrences.size() == 1 && (!once || found.depth < once->depth)) once = found;
                if (!outside || found.depth < outside->depth) outside = found;
            }
            if (!deep || found.depth > deep->depth) deep = found;
        }
    }
    std::vector<ClickTarget> targets;
    std::vector<PickedOccurrence> picks;
    const auto add = [&](const char* what, const std::optional<Found>& found) {
        if (!found) return;
        targets.push_back({what, {found->id, *found->occurrence}});
        picks.push_back(targets.back().pick);
    };
    add(once ? "placed once" : "outside arrays", once ? once : outside);
    add("in an array", arrayed.empty() ? std::nullopt : std::optional<Found>(arrayed[arrayed.size() / 2]));
    add("deepest", deep);
    const std::vector<PickedOccurrence> placed = tab.persistentCanvasHost()->placePicks(picks);
    for (ClickTarget& target : targets) {
        for (const PickedOccurrence& p : placed) {
            if (p.displayId == target.pick.displayId && p.occurrence == target.pick.occurrence) target.pick = p;
        }
    }
    std::erase_if(targets, [](const ClickTarget& t) { return t.pick.maxX < t.pick.minX || t.pick.maxY < t.pick.minY; });
    return targets;
}

// What one click took, in milliseconds from the press.
struct ClickTimes {
    double selectedMs = -1;
    double shownMs = -1;
    std::uint64_t selectedId = 0;
    bool sameOccurrence = false;
    std::int64_t shownRow = -1;
    std::string shownTable;
};

ClickTimes clickShape(ShapeDrawDialog& tab, SelectedProperty& panel, const PickedOccurrence& shape) {
    const QPointF at = zoomedClickPoint(tab, shape);
    QWidget* widget = tab.persistentCanvasHost()->canvasWidget();
    const std::uint64_t serial = tab.selectionSerial();
    ClickTimes times;
    QElapsedTimer clock;
    clock.start();
    const auto mark = [&] {
        if (times.selectedMs < 0 && tab.selectionSerial() != serial) {
            times.selectedMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        }
        if (times.selectedMs >= 0 && times.shownMs < 0 && !panel.isResolving() && panel.currentShape()) {
            times.shownMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        }
        return times.shownMs >= 0;
    };
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    QCoreApplication::sendEvent(widget, &release);
    mark();
    GuiStallProbe::turnUntil(mark, 120'000);
    const auto selected = tab.selectedShapes();
    if (selected && !selected->empty()) {
        times.selectedId = selected->front().shape.displayId;
        times.sameOccurrence = pickOfRecord(selected->front()).occurrence == shape.occurrence;
    }
    if (panel.currentShape()) {
        times.shownRow = panel.currentShape()->rowId;
        times.shownTable = panel.currentShape()->tableName;
    }
    return times;
}

// at ready: the clicks start as soon as the layout is ready, as a user
// clicks once it is drawn; otherwise they wait for the keys read and the
// batch dose check the first refresh starts.
void clickShapes(ShapeDrawDialog& tab, bool atReady) {
    // Chosen first: going through every occurrence of millions takes the
    // GUI thread seconds that a user's click does not.
    QElapsedTimer choosing;
    choosing.start();
    const std::vector<ClickTarget> targets = clickTargets(tab);
    check(!targets.empty(), "no shape to click");
    std::cout << "shapes to click chosen in " << choosing.elapsed() << " ms" << std::endl;
    LayoutTabRegistry registry;
    registry.registerTab(&tab);
    SelectedProperty panel(&registry);
    panel.resize(320, 600);
    panel.show();
    // The main window refreshes the panel on every change of the tab's
    // selection, and once when the tab becomes the active one.
    QObject::connect(&tab, &ShapeDrawDialog::activated, &panel, [&panel](ShapeDrawDialog*, DrawDailogUIOperatedEventType type) {
        if (type == DrawDailogUIOperatedEventType::SelectionChanged) panel.refreshFromActiveTab();
    });
    QElapsedTimer first;
    first.start();
    panel.refreshFromActiveTab();
    // When the keys became known, looked at between the events of the
    // clicks.
    qint64 keysKnownMs = panel.isReadingShapeKeys() ? -1 : 0;
    QTimer keysWatch;
    QObject::connect(&keysWatch, &QTimer::timeout, [&] {
        if (keysKnownMs < 0 && !panel.isReadingShapeKeys()) keysKnownMs = first.elapsed();
    });
    keysWatch.start(10);
    if (atReady) {
        std::cout << "panel shown for the tab, clicking at once" << (keysKnownMs == 0 ? " (shape source keys known)" : "")
                  << "\n";
    } else {
        // The reads a batch dose and a click on a large layout need start
        // with the first refresh; clicks come after them, as they would a
        // while after the open.
        // Asked every quarter second: the dose check's question reads the
        // tab's source request, which would take the core its workers need.
        const auto now = [](std::function<bool()> done) {
            return [asked = QElapsedTimer(), done = std::move(done)]() mutable {
                if (asked.isValid() && asked.elapsed() < 250) return false;
                asked.start();
                return done();
            };
        };
        GuiStallProbe::turnUntil(now([&] { return !panel.isResolving() && !panel.isReadingShapeKeys(); }), 600'000);
        const qint64 keysMs = first.elapsed();
        GuiStallProbe::turnUntil(now([&] { return !panel.batchDoseCheckPending(); }), 600'000);
        std::cout << "panel shown for the tab, its shape source keys read in " << keysMs
                  << " ms, the batch dose check in " << first.elapsed() << " ms\n";
    }
    for (int round = 0; round < 2; ++round) {
        for (const ClickTarget& target : targets) {
            const ClickTimes times = clickShape(tab, panel, target.pick);
            const qint64 pressedMs = first.elapsed() - static_cast<qint64>(times.shownMs);
            std::cout << "click " << target.what << " (id " << target.pick.displayId << ", "
                      << std::string(target.pick.occurrence->instancePath) << ")"
                      << (round == 0 ? "" : " again") << ": selected after " << times.selectedMs
                      << " ms, panel shows it after " << times.shownMs << " ms (selected id " << times.selectedId
                      << (times.sameOccurrence ? ", this occurrence" : ", another occurrence")
                      << ", row " << times.shownTable << ":" << times.shownRow << "; pressed " << pressedMs
                      << " ms after the panel was shown)" << std::endl;
        }
    }
    if (atReady) {
        GuiStallProbe::turnUntil([&] { return keysKnownMs >= 0; }, 600'000);
        std::cout << "shape source keys known " << keysKnownMs << " ms after the panel was shown (at ready)\n";
    }
    QObject::disconnect(&tab, &ShapeDrawDialog::activated, &panel, nullptr);
    registry.unregisterTab(&tab);
}

void measure(const fs::path& dir, std::int64_t cancelAfterMs, bool click = false, bool clickAtReady = false) {
    const DataRoot data = openDataRoot(dir);
    const std::string& name = data.name;
    const std::string& importSeconds = data.importSeconds;
    const std::string& importPeak = data.importPeak;
    const std::string& importCpu = data.importCpu;
    const DBIndexEntry entry = data.entry();
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    const double before = residentMb();
    resetPeak();
    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = cpuSeconds();
    ProgressLog log(clock);
    auto* tab = new ShapeDrawDialog(entry, nullptr, QString::fromStdString(name), QString::fromStdString(name), 0,
                                    nullptr);
    tab->resize(1000, 700);
    tab->show();
    bool ready = false;
    QString failure;
    QObject::connect(tab, &ShapeDrawDialog::persistentOpenReady, [&] { ready = true; });
    QObject::connect(tab, &ShapeDrawDialog::persistentOpenFailed, [&](const QString& reason) { failure = reason; });
    QObject::connect(tab, &ShapeDrawDialog::persistentOpenProgress,
                     [&](const QString& text, int percent, bool) { log.note(text, percent); });
    // The resident memory sampled every 10 ms, with the stage shown then:
    // where the open's peak falls.
    double sampledPeak = 0;
    std::string peakStage;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double now = residentMb();
        if (now > sampledPeak) {
            sampledPeak = now;
            peakStage = log.stages.empty() ? std::string("(before the first stage)") : log.stages.back().text;
        }
    });
    sampler.start(10);
    GuiStallProbe probe;
    probe.start();
    tab->startPersistentOpen(&log);
    if (cancelAfterMs >= 0) {
        GuiStallProbe::turnUntil([&] { return clock.elapsed() >= cancelAfterMs || ready || !failure.isEmpty(); });
        QElapsedTimer stop;
        stop.start();
        cancelledAt = std::chrono::steady_clock::now();
        delete tab;
        const double closedMs = static_cast<double>(stop.nsecsElapsed()) / 1e6;
        QThreadPool::globalInstance()->waitForDone();
        backgroundPool().waitForDone();
        std::cout << "cancel after " << cancelAfterMs << " ms (" << (ready ? "ready already" : "open running")
                  << "): tab closed in " << closedMs << " ms, workers done after "
                  << static_cast<double>(stop.nsecsElapsed()) / 1e6 << " ms" << std::endl;
        return;
    }
    GuiStallProbe::turnUntil([&] { return ready || !failure.isEmpty(); }, 3'600'000);
    probe.stop();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
#if __has_include("display/ShapeSourceKeyStore.h")
    const bool keysAtReady = ShapeSourceKeyStore::instance().keys(tab->displayDatabasePath()) != nullptr;
#endif
    const double cpu = cpuSeconds() - cpuBefore;
    const double peak = peakMb() - before;
    check(ready, "open failed: " + failure.toStdString());
    const double importS = std::stod(importSeconds);
    const double importMb = std::stod(importPeak);
    const double importCpuS = importCpu.empty() ? 0.0 : std::stod(importCpu);
    std::cout << "open " << fs::path(data.gds).filename().string() << ": " << seconds << " s to ready (cpu " << cpu
              << " s), peak " << peak << " MB above " << before << " MB; import " << importS << " s (cpu "
              << importCpuS << " s), " << importMb << " MB; open / import: " << seconds / importS << " time ("
              << (importCpuS > 0 ? cpu / importCpuS : 0.0) << " cpu), " << peak / importMb
              << " memory; GUI thread's longest block " << probe.longestGapMs() << " ms; shapes "
              << tab->displayDocument().shapeCount() << "\n";
    std::cout << "  resident memory sampled at its highest (" << sampledPeak - before << " MB above) during "
              << peakStage << "\n";
    for (const Stage& stage : log.stages) {
        std::cout << "  stage " << stage.text << ": " << (stage.endS - stage.startS) << " s, "
                  << stage.percents.size() << " percentages (" << *stage.percents.begin() << " .. "
                  << *stage.percents.rbegin() << ")\n";
    }
    printFallbacks(fallbacks);
#if __has_include("display/ShapeSourceKeyStore.h")
    if (click) {
        // Begun with the open, on a thread of idle priority.
        std::cout << "shape source keys " << (keysAtReady ? "known at ready" : "not known at ready") << "\n";
    }
#endif
    std::cout.flush();
    if (click) clickShapes(*tab, clickAtReady);
    delete tab;
    tv::os::setExecutablePathOverride(std::nullopt);
}

// The window's side of the way out (a process of its own): the layout opened
// from the database list, its loading dialog's 取消打开 pressed after
// cancelAfterMs, and 退出 pressed once the dialog has gone, as soon as the
// window takes input again. The window then lives and dies as the program's
// does: its event loop runs until it closed, it is destroyed, and main
// destroys the application object.
void exitRoad(const fs::path& dir, std::int64_t cancelAfterMs) {
    tv::os::setExecutablePathOverride((dir / "tarvelo").string());
    std::ifstream in(dir / "database.txt");
    std::string name, root, gds;
    std::getline(in, name);
    std::getline(in, root);
    std::getline(in, gds);
    readThrough(gds);
    readThrough(dir / "db" / (name + ".db"));

    auto window = std::make_unique<MainWinView>(nullptr);
    window->resize(1400, 900);
    window->show();
    QElapsedTimer settle;
    settle.start();
    GuiStallProbe::turnUntil([&] { return settle.elapsed() >= 300; });

    QElapsedTimer clock;
    clock.start();
    QString error;
    // "Orig": the layer set an import files its layout under, the list's row.
    check(window->openShapeByName(QString::fromStdString(name), QStringLiteral("Orig"), &error, false),
          "open refused: " + error.toStdString());
    const QPointer<QProgressDialog> dialog = window->findChild<QProgressDialog*>();
    check(!dialog.isNull(), "no loading dialog");
    // The stages the loading dialog showed, each with the second it began.
    std::vector<std::pair<std::string, double>> shown;
    GuiStallProbe::turnUntil([&] {
        if (!dialog.isNull()) {
            std::string stage = dialog->labelText().toStdString();
            stage.resize(std::min(stage.size(), stage.find("：")));
            if (shown.empty() || shown.back().first != stage) shown.emplace_back(stage, clock.elapsed() / 1000.0);
        }
        return clock.elapsed() >= cancelAfterMs || dialog.isNull();
    });
    const bool running = !dialog.isNull();
    const std::string stage = shown.empty() ? std::string() : shown.back().first;
    QElapsedTimer cancelling;
    cancelling.start();
    if (running) {
        QPushButton* cancel = dialog->findChild<QPushButton*>();
        check(cancel != nullptr && cancel->text() == QStringLiteral("取消打开"), "no 取消打开 button");
        cancel->click();
    }
    GuiStallProbe::turnUntil([&] { return dialog.isNull(); }, 600'000);
    std::cout << "cancel after " << cancelAfterMs << " ms ("
              << (running ? "open running, showing \"" + stage + "\"" : std::string("open ended already"))
              << "): loading dialog gone after " << static_cast<double>(cancelling.nsecsElapsed()) / 1e6 << " ms"
              << std::endl;
    std::cout << "  stages shown:";
    for (const auto& [text, second] : shown) std::cout << " " << text << " at " << second << " s;";
    std::cout << std::endl;

    QAction* exit = nullptr;
    for (QAction* action : window->findChildren<QAction*>()) {
        if (action->text() == QStringLiteral("退出")) exit = action;
    }
    check(exit != nullptr, "no 退出 action");
    exitRoadRan = true;
    stamp("exit pressed");
    QTimer::singleShot(0, exit, &QAction::trigger);
    QApplication::exec();
    stamp("event loop ended");
    window.reset();
    stamp("window destroyed");
}

// Runs the way out in a child process and times it to that process's end.
void measureExit(const fs::path& dir, std::int64_t cancelAfterMs) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--exit-road"), QString::fromStdString(dir.string()), QString::number(cancelAfterMs)});
    check(child.waitForStarted(-1), "the way out did not start");
    check(child.waitForFinished(-1), "the way out did not end");
    const std::int64_t endedNs = monotonicNs();
    check(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, "the way out failed");
    std::optional<std::int64_t> pressedNs;
    std::vector<std::pair<std::int64_t, std::string>> moments;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const std::string text = line.toStdString();
        if (text.rfind("at ", 0) != 0) {
            if (!text.empty()) std::cout << text << "\n";
            continue;
        }
        const std::size_t space = text.find(' ', 3);
        const std::int64_t ns = std::stoll(text.substr(3, space - 3));
        const std::string what = text.substr(space + 1);
        if (what == "exit pressed") pressedNs = ns;
        moments.emplace_back(ns, what);
    }
    check(pressedNs.has_value(), "退出 was not pressed");
    const auto ms = [&](std::int64_t ns) { return static_cast<double>(ns - *pressedNs) / 1e6; };
    std::cout << "退出 to the end of the process: " << ms(endedNs) << " ms (";
    for (const auto& [ns, what] : moments) {
        if (what != "exit pressed") std::cout << what << " " << ms(ns) << " ms, ";
    }
    std::cout << "process ended " << ms(endedNs) << " ms)" << std::endl;
}

// The read of a layout's shape source keys on its own, three times.
void readKeys(const fs::path& dir) {
    std::ifstream in(dir / "database.txt");
    std::string name;
    std::getline(in, name);
    const fs::path database = dir / "db" / (name + ".db");
    readThrough(database);
    for (int round = 0; round < 3; ++round) {
        ScopedSpatialiteDb db;
        check(db.open(database.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX), "open " + database.string());
        QElapsedTimer clock;
        clock.start();
        const double cpuBefore = cpuSeconds();
        ShapeSourceKeys::Read outcome = ShapeSourceKeys::Read::Failed;
        const auto keys = ShapeSourceKeys::read(db.handle, nullptr, outcome);
        check(keys != nullptr, "keys not read");
        std::cout << "shape source keys of " << keys->rows() << " rows read in " << clock.elapsed() << " ms (cpu "
                  << (cpuSeconds() - cpuBefore) * 1000 << " ms)" << std::endl;
    }
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "--prepare" &&
        (args[1] == "dots" || args[1] == "cells" || args[1] == "tree" || args[1] == "gds")) {
        prepare(args[1], args[2], args[3], args.size() == 5 ? args[4] : std::string());
        return 0;
    }
    if (args.size() == 2 && args[0] == "--measure") {
        measure(args[1], -1);
        return 0;
    }
    if (args.size() == 3 && args[0] == "--measure" && (args[2] == "--click" || args[2] == "--click-at-ready")) {
        measure(args[1], -1, true, args[2] == "--click-at-ready");
        return 0;
    }
    if (args.size() == 2 && args[0] == "--keys") {
        readKeys(args[1]);
        return 0;
    }
    if (args.size() == 4 && args[0] == "--measure" && args[2] == "--cancel-after") {
        measure(args[1], std::stoll(args[3]));
        return 0;
    }
    if (args.size() == 5 && args[0] == "--measure" && args[2] == "--cancel-after" && args[4] == "--exit") {
        measureExit(args[1], std::stoll(args[3]));
        return 0;
    }
    if (args.size() == 3 && args[0] == "--exit-road") {
        exitRoad(args[1], std::stoll(args[2]));
        return 0;
    }
    check(args.empty(),
          "usage: tv_tabopen --prepare dots SIDE DIR | cells N DIR | tree SIDE DIR | gds FILE DIR [ROOT] | --measure DIR "
          "[--cancel-after MS [--exit] | --click | --click-at-ready] | --keys DIR");
    BenchFolder folder;
    prepare("dots", "20", folder.path() / "dots", "");
    measure(folder.path() / "dots", -1);
    measureExit(folder.path() / "dots", 0);
    prepare("cells", "10", folder.path() / "cells", "");
    measure(folder.path() / "cells", -1);
    prepare("tree", "3", folder.path() / "tree", "");
    measure(folder.path() / "tree", -1, true);
    measure(folder.path() / "tree", -1, true, true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int code = benchdriver::runDriver("tv_tabopen", argc, argv, run);
    // The application and everything it waits for at its end are gone.
    if (exitRoadRan) stamp("application object destroyed");
    if (cancelledAt) {
        std::cout << "the application ended "
                  << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *cancelledAt).count()
                  << " ms after the tab was closed" << std::endl;
    }
    return code;
}
