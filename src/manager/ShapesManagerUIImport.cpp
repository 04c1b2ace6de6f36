// The panel's side of the import road: the import command, one progress
// dialog per task, the top-cell question, EBW/CIF preview tabs, the task rows
// of the list and the import strip.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cmath>

#include "canvas/LayoutGeometrySession.h"
#include "display/DisplaySourceAvailability.h"
#include "display/GdsPreviewIndexEntry.h"
#include "exposure/ExposureJobGuard.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "import/TopCellSelectionDialog.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "manager/Ui_ShapesManagerUI.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// The states onTaskChanged takes as an end. A further ending state has to be added here, or late
// snapshots would pass its filter and the task's entry in persistingRowsShown would stay.
bool isFinalState(GdsImportTaskState state) {
    return state == GdsImportTaskState::Completed || state == GdsImportTaskState::Failed ||
           state == GdsImportTaskState::Cancelled;
}

}  // namespace

// --- import command ----------------------------------------------------------

void ShapesManagerUI::triggerImport() {
    // Adds the cut and the exposure job to the two conditions the slot tests itself.
    if (importStripActive || cutRunning || deletionRunning || isExposureJobActive()) return;
    on_importFromImage_clicked();
}

void ShapesManagerUI::on_importFromImage_clicked() {
    if (importStripActive || deletionRunning) return;
    // The file dialog runs an event loop of its own, so a deletion can begin while it is open.
    // startFileImport tests deletionRunning again after it.
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open File"), QString(),
        QStringLiteral("图形文件 (*.gds *.cif *.ebw);;EBW Files (*.ebw);;GDS Files (*.gds);;CIF Files (*.cif)"));
    if (path.isEmpty()) return;
    // The filter of the dialog is no guarantee, so the ending is tested here. Lower case lets
    // "CHIP.GDS" pass; suffix() takes what follows the last dot, so "chip.gds.bak" counts as "bak"
    // and is refused.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("gds") && suffix != QLatin1String("cif") && suffix != QLatin1String("ebw")) {
        QMessageBox::warning(this, QStringLiteral("文件类型"), QStringLiteral("请选择 GDS、CIF 或 EBW 图形文件。"),
                             QMessageBox::Ok);
        return;
    }
    startFileImport(path);
}

void ShapesManagerUI::importGDS(const QString& file) { startFileImport(file); }

void ShapesManagerUI::startFileImport(const QString& path) {
    if (deletionRunning || importCoordinator == nullptr || path.trimmed().isEmpty()) return;
    // An empty task id is the coordinator's refusal. A started task reports through onTaskChanged,
    // so nothing is kept of the id here.
    if (importCoordinator->startImportTask(path, false).isEmpty()) {
        showStatusMessage(QStringLiteral("该图形文件已有活动任务或无法启动解析"), 3000);
    }
}

// True means that the task was started, not that a preview is on screen: that comes later through
// the task's signals and hooks. error may be null; when given it holds the reason on failure and
// is cleared on success.
bool ShapesManagerUI::openGdsPreview(const QString& path, QString* error) {
    auto fail = [error](const QString& text) {
        if (error != nullptr) *error = text;
        return false;
    };
    if (deletionRunning) return fail(QStringLiteral("正在删除数据库，请稍候。"));
    const QString unavailable = checkDisplaySourceAvailable(QStringLiteral("gds"), path);
    if (!unavailable.isEmpty()) return fail(unavailable);
    if (importCoordinator == nullptr || importCoordinator->startImportTask(path, false).isEmpty()) {
        return fail(QStringLiteral("该 GDS 文件已有活动任务或无法启动预览。"));
    }
    if (error != nullptr) error->clear();
    return true;
}

// --- task changes --------------------------------------------------------------

void ShapesManagerUI::onTaskChanged(const GdsImportTaskSnapshot& snapshot) {
    // Works on widgets and on maps without a lock, so a call on another thread is dropped.
    if (QThread::currentThread() != thread() || importCoordinator == nullptr) return;
    const QString taskId = snapshot.taskId;
    // Runs before the test for outdated snapshots, so an outcome is noted even when the rest of
    // this method is skipped.
    noteIngestOutcome(snapshot);
    // A snapshot can arrive after its task has ended. A Running one that comes when the task is
    // already Cancelled would bring dialog, row and tab back to a state that is over; one whose
    // state equals the current end goes on.
    if (const std::optional<GdsImportTaskSnapshot> current = importCoordinator->taskSnapshot(taskId);
        current && isFinalState(current->state) && current->state != snapshot.state) {
        return;
    }
    const GdsImportTaskState state = snapshot.state;
    if (isFinalState(state)) persistingRowsShown.remove(taskId);
    // What the user reads of a failure: the dialog and the task row.
    GdsImportTaskSnapshot shown = snapshot;
    // Only the copy gets the user's wording. Decisions below go on reading snapshot, whose message
    // stays the original text.
    if (state == GdsImportTaskState::Failed) shown.message = importFailureText(snapshot.message);

    QPointer<GdsImportProgressDialog> dialog = importProgressDialogs.value(taskId);
    // The dialog is made at Created alone: once closed, it does not come back with the next
    // progress snapshot.
    if (dialog.isNull() && state == GdsImportTaskState::Created) {
        dialog = new GdsImportProgressDialog(taskId, this);
        importProgressDialogs.insert(taskId, dialog);
        connect(dialog, &GdsImportProgressDialog::cancelRequested, importCoordinator,
                &GdsImportCoordinator::requestCancel);
        connect(dialog, &GdsImportProgressDialog::startIngestRequested, this, &ShapesManagerUI::startIngestForTask);
        // The pointer is converted while the dialog is whole and serves as a bare address
        // afterwards; the task id is what finds the entry.
        connect(dialog, &QObject::destroyed, this,
                [this, taskId, gone = static_cast<QObject*>(dialog.data())] { onImportProgressDialogDestroyed(taskId, gone); });
        dialog->updateFromSnapshot(snapshot);
        dialog->show();
        // Lets the new dialog paint at once. User input is held back, but other events are
        // delivered and may come into this method again or destroy the dialog, which is why the
        // QPointer is tested afresh below.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    if (!dialog.isNull()) {
        // Once ingest has been asked for, a failure is told by the task row and no longer by this
        // dialog; a failure before that has no row and is shown here.
        const bool update = state == GdsImportTaskState::Created || state == GdsImportTaskState::Running ||
                            state == GdsImportTaskState::Parsed || state == GdsImportTaskState::Cancelled ||
                            (state == GdsImportTaskState::Failed && !snapshot.ingestRequested);
        if (update) dialog->updateFromSnapshot(shown);
        // The dialog's part ends when the task is queued for ingest: it takes this last snapshot
        // and is deleted from the event loop, after which its destroyed signal clears the map
        // entry. Progress then goes to the list.
        if (state == GdsImportTaskState::IngestQueued) {
            dialog->updateFromSnapshot(snapshot);
            dialog->deleteLater();
        }
    }

    if (snapshot.ingestRequested) {
        // The first Persisting snapshot, at progress 0.0, is painted at once: repaint() does not
        // wait for the event loop as update() would. The set keeps that to one time per task;
        // later snapshots take the ordinary branch.
        if (state == GdsImportTaskState::Persisting && snapshot.progress == 0.0 &&
            !persistingRowsShown.contains(taskId)) {
            listModel->upsertImportTaskRow(snapshot);
            persistingRowsShown.insert(taskId);
            shapeTable->viewport()->repaint();
        } else if (state == GdsImportTaskState::IngestQueued || state == GdsImportTaskState::Persisting ||
                   state == GdsImportTaskState::Failed || state == GdsImportTaskState::Cancelled) {
            // Takes shown, so a failed row carries the same wording as the dialog. Completed makes
            // no row change here.
            listModel->upsertImportTaskRow(shown);
        }
    }

    if (ShapeDrawDialog* tab = importPreviewTabs.value(taskId).data()) {
        switch (state) {
            case GdsImportTaskState::Parsed:
                tab->setGdsIngestState(taskId, 1);
                break;
            case GdsImportTaskState::IngestQueued:
                tab->setGdsIngestState(taskId, 2);
                break;
            case GdsImportTaskState::Persisting:
                tab->setGdsIngestState(taskId, 3);
                tab->setAllShapesSyncState(ShapeSyncState::Persisting);
                break;
            case GdsImportTaskState::Failed:
            case GdsImportTaskState::Cancelled:
                // A first import that ends badly leaves its preview open with the shapes marked as
                // not persisted. A re-ingest has a published layout to return to, so its tab is
                // restored instead of being marked.
                if (!snapshot.reingest) {
                    tab->setGdsIngestState(taskId, 4);
                    tab->setAllShapesSyncState(ShapeSyncState::PersistFailed);
                } else {
                    restoreAfterFailedReingest(tab, snapshot);
                }
                break;
            default:
                break;
        }
    }

    if (state == GdsImportTaskState::Cancelled && !snapshot.ingestRequested) {
        // Looked up anew, since the calls above may have removed the dialog. A task cancelled
        // before ingest has no further use for it.
        if (QPointer<GdsImportProgressDialog> live = importProgressDialogs.value(taskId)) {
            live->close();
            live->deleteLater();
        }
    }
}

// Brings the tab back after a re-ingest that failed or was cancelled. It may run after
// abortNativePromotion has already rolled back: no candidate is left then, restored stays true,
// and just the tab's state is renewed. The same holds for a tab without a session or a task that
// ended before its layout was installed.
void ShapesManagerUI::restoreAfterFailedReingest(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot) {
    const QString taskId = snapshot.taskId;
    reingestDocuments.remove(taskId);
    bool restored = true;
    const std::shared_ptr<LayoutGeometrySession> session = layoutSessions.value(tab);
    if (session) {
        LayoutSessionSnapshot gate;
        if (!session->snapshot(&gate).ok()) {
            restored = false;
        } else if (gate.candidate) {
            // The rollback comes first and the projection follows only if it succeeded; otherwise
            // the tab would describe the former layout while the candidate is still in the gate.
            const std::uint64_t generation = gate.candidate->generation;
            QString error;
            restored = session->rollbackCandidate(generation).ok() &&
                       restoreBaselineCellProjection(tab, generation, error);
        }
    }
    // The new identity was not published, so its extra key is released even when the restoring
    // failed. The tab's own key is not touched.
    const QString reserved = reservedPreviewKeys.take(taskId);
    if (!reserved.isEmpty()) openDocumentKeys.remove(reserved);
    if (restored) {
        tab->setReingestSourcePath(snapshot.sourcePath);
        tab->setGdsIngestState(QString(), 5);
    } else {
        tab->setGdsRefreshState(taskId, true);
    }
}

// Second half of a rollback, to be called after rollbackCandidate: it tells from the state of the
// gate which layout the tab got back. The generation must be that of the pending record, so a late
// call cannot undo another replacement.
bool ShapesManagerUI::restoreBaselineCellProjection(ShapeDrawDialog* tab, std::uint64_t generation, QString& error) {
    if (tab == nullptr || !tab->pendingProjectionReplacement() ||
        static_cast<std::uint64_t>(tab->pendingProjectionReplacement()->generation) != generation) {
        error = QStringLiteral("native GDS baseline Cell projection snapshot is stale or missing");
        return false;
    }
    // previous is read before the record is cleared on the next line. It is empty for a tab that
    // drew its own layout, and the tab then has no projection again.
    tab->setCellProjection(tab->pendingProjectionReplacement()->previous);
    tab->setPendingProjectionReplacement(std::nullopt);
    error.clear();
    // A gate left empty by its rollback gave the tab back the layout it had
    // opened from its database itself: the gate made for the re-ingest goes,
    // and the tab goes on as before it.
    LayoutSessionSnapshot gate;
    // Empty separates the two cases: a gate made for this re-ingest has nothing left after the
    // rollback, while a gate with a published baseline does and goes on to the lines after this
    // block.
    if (const std::shared_ptr<LayoutGeometrySession> session = layoutSessions.value(tab);
        session && session->snapshot(&gate).ok() && gate.state == LayoutGeometrySession::Empty) {
        // Closed now: a gate let go of later would take the host out of the
        // native mode of the next re-ingest's gate.
        session->close(nullptr);
        // The local shared_ptr still holds the session here. Without the map entry the next
        // re-ingest finds no session and makes a new one.
        layoutSessions.remove(tab);
        // False is returned although the projection is already back: the caller then reports the
        // tab through setGdsRefreshState.
        if (tab->resumeOpenedLayout()) return true;
        error = QStringLiteral("恢复页面原有版图后，图形身份校验未通过");
        return false;
    }
    emit tab->displayDocumentChanged();
    // The published layout is back: it opens again as after its ingest (and
    // stays a preview when its file no longer matches the publication).
    tab->openPublishedNativeLayout();
    return true;
}

void ShapesManagerUI::onImportProgressDialogDestroyed(const QString& taskId, QObject* dialog) {
    // A task gets a new dialog only once its entry is empty, so the entry is
    // this dialog or nothing. It is not read: the dying object is no dialog
    // any more, and looking at it through the entry's type is undefined.
    Q_UNUSED(dialog);
    importProgressDialogs.remove(taskId);
}

// --- top cell and previews -------------------------------------------------------

void ShapesManagerUI::onTopCellSelectionRequired(const QString& taskId, const TopCellPreviewInfo& previewInfo) {
    // The dialog below runs an event loop, so the pointer is tested here and once more after
    // exec() returns.
    if (importCoordinator == nullptr) return;
    const std::optional<GdsImportTaskSnapshot> snapshot = importCoordinator->taskSnapshot(taskId);
    if (!snapshot) return;
    QList<TopCellSelectionRow> rows;
    for (const TopCellPreviewRow& row : previewInfo.rows) {
        rows.append({QString::fromStdString(row.cellName), row.shapeCount, row.layerCount, row.childCellCount});
    }
    TopCellSelectionDialog dialog(QFileInfo(snapshot->sourcePath).fileName(), rows, this);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (importCoordinator == nullptr) return;
    if (accepted) {
        importCoordinator->submitTopCellSelection(taskId, dialog.selectedCellName(), true);
    } else {
        // Dismissing the dialog is an answer too: an empty name with false, so the task is not
        // left waiting for a choice.
        importCoordinator->submitTopCellSelection(taskId, QString(), false);
    }
}

// A re-ingest whose tab is still open has the new document put aside in reingestDocuments while
// the tab goes on showing its own; other tasks get a preview tab. The state is read afresh from
// the coordinator, because a task cancelled in the meantime must not open a tab.
void ShapesManagerUI::onPreviewReady(const QString& taskId, const DisplayDocument& document) {
    if (importCoordinator == nullptr) return;
    const std::optional<GdsImportTaskSnapshot> snapshot = importCoordinator->taskSnapshot(taskId);
    if (!snapshot || snapshot->state != GdsImportTaskState::Parsed) return;
    if (ShapeDrawDialog* tab = importPreviewTabs.value(taskId).data(); snapshot->reingest && tab != nullptr) {
        const DBIndexEntry entry = makeGdsDocumentIndexEntry(snapshot->sourcePath, document);
        const QString key = documentKeyForEntry(entry, QString::fromStdString(entry.Name),
                                                QString::fromStdString(entry.baseName));
        // The tab's own key is of course in the set, so just a different key counts as a conflict.
        // The other tab is brought forward and this task is cancelled.
        if (key != tab->documentKey() && openDocumentKeys.contains(key)) {
            emit DrawDailogUIActivateRequested(key);
            showStatusMessage(QStringLiteral("新的 GDS 身份已在其他 tab 打开，本次重新入库已取消"), 3000);
            importCoordinator->requestCancel(taskId);
            return;
        }
        reingestDocuments.insert(taskId, document);
        tab->setGdsIngestState(taskId, 1);
        return;
    }
    ShapeDrawDialog* tab =
        openImportPreviewTab(snapshot->sourcePath, document, importCoordinator->takePreparedDisplay(taskId));
    // No tab means that the identity is already open. Without a preview nobody could start the
    // ingest, so the task is ended.
    if (tab == nullptr) {
        importCoordinator->requestCancel(taskId);
        return;
    }
    importPreviewTabs.insert(taskId, tab);
    tab->setGdsIngestState(taskId, 1);
    connect(tab, &ShapeDrawDialog::gdsStartIngestRequested, this, &ShapesManagerUI::startIngestForTask);
    // By the time of destroyed the tab is a bare QObject, so the handler carries the task id and
    // not the tab.
    connect(tab, &QObject::destroyed, this, [this, taskId] { onImportPreviewTabDestroyed(taskId); });
}

// Returns null when the document's key is taken. Otherwise the key is claimed before the tab is
// built and released by the destroyed handler.
ShapeDrawDialog* ShapesManagerUI::openImportPreviewTab(const QString& sourcePath, const DisplayDocument& document,
                                                       std::shared_ptr<KLayoutPreparedDisplay> prepared) {
    DBIndexEntry entry = makeGdsDocumentIndexEntry(sourcePath, document);
    // A prepared display gets a database name of its own, "preview_" and 32 hex digits, since
    // Id128 writes the UUID without braces or hyphens. Two previews of one file thus differ in
    // name.
    if (prepared) {
        entry.sourceKind = "db";
        entry.Name = "preview_" + QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    }
    const QString database = QString::fromStdString(entry.Name);
    const QString base = QString::fromStdString(entry.baseName);
    const QString key = documentKeyForEntry(entry, database, base);
    if (openDocumentKeys.contains(key)) {
        QString ignored;
        // A result of 1 ends the attempt. After other results the key may have been freed, so the
        // set is asked once more before it is claimed.
        if (resolveAlreadyOpen(key, database + QStringLiteral(":") + base, false, &ignored) == 1) return nullptr;
    }
    if (openDocumentKeys.contains(key)) return nullptr;
    openDocumentKeys.insert(key);
    auto* tab = new ShapeDrawDialog(entry, &entry.multilayers, database, base, mainWindow);
    auto holder = std::make_shared<QString>(key);
    gdsTabKeys.insert(tab, holder);
    connect(tab, &ShapeDrawDialog::gdsRefreshRetryRequested, this, &ShapesManagerUI::onRefreshRetryRequested,
            Qt::UniqueConnection);
    // tab is used as a map key and not dereferenced. The key is read from the shared holder at
    // that moment, so a change made to it through gdsTabKeys is respected.
    connect(tab, &QObject::destroyed, this, [this, tab, holder] {
        openDocumentKeys.remove(*holder);
        gdsTabKeys.remove(tab);
    });
    if (prepared) {
        const QString title = QStringLiteral("%1:%2（未入库）").arg(QFileInfo(sourcePath).fileName(), base);
        // Set before the tab is announced, so receivers of the signal find the final title, for
        // example "chip.gds:TOP（未入库）".
        tab->setTabTitle(title);
        tab->setWindowTitle(title);
        emit DrawDailogUICreated(tab);
        tab->openPreparedPreview(document, std::move(prepared));
    } else {
        tab->openDocumentPreview(document);
        emit DrawDailogUICreated(tab);
    }
    return tab;
}

// A preview that was not sent to ingest has lost its one view, so its task is cancelled; a task
// whose ingest was asked for runs on without the tab.
void ShapesManagerUI::onImportPreviewTabDestroyed(const QString& taskId) {
    importPreviewTabs.remove(taskId);
    if (importCoordinator == nullptr) return;
    const std::optional<GdsImportTaskSnapshot> snapshot = importCoordinator->taskSnapshot(taskId);
    if (snapshot && !snapshot->ingestRequested) importCoordinator->requestCancel(taskId);
}

// --- import strip ----------------------------------------------------------------

QString ShapesManagerUI::importStageName(int stage) {
    switch (stage) {
        case 0: return QStringLiteral("准备导入");
        case 1: return QStringLiteral("解析文件");
        case 2: return QStringLiteral("预览就绪");
        case 3: return QStringLiteral("写入数据库");
        case 4: return QStringLiteral("导入完成");
        case 5: return QStringLiteral("导入失败");
        case 6: return QStringLiteral("导入已取消");
        default: return QStringLiteral("导入中");
    }
}

// The limits must be tested from the highest down, as the first match wins: 94 fails 98 and 95 and
// gives the text for 93. NaN fails every comparison and ends at the parsing text.
QString ShapesManagerUI::importPhaseText(double percent) {
    if (percent >= 98) return QStringLiteral("写元数据");
    if (percent >= 95) return QStringLiteral("保存数据库");
    if (percent >= 93) return QStringLiteral("创建空间索引");
    if (percent >= 91) return QStringLiteral("提交事务");
    if (percent >= 30) return QStringLiteral("写入数据库");
    return QStringLiteral("解析文件");
}

void ShapesManagerUI::beginImportProgress(const QString& message) {
    if (importStripActive || deletionRunning) return;
    progressTimer.restart();
    lastProgressSpeed = 0.0;
    // Set before the calls below, and it is also what lets progressSlot write to the strip.
    // importProgress.begin() has to come before refreshImportStrip, which reads its stage for the
    // label.
    importStripActive = true;
    refreshWorkflowSummary();
    importProgress.begin(message.toStdString());
    setCommandButtonsBusy(true);
    ui->ImportProgressPanel->show();
    ui->ImportProgressBar->setValue(0);
    ui->ImportCancelButton->setEnabled(true);
    refreshImportStrip(0.0, message);
}

void ShapesManagerUI::endImportProgress() {
    // A second call does nothing, so the command buttons are not released on behalf of some other
    // work.
    if (!importStripActive) return;
    ui->ImportProgressPanel->hide();
    importStripActive = false;
    setCommandButtonsBusy(false);
    ui->ImportCancelButton->setEnabled(false);
    refreshWorkflowSummary();
}

void ShapesManagerUI::requestCancelCurrentImport() {
    if (!importStripActive) return;
    // The request is recorded and shown first, while the strip still counts as active; ending it
    // afterwards hides the panel and frees the commands.
    importProgress.requestCancel("cancel requested");
    ui->ImportCancelButton->setEnabled(false);
    refreshImportStrip(importProgress.overallPercent(), QStringLiteral("正在请求取消"));
    // No caller runs an import behind the strip: nobody else would end it.
    endImportProgress();
}

void ShapesManagerUI::refreshImportStrip(double percent, const QString& text) {
    ui->ImportProgressPanel->show();
    ui->ImportProgressStageLabel->setText(importStageName(importProgress.stage));
    // The bar counts in hundredths of a percent: 37.5 becomes 3750, and 120 is cut to 10000. NaN
    // and infinity are turned into 0 beforehand, because converting NaN to int is undefined.
    const double scaled = std::isfinite(percent) ? percent * 100.0 : 0.0;
    ui->ImportProgressBar->setValue(static_cast<int>(std::clamp(scaled, 0.0, 10000.0)));
    ui->ImportProgressStatusLabel->setText(importStripText(percent, text));
}

// Progress during a cut is ignored here. Without an active strip the value goes to the progress
// dialog; otherwise importProgress is updated before the strip is redrawn, because the stage label
// is read from it.
void ShapesManagerUI::progressSlot(double percent) {
    if (cutRunning) return;
    if (!importStripActive) {
        showProgressDialogPercent(percent);
        return;
    }
    const QString phase = importPhaseText(percent);
    importProgress.updateFromOverall(percent, phase.toStdString());
    refreshImportStrip(percent, phase);
}
