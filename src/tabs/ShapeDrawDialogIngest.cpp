// The GDS ingest action of a tab. The database manager panel owns the import
// tasks and is the only one to change the state:
//  1. a click turns the state into one request and latches
//     ingestRequestPending, so a second click emits nothing;
//  2. the latch drops when the panel answers with another task or state,
//     another re-ingest path or any refresh state;
//  3. state 7 (refresh and its rollback failed) deactivates the canvas until
//     the tab is closed;
//  4. 重新入库 pressed on a source that went away since the button was last
//     set says so, logs it and asks nothing of the panel;
//  5. a source that is back offers 重新入库 again at the next recheck
//     (ShapeDrawDialogSourceFiles.cpp).

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include "tabs/ShapeDrawDialog.h"
#include "tabs/Ui_ShapeDrawDialog.h"
#include "utils/Logger.h"

namespace {

bool isReadableFile(const QString& path) { return !path.isEmpty() && QFileInfo(path).isReadable(); }

QString unreadableSourceText(const QString& path) {
    return ShapeDrawDialog::tr("GDS 源文件不存在或无法读取：%1\n请恢复该文件后再重新入库。")
        .arg(QDir::toNativeSeparators(path));
}

}  // namespace

// The re-read layout of a re-ingest is shown in this tab's persistent canvas
// before it is published; the legacy canvas has none to take it.
bool ShapeDrawDialog::canShowReingestedLayout() const { return canvasMode_ == 0 && host_ != nullptr; }

void ShapeDrawDialog::setGdsIngestState(const QString& taskId, GdsIngestState state) {
    if (taskId != gdsTaskId_ || state != gdsIngestState_) ingestRequestPending_ = false;
    gdsTaskId_ = taskId;
    gdsIngestState_ = state;
    if (host_) host_->setDocumentActive(state != 7);
    updateIngestActionButton();
    emit workflowContextChanged();
}

void ShapeDrawDialog::setGdsRefreshState(const QString& taskId, bool failed) {
    ingestRequestPending_ = false;
    gdsTaskId_ = taskId;
    gdsIngestState_ = failed ? 7 : 6;
    if (host_) host_->setDocumentActive(!failed);
    updateIngestActionButton();
    emit workflowContextChanged();
    updateEditButtons();
}

void ShapeDrawDialog::setReingestSourcePath(const QString& path) {
    if (path != reingestSourcePath_) ingestRequestPending_ = false;
    reingestSourcePath_ = path;
    armSourceWatch();
    updateIngestActionButton();
}

void ShapeDrawDialog::setPublishedSnapshot(const QString& taskId, const QString& sourcePath, const DBIndexEntry& entry,
                                           const QString& databaseName, const QString& layerSetName,
                                           const DisplayDocument& document) {
    publishedSnapshot_ = PublishedSnapshot{taskId, sourcePath, databaseName, layerSetName, entry, document};
}

void ShapeDrawDialog::clearPublishedSnapshot() { publishedSnapshot_.reset(); }

void ShapeDrawDialog::updateIngestActionButton() {
    if (!ui_) return;
    QPushButton* button = ui_->gdsIngestActionButton;
    const int state = gdsIngestState_;
    if (editing_ || state < 1 || state > 7) {
        button->hide();
        button->setEnabled(false);
        return;
    }
    bool enabled = false;
    switch (state) {
    case 1:
    case 4:
        button->setText(tr("开始入库"));
        enabled = !ingestRequestPending_;
        break;
    case 2:
        button->setText(tr("等待入库"));
        break;
    case 3:
        button->setText(tr("入库中…"));
        break;
    case 5:
        button->setText(tr("重新入库"));
        // Where the tab cannot re-ingest, the button says why and the way on.
        button->setToolTip(QString());
        if (!canShowReingestedLayout()) {
            button->setToolTip(tr("此页没有原生画布，不能显示重新读取的版图，不能在此页重新入库。"
                                  "请关闭此页，从数据库列表重新打开后再重新入库。"));
        } else if (!isReadableFile(reingestSourcePath_)) {
            button->setToolTip(unreadableSourceText(reingestSourcePath_));
        } else {
            enabled = !ingestRequestPending_;
        }
        break;
    case 6:
        button->setText(tr("重试刷新"));
        button->setToolTip(tr("数据库已更新；仅用已发布的内存快照重试画布刷新，不重新读取源文件"));
        enabled = publishedSnapshot_.has_value() && !ingestRequestPending_;
        break;
    default:
        button->setText(tr("请关闭后重新打开"));
        button->setToolTip(tr("画布刷新与回滚失败；请关闭此页后从正式行重新打开"));
        break;
    }
    button->setEnabled(enabled);
    button->show();
}

void ShapeDrawDialog::onGdsIngestActionClicked() {
    if (ingestRequestPending_) return;
    switch (gdsIngestState_) {
    case 1:
    case 4:
        ingestRequestPending_ = true;
        updateIngestActionButton();
        emit gdsStartIngestRequested(gdsTaskId_);
        return;
    case 5:
        if (!canShowReingestedLayout()) return;
        if (!isReadableFile(reingestSourcePath_)) {
            // The file may have gone while the button still offered the
            // re-ingest: the watch has not told yet, or missed it.
            const QString reason = unreadableSourceText(reingestSourcePath_);
            TV_LOG_FAILURE("Reingest", "reingest.source-unreadable", reingestSourcePath_.toStdString(),
                           reason.toStdString());
            updateIngestActionButton();
            QMessageBox::warning(this, tr("重新入库"), reason);
            return;
        }
        ingestRequestPending_ = true;
        updateIngestActionButton();
        emit gdsReingestRequested(reingestSourcePath_);
        return;
    case 6:
        if (!publishedSnapshot_) return;
        ingestRequestPending_ = true;
        updateIngestActionButton();
        emit gdsRefreshRetryRequested();
        return;
    default:
        return;
    }
}
