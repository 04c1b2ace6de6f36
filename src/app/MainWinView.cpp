/*
 * Builds the workbench window: layout tabs in the centre, a dock with the database list and
 * property pages on the right, and menus and toolbars filled with the manager's actions. The build
 * steps run in a fixed order, since later ones use objects made by earlier ones. Afterwards user
 * commands go to the layout tab in front or to databaseManager, whose signals come back to open,
 * activate or close tabs and to update the target label. The first show in a normal window state
 * fits the window into its screen.
 */
#include "app/MainWinView.h"

#include "panels/PropertyToolBox.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDockWidget>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/LayoutTabBar.h"
#include "app/Ui_MainWinView.h"
#include "manager/ShapesManagerUI.h"
#include "panels/EdbGraphicPropertiesPanel.h"
#include "panels/EdbOverviewPanel.h"

namespace {

const QString kDefaultContextHint = QStringLiteral("切割 / 对比 / 导出跟随当前版图");

// Workers free whole documents of a million shapes, some of whose blocks the
// GUI thread allocated. The C library parks small freed blocks in per-heap
// lists and merges them all at once, holding that heap's lock, the next time
// a large block is freed or asked for: with a million parked blocks that took
// 70 ms, and a GUI-thread free or allocation in the same heap waited for it
// (opening a published layout of a million shapes right after closing its
// preview blocked the window for over 100 ms). Without the lists each free
// merges its own block; bulk work costs a few per cent more.
void keepFreesFromBlockingTheWindow() {
#if defined(__GLIBC__)
    // The function-local static makes mallopt run once per process, however many windows are
    // built.
    static const bool set = ::mallopt(M_MXFAST, 0) == 1;
    static_cast<void>(set);
#endif
}

}  // namespace

MainWinView::MainWinView(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui_MainWinView>()) {
    // Queued and by-name invocations of the tab slots carry the tab by pointer.
    qRegisterMetaType<ShapeDrawDialog*>("ShapeDrawDialog*");
    qRegisterMetaType<DrawDailogUIOperatedEventType>("DrawDailogUIOperatedEventType");
    keepFreesFromBlockingTheWindow();

    ui->setupUi(this);
    setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 9));
    setStyleSheet(mainWindowStyleSheet());
    setWindowTitle(QStringLiteral("Tarvelo · 版图工作台"));
    setProperty("managedBackgroundShutdown", true);

    // The order matters: buildRightPanel switches actions made by buildMenus and puts
    // databaseManager into a tab, the toolbars need the manager's action list, and
    // wireWorkflowActions places fitActiveLayoutAction, which buildWorkflowToolbars creates, in a
    // menu.
    buildMenus();
    buildLayoutTabWidget();
    initDBManager();
    initToolBox();
    buildRightPanel();
    buildWorkflowToolbars();
    wireWorkflowActions();
}

void MainWinView::buildMenus() {
    // The actions are only created here. wireWorkflowActions connects them once their targets
    // exist, and uses openDbManagerAction as the anchor for the entries it inserts.
    fileMenu = menuBar()->addMenu(QStringLiteral("文件"));
    openDbManagerAction = fileMenu->addAction(QStringLiteral("打开数据库管理"));
    openToolBoxAction = fileMenu->addAction(QStringLiteral("打开属性栏"));
    exitAction = fileMenu->addAction(QStringLiteral("退出"));
}

void MainWinView::buildLayoutTabWidget() {
    layoutTabWidget = new LayoutTabWidget(
        [this](int index) {
            // The empty page is no ShapeDrawDialog, so the cast gives null and its caption is
            // elided as a whole. The member is read when the bar asks, which is after the
            // constructor has returned and set it.
            const auto* tab = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->widget(index));
            return tab != nullptr ? layoutTabReadableName(*tab) : QString();
        },
        this);
    layoutTabWidget->setObjectName(QStringLiteral("LayoutTabWidget"));
    layoutTabWidget->setMinimumWidth(640);
    layoutTabWidget->setTabsClosable(true);
    layoutTabWidget->setElideMode(Qt::ElideMiddle);
    layoutTabWidget->setMovable(true);
    setCentralWidget(layoutTabWidget);
    connect(layoutTabWidget, &QTabWidget::tabCloseRequested, this, &MainWinView::closeLayoutTab);
    // Connected before the empty page goes in, so adding that first tab already calls
    // syncActiveTab, at a point where the manager and the right panel are not yet built.
    connect(layoutTabWidget, &QTabWidget::currentChanged, this, [this](int) { syncActiveTab(); });
    showEmptyLayoutPage();
}

void MainWinView::showEmptyLayoutPage() {
    // With a tab present, the empty page itself included, the call does nothing, so there are
    // never two empty pages.
    if (layoutTabWidget == nullptr || layoutTabWidget->count() != 0) return;

    emptyLayoutPage = new QWidget(layoutTabWidget);
    emptyLayoutPage->setObjectName(QStringLiteral("EmptyLayoutPage"));
    auto* layout = new QVBoxLayout(emptyLayoutPage);
    layout->addStretch();
    layout->setSpacing(12);

    auto* mark = new QLabel(QString(QChar(0x25A6)), emptyLayoutPage);
    mark->setObjectName(QStringLiteral("EmptyWorkspaceMark"));
    mark->setAlignment(Qt::AlignCenter);
    mark->setFixedSize(64, 64);
    layout->addWidget(mark, 0, Qt::AlignHCenter);

    auto* title = new QLabel(QStringLiteral("开始版图处理"), emptyLayoutPage);
    title->setObjectName(QStringLiteral("EmptyWorkspaceTitle"));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::Bold);
    titleFont.setPointSize(titleFont.pointSize() + 4);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto* text = new QLabel(QStringLiteral("导入 GDS、CIF 或 EBW，或从数据库列表打开已有数据。"), emptyLayoutPage);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setObjectName(QStringLiteral("EmptyLayoutLabel"));
    layout->addWidget(text);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* importButton = new QPushButton(QStringLiteral("导入版图…"), emptyLayoutPage);
    importButton->setObjectName(QStringLiteral("EmptyLayoutImport"));
    importButton->setProperty("primaryAction", true);
    importButton->setMinimumWidth(140);
    // The panel's import action is its guarded import entry: it refuses while
    // an import, a cut, a deletion or an export runs.
    connect(importButton, &QPushButton::clicked, this, [this] {
        // The page is first built before initDBManager runs, so the manager and its action list
        // are looked up at each click and not when the button is made.
        if (databaseManager == nullptr) return;
        const QList<QAction*> actions = databaseManager->workflowActions();
        if (!actions.isEmpty() && actions.front() != nullptr) actions.front()->trigger();
    });
    buttons->addWidget(importButton);
    auto* listButton = new QPushButton(QStringLiteral("查看数据库列表"), emptyLayoutPage);
    connect(listButton, &QPushButton::clicked, this, &MainWinView::showDBManager);
    buttons->addWidget(listButton);
    buttons->addStretch();
    layout->addLayout(buttons);

    auto* steps = new QLabel(QStringLiteral("导入版图    /    配置切割    /    检查结果    /    导出 EDB"), emptyLayoutPage);
    steps->setObjectName(QStringLiteral("EmptyWorkspaceSteps"));
    steps->setAlignment(Qt::AlignCenter);
    layout->addWidget(steps);
    layout->addStretch();

    const int index = layoutTabWidget->addTab(emptyLayoutPage, QStringLiteral("未打开版图"));
    layoutTabWidget->setTabToolTip(index, QStringLiteral("当前没有打开任何版图"));
    QTabBar* bar = layoutTabWidget->tabBar();
    // The style decides on which side the close button sits, so both are checked. setTabButton
    // only hides the old button, which is why it is deleted separately; without a button the
    // placeholder offers nothing to close it with.
    for (const QTabBar::ButtonPosition side : {QTabBar::LeftSide, QTabBar::RightSide}) {
        if (QWidget* button = bar->tabButton(index, side)) {
            bar->setTabButton(index, side, nullptr);
            button->deleteLater();
        }
    }
    layoutTabWidget->setCurrentIndex(index);
}

void MainWinView::initDBManager() {
    databaseManager = new ShapesManagerUI(this);
    // The manager is given the address of the window's own registry, so both work on one object
    // and there is no second copy to keep in step.
    databaseManager->setOpenTabRegistry(&tabRegistry);
}

void MainWinView::buildRightPanel() {
    rightPanelTabs = new QTabWidget(this);
    rightPanelTabs->setObjectName(QStringLiteral("RightPanelTabs"));
    rightPanelTabs->addTab(databaseManager, QStringLiteral("数据库"));

    QWidget* box = toolBoxWidget();
    // The tool box's inner tab widget is found by object name. If there is none, the box goes into
    // the panel whole, as a single tab, and the page and EDB panel pointers are not set here.
    QTabWidget* inner = box != nullptr ? box->findChild<QTabWidget*>(QStringLiteral("tabWidget")) : nullptr;
    if (inner != nullptr) {
        QWidget* overviewPage = nullptr;
        QWidget* graphicPage = nullptr;
        QList<QPair<QWidget*, QString>> otherPages;
        // Removing page 0 moves the next one to index 0, so the loop reads that index until
        // nothing is left. removeTab does not delete the page, and the title has to be read before
        // the tab goes.
        while (inner->count() > 0) {
            QWidget* page = inner->widget(0);
            const QString title = inner->tabText(0);
            inner->removeTab(0);
            // Pages are recognised by their exact titles. One renamed in the tool box would land
            // in otherPages: still shown, after the known pages and under its own title, but
            // without its role here.
            if (title == QStringLiteral("Cell结构")) {
                cellPage = page;
            } else if (title == QStringLiteral("图层属性")) {
                layerPage = page;
            } else if (title == QStringLiteral("图形属性")) {
                overviewPage = page;
            } else if (title == QStringLiteral("选中图形属性")) {
                graphicPage = page;
            } else {
                otherPages.append({page, title});
            }
        }
        if (cellPage != nullptr) rightPanelTabs->addTab(cellPage, QStringLiteral("Cell"));
        if (layerPage != nullptr) rightPanelTabs->addTab(layerPage, QStringLiteral("图层"));
        if (overviewPage != nullptr) {
            // The tool box page at index 0 and the EDB page at index 1 share one tab. A stacked
            // widget shows the first page added until told otherwise, so the tool box page is in
            // front at the start.
            overviewStack = new QStackedWidget;
            overviewStack->addWidget(overviewPage);
            edbOverviewPanel = new EdbOverviewPanel;
            overviewStack->addWidget(edbOverviewPanel);
            rightPanelTabs->addTab(overviewStack, QStringLiteral("版图概况"));
            connect(edbOverviewPanel->fieldOutlinesCheckBox(), &QCheckBox::toggled, this, [this](bool visible) {
                // The choice goes only to the tab in front when the box is toggled, and only if
                // that tab shows an EDB; the cast is null for the empty page.
                auto* current = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->currentWidget());
                if (current != nullptr && current->isEdbSource()) current->setEdbFieldOutlinesVisible(visible);
            });
        }
        if (graphicPage != nullptr) {
            // Same arrangement as overviewStack: tool box page at index 0, EDB panel at index 1.
            graphicStack = new QStackedWidget;
            graphicStack->addWidget(graphicPage);
            edbGraphicPanel = new EdbGraphicPropertiesPanel;
            graphicStack->addWidget(edbGraphicPanel);
            rightPanelTabs->addTab(graphicStack, QStringLiteral("图形属性"));
        }
        for (const auto& [page, title] : otherPages) rightPanelTabs->addTab(page, title);
        // The box has handed over its pages and is hidden, not deleted, so the object itself lives
        // on.
        box->hide();
    } else if (box != nullptr) {
        rightPanelTabs->addTab(box, QStringLiteral("属性"));
    }
    // Runs after both branches, when the page and panel pointers have the values this build gives
    // them.
    connectToolBoxSignals();

    rightPanelDock = new QDockWidget(QStringLiteral("数据与属性"), this);
    rightPanelDock->setObjectName(QStringLiteral("RightPanelDock"));
    // Dock and content get the same limits, 360 to 560; the starting width of 420 requested below
    // lies between them.
    for (QWidget* widget : {static_cast<QWidget*>(rightPanelDock), static_cast<QWidget*>(rightPanelTabs)}) {
        widget->setMinimumWidth(360);
        widget->setMaximumWidth(560);
    }
    rightPanelDock->setWidget(rightPanelTabs);
    addDockWidget(Qt::RightDockWidgetArea, rightPanelDock);
    resizeDocks({rightPanelDock}, {420}, Qt::Horizontal);

    // The database page was added first and is therefore current. The handlers below are connected
    // only afterwards, so the matching action state is set by hand.
    openDbManagerAction->setEnabled(false);
    openToolBoxAction->setEnabled(true);
    connect(rightPanelDock->toggleViewAction(), &QAction::toggled, this, [this](bool visible) {
        // With the dock hidden either action has something to bring back, so both are enabled.
        // Showing the dock changes nothing here; showDBManager and showToolBox set the states
        // themselves.
        if (visible) return;
        openDbManagerAction->setEnabled(true);
        openToolBoxAction->setEnabled(true);
    });
    connect(rightPanelTabs, &QTabWidget::currentChanged, this, [this](int index) {
        // Any page other than the database counts as a property page, so exactly one of the two
        // actions is enabled after a page change.
        const bool databasePage = rightPanelTabs->widget(index) == databaseManager;
        openDbManagerAction->setEnabled(!databasePage);
        openToolBoxAction->setEnabled(databasePage);
    });
}

void MainWinView::buildWorkflowToolbars() {
    // The list is used by position throughout this class: 0 is the import entry, 0 and 1 get
    // shortcuts and go to the file menu, 2 and up go to the processing menu, and the position
    // picks the icon. Reordering it in the manager means changing these places too.
    const QList<QAction*> actions = databaseManager->workflowActions();

    QToolBar* workflow = addToolBar(QStringLiteral("版图工作流"));
    workflow->setObjectName(QStringLiteral("LayoutWorkflowToolbar"));
    workflow->setMovable(false);
    workflow->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    workflow->setIconSize(QSize(20, 20));
    auto* brand = new QLabel(QStringLiteral("Tarvelo"), workflow);
    brand->setObjectName(QStringLiteral("WorkbenchBrand"));
    workflow->addWidget(brand);

    if (actions.size() > 0) actions[0]->setShortcut(QKeySequence(QStringLiteral("Ctrl+I")));
    if (actions.size() > 1) actions[1]->setShortcut(QKeySequence(QStringLiteral("Ctrl+Return")));
    for (int i = 0; i < actions.size(); ++i) {
        if (i == 2) workflow->addSeparator();
        actions[i]->setIcon(workflowIcon(i));
        workflow->addAction(actions[i]);
        // The toolbar makes the button when the action is added, so the property can only be set
        // after addAction. This is the same position that gets the white pen in workflowIcon.
        if (i == 2) {
            if (QWidget* button = workflow->widgetForAction(actions[i])) button->setProperty("primaryAction", true);
        }
    }
    connect(databaseManager, &ShapesManagerUI::workflowResultsRequested, this, &MainWinView::showDBManager);

    workflow->addSeparator();
    fitActiveLayoutAction = new QAction(workflowIcon(5), QStringLiteral("适合窗口"), this);
    fitActiveLayoutAction->setObjectName(QStringLiteral("FitActiveLayout"));
    fitActiveLayoutAction->setShortcut(QKeySequence(Qt::Key_Home));
    fitActiveLayoutAction->setToolTip(QStringLiteral("将当前画布中的版图完整显示"));
    fitActiveLayoutAction->setEnabled(false);
    connect(fitActiveLayoutAction, &QAction::triggered, this, [this] {
        // The cast is null for the empty page and for no page at all, and the action then does
        // nothing.
        if (auto* current = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->currentWidget())) {
            current->navigateToCell(CellNavigationTarget{});
        }
    });
    workflow->addAction(fitActiveLayoutAction);

    // Without the break the context toolbar would be placed beside the workflow toolbar and not on
    // a row of its own.
    addToolBarBreak(Qt::TopToolBarArea);
    QToolBar* context = addToolBar(QStringLiteral("当前操作对象"));
    context->setObjectName(QStringLiteral("LayoutContextToolbar"));
    context->setMovable(false);
    auto* status = new QLabel(QStringLiteral("当前版图：未打开"), context);
    status->setObjectName(QStringLiteral("WorkflowTargetStatus"));
    // The text comes from the manager; as plain text, a name containing something like <b> is
    // shown literally and not taken for markup.
    status->setTextFormat(Qt::PlainText);
    status->setMinimumWidth(200);
    status->setSizePolicy(QSizePolicy::Expanding, status->sizePolicy().verticalPolicy());
    context->addWidget(status);
    auto* hint = new QLabel(kDefaultContextHint, context);
    hint->setObjectName(QStringLiteral("WorkflowContextHint"));
    context->addWidget(hint);
    // In the window's context, so that the shutdown's disconnection covers it.
    connect(databaseManager, &ShapesManagerUI::workflowTargetChanged, this, [this, status, hint](const QString& text) {
        status->setText(text);
        // The label may be squeezed to 200 pixels, so the tooltip repeats the whole text.
        status->setToolTip(text);
        // The hint is chosen from activeTab at the moment the signal arrives, so activeTab has to
        // be up to date before the manager announces a new target.
        hint->setText(activeTabIsEdb() ? QStringLiteral("单击图形查看属性") : kDefaultContextHint);
    });

    statusBar()->addWidget(
        new QLabel(QStringLiteral("数据库：双击打开 · 右键操作    |    画布：滚轮缩放 · 切换页签同步操作对象"), this), 1);
}

void MainWinView::wireWorkflowActions() {
    const QList<QAction*> actions = databaseManager->workflowActions();
    // Everything is inserted before the same anchor, so the entries keep the order of insertion:
    // the two workflow actions, the EDB entry, a separator, then the database manager, the tool
    // box and exit.
    for (int i = 0; i < 2 && i < actions.size(); ++i) fileMenu->insertAction(openDbManagerAction, actions[i]);

    auto* openEdb = new QAction(QStringLiteral("打开 EDB…"), this);
    openEdb->setObjectName(QStringLiteral("OpenEdbFile"));
    fileMenu->insertAction(openDbManagerAction, openEdb);
    connect(openEdb, &QAction::triggered, this, &MainWinView::pickEdbFile);

    connect(databaseManager, &ShapesManagerUI::viewExportedEdbRequested, this, &MainWinView::openEdbFile);
    // Queued, so continueWorkspaceRestore runs from the event loop and not nested inside the
    // manager code that emits the signal. The same holds for openNowFinished below.
    connect(databaseManager, &ShapesManagerUI::edbOpenFinished, this, &MainWinView::continueWorkspaceRestore,
            Qt::QueuedConnection);
    connect(databaseManager, &ShapesManagerUI::openNowFinished, this, &MainWinView::continueWorkspaceRestore,
            Qt::QueuedConnection);
    fileMenu->insertSeparator(openDbManagerAction);

    QMenu* processMenu = menuBar()->addMenu(QStringLiteral("处理"));
    // Menus and toolbar share the same QAction objects, so an enabled state, icon or shortcut set
    // once applies in each place.
    for (int i = 2; i < actions.size(); ++i) processMenu->addAction(actions[i]);

    QMenu* viewMenu = menuBar()->addMenu(QStringLiteral("视图"));
    viewMenu->addAction(fitActiveLayoutAction);
    viewMenu->addSeparator();
    viewMenu->addAction(openDbManagerAction);
    viewMenu->addAction(openToolBoxAction);

    connect(databaseManager, &ShapesManagerUI::DrawDailogUICreated, this, &MainWinView::DrawDailogUICreated);
    connect(databaseManager, &ShapesManagerUI::DrawDailogUIActivateRequested, this,
            &MainWinView::activateLayoutTabByTitle);
    connect(databaseManager, &ShapesManagerUI::DrawDailogUICloseRequested, this, &MainWinView::closeLayoutTabByTitle);

    connect(openDbManagerAction, &QAction::triggered, this, &MainWinView::showDBManager);
    connect(openToolBoxAction, &QAction::triggered, this, &MainWinView::showToolBox);
    // Exit takes the same route as the window's close button: close() sends a close event, which
    // can still be refused.
    connect(exitAction, &QAction::triggered, this, &QWidget::close);
}

void MainWinView::showDBManager() {
    rightPanelDock->show();
    rightPanelTabs->setCurrentWidget(databaseManager);
    // Set by hand because currentChanged is not emitted if the database page is already current,
    // for example when the dock was merely hidden, which had enabled both actions.
    openDbManagerAction->setEnabled(false);
    openToolBoxAction->setEnabled(true);
}

void MainWinView::showToolBox() {
    rightPanelDock->show();
    // Either pointer is null if the tool box did not supply that page. The dock is still shown
    // then, with the page that was current before.
    QWidget* page = activeTabIsEdb() ? static_cast<QWidget*>(overviewStack) : cellPage;
    if (page != nullptr) rightPanelTabs->setCurrentWidget(page);
    openDbManagerAction->setEnabled(true);
    openToolBoxAction->setEnabled(false);
}

// Answers from activeTab, with false when there is none, whereas the outline and fit handlers ask
// the tab widget for its current page.
bool MainWinView::activeTabIsEdb() const { return activeTab && activeTab->isEdbSource(); }

bool MainWinView::openGdsPreview(const QString& path, QString* error) {
    // error may be null in this check; it is passed on to the manager as it came.
    if (databaseManager == nullptr) {
        if (error != nullptr) *error = QStringLiteral("数据库管理器未初始化。");
        return false;
    }
    return databaseManager->openGdsPreview(path, error);
}

bool MainWinView::openShapeByName(const QString& database, const QString& shapeName, QString* error, int flag) {
    if (databaseManager == nullptr) {
        if (error != nullptr) *error = QStringLiteral("数据库管理器未初始化。");
        return false;
    }
    // Any nonzero flag becomes true; runLaunchRequest passes 1.
    return databaseManager->openShapeByName(database, shapeName, error, flag != 0);
}

bool MainWinView::event(QEvent* event) {
    // Source files may have changed while another program had the focus, so coming back to the
    // window triggers the check. The event still goes on to the base class.
    if (event->type() == QEvent::WindowActivate && activeTab) activeTab->recheckSourceFiles();
    return QMainWindow::event(event);
}

void MainWinView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (initialPlacementDone) return;
    // A maximized or full-screen show returns before the flag is set, so the first later show in a
    // normal state still does the placement.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    initialPlacementDone = true;

    QScreen* screen = this->screen();
    // Each fallback is tried only if the one before gave no screen; with none at all the window
    // stays where it is.
    if (screen == nullptr) screen = QGuiApplication::screenAt(frameGeometry().center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;

    const QRect frame = frameGeometry();
    const QRect available = screen->availableGeometry();
    if (!frame.isValid() || !available.isValid()) return;
    const int width = std::min(frame.width(), available.width());
    const int height = std::min(frame.height(), available.height());
    // Example: an available area of 1920x1040 at (0, 0) and a frame of 1000x1100 at (1500, -20)
    // give a target of 1000x1040 at (920, 0). The outer max keeps the top left corner inside. Left
    // plus width is written out because QRect::right() is one less.
    const int x = std::max(available.left(), std::min(available.left() + available.width() - width, frame.x()));
    const int y = std::max(available.top(), std::min(available.top() + available.height() - height, frame.y()));
    const QRect target(x, y, width, height);
    if (target == frame) return;

    const QSize decoration = frame.size() - size();
    QMargins margins = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
    // The reported frame margins are used only if they add up to the measured decoration.
    // Otherwise the whole height is put at the top and the whole width at the right; just the sums
    // are used below, so that split has no effect on the size.
    if (margins.left() + margins.right() != decoration.width() ||
        margins.top() + margins.bottom() != decoration.height()) {
        margins = QMargins(0, decoration.height(), decoration.width(), 0);
    }
    // resize takes the size without the frame, move the position with it. A 1000x1040 target with
    // a 16x39 decoration therefore gives a content size of 984x1001.
    resize(width - margins.left() - margins.right(), height - margins.top() - margins.bottom());
    move(target.topLeft());
}

QIcon MainWinView::workflowIcon(int index) {
    QPixmap pixmap(40, 40);
    // 40 pixels at ratio 2 make a 20x20 drawing area, the toolbar's icon size, so all coordinates
    // below run from 0 to 20 with y growing downwards. The ratio has to be set before the painter
    // starts.
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(QColor(QStringLiteral("#46617f")), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Position 2 is the button marked primaryAction, and its icon alone is drawn in white.
    if (index == 2) pen = QPen(Qt::white, 1.6, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    const auto line = [&painter](qreal x1, qreal y1, qreal x2, qreal y2) {
        painter.drawLine(QPointF(x1, y1), QPointF(x2, y2));
    };
    // An open-topped tray shared by two icons: in case 0 the arrow points down into it, in case 4
    // up out of it.
    const auto tray = [&line] {
        line(3, 12, 3, 17);
        line(3, 17, 17, 17);
        line(17, 17, 17, 12);
    };
    switch (index) {
    case 0:
        line(10, 2, 10, 13);
        line(10, 13, 6, 9);
        line(10, 13, 14, 9);
        tray();
        break;
    // The braces limit the scope of path; without them the later case labels would jump over its
    // initialisation, which C++ does not allow.
    case 1: {
        QPainterPath path;
        path.moveTo(2, 16);
        path.lineTo(2, 5);
        path.lineTo(8, 5);
        path.lineTo(10, 7);
        path.lineTo(17, 7);
        path.lineTo(17, 10);
        // This moveTo starts a second subpath, and closeSubpath closes only that one, the front
        // flap; the folder's back stays an open line.
        path.moveTo(2, 16);
        path.lineTo(5, 10);
        path.lineTo(19, 10);
        path.lineTo(16, 16);
        path.closeSubpath();
        painter.drawPath(path);
        break;
    }
    case 2:
        painter.drawRect(QRectF(3, 3, 14, 14));
        line(10, 3, 10, 17);
        line(3, 10, 17, 10);
        break;
    case 3:
        painter.drawRect(QRectF(2, 3, 10, 11));
        // Shifted by 6 and 4 from the first sheet; with no brush set, both outlines stay visible
        // where they overlap.
        painter.drawRect(QRectF(8, 7, 10, 11));
        break;
    case 4:
        line(10, 13, 10, 2);
        line(10, 2, 6, 6);
        line(10, 2, 14, 6);
        tray();
        break;
    // The fit action asks for index 5 and ends up here, as would any workflow action from position
    // 5 on.
    default:
        painter.drawRect(QRectF(6, 6, 8, 8));
        // From each corner one stroke along x and one along y, towards the
        // nearer of the coordinates 6 and 14.
        for (const QPointF corner : {QPointF(2, 2), QPointF(18, 2), QPointF(2, 18), QPointF(18, 18)}) {
            // The corner (18, 2) gets towardX 14 and towardY 6, so its strokes end at (14, 2) and
            // (18, 6).
            const qreal towardX = corner.x() < 10 ? 6 : 14;
            const qreal towardY = corner.y() < 10 ? 6 : 14;
            line(corner.x(), corner.y(), towardX, corner.y());
            line(corner.x(), corner.y(), corner.x(), towardY);
        }
        break;
    }
    // The painter would otherwise still be active on the pixmap while the icon is made from it, as
    // locals are destroyed only after the return value is built.
    painter.end();
    return QIcon(pixmap);
}
