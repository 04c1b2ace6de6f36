/*
 * Lets a running exposure job be cancelled from its progress dialog, by closing the main window or
 * by quitting the application. Cancelling only raises a shared atomic flag; the job has to notice
 * it, and the dialog stays up until then. Progress travels the other way: the worker calls a
 * callback that queues each update onto the GUI thread. finish() must come before
 * closeWindowLater() takes effect, because the close filter refuses closes for as long as it is
 * installed.
 */
#include "exposure/ExposureJobGuard.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QProgressDialog>
#include <QTimer>

namespace {

// Read and written on the GUI thread only.
bool exposureJobActive = false;

}  // namespace

bool isExposureJobActive() { return exposureJobActive; }

ExposureJobScope::ExposureJobScope() {
    if (exposureJobActive) return;
    exposureJobActive = true;
    entered_ = true;
}

ExposureJobScope::~ExposureJobScope() {
    if (entered_) exposureJobActive = false;
}

ExportCloseGuard::ExportCloseGuard(QWidget* window, std::function<void()> onCloseAttempt)
    : window_(window), onCloseAttempt_(std::move(onCloseAttempt)) {
    if (window_) window_->installEventFilter(this);
}

ExportCloseGuard::~ExportCloseGuard() {
    if (window_) window_->removeEventFilter(this);
}

// Ignoring the event and returning true keeps the window open, while closeRequested records the
// attempt so the close can be repeated after the run.
bool ExportCloseGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    closeRequested = true;
    onCloseAttempt_();
    event->ignore();
    return true;
}

namespace exposurejob {

ModalRun::ModalRun(QWidget* caller, const ExposureJobTexts& texts)
    : texts_(texts), window_(caller != nullptr ? caller->window() : nullptr) {
    dialog_ = new QProgressDialog(QStringLiteral("正在读取切割结果…"), QStringLiteral("取消"), 0, 100, caller);
    dialog_->setWindowTitle(texts_.title);
    dialog_->setWindowModality(Qt::ApplicationModal);
    // Without these two settings the dialog would hide or reset itself on reaching its maximum.
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setMinimumDuration(0);
    flag_ = std::make_shared<std::atomic<bool>>(false);
    guard_ = std::make_unique<ExportCloseGuard>(window_.data(), [this] { requestCancel(); });
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, dialog_, [this] { requestCancel(); });
    QProgressDialog* const dialog = dialog_;
    const ExposureCancelFlag flag = flag_;
    const QString cancelling = texts_.cancellingLabel;
    QObject::connect(dialog_, &QProgressDialog::canceled, dialog_, [dialog, flag, cancelling] {
        flag->store(true);
        // The dialog hides itself when cancelled; it stays up until the job ends.
        QTimer::singleShot(0, dialog, [dialog, cancelling] {
            dialog->setLabelText(cancelling);
            dialog->setCancelButton(nullptr);
            dialog->show();
        });
    });
}

ModalRun::~ModalRun() { finish(); }

ExposureProgress ModalRun::progressCallback() const {
    const QPointer<QProgressDialog> dialog(dialog_);
    const ExposureCancelFlag flag = flag_;
    const QString label = texts_.progressLabel;
    return [dialog, flag, label](std::int64_t done, std::int64_t total) {
        if (!dialog) return;
        QMetaObject::invokeMethod(
            dialog.data(),
            [dialog, flag, label, done, total] {
                // An update queued before the cancel can arrive after it and would overwrite the
                // cancelling label.
                if (!dialog || flag->load()) return;
                dialog->setLabelText(label.arg(done).arg(total));
                // Progress stops at 99 because the job may still have work after its last item: 50
                // of 200 gives 24, 200 of 200 gives 99. A zero total skips the division.
                dialog->setValue(total == 0 ? 0 : static_cast<int>(static_cast<double>(done) * 99.0 / static_cast<double>(total)));
            },
            Qt::QueuedConnection);
    };
}

void ModalRun::requestCancel() {
    flag_->store(true);
    if (dialog_ == nullptr) return;
    dialog_->setLabelText(texts_.cancellingLabel);
    dialog_->setCancelButton(nullptr);
}

void ModalRun::show() { dialog_->show(); }

bool ModalRun::takeCloseRequested() { return guard_ && guard_->closeRequested; }

void ModalRun::finish() {
    // The guard's callback uses dialog_, so it goes first. Nulling dialog_ makes the destructor's
    // second call harmless.
    guard_.reset();
    delete dialog_;
    dialog_ = nullptr;
}

void ModalRun::closeWindowLater() {
    if (!window_) return;
    QWidget* const window = window_.data();
    QTimer::singleShot(0, window, [window] { window->close(); });
}

}  // namespace exposurejob
