// Applying an open result to the persistent canvas, the tab's open progress
// and the first viewport.
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "canvas/KLayoutPreparedDisplay.h"
#include "cutting/CuttingSource.h"
#include "GDS/KLayoutStableSourceLease.h"
#include "tabs/DisplaySourceStrings.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"

namespace {

// An overflow needs both operands on the same side of zero, so the sign of delta alone tells which
// limit was passed: the lowest value plus -5 stays the lowest, the highest plus 5 stays the
// highest.
std::int64_t saturatingAdd(std::int64_t value, std::int64_t delta) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(value, delta, &sum)) {
        return delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// A thousandth of the extent, at least 1 pm; the extent in floating point
// so a box spanning the whole int64 range does not overflow.
std::int64_t firstViewportMargin(std::int64_t low, std::int64_t high) {
    // An extent of 2,500,000 pm gives 2500; one of 500 pm gives 0.5, truncated to 0, and the next
    // line raises it to 1.
    const double margin = std::trunc((static_cast<double>(high) - static_cast<double>(low)) / 1000.0);
    // The negated test sends zero and negative results to 1, so a box whose high edge lies below
    // its low edge still gets a positive margin.
    if (!(margin >= 1.0)) return 1;
    // Converting a double outside the int64 range is undefined, so the value is bounded before the
    // cast below.
    if (margin >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(margin);
}

}  // namespace

// Widens the box by its own margin on each axis. Left 0, bottom 0, right 2,000,000, top 500 has
// margins 2000 and 1 and becomes -2000, -1, 2,002,000, 501. Margins are never below 1, so a box of
// zero width or height comes out with a real extent, and negating a margin cannot overflow. Edges
// at the end of the range stay there instead of wrapping round.
CanvasPmBox ShapeDrawDialog::firstViewportTarget(const CanvasPmBox& box) {
    const std::int64_t marginX = firstViewportMargin(box.left, box.right);
    const std::int64_t marginY = firstViewportMargin(box.bottom, box.top);
    return {saturatingAdd(box.left, -marginX), saturatingAdd(box.bottom, -marginY), saturatingAdd(box.right, marginX),
            saturatingAdd(box.top, marginY)};
}

// For checks that fail once the canvas holds this open's layout: the layout is taken down first,
// then failOpen reports the reason.
void ShapeDrawDialog::shutdownHostAndFail(const QString& reason) {
    // A kept preview layout is not this open's to shut: failOpen gives it back.
    if (host_ && !adoptingNativeLayout_) host_->shutdown();
    failOpen(reason);
}

// Reports arrive both directly from the apply steps and through queued calls from workers, so one
// may come late. The generation test drops it before it can move the progress of a newer open.
void ShapeDrawDialog::publishOpenProgress(std::uint64_t generation, const PersistentOpenProgressSnapshot& snapshot) {
    if (coordinator_ == nullptr || generation != coordinator_->currentGeneration()) return;
    // An accumulator that has taken no value yet is started afresh under this generation; one with
    // a value is kept, so later snapshots are judged against what was already accepted.
    if (!openProgressAccumulator_ || !openProgressAccumulator_->hasValue) {
        openProgressAccumulator_ = OpenProgressAccumulator{};
        openProgressAccumulator_->generation = generation;
    }
    // A snapshot the accumulator refuses is not emitted, so listeners see accepted steps only.
    if (!openProgressAccumulator_->accept(generation, snapshot)) return;
    emit persistentOpenProgress(snapshot.text, static_cast<int>(snapshot.percent()), snapshot.determinate);
}

// Takes one of three routes to a layout on the canvas: installing a native display, keeping the
// layout already open, or loading (or adopting) a GDS file. All of them continue in
// applyAfterCanvasOpen, directly or, when the file is read on a worker, from its callback. An open
// with a pending business projection passes here twice: first for the file, then for the projected
// result. A generation of 0 stands for the coordinator's current one.
void ShapeDrawDialog::applyDisplaySourceResult(KLayoutDisplaySourceResult result, std::uint64_t generation,
                                               std::shared_ptr<KLayoutPreparedDisplay> prepared, bool proveOnWorker,
                                               std::function<void()> afterReady) {
    // Recorded now because prepared is moved away below; step 19 needs it to decide whether the
    // pool's check may be reused.
    const bool preparedByCaller = prepared != nullptr;
    // 1-3: the canvas and the result.
    if (canvasMode_ != 0 || !host_) {
        failOpen(QStringLiteral("加载失败：准备显示：KLayout 画布不可用。"));
        return;
    }
    if (host_->isPreparedNativeMode() && !adoptingNativeLayout_) {
        failOpen(QStringLiteral("加载失败：准备显示：当前原生预览会话拒绝文件打开。"));
        return;
    }
    if (!result.ok) {
        // The canvas can already be open here, as when the projection fails after its GDS file was
        // shown; that layout is taken down with the open.
        if (openReadiness_.canvasOpened && !adoptingNativeLayout_) host_->shutdown();
        if (coordinator_ != nullptr) coordinator_->cancel();
        // The prefix is added only where the message lacks it, so a reader's complete message is
        // not prefixed twice.
        failOpen(result.message.startsWith(QStringLiteral("加载失败："))
                     ? result.message
                     : QStringLiteral("加载失败：读取数据：%1").arg(result.message));
        return;
    }

    // 4-6.
    if (generation == 0 && coordinator_ != nullptr) generation = coordinator_->currentGeneration();
    // The check of step 19 that came with this result from the open's pool:
    // with a layout prepared there, or with a projection shown over the
    // layout already open. Taken at once, so no later result meets it.
    std::optional<bool> preparedDataValid;
    if (coordinator_ != nullptr) preparedDataValid = coordinator_->takePreparedDataCheck(generation);
    openReadiness_.resultReceived = true;
    // The file is shown first and its business data projected afterwards; applyAfterCanvasOpen
    // starts that second pass.
    const bool projectionPending = result.gdsFileDisplay && result.needsBusinessProjection;
    const bool nativeInstall = result.prepareNativeDisplay;
    // True for a database result that arrives over a canvas this open has already filled,
    // typically the second pass of a projection. The shown layout then stays and no file is read
    // again.
    const bool keepLayout =
        !result.databasePath.isEmpty() && openReadiness_.canvasOpened && !result.gdsFileDisplay && !nativeInstall;

    KLayoutGdsLoadRequest loadRequest;
    // The lease check in applyAfterCanvasOpen uses the same fallback from gdsPath to sourcePath;
    // the two must agree, or the lease would be compared with a file other than the one loaded.
    loadRequest.path = qstringToUtf8String(result.gdsPath.isEmpty() ? result.sourcePath : result.gdsPath);
    loadRequest.topCellName = qstringToUtf8String(result.cellName);
    loadRequest.sourceHash = result.sourceSha256;
    loadRequest.lease = result.sourceLease;
    loadRequest.expectedDbuPm = result.dbuPm;
    loadRequest.zoomFit = true;
    // Only the variable's presence counts: set to an empty value, it still turns the trace on.
    const bool timingTrace = qEnvironmentVariableIsSet("TARVELO_P5_OPEN_TIMING_TRACE");
    QElapsedTimer timer;
    // Measures the opening of the canvas on every route. The worker callback keeps a copy, so its
    // figure includes the wait for the file.
    timer.start();

    // 7: a prepared display must still answer the current open and request.
    if (nativeInstall) {
        publishOpenProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::PreparingDisplay));
        const bool current = coordinator_ != nullptr && generation == coordinator_->currentGeneration();
        // The signature is compared with one built from the tab's state at this moment, so a
        // source changed since the request is noticed. An empty signature never counts as an
        // answer.
        const bool answersRequest = !result.requestSignature.isEmpty() &&
                                    result.requestSignature == buildDisplaySourceSignature(buildDisplaySourceRequest());
        if (!current || !answersRequest) {
            // cancel takes no generation, so it is called only while this open is the current one;
            // otherwise it would reach the newer open.
            if (current) coordinator_->cancel();
            // The document may be large: it is freed away from the GUI thread.
            auto stale = std::make_shared<KLayoutDisplaySourceResult>(std::move(result));
            auto staleDisplay = std::move(prepared);
            // Both pointers are moved into the task, which leaves this function no reference of
            // its own; the resets then run on the pool's thread. The lambda is mutable because
            // resetting changes its captures.
            backgroundPool().start([stale = std::move(stale), staleDisplay = std::move(staleDisplay)]() mutable {
                stale.reset();
                staleDisplay.reset();
            });
            failOpen(QStringLiteral("加载失败：准备显示：打开请求或数据库身份已变化。"));
            return;
        }
    } else if (!keepLayout) {
        publishOpenProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::LoadingGds));
    }

    // Everything the later steps need is copied out here, since result is moved on and gone by the
    // time finishApplyAfterIdentities runs.
    ApplyAfterIdentities tail;
    tail.generation = generation;
    tail.databasePath = result.databasePath;
    tail.sourceKind = result.sourceKind;
    tail.nativeInstall = nativeInstall;
    tail.preparedByCaller = preparedByCaller;
    tail.keepLayout = keepLayout;
    tail.projectionPending = projectionPending;
    tail.preparedDataValid = preparedDataValid;
    tail.timingTrace = timingTrace;
    tail.proveOnWorker = proveOnWorker;
    tail.afterReady = std::move(afterReady);

    // 8-9: open the canvas.
    bool opened = keepLayout;
    // Filled only by a route that can fail. For a kept layout opened starts as true and neither
    // branch below runs, so the text stays empty.
    QString failure;
    if (nativeInstall) {
        // The caller's display comes first, then the one the coordinator holds for this
        // generation. With neither, the canvas is built from the document itself in the else
        // branch.
        std::shared_ptr<KLayoutPreparedDisplay> display = std::move(prepared);
        if (!display && coordinator_ != nullptr) display = coordinator_->takePreparedState(generation);
        QString error;
        bool reloadRequired = false;
        if (display) {
            opened = host_->installPreparedDisplay(display, &error, &reloadRequired);
            // A result that came without an identity index takes the one belonging to the
            // installed view, because bindDocument needs an index that matches what is shown.
            if (opened && !result.identityIndex) result.identityIndex = host_->installedIdentityIndexOfView();
        } else {
            std::shared_ptr<const KLayoutSourceIdentityIndex> index;
            // index is passed empty and filled by the call; it is taken over only on success.
            opened = host_->installDocument(result.document, result.dbuPm, index, &error, &reloadRequired);
            if (opened) result.identityIndex = index;
        }
        if (!opened) {
            if (isEdbSource()) {
                failure = error.isEmpty() ? tr("无法安装已准备的 EDB 图形。") : error;
            } else {
                // An error already worded for cut results is shown as it is; any other is replaced
                // by a general sentence.
                failure = error.startsWith(QStringLiteral("切割结果"))
                              ? error
                              : QStringLiteral("切割结果包含无法安全转换的图形或 Cell 层次。");
            }
        }
    } else if (!keepLayout) {
        // Adopting a shown preview reads through the direct call further down, even when the proof
        // is to run on a worker.
        if (proveOnWorker && !adoptingNativeLayout_) {
            // The file is read on a worker; the steps after the open wait
            // for it, unless another open started meanwhile.
            const QPointer<ShapeDrawDialog> guard(this);
            // Holds the result and the tail until the read ends. The callback moves them out, so
            // it can use them only once; generation was copied earlier and stays usable in the
            // lambdas.
            auto pending = std::make_shared<std::pair<KLayoutDisplaySourceResult, ApplyAfterIdentities>>(
                std::move(result), std::move(tail));
            // A file of tens of megabytes takes a second or more to read: the
            // stage shows how far the read got.
            loadRequest.readProgress = [guard, generation](std::uint64_t done, std::uint64_t total) {
                // The report is posted to the application object rather than to the dialog, which
                // may be destroyed while the file is read. The guard is tested only inside the
                // queued call, on the application object's thread.
                QCoreApplication* application = QCoreApplication::instance();
                if (application == nullptr) return;
                QMetaObject::invokeMethod(
                    application,
                    [guard, generation, done, total] {
                        if (guard) {
                            guard->publishOpenProgress(
                                generation, PersistentOpenProgressSnapshot(PersistentOpenStage::LoadingGds, done, total));
                        }
                    },
                    Qt::QueuedConnection);
            };
            // The second argument tells the host whether the load is still wanted: it turns false
            // once the dialog is gone or another generation is current.
            host_->startLoadGdsFile(
                loadRequest,
                [guard, generation] {
                    return guard && guard->coordinator_ != nullptr &&
                           guard->coordinator_->currentGeneration() == generation;
                },
                [guard, pending, timer](KLayoutGdsLoadResult loaded) {
                    // If the dialog was destroyed meanwhile, nothing is applied and the pending
                    // data is freed with the callback.
                    if (guard) {
                        guard->applyAfterCanvasOpen(std::move(pending->first), std::move(pending->second), loaded.ok,
                                                    loaded.message, timer.elapsed());
                    }
                });
            // result and tail have been moved into pending, so control must not reach the shared
            // call at the end.
            return;
        }
        // A published native preview already shows the file's layout.
        const KLayoutGdsLoadResult loaded = adoptingNativeLayout_
                                                ? host_->adoptShownLayoutAsSource(loadRequest, adoptedShownLayoutSerial_)
                                                : host_->loadGdsFile(loadRequest);
        opened = loaded.ok;
        failure = loaded.message;
    }
    applyAfterCanvasOpen(std::move(result), std::move(tail), opened, failure, timer.elapsed());
}

// Runs the checks in steps 11-15 before document_ is touched, so a refused open leaves the tab's
// previous document in place. After a worker read it runs well after the open began, which is why
// the generation, the file and the request are all tested again here.
void ShapeDrawDialog::applyAfterCanvasOpen(KLayoutDisplaySourceResult result, ApplyAfterIdentities tail, bool opened,
                                           const QString& failure, qint64 hostOpenMs) {
    const std::uint64_t generation = tail.generation;
    const bool nativeInstall = tail.nativeInstall;
    const bool projectionPending = tail.projectionPending;
    QElapsedTimer timer;
    timer.start();
    // No layout of this open is on the canvas in this case, so failOpen is called without shutting
    // the host down.
    if (!opened) {
        const QString stage = isEdbSource() ? tr("构建 EDB 画布")
                              : nativeInstall ? QStringLiteral("构建切割结果画布")
                                              : QStringLiteral("加载 GDS");
        failOpen(QStringLiteral("加载失败：%1：%2").arg(stage, failure));
        return;
    }
    openReadiness_.canvasOpened = true;
    // Nothing else marks a newly opened layout as the active document, and an
    // inactive host refuses selection and every viewport command.
    host_->setDocumentActive(true);

    // 11-15: the open is still current, the file unchanged, the request the same.
    if (coordinator_ == nullptr || generation != coordinator_->currentGeneration()) {
        shutdownHostAndFail(QStringLiteral("加载失败：准备显示：打开请求已被更新请求替代。"));
        return;
    }
    // A result without a lease has nothing to compare and passes.
    if (result.sourceLease && !result.sourceLease->refersTo(result.gdsPath.isEmpty() ? result.sourcePath : result.gdsPath)) {
        shutdownHostAndFail(QStringLiteral("加载失败：检查数据源：GDS 文件在加载期间发生变化。"));
        return;
    }
    if (projectionPending) {
        // keepLayout requires this flag to be false, so it is cleared before the result goes back
        // for its second pass. The return below leaves document_, the signature check and the
        // ready signal to that pass.
        result.gdsFileDisplay = false;
        const QPointer<ShapeDrawDialog> guard(this);
        coordinator_->startDisplaySource(
            generation, buildDisplaySourceRequest(), std::move(result),
            [guard, proveOnWorker = tail.proveOnWorker](std::uint64_t projected, KLayoutDisplaySourceResult next) {
                // No prepared display is handed over, so the second pass does not count as
                // prepared by the caller and can use the check made in the pool.
                if (guard) guard->applyDisplaySourceResult(std::move(next), projected, nullptr, proveOnWorker);
            },
            [guard](std::uint64_t projected, PersistentOpenProgressSnapshot snapshot) {
                if (guard) guard->publishOpenProgress(projected, snapshot);
            });
        return;
    }
    // Only database and sidecar sources must still match their request; a plain GDS file skips
    // this. A missing signature is treated as a changed source.
    if (!result.databasePath.isEmpty() || viewState_.sourceKind.trimmed() == QLatin1String("sidecar")) {
        const QString fresh = buildDisplaySourceSignature(buildDisplaySourceRequest());
        if (result.requestSignature.isEmpty() || result.requestSignature != fresh) {
            shutdownHostAndFail(QStringLiteral("加载失败：检查数据源：源文件或数据库身份已变化。"));
            return;
        }
    }
    // The layout came from a file and the document from the database, so their units must agree or
    // shapes would be mapped at the wrong scale. A native display is not compared.
    if (!nativeInstall && !result.databasePath.isEmpty() && !host_->layoutDbuMatches(result.dbuPm)) {
        shutdownHostAndFail(QStringLiteral("加载失败：GDS 数据库单位与发布记录不一致。"));
        return;
    }

    // 16: the document becomes the tab's.
    document_ = std::move(result.document);
    // From here result.document is moved from; all further steps read document_.
    openReadiness_.documentApplied = true;
    layoutId_ = result.sourceLayoutId;
    sourceSignature_ = result.requestSignature;
    // The hidden-shape state is dropped along with the old document, so its ids are not applied to
    // the new one.
    hiddenFirstDisplayId_ = 0;
    hiddenSignature_.clear();
    hiddenGeneration_ = 0;
    hiddenOccurrences_.reset();
    // restart returns the time so far and begins the next interval, so the figures follow one
    // another without overlap.
    const qint64 documentCopyMs = timer.restart();
    // The view state and the host get the address of the member itself, which stays the same when
    // a later open assigns a new document to it.
    viewState_.bindSourceAndClearSelection(&document_);
    const qint64 eventDocumentMs = timer.restart();

    // 17: identities.
    publishOpenProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::MappingIdentities, 0, 1));
    tail.hostOpenMs = hostOpenMs;
    tail.documentCopyMs = documentCopyMs;
    tail.eventDocumentMs = eventDocumentMs;
    if (result.layerPairs) host_->offerLayerPairs(std::move(result.layerPairs));
    // Both ways of binding lead to finishApplyAfterIdentities: directly here, or from the callback
    // once the worker's proof has ended.
    if (!tail.proveOnWorker) {
        host_->bindDocument(&document_, result.identityIndex, true);
        finishApplyAfterIdentities(std::move(tail), false);
        return;
    }
    // The proof reads the whole layout; the steps after it wait for it.
    const QPointer<ShapeDrawDialog> guard(this);
    auto pending = std::make_shared<ApplyAfterIdentities>(std::move(tail));
    // The callback's first flag is left unused, since the outcome is read from
    // checkSelectionAvailable in finishApplyAfterIdentities; only superseded is passed on.
    host_->startBindDocument(
        &document_, result.identityIndex, true,
        [guard, pending](bool, bool superseded) {
            if (guard) guard->finishApplyAfterIdentities(std::move(*pending), superseded);
        },
        [guard, generation](std::uint64_t proven, std::uint64_t total) {
            if (guard) {
                guard->publishOpenProgress(
                    generation, PersistentOpenProgressSnapshot(PersistentOpenStage::MappingIdentities, proven, total));
            }
        });
}

// Carries out steps 18-22. Each stage sets its openReadiness_ flag before the next begins, and a
// failure returns at once, so the document and ready signals are sent only after all the checks
// have passed.
void ShapeDrawDialog::finishApplyAfterIdentities(ApplyAfterIdentities tail, bool superseded) {
    const std::uint64_t generation = tail.generation;
    // Another open started while the proof ran: its own apply goes on.
    if (!host_ || coordinator_ == nullptr || generation != coordinator_->currentGeneration()) return;
    // The document bound for this open was replaced meanwhile: the checks
    // below read the one the tab now shows, not the pool's check of the old.
    if (superseded) tail.preparedDataValid.reset();
    const bool nativeInstall = tail.nativeInstall;
    const bool keepLayout = tail.keepLayout;
    const bool timingTrace = tail.timingTrace;
    QElapsedTimer timer;
    timer.start();
    // This is where a failed binding shows: without selection the shapes cannot be traced to their
    // records, and the open ends.
    openReadiness_.selectionAvailable = host_->checkSelectionAvailable().ok;
    publishOpenProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::MappingIdentities, 1, 1));
    if (!openReadiness_.selectionAvailable) {
        shutdownHostAndFail(QStringLiteral("加载失败：建立图形身份映射：原生对象与数据库来源不一致。"));
        return;
    }

    // 18: layer styles.
    const qint64 bindDocumentMs = timer.restart();
    // Styles are restored only for this layer type. For any other there is nothing to apply, and
    // the stage still counts as done.
    if (layers_.desc.mType == 0) {
        std::vector<LayerDesc> descs;
        layers_.desc.layerDescs(descs);
        for (const LayerDesc& desc : descs) {
            // Only the three colour channels come from the description; alpha is fixed at opaque.
            const QColor colour = QColor::fromRgbF(static_cast<float>(desc.color.red), static_cast<float>(desc.color.green),
                                                   static_cast<float>(desc.color.blue), 1.0F);
            const CanvasCommandResult styled =
                host_->setLayerStyle(static_cast<std::uint8_t>(desc.layer), desc.state, colour);
            if (!styled.ok) {
                failOpen(QStringLiteral("加载失败：恢复图层状态：%1").arg(styled.message));
                return;
            }
        }
    }
    openReadiness_.layerStylesRestored = true;

    // 19: edit and cutting data.
    publishOpenProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::ValidatingData, 0, 1));
    bool validated = host_->checkSelectionAvailable().ok;
    // Without a database there is no edit or cutting data, so the selection check alone decides.
    if (validated && !tail.databasePath.isEmpty()) {
        if (tail.sourceKind != QLatin1String("cut_result")) {
            // The pool's check holds for a native display that the open prepared itself and for a
            // projection over a kept layout. If the caller supplied the display, checkFits is
            // false and document_ is checked here instead.
            const bool checkFits = (nativeInstall && !tail.preparedByCaller) || keepLayout;
            std::optional<bool> checked = checkFits ? tail.preparedDataValid : std::nullopt;
            // Empty when the check does not fit, when none came with the result, or when it was
            // reset above because the binding was superseded.
            if (!checked) {
                const bool gdsDoseScale = keepLayout || isGdsImportDatabase(tail.databasePath);
                checked = isStatusOk(checkSidecarCuttingSource(document_, CuttingSourceScope{}, gdsDoseScale));
            }
            validated = *checked;
        }
        // Applies to cut results as well, though they skip the sidecar check: a document with any
        // edit state other than None is refused.
        validated = validated && document_.editState() == DocumentEditState::None;
    }
    openReadiness_.dataValidated = validated;
    if (!validated) {
        shutdownHostAndFail(QStringLiteral("加载失败：校验编辑与切割数据：业务映射不完整或状态不同步。"));
        return;
    }

    // 20-21.
    publishOpenProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::ValidatingData, 1, 1));
    publishOpenProgress(generation, PersistentOpenProgressSnapshot(PersistentOpenStage::PreparingDisplay));
    const qint64 restoreLayerStylesMs = timer.restart();
    if (adoptingNativeLayout_) {
        // The preview is now the opened layout: the Cell panel reads its
        // document as after an open from the list.
        adoptingNativeLayout_ = false;
        nativePreview_ = false;
    }
    // Sent after the preview flags are cleared, so directly connected receivers already see the
    // tab as a normal open.
    emit displayDocumentChanged();
    emitPersistentOpenReadyIfComplete();
    const qint64 emitDocumentChangedMs = timer.elapsed();
    if (timingTrace) {
        std::fprintf(stderr,
                     "P5_OPEN_TIMING apply_host_open_ms=%lld apply_document_copy_ms=%lld apply_event_document_ms=%lld "
                     "apply_bind_document_ms=%lld apply_restore_layer_styles_ms=%lld "
                     "apply_emit_document_changed_ms=%lld\n",
                     static_cast<long long>(tail.hostOpenMs), static_cast<long long>(tail.documentCopyMs),
                     static_cast<long long>(tail.eventDocumentMs), static_cast<long long>(bindDocumentMs),
                     static_cast<long long>(restoreLayerStylesMs), static_cast<long long>(emitDocumentChangedMs));
        std::fflush(stderr);
    }

    // Runs only if the ready signal was really emitted, not merely because this point was reached.
    if (tail.afterReady && openReadiness_.readyEmitted) tail.afterReady();

    // 22: the first viewport, after this operation returned.
    if (!host_) return;
    // The box is read now and captured by value, so the queued call works from the view as it was
    // when the open finished.
    const CanvasPmBox box = host_->viewBoxPm();
    const QPointer<ShapeDrawDialog> guard(this);
    QMetaObject::invokeMethod(
        this, [guard, box] { if (guard) guard->runFirstViewport(box); }, Qt::QueuedConnection);
}

// Runs in a later turn of the event loop, so the host is tested again. A refused zoom fails the
// open even though it was already applied; an accepted one queues the repaint for yet another
// turn.
void ShapeDrawDialog::runFirstViewport(const CanvasPmBox& box) {
    if (!host_) return;
    if (!host_->zoomToBoxPm(firstViewportTarget(box))) {
        failOpen(QStringLiteral("加载失败：准备显示：画布拒绝首次视口。"));
        return;
    }
    const QPointer<ShapeDrawDialog> guard(this);
    QMetaObject::invokeMethod(
        this, [guard] { if (guard) guard->repaintAfterFirstViewport(); }, Qt::QueuedConnection);
}

// The host proves the frame through the update request of the window that
// paints it: a request of our own would only be one too many in its chain.
void ShapeDrawDialog::repaintAfterFirstViewport() {
    if (!host_) return;
    // sendEvent delivers before it returns and takes no ownership, so the event can live on the
    // stack. The layout is thus settled before update schedules the paint.
    QEvent layoutRequest(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(host_.get(), &layoutRequest);
    host_->update();
}
