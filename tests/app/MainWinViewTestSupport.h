#pragma once

// Fixtures of the main-window tests: the offscreen application and one
// workspace for the whole process (the database index is a per-process
// singleton, bound to the data root of the first panel), the test friend of
// the window, tabs made as the database manager panel makes them, and the
// check that the window's four views of its tabs agree.

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDockWidget>
#include <QMenu>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "CanvasHostTestSupport.h"
#include "TestSupport.h"
#include "app/MainWinView.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/ShapeDrawDialog.h"

namespace windowtest {

using hosttest::spin;
using hosttest::spinUntil;

// The data root of every window in this process; made before the first.
inline const tvtest::DataRoot& workspace() {
    static const tvtest::DataRoot* root = new tvtest::DataRoot;
    return *root;
}

// The offscreen screen is 1600 x 1000 with window frames, so that the
// window's first placement has room to shrink into (the default screen is
// narrower than the window's minimum width).
inline QApplication* app() {
    static const bool configured = [] {
        const std::filesystem::path config = workspace().path() / "offscreen-screen.json";
        tvtest::writeFile(config,
                          R"({"windowFrameMargins": true, "screens": [{"name": "Test", "x": 0, "y": 0, )"
                          R"("width": 1600, "height": 1000, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen")) {
            qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str());
        }
        return true;
    }();
    static_cast<void>(configured);
    return hosttest::app();
}

inline void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// A tab the way the panel's open makes one, never opened: mode 1 paints the
// layer set itself, mode 0 has a persistent canvas host.
struct TabSpec {
    std::string database = "chip";
    std::string layerSet = "TOP";
    std::string kind = "db";
    std::string sourcePath;
    std::string sourceCell;
    int layer = -1;
    int setType = 0;  // MultilayersDesc type
    int mode = 1;
};

inline ShapeDrawDialog* makeTab(const TabSpec& spec) {
    DBIndexEntry entry;
    entry.baseName = spec.layerSet;
    entry.Name = spec.database;
    entry.sourceKind = spec.kind;
    entry.sourcePath = spec.sourcePath;
    entry.sourceCellName = spec.sourceCell;
    entry.layer = spec.layer;
    entry.desc.mType = spec.setType;
    Multilayers layers;
    layers.desc.mType = spec.setType;
    return new ShapeDrawDialog(entry, &layers, QString::fromStdString(spec.database),
                               QString::fromStdString(spec.layerSet), spec.mode, nullptr);
}

}  // namespace windowtest

// Reaches the window's members for the tests.
struct MainWinViewProbe {
    MainWinView& w;

    ShapesManagerUI*& databaseManager() { return w.databaseManager; }
    QTabWidget* layoutTabs() { return w.layoutTabWidget; }
    QTabWidget* rightTabs() { return w.rightPanelTabs; }
    QDockWidget* dock() { return w.rightPanelDock; }
    QAction* fitAction() { return w.fitActiveLayoutAction; }
    QAction* openDbManagerAction() { return w.openDbManagerAction; }
    QAction* openToolBoxAction() { return w.openToolBoxAction; }
    QAction* exitAction() { return w.exitAction; }
    QMenu* fileMenu() { return w.fileMenu; }
    QWidget* emptyPage() { return w.emptyLayoutPage; }
    QWidget* cellPage() { return w.cellPage; }
    QWidget* layerPage() { return w.layerPage; }
    QStackedWidget* overviewStack() { return w.overviewStack; }
    QStackedWidget* graphicStack() { return w.graphicStack; }
    QMap<QString, QPointer<ShapeDrawDialog>>& openTabsByKey() { return w.openTabsByKey; }
    QPointer<ShapeDrawDialog>& activeTab() { return w.activeTab; }
    int& reinsertIndex() { return w.reinsertIndex; }
    bool& shutdownRequested() { return w.shutdownRequested; }
    bool initialPlacementDone() const { return w.initialPlacementDone; }
    LayoutTabRegistry& registry() { return w.tabRegistry; }
    // The restore state between the steps of a workspace restore.
    QJsonArray& pendingWorkspaceTabs() { return w.pendingWorkspaceTabs; }
    QString& pendingActiveKey() { return w.pendingActiveKey; }
    int& pendingRightPanelIndex() { return w.pendingRightPanelIndex; }
    QStringList& restoreFailures() { return w.restoreFailures; }

    // Layout tabs in the widget's order.
    std::vector<ShapeDrawDialog*> tabs() {
        std::vector<ShapeDrawDialog*> out;
        for (int i = 0; i < w.layoutTabWidget->count(); ++i) {
            if (auto* tab = qobject_cast<ShapeDrawDialog*>(w.layoutTabWidget->widget(i))) out.push_back(tab);
        }
        return out;
    }

    // The tab widget, openTabsByKey, the registry and activeTab agree, and the
    // empty page is there exactly when no layout tab is.
    void expectConsistent(const std::string& step) {
        SCOPED_TRACE(step);
        QTabWidget* widget = w.layoutTabWidget;
        const std::vector<ShapeDrawDialog*> open = tabs();
        std::set<QString> keys;
        for (ShapeDrawDialog* tab : open) {
            EXPECT_TRUE(keys.insert(tab->documentKey()).second) << "two tabs share " << tab->documentKey().toStdString();
            EXPECT_EQ(w.openTabsByKey.value(tab->documentKey()).data(), tab) << tab->documentKey().toStdString();
            const int index = widget->indexOf(tab);
            EXPECT_EQ(widget->tabToolTip(index), tab->tabTitle() + "\n" + tab->documentKey());
            EXPECT_EQ(widget->tabText(index), w.tabText(tab));
        }
        EXPECT_EQ(static_cast<std::size_t>(w.openTabsByKey.size()), open.size());
        for (const QPointer<ShapeDrawDialog>& tab : w.openTabsByKey) EXPECT_FALSE(tab.isNull());
        EXPECT_LE(open.size(), 6u);
        EXPECT_EQ(w.layoutTabCount(), static_cast<int>(open.size()));

        auto* current = qobject_cast<ShapeDrawDialog*>(widget->currentWidget());
        EXPECT_EQ(w.activeTab.data(), current);
        EXPECT_EQ(w.tabRegistry.activeDialog().data(), current);
        EXPECT_EQ(w.tabRegistry.activeKey(), current != nullptr ? current->documentKey() : QString());
        EXPECT_EQ(w.fitActiveLayoutAction->isEnabled(), current != nullptr && current->persistentCanvasHost());

        if (open.empty()) {
            ASSERT_NE(w.emptyLayoutPage, nullptr);
            EXPECT_EQ(widget->count(), 1);
            EXPECT_EQ(widget->widget(0), w.emptyLayoutPage);
            EXPECT_EQ(widget->tabBar()->tabButton(0, QTabBar::RightSide), nullptr);
            EXPECT_EQ(widget->tabBar()->tabButton(0, QTabBar::LeftSide), nullptr);
        } else {
            EXPECT_EQ(w.emptyLayoutPage, nullptr);
            EXPECT_EQ(widget->count(), static_cast<int>(open.size()));
        }
    }
};
