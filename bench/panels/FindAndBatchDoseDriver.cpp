// tv_findbatch: the selected-shape panel's find by ID (查找, 下一个,
// 上一个) and its three batch dose buttons (修改 Cell 剂量, 修改图层剂量,
// 应用到多选), pressed by hand on a published layout opened in a tab as the
// database list opens it, the tab registered and the panel fed as the main
// window feeds it.
//   --measure DIR [--finds | --batches]
//     DIR is a data root tv_tabopen --prepare made. Opens the layout's tab
//     and waits for ready; clicks a shape placed once (zoomed to it, a mouse
//     press and release on the canvas); then, at once ("at ready"), and
//     again once the process has gone idle ("later"): presses 查找 with the
//     ID the panel shows and with the shape's own row (in the shape's
//     layer), 下一个, 上一个, and each batch dose button with a dose typed
//     in (the Cell button on the Cell of the shape's table, the layer button
//     on 全部 Cell and the shape's layer, the selection button on the
//     selection), the confirmation declined as a user declines it (the
//     question box found and its Cancel clicked). Each press is timed to its
//     answer (the selection shown in the panel, the question asked, or the
//     status it set), with the GUI thread's longest block meanwhile and the
//     process's peak resident memory above the open's peak. Nothing is
//     saved; work on a copy of the data root all the same. With --finds or
//     --batches only those presses are made, so that each kind is pressed
//     at ready whatever the other kind would wait for.
// The file is read through once before the open so that every run finds it
// in the page cache. One process per measurement, pinned:
//   taskset -c 4 tv_findbatch --measure /tmp/copy/rm1p
// The same source builds against an older panel for a before/after pair.
// Without arguments (CI, TARVELO_BENCH_SMOKE) it prepares a small tree
// (an array, turned, mirrored and magnified placements, shapes placed once)
// and measures it.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DriverSupport.h"
#include "GdsTestWriter.h"
#include "GuiStallProbe.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "db/ProgressCallback.h"
#include "db/TvDBUtils.h"
#include "display/ShapeProperties.h"
#include "panels/SelectedProperty.h"
#include "platform/klayout/Layout.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/FallbackCounts.h"

namespace {

namespace fs = std::filesystem;
using namespace benchdriver;







// A data root as tv_tabopen --prepare writes it, for the smoke run.
void prepareTree(const fs::path& dir) {
    fs::create_directories(dir);
    tv::os::setExecutablePathOverride((dir / "tarvelo").string());
    const fs::path gds = dir / "tree.gds";
    // Arrayed leaves beside shapes placed once: in the top cell, and deep
    // down through turned, mirrored and magnified placements.
    const auto square = [](std::int32_t x, std::int32_t y, std::int32_t side) {
        return std::vector<tvtest::GdsPoint>{{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
    };
    tvtest::GdsTestWriter writer;
    writer.beginStructure("LEAF").boundary(1, 0, square(0, 0, 10)).boundary(2, 0, square(20, 0, 6)).endStructure();
    writer.beginStructure("ONCE").boundary(1, 0, square(0, 0, 8)).boundary(2, 0, square(12, 4, 5)).endStructure();
    writer.beginStructure("MID").sref("ONCE", {40, 40}, tvtest::GdsPlacement{false, 2.0, 90.0}).endStructure();
    writer.beginStructure("TOP");
    for (std::int32_t i = 0; i < 20; ++i) writer.boundary(1 + i % 2, 0, square(-400 + i * 15, -400, 10));
    writer.aref("LEAF", 3, 3, {0, 0}, {150, 0}, {0, 150}).sref("MID", {1000, 0}, tvtest::GdsPlacement{true, 1.0, 0.0});
    writer.endStructure();
    tvtest::writeGdsFile(gds, writer.finish());
    std::string name;
    std::string published;
    {
        const tvtest::PublishedGds publication = tvtest::publishGds(gds);
        check(publication.published(), "publication: " + publication.state.resultText);
        name = publication.name;
        published = publication.root;
    }
    std::ofstream(dir / "database.txt") << name << "\n" << published << "\n" << gds.string() << "\n0\n0\n0\n";
    tv::os::setExecutablePathOverride(std::nullopt);
}

// Turns the event loop until the process has used less than a twentieth of
// a core for half a second: every worker the open and the panel began is done.
void waitUntilIdle() {
    double lastCpu = cpuSeconds();
    QElapsedTimer window;
    window.start();
    GuiStallProbe::turnUntil([&] {
        if (window.elapsed() < 500) return false;
        const double cpu = cpuSeconds();
        const bool idle = cpu - lastCpu < 0.025;
        lastCpu = cpu;
        window.restart();
        return idle;
    }, 1'800'000);
}

// The occurrence of a shape placed once, where the layout places it: the
// middle one of those in display-id order.
std::optional<PickedOccurrence> shapePlacedOnce(const ShapeDrawDialog& tab) {
    std::vector<std::uint64_t> once;
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) {
        if (shape.occurrences.size() == 1 && shape.source == "sidecar" && !shape.hasEmptyBox()) once.push_back(id);
    }
    if (once.empty()) return std::nullopt;
    const std::uint64_t id = once[once.size() / 2];
    const std::optional<DisplayShapeId> shape = tab.displayDocument().findShape(id);
    const std::vector<PickedOccurrence> placed =
        tab.persistentCanvasHost()->placePicks({PickedOccurrence{id, shape->occurrences.front()}});
    if (placed.empty() || placed.front().maxX < placed.front().minX) return std::nullopt;
    return placed.front();
}

// A mouse press and release at the shape's centre, zoomed to some eight
// times the shape; true once the panel shows a row.
bool clickShape(ShapeDrawDialog& tab, SelectedProperty& panel, const PickedOccurrence& shape, double& shownMs) {
    const QPointF at = zoomedClickPoint(tab, shape);
    QWidget* widget = tab.persistentCanvasHost()->canvasWidget();
    const std::uint64_t serial = tab.selectionSerial();
    QElapsedTimer clock;
    clock.start();
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    QCoreApplication::sendEvent(widget, &release);
    const bool shown = GuiStallProbe::turnUntil(
        [&] { return tab.selectionSerial() != serial && !panel.isResolving() && panel.currentShape().has_value(); },
        120'000);
    shownMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    return shown;
}

// One press of a panel button, timed to its answer.
struct Answer {
    double ms = 0;
    double guiBlockMs = 0;
    double peakAboveOpenMb = 0;
    std::string what;
};

class Presser {
public:
    Presser(ShapeDrawDialog& tab, SelectedProperty& panel, double openPeakMb)
        : tab_(tab), panel_(panel), openPeakMb_(openPeakMb) {
        status_ = panel.findChild<QLabel*>("propertyStatus");
        check(status_ != nullptr, "no status line");
    }

    // Presses the button; the answer is the question box (declined at once)
    // or, once the press has returned and the panel waits for nothing, the
    // selection the panel shows or the status the press set.
    Answer press(const char* button) {
        auto* pushed = panel_.findChild<QPushButton*>(button);
        check(pushed != nullptr, std::string("no button ") + button);
        status_->setText(QString());
        const std::uint64_t serial = tab_.selectionSerial();
        Answer answer;
        std::optional<double> askedMs;
        QElapsedTimer clock;
        // Looked at from every event loop the press turns, its own included.
        QTimer watch;
        watch.setTimerType(Qt::PreciseTimer);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible() || askedMs) return;
            askedMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            answer.what = "asked \"" + box->text().replace('\n', " / ").toStdString() + "\", declined";
            QAbstractButton* cancel = box->button(QMessageBox::Cancel);
            if (cancel != nullptr) {
                cancel->click();
            } else {
                box->reject();
            }
        });
        GuiStallProbe probe;
        probe.start();
        watch.start(1);
        clock.start();
        pushed->click();
        GuiStallProbe::turnUntil([&] {
            return askedMs || (!panel_.isBusy() && !panel_.isResolving() &&
                               (!status_->text().isEmpty() || tab_.selectionSerial() != serial));
        }, 600'000);
        answer.ms = askedMs ? *askedMs : static_cast<double>(clock.nsecsElapsed()) / 1e6;
        watch.stop();
        probe.stop();
        answer.guiBlockMs = probe.longestGapMs();
        answer.peakAboveOpenMb = peakMb() - openPeakMb_;
        if (!askedMs) {
            if (tab_.selectionSerial() != serial && panel_.currentShape()) {
                answer.what = "selected " + panel_.currentShape()->tableName + ":" +
                              std::to_string(panel_.currentShape()->rowId);
            }
            if (!status_->text().isEmpty()) {
                answer.what += (answer.what.empty() ? "" : ", ") + std::string("status \"") +
                               status_->text().toStdString() + "\"";
            }
        }
        return answer;
    }

private:
    ShapeDrawDialog& tab_;
    SelectedProperty& panel_;
    double openPeakMb_;
    QLabel* status_ = nullptr;
};

void report(const char* what, const Answer& a) {
    std::cout << "  " << what << ": " << a.ms << " ms to the answer, GUI thread's longest block " << a.guiBlockMs
              << " ms, peak " << a.peakAboveOpenMb << " MB above the open's; " << a.what << std::endl;
}

// 查找 the ID shown, 下一个, 上一个 and the three batch dose buttons.
// Which presses a run makes: the finds, the batch buttons, or both (the
// finds first). A run of one kind presses its buttons at ready whatever
// the other kind would have waited for.
enum class Presses { Both, Finds, Batches };

void pressAll(ShapeDrawDialog& tab, SelectedProperty& panel, const DisplayShapeId& clicked, const QString& shownId,
              std::int64_t targetRow, double openPeakMb, Presses presses) {
    Presser presser(tab, panel, openPeakMb);
    auto* field = panel.findChild<QLineEdit*>("propertySearchId");
    auto* cells = panel.findChild<QComboBox*>("propertyCellScope");
    auto* layers = panel.findChild<QComboBox*>("propertyLayerScope");
    auto* dose = panel.findChild<QLineEdit*>("propertyBatchDose");
    check(field && cells && layers && dose, "no scope lists or fields");
    // Found within the clicked shape's layer: a row id names a row of each
    // layer's table.
    cells->setCurrentIndex(0);
    layers->setCurrentIndex(std::max(0, layers->findData(clicked.layer)));
    if (presses != Presses::Batches) {
        field->setText(shownId);
        report("查找 of the ID shown", presser.press("propertyFind"));
        if (targetRow >= 0) {
            field->setText(QString::number(targetRow));
            report("查找 of the shape's row", presser.press("propertyFind"));
        }
        report("下一个", presser.press("propertyNext"));
        report("上一个", presser.press("propertyPrevious"));
    }
    if (presses == Presses::Finds) return;

    dose->setText(QStringLiteral("1"));
    const std::optional<ShapeProperties> shown = panel.currentShape();
    const QString cell = shown ? QString::fromStdString(shown->catalog.cellName) : QString();
    const int cellIndex = cells->findData(cell);
    cells->setCurrentIndex(cellIndex >= 0 ? cellIndex : std::min(1, cells->count() - 1));
    report("修改 Cell 剂量", presser.press("propertyBatchCell"));
    cells->setCurrentIndex(0);
    const int layerIndex = layers->findData(clicked.layer);
    layers->setCurrentIndex(layerIndex >= 0 ? layerIndex : std::min(1, layers->count() - 1));
    report("修改图层剂量", presser.press("propertyBatchLayer"));
    layers->setCurrentIndex(0);
    report("应用到多选", presser.press("propertyBatchSelection"));
}

void measure(const fs::path& dir, Presses presses) {
    const DataRoot data = openDataRoot(dir);
    const std::string& name = data.name;
    const fs::path& database = data.database;
    const DBIndexEntry entry = data.entry();
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    resetPeak();
    QElapsedTimer clock;
    clock.start();
    auto* tab = new ShapeDrawDialog(entry, nullptr, QString::fromStdString(name), QString::fromStdString(name), 0,
                                    nullptr);
    tab->resize(1000, 700);
    tab->show();
    bool ready = false;
    QString failure;
    QObject::connect(tab, &ShapeDrawDialog::persistentOpenReady, [&] { ready = true; });
    QObject::connect(tab, &ShapeDrawDialog::persistentOpenFailed, [&](const QString& reason) { failure = reason; });
    QuietProgress progress;
    tab->startPersistentOpen(&progress);
    GuiStallProbe::turnUntil([&] { return ready || !failure.isEmpty(); }, 3'600'000);
    check(ready, "open failed: " + failure.toStdString());
    const double openPeak = peakMb();
    std::cout << "open " << fs::path(data.gds).filename().string() << ": " << clock.elapsed() / 1000.0
              << " s to ready, peak " << openPeak << " MB; shapes " << tab->displayDocument().shapeCount()
              << std::endl;

    const std::optional<PickedOccurrence> target = shapePlacedOnce(*tab);
    check(target.has_value(), "no shape placed once");
    const DisplayShapeId clicked = *tab->displayDocument().findShape(target->displayId);

    // The row of the shape placed once, as the panel finds it (unless the
    // database has no single row for it).
    std::int64_t targetRow = -1;
    {
        ScopedSpatialiteDb db;
        ShapeRowKey key;
        QString error;
        if (db.open(database.string(), SQLITE_OPEN_READONLY) && ShapeRowResolver(db.handle).resolve(clicked, key, error)) {
            targetRow = key.rowId;
        }
        db.close();
    }
    std::cout << "shape placed once: display id " << clicked.displayId << ", row " << targetRow << std::endl;

    LayoutTabRegistry registry;
    registry.registerTab(tab);
    SelectedProperty panel(&registry);
    panel.resize(320, 600);
    panel.show();
    // The main window refreshes the panel on every change of the tab's
    // selection, and once when the tab becomes the active one.
    QObject::connect(tab, &ShapeDrawDialog::activated, &panel,
                     [&panel](ShapeDrawDialog*, DrawDailogUIOperatedEventType type) {
                         if (type == DrawDailogUIOperatedEventType::SelectionChanged) panel.refreshFromActiveTab();
                     });
    panel.refreshFromActiveTab();

    for (const char* moment : {"at ready", "later"}) {
        if (std::string(moment) == "later") {
            QElapsedTimer idle;
            idle.start();
            waitUntilIdle();
            std::cout << "idle after " << idle.elapsed() << " ms" << std::endl;
        }
        double shownMs = 0;
        const bool shown = clickShape(*tab, panel, *target, shownMs);
        const QString shownId = panel.findChild<QLineEdit*>("propertySearchId")->text();
        std::cout << moment << ": click on display id " << target->displayId << " ("
                  << std::string(target->occurrence->instancePath) << ") shown after " << shownMs << " ms"
                  << (shown ? "" : " (not shown)") << ", ID " << shownId.toStdString() << std::endl;
        pressAll(*tab, panel, clicked, shownId, targetRow, openPeak, presses);
    }
    printFallbacks(fallbacks);
    QObject::disconnect(tab, &ShapeDrawDialog::activated, &panel, nullptr);
    registry.unregisterTab(tab);
    delete tab;
    tv::os::setExecutablePathOverride(std::nullopt);
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--measure") {
        measure(args[1], Presses::Both);
        return 0;
    }
    if (args.size() == 3 && args[0] == "--measure" && (args[2] == "--finds" || args[2] == "--batches")) {
        measure(args[1], args[2] == "--finds" ? Presses::Finds : Presses::Batches);
        return 0;
    }
    check(args.empty(), "usage: tv_findbatch --measure DIR [--finds | --batches]");
    BenchFolder folder;
    prepareTree(folder.path() / "tree");
    measure(folder.path() / "tree", Presses::Both);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return benchdriver::runDriver("tv_findbatch", argc, argv, run); }
