#pragma once

// What the two exposure dialogs share: the process-wide flag that lets only
// one of them be open, the filter that turns a close of the main window into a
// cancel request while a job runs, and the modal run of one job on Qt's global
// pool behind a progress dialog. Everything here lives on the GUI thread
// except the job itself.

#include <QEventLoop>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "utils/BackgroundPool.h"

class QProgressDialog;

using ExposureCancelFlag = std::shared_ptr<std::atomic<bool>>;
using ExposureProgress = std::function<void(std::int64_t done, std::int64_t total)>;

bool isExposureJobActive();

// Sets the exposure-job flag for one dialog call and clears it on every way
// out; entered() is false (and the flag left alone) when another call holds it.
class ExposureJobScope {
public:
    ExposureJobScope();
    ~ExposureJobScope();
    ExposureJobScope(const ExposureJobScope&) = delete;
    ExposureJobScope& operator=(const ExposureJobScope&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

class ExportCloseGuard : public QObject {
public:
    ExportCloseGuard(QWidget* window, std::function<void()> onCloseAttempt);
    ~ExportCloseGuard() override;

    bool closeRequested = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    std::function<void()> onCloseAttempt_;
};

struct ExposureJobTexts {
    QString title;
    QString cancellingLabel;
    QString progressLabel;  // %1 done, %2 total
};

namespace exposurejob {

// The non-template steps of the modal run, shared by every result type.
class ModalRun {
public:
    ModalRun(QWidget* caller, const ExposureJobTexts& texts);
    ~ModalRun();
    ModalRun(const ModalRun&) = delete;
    ModalRun& operator=(const ModalRun&) = delete;

    const ExposureCancelFlag& cancelFlag() const { return flag_; }
    ExposureProgress progressCallback() const;
    void requestCancel();
    void show();
    bool takeCloseRequested();
    // Destroys the guard, then the progress dialog.
    void finish();
    // Schedules the window's close on the next turn of the event loop.
    void closeWindowLater();

private:
    ExposureJobTexts texts_;
    QPointer<QWidget> window_;
    QProgressDialog* dialog_ = nullptr;
    ExposureCancelFlag flag_;
    std::unique_ptr<ExportCloseGuard> guard_;
};

}  // namespace exposurejob

template <typename Result>
struct ExposureJobOutcome {
    Result result{};
    bool closeRequested = false;
};

// Runs job(cancel flag, progress) on the background pool under an
// application-modal progress dialog and waits for it, keeping the GUI thread
// responsive. When a close of the caller's window was refused meanwhile, the
// window's close is scheduled and closeRequested is true: the caller then
// shows nothing.
template <typename Result>
ExposureJobOutcome<Result> runExposureJobModally(QWidget* caller, const ExposureJobTexts& texts,
                                                 std::function<Result(ExposureCancelFlag, ExposureProgress)> job) {
    ExposureJobOutcome<Result> outcome;
    exposurejob::ModalRun run(caller, texts);
    {
        ExposureCancelFlag flag = run.cancelFlag();
        ExposureProgress progress = run.progressCallback();
        auto loop = std::make_unique<QEventLoop>();
        auto watcher = std::make_unique<QFutureWatcher<Result>>();
        QObject::connect(watcher.get(), &QFutureWatcherBase::finished, loop.get(), &QEventLoop::quit);
        watcher->setFuture(QtConcurrent::run(&backgroundPool(),
                                             [job = std::move(job), flag, progress]() { return job(flag, progress); }));
        run.show();
        if (!watcher->isFinished()) loop->exec(QEventLoop::AllEvents);
        if (!watcher->isFinished()) run.requestCancel();
        watcher->waitForFinished();
        outcome.result = watcher->future().result();
        outcome.closeRequested = run.takeCloseRequested();
        loop.reset();
        watcher.reset();
    }
    run.finish();
    if (outcome.closeRequested) run.closeWindowLater();
    return outcome;
}
