// The tab's request and the entries that open it.
#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>
#include <utility>

#include "canvas/KLayoutPreparedDisplay.h"
#include "db/ProgressCallback.h"
#include "db/SqlNames.h"
#include "display/ShapeSourceKeyStore.h"
#include "exposure/EdbViewerDocument.h"
#include "tabs/DisplaySourceStrings.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/DataPaths.h"

namespace {

// A "gds" tab names its database by a file name under the data root's "db"
// folder; anything else would reach a file outside it.
bool databaseNameSafe(const QString& databaseName) {
    return isSafeFileNameComponent(qstringToUtf8String(databaseName));
}

// A continuation that runs once: when asked, or, if it never was, from the
// event loop when its last holder goes (a dropped open result).
class OnceOnGuiThread {
public:
    explicit OnceOnGuiThread(std::function<void()> done) : done_(std::move(done)) {}
    OnceOnGuiThread(const OnceOnGuiThread&) = delete;
    OnceOnGuiThread& operator=(const OnceOnGuiThread&) = delete;
    // The last holder may go on a worker thread, so the continuation is queued to the application
    // object and runs on that object's thread. After run() done_ is empty and nothing is queued;
    // without an application object it is dropped.
    ~OnceOnGuiThread() {
        QCoreApplication* application = QCoreApplication::instance();
        if (done_ && application != nullptr) {
            QMetaObject::invokeMethod(application, std::move(done_), Qt::QueuedConnection);
        }
    }
    void run() {
        // done_ is emptied before the call, so a second run(), even from inside the continuation,
        // finds nothing to do.
        if (std::function<void()> done = std::exchange(done_, nullptr)) done();
    }

private:
    std::function<void()> done_;
};

// False when there is no application object, so openDisplaySourceNow then refuses to open.
bool isGuiThreadNow() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

}  // namespace

// Turns the view state into a load request, made afresh on each call so that it reflects the
// current fields. The database path is set for three kinds of source only; otherwise it stays
// empty, which callers read as having no database.
KLayoutDisplaySourceRequest ShapeDrawDialog::buildDisplaySourceRequest() const {
    KLayoutDisplaySourceRequest request;
    request.sourceKind = viewState_.sourceKind;
    request.sourcePath = viewState_.sourcePath;
    request.cellName = viewState_.sourceCellName;
    request.tableName = viewState_.sourceTableName;
    request.layer = viewState_.layer;
    request.coordinateUnitPm = viewState_.coordinateUnitPm;
    request.allowIdentityWait = publicationPending_;
    // openDisplaySourceNow turns this on in its own copy of the request; the other users leave it
    // off.
    request.retainSourceLease = false;
    const QString kind = viewState_.sourceKind.trimmed();
    // For these kinds the source file is itself the database.
    if (kind == QLatin1String("cut_result") || kind == QLatin1String("db")) {
        request.databasePath = viewState_.sourcePath;
    } else if (isGdsSource_ && kind == QLatin1String("gds") && databaseNameSafe(databaseName_)) {
        // A database name of "chip1" gives the file "chip1.db" in the data root's "db" folder,
        // while sourcePath keeps its own value.
        request.databasePath =
            QString::fromStdString(dataFilePath("db", qstringToUtf8String(databaseName_) + ".db"));
    }
    return request;
}

// Taken from the full request, so that searches read the very database an open would.
QString ShapeDrawDialog::displayDatabasePath() const { return buildDisplaySourceRequest().databasePath; }

// Sources other than "sidecar" are not compared and count as current. For a sidecar the signature
// is computed again on each call, and one that was never recorded counts as out of date.
bool ShapeDrawDialog::appliedSourceSignatureCurrent() const {
    if (viewState_.sourceKind.trimmed() != QLatin1String("sidecar")) return true;
    return !sourceSignature_.isEmpty() && sourceSignature_ == buildDisplaySourceSignature(buildDisplaySourceRequest());
}

// True means the open was refused and the failure already reported, so the caller just returns.
bool ShapeDrawDialog::refuseUnsafeDatabaseName() {
    if (!isGdsSource_ || viewState_.sourceKind.trimmed() != QLatin1String("gds") || databaseNameSafe(databaseName_)) {
        return false;
    }
    failOpen(QStringLiteral("加载失败：检查数据源：数据库名称无效。"));
    return true;
}

void ShapeDrawDialog::failOpen(const QString& reason) {
    // An open of a published preview that cannot finish leaves the preview
    // as it was: its layout stays, unselectable as before.
    if (adoptingNativeLayout_) {
        // Cleared, and the preview put back, before the signal goes out, so its receivers find the
        // tab in its final state.
        adoptingNativeLayout_ = false;
        if (host_) host_->returnToNativePreview();
    }
    emit persistentOpenFailed(reason);
}

// Opens the stored form of a layout that is now shown as a native preview. It does nothing unless
// the host is in that mode on a "gds" tab; failOpen undoes the adopting flag if the open fails.
void ShapeDrawDialog::openPublishedNativeLayout() {
    if (canvasMode_ != 0 || !host_ || !host_->isPreparedNativeMode() || !isGdsSource_) return;
    adoptingNativeLayout_ = true;
    adoptedShownLayoutSerial_ = host_->currentShownLayoutSerial();
    if (!selectionAside_.empty()) {
        // Once, when this open is ready; an open that fails keeps nothing.
        auto ready = std::make_shared<QMetaObject::Connection>();
        auto failed = std::make_shared<QMetaObject::Connection>();
        const auto done = [ready, failed] {
            QObject::disconnect(*ready);
            QObject::disconnect(*failed);
        };
        *ready = connect(this, &ShapeDrawDialog::persistentOpenReady, this, [this, done] {
            // Disconnected first, so that a later open of this tab does not reach this handler
            // again.
            done();
            restoreSelectionAside();
        });
        *failed = connect(this, &ShapeDrawDialog::persistentOpenFailed, this, [this, done] {
            done();
            selectionAside_.clear();
        });
    }
    // Started after the handlers are connected: a refused open emits its failure before this call
    // returns.
    startPersistentOpen(nullptr);
}

// Goes back from the preview to the layout opened earlier. The selection put aside is restored
// only when the host has left native mode and its view identities check out; otherwise it is
// discarded, since its ids could name other shapes.
bool ShapeDrawDialog::resumeOpenedLayout() {
    nativePreview_ = false;
    // Nothing rebinds the document: the file may have changed since it was
    // read, and the layout read then is the one shown again. The view's
    // identities are proven again all the same.
    const bool aligned = canvasMode_ == 0 && host_ && !host_->isPreparedNativeMode() && host_->verifyViewIdentity();
    if (host_) host_->refreshOverlay();
    emit displayDocumentChanged();
    updateEditButtons();
    if (aligned) {
        restoreSelectionAside();
    } else {
        selectionAside_.clear();
    }
    return aligned;
}

// Opens the source and calls done once on every path, including each refusal. With a coordinator
// the call returns before the layout is applied, so work that needs the result belongs in done.
void ShapeDrawDialog::openDisplaySourceNow(ProgressCallbackPercents* progress, std::function<void()> done) {
    auto ended = [&done] {
        if (done) done();
    };
    if (!sourceUnavailableMessage_.isEmpty()) {
        failOpen(sourceUnavailableMessage_);
        return ended();
    }
    if (canvasMode_ != 0) return ended();
    if (!isGuiThreadNow()) {
        failOpen(QStringLiteral("加载失败：准备显示：必须在 GUI 线程打开画布。"));
        return ended();
    }
    if (host_ && host_->isPreparedNativeMode()) {
        failOpen(QStringLiteral("加载失败：准备显示：当前原生预览会话不允许重复加载文件。"));
        return ended();
    }
    if (refuseUnsafeDatabaseName()) return ended();
    KLayoutDisplaySourceRequest request = buildDisplaySourceRequest();
    request.retainSourceLease = true;
    if (coordinator_ == nullptr) {
        // Without a coordinator the read, build and apply all run here, and done follows before
        // the call returns.
        applyDisplaySourceResult(buildKLayoutDisplaySource(request), 0, nullptr);
        if (progress != nullptr) progress->percent(100.0);
        return ended();
    }
    // The read and the layout build are the asynchronous open's, on the same
    // pool; only the apply runs here, as the synchronous open ran it.
    const QPointer<ShapeDrawDialog> guard(this);
    // std::function needs a copyable callable and OnceOnGuiThread cannot be copied, so the
    // callback shares it through a pointer. From here on done is empty and ended() must not be
    // used.
    auto once = std::make_shared<OnceOnGuiThread>(std::move(done));
    coordinator_->start(
        request,
        [guard, progress, once](std::uint64_t generation, KLayoutDisplaySourceResult result) {
            // When the tab is gone the result is dropped and progress is left alone, but the
            // continuation still runs.
            if (guard) {
                guard->applyDisplaySourceResult(std::move(result), generation, nullptr);
                if (progress != nullptr) progress->percent(100.0);
            }
            once->run();
        },
        {});
}

// Starts the asynchronous open and returns. The result passes through
// verifySourceSignatureBeforeApply, which applies it or reports a failure.
void ShapeDrawDialog::startPersistentOpen(ProgressCallbackPercents* progress) {
    if (!sourceUnavailableMessage_.isEmpty()) {
        failOpen(sourceUnavailableMessage_);
        return;
    }
    if (refuseUnsafeDatabaseName()) return;
    // Readiness and progress of the previous open are cleared before the new one can report
    // anything.
    openReadiness_ = PersistentOpenReadiness{};
    openProgressAccumulator_.reset();
    if (coordinator_ == nullptr) return;

    const KLayoutDisplaySourceRequest request = buildDisplaySourceRequest();
    if (isGdsSource_ && !request.databasePath.isEmpty()) {
        // The open does not write the file: the keys a click on the layout
        // is looked up by are read alongside it, in the cycles it leaves.
        ShapeSourceKeyStore::instance().request(request.databasePath, ShapeSourceKeyStore::Urgency::Background);
    }
    // Taken from the request that is started, so the check on arrival compares against what was
    // really asked for.
    const QString signature = buildDisplaySourceSignature(request);
    const QPointer<ShapeDrawDialog> guard(this);
    auto onResult = [guard, progress, signature](std::uint64_t generation, KLayoutDisplaySourceResult result) {
        if (guard) guard->verifySourceSignatureBeforeApply(generation, std::move(result), progress, signature);
    };
    auto onProgress = [guard](std::uint64_t generation, PersistentOpenProgressSnapshot snapshot) {
        if (guard) guard->publishOpenProgress(generation, snapshot);
    };
    const std::uint64_t generation = coordinator_->start(request, std::move(onResult), std::move(onProgress));
    // Reported right away, under the generation just started, so that this kind shows its first
    // stage without waiting for the coordinator's callback.
    if (request.sourceKind.trimmed() == QLatin1String("cut_result")) {
        publishOpenProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::ReadingCells));
    }
}

// A sidecar result is applied only if it was built for the expected signature and the source still
// gives that signature now; the second test catches a source that changed during the read. Other
// kinds go straight to the apply.
void ShapeDrawDialog::verifySourceSignatureBeforeApply(std::uint64_t generation, KLayoutDisplaySourceResult result,
                                                       ProgressCallbackPercents* progress,
                                                       const QString& expectedSignature) {
    if (viewState_.sourceKind.trimmed() == QLatin1String("sidecar")) {
        const QString fresh = buildDisplaySourceSignature(buildDisplaySourceRequest());
        if (result.requestSignature != expectedSignature || fresh != expectedSignature) {
            failOpen(QStringLiteral("stale source signature rejected before GUI apply"));
            return;
        }
    }
    std::function<void()> afterReady;
    // The final percentage is handed on as a continuation of the apply, where openDisplaySourceNow
    // reports it as soon as the apply returns.
    if (progress != nullptr) afterReady = [progress] { progress->percent(100.0); };
    applyDisplaySourceResult(std::move(result), generation, nullptr, true, std::move(afterReady));
}

// Wraps an already loaded EDB document as a successful result, so that it takes the same apply
// path as a file read by the tab.
void ShapeDrawDialog::openEdbViewerResult(EdbViewerLoadResult loaded) {
    if (!loaded.document) {
        failOpen(QStringLiteral("加载失败：读取数据：%1").arg(loaded.error));
        return;
    }
    edbViewerDocument_ = loaded.document;
    KLayoutDisplaySourceResult result;
    result.ok = true;
    result.status = 0;
    result.sourcePath = QString::fromStdString(edbViewerDocument_->path);
    result.sourceKind = QStringLiteral("edb");
    // The top cell name is read before the next line moves the document away.
    result.cellName = QString::fromStdString(loaded.displayDocument.topCellName());
    result.document = std::move(loaded.displayDocument);
    result.prepareNativeDisplay = true;
    result.dbuPm = edbViewerDocument_->displayGrid;
    result.requestSignature = buildDisplaySourceSignature(buildDisplaySourceRequest());
    applyDisplaySourceResult(std::move(result), 0, std::move(loaded.preparedDisplay));
}

void ShapeDrawDialog::openPreparedPreview(const DisplayDocument& document,
                                          std::shared_ptr<KLayoutPreparedDisplay> prepared) {
    if (refuseUnsafeDatabaseName()) return;
    KLayoutDisplaySourceResult result;
    result.ok = true;
    result.status = 0;
    result.sourcePath = viewState_.sourcePath;
    result.cellName = QString::fromStdString(document.topCellName());
    result.document = document;
    result.prepareNativeDisplay = true;
    result.dbuPm = 1000;
    result.requestSignature = buildDisplaySourceSignature(buildDisplaySourceRequest());
    applyDisplaySourceResult(std::move(result), 0, std::move(prepared));
}

void ShapeDrawDialog::openDocumentPreview(const DisplayDocument& document) {
    if (canvasMode_ != 0) return;
    if (refuseUnsafeDatabaseName()) return;
    KLayoutDisplaySourceResult result;
    result.ok = true;
    result.status = 0;
    const QFileInfo info(viewState_.sourcePath);
    // canonicalFilePath() is empty for a file that does not exist; the absolute path then stands
    // in.
    result.sourcePath = info.canonicalFilePath();
    if (result.sourcePath.isEmpty()) result.sourcePath = info.absoluteFilePath();
    result.cellName = QString::fromStdString(document.topCellName());
    if (result.cellName.isEmpty()) result.cellName = viewState_.sourceCellName;
    result.document = document;
    // Applied under the current generation, where the two entries above pass 0.
    applyDisplaySourceResult(std::move(result), currentGeneration(), nullptr);
}
