#pragma once

// A cut result beside the layout it was cut from.
//
//  1. openCutResultComparison finds the source table the cut used
//     (findComparisonSourceTables, first with the database recorded in the
//     cut result, then with one the engineer picks), lets the engineer pick
//     among several, and shows one EBWComparisonDialog, deleted on close.
//  2. The dialog opens both layouts as embedded persistent tabs; once both
//     reported ready (loadedCanvasCount 2) the views follow each other: the
//     canvas under the mouse leads, polled every 75 ms.
//  3. "计算已保存图形差异" compares the saved files on the background pool; the
//     job holds copies of both entries and a share of the cancel flag, never
//     the dialog, and reads the cut's context again from its file. The destructor raises the flag, and the
//     watcher, a child, goes with the dialog, so a late result is dropped.
//     While it runs, a progress bar shows its percentage and "取消" raises
//     the flag; the next comparison starts with a fresh one. While the
//     canvases open, the same bar shows how far they got and "取消" closes
//     the dialog, which ends both opens.
// Everything here runs on the GUI thread except the comparison job.

#include <QDialog>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas/CanvasPmBox.h"
#include "cutting/CutComparison.h"
#include "cutting/CutComparisonContext.h"
#include "workspace/DBIndexEntry.h"

class QComboBox;
class QEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;
class ShapeDrawDialog;
template <typename T>
class QFutureWatcher;

// Fills candidates (the tables of the source database that the cut may have
// used, as "db" entries of one layer) or sets message; true when at least one
// candidate was found. sourceDatabasePath: the database to search; empty
// searches the one recorded in the cut result. Opens nothing for writing.
bool findComparisonSourceTables(const DBIndexEntry& cutEntry, std::vector<DBIndexEntry>& candidates,
                                QString& message, const std::string& sourceDatabasePath);

// The comparison entry of a cut result's row, of workflow commands and of a
// tab's "与原图对比"; every outcome is shown to the user.
void openCutResultComparison(const DBIndexEntry& cutEntry, QWidget* parent);

class EBWComparisonDialog : public QDialog {
    Q_OBJECT

public:
    EBWComparisonDialog(const DBIndexEntry& sourceEntry, const DBIndexEntry& cutEntry, QWidget* parent = nullptr);
    ~EBWComparisonDialog() override;

    int loadedCanvasCount() const { return loadedCanvasCount_; }
    // Synchronises the other canvas to the leading one's view and records
    // both boxes; only with both canvases loaded.
    void syncViewports(bool fromSource);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onCanvasReady();
    void onCanvasProgress(bool source, int percent);
    void followPoll();
    void fullView();
    void onScopeChanged();
    void zoomSourceToScope();
    void startComparison();
    void cancelComparison();
    void showComparisonResult();
    bool compareAllowed() const { return loadedCanvasCount_ == 2 && context_.has_value(); }
    bool boundsSelected() const;
    QString noteText() const;

    DBIndexEntry sourceEntry_;
    DBIndexEntry cutEntry_;
    // Empty when the context could not be read again: the comparison then
    // stays unavailable.
    std::optional<CutComparisonContext> context_;
    QString contextError_;

    ShapeDrawDialog* sourceCanvas_ = nullptr;
    ShapeDrawDialog* resultCanvas_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* compareButton_ = nullptr;
    QComboBox* scope_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QTimer* followTimer_ = nullptr;
    QFutureWatcher<CutComparisonResult>* watcher_ = nullptr;

    int loadedCanvasCount_ = 0;
    bool resyncPending_ = false;
    // While the canvases open: each one's last percentage, shown as their mean.
    int loadPercent_[2] = {0, 0};
    CanvasPmBox lastSourceBox_{};
    CanvasPmBox lastResultBox_{};
    std::shared_ptr<std::atomic<std::uint8_t>> cancelFlag_;
};
