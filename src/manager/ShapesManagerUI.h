#pragma once

// The database manager panel: lists the workspace's layer sets and running
// imports, shows what the workflow commands act on, and starts the long
// workflows (import, open, cut, compare, export, deletion).
//
// Background work is a handful of independent flags (importStripActive,
// deletionRunning, cutRunning, closeAfterCut) plus the EDB load watcher,
// openingTab and the two key sets; each command sets and clears its own,
// and hasBackgroundWork, the close handling and the destructor only read them.
//
// Destruction order:
//  1. raise the EDB load's cancel flag and wait for its job;
//  2. raise the cut's cancel flag and wait for the cut;
//  3. disconnect the import coordinator, shut it down (cancels its tasks,
//     waits for its pools) and delete it;
//  4. close every publication gate of a native preview tab;
//  5. delete the import progress dialogs still alive;
//  6. the form, the members, the QWidget base.
// No signal reaches the panel once its destructor began. GUI thread only.

#include <QElapsedTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QModelIndex>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "GDS/ImportProgressState.h"
#include "db/CuttingThreadContext.h"
#include "db/ProgressCallback.h"
#include "display_model/DisplayDocument.h"
#include "import/GdsImportTask.h"
#include "workflow/ConversionResult.h"
#include "workflow/CutTask.h"
#include "workflow/CuttingSourceContext.h"
#include "workspace/DBIndexEntry.h"

class QAction;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressDialog;
class QPushButton;
class QTableView;
class GdsDatabaseListModel;
class GdsImportCoordinator;
class GdsImportProgressDialog;
class LayoutGeometrySession;
class LayoutTabRegistry;
class ShapeDrawDialog;
class Ui_ShapesManagerUI;
struct EdbViewerLoadResult;
struct DatabaseDeleteResult;
class ConvertParamWin;
struct KLayoutPreparedDisplay;
struct LayoutSessionResult;
struct PreparedLayoutGeometry;
class LayoutBusinessSidecarV2;
struct IngestDisplayRowBinding;
struct TopCellPreviewInfo;

class ShapesManagerUI : public QWidget, public ProgressCallbackPercents {
    Q_OBJECT
    // Read by the tab registry by class name: a cut in progress holds the
    // source it reads.
    Q_PROPERTY(bool cutRunning READ isCutRunning)

public:
    // Workflow action numbers of runWorkflowAction and workflowRefusal.
    enum WorkflowAction : int { WorkflowOpen = 0, WorkflowCut = 1, WorkflowCompare = 2, WorkflowExport = 3 };
    // One open promotion of a native preview: the layout generation it was
    // issued for and the gate's ticket text.
    struct PromotionTicket {
        std::uint64_t generation = 0;
        std::string ticket;
    };

    explicit ShapesManagerUI(QWidget* parent = nullptr);
    ~ShapesManagerUI() override;

    // ProgressCallbackPercents: the panel is the percent callback of the tabs
    // it opens; it re-emits percent reports and never asks to cancel.
    void percent(double value) override;
    void stage(int code) override;
    bool isCancelled() override;
    void detail(const std::string& text) override;

    bool isCutRunning() const { return cutRunning; }
    bool isEdbLoadRunning() const { return edbLoadWatcher != nullptr; }
    // An open-now (openShape with openNow) whose tab has not been handed to
    // the window yet; openNowFinished follows each one.
    bool isOpenNowRunning() const { return openNowRunning > 0; }
    bool hasBackgroundWork() const;
    void showStatusMessage(const QString& text, int milliseconds);
    void setCommandButtonsBusy(bool busy);

    // The list and the workflow targets.
    void reloadDatabaseList();
    void applyListFilter();
    bool currentListSelection(QString& layerSetName, QString& databaseName, QString& typeText,
                              DBIndexEntry& entry) const;
    QString documentKeyForEntry(const DBIndexEntry& entry, const QString& databaseName,
                                const QString& layerSetName) const;
    void setOpenTabRegistry(LayoutTabRegistry* registry);
    void setActiveLayoutTab(QObject* tab);
    QList<QAction*> workflowActions() const;
    bool workflowTarget(DBIndexEntry& entry) const;
    QString workflowRefusal(int action, const DBIndexEntry& target) const;
    void refreshWorkflowSummary();
    void runWorkflowAction(int action);

    // Opening (filled in with the open commands).
    void openEdbFile(const QString& path);
    bool openShapeByName(const QString& databaseName, const QString& shapeName, QString* errorOut, bool openNow);
    bool openGdsPreview(const QString& path, QString* error);
    // Stage name of the import strip; the strip's phase text at a percent.
    static QString importStageName(int stage);
    static QString importPhaseText(double percent);
    // The details box of an import task row (modal).
    static void showImportTaskDetails(QWidget* parent, const QString& text);

    // Cancellation of the running cut: raises its flag and shows the
    // cancelling state; does nothing without a running cut.
    void requestCancelCutting();
    // Raises the cut's flag and waits until its job has ended.
    void cancelCuttingAndWait();

    // The main window's shutdown (src/app/MainWinViewShutdown.cpp): raises the
    // running EDB load's cancel flag; nothing without a load.
    void requestCancelEdbLoad();

signals:
    void edbOpenFinished();
    void openNowFinished();
    void progressEmit(double percent);
    void DrawDailogUICreated(ShapeDrawDialog* dialog);
    void DrawDailogUIActivateRequested(const QString& title);
    void DrawDailogUICloseRequested(const QString& title);
    void navigateToCellRequested(const QString& cellName);
    void workflowTargetChanged(const QString& text);
    void workflowResultsRequested();
    void viewExportedEdbRequested(const QString& path);

public slots:
    void progressSlot(double percent);
    void cuttingPreparationStageSlot(int stageValue);
    void cuttingDetailSlot(const QString& detail);
    void on_reloadBtn_clicked();
    void on_openDialog_clicked();
    void on_convertImage_clicked();
    void on_deleteTable_clicked();
    void on_importFromImage_clicked();
    void beginImportProgress(const QString& message);
    // Ends the strip begun by beginImportProgress: hidden, buttons enabled.
    void endImportProgress();
    void triggerImport();
    // Starts the ingest of a parsed task (from its dialog or preview tab);
    // true when an ingest was started.
    bool startIngestForTask(const QString& taskId);
    void requestCancelCurrentImport();
    void showOpenShapeLoadingDialog();
    void importGDS(const QString& file);
    void on_shapeTable_doubleClicked(const QModelIndex& index);
    void on_shapeTable_contextMenu(const QPoint& pos);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend struct ShapesManagerUIProbe;  // tests

    // Import coordinator handlers and hooks (filled in with the import
    // commands; until then no import can start).
    void installNativeLayoutHooks();
    void onTaskChanged(const GdsImportTaskSnapshot& snapshot);
    void onTopCellSelectionRequired(const QString& taskId, const TopCellPreviewInfo& previewInfo);
    void onPreviewReady(const QString& taskId, const DisplayDocument& document);
    void onTaskCompleted(const QString& taskId, const std::vector<IngestDisplayRowBinding>& bindings);
    // Status text of the import strip at a percent with a note.
    QString importStripText(double percent, const QString& note) const;
    // A published tab asks for a re-ingest of its source, or for another try
    // of its failed refresh (filled in with the ingest commands).
    void onReingestRequested(const QString& sourcePath);
    void onRefreshRetryRequested();

    // Opening stored layouts and EDB files (ShapesManagerUIOpen.cpp).
    // 0 go on (the key is free again), 1 stop; the user was told when the
    // error text is left empty.
    int resolveAlreadyOpen(const QString& key, const QString& title, bool loading, QString* errorOut);
    // Hands a new tab to the window (DrawDailogUICreated); false when the
    // window refused it (it then told the user and discards the tab).
    bool handOverTab(ShapeDrawDialog* tab);
    // The tab open under a document key, or null.
    // Delivers the deferred deletion of the tab under key when the window
    // has already let it go (closed in the same event-loop turn).
    void settleClosingTab(const QString& key);
    ShapeDrawDialog* tabForDocumentKey(const QString& key) const;
    // Asks the main window to close the tab; without one, hides it and
    // deletes it later.
    void closeOpenedTab(ShapeDrawDialog* tab);
    // Ends the loading state of the opening tab; false for any other tab.
    bool endOpenLoading(ShapeDrawDialog* tab, const QString& key);
    void finishOpenNow(ShapeDrawDialog* tab, const QString& key);
    void onOpenSucceeded(ShapeDrawDialog* tab, const QString& key);
    void onOpenFailed(ShapeDrawDialog* tab, const QString& key, const QString& reason);
    void onOpenProgress(const QString& message, int percent, bool determinate);
    void onOpenedTabDestroyed(ShapeDrawDialog* tab, const QString& key, const std::shared_ptr<QString>& holder);
    void cancelRunningOpen(const QPointer<ShapeDrawDialog>& tab, const QPointer<QProgressDialog>& dialog);

    // Native preview install and promotion hooks (ShapesManagerUIHooks.cpp).
    bool installNativePreviewLayout(const QString& taskId, std::uint64_t generation,
                                    std::unique_ptr<PreparedLayoutGeometry> payload, QString& error);
    bool prepareNativePromotion(const QString& taskId, std::uint64_t generation,
                                const std::shared_ptr<const LayoutBusinessSidecarV2>& sidecar, QString& ticket,
                                QString& error);
    bool completeNativePromotion(const QString& taskId, std::uint64_t generation, const QString& ticket,
                                 const std::shared_ptr<const LayoutBusinessSidecarV2>& sidecar, QString& error);
    bool abortNativePromotion(const QString& taskId, std::uint64_t generation, const QString& ticket, QString& error);
    void onNativePreviewTabDestroyed(ShapeDrawDialog* tab, const std::shared_ptr<QString>& key);
    static QString sessionErrorText(const LayoutSessionResult& result);
    // The message of a failed import task as its dialog shows it: the hook's
    // own text, with what to do where the user can do something.
    static QString importFailureText(const QString& message);

    // Import tasks (ShapesManagerUIImport.cpp).
    void startFileImport(const QString& path);
    void onImportProgressDialogDestroyed(const QString& taskId, QObject* dialog);
    void restoreAfterFailedReingest(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot);
    bool restoreBaselineCellProjection(ShapeDrawDialog* tab, std::uint64_t generation, QString& error);
    ShapeDrawDialog* openImportPreviewTab(const QString& sourcePath, const DisplayDocument& document,
                                          std::shared_ptr<KLayoutPreparedDisplay> prepared);
    void onImportPreviewTabDestroyed(const QString& taskId);
    void refreshImportStrip(double percent, const QString& text);
    void onEdbLoadFinished(QFutureWatcher<EdbViewerLoadResult>* watcher, const QPointer<QProgressDialog>& dialog,
                           const SharedCancelFlag& cancelFlag);

    // Commands behind the workflow actions (filled in with their commands).
    bool openShape(const DBIndexEntry& entry, const QString& databaseName, const QString& layerSetName,
                   QString* errorOut, bool openNow);
    void startCutting(const DBIndexEntry& entry);
    void openCutResultComparisonFor(const DBIndexEntry& entry);
    void exportOrProcessCutResult(const DBIndexEntry& entry, bool smallShapeMode);

    // Cut launch, deletion, rename and row menu (ShapesManagerUICut.cpp, ShapesManagerUIRows.cpp).
public:
    // The body a cut job runs in place of CutJobRunner (tests: a runner held
    // on a latch or one that throws). Set on the GUI thread between cuts; an
    // empty function restores the runner.
    using CutJobBody = std::function<ConversionResult(const std::vector<CutTask>& tasks,
                                                      ProgressCallbackPercents* progress,
                                                      const SharedCancelFlag& cancelFlag)>;
    static void setCutJobBodyForTesting(CutJobBody body);
    // Answers the row menus in place of the user (tests): called with the
    // built menu instead of opening it; its answer is the chosen entry.
    using RowMenuAnswer = std::function<QAction*(QMenu& menu)>;
    static void setRowMenuAnswerForTesting(RowMenuAnswer answer);
    // The label of the cut dialog for a preparation stage.
    static QString cuttingStageText(int stage);
    // The label of a determinate progress dialog at percent after elapsedMs;
    // lastSpeed is the speed state (percent per second), updated when
    // elapsedMs >= 1.
    static QString percentProgressLabel(double percent, qint64 elapsedMs, double& lastSpeed);
    // Why the database of entry cannot be deleted now; empty when it can.
    QString deletionRefusal(const DBIndexEntry& entry) const;
    bool isDeletionRunning() const { return deletionRunning; }

private:
    friend class QueuedConversionProgress;
    friend struct ShapesManagerUICutProbe;  // tests
    // What the cut's source supplier captured when the dialog was opened.
    struct CuttingSourceCapture {
        QPointer<ShapeDrawDialog> tab;
        QPointer<ShapesManagerUI> panel;
        bool hasGate = false;
        std::weak_ptr<LayoutGeometrySession> gate;
        bool gdsSource = false;
        QString sourceCellName;
        QString sourcePath;
        QString databaseName;
        QString baseName;
    };
    void installCuttingSourceSupplier(ConvertParamWin& dialog, const DBIndexEntry& entry);
    static CuttingSourceContext resolveCuttingSource(const CuttingSourceCapture& capture);
    void launchCut(const std::vector<CutTask>& tasks, const QString& databaseName);
    static ConversionResult runCutJob(const QPointer<ShapesManagerUI>& panel, const std::vector<CutTask>& tasks,
                                      const std::string& databaseName, const SharedCancelFlag& cancelFlag,
                                      const CutJobBody& body);
    void onCutFinished(QFutureWatcher<ConversionResult>* watcher);
    // Opens again every tab that shows one of the result databases the cut
    // wrote over; closes, saying why, one that cannot show it any more.
    void reloadCutResultTabs(const QStringList& resultPaths);
    void showCuttingProgressDialog();
    // progressSlot's branch for a progress dialog without a cut or an import.
    void showProgressDialogPercent(double percent);
    void deleteDatabase(const DBIndexEntry& entry);
    void onDeletionFinished(QFutureWatcher<DatabaseDeleteResult>* watcher, QProgressDialog* dialog,
                            const QPointer<QWidget>& window, const QString& databaseName);
    void renameFromMenu(const DBIndexEntry& entry);
    // Why 重命名 must wait: a layout still loading keeps, until its open
    // ends, the key it was opened under. Empty when it may run.
    QString renameRefusal() const;
    // What runs now that 删除 or 重命名 waits for, one clause each (the
    // layouts loading by title, the import tasks by file); loadsOnly keeps
    // the loads alone. Empty when nothing runs.
    QString runningWorkText(bool loadsOnly) const;
    // Every tab of the process on the layer set (database, oldName) takes
    // newName, and the panel's open keys follow the tabs' keys.
    void followRenameInOpenTabs(const QString& database, const QString& oldName, const QString& newName);
    // A tab on the database Name (letter case ignored) that matches: the
    // registry's live tabs under its lock, then the tabs below root.
    bool anyTabOnDatabase(const QString& name, QObject* root,
                          const std::function<bool(const ShapeDrawDialog&)>& matches) const;

    bool exposureOrListBusy() const;
    // Rebuilds the database rows from databaseEntries in the order the
    // header's sort arrow shows; the filter runs after it.
    void refillListInShownOrder();
    // Makes the first shown row that is wanted current and scrolls it into
    // view; false when none is.
    bool selectFirstShownRow(const std::function<bool(int row, const QModelIndex& index)>& wanted);
    // Selects the first visible row of a cut result named in cutResultNames
    // and scrolls it into view; false when none is listed.
    bool selectCutResultRow();
    // Makes the shown row of the document key current; false when no shown
    // row has it.
    bool selectDocumentKeyRow(const QString& key);
    bool liveActiveTabPendingIngest() const;
    void updateTargetAction(QAction* action, int number, bool hasTarget, const DBIndexEntry& target,
                            const QString& targetText);

    // Ingest start and completion (ShapesManagerUIIngest.cpp, ShapesManagerUICompletion.cpp).
    // True when the ingest may start with the task's current target name;
    // asks for the name of an EBW or CIF file.
    bool confirmImportTargetDatabase(const QString& taskId);
    // A GDS import whose databases exist already: replace them, give the
    // import a new name, or cancel (the default). True to go on.
    bool confirmGdsTargetReplacement(const QString& taskId);
    // A confirmation declined: the task stays parsed and can be started again.
    void reenableDeclinedIngest(const QString& taskId);
    // The target dialog's status line and OK button for the name typed.
    void showTargetNamePreview(const QString& taskId, QLineEdit* nameEdit, QLabel* status, QPushButton* ok);
    void onReingestTabDestroyed(const QString& taskId);
    bool bindPublishedGdsToTab(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot,
                               const DisplayDocument& document);
    bool refreshTabAfterPublication(ShapeDrawDialog* tab);
    bool finishReingestPublication(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot);
    void switchToPublishedStandardDatabase(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot);
    // The tab's key holder takes the new key; the old key leaves the open set.
    void rekeyGdsTab(ShapeDrawDialog* tab, const QString& oldKey, const QString& newKey);
    // Called for every task change: a task that ends Failed after its
    // persistence began may have published already, so the list is read again.
    void noteIngestOutcome(const GdsImportTaskSnapshot& snapshot);
    // Ingest-requested tasks whose persistence began and has not ended.
    QSet<QString> persistingTasks;

    std::unique_ptr<Ui_ShapesManagerUI> ui;
    QTableView* shapeTable = nullptr;
    GdsDatabaseListModel* listModel = nullptr;
    std::vector<DBIndexEntry> databaseEntries;
    bool refillingList = false;
    QLineEdit* searchBox = nullptr;
    QComboBox* typeFilter = nullptr;
    QLabel* targetLabel = nullptr;
    QAction* importAction = nullptr;
    QAction* openAction = nullptr;
    QAction* cutAction = nullptr;
    QAction* compareAction = nullptr;
    QAction* exportAction = nullptr;
    QWidget* mainWindow = nullptr;
    LayoutTabRegistry* tabRegistry = nullptr;
    QPointer<ShapeDrawDialog> activeLayoutTab;
    GdsImportCoordinator* importCoordinator = nullptr;
    bool importStripActive = false;
    ImportProgressState importProgress;
    QHash<QString, QPointer<GdsImportProgressDialog>> importProgressDialogs;
    QHash<QString, QPointer<ShapeDrawDialog>> importPreviewTabs;
    QHash<ShapeDrawDialog*, std::shared_ptr<LayoutGeometrySession>> layoutSessions;
    QHash<QString, PromotionTicket> promotionTickets;
    QHash<QString, QString> reservedPreviewKeys;
    QHash<QString, DisplayDocument> reingestDocuments;
    QSet<QString> persistingRowsShown;
    QSet<QString> openDocumentKeys;
    QSet<QString> loadingDocumentKeys;
    QPointer<ShapeDrawDialog> openingTab;
    int openNowRunning = 0;
    QHash<ShapeDrawDialog*, std::shared_ptr<QString>> gdsTabKeys;
    // Every tab this panel opened from the list, with the key it is open
    // under (the key holder of gdsTabKeys, when there is one, is newer): the
    // key it was opened with, or the one a rename of its layer set gave it.
    QHash<ShapeDrawDialog*, QString> openedTabKeys;
    QProgressDialog* progressDialog = nullptr;
    QElapsedTimer progressTimer;
    double lastProgressSpeed = 0.0;
    bool cutRunning = false;
    SharedCancelFlag cutCancelFlag;
    QFuture<ConversionResult> cutFuture;
    // Database names of the cut results the running (or last) cut writes.
    QStringList cutResultNames;
    // The result databases the running cut writes (absolute paths).
    QStringList cutResultPaths;
    bool closeAfterCut = false;
    // The status line's sequence while it shows what the last cut ended
    // with, 0 otherwise: the next cut takes it down.
    std::uint64_t cutStatusSequence = 0;
    bool deletionRunning = false;
    QFutureWatcher<EdbViewerLoadResult>* edbLoadWatcher = nullptr;
    SharedCancelFlag edbLoadCancelFlag;
    QLabel* statusLabel = nullptr;
    std::uint64_t statusSequence = 0;
};
