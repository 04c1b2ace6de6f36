#include "tabs/ShapeDialogOpenCoordinator.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <utility>

#include "cutting/CuttingSource.h"
#include "db/TvDBUtils.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/Properties.h"
#include "platform/os/Process.h"
#include "tabs/DisplaySourceStrings.h"
#include "utils/BackgroundPool.h"
#include "utils/FreeInBackground.h"

namespace {

const char* const kCancelledText = "显示准备已取消。";
const char* const kUnknownWorkerFailure = "显示准备失败：未知后台异常。";
const char* const kTaskFailure = "显示准备失败：后台任务异常。";
const char* const kProjectionTaskFailure = "加载失败：业务数据读取异常，后台任务已结束。";
const char* const kIdentityWaitTimeout =
    "加载失败：等待数据库图形身份发布超时。请等待入库完成后重新打开，或重新导入原始 GDS。";
const char* const kIdentityWaitText = "正在等待入库完成并发布图形身份（最多 5 分钟，可关闭页面取消）";

KLayoutDisplaySourceResult failure(const QString& message) {
    KLayoutDisplaySourceResult result;
    result.ok = false;
    result.status = 4;
    result.message = message;
    return result;
}

void fail(KLayoutDisplaySourceResult& result, const QString& message) {
    result.ok = false;
    result.status = 4;
    result.message = message;
}

// The open's own flag first, so a replaced open stops even when the caller's
// function would not stop it.
std::function<bool()> flagOrOwn(std::shared_ptr<std::atomic<bool>> flag, std::function<bool()> own) {
    return [flag = std::move(flag), own = std::move(own)] {
        if (flag->load()) return true;
        return own ? own() : false;
    };
}

// The text of whatever was thrown, the way the worker reports it.
QString thrownText(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const tl::Exception& e) {
        return QString::fromStdString(e.msg());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString::fromUtf8(kUnknownWorkerFailure);
    }
}

}  // namespace

QString openStageText(std::int32_t stage) {
    switch (stage) {
        case 0: return QStringLiteral("正在检查数据源");
        case 1: return QStringLiteral("正在加载 GDS");
        case 2: return QStringLiteral("正在读取 Cell 和业务属性");
        case 3: return QStringLiteral("正在建立图形身份映射");
        case 4: return QStringLiteral("正在校验编辑与切割数据");
        case 5: return QStringLiteral("正在准备显示");
        default: return QString();
    }
}

PersistentOpenProgressSnapshot::PersistentOpenProgressSnapshot(PersistentOpenStage openStage)
    : stage(static_cast<std::int32_t>(openStage)), text(openStageText(static_cast<std::int32_t>(openStage))) {}

PersistentOpenProgressSnapshot::PersistentOpenProgressSnapshot(PersistentOpenStage openStage, std::uint64_t done,
                                                               std::uint64_t all)
    : stage(static_cast<std::int32_t>(openStage)),
      determinate(true),
      current(done),
      total(all),
      text(openStageText(static_cast<std::int32_t>(openStage))) {}

std::uint64_t PersistentOpenProgressSnapshot::percent() const {
    if (!determinate || total == 0) return 0;
    return current * 100u / total;
}

ShapeDialogOpenCoordinator::ShapeDialogOpenCoordinator(QObject* parent)
    : QObject(parent),
      builder_(buildKLayoutDisplaySource),
      cancelFlag_(std::make_shared<std::atomic<bool>>(false)),
      pool_(std::make_unique<QThreadPool>()),
      projection_(buildDisplaySourceBusinessProjection),
      prepare_(prepareKLayoutDisplay) {}

ShapeDialogOpenCoordinator::~ShapeDialogOpenCoordinator() {
    cancel();
    pool_->waitForDone(-1);
    // Results that finished but were never handed over would die with their
    // watchers, on this thread; they go to the pool like every stale result.
    for (QObject* child : children()) {
        // The projection's watchers are of the same kind.
        if (auto* watcher = dynamic_cast<PreparedWatcher*>(child)) releasePendingResult(watcher->future());
    }
    pool_->waitForDone(-1);
    pool_.reset();
    preparedState_.reset();
    cancelFlag_.reset();
    builder_ = nullptr;
}

bool isGdsImportDatabase(const QString& path) {
    ScopedSpatialiteDb db;
    return db.open(qstringToUtf8String(path), 1) && hasColumn(db.handle, "GDSShapeSources", "sourceShapeOrdinal");
}

std::uint64_t ShapeDialogOpenCoordinator::start(const KLayoutDisplaySourceRequest& request, ResultFunction onResult,
                                                ProgressSnapshotFunction onProgress) {
    cancel();
    // An open of a million shapes frees its scaffolding on its workers: the
    // heaps give it back instead of standing on it.
    tv::os::boundFreedHeapTops();
    const std::uint64_t generation = generation_;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    cancelFlag_ = flag;
    if (onProgress) onProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::CheckingSource));

    KLayoutDisplaySourceRequest copy = request;
    copy.retainSourceLease = true;
    copy.isCancelled = flagOrOwn(flag, request.isCancelled);
    const bool databaseBacked = request.sourceKind == QLatin1String("db") ||
                                request.sourceKind == QLatin1String("cut_result");
    const QPointer<ShapeDialogOpenCoordinator> self(this);
    if (onProgress) {
        // The quick check of a large database reads the whole file: the first
        // stage shows how far it got.
        copy.sourceCheckProgress = [self, generation, onProgress](std::int64_t current, std::int64_t total) {
            postProgress(self, generation, onProgress,
                         PersistentOpenProgressSnapshot(PersistentOpenStage::CheckingSource,
                                                        static_cast<std::uint64_t>(current),
                                                        static_cast<std::uint64_t>(total)));
        };
    }
    copy.progress = [self, generation, onProgress, own = request.progress, databaseBacked](std::int64_t current,
                                                                                           std::int64_t total) {
        if (own) own(current, total);
        if (!onProgress) return;
        PersistentOpenProgressSnapshot snapshot(PersistentOpenStage::ReadingCells, static_cast<std::uint64_t>(current),
                                                static_cast<std::uint64_t>(total));
        snapshot.text = (databaseBacked ? QStringLiteral("正在读取并构建 KLayout 图形：%1 / %2")
                                        : QStringLiteral("正在读取图形和业务属性：%1 / %2"))
                            .arg(current)
                            .arg(total);
        postProgress(self, generation, onProgress, std::move(snapshot));
    };

    // The repository must exist before any worker builds a layout with
    // properties, and it is created on the GUI thread.
    db::PropertiesRepository::instance();

    auto* watcher = new PreparedWatcher(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, generation, onResult] { onPreparedResultFinished(watcher, generation, onResult); });
    watcher->setFuture(QtConcurrent::run(
        pool_.get(), [hook = taskStartHook_, copy = std::move(copy), builder = builder_, prepare = prepare_, self,
                      generation, onProgress]() mutable {
            if (hook) hook();
            return preparedResultWorker(std::move(copy), builder, prepare, self, generation, onProgress);
        }));
    return generation;
}

void ShapeDialogOpenCoordinator::postProgress(QPointer<ShapeDialogOpenCoordinator> coordinator,
                                              std::uint64_t generation, ProgressSnapshotFunction onProgress,
                                              PersistentOpenProgressSnapshot snapshot) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(
        application,
        [coordinator = std::move(coordinator), generation, onProgress = std::move(onProgress),
         snapshot = std::move(snapshot)] {
            if (coordinator.isNull() || coordinator->generation_ != generation) return;
            onProgress(generation, snapshot);
        },
        Qt::QueuedConnection);
}

std::shared_ptr<ShapeDialogOpenCoordinator::PreparedResult> ShapeDialogOpenCoordinator::preparedResultWorker(
    KLayoutDisplaySourceRequest request, const Builder& builder, const PrepareDisplay& prepare,
    QPointer<ShapeDialogOpenCoordinator> coordinator, std::uint64_t generation,
    const ProgressSnapshotFunction& onProgress) {
    auto prepared = std::make_shared<PreparedResult>();
    KLayoutDisplaySourceResult& result = prepared->result;
    std::shared_ptr<KLayoutPreparedDisplay>& state = prepared->preparedState;
    const CancelFunction isCancelled = request.isCancelled;
    const auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };
    try {
        const QString kind = request.sourceKind.trimmed().toLower();
        const bool databaseBacked = kind == QLatin1String("db") || kind == QLatin1String("cut_result");
        QString visitorError;
        std::int64_t partCount = 0;
        if (databaseBacked) {
            // The table loader trims the cell and table names it reads, so
            // the build expects the same trimmed names.
            state = beginDbDisplayBuild(request.cellName.trimmed().toStdString(), request.layer,
                                        request.tableName.trimmed().toStdString(), kind.toStdString());
            // The native layout is built while the table is read, one shape
            // at a time, instead of a second pass over the document.
            request.shapeVisitor = [&state, &visitorError, &partCount, &cancelled, own = request.shapeVisitor](
                                       const DisplayShapeId& shape, const DisplayShapeGeometry& geometry) {
                if (cancelled()) return false;
                if (!state || !addDbShape(state, shape, geometry, visitorError)) return false;
                partCount += geometry.parts.empty() ? 1 : static_cast<std::int64_t>(geometry.parts.size());
                return own ? own(shape, geometry) : true;
            };
        }
        result = builder(request);
        result.shapePartCount = partCount;
        if (!visitorError.isEmpty()) result.message = visitorError;

        if (result.ok && result.prepareNativeDisplay) {
            ProgressFunction message;
            if (onProgress) {
                message = [coordinator, generation, onProgress](const QString& text) {
                    PersistentOpenProgressSnapshot snapshot(PersistentOpenStage::PreparingDisplay);
                    snapshot.text = text;
                    postProgress(coordinator, generation, onProgress, std::move(snapshot));
                };
            }
            if (databaseBacked) {
                if (state && !finishDbDisplayBuild(state, result.document, result.identityIndex, isCancelled, message,
                                                   result.message)) {
                    state.reset();
                }
            } else {
                state = prepare(result.document, result.dbuPm, result.identityIndex, isCancelled, message,
                                result.message);
            }
            if (!state) {
                result.ok = false;
                result.status = 4;
            }
        }
        // The tab checks a table's document before it shows it as ready; a
        // million shapes take a while, so the check is made here.
        if (result.ok && kind == QLatin1String("db") && !result.databasePath.isEmpty() && !cancelled()) {
            prepared->dataValid = isStatusOk(checkSidecarCuttingSource(result.document, CuttingSourceScope{},
                                                                       isGdsImportDatabase(result.databasePath)));
        }
        // The canvas starts its layer visibility from the document's pairs:
        // counted here, not by a walk of a million shapes on the GUI thread.
        // A prepared display counts them with its layout, and a projection
        // brings a document of its own.
        if (result.ok && !result.prepareNativeDisplay && !result.needsBusinessProjection && !cancelled()) {
            result.layerPairs = std::make_shared<const DocumentLayerPairs>(countDocumentLayerPairs(result.document));
        }
        if (cancelled()) {
            // A million shapes' builder takes most of a second to free: the
            // cancel is answered first and the builder freed on the background pool.
            if (state) {
                backgroundPool().start([built = std::move(state)]() mutable { built.reset(); });
            }
            fail(result, QString::fromUtf8(kCancelledText));
        }
    } catch (...) {
        fail(result, thrownText(std::current_exception()));
    }
    if (!result.ok) {
        // A failed open's layout dies here, on the pool thread.
        try {
            state.reset();
        } catch (...) {
            fail(result, thrownText(std::current_exception()));
        }
    }
    return prepared;
}

void ShapeDialogOpenCoordinator::onPreparedResultFinished(PreparedWatcher* watcher, std::uint64_t generation,
                                                          const ResultFunction& onResult) {
    std::shared_ptr<PreparedResult> prepared;
    try {
        // Taken out of the future, so the watcher's deletion on the GUI
        // thread does not hold the last reference.
        prepared = watcher->future().takeResult();
    } catch (...) {
        watcher->deleteLater();
        if (generation == generation_ && onResult) onResult(generation, failure(QString::fromUtf8(kTaskFailure)));
        return;
    }
    watcher->deleteLater();
    if (!prepared) return;
    if (generation != generation_) {
        releaseStale(std::move(prepared));
        return;
    }
    releaseOnPool(std::exchange(preparedState_, std::move(prepared->preparedState)));
    preparedDataValid_ = prepared->dataValid;
    // Moved, not copied: a document of a million shapes is no copy for the
    // GUI thread.
    if (onResult) onResult(generation, std::move(prepared->result));
}

void ShapeDialogOpenCoordinator::startDisplaySource(std::uint64_t generation, const KLayoutDisplaySourceRequest& request,
                                                    KLayoutDisplaySourceResult result, ResultFunction onResult,
                                                    ProgressSnapshotFunction onProgress) {
    attemptDisplaySource(generation, request, std::move(result), onResult, onProgress, identityWaitRetries_);
}

void ShapeDialogOpenCoordinator::attemptDisplaySource(std::uint64_t generation,
                                                      const KLayoutDisplaySourceRequest& request,
                                                      KLayoutDisplaySourceResult result, const ResultFunction& onResult,
                                                      const ProgressSnapshotFunction& onProgress, int remaining) {
    if (generation != generation_) return;
    KLayoutDisplaySourceRequest copy = request;
    copy.isCancelled = flagOrOwn(cancelFlag_, request.isCancelled);
    if (onProgress) {
        PersistentOpenProgressSnapshot snapshot(PersistentOpenStage::ReadingCells);
        if (result.awaitingIdentityPublication) snapshot.text = QString::fromUtf8(kIdentityWaitText);
        onProgress(generation, snapshot);
        // The projection reads every source row of the layout: the stage
        // shows how far it got.
        copy.progress = [self = QPointer<ShapeDialogOpenCoordinator>(this), generation, onProgress](
                            std::int64_t current, std::int64_t total) {
            postProgress(self, generation, onProgress,
                         PersistentOpenProgressSnapshot(PersistentOpenStage::ReadingCells,
                                                        static_cast<std::uint64_t>(current),
                                                        static_cast<std::uint64_t>(total)));
        };
    }
    auto* watcher = new PreparedWatcher(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, generation, request, remaining, onResult, onProgress] {
                onDisplaySourceFinished(watcher, generation, request, remaining, onResult, onProgress);
            });
    watcher->setFuture(QtConcurrent::run(
        pool_.get(), [projection = projection_, copy = std::move(copy), result = std::move(result)]() mutable {
            auto prepared = std::make_shared<PreparedResult>();
            prepared->result = projection(copy, std::move(result));
            // The projected document is shown over the layout already open,
            // whose doses are on the GDS scale: its data check is made here.
            KLayoutDisplaySourceResult& projected = prepared->result;
            if (projected.ok && !projected.databasePath.isEmpty() &&
                projected.sourceKind.trimmed() != QLatin1String("cut_result") &&
                !(copy.isCancelled && copy.isCancelled())) {
                prepared->dataValid =
                    isStatusOk(checkSidecarCuttingSource(projected.document, CuttingSourceScope{}, true));
            }
            if (projected.ok && !(copy.isCancelled && copy.isCancelled())) {
                projected.layerPairs =
                    std::make_shared<const DocumentLayerPairs>(countDocumentLayerPairs(projected.document));
            }
            return prepared;
        }));
}

void ShapeDialogOpenCoordinator::onDisplaySourceFinished(PreparedWatcher* watcher, std::uint64_t generation,
                                                         const KLayoutDisplaySourceRequest& request, int remaining,
                                                         const ResultFunction& onResult,
                                                         const ProgressSnapshotFunction& onProgress) {
    std::shared_ptr<PreparedResult> prepared;
    try {
        prepared = watcher->future().takeResult();
    } catch (...) {
        watcher->deleteLater();
        if (generation == generation_ && onResult) {
            onResult(generation, failure(QString::fromUtf8(kProjectionTaskFailure)));
        }
        return;
    }
    watcher->deleteLater();
    if (!prepared) return;
    if (generation != generation_) {
        releaseStale(std::move(prepared));
        return;
    }
    const std::shared_ptr<KLayoutDisplaySourceResult> answer(prepared, &prepared->result);
    if (answer->awaitingIdentityPublication && !answer->ok) {
        if (remaining > 0) {
            // The projection only works on an ok result.
            answer->ok = true;
            QTimer::singleShot(identityWaitStepMs_, this,
                               [this, generation, request, answer, onResult, onProgress, remaining] {
                                   attemptDisplaySource(generation, request, std::move(*answer), onResult, onProgress,
                                                        remaining - 1);
                               });
            return;
        }
        answer->awaitingIdentityPublication = false;
        fail(*answer, QString::fromUtf8(kIdentityWaitTimeout));
    }
    if (onProgress) onProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::ReadingCells, 1, 1));
    preparedDataValid_ = prepared->dataValid;
    if (onResult) onResult(generation, std::move(*answer));
}

void ShapeDialogOpenCoordinator::cancel() {
    cancelFlag_->store(true);
    ++generation_;
    if (preparedState_) releaseOnPool(std::move(preparedState_));
    preparedDataValid_.reset();
}

void ShapeDialogOpenCoordinator::cancelAndWait() {
    cancel();
    pool_->waitForDone(-1);
}

bool ShapeDialogOpenCoordinator::isBusy() const { return !pool_->waitForDone(0); }

std::uint64_t ShapeDialogOpenCoordinator::currentGeneration() const { return generation_; }

std::shared_ptr<KLayoutPreparedDisplay> ShapeDialogOpenCoordinator::takePreparedState(std::uint64_t generation) {
    if (generation != generation_) return {};
    return std::move(preparedState_);
}

std::optional<bool> ShapeDialogOpenCoordinator::takePreparedDataCheck(std::uint64_t generation) {
    if (generation != generation_) return std::nullopt;
    return std::exchange(preparedDataValid_, std::nullopt);
}

template <typename T>
void ShapeDialogOpenCoordinator::releasePendingResult(QFuture<std::shared_ptr<T>> future) {
    if (!future.isFinished() || !future.isValid() || future.resultCount() == 0) return;
    try {
        releaseStale(future.takeResult());
    } catch (...) {
        // A task that threw holds nothing to release.
    }
}

void ShapeDialogOpenCoordinator::releaseStale(std::shared_ptr<PreparedResult> prepared) {
    if (!prepared) return;
    // The document and index of a result never handed over are as large as
    // the layout: nobody who waits for this pool (the owner going), nor the
    // end of the process (退出 right after 取消打开), waits for their free.
    freeMemoryInBackground(std::exchange(prepared->result.document, DisplayDocument()));
    freeMemoryInBackground(std::move(prepared->result.identityIndex));
    releaseOnPool(std::move(prepared));
}

void ShapeDialogOpenCoordinator::releaseOnPool(std::shared_ptr<void> value) {
    if (!value) return;
    pool_->start([value = std::move(value)]() mutable { value.reset(); });
}

void ShapeDialogOpenCoordinator::setBuilderForTest(Builder builder) { builder_ = std::move(builder); }

void ShapeDialogOpenCoordinator::setBusinessProjectionForTest(BusinessProjection projection) {
    projection_ = std::move(projection);
}

void ShapeDialogOpenCoordinator::setPrepareDisplayForTest(PrepareDisplay prepare) { prepare_ = std::move(prepare); }

void ShapeDialogOpenCoordinator::setIdentityWaitForTest(int retries, int stepMs) {
    identityWaitRetries_ = retries;
    identityWaitStepMs_ = stepMs;
}

void ShapeDialogOpenCoordinator::setTaskStartHookForTest(std::function<void()> hook) {
    taskStartHook_ = std::move(hook);
}
