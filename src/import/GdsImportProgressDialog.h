#pragma once

// The face of one import task while it parses: shows each snapshot of the
// task, lets the user cancel, and offers the start of the ingest once the
// task is Parsed. It never talks to the coordinator; whoever creates it feeds
// it snapshots and connects its two signals.
//
//  1. A snapshot whose ingest was requested, or that is queued, persisting,
//     completed or cancelled, closes the dialog for good.
//  2. cancelSent and startSent only go from clear to set (reenableStartIngest
//     clears startSent), so each button asks at most once.
//  3. closeAllowed follows each snapshot: only a Parsed or Failed task may be
//     closed without asking for a cancellation.

#include <QDialog>
#include <QString>

#include "import/GdsImportTask.h"

class QLabel;
class QProgressBar;
class QPushButton;

class GdsImportProgressDialog : public QDialog {
    Q_OBJECT

public:
    explicit GdsImportProgressDialog(const QString& taskId, QWidget* parent = nullptr);

    // GUI thread only; a call from any other thread is ignored.
    void updateFromSnapshot(const GdsImportTaskSnapshot& snapshot);
    // After the target-name dialog was turned down: offers the start button
    // again, for a Parsed snapshot of this dialog's own task only.
    void reenableStartIngest(const GdsImportTaskSnapshot& snapshot);

    // Escape and the window's close button land here: a running task is asked
    // to cancel instead of losing its dialog.
    void reject() override;

signals:
    void cancelRequested(const QString& taskId);
    void startIngestRequested(const QString& taskId);

private:
    void onCancelClicked();
    void onStartClicked();
    void sendCancel();

    const QString taskId_;
    QProgressBar* progressBar_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    bool cancelSent_ = false;
    bool startSent_ = false;
    bool closeAllowed_ = false;
};
