// tv_dosepanel: a shape's dose saved through the property panel (图形属性)
// on a layout tab, as a user saves it in the window.
//   tv_dosepanel --prepare cells N DIR | mixed DIR | gds FILE DIR [ROOT]
//     writes the GDSII file into DIR ("cells": N leaf cells of 100 boxes,
//     each placed once by TOP; "mixed": three squares of TOP's own on layer
//     10 beside a leaf placed through a turned, mirrored array of a nested
//     cell and a second top cell) or takes FILE, and publishes it into the
//     workspace of data root DIR as the program imports it. tv_tabopen
//     --prepare lays out the same data roots.
//   tv_dosepanel DIR [--at X Y] [--saves N] [--panel-only]
//     opens the layout's tab as the database list opens it and waits until
//     it is ready; registers it and wires the property toolbox to it as the
//     main window does (its 图形属性 panel follows the tab's selection);
//     waits for the panel's background reads; clicks a shape as a user does
//     (zoomed in around it, a press and a release on the canvas): the one at
//     X, Y (micrometres) or else a shape placed once, of the top cell when
//     there is one; then N times (2) types a whole dose one above the shown
//     one into the panel's 剂量 row and presses 保存. Prints the open's
//     seconds and peak, the click's milliseconds, and per save the
//     milliseconds from the press to "已保存到数据库。" shown, the GUI
//     thread's longest block from the press until the panel is idle again,
//     the process's peak against the open's, the resident memory after it,
//     whether the tab kept its identity index and its edit buttons, and the
//     fallbacks counted. With --panel-only the 图形属性 panel is shown
//     alone, without the toolbox's Cell tree (which holds a copy of the
//     tab's document). A save changes the database: time a copy.
// One process per measurement, pinned to one core:
//   taskset -c 5 tv_dosepanel /tmp/copy-of-data-root
// Without arguments (CI, TARVELO_BENCH_SMOKE) it prepares and measures 10
// leaf cells and the mixed layout in a temporary folder. The source builds
// against an older tab for a before/after pair.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cmath>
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
#include "panels/PropertyToolBox.h"
#include "panels/SelectedProperty.h"
#include "platform/klayout/Layout.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"
#include "utils/FallbackCounts.h"

namespace {

namespace fs = std::filesystem;
using namespace benchdriver;






// TOP: three squares of its own on layer 10, and a 2 x 2 array (turned,
// mirrored) of MID, itself a 3 x 1 array of LEAF turned by 270 degrees;
// OTHER, a second top cell, places LEAF once.
std::string mixedStream() {
    return tvtest::GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 2000}, {0, 2000}})
        .endStructure()
        .beginStructure("MID")
        .aref("LEAF", 3, 1, {0, 0}, {9000, 0}, {0, 4000}, {false, 1.0, 270.0})
        .endStructure()
        .beginStructure("TOP")
        .boundary(10, 0, {{50000, 50000}, {52000, 50000}, {52000, 52000}, {50000, 52000}})
        .boundary(10, 0, {{60000, 50000}, {62000, 50000}, {62000, 52000}, {60000, 52000}})
        .boundary(10, 0, {{70000, 50000}, {72000, 50000}, {72000, 52000}, {70000, 52000}})
        .aref("MID", 2, 2, {0, 0}, {0, 40000}, {-20000, 0}, {true, 1.0, 90.0})
        .endStructure()
        .beginStructure("OTHER")
        .sref("LEAF", {0, 0})
        .endStructure()
        .finish();
}

void prepare(const std::string& kind, const std::string& what, const fs::path& dir, const std::string& root) {
    fs::create_directories(dir);
    tv::os::setExecutablePathOverride((dir / "tarvelo").string());
    fs::path gds;
    if (kind == "gds") {
        gds = fs::absolute(what);
    } else {
        gds = dir / (kind + (what.empty() ? "" : "-" + what) + ".gds");
        tvtest::writeGdsFile(gds, kind == "cells" ? leafCellsStream(std::stoll(what)) : mixedStream());
    }
    QElapsedTimer timer;
    timer.start();
    const tvtest::PublishedGds publication = tvtest::publishGds(gds, root.empty() && kind == "mixed" ? "TOP" : root);
    check(publication.published(), "publication: " + publication.state.resultText);
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    // The lines tv_tabopen writes (its import figures are not taken here).
    std::ofstream(dir / "database.txt") << publication.name << "\n" << publication.root << "\n" << gds.string() << "\n"
                                        << seconds << "\n0\n0\n";
    std::cout << "published " << gds.filename().string() << " in " << seconds << " s" << std::endl;
    tv::os::setExecutablePathOverride(std::nullopt);
}


// The window's wiring of a tab to the property toolbox (MainWinView's
// DrawDailogUIOperated): a change of the view refreshes the base
// properties and the Cell tree, a change of the selection the 图形属性 panel.
void wireAsTheWindowDoes(ShapeDrawDialog& tab, LayoutTabRegistry& registry, PropertyToolBox& toolBox) {
    QObject::connect(&tab, &ShapeDrawDialog::activated, &toolBox,
                     [&registry, &toolBox](ShapeDrawDialog* dialog, DrawDailogUIOperatedEventType type) {
                         switch (type) {
                             case DrawDailogUIOperatedEventType::ViewChanged:
                                 toolBox.refreshBaseProperties();
                                 toolBox.refreshCellTree();
                                 break;
                             case DrawDailogUIOperatedEventType::SelectionChanged:
                                 toolBox.refreshSelection();
                                 break;
                             case DrawDailogUIOperatedEventType::ViewportChanged:
                                 toolBox.refreshBaseProperties();
                                 break;
                             case DrawDailogUIOperatedEventType::FocusGained:
                                 if (registry.activateTab(dialog)) toolBox.refreshAll();
                                 break;
                         }
                     });
}

// Asked every quarter second: the panel's questions read the tab's source
// request, which would take the core its workers need.
std::function<bool()> everyQuarterSecond(std::function<bool()> done) {
    return [asked = QElapsedTimer(), done = std::move(done)]() mutable {
        if (asked.isValid() && asked.elapsed() < 250) return false;
        asked.start();
        return done();
    };
}

bool panelIdle(SelectedProperty& panel) { return !panel.isResolving() && !panel.isReadingShapeKeys(); }

// The box of the occurrence to click: the shape at X, Y (a box of 2 nm
// around it), or a shape placed once, of the top cell when one is.
std::optional<PickedOccurrence> chooseTarget(const ShapeDrawDialog& tab, const std::optional<std::pair<double, double>>& at) {
    if (at) {
        PickedOccurrence pick;
        pick.minX = std::llround(at->first * 1e6) - 1000;
        pick.maxX = std::llround(at->first * 1e6) + 1000;
        pick.minY = std::llround(at->second * 1e6) - 1000;
        pick.maxY = std::llround(at->second * 1e6) + 1000;
        return pick;
    }
    const DisplayDocument& document = tab.displayDocument();
    std::optional<PickedOccurrence> chosen;
    for (const auto& [id, shape] : document.shapeMap()) {
        if (shape.occurrences.size() != 1) continue;
        const bool top = shape.cellName.view() == document.topCellName();
        if (chosen && !top) continue;
        chosen = PickedOccurrence{id, shape.occurrences.front()};
        if (top) break;
    }
    if (!chosen) return std::nullopt;
    const std::vector<PickedOccurrence> placed = tab.persistentCanvasHost()->placePicks({*chosen});
    if (placed.empty() || placed.front().maxX < placed.front().minX) return std::nullopt;
    return placed.front();
}

// A press and a release at the centre of the box, zoomed in around it.
void click(ShapeDrawDialog& tab, const PickedOccurrence& box) {
    const QPointF point = zoomedClickPoint(tab, box);
    QWidget* widget = tab.persistentCanvasHost()->canvasWidget();
    QMouseEvent press(QEvent::MouseButtonPress, point, widget->mapToGlobal(point), Qt::LeftButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, point, widget->mapToGlobal(point), Qt::LeftButton, Qt::NoButton, {});
    QCoreApplication::sendEvent(widget, &release);
}

// The edit button of the tab as a user sees it.
std::string editButtonState(ShapeDrawDialog& tab) {
    const auto* button = tab.findChild<QPushButton*>(QStringLiteral("editModeButton"));
    if (button == nullptr) return "(none)";
    return std::string(button->isVisible() ? "shown" : "hidden") + (button->isEnabled() ? ", enabled" : ", disabled") +
           (button->toolTip().isEmpty() ? "" : " (" + button->toolTip().toStdString() + ")");
}

QString statusOf(const SelectedProperty& panel) {
    QString shown;
    for (const QLabel* label : panel.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("已保存到数据库。")) return label->text();
        if (shown.isEmpty() && label->isVisible() && !label->text().isEmpty()) shown = label->text();
    }
    return shown;
}

// The panel's 剂量 row: the dose typed there is saved.
QTableWidgetItem* doseItem(SelectedProperty& panel) {
    for (QTableWidget* table : panel.findChildren<QTableWidget*>()) {
        for (int row = 0; row < table->rowCount(); ++row) {
            const QTableWidgetItem* label = table->item(row, 0);
            if (label != nullptr && label->text() == QStringLiteral("剂量") && table->item(row, 1) != nullptr) {
                return table->item(row, 1);
            }
        }
    }
    return nullptr;
}

void measure(const fs::path& dir, const std::optional<std::pair<double, double>>& at, int saves, bool panelOnly) {
    const DataRoot data = openDataRoot(dir);
    const std::string& name = data.name;
    const DBIndexEntry entry = data.entry();
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    const double before = residentMb();
    resetPeak();
    QElapsedTimer clock;
    clock.start();
    QuietProgress progress;
    auto* tab = new ShapeDrawDialog(entry, nullptr, QString::fromStdString(name), QString::fromStdString(name), 0,
                                    nullptr);
    tab->resize(1000, 700);
    tab->show();
    bool ready = false;
    QString failure;
    QObject::connect(tab, &ShapeDrawDialog::persistentOpenReady, [&] { ready = true; });
    QObject::connect(tab, &ShapeDrawDialog::persistentOpenFailed, [&](const QString& reason) { failure = reason; });
    tab->startPersistentOpen(&progress);
    GuiStallProbe::turnUntil([&] { return ready || !failure.isEmpty(); }, 3'600'000);
    check(ready, "open failed: " + failure.toStdString());
    const double openS = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double openPeak = peakMb();
    std::uint64_t occurrences = 0;
    for (const auto& [id, shape] : tab->displayDocument().shapeMap()) occurrences += shape.occurrences.size();
    std::cout << "open " << fs::path(data.gds).filename().string() << ": " << openS << " s to ready, peak " << openPeak
              << " MB (" << openPeak - before << " MB above " << before << " MB); shapes "
              << tab->displayDocument().shapeCount() << ", occurrences " << occurrences << ", cells "
              << tab->displayDocument().cellMap().size() << ", placements " << tab->displayDocument().instanceMap().size()
              << std::endl;

    // Registered and wired as the main window registers and wires a tab.
    LayoutTabRegistry registry;
    registry.registerTab(tab);
    registry.setActiveTab(tab);
    // The toolbox as the window shows it; or, to tell the save's own cost
    // from the Cell tree's, the 图形属性 panel alone.
    std::optional<PropertyToolBox> toolBox;
    std::optional<SelectedProperty> alone;
    if (panelOnly) {
        alone.emplace(&registry);
        alone->resize(320, 600);
        alone->show();
        QObject::connect(tab, &ShapeDrawDialog::activated, &*alone,
                         [&alone](ShapeDrawDialog*, DrawDailogUIOperatedEventType type) {
                             if (type == DrawDailogUIOperatedEventType::SelectionChanged) alone->refreshFromActiveTab();
                         });
        alone->refreshFromActiveTab();
    } else {
        toolBox.emplace(&registry);
        toolBox->resize(360, 800);
        toolBox->show();
        wireAsTheWindowDoes(*tab, registry, *toolBox);
        toolBox->refreshAll();
    }
    SelectedProperty& panel = panelOnly ? *alone : toolBox->selectedProperty();
    QElapsedTimer reads;
    reads.start();
    GuiStallProbe::turnUntil(everyQuarterSecond([&] { return panelIdle(panel); }), 600'000);
    GuiStallProbe::turnUntil(everyQuarterSecond([&] { return !panel.batchDoseCheckPending(); }), 600'000);
    std::cout << "panel's reads done after " << reads.elapsed() << " ms; peak " << peakMb() << " MB" << std::endl;

    const std::optional<PickedOccurrence> target = chooseTarget(*tab, at);
    check(target.has_value(), "no shape to click");
    GuiStallProbe clickProbe;
    clickProbe.start();
    QElapsedTimer clicked;
    clicked.start();
    click(*tab, *target);
    const qint64 settleMs = 300;
    GuiStallProbe::turnUntil([&] { return panelIdle(panel) && panel.currentShape().has_value(); }, 600'000);
    clickProbe.stop();
    check(panel.currentShape().has_value(), "the click showed no shape");
    const auto selected = tab->viewState().selectedShapes();
    const std::uint64_t selectedId = selected && !selected->empty() ? selected->front().shape.displayId : 0;
    std::cout << "click: the panel shows row " << panel.currentShape()->tableName << ":" << panel.currentShape()->rowId
              << " (display id " << selectedId << ", cell " << panel.currentShape()->catalog.cellName << ", layer "
              << panel.currentShape()->catalog.layer << ") " << clicked.elapsed() - settleMs
              << " ms after the press; the GUI thread's longest block " << clickProbe.longestGapMs() << " ms; peak "
              << peakMb() << " MB" << std::endl;

    for (int save = 0; save < saves; ++save) {
        QTableWidgetItem* dose = doseItem(panel);
        check(dose != nullptr && (dose->flags() & Qt::ItemIsEditable), "the panel shows no editable dose");
        const double shown = dose->text().toDouble();
        const std::string typed = std::to_string(static_cast<long long>(std::floor(shown)) + 1);
        const std::string buttonsBefore = editButtonState(*tab);
        const KLayoutSourceIdentityIndex* indexBefore = tab->documentIdentityIndex().get();
        const std::uint64_t shapesBefore = tab->displayDocument().shapeCount();
        dose->setText(QString::fromStdString(typed));
        auto* saveButton = panel.findChild<QPushButton*>(QStringLiteral("propertySave"));
        check(saveButton != nullptr, "no 保存 button");

        const FallbackSnapshot saveFallbacks = fallbackSnapshot();
        GuiStallProbe probe;
        probe.start();
        QElapsedTimer pressed;
        pressed.start();
        // The press runs the save in the panel's own event loop and returns
        // once the panel shows its answer.
        saveButton->click();
        const double answerMs = static_cast<double>(pressed.nsecsElapsed()) / 1e6;
        const QString answer = statusOf(panel);
        GuiStallProbe::turnUntil([&] { return panelIdle(panel); }, 600'000);
        QElapsedTimer after;
        after.start();
        GuiStallProbe::turnUntil([&] { return after.elapsed() >= 200; });
        probe.stop();
        const double peak = peakMb();
        const bool keptIndex = tab->documentIdentityIndex().get() == indexBefore;
        const std::string buttonsAfter = editButtonState(*tab);
        std::cout << "save " << save + 1 << " (dose " << shown << " -> " << typed << "): \"" << answer.toStdString()
                  << "\" after " << answerMs << " ms; the GUI thread's longest block " << probe.longestGapMs()
                  << " ms; peak " << peak << " MB (" << peak / openPeak << " of the open's " << openPeak
                  << " MB), resident " << residentMb() << " MB; identity index "
                  << (keptIndex ? "kept" : "built again") << "; edit button "
                  << (buttonsAfter == buttonsBefore ? "as before (" + buttonsAfter + ")"
                                                    : "was " + buttonsBefore + ", now " + buttonsAfter)
                  << "; shapes " << (tab->displayDocument().shapeCount() == shapesBefore ? "the same" : "changed")
                  << "; fallbacks " << fallbackSummary(saveFallbacks) << std::endl;
        check(answer == QStringLiteral("已保存到数据库。"), "the save did not answer as saved");
    }
    std::cout << "peak after the saves " << peakMb() << " MB (" << peakMb() / openPeak
              << " of the open's); fallbacks of the run " << fallbackSummary(fallbacks) << std::endl;
    QObject::disconnect(tab, &ShapeDrawDialog::activated, nullptr, nullptr);
    registry.unregisterTab(tab);
    delete tab;
    QThreadPool::globalInstance()->waitForDone();
    backgroundPool().waitForDone();
    tv::os::setExecutablePathOverride(std::nullopt);
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "--prepare") {
        if (args[1] == "cells" && args.size() == 4) return prepare("cells", args[2], args[3], ""), 0;
        if (args[1] == "mixed" && args.size() == 3) return prepare("mixed", "", args[2], ""), 0;
        if (args[1] == "gds" && (args.size() == 4 || args.size() == 5)) {
            return prepare("gds", args[2], args[3], args.size() == 5 ? args[4] : std::string()), 0;
        }
    }
    if (!args.empty() && args[0] != "--prepare") {
        std::optional<std::pair<double, double>> at;
        int saves = 2;
        bool panelOnly = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--panel-only") {
                panelOnly = true;
                continue;
            }
            if (args[i] == "--at" && i + 2 < args.size()) {
                at = std::make_pair(std::stod(args[i + 1]), std::stod(args[i + 2]));
                i += 2;
            } else if (args[i] == "--saves" && i + 1 < args.size()) {
                saves = std::stoi(args[++i]);
            } else {
                check(false, "unknown argument " + args[i]);
            }
        }
        measure(args[0], at, saves, panelOnly);
        return 0;
    }
    check(args.empty(),
          "usage: tv_dosepanel --prepare cells N DIR | mixed DIR | gds FILE DIR [ROOT] | DIR [--at X Y] [--saves N] "
          "[--panel-only]");
    BenchFolder folder;
    prepare("cells", "10", folder.path() / "cells", "");
    measure(folder.path() / "cells", std::nullopt, 2, false);
    prepare("mixed", "", folder.path() / "mixed", "");
    measure(folder.path() / "mixed", std::nullopt, 1, false);
    measure(folder.path() / "mixed", std::nullopt, 1, true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return benchdriver::runDriver("tv_dosepanel", argc, argv, run); }
