// The main window as built: menus and their actions, the empty page, the
// dock's two actions, the toolbar icons, the first placement on the screen,
// the style sheet reaching dialogs, and the automatic open without a panel.

#include <gtest/gtest.h>

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>

#include "MainWinViewTestSupport.h"
#include "panels/PropertyToolBox.h"
#include "app/LaunchRequest.h"
#include "widgets/ModalResponder.h"

namespace {

using windowtest::app;

// One menu line reduced to comparable text; a separator is written as "-" with the other two
// fields empty.
struct MenuEntry {
    QString text;
    QString objectName;
    QString shortcut;
};

std::vector<MenuEntry> entriesOf(QMenu* menu) {
    std::vector<MenuEntry> out;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            out.push_back({QStringLiteral("-"), {}, {}});
        } else {
            // toString() gives the portable form, "Ctrl+I" for example, so the expected texts do
            // not change with the platform or the language.
            out.push_back({action->text(), action->objectName(), action->shortcut().toString()});
        }
    }
    return out;
}

TEST(MainWinView, MenusHoldTheirEntriesInOrder) {
    // These tests have no fixture to build the application, so each calls app() before its first
    // widget.
    app();
    MainWinView window;
    MainWinViewProbe probe{window};
    EXPECT_EQ(window.objectName(), QStringLiteral("MainWinView"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tarvelo · 版图工作台"));
    EXPECT_EQ(window.property("managedBackgroundShutdown"), QVariant(true));
    EXPECT_EQ(window.font().family(), QStringLiteral("Microsoft YaHei UI"));
    EXPECT_EQ(window.font().pointSize(), 9);

    const QList<QAction*> menus = window.menuBar()->actions();
    // ASSERT and not EXPECT, since the lines below index into the list and would read past its end
    // if a menu were missing.
    ASSERT_EQ(menus.size(), 3);
    const std::vector<QString> titles = {"文件", "处理", "视图"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(menus[i]->text(), titles[i]);

    struct Expected {
        const char* menu;
        std::vector<MenuEntry> entries;
    };
    const std::vector<Expected> expected = {
        {"文件",
         {{"导入版图…", "WorkflowImport", "Ctrl+I"},
          {"打开", "WorkflowOpen", "Ctrl+Return"},
          {"打开 EDB…", "OpenEdbFile", ""},
          {"-", "", ""},
          {"打开数据库管理", "", ""},
          {"打开属性栏", "", ""},
          {"退出", "", ""}}},
        {"处理", {{"切割…", "WorkflowCut", ""}, {"原图对比", "WorkflowCompare", ""}, {"导出 EDB…", "WorkflowExport", ""}}},
        {"视图", {{"适合窗口", "FitActiveLayout", "Home"}, {"-", "", ""}, {"打开数据库管理", "", ""}, {"打开属性栏", "", ""}}},
    };
    for (std::size_t m = 0; m < expected.size(); ++m) {
        const std::vector<MenuEntry> got = entriesOf(menus[static_cast<int>(m)]->menu());
        // Ends the test on a difference in length, because the inner loop indexes both lists with
        // the same i.
        ASSERT_EQ(got.size(), expected[m].entries.size()) << expected[m].menu;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, expected[m].entries[i].text) << expected[m].menu << " " << i;
            EXPECT_EQ(got[i].objectName, expected[m].entries[i].objectName) << expected[m].menu << " " << i;
            EXPECT_EQ(got[i].shortcut, expected[m].entries[i].shortcut) << expected[m].menu << " " << i;
        }
    }
    // One action object each, in both menus.
    QMenu* view = menus[2]->menu();
    // Compares pointers: two separate actions with the same text would pass the table above, but
    // enabling one would not enable the other. Index 2 follows the fit action and the separator.
    EXPECT_EQ(view->actions()[2], probe.openDbManagerAction());
    EXPECT_EQ(view->actions()[3], probe.openToolBoxAction());
    EXPECT_EQ(probe.fileMenu()->actions()[4], probe.openDbManagerAction());

    // Disabled because the dock starts on the database page; the action is of use only when that
    // page is not showing.
    EXPECT_FALSE(probe.openDbManagerAction()->isEnabled());
    EXPECT_TRUE(probe.openToolBoxAction()->isEnabled());
    EXPECT_TRUE(probe.exitAction()->isEnabled());
    EXPECT_FALSE(probe.fitAction()->isEnabled()) << "no tab is current";
    EXPECT_EQ(probe.fitAction()->toolTip(), QStringLiteral("将当前画布中的版图完整显示"));
}

TEST(MainWinView, ToolbarsCarryTheWorkflowAndTheCurrentTarget) {
    app();
    MainWinView window;
    auto* workflow = window.findChild<QToolBar*>(QStringLiteral("LayoutWorkflowToolbar"));
    auto* context = window.findChild<QToolBar*>(QStringLiteral("LayoutContextToolbar"));
    ASSERT_NE(workflow, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(workflow->isMovable());
    EXPECT_FALSE(context->isMovable());
    EXPECT_EQ(workflow->iconSize(), QSize(20, 20));
    EXPECT_EQ(workflow->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    // A break before the context bar puts it on a row of its own below the workflow bar.
    EXPECT_TRUE(window.toolBarBreak(context));

    QStringList names;
    for (QAction* action : workflow->actions()) {
        names << (action->isSeparator() ? QStringLiteral("-") : action->objectName());
    }
    // The first entry is the brand label's widget action.
    ASSERT_EQ(names.size(), 9);
    // mid(1) skips the brand label's action and leaves eight entries, two of them separators.
    EXPECT_EQ(names.mid(1), (QStringList{"WorkflowImport", "WorkflowOpen", "-", "WorkflowCut", "WorkflowCompare",
                                         "WorkflowExport", "-", "FitActiveLayout"}));
    auto* brand = window.findChild<QLabel*>(QStringLiteral("WorkbenchBrand"));
    ASSERT_NE(brand, nullptr);
    EXPECT_EQ(brand->text(), QStringLiteral("Tarvelo"));
    const QList<QAction*> actions = workflow->actions();
    // Counted with the brand at 0 and the separator at 3, so cut is at 4. The property sits on the
    // button, not on the action, because style sheet selectors match the properties of widgets.
    EXPECT_EQ(workflow->widgetForAction(actions[4])->property("primaryAction"), QVariant(true)) << "cut";
    EXPECT_FALSE(workflow->widgetForAction(actions[1])->property("primaryAction").toBool());

    auto* target = window.findChild<QLabel*>(QStringLiteral("WorkflowTargetStatus"));
    auto* hint = window.findChild<QLabel*>(QStringLiteral("WorkflowContextHint"));
    ASSERT_NE(target, nullptr);
    ASSERT_NE(hint, nullptr);
    MainWinViewProbe probe{window};
    // Sent by the panel, so this covers the connection as well: the text has to reach both the
    // label and its tooltip, where it can be read in full if the label is cut off.
    emit probe.databaseManager()->workflowTargetChanged(QStringLiteral("当前版图：chip:TOP"));
    EXPECT_EQ(target->text(), QStringLiteral("当前版图：chip:TOP"));
    EXPECT_EQ(target->toolTip(), QStringLiteral("当前版图：chip:TOP"));
    EXPECT_EQ(hint->text(), QStringLiteral("切割 / 对比 / 导出跟随当前版图"));
}

// With no layout open the tab widget still holds one page, which takes index 0 and so can receive
// a close request like a real tab.
TEST(MainWinView, EmptyPageIsTheOnlyTabAndCannotBeClosed) {
    app();
    MainWinView window;
    MainWinViewProbe probe{window};
    probe.expectConsistent("start");
    QTabWidget* tabs = probe.layoutTabs();
    EXPECT_EQ(window.centralWidget(), tabs);
    EXPECT_TRUE(tabs->tabsClosable());
    EXPECT_TRUE(tabs->isMovable());
    EXPECT_EQ(tabs->elideMode(), Qt::ElideMiddle);
    EXPECT_EQ(tabs->minimumWidth(), 640);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("未打开版图"));
    EXPECT_EQ(tabs->tabToolTip(0), QStringLiteral("当前没有打开任何版图"));
    QWidget* page = probe.emptyPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->objectName(), QStringLiteral("EmptyLayoutPage"));
    auto* mark = page->findChild<QLabel*>(QStringLiteral("EmptyWorkspaceMark"));
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->text(), QString(QChar(0x25A6)));
    EXPECT_EQ(mark->size(), QSize(64, 64));
    auto* import = page->findChild<QPushButton*>(QStringLiteral("EmptyLayoutImport"));
    ASSERT_NE(import, nullptr);
    EXPECT_EQ(import->property("primaryAction"), QVariant(true));
    EXPECT_EQ(import->minimumWidth(), 140);

    // Neither the close signal nor a direct call removes it.
    emit tabs->tabCloseRequested(0);
    window.closeLayoutTab(0);
    // Runs the deletions that a close would have queued, so that a page wrongly closed is really
    // gone before the comparison.
    windowtest::flushDeletes();
    // The same pointer as before, so the page was kept and not removed and built again.
    EXPECT_EQ(probe.emptyPage(), page);
    probe.expectConsistent("after close requests");
}

TEST(MainWinView, DockActionsFollowThePageAndTheDockToggle) {
    app();
    MainWinView window;
    // isVisible() is false for a child of a hidden window, so the dock checks need the window
    // shown.
    window.show();
    MainWinViewProbe probe{window};
    QDockWidget* dock = probe.dock();
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(dock->objectName(), QStringLiteral("RightPanelDock"));
    EXPECT_EQ(dock->windowTitle(), QStringLiteral("数据与属性"));
    EXPECT_EQ(window.dockWidgetArea(dock), Qt::RightDockWidgetArea);
    EXPECT_EQ(dock->widget(), probe.rightTabs());
    EXPECT_EQ(probe.rightTabs()->objectName(), QStringLiteral("RightPanelTabs"));
    EXPECT_EQ(probe.rightTabs()->tabText(0), QStringLiteral("数据库"));
    EXPECT_EQ(probe.rightTabs()->widget(0), probe.databaseManager());
    // The casts give both elements one type, which a braced list needs. The limits are set on the
    // dock and on the tabs in it, so neither can push the other out of the range of 360 to 560.
    for (QWidget* widget : {static_cast<QWidget*>(dock), static_cast<QWidget*>(probe.rightTabs())}) {
        EXPECT_EQ(widget->minimumWidth(), 360);
        EXPECT_EQ(widget->maximumWidth(), 560);
    }

    // Hides the dock by its own toggle, not through the window's actions. Neither page shows any
    // more, so both actions must become available.
    dock->toggleViewAction()->trigger();
    EXPECT_FALSE(dock->isVisible());
    EXPECT_TRUE(probe.openDbManagerAction()->isEnabled());
    EXPECT_TRUE(probe.openToolBoxAction()->isEnabled());

    // One trigger has to show the dock and select the page. The action then disables itself, as
    // its page is in front.
    probe.openDbManagerAction()->trigger();
    EXPECT_TRUE(dock->isVisible());
    EXPECT_EQ(probe.rightTabs()->currentWidget(), probe.databaseManager());
    EXPECT_FALSE(probe.openDbManagerAction()->isEnabled());
    EXPECT_TRUE(probe.openToolBoxAction()->isEnabled());

    // The panel asking for its results brings the database page back.
    dock->hide();
    emit probe.databaseManager()->workflowResultsRequested();
    EXPECT_TRUE(dock->isVisible());
    EXPECT_EQ(probe.rightTabs()->currentWidget(), probe.databaseManager());
}

// The tool box's pages are tabs of the dock next to the database page; the box itself stays behind
// in the window as a hidden object whose signals are still used.
TEST(MainWinView, ToolBoxPagesMoveIntoTheDock) {
    app();
    MainWinView window;
    window.show();
    MainWinViewProbe probe{window};
    QTabWidget* tabs = probe.rightTabs();
    QStringList titles;
    for (int index = 0; index < tabs->count(); ++index) titles << tabs->tabText(index);
    EXPECT_EQ(titles, (QStringList{QStringLiteral("数据库"), QStringLiteral("Cell"), QStringLiteral("图层"),
                                   QStringLiteral("版图概况"), QStringLiteral("图形属性")}));
    // Found among the window's children, so it still belongs to the window although its pages are
    // shown elsewhere.
    auto* box = window.findChild<PropertyToolBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isHidden());

    // Without an EDB tab "打开属性栏" opens on the Cell page.
    probe.dock()->hide();
    // The dock was hidden first, so the action has to show it as well as choose a page; it is
    // disabled afterwards because a tool box page is in front.
    probe.openToolBoxAction()->trigger();
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Cell"));
    EXPECT_FALSE(probe.openToolBoxAction()->isEnabled());

    // A request from the hidden box still switches the dock's tabs, here from Cell to the shape
    // properties.
    emit box->shapePropertiesRequested();
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("图形属性"));
}

TEST(MainWinView, WorkflowIconsAre40PixelsAtRatioTwoWithTheirDrawing) {
    app();
    struct Case {
        int index;
        // In the icon's 20 by 20 logical units, chosen where the drawing leaves ink.
        QPoint drawn;  // logical point on the drawing
        QColor colour;
    };
    const QColor slate(QStringLiteral("#46617f"));
    // 9 and -1 are sampled at points also used for 5, {10, 6} and {2, 4}, so these indexes must
    // yield a drawing with ink there and not an empty icon. Index 2 is white at its centre and is
    // the one case not in slate.
    const std::vector<Case> cases = {
        {0, {10, 5}, slate},  {1, {2, 10}, slate}, {2, {10, 10}, Qt::white},
        {3, {2, 8}, slate},   {4, {10, 8}, slate}, {5, {2, 4}, slate},
        {5, {10, 6}, slate},  {9, {10, 6}, slate}, {-1, {2, 4}, slate},
    };
    for (const Case& c : cases) {
        // 20 logical pixels at ratio 2.0 make 40 device pixels, so the icon is sharp on a dense
        // screen and keeps its size in the toolbar.
        const QPixmap pixmap = MainWinView::workflowIcon(c.index).pixmap(QSize(20, 20), 2.0);
        EXPECT_EQ(pixmap.size(), QSize(40, 40)) << c.index;
        EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 2.0) << c.index;
        // A format with plain alpha, so that pixel colours and transparency can be read the same
        // way whatever format the pixmap had.
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        // The image is addressed in device pixels: the logical point (10, 5) is read at (20, 10).
        const QColor pixel = image.pixelColor(c.drawn * 2);
        // The alpha check comes with the colour check because rgb() ignores transparency, so a
        // nearly invisible pixel could otherwise pass.
        EXPECT_GT(pixel.alpha(), 200) << c.index;
        EXPECT_EQ(pixel.rgb(), c.colour.rgb()) << c.index;
        EXPECT_EQ(image.pixelColor(0, 39).alpha(), 0) << c.index << ": the background stays transparent";
    }
}

TEST(MainWinView, FirstShowFitsTheWindowToItsScreen) {
    app();
    MainWinView window;
    MainWinViewProbe probe{window};
    const QRect available = window.screen()->availableGeometry();
    // A precondition of the test: a window that already fitted would show nothing about the
    // shrinking.
    ASSERT_GT(window.height(), available.height()) << "the designer size is taller than the test screen";
    // Moved 150 right and 40 down before the first show. The frame is cut to the full available
    // height, so it can fit only at the top: y gives way, while x can stay.
    window.move(available.topLeft() + QPoint(150, 40));
    window.show();
    windowtest::spin(20);
    EXPECT_TRUE(probe.initialPlacementDone());
    EXPECT_TRUE(available.contains(window.frameGeometry()))
        << "frame within the available area: " << window.frameGeometry().height();
    EXPECT_EQ(window.frameGeometry().height(), available.height());
    EXPECT_EQ(window.frameGeometry().x(), 150) << "a frame that fits keeps its place";
    EXPECT_EQ(window.frameGeometry().y(), available.top());

    // A second show leaves a size the user chose.
    window.hide();
    // Taller than the screen on purpose: if the placement ran at every show, it would cut this
    // height back again.
    window.resize(window.width(), available.height() + 100);
    window.show();
    windowtest::spin(20);
    EXPECT_EQ(window.height(), available.height() + 100);
}

// A maximised window gets its size from the window system. The placement leaves it alone and is
// not marked as done either.
TEST(MainWinView, MaximisedStartIsLeftAlone) {
    app();
    MainWinView window;
    MainWinViewProbe probe{window};
    window.showMaximized();
    windowtest::spin(20);
    EXPECT_FALSE(probe.initialPlacementDone());
}

TEST(MainWinView, DialogsUnderTheWindowInheritItsStyleSheet) {
    app();
    MainWinView window;
    EXPECT_EQ(window.styleSheet(), mainWindowStyleSheet());
    // Samples of the selectors used by different parts of the program, since dialogs and panels
    // below the window get their look from this one sheet.
    for (const char* rule : {"QPushButton#ok", "[primaryAction=\"true\"]", "#EmptyLayoutPage", "#RightPanelTabs",
                             "#LayoutWorkflowToolbar", "#EdbPanelCard", "#cuttingSourceSummary", "QToolTip"}) {
        EXPECT_TRUE(window.styleSheet().contains(QLatin1String(rule))) << rule;
    }
    // On the stack and declared after the window, so it is destroyed first; in the reverse order
    // the window would delete a child that it does not own on the heap.
    QDialog dialog(&window);
    auto* ok = new QPushButton(QStringLiteral("确定"), &dialog);
    // The sheet's rule is QPushButton#ok, so the object name, not the caption, gives the button
    // its colour.
    ok->setObjectName(QStringLiteral("ok"));
    auto* plain = new QPushButton(QStringLiteral("取消"), &dialog);
    dialog.resize(200, 100);
    // Moved down so that the two buttons, both created at the origin, do not overlap.
    plain->move(0, 50);
    dialog.show();
    windowtest::spin(20);
    const QImage okImage = ok->grab().toImage();
    const QImage plainImage = plain->grab().toImage();
    // Two pixels below the top edge, at half the width: inside the button but above its caption,
    // so the background is read and not the text.
    const QPoint middle(ok->width() / 2, 2);
    EXPECT_EQ(okImage.pixelColor(middle).rgb(), QColor(QStringLiteral("#2563a9")).rgb());
    EXPECT_EQ(plainImage.pixelColor(QPoint(plain->width() / 2, 2)).rgb(), QColor(Qt::white).rgb());
}

TEST(RunLaunchRequest, WithoutAPanelWarnsOnceAndTheWindowStays) {
    app();
    MainWinView window;
    window.show();
    MainWinViewProbe probe{window};
    ShapesManagerUI* panel = probe.databaseManager();
    // The probe returns a reference to the window's own pointer, so this takes the panel away from
    // the window without deleting it.
    probe.databaseManager() = nullptr;

    QString error;
    // The direct calls report through the return value and the error text; no responder is in
    // place here, as the message box belongs to runLaunchRequest.
    EXPECT_FALSE(window.openShapeByName("chip", "TOP", &error, 1));
    EXPECT_EQ(error, QStringLiteral("数据库管理器未初始化。"));
    // Cleared so that the same text found below must come from the second call.
    error.clear();
    EXPECT_FALSE(window.openGdsPreview("/nowhere.gds", &error));
    EXPECT_EQ(error, QStringLiteral("数据库管理器未初始化。"));

    for (const LaunchRequest& request :
         {parseLaunchRequest({"tarvelo", "--open-shape", "chip", "TOP"}),
          parseLaunchRequest({"tarvelo", "--open-gds-preview", "/nowhere.gds"})}) {
        // A new responder for each request, so the count of one applies to that request alone.
        tvtest::ModalResponder responder({QMessageBox::Ok});
        runLaunchRequest(&window, request);
        ASSERT_EQ(responder.questions().size(), 1u);
        EXPECT_EQ(responder.questions()[0].title, QStringLiteral("自动打开失败"));
        EXPECT_EQ(responder.questions()[0].text, QStringLiteral("数据库管理器未初始化。"));
        EXPECT_TRUE(window.isVisible());
    }
    // Put back before the window is destroyed, so that it is taken down with the panel it was
    // built with.
    probe.databaseManager() = panel;
}

}  // namespace
