/*
 * Builds the panel that lists databases and import tasks, and controls when it may close and how
 * it is taken down. The constructor lays out the widgets, connects list changes to the filter and
 * selection changes to the summary, reads the list, and creates the import coordinator last.
 * Running cuts, deletions, imports and EDB loads are tracked in members that hasBackgroundWork
 * reads; the close handlers use some of them to refuse or delay a close. The destructor cuts
 * signals first, then cancels and waits, so no handler or worker meets a half-destroyed panel.
 */
#include "manager/ShapesManagerUI.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QTableView>
#include <QTimer>
#include <QVariant>

#include "GDS/IngestDisplayRowBinding.h"
#include "GDS/TopCellPreviewInfo.h"
#include "canvas/LayoutGeometrySession.h"
#include "exposure/EdbViewerDocument.h"
#include "exposure/ExposureJobGuard.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/Ui_ShapesManagerUI.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// The parent owns the action, so nobody has to delete it.
QAction* makeWorkflowAction(QObject* parent, const QString& text, const char* objectName) {
    auto* action = new QAction(text, parent);
    action->setObjectName(QLatin1String(objectName));
    return action;
}

}  // namespace

ShapesManagerUI::ShapesManagerUI(QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui_ShapesManagerUI>()),
      mainWindow(parent),
      cutCancelFlag(std::make_shared<std::atomic<bool>>(false)) {
    ui->setupUi(this);

    ui->gridLayout->setContentsMargins(12, 12, 12, 12);
    ui->gridLayout->setVerticalSpacing(10);
    ui->openDialog->hide();
    ui->convertImage->hide();
    ui->deleteTable->hide();

    // The lookup goes by object name and works only after setupUi has created the table; the name
    // must match the one set there.
    shapeTable = findChild<QTableView*>(QStringLiteral("ShapeTable"));
    listModel = new GdsDatabaseListModel(this);
    shapeTable->setModel(listModel);

    // Sorted by the layer-set name from the start, as the arrow shows; every
    // refill keeps the order the arrow shows then.
    shapeTable->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
    shapeTable->setSortingEnabled(true);
    shapeTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    shapeTable->setSelectionMode(QAbstractItemView::SingleSelection);
    shapeTable->setAlternatingRowColors(true);
    shapeTable->setShowGrid(false);
    shapeTable->verticalHeader()->setVisible(false);
    shapeTable->verticalHeader()->setDefaultSectionSize(34);
    QHeaderView* header = shapeTable->horizontalHeader();
    // The mode for all columns comes first and column 1 is the exception after it; the other way
    // round the stretch would be overwritten.
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    shapeTable->setColumnWidth(0, 85);
    shapeTable->setColumnWidth(2, 64);
    shapeTable->setColumnWidth(3, 88);

    auto* filterRow = new QWidget(this);
    auto* filterLayout = new QHBoxLayout(filterRow);
    filterLayout->setContentsMargins(0, 0, 0, 0);
    searchBox = new QLineEdit(filterRow);
    searchBox->setObjectName(QStringLiteral("DatabaseSearch"));
    searchBox->setPlaceholderText(QStringLiteral("搜索数据库、图形或 Cell"));
    searchBox->setAccessibleName(QStringLiteral("搜索数据库、图形或 Cell"));
    searchBox->setClearButtonEnabled(true);
    filterLayout->addWidget(searchBox, 1);
    typeFilter = new QComboBox(filterRow);
    typeFilter->setObjectName(QStringLiteral("DatabaseTypeFilter"));
    typeFilter->setAccessibleName(QStringLiteral("数据类型筛选"));
    typeFilter->addItems({QStringLiteral("全部数据"), QStringLiteral("原始图形"), QStringLiteral("切割结果")});
    filterLayout->addWidget(typeFilter, 0);
    // Taken out of the grid and put back in row 3, which frees row 2 for the filter. Leaving the
    // layout does not change the table's parent.
    ui->gridLayout->removeWidget(shapeTable);
    ui->gridLayout->addWidget(filterRow, 2, 0);
    ui->gridLayout->addWidget(shapeTable, 3, 0);

    targetLabel = new QLabel(this);
    targetLabel->setObjectName(QStringLiteral("DatabaseWorkflowTarget"));
    targetLabel->setTextFormat(Qt::PlainText);
    targetLabel->setWordWrap(true);
    ui->gridLayout->addWidget(targetLabel, 4, 0);

    importAction = makeWorkflowAction(this, QStringLiteral("导入版图…"), "WorkflowImport");
    importAction->setToolTip(QStringLiteral("导入 GDS、CIF 或 EBW 文件"));
    openAction = makeWorkflowAction(this, QStringLiteral("打开"), "WorkflowOpen");
    cutAction = makeWorkflowAction(this, QStringLiteral("切割…"), "WorkflowCut");
    compareAction = makeWorkflowAction(this, QStringLiteral("原图对比"), "WorkflowCompare");
    exportAction = makeWorkflowAction(this, QStringLiteral("导出 EDB…"), "WorkflowExport");
    connect(importAction, &QAction::triggered, this, &ShapesManagerUI::triggerImport);
    connect(openAction, &QAction::triggered, this, [this] { runWorkflowAction(WorkflowOpen); });
    connect(cutAction, &QAction::triggered, this, [this] { runWorkflowAction(WorkflowCut); });
    connect(compareAction, &QAction::triggered, this, [this] { runWorkflowAction(WorkflowCompare); });
    connect(exportAction, &QAction::triggered, this, [this] { runWorkflowAction(WorkflowExport); });

    // Sorting, inserting, removing and editing change which data stands at a row number, so each
    // of them runs the filter again.
    connect(searchBox, &QLineEdit::textChanged, this, &ShapesManagerUI::applyListFilter);
    connect(typeFilter, &QComboBox::currentIndexChanged, this, &ShapesManagerUI::applyListFilter);
    connect(listModel, &QAbstractItemModel::layoutChanged, this, &ShapesManagerUI::applyListFilter);
    connect(listModel, &QAbstractItemModel::rowsInserted, this, &ShapesManagerUI::applyListFilter);
    connect(listModel, &QAbstractItemModel::rowsRemoved, this, &ShapesManagerUI::applyListFilter);
    connect(listModel, &QAbstractItemModel::dataChanged, this, &ShapesManagerUI::applyListFilter);
    // The selection model exists only since setModel. Another setModel call would bring a new one,
    // without this connection.
    connect(shapeTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ShapesManagerUI::refreshWorkflowSummary);
    connect(shapeTable, &QAbstractItemView::doubleClicked, this, &ShapesManagerUI::on_shapeTable_doubleClicked);
    shapeTable->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(shapeTable, &QWidget::customContextMenuRequested, this, &ShapesManagerUI::on_shapeTable_contextMenu);

    ui->ImportProgressPanel->hide();
    ui->ImportProgressBar->setRange(0, 10000);
    ui->ImportProgressBar->setValue(0);
    ui->ImportCancelButton->setEnabled(false);
    connect(ui->ImportCancelButton, &QPushButton::clicked, this, &ShapesManagerUI::requestCancelCurrentImport);

    // Before the first list read: what a start finds wrong with the index
    // (damage, a lock) is told in it.
    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->hide();
    statusLabel->setWordWrap(true);
    ui->gridLayout->addWidget(statusLabel, 5, 0, 1, 1);

    reloadDatabaseList();

    connect(this, &ShapesManagerUI::progressEmit, this, &ShapesManagerUI::progressSlot);

    importCoordinator = new GdsImportCoordinator(this);
    installNativeLayoutHooks();
    connect(importCoordinator, &GdsImportCoordinator::taskChanged, this, &ShapesManagerUI::onTaskChanged);
    connect(importCoordinator, &GdsImportCoordinator::topCellSelectionRequired, this,
            &ShapesManagerUI::onTopCellSelectionRequired);
    connect(importCoordinator, &GdsImportCoordinator::previewReady, this, &ShapesManagerUI::onPreviewReady);
    connect(importCoordinator, &GdsImportCoordinator::taskCompleted, this, &ShapesManagerUI::onTaskCompleted);
}

ShapesManagerUI::~ShapesManagerUI() {
    // Children die in the QWidget base, after this part of the object: their
    // signals must not reach the panel's handlers any more.
    for (QObject* sender : std::initializer_list<QObject*>{listModel, shapeTable, searchBox, typeFilter}) {
        if (sender != nullptr) sender->disconnect(this);
    }
    if (shapeTable != nullptr && shapeTable->selectionModel() != nullptr) shapeTable->selectionModel()->disconnect(this);

    // The flag is raised before the wait, so a load that polls it can end early. The watcher is
    // disconnected first, which keeps its finished signal from reaching the panel.
    if (edbLoadCancelFlag) edbLoadCancelFlag->store(true);
    if (edbLoadWatcher != nullptr) {
        edbLoadWatcher->disconnect(this);
        edbLoadWatcher->waitForFinished();
    }
    cancelCuttingAndWait();
    // Deleted here although the panel is its parent: left to the QWidget base, it would still be
    // alive when the members of this class are already gone.
    if (importCoordinator != nullptr) {
        importCoordinator->disconnect(this);
        importCoordinator->shutdown();
        delete importCoordinator;
        importCoordinator = nullptr;
    }
    for (const std::shared_ptr<LayoutGeometrySession>& session : std::as_const(layoutSessions)) {
        if (session) session->close(nullptr);
    }
    // A dialog that was destroyed earlier reads as null through its QPointer and is skipped, so
    // none is deleted twice.
    for (const QPointer<GdsImportProgressDialog>& dialog : std::as_const(importProgressDialogs)) {
        if (dialog) {
            dialog->disconnect(this);
            delete dialog.data();
        }
    }
    ui.reset();
}

// Emits instead of touching widgets: when a worker thread calls this, the automatic connection
// made in the constructor queues progressSlot to the panel's own thread.
void ShapesManagerUI::percent(double value) { emit progressEmit(value); }

void ShapesManagerUI::stage(int) {}

// The answer is fixed, so a cancellation never travels through this interface; a cut is told to
// stop through cutCancelFlag.
bool ShapesManagerUI::isCancelled() { return false; }

void ShapesManagerUI::detail(const std::string&) {}

bool ShapesManagerUI::hasBackgroundWork() const {
    // The watcher counts as work for as long as the pointer is set, not only while its load runs.
    return importStripActive || deletionRunning || cutRunning || edbLoadWatcher != nullptr ||
           !loadingDocumentKeys.isEmpty() || !openingTab.isNull() || isExposureJobActive();
}

void ShapesManagerUI::showStatusMessage(const QString& text, int milliseconds) {
    // Message 1 shown at 0 ms for 3000 ms and message 2 at 1000 ms for 5000 ms: the first timer
    // finds sequence 2 and does nothing, the second clears the label at 6000 ms. A duration below
    // 1 starts no timer, and the text stays until another message replaces it.
    const std::uint64_t sequence = ++statusSequence;
    statusLabel->setText(text);
    statusLabel->show();
    if (milliseconds >= 1) {
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, this, [this, sequence] {
            // A newer message keeps the label for its own full time.
            if (statusSequence != sequence) return;
            statusLabel->hide();
            statusLabel->clear();
        });
    }
}

void ShapesManagerUI::setCommandButtonsBusy(bool busy) {
    for (QPushButton* button : {ui->reloadBtn, ui->importFromImage, ui->convertImage, ui->deleteTable}) {
        button->setEnabled(!busy);
    }
    ui->openDialog->setEnabled(true);
}

QString ShapesManagerUI::importStripText(double percent, const QString& note) const {
    // The result text wins over the caller's note, and the note over the running detail; only one
    // of them is shown. A percentage of 42.5 reads "42.50%".
    QString detailText = QString::fromStdString(importProgress.resultText);
    if (detailText.isEmpty()) detailText = note;
    if (detailText.isEmpty()) detailText = QString::fromStdString(importProgress.detail);
    QString text = QStringLiteral("%1：%2%")
                       .arg(importStageName(importProgress.stage))
                       .arg(percent, 0, 'f', 2);
    if (!detailText.isEmpty()) text += QStringLiteral("，") + detailText;
    if (importProgress.cancelFlag.isRaised()) text += QStringLiteral("，已请求取消");
    return text;
}

// Only the first matching case acts on a close. A cut or an import is asked to cancel, while a
// deletion only refuses; in each case the panel stays open, and a close after the work has ended
// goes through.
void ShapesManagerUI::closeEvent(QCloseEvent* event) {
    if (cutRunning) {
        requestCancelCutting();
        event->ignore();
        return;
    }
    if (deletionRunning) {
        event->ignore();
        return;
    }
    if (importStripActive) {
        requestCancelCurrentImport();
        ui->ImportProgressStatusLabel->setText(
            importStripText(importProgress.overallPercent(), QStringLiteral("正在取消导入，完成后可关闭")));
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

bool ShapesManagerUI::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        if (cutRunning && watched == window()) {
            // An unset property is an invalid variant and counts as false. The close is then held
            // back, the cut is cancelled, and closeAfterCut records that the close is still
            // wanted. With the property true the cut no longer blocks the close, but a running
            // deletion still does.
            const QVariant managed = watched->property("managedBackgroundShutdown");
            if (!managed.isValid() || !managed.toBool()) {
                closeAfterCut = true;
                requestCancelCutting();
                event->ignore();
                return true;
            }
        }
        // Unlike the cut, a deletion blocks the close of whatever object is watched, not just the
        // window.
        if (deletionRunning) {
            event->ignore();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Returns at once; the cut runs on until its code notices the flag.
void ShapesManagerUI::requestCancelCutting() {
    if (!cutRunning) return;
    if (cutCancelFlag) cutCancelFlag->store(true);
    if (progressDialog != nullptr) {
        progressDialog->setLabelText(QStringLiteral("正在取消切割，等待资源释放..."));
        // Passing null deletes the button, so cancel cannot be pressed twice. The dialog hides
        // itself when it is cancelled, hence the show that follows.
        progressDialog->setCancelButton(nullptr);
        progressDialog->show();
    }
}

// The blocking counterpart of requestCancelCutting, used by the destructor. The flag must go up
// before the wait, or the wait would last for the whole cut; the worker must not in turn wait for
// the calling thread, or neither would go on.
void ShapesManagerUI::cancelCuttingAndWait() {
    if (cutCancelFlag) cutCancelFlag->store(true);
    if (cutFuture.isRunning()) cutFuture.waitForFinished();
}
