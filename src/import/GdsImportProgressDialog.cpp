/*
 * Turns the snapshots of one import task into a title, a status text, a bar and two buttons, and
 * turns clicks into signals that carry the task id. updateFromSnapshot recomputes the whole face
 * each time, so the fields that must outlast a snapshot are the two sent flags; closeAllowed_ is
 * derived anew. Escape, the close button and the programmatic close all pass through reject, which
 * reads closeAllowed_ to choose between closing and asking for a cancellation.
 */
#include "import/GdsImportProgressDialog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Also false while no application object exists, so the callers then ignore the update instead of
// touching widgets.
bool onGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// 0..100, halves away from zero; a progress that is not finite shows 0.
int barValue(double progress)
{
    // NaN would pass through std::clamp unchanged, and converting it to int is undefined.
    if (!std::isfinite(progress))
        return 0;
    // 42.5 gives 43, 130 gives 100 and -3 gives 0.
    return static_cast<int>(std::round(std::clamp(progress, 0.0, 100.0)));
}

// The states in which a cancel may still be asked for; Cancelling is left out, which hides the
// cancel button.
bool isParsing(GdsImportTaskState state)
{
    return state == GdsImportTaskState::Created || state == GdsImportTaskState::Running;
}

}  // namespace

GdsImportProgressDialog::GdsImportProgressDialog(const QString& taskId, QWidget* parent)
    : QDialog(parent), taskId_(taskId)
{
    setObjectName(QStringLiteral("GdsImportProgressDialog"));
    // Gives the dialog a window of its own even when it has a parent.
    setWindowFlag(Qt::Window);
    setModal(false);
    setWindowTitle(tr("GDS 解析进度"));
    resize(440, 150);

    auto* layout = new QVBoxLayout(this);

    statusLabel_ = new QLabel(tr("正在读取 GDS；取消将在文件读取完成后生效"), this);
    statusLabel_->setObjectName(QStringLiteral("GdsParseStatusLabel"));
    statusLabel_->setWordWrap(true);
    layout->addWidget(statusLabel_);

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("GdsParseProgressBar"));
    // An empty range makes QProgressBar show a busy indicator, as no percentage is known yet.
    progressBar_->setRange(0, 0);
    layout->addWidget(progressBar_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton_ = new QPushButton(tr("取消"), this);
    cancelButton_->setObjectName(QStringLiteral("GdsParseCancelButton"));
    buttons->addWidget(cancelButton_);
    startButton_ = new QPushButton(tr("开始入库"), this);
    startButton_->setObjectName(QStringLiteral("GdsStartIngestButton"));
    startButton_->setVisible(false);
    startButton_->setEnabled(false);
    buttons->addWidget(startButton_);
    layout->addLayout(buttons);

    connect(cancelButton_, &QPushButton::clicked, this, &GdsImportProgressDialog::onCancelClicked);
    connect(startButton_, &QPushButton::clicked, this, &GdsImportProgressDialog::onStartClicked);
}

void GdsImportProgressDialog::updateFromSnapshot(const GdsImportTaskSnapshot& snapshot)
{
    if (!onGuiThread())
        return;
    const GdsImportTaskState state = snapshot.state;
    if (snapshot.ingestRequested || state == GdsImportTaskState::IngestQueued ||
        state == GdsImportTaskState::Persisting || state == GdsImportTaskState::Completed ||
        state == GdsImportTaskState::Cancelled) {
        // Must be set before close(): closing a visible QDialog calls reject(), which would
        // otherwise ask for a cancellation and keep the dialog open.
        closeAllowed_ = true;
        close();
        return;
    }

    if (state == GdsImportTaskState::Created) {
        progressBar_->setRange(0, 0);
    } else {
        progressBar_->setRange(0, 100);
        progressBar_->setValue(barValue(snapshot.progress));
    }
    progressBar_->setVisible(state != GdsImportTaskState::Failed);

    // Taken from the file name: "chip.cif" gives CIF, and a name without a suffix counts as GDS.
    QString typeWord = QFileInfo(snapshot.sourcePath).suffix().toUpper();
    if (typeWord.isEmpty())
        typeWord = QStringLiteral("GDS");

    setWindowTitle(state == GdsImportTaskState::Failed ? tr("%1 导入失败").arg(typeWord)
                                                       : tr("%1 解析进度").arg(typeWord));

    // The task's own message wins; the texts below are fallbacks by state. A Created task of
    // another kind than GDS skips the switch, whose Created text speaks of GDS.
    if (!snapshot.message.isEmpty()) {
        statusLabel_->setText(snapshot.message);
    } else if (state != GdsImportTaskState::Created || typeWord == QLatin1String("GDS")) {
        switch (state) {
        case GdsImportTaskState::Created:
            statusLabel_->setText(tr("正在读取 GDS；取消将在文件读取完成后生效"));
            break;
        case GdsImportTaskState::Running:
            statusLabel_->setText(tr("正在准备预览"));
            break;
        case GdsImportTaskState::Parsed:
            statusLabel_->setText(tr("解析完成，可以开始入库"));
            break;
        case GdsImportTaskState::Failed:
            statusLabel_->setText(tr("任务失败"));
            break;
        case GdsImportTaskState::Cancelling:
            statusLabel_->setText(tr("正在取消，等待后台任务结束"));
            break;
        default:  // the other states closed the dialog above
            break;
        }
    } else {
        statusLabel_->setText(tr("正在读取 %1").arg(typeWord));
    }

    closeAllowed_ = state == GdsImportTaskState::Parsed || state == GdsImportTaskState::Failed;
    cancelButton_->setText(closeAllowed_ ? tr("关闭") : tr("取消"));
    cancelButton_->setVisible(isParsing(state) || closeAllowed_);
    // cancelSent_ keeps the button disabled when later snapshots still say Running.
    cancelButton_->setEnabled(closeAllowed_ || (isParsing(state) && !cancelSent_));

    // Parsed shows a full bar whatever progress the snapshot carries; the range was set to 0..100
    // above, so this is 100.
    if (state == GdsImportTaskState::Parsed)
        progressBar_->setValue(progressBar_->maximum());

    startButton_->setVisible(state == GdsImportTaskState::Parsed);
    startButton_->setEnabled(state == GdsImportTaskState::Parsed && !startSent_);
}

void GdsImportProgressDialog::reenableStartIngest(const GdsImportTaskSnapshot& snapshot)
{
    if (!onGuiThread())
        return;
    if (snapshot.taskId != taskId_ || snapshot.ingestRequested || snapshot.state != GdsImportTaskState::Parsed)
        return;
    // Cleared before the refresh, which reads it to decide whether the start button is enabled.
    startSent_ = false;
    updateFromSnapshot(snapshot);
}

void GdsImportProgressDialog::reject()
{
    if (closeAllowed_) {
        QDialog::reject();
        return;
    }
    // A repeated Escape while the cancellation is under way neither closes the dialog nor asks
    // again.
    if (cancelSent_)
        return;
    statusLabel_->setText(tr("正在取消，等待后台任务结束"));
    sendCancel();
}

void GdsImportProgressDialog::onCancelClicked()
{
    // Ends in reject() too, which then takes its closing branch.
    if (closeAllowed_) {
        close();
        return;
    }
    if (!cancelSent_)
        sendCancel();
}

void GdsImportProgressDialog::onStartClicked()
{
    if (startSent_)
        return;
    // Set before the signal, so a snapshot fed back by a directly connected slot cannot enable the
    // button again.
    startSent_ = true;
    startButton_->setEnabled(false);
    emit startIngestRequested(taskId_);
}

void GdsImportProgressDialog::sendCancel()
{
    // Flag first, signal last: a slot that answers at once with a snapshot must find the request
    // already recorded.
    cancelSent_ = true;
    cancelButton_->setEnabled(false);
    emit cancelRequested(taskId_);
}
