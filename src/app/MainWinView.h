#pragma once

// The workbench window: menus, the central "LayoutTabWidget" that hosts the
// layout tabs (at most six, plus an empty page while none is open), the right
// dock with the database manager panel and the property pages, the two
// workflow toolbars and the one style sheet.
//
// Tab bookkeeping (MainWinViewTabs.cpp) keeps four views of the open tabs in
// agreement after every admission, close, re-key and destruction:
//  1. the tab widget (order and current page);
//  2. openTabsByKey, document key -> tab;
//  3. the registry the panels use (same keys, active key = current tab);
//  4. activeTab, the tab last made current.
// The empty page exists exactly while the tab widget holds no other page.
// Everything runs on the GUI thread.

#include <QIcon>
#include <QJsonArray>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "app/AppUpdate.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

class QAction;
class QCloseEvent;
class QDockWidget;
class QMenu;
class QShowEvent;
class QStackedWidget;
class QTabWidget;
class EdbGraphicPropertiesPanel;
class EdbOverviewPanel;
class PropertyToolBox;
class ShapesManagerUI;
class Ui_MainWinView;

// The text of the window's style sheet; dialogs created under the window
// inherit it.
QString mainWindowStyleSheet();

class MainWinView : public QMainWindow, public AppUpdateWorkspace {
    Q_OBJECT

public:
    explicit MainWinView(QWidget* parent = nullptr);
    ~MainWinView() override;

    // The painted toolbar icons: 0 import, 1 open, 2 cut, 3 compare, 4 export,
    // 5 and any other index fit.
    static QIcon workflowIcon(int index);

    // Forwarded to the database manager panel; without one, error is set to
    // "数据库管理器未初始化。" and the answer is false.
    bool openGdsPreview(const QString& path, QString* error);
    bool openShapeByName(const QString& database, const QString& shapeName, QString* error, int flag);

    // Tab look-ups (the empty page is never a layout tab).
    int tabIndexByKey(const QString& key) const;
    int tabIndexByKeyOrTitle(const QString& text) const;
    int layoutTabCount() const;
    QString tabText(ShapeDrawDialog* dialog) const;

    // Workspace snapshot and restore, and what blocks an update
    // (MainWinViewWorkspace.cpp).
    QString updateBlockReason() override;
    QJsonObject captureWorkspace() override;
    void restoreWorkspace(const QJsonObject& snapshot) override;

public slots:
    void DrawDailogUICreated(ShapeDrawDialog* dialog);
    void DrawDailogUIOperated(ShapeDrawDialog* dialog, DrawDailogUIOperatedEventType t);
    void initDBManager();
    void initToolBox();
    void showDBManager();
    void showToolBox();
    void closeLayoutTab(int index);
    void activateLayoutTabByTitle(QString title);
    void closeLayoutTabByTitle(QString title);
    void openEdbFile(QString path);

protected:
    void showEvent(QShowEvent* event) override;
    // The window activated: the current tab's commands that follow their
    // source files are set again (the user may have restored a file).
    bool event(QEvent* event) override;
    // Orderly shutdown (MainWinViewShutdown.cpp): the first close request
    // cancels the background jobs; the close is refused, with the window
    // disabled, and retried every 50 ms while any is busy.
    void closeEvent(QCloseEvent* event) override;

private:
    // Orderly shutdown (MainWinViewShutdown.cpp): a cut or an EDB load in the
    // panel, or any import or tab-open coordinator's pool, still runs.
    bool backgroundWorkBusy() const;

private:
    friend struct MainWinViewProbe;  // tests

    // Construction steps.
    void buildMenus();
    void buildLayoutTabWidget();
    void buildRightPanel();
    void buildWorkflowToolbars();
    void wireWorkflowActions();

    // Tab hosting.
    void syncActiveTab();
    void refreshEdbSelection();
    void onTabIdentityChanged(ShapeDrawDialog* dialog, const QString& newKey);
    void onTabAboutToBeDestroyed(ShapeDrawDialog* dialog);
    void showEmptyLayoutPage();
    void pickEdbFile();
    void refreshTabCaption(ShapeDrawDialog* dialog);
    void dropDeadKeys(ShapeDrawDialog* dialog);
    bool activeTabIsEdb() const;
    // The workspace restore continues here when an EDB load ends.
    void continueWorkspaceRestore();

    // The property toolbox (MainWinViewToolBox.cpp): the widget whose pages
    // the right panel takes, its signals, and its reloads (nothing without a
    // toolbox).
    QWidget* toolBoxWidget() const;
    void connectToolBoxSignals();
    void toolBoxRefreshAll();
    void toolBoxRefreshBaseProperties();
    void toolBoxRefreshCellTree();
    void toolBoxRefreshSelection();

    QAction* fitActiveLayoutAction = nullptr;
    LayoutTabRegistry tabRegistry;
    std::unique_ptr<Ui_MainWinView> ui;
    ShapesManagerUI* databaseManager = nullptr;
    PropertyToolBox* toolBox = nullptr;
    QDockWidget* rightPanelDock = nullptr;
    QTabWidget* layoutTabWidget = nullptr;
    QTabWidget* rightPanelTabs = nullptr;
    QWidget* cellPage = nullptr;
    QWidget* layerPage = nullptr;
    QStackedWidget* overviewStack = nullptr;
    QStackedWidget* graphicStack = nullptr;
    EdbOverviewPanel* edbOverviewPanel = nullptr;
    EdbGraphicPropertiesPanel* edbGraphicPanel = nullptr;
    QWidget* emptyLayoutPage = nullptr;
    QMap<QString, QPointer<ShapeDrawDialog>> openTabsByKey;
    QPointer<ShapeDrawDialog> activeTab;
    int reinsertIndex = -1;
    int maxLayoutTabs = 6;
    bool initialPlacementDone = false;
    bool shutdownRequested = false;
    bool closeRetryPending = false;
    QJsonArray pendingWorkspaceTabs;
    QString pendingActiveKey;
    int pendingRightPanelIndex = -1;
    QStringList restoreFailures;
    QMenu* fileMenu = nullptr;
    QAction* openDbManagerAction = nullptr;
    QAction* openToolBoxAction = nullptr;
    QAction* exitAction = nullptr;
};
