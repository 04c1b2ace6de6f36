// GDS files read straight into the view, the binding of the tab's document
// and the proof that the shown shapes are the document's.
//
// loadGdsFile checks the file's identity (the lease) before and after the
// load and its database unit against the publication; a load always adds a
// cellview. bindDocument decides how identities are proven: by display id or
// observed occurrence (validateCellViewIdentity), through the index alone
// when the caller validated it already, or, for a document whose shapes have
// no geometry yet over a natively loaded file, through a catalog built from
// the file's own records (rebuildNativeSourceAlignment).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QFileInfo>
#include <QThreadPool>
#include <QString>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "GDS/KLayoutStableSourceLease.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/NativeSourceAlignment.h"
#include "display/KLayoutDisplaySource.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Reader.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/BackgroundPool.h"

namespace {

// Largest 32-bit signed value, handed to set_max_hier_levels so that no depth of nested cells is
// cut from the drawing.
constexpr int kAllLevels = 2147483647;

// Only the presence of the variable counts: set to 0 or left empty it still turns the timing lines
// on.
bool openTimingTrace() { return qEnvironmentVariableIsSet("TARVELO_P5_OPEN_TIMING_TRACE"); }

// llround(dbu * 1e6), or nothing when that is not an int64.
std::optional<std::int64_t> dbuPmOf(double dbu) {
    // KLayout gives the database unit in microns and one micron is 1e6 pm, so 0.001 becomes 1000
    // and 0.0005 becomes 500. Rounding absorbs the binary error of such fractions, which lets
    // callers compare units exactly as integers.
    const double pm = dbu * 1e6;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // 2^63 itself is one past the largest int64, hence >= on the upper side; llround of a value
    // outside the range, or of a NaN, would have no defined result.
    if (!std::isfinite(pm) || pm <= -kTwoTo63 || pm >= kTwoTo63) return std::nullopt;
    return std::llround(pm);
}

// The active cellview when it is valid and shows a cell, else null.
const lay::CellView* activeCellView(const lay::LayoutViewBase& view) {
    // The index is negative when nothing is active, so it is tested before the cast to unsigned.
    // The result points into the view: fetch it again after a cellview was added or erased.
    const int active = view.active_cellview_index();
    if (active < 0 || static_cast<unsigned>(active) >= view.cellviews()) return nullptr;
    const lay::CellView& cv = view.cellview(static_cast<unsigned>(active));
    return cv.is_valid() && cv.cell() ? &cv : nullptr;
}

// Builds the failure answer; loadSerial is the counter as it stands when the failure is reported,
// which after a failed check in finishGdsLoad is already the raised one.
KLayoutGdsLoadResult failedLoad(int code, const QString& message, std::uint64_t loadSerial) {
    KLayoutGdsLoadResult result;
    result.ok = false;
    result.code = code;
    result.message = message;
    result.loadSerial = loadSerial;
    return result;
}

// The refusals a load and an adoption share, in order: a load off the GUI
// thread, a stopped canvas, no path, no file, a file whose identity changed
// since the request was made. Nothing when the request may go on.
std::optional<KLayoutGdsLoadResult> refuseLoadRequest(const KLayoutGdsLoadRequest& request, bool guiThread,
                                                      bool stopped, std::uint64_t loadSerial) {
    KLayoutGdsLoadResult result;
    // Codes used by the loads: 1 wrong thread, 2 empty path, 3 no such file, 4 identity, unit or
    // read failure, 5 top cell missing, 6 canvas stopped.
    const auto fail = [&](int code, const QString& message) { return failedLoad(code, message, loadSerial); };
    if (!guiThread) {
        result.code = 1;
        result.message = QStringLiteral("加载 GDS 必须在 GUI 线程执行。");
        return result;
    }
    if (stopped) return fail(6, QStringLiteral("KLayout 画布已停止，无法加载 GDS。"));
    if (request.path.empty()) return fail(2, QStringLiteral("GDS 文件路径为空。"));
    const QFileInfo info(QString::fromUtf8(request.path.data(), static_cast<qsizetype>(request.path.size())));
    if (!info.isFile()) {
        return fail(3, QStringLiteral("GDS 文件不存在或无法读取：%1").arg(info.absoluteFilePath()));
    }
    // The lease is optional; a request without one, such as that of reloadSourceKeepingView, skips
    // the identity check.
    if (request.lease && !request.lease->refersTo(info.absoluteFilePath())) {
        return fail(4, QStringLiteral("GDS 文件身份在加载前发生变化，请重新打开。"));
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Guards workerStartHook, which pool threads read while another thread may replace it.
std::mutex workerStartHookMutex;
std::function<void(const char*)> workerStartHook;

}  // namespace

// Called at the start of a worker job with the stage "load" or "proof". The hook is copied under
// the lock and run outside it, so a hook that blocks, or that installs another hook, does not hold
// up or deadlock other users of the mutex.
void KLayoutPersistentCanvasHost::runWorkerStartHook(const char* stage) {
    std::function<void(const char*)> hook;
    {
        const std::lock_guard<std::mutex> lock(workerStartHookMutex);
        hook = workerStartHook;
    }
    if (hook) hook(stage);
}

// An empty function removes the hook. A worker that copied the former hook just before may still
// run it.
void KLayoutPersistentCanvasHost::setWorkerStartHookForTest(std::function<void(const char* stage)> hook) {
    const std::lock_guard<std::mutex> lock(workerStartHookMutex);
    workerStartHook = std::move(hook);
}

// Loads on the calling thread: with a null read, finishGdsLoad lets the view read the file itself.
// A refused request returns before the pending worker load is touched, so that one goes on.
KLayoutGdsLoadResult KLayoutPersistentCanvasHost::loadGdsFile(const KLayoutGdsLoadRequest& request) {
    if (auto refused = refuseLoadRequest(request, isGuiThread(), stopped, loadSerial)) return *refused;
    // A synchronous load changes the view: a pending worker's read is stale.
    pendingLoadTicket = 0;
    stopPendingLoad();
    return finishGdsLoad(request, nullptr);
}

// Only raises the flag the worker's reader polls; it does not wait for the worker, which holds its
// own reference to the flag. What keeps a late result out is pendingLoadTicket, which the callers
// change themselves.
void KLayoutPersistentCanvasHost::stopPendingLoad() {
    if (pendingLoadStop) pendingLoadStop->store(true);
    pendingLoadStop.reset();
}

// Reads and hashes the file on a pool thread, then installs the layout on the GUI thread. A
// refusal reaches done before this returns, other answers come later through the event loop. A
// load that was replaced, or that stillWanted turns down, ends without a call to done.
void KLayoutPersistentCanvasHost::startLoadGdsFile(const KLayoutGdsLoadRequest& request,
                                                   std::function<bool()> stillWanted, LoadDone done) {
    if (auto refused = refuseLoadRequest(request, isGuiThread(), stopped, loadSerial)) return done(*refused);
    // Each load gets its own number and pendingLoadTicket names the one whose result may be taken;
    // 0 means none. If load 7 is still reading when load 8 starts, the result of 7 finds 8 there
    // and is dropped.
    const std::uint64_t ticket = ++loadTicketCounter;
    pendingLoadTicket = ticket;
    stopPendingLoad();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    pendingLoadStop = stop;
    auto read = std::make_shared<ReadGdsLayout>();
    // The host can be destroyed while the file is read. The worker only carries this guard along;
    // it is looked into on the GUI thread.
    const QPointer<KLayoutPersistentCanvasHost> guard(this);
    db::Manager* layoutManager = manager.get();
    backgroundPool().start([read, request, guard, ticket, layoutManager, stop, stillWanted = std::move(stillWanted),
                                          done = std::move(done)] {
        runWorkerStartHook("load");
        QElapsedTimer stopwatch;
        stopwatch.start();
        try {
            read->layout = std::make_unique<db::Layout>(layoutManager);
            tl::InputStream stream(request.path);
            db::Reader reader(stream);
            if (request.readProgress) reader.setProgress(request.readProgress);
            reader.setStop([stop] { return stop->load(); });
            reader.read(*read->layout);
            // Hashing goes through the file as well, so it is done here rather than on the GUI
            // thread, and skipped when the caller supplies the hash.
            read->hash = request.sourceHash.isEmpty() ? sourceFileSha256(request.path) : request.sourceHash;
        } catch (...) {
            // Kept for finishGdsLoad, which rethrows it on the GUI thread, so a failed worker read
            // ends in the same handlers and messages as a failed synchronous one.
            read->failure = std::current_exception();
        }
        read->readMs = stopwatch.elapsed();
        // Posted to the application object and not to the host, because the host may be gone by
        // now; the guard inside decides whether anyone is left to take the layout.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [read, request, guard, ticket, stillWanted, done]() mutable {
                KLayoutPersistentCanvasHost* host = guard.data();
                if (host != nullptr && !host->stopped && host->pendingLoadTicket == ticket &&
                    (!stillWanted || stillWanted())) {
                    // Cleared before done runs, so that a load started from within done keeps its
                    // own ticket and stop flag.
                    host->pendingLoadTicket = 0;
                    host->pendingLoadStop.reset();
                    // The file may have gone or changed while it was read.
                    if (auto refused = refuseLoadRequest(request, true, false, host->loadSerial)) {
                        done(*refused);
                    } else {
                        done(host->finishGdsLoad(request, read.get()));
                    }
                }
                // A layout not taken is freed away from the GUI thread.
                backgroundPool().start([read = std::move(read)]() mutable { read.reset(); });
            },
            Qt::QueuedConnection);
    });
}

// Second half of both kinds of load, on the GUI thread: put the layout into the view, check unit
// and top cell, show it, then record it as the source and verify its identity. A failure after the
// layout was added does not take the cellview out again.
KLayoutGdsLoadResult KLayoutPersistentCanvasHost::finishGdsLoad(const KLayoutGdsLoadRequest& request,
                                                                ReadGdsLayout* read) {
    KLayoutGdsLoadResult result;
    const auto fail = [this](int code, const QString& message) { return failedLoad(code, message, loadSerial); };
    const QFileInfo info(QString::fromUtf8(request.path.data(), static_cast<qsizetype>(request.path.size())));
    const QString absolutePath = info.absoluteFilePath();

    const bool trace = openTimingTrace();
    QElapsedTimer step;
    QElapsedTimer total;
    step.start();
    total.start();
    const auto lap = [&step] {
        const qint64 ms = step.elapsed();
        step.restart();
        return static_cast<long long>(ms);
    };

    try {
        lay::LayoutViewBase* v = view();
        if (!v) throw std::runtime_error("persistent KLayout view is unavailable");
        unsigned h = 0;
        if (read == nullptr) {
            h = v->load_layout(request.path, true);
        } else {
            // What the view's own load would have thrown, the read threw.
            if (read->failure) std::rethrow_exception(read->failure);
            const std::string name = std::filesystem::path(request.path).filename().string();
            // The simulated fault yields an index one past the last cellview, which the range
            // check below reports as a missing cellview; the layout then stays in read and is
            // freed with it. Otherwise release() hands the layout over to the new LayoutHandle.
            h = lay::FaultSwitch::hit("load_layout")
                    ? v->cellviews()
                    : v->add_layout(new lay::LayoutHandle(read->layout.release(), name), true, true);
        }
        // For a worker load the time of the read is added to that of the install: 900 ms read and
        // 40 ms install show as 940, comparable with a synchronous load.
        const long long loadMs = read != nullptr ? static_cast<long long>(read->readMs) + lap() : lap();
        // Raised as soon as the view holds the new layout, before the checks below can fail: even
        // a rejected load has changed what is shown, and adoptShownLayoutAsSource must notice that
        // by shownLayoutSerial.
        ++loadSerial;
        ++shownLayoutSerial;
        // The shapes now come from a file, so a native proof has to go through the file's records
        // and not through local shape ids.
        adoptedLayoutHasLocalShapeIds = false;
        if (h >= v->cellviews()) throw std::runtime_error("the loaded cellview is missing");
        const db::Layout* layout = v->cellview(h).layout();
        if (!layout) throw std::runtime_error("the loaded cellview has no layout");

        // A value of 0 or less means the caller expects no particular unit. A unit that dbuPmOf
        // cannot express compares unequal to every number and so fails here too.
        if (request.expectedDbuPm > 0 && dbuPmOf(layout->dbu()) != request.expectedDbuPm) {
            return fail(4, QStringLiteral("加载失败：GDS 数据库单位与发布记录不一致。"));
        }
        const auto top = layout->cell_by_name(request.topCellName);
        if (!top.first) {
            return fail(5, QStringLiteral("GDS 文件中未找到顶层单元“%1”，请检查数据库记录的顶层单元名称。")
                               .arg(QString::fromStdString(request.topCellName)));
        }

        v->select_cell(top.second, static_cast<int>(h));
        const long long selectMs = lap();
        v->set_max_hier_levels(kAllLevels);
        const long long hierarchyMs = lap();
        v->force_update_content();
        const long long forceMs = lap();
        v->redraw();
        const long long redrawMs = lap();
        if (request.zoomFit) v->zoom_fit();
        const long long zoomMs = lap();

        // Recorded only after the unit and the top cell were accepted, so a file that fails those
        // checks does not replace the former source. The lease check comes later and finds these
        // fields already set.
        sourcePath = request.path;
        topCellName = request.topCellName;
        if (read != nullptr) {
            sourceHash = read->hash;
        } else {
            sourceHash = request.sourceHash.isEmpty() ? sourceFileSha256(request.path) : request.sourceHash;
        }
        const long long hashMs = lap();

        // Selection and hidden occurrences belong to the layout shown before.
        // finalOccurrenceViewActive has to be false before verifyViewIdentity runs, since it picks
        // the kind of check by that flag.
        selectedDisplayId = 0;
        selectedShapeRecord = SelectedShapeRecord();
        hiddenOccurrenceTokens.clear();
        finalOccurrenceViewActive = false;
        // The result is left in the side record's identityAligned. A mismatch, or having no
        // document bound yet, does not fail the load.
        verifyViewIdentity();
        const long long validateMs = lap();

        // Second look at the lease: a file replaced during the read or the hashing would otherwise
        // be recorded under the identity of the one requested.
        if (request.lease && !request.lease->refersTo(absolutePath)) {
            return fail(4, QStringLiteral("GDS 文件身份在加载期间发生变化，请重新打开。"));
        }
        if (trace) {
            std::fprintf(stderr,
                         "P5_OPEN_TIMING host_load_layout_ms=%lld host_select_cell_ms=%lld host_set_hierarchy_ms=%lld "
                         "host_force_update_ms=%lld host_redraw_ms=%lld host_zoom_fit_ms=%lld host_source_hash_ms=%lld "
                         "host_validate_identity_ms=%lld host_total_ms=%lld\n",
                         loadMs, selectMs, hierarchyMs, forceMs, redrawMs, zoomMs, hashMs, validateMs,
                         static_cast<long long>(total.elapsed()));
            std::fflush(stderr);
        }
    } catch (const tl::Exception& e) {
        return fail(4, QStringLiteral("KLayout 加载 GDS 失败：%1").arg(QString::fromStdString(e.msg())));
    } catch (const std::exception& e) {
        return fail(4, QStringLiteral("KLayout 加载 GDS 失败：%1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        return fail(4, QStringLiteral("KLayout 加载 GDS 时发生未知错误。"));
    }

    // Reached on success only; after any failure above the mode stays as it was.
    preparedNativeMode = false;
    result.ok = true;
    result.code = 0;
    result.topCellName = QString::fromStdString(request.topCellName);
    result.loadSerial = loadSerial;
    return result;
}

// Declares the layout already in the view to be the content of the given file, without loading
// that file. It stands on expectedShownSerial, the unit and the top cell matching; on success the
// canvas leaves native preview mode with the same layout still shown.
KLayoutGdsLoadResult KLayoutPersistentCanvasHost::adoptShownLayoutAsSource(const KLayoutGdsLoadRequest& request,
                                                                           std::uint64_t expectedShownSerial) {
    KLayoutGdsLoadResult result;
    const auto fail = [this](int code, const QString& message) { return failedLoad(code, message, loadSerial); };
    if (auto refused = refuseLoadRequest(request, isGuiThread(), stopped, loadSerial)) return *refused;
    const QFileInfo info(QString::fromUtf8(request.path.data(), static_cast<qsizetype>(request.path.size())));
    // Only the very layout the preview showed when its publication ended
    // stands for the file: a replacement installed since is another one.
    if (!preparedNativeMode || shownLayoutSerial != expectedShownSerial) {
        return fail(4, QStringLiteral("画布显示的版图已不是发布的版图，请重新打开。"));
    }
    lay::LayoutViewBase* v = view();
    const lay::CellView* cv = v ? activeCellView(*v) : nullptr;
    if (!cv) return fail(4, QStringLiteral("KLayout 加载 GDS 失败：persistent KLayout view is unavailable"));
    const db::Layout& layout = *cv->layout();
    if (request.expectedDbuPm > 0 && dbuPmOf(layout.dbu()) != request.expectedDbuPm) {
        return fail(4, QStringLiteral("加载失败：GDS 数据库单位与发布记录不一致。"));
    }
    const auto top = layout.cell_by_name(request.topCellName);
    // The top cell must be the very cell on display; that a cell of this name exists somewhere in
    // the layout is not enough.
    if (!top.first || top.second != cv->cell_index()) {
        return fail(5, QStringLiteral("GDS 文件中未找到顶层单元“%1”，请检查数据库记录的顶层单元名称。")
                           .arg(QString::fromStdString(request.topCellName)));
    }
    // Only loadSerial moves: the source is a new one, but the layout in the view is the same, so
    // shownLayoutSerial stays.
    ++loadSerial;
    sourcePath = request.path;
    topCellName = request.topCellName;
    // Without a hash in the request the file is hashed here, on the GUI thread.
    sourceHash = request.sourceHash.isEmpty() ? sourceFileSha256(request.path) : request.sourceHash;
    selectedDisplayId = 0;
    selectedShapeRecord = SelectedShapeRecord();
    hiddenOccurrenceTokens.clear();
    finalOccurrenceViewActive = false;
    preparedNativeMode = false;
    // Makes a later native proof use rebuildLocalShapeIdAlignment on this layout instead of
    // reading the file for its records.
    adoptedLayoutHasLocalShapeIds = true;
    verifyViewIdentity();
    if (request.lease && !request.lease->refersTo(info.absoluteFilePath())) {
        // Back to preview mode; as shownLayoutSerial did not change, another adoption with the
        // same expected serial can still pass the check above.
        preparedNativeMode = true;
        return fail(4, QStringLiteral("GDS 文件身份在加载期间发生变化，请重新打开。"));
    }
    result.ok = true;
    result.code = 0;
    result.topCellName = QString::fromStdString(request.topCellName);
    result.loadSerial = loadSerial;
    return result;
}

void KLayoutPersistentCanvasHost::returnToNativePreview() {
    if (!isGuiThread() || stopped) return;
    // Must come before the mode is set: unbinding while a filtered view is shown reloads the
    // source, and a successful load clears preparedNativeMode.
    bindDocument(nullptr, nullptr, false);
    preparedNativeMode = true;
    refreshOverlay();
}

// Compares in whole picometres, as the loads do; for a layout of 0.001 microns only 1000 matches.
// No active cell, or a unit out of range, gives false.
bool KLayoutPersistentCanvasHost::layoutDbuMatches(std::int64_t pm) const {
    if (!isGuiThread() || stopped || pm <= 0) return false;
    const lay::LayoutViewBase* v = view();
    const lay::CellView* cv = v ? activeCellView(*v) : nullptr;
    if (!cv) return false;
    return dbuPmOf(cv->layout()->dbu()) == pm;
}

// Without a done callback the proof runs on this thread, so identityAligned is settled when the
// call returns.
void KLayoutPersistentCanvasHost::bindDocument(DisplayDocument* document,
                                               std::shared_ptr<const KLayoutSourceIdentityIndex> index,
                                               bool identityPrevalidated) {
    bindDocumentProving(document, std::move(index), identityPrevalidated, nullptr);
}

// Hands over layer pairs counted elsewhere for the next binding. That binding uses them only if
// their contentStamp equals the document's, and drops them either way.
void KLayoutPersistentCanvasHost::offerLayerPairs(std::shared_ptr<const DocumentLayerPairs> pairs) {
    if (!isGuiThread() || stopped) return;
    countedLayerPairs = std::move(pairs);
}

// done gets two flags, aligned and superseded. It is called from the event loop after a worker
// proof, or before this returns when no worker is needed; for a null document it is not called.
void KLayoutPersistentCanvasHost::startBindDocument(DisplayDocument* document,
                                                    std::shared_ptr<const KLayoutSourceIdentityIndex> index,
                                                    bool identityPrevalidated, BindProofDone done,
                                                    BindProofProgress progress) {
    bindDocumentProving(document, std::move(index), identityPrevalidated, std::move(done), std::move(progress));
}

// Asks the worker to give up early. The ticket and the waiting callback are separate and are dealt
// with in bindDocumentProving.
void KLayoutPersistentCanvasHost::stopPendingProof() {
    if (pendingProofStop) pendingProofStop->store(true);
    pendingProofStop.reset();
}

// Common path of both bindings: answer a replaced proof, leave a filtered view, rebuild layer
// visibility, swap index and catalog, then prove that shapes and document agree, on a worker if a
// callback was given and the layout must be read, else right here.
void KLayoutPersistentCanvasHost::bindDocumentProving(DisplayDocument* document,
                                                      std::shared_ptr<const KLayoutSourceIdentityIndex> index,
                                                      bool identityPrevalidated, BindProofDone done,
                                                      BindProofProgress progress) {
    if (!isGuiThread() || stopped) return;
    stopPendingProof();
    // A proof still on a worker answers a binding this one replaces.
    if (pendingBindProof) {
        pendingBindProofTicket = 0;
        // The replaced caller still gets one answer, not aligned and superseded. It is queued so
        // that its code does not run in the middle of this rebinding.
        if (BindProofDone superseded = std::exchange(pendingBindProof, nullptr)) {
            QMetaObject::invokeMethod(
                this, [superseded = std::move(superseded)] { superseded(false, true); }, Qt::QueuedConnection);
        }
    }
    // True when the caller passes the very index object already installed. It has to be computed
    // before installedIdentityIndex is emptied below, which also means that an installed index
    // serves one binding only.
    const bool reuse = identityPrevalidated && index && index == installedIdentityIndex;
    // The indexes and the catalog of the layout shown before are as large as
    // its document: what this host held last of them is freed on a worker.
    auto away = std::make_shared<
        std::pair<std::shared_ptr<const KLayoutSourceIdentityIndex>, std::shared_ptr<NativeShapeCatalog>>>();
    std::shared_ptr<const KLayoutSourceIdentityIndex> installed = std::move(installedIdentityIndex);
    installedIdentityIndex.reset();

    // Runs while the former document and index are still bound, because the reload ends by
    // verifying the view against them.
    if (finalOccurrenceViewActive) reloadSourceKeepingView();
    clearInteractionState();
    const bool trace = openTimingTrace();
    QElapsedTimer stopwatch;
    stopwatch.start();

    // Kept as a plain pointer and read by later verifications, so the document must outlive its
    // binding.
    boundDocument = document;
    lay::LayoutViewBase* v = view();
    // With a reused index the visibility table is kept as it is; otherwise it is rebuilt from the
    // document's layers.
    if (!reuse) {
        layerVisibility.clear();
        if (document) {
            // The install just before, or the worker that built the
            // document, counted the pairs of this very content.
            if (countedLayerPairs && countedLayerPairs->contentStamp == document->contentStamp()) {
                for (const auto& pair : countedLayerPairs->pairs) {
                    // The hint makes each insertion cheap when the pairs arrive in ascending
                    // order; in another order the table comes out the same, only slower.
                    layerVisibility.emplace_hint(layerVisibility.end(), pair, true);
                }
            } else {
                // Many shapes share a layer: shapes on 1/0, 1/0 and 2/5 leave two entries, both
                // visible until the view's own setting is read below.
                for (const auto& [id, shape] : document->shapeMap()) layerVisibility[{shape.layer, shape.datatype}] = true;
            }
            const int active = v ? v->active_cellview_index() : -1;
            if (v) {
                for (auto it = v->begin_layers(); !it.at_end(); ++it) {
                    const lay::ParsedLayerSource source = it->source(true);
                    // Another cellview may list the same layer and datatype; its visibility must
                    // not be taken for that of the active one.
                    if (source.cv_index() != active) continue;
                    const auto entry = layerVisibility.find({source.layer(), source.datatype()});
                    // visible(true) is the effective state, parent groups included. When several
                    // entries show the same layer, the last one visited decides.
                    if (entry != layerVisibility.end()) entry->second = it->visible(true);
                }
            }
        }
    }
    // Dropped whether used or not, so a stale count cannot reach a later binding.
    countedLayerPairs.reset();

    CanvasHostSideRecord& record = hostSideRecord();
    record.documentBound = true;
    away->first = std::move(record.identityIndex);
    record.identityIndex.reset();
    away->second = std::exchange(record.nativeShapeCatalog, std::make_shared<NativeShapeCatalog>());
    // The job only lets go of its references. An index that is being reused survives, since the
    // parameter index still holds it.
    backgroundPool().start([away = std::move(away), installed = std::move(installed)]() mutable {
        away.reset();
        installed.reset();
    });
    // Nothing counts as proven from here until one of the paths below says so, including the whole
    // time a worker proof is running.
    record.identityAligned = false;
    record.leftArmed = false;
    record.rightPressed = false;
    record.marqueeActive = false;

    if (!document) {
        preparedNativeIdentity = false;
        refreshOverlay();
        return;
    }

    // A document of 500 shapes with 0 geometries needs the catalog, one with 500 of 500 is
    // compared directly. It takes an index from the caller, and a reused index never goes this
    // way.
    preparedNativeIdentity = index && !reuse && document->geometryCount() < document->shapeCount();
    // Without an index from the caller one is built here from the document, on this thread.
    record.identityIndex = index ? index : std::make_shared<const KLayoutSourceIdentityIndex>(*document);
    const long long rebuildMs = static_cast<long long>(stopwatch.elapsed());
    stopwatch.restart();

    // The proof reads the whole layout and document: with a done it runs
    // on a worker over a copy of the cellview (which keeps the layout alive)
    // and of the document, and is taken only if nothing was bound since.
    const bool proofReadsLayout = preparedNativeIdentity || !(identityPrevalidated && index);
    if (done && proofReadsLayout && !finalOccurrenceViewActive) {
        const lay::CellView* cv = v ? activeCellView(*v) : nullptr;
        // With no cell on display or no valid index no worker is started; the code below settles
        // the matter on this thread and still reports through done.
        if (cv != nullptr && record.identityIndex->isValid()) {
            startIdentityProof(*cv, *document, std::move(done), std::move(progress));
            if (trace) {
                std::fprintf(stderr, "P5_OPEN_TIMING bind_rebuild_identity_ms=%lld bind_validate_alignment_ms=worker\n",
                             rebuildMs);
                std::fflush(stderr);
            }
            refreshOverlay();
            return;
        }
    }

    bool aligned = false;
    if (preparedNativeIdentity) {
        const lay::CellView* cv = v ? activeCellView(*v) : nullptr;
        // An adopted import layout names its shapes itself; a loaded file is
        // read again for them.
        const bool catalogued =
            cv && (adoptedLayoutHasLocalShapeIds
                       ? rebuildLocalShapeIdAlignment(*record.identityIndex, *cv->layout(), *cv->cell(),
                                                      *record.nativeShapeCatalog)
                       : rebuildNativeSourceAlignment(*record.identityIndex, *cv->layout(), *cv->cell(), sourcePath,
                                                      sourceHash, *record.nativeShapeCatalog));
        // The catalog must be complete first: in native mode verifyViewIdentity compares the
        // document with the catalog in the side record.
        aligned = catalogued && verifyViewIdentity();
    } else if (identityPrevalidated && index) {
        // The caller vouches for the match, so neither layout nor document is read and only the
        // validity of the index is asked.
        aligned = index->isValid();
    } else {
        aligned = verifyViewIdentity();
    }
    record.identityAligned = aligned;

    if (trace) {
        std::fprintf(stderr, "P5_OPEN_TIMING bind_rebuild_identity_ms=%lld bind_validate_alignment_ms=%lld\n", rebuildMs,
                     static_cast<long long>(stopwatch.elapsed()));
        std::fflush(stderr);
    }
    refreshOverlay();
    // Last step, so the callback finds the side record and the overlay already up to date.
    if (done) done(aligned, false);
}

// Collects what the proof needs on the GUI thread, runs it on a pool thread and takes the outcome
// back on the GUI thread, provided the same binding is still waiting.
void KLayoutPersistentCanvasHost::startIdentityProof(const lay::CellView& cellView, const DisplayDocument& document,
                                                     BindProofDone done, BindProofProgress progress) {
    CanvasHostSideRecord& record = hostSideRecord();
    // The worker reads only this bundle and no field of the host, which the GUI thread may change
    // while the proof runs.
    struct Proof {
        lay::CellView cellView;
        DisplayDocument document;
        std::shared_ptr<const KLayoutSourceIdentityIndex> index;
        bool native = false;
        bool localShapeIds = false;
        std::string path;
        QByteArray hash;
        std::shared_ptr<NativeShapeCatalog> catalog = std::make_shared<NativeShapeCatalog>();
        bool aligned = false;
    };
    auto proof = std::make_shared<Proof>();
    proof->cellView = cellView;
    proof->document = document;
    proof->index = record.identityIndex;
    proof->native = preparedNativeIdentity;
    proof->localShapeIds = adoptedLayoutHasLocalShapeIds;
    proof->path = sourcePath;
    proof->hash = sourceHash;
    const std::uint64_t ticket = ++bindProofTicketCounter;
    pendingBindProofTicket = ticket;
    // Kept in the host and not in the worker's job, so that a later binding can answer it at once
    // as superseded.
    pendingBindProof = std::move(done);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    pendingProofStop = stop;
    // Used for comparison only; the worker reads the copy in proof and never follows this pointer.
    const DisplayDocument* bound = boundDocument;
    const QPointer<KLayoutPersistentCanvasHost> guard(this);
    // A proof of millions of shapes takes a while: it tells how far it got
    // and leaves as soon as nobody waits for it.
    IdentityProofProgress proven = [stop, guard, ticket, progress = std::move(progress)](std::uint64_t visited,
                                                                                         std::uint64_t total) {
        // Returning false is how the callback tells the proof to end.
        if (stop->load()) return false;
        if (progress) {
            // Reports travel through the event loop, so one may arrive after its proof was
            // replaced; the ticket is therefore checked again on the GUI thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard, ticket, progress, visited, total] {
                    KLayoutPersistentCanvasHost* host = guard.data();
                    if (host != nullptr && !host->stopped && host->pendingBindProofTicket == ticket) {
                        progress(visited, total);
                    }
                },
                Qt::QueuedConnection);
        }
        return true;
    };
    backgroundPool().start([proof, guard, ticket, bound, stop, proven = std::move(proven)] {
        runWorkerStartHook("proof");
        try {
            const lay::CellView& cv = proof->cellView;
            if (proof->native) {
                // The stop flag is looked at before the catalog is built and again before the
                // validation, so an abandoned proof does not start the next long step.
                const bool catalogued =
                    !stop->load() &&
                    (proof->localShapeIds
                         ? rebuildLocalShapeIdAlignment(*proof->index, *cv.layout(), *cv.cell(), *proof->catalog)
                         : rebuildNativeSourceAlignment(*proof->index, *cv.layout(), *cv.cell(), proof->path,
                                                        proof->hash, *proof->catalog));
                proof->aligned = catalogued && !stop->load() &&
                                 validateCatalogIdentity(*proof->index, proof->document, cv, proof->catalog.get(),
                                                         proven);
            } else {
                // This check is given no progress callback: it reports nothing and, once begun,
                // runs to its end. If it was replaced meanwhile, the ticket discards the result.
                proof->aligned = validateCellViewIdentity(*proof->index, proof->document, cv, false);
            }
        } catch (...) {
            // A proof that throws counts as not aligned; the waiting caller still gets its answer.
            proof->aligned = false;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [proof, guard, ticket, bound]() mutable {
                KLayoutPersistentCanvasHost* host = guard.data();
                // A proof that no longer matches is dropped in silence here, because the binding
                // that replaced it has already queued the superseded answer.
                if (host != nullptr && !host->stopped && host->pendingBindProofTicket == ticket &&
                    host->boundDocument == bound) {
                    lay::LayoutViewBase* v = host->view();
                    const lay::CellView* cv = v ? activeCellView(*v) : nullptr;
                    CanvasHostSideRecord& hostRecord = host->hostSideRecord();
                    // The view still shows the layout the proof read, under
                    // the index it was proven against.
                    const bool same = cv != nullptr && cv->handle() == proof->cellView.handle() &&
                                      cv->cell_index() == proof->cellView.cell_index() &&
                                      hostRecord.identityIndex == proof->index;
                    // Ticket, flag and callback are cleared before the callback is called, so that
                    // it may start a new binding of its own.
                    host->pendingBindProofTicket = 0;
                    host->pendingProofStop.reset();
                    BindProofDone proofDone = std::exchange(host->pendingBindProof, nullptr);
                    if (proof->native) hostRecord.nativeShapeCatalog = proof->catalog;
                    // Both must hold: a successful proof says nothing about the view if another
                    // layout, cell or index has come in since.
                    hostRecord.identityAligned = same && proof->aligned;
                    host->refreshOverlay();
                    if (proofDone) proofDone(hostRecord.identityAligned, false);
                }
                // The copies and a catalog not taken are freed away from the GUI thread.
                backgroundPool().start([proof = std::move(proof)]() mutable { proof.reset(); });
            },
            Qt::QueuedConnection);
    });
}

// Loads the source file anew in place of the shown cellview, keeping viewport and layer styles,
// and returns whether the identity was verified afterwards. Used to leave a filtered view, as a
// successful load clears the hidden occurrences.
bool KLayoutPersistentCanvasHost::reloadSourceKeepingView() {
    if (!isGuiThread() || stopped) return false;
    lay::LayoutViewBase* v = view();
    if (sourcePath.empty() || !v) return false;
    // Viewport, styles and active index are taken before the load, which changes all three.
    const CanvasPmBox box = viewBoxPm();
    const std::vector<LayerStyleRecord> styles = captureLayerStyleRecords(*v);
    const int replaced = v->active_cellview_index();

    // Only path and top cell are filled in, so the reload checks no lease and hashes the file
    // again.
    KLayoutGdsLoadRequest request;
    request.path = sourcePath;
    request.topCellName = topCellName;
    const KLayoutGdsLoadResult loaded = loadGdsFile(request);
    if (!loaded.ok) return false;

    try {
        // The load added a cellview; the one it replaces would otherwise stay
        // drawn, out of reach of the layer style commands (they address the
        // active cellview), and keep a whole layout in memory.
        if (replaced >= 0 && replaced != v->active_cellview_index() && static_cast<unsigned>(replaced) < v->cellviews()) {
            // Drawing is stopped first, because it works on the layout about to be erased. With
            // the old cellview at 0 and the new one at 1, erasing moves the new one to 0; the
            // active cellview is therefore looked up again further down.
            v->stop();
            v->erase_cellview(static_cast<unsigned>(replaced));
        }
        // Applied after the erase, once the reloaded cellview is the one these records can
        // address.
        applyLayerStyleRecords(styles);
        // The box was kept in picometres while the view takes microns. An empty box has nothing to
        // zoom to and leaves the view as loaded.
        if (!box.isEmpty()) v->zoom_box(canvasPmBoxToMicrons(box));
        v->force_update_content();
        v->redraw();
    } catch (...) {
        return false;
    }
    // A catalog names shapes of the layout it was built from; the reloaded
    // layout needs its own before its identity can be proven.
    if (preparedNativeIdentity) {
        CanvasHostSideRecord& record = hostSideRecord();
        record.nativeShapeCatalog = std::make_shared<NativeShapeCatalog>();
        const lay::CellView* cv = activeCellView(*v);
        // The file's records are used here even if the former layout was an adopted one, since the
        // load just made has cleared adoptedLayoutHasLocalShapeIds.
        if (!record.identityIndex || !cv ||
            !rebuildNativeSourceAlignment(*record.identityIndex, *cv->layout(), *cv->cell(), sourcePath, sourceHash,
                                          *record.nativeShapeCatalog)) {
            record.identityAligned = false;
            return false;
        }
    }
    // The check made inside loadGdsFile could still see the former catalog, so its answer is
    // replaced by this one.
    return verifyViewIdentity();
}

// Checks the shown cell against the bound document and stores the answer in identityAligned. A
// filtered view is walked here shape by shape, a native one is compared through the catalog, any
// other through validateCellViewIdentity.
bool KLayoutPersistentCanvasHost::verifyViewIdentity() {
    if (!isGuiThread()) return false;
    CanvasHostSideRecord& record = hostSideRecord();
    // Cleared first, so that every early return below leaves the view marked as unproven.
    record.identityAligned = false;
    if (stopped || !boundDocument) return false;
    const std::shared_ptr<const KLayoutSourceIdentityIndex> index = record.identityIndex;
    if (!index || !index->isValid()) return false;
    const lay::LayoutViewBase* v = view();
    if (!v || v->cellviews() == 0) return false;
    const lay::CellView* cv = activeCellView(*v);
    if (!cv) return false;

    try {
        bool aligned = false;
        if (finalOccurrenceViewActive) {
            const db::Layout& layout = *cv->layout();
            std::set<std::uint64_t> hidden;
            for (const FinalOccurrenceIdentityToken& token : hiddenOccurrenceTokens) hidden.insert(token.displayId);
            // Keys met so far; a second shape with the same key fails the check, even when the key
            // itself is known to the index.
            std::set<SourceIdentityKey, SourceIdentityKeyOrder> seen;
            for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
                const auto [layerIndex, props] = *l;
                // A layer without properties cannot be identified, which makes the whole view
                // unproven.
                if (props == nullptr || props->is_null()) return false;
                for (db::RecursiveShapeIterator it(layout, *cv->cell(), layerIndex, false); !it.at_end(); ++it) {
                    const std::optional<SourceIdentityKey> key = readOccurrenceProperties(it, *props);
                    // Shapes that carry no identity are passed over and not counted; an occurrence
                    // that lost its identity shows up as a shortfall in the count below.
                    if (!key) continue;
                    // Each key must lead to exactly one shape of the document, and not to one that
                    // was meant to be hidden.
                    const SourceIdentityLookup lookup = index->lookup(*key);
                    if (lookup.status != SourceIdentityStatus::Unique || lookup.count != 1 ||
                        hidden.count(lookup.shapeId) != 0 || !seen.insert(*key).second) {
                        lastVisibilityError = QStringLiteral("filtered identity key is non-unique, duplicated, or hidden");
                        return false;
                    }
                }
            }
            const auto observed = static_cast<qint64>(seen.size());
            // With 10 identities and 3 hidden occurrences exactly 7 keys must be seen. As the keys
            // seen are distinct, known and not hidden, the right count means that no visible shape
            // is missing; 6 would give observed=6 expected=7.
            const qint64 expected =
                static_cast<qint64>(index->size()) - static_cast<qint64>(hiddenOccurrenceTokens.size());
            aligned = observed == expected;
            if (!aligned) {
                lastVisibilityError =
                    QStringLiteral("filtered identity count mismatch: observed=%1 expected=%2").arg(observed).arg(expected);
            }
        } else if (preparedNativeIdentity) {
            aligned = validateCatalogIdentity(*index, *boundDocument, *cv, record.nativeShapeCatalog.get());
        } else {
            aligned = validateCellViewIdentity(*index, *boundDocument, *cv, false);
        }
        record.identityAligned = aligned;
        return aligned;
    } catch (...) {
        // An exception during the walk or a validation means unproven and does not reach the
        // caller.
        record.identityAligned = false;
        return false;
    }
}
