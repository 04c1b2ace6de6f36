// A cut of a source layer set started from the panel: the parameter dialog
// with a supplier that re-checks the source tab each time it is asked, the
// job on the background pool around CutJobRunner, the indeterminate progress
// dialog with its stage and detail texts, cancellation and the result.
//
// Only one cut runs at a time, and each has a cancel flag of its own: the
// job's reports reach the panel through queued calls that are dropped when
// the panel is gone or when the flag they carry is no longer the panel's.
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <utility>

#include "Converter/TarveloConverter.h"
#include "canvas/LayoutGeometrySession.h"
#include "exposure/ExposureJobGuard.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "import/GdsImportCoordinator.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"
#include "utils/Logger.h"
#include "workflow/ConvertParamWin.h"
#include "workflow/CutJobRunner.h"

namespace {

// The job body tests put in place of the runner; read on the GUI thread only.
ShapesManagerUI::CutJobBody& cutJobBodyForTesting() {
    // Built empty on first use; an empty function means the real runner does the work. launchCut
    // copies it before the job starts, so the worker thread uses that copy and does not touch this
    // static.
    static ShapesManagerUI::CutJobBody body;
    return body;
}

// Normalises the spelling only, so "data/./a.gds" and "data/a.gds" compare equal. The disk is not
// consulted and links are not resolved; the comparison of published sources uses canonical paths
// for that.
QString cleanedPath(const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); }

// The progress dialog of a cut: a close while the cut runs asks for
// cancellation instead.
class CuttingProgressDialog : public QProgressDialog {
public:
    CuttingProgressDialog(std::function<bool()> closeBlocked, std::function<void()> closeRefused, QWidget* parent)
        : QProgressDialog(parent), closeBlocked_(std::move(closeBlocked)), closeRefused_(std::move(closeRefused)) {}

protected:
    // The base handler emits canceled() on a close that goes through, so the blocked case must not
    // reach it: the refusal callback asks for cancellation itself. onCutFinished clears cutRunning
    // before it calls close(), which is what lets that close pass.
    void closeEvent(QCloseEvent* event) override {
        if (closeBlocked_ && closeBlocked_()) {
            if (closeRefused_) closeRefused_();
            event->ignore();
            return;
        }
        QProgressDialog::closeEvent(event);
    }

private:
    std::function<bool()> closeBlocked_;
    std::function<void()> closeRefused_;
};

}  // namespace

// The job's progress sink: stage and detail reports travel to the panel's
// slots by queued calls; percent reports are not shown by the cut dialog.
class QueuedConversionProgress : public ProgressCallbackPercents {
public:
    QueuedConversionProgress(QPointer<ShapesManagerUI> panel, SharedCancelFlag cutFlag)
        : panel_(std::move(panel)), cutFlag_(std::move(cutFlag)) {}

    void percent(double) override {}
    // Called on the worker thread. The lambda carries only the code, and the text is chosen in the
    // slot on the GUI thread.
    void stage(int code) override {
        post([code](ShapesManagerUI& panel) { panel.cuttingPreparationStageSlot(code); });
    }
    // Cancellation does not travel through this sink: the runner, or the test body, is handed the
    // cut's flag as a separate argument.
    bool isCancelled() override { return false; }
    void detail(const std::string& text) override {
        // The text is copied into a QString before queuing, because the caller's string may be
        // gone by the time the GUI thread runs the call.
        const QString detailText = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        post([detailText](ShapesManagerUI& panel) { panel.cuttingDetailSlot(detailText); });
    }

private:
    void post(std::function<void(ShapesManagerUI&)> call) {
        ShapesManagerUI* panel = panel_.data();
        if (panel == nullptr) return;
        const QPointer<ShapesManagerUI> guard = panel_;
        const SharedCancelFlag flag = cutFlag_;
        // The panel as context drops the call once it is destroyed; the flag
        // keeps a late report of an earlier cut away from a later one.
        QMetaObject::invokeMethod(
            panel,
            [guard, flag, call = std::move(call)] {
                // The pointers are compared, not the flag values. If cut A queues a stage and
                // ends, and cut B then starts, both flags may hold false, yet A's report is
                // dropped because B allocated a new one. The captured copy keeps A's flag alive,
                // so its address cannot be reused for B's. A cancelled cut still matches here; the
                // slots check the value.
                if (guard.isNull() || guard->cutCancelFlag != flag) return;
                call(*guard);
            },
            Qt::QueuedConnection);
    }

    QPointer<ShapesManagerUI> panel_;
    SharedCancelFlag cutFlag_;
};

// Takes effect from the next launchCut, since a running job holds its own copy. Passing an empty
// function brings the real runner back.
void ShapesManagerUI::setCutJobBodyForTesting(CutJobBody body) { cutJobBodyForTesting() = std::move(body); }

// Codes outside 1 to 8 get the same text the dialog opens with, so an unknown stage such as 9
// still shows something sensible.
QString ShapesManagerUI::cuttingStageText(int stage) {
    switch (stage) {
    case 1: return QStringLiteral("正在锁定本次切割的数据版本...");
    case 2: return QStringLiteral("正在校验 GDS 数据源...");
    case 3: return QStringLiteral("正在展开 GDS 实例并生成切割图形...");
    case 4: return QStringLiteral("正在确认切割输入...");
    case 5: return QStringLiteral("正在整理并保存切割结果...");
    case 6: return QStringLiteral("正在建立子场索引并统计曝光图形...");
    case 7: return QStringLiteral("正在生成曝光数据...");
    case 8: return QStringLiteral("正在提交曝光数据，请稍候...");
    default: return QStringLiteral("正在准备切割数据...");
    }
}

void ShapesManagerUI::on_convertImage_clicked() {
    // A click during an import, a deletion, another cut or an exposure job is dropped without a
    // message.
    if (importStripActive || deletionRunning || cutRunning || isExposureJobActive()) return;
    QString layerSetName;
    QString databaseName;
    QString typeText;
    DBIndexEntry entry;
    if (!currentListSelection(layerSetName, databaseName, typeText, entry)) {
        QMessageBox::warning(this, tr("警告"), tr("当前没有选中任何图形！"));
        return;
    }
    // Both the type shown in the row and the source kind of the entry must agree: a cut result is
    // refused even if its row were labelled as an original shape.
    if (typeText != QStringLiteral("原始图形") || entry.sourceKind == "cut_result") {
        QMessageBox::warning(this, tr("警告"), tr("只有原始图形能够切割！"));
        return;
    }
    startCutting(entry);
}

void ShapesManagerUI::startCutting(const DBIndexEntry& entry) {
    // The same rule as the cut action's tooltip, which already told why.
    if (!workflowRefusal(WorkflowCut, entry).isEmpty()) return;

    ConvertParamWin dialog(QString::fromStdString(entry.baseName), QString::fromStdString(entry.Name), entry, this);
    // Installed before exec(), so the dialog can already ask for the source while it is open.
    installCuttingSourceSupplier(dialog, entry);
    dialog.exec();
    std::vector<CutTask> tasks;
    // The return value of exec() is not consulted; the tasks decide. At least one built task
    // starts the cut, an error message is shown as a warning, and neither of the two ends quietly,
    // as when the dialog is just dismissed without an error.
    const bool built = dialog.buildCutTasks(tasks);
    if (built && !tasks.empty()) {
        launchCut(tasks, QString::fromStdString(entry.Name));
        return;
    }
    if (!dialog.errorMessage().isEmpty()) {
        QMessageBox::warning(this, tr("无法开始切割"), dialog.errorMessage());
    }
}

void ShapesManagerUI::installCuttingSourceSupplier(ConvertParamWin& dialog, const DBIndexEntry& entry) {
    const QString databaseName = QString::fromStdString(entry.Name);
    const QString baseName = QString::fromStdString(entry.baseName);
    QPointer<ShapeDrawDialog> tab;
    // The registry is asked first; the loop over layoutSessions is the fallback for a tab it does
    // not return. Without a registry only the loop is used.
    if (tabRegistry != nullptr) tab = tabRegistry->findTabBySource(databaseName, baseName);
    if (tab.isNull()) {
        for (auto it = layoutSessions.cbegin(); it != layoutSessions.cend() && tab.isNull(); ++it) {
            // The panel drops a tab from layoutSessions when it is destroyed.
            ShapeDrawDialog* candidate = it.key();
            if (candidate->viewState().databaseName != databaseName || candidate->viewState().tableName != baseName) {
                continue;
            }
            tab = candidate;
        }
    }
    // With no open tab there is no page state to re-check, so the dialog gets no supplier.
    if (tab.isNull()) return;

    // The supplier owns a copy of this capture and outlives this call. Tab, panel and gate are
    // held weakly, so an open dialog keeps none of them alive and resolveCuttingSource can notice
    // that one has gone.
    CuttingSourceCapture capture;
    capture.tab = tab;
    capture.panel = this;
    const auto session = layoutSessions.constFind(tab.data());
    // Remembered apart from the gate itself: once the weak gate has expired it looks like one that
    // was not set. With this flag the resolver refuses a closed session instead of falling through
    // to the path for tabs without one.
    capture.hasGate = session != layoutSessions.cend() && session.value() != nullptr;
    if (capture.hasGate) capture.gate = session.value();
    capture.gdsSource = entry.sourceKind == "gds";
    capture.sourceCellName = QString::fromStdString(entry.sourceCellName);
    capture.sourcePath = QString::fromStdString(entry.sourcePath);
    capture.databaseName = databaseName;
    capture.baseName = baseName;
    dialog.setCuttingSourceSupplier([capture] { return resolveCuttingSource(capture); });
}

// Runs afresh on each request and returns at the first check that fails, with a context holding
// only the message. A tab that passes takes one of two endings: the published baseline if it had a
// session at capture time, otherwise the document on display.
CuttingSourceContext ShapesManagerUI::resolveCuttingSource(const CuttingSourceCapture& capture) {
    const auto refusal = [](const QString& message) {
        CuttingSourceContext context;
        context.message = message;
        return context;
    };
    ShapeDrawDialog* tab = capture.tab.data();
    if (tab == nullptr) return refusal(tr("切割来源页面已关闭，请重新发起切割。"));
    ShapesManagerUI* panel = capture.panel.data();
    if (panel == nullptr) return refusal(tr("切割来源管理器已关闭，请重新发起切割。"));

    // The map is keyed by import task, and the loop goes on after a match, so each task previewed
    // in this tab must have reached a final state. A task whose state cannot be read counts as
    // unconfirmed and refuses the cut.
    for (auto it = panel->importPreviewTabs.cbegin(); it != panel->importPreviewTabs.cend(); ++it) {
        if (it.value().data() != tab) continue;
        std::optional<GdsImportTaskSnapshot> snapshot;
        if (panel->importCoordinator != nullptr) snapshot = panel->importCoordinator->taskSnapshot(it.key());
        if (!snapshot) return refusal(tr("GDS 入库状态不可确认，请重新打开数据。"));
        if (!isFinalImportTaskState(snapshot->state)) {
            return refusal(tr("GDS 尚未完成发布或正在重新入库，请完成后再切割。"));
        }
    }

    const CanvasViewState& state = tab->viewState();
    // The tab may have been reopened on other data since the dialog appeared. Database, table,
    // source file and cell must all still be those of the entry the cut was started from.
    if (state.databaseName != capture.databaseName || state.tableName != capture.baseName ||
        cleanedPath(state.sourcePath) != cleanedPath(capture.sourcePath) ||
        state.sourceCellName != capture.sourceCellName) {
        return refusal(tr("切割来源页面身份已变化，请重新发起切割。"));
    }
    if (tab->isRefreshFailed() || tab->hasPublishedSnapshot()) {
        return refusal(tr("数据库与画布尚未同步，请完成刷新后再切割。"));
    }
    if (tab->hasUnsavedEdits()) return refusal(tr("请保存或取消当前编辑后再切割。"));

    if (capture.hasGate) {
        const std::shared_ptr<LayoutGeometrySession> gate = capture.gate.lock();
        if (!gate) return refusal(tr("GDS 发布会话已关闭，请重新打开数据。"));
        LayoutSessionSnapshot snapshot;
        const bool taken = gate->snapshot(&snapshot).ok();
        // A pending candidate refuses the cut even when the state reads Published, since the
        // baseline is then about to be replaced. The baseline is also tested here because it is
        // dereferenced right below.
        if (!taken || snapshot.fatal || snapshot.state != LayoutGeometrySession::Published || snapshot.candidate ||
            !snapshot.baseline || tab->gdsIngestState() != 5) {
            return refusal(tr("GDS 尚未完成发布或正在重新入库，请完成后再切割。"));
        }
        const LayoutSlotSummary& baseline = *snapshot.baseline;
        if (!baseline.publishConfirmed || baseline.stagedDatabasePaths.empty() || baseline.readerIdentity.empty() ||
            QString::fromStdString(baseline.rootCellName) != capture.sourceCellName) {
            return refusal(tr("GDS 发布身份与切割源 Cell 不匹配。"));
        }
        std::shared_ptr<const LayoutBusinessSidecarV2> sidecar;
        const bool slotTaken = gate->slotSnapshot(2, &sidecar).ok();
        const QString publishedPath =
            sidecar ? QFileInfo(QString::fromStdString(sidecar->sourcePath)).canonicalFilePath() : QString();
        const QString capturedPath = QFileInfo(capture.sourcePath).canonicalFilePath();
        // canonicalFilePath() gives an empty string for a file that does not exist. The empty test
        // is therefore needed: with the source deleted both sides would be empty and would compare
        // equal.
        if (!slotTaken || !sidecar || publishedPath.isEmpty() || publishedPath != capturedPath) {
            return refusal(tr("GDS 发布来源与当前记录不匹配。"));
        }
        CuttingSourceContext context;
        context.cellName = baseline.rootCellName;
        // Generation 4 with reader "r7" gives "4:r7", so the identity changes when either part
        // does.
        context.pageIdentity = QStringLiteral("%1:%2").arg(baseline.generation).arg(
            QString::fromStdString(baseline.readerIdentity));
        return context;
    }

    CuttingSourceContext context = makeCuttingSourceContext(tab->displayDocument(), capture.gdsSource);
    // A tab without an open coordinator counts as generation 0; with one, each new generation
    // yields a different page identity even if the request signature stays the same.
    const std::uint64_t generation =
        tab->openCoordinator() != nullptr ? tab->openCoordinator()->currentGeneration() : 0;
    context.pageIdentity = QStringLiteral("%1:%2").arg(tab->canonicalRequestSignature()).arg(generation);
    return context;
}

void ShapesManagerUI::showCuttingProgressDialog() {
    // Allocated anew for each cut instead of being reset. Resetting a shared flag would withdraw
    // the cancellation of an earlier job and let its late reports pass the identity check in
    // QueuedConversionProgress.
    cutCancelFlag = std::make_shared<std::atomic<bool>>(false);
    cutRunning = true;
    refreshWorkflowSummary();

    auto* dialog = new CuttingProgressDialog([this] { return cutRunning; }, [this] { requestCancelCutting(); }, this);
    dialog->setLabelText(QStringLiteral("正在准备切割数据..."));
    // A range of 0 to 0 puts Qt's bar into its busy state. showProgressDialogPercent also reads
    // this range to tell that no percentage is on display.
    dialog->setRange(0, 0);
    progressDialog = dialog;
    dialog->setWindowTitle(QStringLiteral("正在切割图形"));
    dialog->setCancelButtonText(QStringLiteral("取消"));
    connect(dialog, &QProgressDialog::canceled, this, &ShapesManagerUI::requestCancelCutting);
    connect(dialog, &QProgressDialog::canceled, this, [this] {
        // The cancel button hides the dialog; the cancelling state stays in
        // view until the job ends.
        QTimer::singleShot(0, this, [this] {
            // Checked again because the cut may have ended before the timer fires. The close() in
            // onCutFinished emits canceled() too, and by then cutRunning is false, so the dialog
            // does not come back.
            if (cutRunning && progressDialog != nullptr) progressDialog->show();
        });
    });
    // Qt moves a filter that is already installed instead of adding it twice, so repeating this
    // for each cut does not stack filters.
    if (QWidget* top = window(); top != nullptr && top != this) top->installEventFilter(this);
    // The dialog must not hide or reset itself on reaching its maximum; onCutFinished is what
    // takes it down.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setWindowModality(Qt::WindowModal);
    // Without this Qt would hold the dialog back for its default delay.
    dialog->setMinimumDuration(0);
    auto* bar = new QProgressBar(dialog);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    dialog->setBar(bar);
    dialog->show();
}

void ShapesManagerUI::launchCut(const std::vector<CutTask>& tasks, const QString& databaseName) {
    // What the last cut ended with no longer describes the last cut once
    // this one runs; a line shown since then is another's and stays.
    if (cutStatusSequence != 0 && cutStatusSequence == statusSequence) {
        // If the last cut's line had sequence 7 and statusSequence is still 7, the label is
        // cleared; at 8 another message has taken its place and is left alone. A stored 0 means
        // the last cut left no line.
        statusLabel->hide();
        statusLabel->clear();
    }
    cutStatusSequence = 0;
    cutResultNames.clear();
    cutResultPaths.clear();
    for (const CutTask& task : tasks) {
        const std::string path = cutResultDatabasePath(databaseName.toStdString(), task.targetTable);
        // Skipping a task without a path leaves both lists short by the same entry, so names and
        // paths stay matched by index.
        if (path.empty()) continue;
        cutResultPaths << QString::fromStdString(path);
        cutResultNames << QFileInfo(cutResultPaths.back()).completeBaseName();
    }
    // Must come before the flag is copied below, because it creates the flag of this cut. Copied
    // earlier, the job would hold the previous cut's flag and its reports would be dropped.
    showCuttingProgressDialog();
    auto* watcher = new QFutureWatcher<ConversionResult>(this);
    connect(watcher, &QFutureWatcher<ConversionResult>::finished, this, [this, watcher] { onCutFinished(watcher); });
    const QPointer<ShapesManagerUI> panel(this);
    const std::string database = databaseName.toStdString();
    const SharedCancelFlag flag = cutCancelFlag;
    const CutJobBody body = cutJobBodyForTesting();
    // Everything is captured by value, since the job goes on after this function and its arguments
    // are gone.
    cutFuture = QtConcurrent::run(&backgroundPool(), [panel, tasks, database, flag, body] {
        return runCutJob(panel, tasks, database, flag, body);
    });
    // Set only after finished is connected, so that even a job that ends at once is reported.
    watcher->setFuture(cutFuture);
}

ConversionResult ShapesManagerUI::runCutJob(const QPointer<ShapesManagerUI>& panel, const std::vector<CutTask>& tasks,
                                            const std::string& databaseName, const SharedCancelFlag& cancelFlag,
                                            const CutJobBody& body) {
    // Exceptions are logged and turned into a failure result here, so onCutFinished receives an
    // ordinary result to show. The progress sink lives on this stack frame and must not be kept by
    // the body or the runner past their return.
    try {
        QueuedConversionProgress progress(panel, cancelFlag);
        if (body) return body(tasks, &progress, cancelFlag);
        CutJobRunner runner(tasks, &progress, databaseName, cancelFlag);
        return runner.run();
    } catch (const std::exception& error) {
        TV_LOG(LogLevel::ERROR, "Cut job failed: " << error.what());
    } catch (...) {
        TV_LOG(LogLevel::ERROR, "Cut job failed with an unknown exception");
    }
    // A failure names the layer and table of the first task, whichever task threw. With no tasks
    // there is no front() to read, hence -1 and an empty name.
    if (tasks.empty()) return makeConversionFailure(2, 35, -1, std::string());
    return makeConversionFailure(2, 35, tasks.front().parameters.layer, tasks.front().targetTable);
}

void ShapesManagerUI::cuttingPreparationStageSlot(int stageValue) {
    // Reports queued before a cancellation arrive after it; dropping them keeps them from
    // overwriting what the dialog shows while it cancels.
    if (!cutRunning || (cutCancelFlag && cutCancelFlag->load()) || progressDialog == nullptr) return;
    progressDialog->setRange(0, 0);
    progressDialog->setLabelText(cuttingStageText(stageValue));
}

void ShapesManagerUI::cuttingDetailSlot(const QString& detail) {
    if (!cutRunning || (cutCancelFlag && cutCancelFlag->load()) || progressDialog == nullptr) return;
    progressDialog->setLabelText(detail);
}

QString ShapesManagerUI::percentProgressLabel(double percent, qint64 elapsedMs, double& lastSpeed) {
    QString speedText = QStringLiteral("几乎没有速度");
    double speed = 0.0;
    if (elapsedMs >= 1) {
        speed = percent / (static_cast<double>(elapsedMs) / 1000.0);
        lastSpeed = speed;
    } else {
        // Under one millisecond no speed can be computed, so the last one is reused. This text
        // stays only if that is zero too; otherwise the estimate below replaces it.
        speedText = QStringLiteral("速度太快还没统计到");
        speed = lastSpeed;
    }
    // Guards the division; at zero speed the text chosen above stands.
    if (speed != 0.0) {
        const double remaining = (100.0 - percent) / speed;
        const auto seconds = static_cast<long long>(remaining);
        if (remaining < 60) {
            speedText = QStringLiteral("剩余 %1 秒").arg(seconds);
        } else if (remaining < 3600) {
            speedText = QStringLiteral("剩余 %1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
        } else {
            speedText = QStringLiteral("剩余 %1 小时 %2 分").arg(seconds / 3600).arg((seconds % 3600) / 60);
        }
    }
    return QStringLiteral("正在切割图形：%1%，").arg(percent, 0, 'f', 2) + speedText;
}

void ShapesManagerUI::showProgressDialogPercent(double percent) {
    if (progressDialog == nullptr) return;
    if (progressDialog->minimum() == 0 && progressDialog->maximum() == 0) {
        progressDialog->setLabelText(QStringLiteral("图形正在加载中，请耐心等待..."));
        return;
    }
    // A timer that was not started counts as 0 ms, which leads percentProgressLabel to the last
    // known speed.
    const qint64 elapsed = progressTimer.isValid() ? progressTimer.elapsed() : 0;
    const QString label = percentProgressLabel(percent, elapsed, lastProgressSpeed);
    // The bar counts in hundredths of a percent: 42.5 becomes 4250, so the dialog's maximum has to
    // be 10000 for a full bar at 100.
    progressDialog->setValue(static_cast<int>(percent * 100.0));
    progressDialog->setLabelText(label);
}

// Runs on the GUI thread when the job ends, however it ended. A future without a result is
// replaced by a failure, because result() may only be read when there is one.
void ShapesManagerUI::onCutFinished(QFutureWatcher<ConversionResult>* watcher) {
    const ConversionResult result = watcher->future().resultCount() > 0
                                        ? watcher->future().result()
                                        : makeConversionFailure(2, 35, -1, std::string());
    // Cleared before the dialog is closed: CuttingProgressDialog refuses a close while this is
    // true and would ask for cancellation instead.
    cutRunning = false;
    refreshWorkflowSummary();
    if (progressDialog != nullptr) {
        progressDialog->close();
        progressDialog->deleteLater();
        // From here on the stage and detail slots find no dialog and ignore reports still in the
        // queue.
        progressDialog = nullptr;
    }
    // Deleted later, not now, because this code runs inside the watcher's own signal.
    watcher->deleteLater();

    if (closeAfterCut) {
        // Reset before closing, so a window that refuses to close does not try again after the
        // next cut. No result is shown on this path.
        closeAfterCut = false;
        if (QWidget* top = window(); top != nullptr) top->close();
        return;
    }
    // Whatever the outcome, a task that ended may have written its result.
    const QStringList written = std::exchange(cutResultPaths, {});
    const QString text = QString::fromStdString(result.toMessage());
    if (result.succeeded()) {
        // Comes first because selecting the result row, and the lookup in databaseEntries by
        // reloadCutResultTabs, need the new results listed.
        reloadDatabaseList();
        QMessageBox box(QMessageBox::Information, tr("切割完成"),
                        text + QStringLiteral("\n选择切割结果后可与原图对比或导出 EDB。"), QMessageBox::Ok, this);
        QPushButton* view = box.addButton(tr("查看切割结果"), QMessageBox::ActionRole);
        box.exec();
        if (box.clickedButton() == view) {
            // An old search text or type filter could hide the new row, so both are set before it
            // is selected.
            searchBox->clear();
            typeFilter->setCurrentIndex(2);
            selectCutResultRow();
            emit workflowResultsRequested();
        }
        reloadCutResultTabs(written);
        return;
    }
    if (result.errorCode == 36) {
        reloadDatabaseList();
        showStatusMessage(text, 0);
        // Taken right after the message is shown, so the next launchCut can tell whether the line
        // is still this one.
        cutStatusSequence = statusSequence;
        reloadCutResultTabs(written);
        return;
    }
    QMessageBox::warning(this, tr("切割失败"), text);
    reloadCutResultTabs(written);
}

// A cut writes each result over the database of an earlier cut of the same
// source and table: a tab showing it would go on drawing the old cut while
// its commands (export, comparison, properties) read the new one.
void ShapesManagerUI::reloadCutResultTabs(const QStringList& resultPaths) {
    if (tabRegistry == nullptr || resultPaths.isEmpty()) return;
    QStringList written;
    // Both sides are made absolute, so a relative and an absolute spelling of the same file match.
    for (const QString& path : resultPaths) written << QFileInfo(path).absoluteFilePath();
    QStringList keys;
    // Used as a plain walk over the tabs. Only the keys are collected here, because the loop below
    // can close tabs, which must not happen while the registry is being walked.
    tabRegistry->anyLiveTab([&](const ShapeDrawDialog& tab) {
        const QString shown = tab.displayDatabasePath();
        if (tab.viewState().sourceKind == QLatin1String("cut_result") && !shown.isEmpty() &&
            written.contains(QFileInfo(shown).absoluteFilePath())) {
            keys << tab.documentKey();
        }
        return false;
    });
    for (const QString& key : keys) {
        // Looked up again by key, since handling an earlier tab may have closed this one.
        const QPointer<ShapeDrawDialog> tab(tabForDocumentKey(key));
        if (tab.isNull()) continue;
        const CanvasViewState& view = tab->viewState();
        const bool listed = std::any_of(databaseEntries.begin(), databaseEntries.end(), [&view](const DBIndexEntry& e) {
            return e.sourceKind == "cut_result" && QString::fromStdString(e.Name) == view.databaseName &&
                   QString::fromStdString(e.baseName) == view.tableName;
        });
        // Read now because closeSaying needs it for its message after the tab has been closed.
        const QString title = tab->tabTitle();
        const auto closeSaying = [this, tab, title](const QString& reason) {
            // The failure signal can arrive much later, when the tab may already be gone; then
            // there is nothing to close or report.
            if (tab.isNull()) return;
            closeOpenedTab(tab.data());
            auto* box = new QMessageBox(QMessageBox::Warning, tr("切割结果已更新"),
                                        tr("“%1”已被新的切割结果替换，无法重新显示，页面已关闭。\n%2").arg(title, reason),
                                        QMessageBox::Ok, this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            // open() returns at once, unlike exec(), so one message does not hold up the remaining
            // tabs. The box deletes itself when closed.
            box->open();
        };
        if (!listed) {
            closeSaying(tr("数据库列表中已没有该切割结果。"));
            continue;
        }
        // Reopened in place; a failure (an empty result among them) closes
        // the tab: what it drew is gone from its database.
        auto failed = std::make_shared<QMetaObject::Connection>();
        *failed = connect(tab.data(), &ShapeDrawDialog::persistentOpenFailed, this,
                          [closeSaying](const QString& reason) { closeSaying(reason); }, Qt::SingleShotConnection);
        // A successful open removes the failure handler. Left connected, it would close the tab on
        // the failure of some later, unrelated open. The handle is shared because this lambda runs
        // after the loop iteration has ended.
        connect(tab.data(), &ShapeDrawDialog::persistentOpenReady, this, [failed] { disconnect(*failed); },
                Qt::SingleShotConnection);
        // Started after both connections are made, so an outcome signalled during the call is not
        // missed.
        tab->startPersistentOpen(nullptr);
    }
}
