// The four hooks through which the import coordinator installs a parsed GDS
// file as a native preview tab behind its publication gate and promotes it
// while the file is published. They run on the GUI thread while the persist
// worker waits, so none of them waits for workers or opens a dialog; the
// sidecar checks the promotion makes were made on that worker before.
#include <QThread>

#include <cmath>

#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "canvas/LayoutGeometrySession.h"
#include "display/GdsPreviewIndexEntry.h"
#include "import/GdsImportCoordinator.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// One box coordinate in pm: finite and within the signed 64-bit range before
// rounding.
bool toPm(double micronsTimesUnits, double scale, std::int64_t& out) {
    // Both factors come from the caller as database units and pm per unit: 1500 units at a scale
    // of 1000 give 1500000 pm. The upper bound is excluded because 2^63 itself does not fit a
    // signed 64-bit integer, and the largest one that does has no exact double. Infinity and NaN
    // fail the first test. On failure out keeps its former value.
    const double value = micronsTimesUnits * scale;
    if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) return false;
    const double rounded = std::round(value);
    // Tested again because the cast below is undefined for a value outside the integer's range.
    if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) return false;
    out = static_cast<std::int64_t>(rounded);
    return true;
}

// installNativePreviewLayout reports these texts as its error and importFailureText compares the
// whole message with them. Both must go on using the same constants: a prefix or suffix added on
// the way would break the match, and the user would read the bare English reason.
const QString kPreviewAlreadyOpen = QStringLiteral("GDS preview identity is already open");
const QString kNewIdentityAlreadyOpen = QStringLiteral("new GDS identity is already open in another tab");
const QString kNoNativeSession = QStringLiteral("existing GDS preview has no native layout session");
const QString kNoBaselineProjection = QStringLiteral("existing GDS preview has no baseline Cell projection");
const QString kReplacementUnresolved = QStringLiteral("previous GDS Cell projection replacement is unresolved");
const QString kReingestTabClosed = QStringLiteral("reingest preview closed before native layout install");

}  // namespace

// Matches by exact equality. The two texts about an open identity are kept and get advice
// appended, while the re-ingest ones are replaced altogether. A message that matches none comes
// back unchanged, so session errors pass through as they are.
QString ShapesManagerUI::importFailureText(const QString& message) {
    // The install brought the tab that holds the layout forward; the import
    // goes through once that tab is closed.
    if (message == kPreviewAlreadyOpen) {
        return message + QStringLiteral("\n该 GDS 文件已在一个页签中打开（已切换到该页签）。请先关闭该页签，再重新导入。");
    }
    if (message == kNewIdentityAlreadyOpen) {
        return message + QStringLiteral("\n重新入库后的版图已在另一个页签中打开（已切换到该页签）。请先关闭该页签，再重新入库。");
    }
    // A re-ingest the tab that asked for it could not take: the reason and
    // the way on, in the user's words.
    if (message == kNoNativeSession) {
        return QStringLiteral("重新入库失败：发起重新入库的页面不能显示重新读取的版图（页面未以原生画布打开，"
                              "或尚未打开完成）。数据库未改变。请等页面打开完成，或关闭该页面后从数据库列表重新打开，"
                              "再重新入库。");
    }
    if (message == kNoBaselineProjection || message == kReplacementUnresolved) {
        return QStringLiteral("重新入库失败：发起重新入库的页面还有一次未完成的版图替换。数据库未改变。"
                              "请关闭该页面后从数据库列表重新打开，再重新入库。");
    }
    if (message == kReingestTabClosed) {
        return QStringLiteral("重新入库已停止：发起重新入库的页面已关闭。数据库未改变。"
                              "如需重新入库，请从数据库列表打开该数据库，再点击“重新入库”。");
    }
    return message;
}

// The session's own message wins; without one the code is put into a general sentence, so a
// refused operation does not reach the user with an empty reason.
QString ShapesManagerUI::sessionErrorText(const LayoutSessionResult& result) {
    if (!result.message.empty()) return QString::fromStdString(result.message);
    return QStringLiteral("native layout session rejected the operation (%1)").arg(result.code);
}

// The hooks hold this panel as a plain pointer, so it has to outlive their last call. Ownership of
// the prepared layout moves through the first hook into the install. The others go by task id,
// generation and ticket: prepare issues the ticket, and either complete or abort uses it up.
void ShapesManagerUI::installNativeLayoutHooks() {
    if (importCoordinator == nullptr) return;
    importCoordinator->setNativeLayoutHooks(
        [this](const QString& taskId, std::uint64_t generation, std::unique_ptr<PreparedLayoutGeometry> layout,
               QString& error) { return installNativePreviewLayout(taskId, generation, std::move(layout), error); },
        [this](const QString& taskId, std::uint64_t generation, std::shared_ptr<const LayoutBusinessSidecarV2> sidecar,
               QString& ticket, QString& error) {
            return prepareNativePromotion(taskId, generation, sidecar, ticket, error);
        },
        [this](const QString& taskId, std::uint64_t generation, const QString& ticket,
               std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, QString& error) {
            return completeNativePromotion(taskId, generation, ticket, sidecar, error);
        },
        [this](const QString& taskId, std::uint64_t generation, const QString& ticket, QString& error) {
            return abortNativePromotion(taskId, generation, ticket, error);
        });
    // The two sidecar checks of a million shapes would hold the GUI thread
    // for seconds inside the rendezvous: the persist worker makes them.
    importCoordinator->setPromotionCheckHook([](std::shared_ptr<const LayoutBusinessSidecarV2> installed,
                                                std::shared_ptr<const LayoutBusinessSidecarV2> provisional,
                                                std::shared_ptr<const LayoutBusinessSidecarV2> finalSidecar) {
        // A final sidecar marks the check before completion, which compares it with the
        // provisional one and ignores installed. Without it the promotion is still to be prepared,
        // and the provisional sidecar is checked against the installed one. The lambda captures
        // nothing, so it touches no state of the panel from the worker's thread.
        if (finalSidecar) {
            LayoutGeometrySession::checkCompletionAhead(provisional, finalSidecar);
        } else {
            LayoutGeometrySession::checkPreparationAhead(installed, provisional);
        }
    });
}

// Takes one of two ways. A task that already has a live tab gets the layout installed into that
// tab as a replacement that can be undone; a first import opens a new tab with a session of its
// own. The open-document keys are claimed before the session is asked to install and given back
// when it refuses.
bool ShapesManagerUI::installNativePreviewLayout(const QString& taskId, std::uint64_t generation,
                                                 std::unique_ptr<PreparedLayoutGeometry> payload, QString& error) {
    // The panel's maps and the widgets used below have no lock; they are kept to the thread the
    // panel lives on.
    if (QThread::currentThread() != thread()) {
        error = QStringLiteral("native GDS layout install requires the GUI thread");
        return false;
    }
    // The generation must agree in three places: the argument, the payload and its sidecar. A
    // payload of another generation is refused before a tab or key is touched, and is freed with
    // the unique_ptr on return.
    if (!payload || !payload->layout || !payload->sidecar || payload->generation != generation ||
        payload->sidecar->generation != generation) {
        error = QStringLiteral("native GDS layout payload identity is invalid");
        return false;
    }
    const std::optional<GdsImportTaskSnapshot> snapshot =
        importCoordinator != nullptr ? importCoordinator->taskSnapshot(taskId) : std::nullopt;
    if (!snapshot) {
        error = QStringLiteral("native GDS task is unavailable");
        return false;
    }

    // A minimum of 1 above a maximum of 0 is an inverted box and stands for no extent. It stays so
    // when the top cell is not found, its box is empty or a coordinate does not fit.
    std::int64_t minX = 1, minY = 1, maxX = 0, maxY = 0;
    const db::Layout& layout = *payload->layout;
    const std::pair<bool, db::cell_index_type> top = layout.cell_by_name(payload->rootCellName);
    // The name must lead to the very cell index the payload carries; a cell that merely bears the
    // name does not supply the box.
    if (top.first && top.second == payload->topCell) {
        const auto& box = layout.cell(top.second).bbox();
        // dbu() is in microns, so the factor is pm per database unit: 0.001 gives 1000, and a left
        // edge at -2500 becomes -2500000 pm. The four results go to temporaries first, so one
        // failing coordinate cannot leave a half-filled box.
        const double scale = layout.dbu() * 1e6;
        std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (!box.empty() && box.right() >= box.left() && box.top() >= box.bottom() &&
            toPm(static_cast<double>(box.left()), scale, x0) && toPm(static_cast<double>(box.bottom()), scale, y0) &&
            toPm(static_cast<double>(box.right()), scale, x1) && toPm(static_cast<double>(box.top()), scale, y1)) {
            minX = x0;
            minY = y0;
            maxX = x1;
            maxY = y1;
        }
    }
    // Must be made before the payload is moved into the session: layout is a reference into that
    // payload and is not to be used after the install.
    const NativeLayoutSummary projection =
        summarizeNativeLayout(snapshot->sourcePath, taskId, static_cast<std::int64_t>(generation), *payload->sidecar,
                              layout, minX, minY, maxX, maxY);
    DBIndexEntry entry = makeGdsPreviewIndexEntry(projection);
    const QString database = QString::fromStdString(entry.Name);
    const QString base = QString::fromStdString(entry.baseName);
    const QString key = documentKeyForEntry(entry, database, base);

    // The QPointer reads as null once the tab is gone, which sends the call on to the code for a
    // new tab.
    if (ShapeDrawDialog* tab = importPreviewTabs.value(taskId).data()) {
        std::shared_ptr<LayoutGeometrySession> session = layoutSessions.value(tab);
        // A tab opened from the list draws the layout it read itself, without
        // a gate: the re-read layout goes in over it through a gate of its
        // own, which gives that layout back when nothing is published.
        const bool overOwnLayout = !session && tab->openReadiness().readyEmitted &&
                                   tab->persistentCanvasHost() != nullptr &&
                                   !tab->persistentCanvasHost()->isPreparedNativeMode();
        // Not entered in layoutSessions until its install has succeeded, so a refusal leaves the
        // tab without a gate, as it was.
        if (overOwnLayout) session = std::make_shared<LayoutGeometrySession>();
        if (!session || tab->persistentCanvasHost() == nullptr || tab->canvasMode() != 0) {
            error = kNoNativeSession;
            return false;
        }
        // With an existing gate the current projection is what a rollback puts back, so a
        // replacement must not begin without one.
        if (!overOwnLayout && !tab->cellProjection()) {
            error = kNoBaselineProjection;
            return false;
        }
        // The tab holds one pending record, and in it the projection to return to. A second
        // replacement would overwrite it before the first was settled.
        if (tab->pendingProjectionReplacement()) {
            error = kReplacementUnresolved;
            return false;
        }
        // None when the tab drew its own layout.
        const std::optional<NativeLayoutSummary> baseline = tab->cellProjection();
        // Tells the failure path below whether this call added the key. When the new identity
        // equals the tab's own, the key belongs to the tab and must stay in the set.
        bool reserved = false;
        if (key != tab->documentKey()) {
            if (openDocumentKeys.contains(key)) {
                emit DrawDailogUIActivateRequested(key);
                error = kNewIdentityAlreadyOpen;
                return false;
            }
            // The tab's former key is left in the set beside the new one, so neither identity can
            // be opened twice while the outcome is open.
            openDocumentKeys.insert(key);
            reserved = true;
        }
        // The selection names shapes of the layout being replaced: it is
        // taken up again by source identity once the tab shows the result.
        tab->setSelectionAside();
        // A gate just made has no baseline, hence installFirst; a gate already showing a layout
        // takes the new one as a replacement. The payload is given away in either case.
        const LayoutSessionResult result =
            overOwnLayout ? session->installFirst(std::move(payload), tab->persistentCanvasHost())
                          : session->installReplacement(std::move(payload), tab->persistentCanvasHost());
        if (!result.ok()) {
            if (reserved) openDocumentKeys.remove(key);
            error = sessionErrorText(result);
            return false;
        }
        if (overOwnLayout) layoutSessions.insert(tab, session);
        // Kept under the task id so that an abort, a failed re-ingest or the closing of the tab
        // can release the extra key.
        if (reserved) reservedPreviewKeys.insert(taskId, key);
        // baseline is a copy taken before setCellProjection overwrites the tab's projection.
        // Together with the generation it is what restoreBaselineCellProjection needs to undo this
        // replacement, and an empty one is valid: the tab then drew its own layout.
        tab->setPendingProjectionReplacement(
            ShapeDrawDialog::ProjectionReplacement{static_cast<std::int64_t>(generation), baseline});
        tab->setCellProjection(projection);
        tab->setNativePreview(true, baseline ? *baseline : projection);
        emit tab->displayDocumentChanged();
        return true;
    }

    // A re-ingest belongs to the tab that asked for it. Reaching this point means that tab is
    // gone, and no new one is opened in its place.
    if (snapshot->reingest) {
        error = kReingestTabClosed;
        return false;
    }
    if (openDocumentKeys.contains(key)) {
        emit DrawDailogUIActivateRequested(key);
        error = kPreviewAlreadyOpen;
        return false;
    }
    // From here to the connections below no destruction handler of this panel is attached to the
    // tab, so each failure path has to delete the tab and remove the key itself.
    openDocumentKeys.insert(key);
    auto* tab = new ShapeDrawDialog(entry, &entry.multilayers, database, base, mainWindow);
    auto session = std::make_shared<LayoutGeometrySession>();
    if (tab->canvasMode() != 0 || tab->persistentCanvasHost() == nullptr) {
        error = QStringLiteral("GDS preview did not create the persistent native host");
        delete tab;
        openDocumentKeys.remove(key);
        return false;
    }
    const LayoutSessionResult result = session->installFirst(std::move(payload), tab->persistentCanvasHost());
    if (!result.ok()) {
        error = sessionErrorText(result);
        delete tab;
        openDocumentKeys.remove(key);
        return false;
    }
    // The preview is viewed like any layout (zoom, pan, fit) and its first
    // frame shows all of it: the fit waits for the canvas's size.
    tab->persistentCanvasHost()->setDocumentActive(true);
    tab->persistentCanvasHost()->zoomFit();
    // The map and the destruction handler share this one string, so a key changed through
    // gdsTabKeys is also the one the handler releases.
    auto holder = std::make_shared<QString>(key);
    gdsTabKeys.insert(tab, holder);
    // These two entries are how the promotion hooks find their way: task id to tab, then tab to
    // session. They are made before the tab is announced at the end.
    layoutSessions.insert(tab, session);
    importPreviewTabs.insert(taskId, tab);
    tab->setCellProjection(projection);
    tab->setNativePreview(true, projection);
    connect(tab, &ShapeDrawDialog::gdsStartIngestRequested, this, &ShapesManagerUI::startIngestForTask);
    connect(tab, &ShapeDrawDialog::gdsRefreshRetryRequested, this, &ShapesManagerUI::onRefreshRetryRequested,
            Qt::UniqueConnection);
    // While the tab is whole: by QObject::destroyed only its QObject part is
    // left, and the QPointers to it still name it as a ShapeDrawDialog.
    connect(tab, &ShapeDrawDialog::aboutToBeDestroyed, this,
            [this, tab, holder] { onNativePreviewTabDestroyed(tab, holder); });
    emit DrawDailogUICreated(tab);
    return true;
}

// Issues one ticket for a task. A second call is refused while a ticket is held; complete, abort
// or the closing of the tab takes it away again.
bool ShapesManagerUI::prepareNativePromotion(const QString& taskId, std::uint64_t generation,
                                             const std::shared_ptr<const LayoutBusinessSidecarV2>& sidecar,
                                             QString& ticket, QString& error) {
    if (QThread::currentThread() != thread()) {
        error = QStringLiteral("native GDS promotion requires the GUI thread");
        return false;
    }
    ShapeDrawDialog* tab = importPreviewTabs.value(taskId).data();
    const std::shared_ptr<LayoutGeometrySession> session = tab != nullptr ? layoutSessions.value(tab) : nullptr;
    if (!session || !sidecar || sidecar->generation != generation || promotionTickets.contains(taskId)) {
        error = QStringLiteral("native GDS promotion session or generation is unavailable");
        return false;
    }
    ::PromotionTicket issued;
    const LayoutSessionResult result = session->preparePromotion(sidecar, generation, &issued);
    if (!result.ok() || issued.id.empty()) {
        error = sessionErrorText(result);
        return false;
    }
    // The unqualified type is the panel's own record, whose text field is ticket;
    // ::PromotionTicket with its id belongs to the session. The generation is stored so that a
    // later hook can be matched on both.
    promotionTickets.insert(taskId, PromotionTicket{generation, issued.id});
    ticket = QString::fromStdString(issued.id);
    return true;
}

// Task, generation, ticket and sidecar must all agree with what prepare recorded. The checks come
// before the session is changed, so a refusal there leaves ticket and candidate in place for an
// abort.
bool ShapesManagerUI::completeNativePromotion(const QString& taskId, std::uint64_t generation, const QString& ticket,
                                              const std::shared_ptr<const LayoutBusinessSidecarV2>& sidecar,
                                              QString& error) {
    if (QThread::currentThread() != thread()) {
        error = QStringLiteral("native GDS promotion completion requires the GUI thread");
        return false;
    }
    ShapeDrawDialog* tab = importPreviewTabs.value(taskId).data();
    const std::shared_ptr<LayoutGeometrySession> session = tab != nullptr ? layoutSessions.value(tab) : nullptr;
    // Points into promotionTickets and is read again to build the session's ticket, so the entry
    // may be removed only after that call.
    const auto held = promotionTickets.constFind(taskId);
    if (!session || held == promotionTickets.constEnd() || !sidecar || held->generation != generation ||
        sidecar->generation != generation || ticket.toStdString() != held->ticket) {
        error = QStringLiteral("native GDS promotion ticket is stale or mismatched");
        return false;
    }
    LayoutSessionSnapshot gate;
    if (!session->snapshot(&gate).ok()) {
        error = QStringLiteral("native GDS promotion session snapshot is unavailable");
        return false;
    }
    // Baseline and candidate side by side mean that a replacement is being published. Its pending
    // record must carry this generation, which is tested while completion can still be refused.
    const bool replacement = gate.baseline.has_value() && gate.candidate.has_value();
    if (replacement && (!tab->pendingProjectionReplacement() ||
                        static_cast<std::uint64_t>(tab->pendingProjectionReplacement()->generation) != generation)) {
        error = QStringLiteral("native GDS baseline Cell projection snapshot is stale or missing");
        return false;
    }
    const LayoutSessionResult result = session->completePromotion(::PromotionTicket{held->generation, held->ticket}, sidecar);
    if (!result.ok()) {
        error = sessionErrorText(result);
        return false;
    }
    promotionTickets.remove(taskId);
    // A candidate installed over the layout its tab opened itself has no
    // baseline beside it, yet replaced that layout all the same.
    if (const auto& pending = tab->pendingProjectionReplacement();
        pending && static_cast<std::uint64_t>(pending->generation) == generation) {
        // With the record gone the former projection can no longer be restored: from here the new
        // layout is the tab's baseline.
        tab->setPendingProjectionReplacement(std::nullopt);
    }
    return true;
}

// Returns the ticket to the session. For a first import that is all, and the preview stays in its
// tab. For a re-ingest the candidate is then rolled back, the reserved key released and the former
// projection restored, in that order.
bool ShapesManagerUI::abortNativePromotion(const QString& taskId, std::uint64_t generation, const QString& ticket,
                                           QString& error) {
    if (QThread::currentThread() != thread()) {
        error = QStringLiteral("native GDS promotion abort requires the GUI thread");
        return false;
    }
    ShapeDrawDialog* tab = importPreviewTabs.value(taskId).data();
    const std::shared_ptr<LayoutGeometrySession> session = tab != nullptr ? layoutSessions.value(tab) : nullptr;
    const auto held = promotionTickets.constFind(taskId);
    if (!session || held == promotionTickets.constEnd() || held->generation != generation ||
        ticket.toStdString() != held->ticket) {
        error = QStringLiteral("native GDS promotion abort ticket is stale or mismatched");
        return false;
    }
    const std::optional<GdsImportTaskSnapshot> snapshot =
        importCoordinator != nullptr ? importCoordinator->taskSnapshot(taskId) : std::nullopt;
    const bool reingest = snapshot && snapshot->reingest;
    // Tested before the ticket is given up: without the matching record the rollback further down
    // would have no projection to return to.
    if (reingest && (!tab->pendingProjectionReplacement() ||
                     static_cast<std::uint64_t>(tab->pendingProjectionReplacement()->generation) != generation)) {
        error = QStringLiteral("native GDS baseline Cell projection snapshot is stale or missing");
        return false;
    }
    const LayoutSessionResult result = session->abortPromotion(::PromotionTicket{held->generation, held->ticket});
    if (!result.ok()) {
        error = sessionErrorText(result);
        return false;
    }
    // The session has accepted the abort, so the ticket is spent even if the rollback below fails.
    promotionTickets.remove(taskId);
    if (!reingest) return true;
    const LayoutSessionResult rollback = session->rollbackCandidate(generation);
    // Released whether or not the rollback succeeded, since the new identity was not published.
    // take also clears the entry, so restoreAfterFailedReingest finds nothing left to release.
    const QString reserved = reservedPreviewKeys.take(taskId);
    if (!reserved.isEmpty()) openDocumentKeys.remove(reserved);
    if (!rollback.ok()) {
        tab->setGdsRefreshState(taskId, true);
        error = sessionErrorText(rollback);
        return false;
    }
    if (!restoreBaselineCellProjection(tab, generation, error)) {
        tab->setGdsRefreshState(taskId, true);
        return false;
    }
    return true;
}

// Undoes the entries made at install. The tab's address serves as the map key and for comparison.
void ShapesManagerUI::onNativePreviewTabDestroyed(ShapeDrawDialog* tab, const std::shared_ptr<QString>& key) {
    openDocumentKeys.remove(*key);
    gdsTabKeys.remove(tab);
    layoutSessions.remove(tab);
    QStringList previewed;
    // One pass drops the tasks of this tab and entries whose tab is already gone. The task id is
    // read before erase, which invalidates the iterator and returns the next one.
    for (auto it = importPreviewTabs.begin(); it != importPreviewTabs.end();) {
        if (it.value().isNull() || it.value().data() == tab) {
            const QString reserved = reservedPreviewKeys.take(it.key());
            if (!reserved.isEmpty()) openDocumentKeys.remove(reserved);
            promotionTickets.remove(it.key());
            previewed << it.key();
            it = importPreviewTabs.erase(it);
        } else {
            ++it;
        }
    }
    // The layout of a preview never ingested lives only in its tab: no
    // ingest can publish it any more, yet the task would hold its source
    // (and every deletion's wait) until the program ends. One whose ingest
    // was asked for runs on; its promotion fails without the tab and ends it.
    if (importCoordinator == nullptr) return;
    // Cancels are requested after the pass over importPreviewTabs has ended, so whatever a cancel
    // sets off cannot disturb its iterator.
    for (const QString& taskId : std::as_const(previewed)) {
        const std::optional<GdsImportTaskSnapshot> snapshot = importCoordinator->taskSnapshot(taskId);
        if (snapshot && !snapshot->ingestRequested) importCoordinator->requestCancel(taskId);
    }
}
