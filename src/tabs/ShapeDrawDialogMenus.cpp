// The tab's answer to a right click on the persistent canvas, and hiding and
// showing the selected final occurrences of a GDS-file tab.
//
// A request is answered only while it still describes the view on screen
// (its serial and its five stamps). Every refusal lands in the tab's dynamic
// properties and every disabled menu entry carries its reason, so nothing is
// refused silently. A hide or show whose open went stale during the host call
// is undone where possible; the message says whether the undo worked.

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

#include "canvas/PersistentContextRequest.h"
#include "exposure/ExposureJobGuard.h"
#include "tabs/CutResultComparisonOpener.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/Ui_ShapeDrawDialog.h"
#include "utils/Logger.h"

namespace {

using Token = KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken;

// Held as UTF-8 bytes, so it has to go through QString::fromUtf8 before it is shown.
const char* const kDeleteBlocked = "删除功能暂未开放";

// The reason goes to the tool tip, the status tip and a property that code can read. A QMenu shows
// action tool tips only after setToolTipsVisible(true), which both menu builders call.
void disableWithReason(QAction* action, const QString& reason) {
    action->setEnabled(false);
    action->setToolTip(reason);
    action->setStatusTip(reason);
    action->setProperty("disabledReason", reason);
}

// Compares the stamps as well as the shape's identity, so the same shape resolved after a new
// presentation is a different token. A field added to the token has to be added here too, or a
// difference in it goes unnoticed.
bool sameToken(const Token& a, const Token& b) {
    return a.displayId == b.displayId && a.sourceKind == b.sourceKind && a.layer == b.layer &&
           a.datatype == b.datatype && a.cellName == b.cellName && a.instancePath == b.instancePath &&
           a.dbRowId == b.dbRowId && a.binding == b.binding && a.occurrence == b.occurrence &&
           a.canonicalRequestSignature == b.canonicalRequestSignature &&
           a.sourceFileSignature == b.sourceFileSignature &&
           a.presentedViewportSignature == b.presentedViewportSignature && a.openGeneration == b.openGeneration &&
           a.presentedGeneration == b.presentedGeneration;
}

std::string toUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Runs the menu modally; the tab may be closed meanwhile and take the menu
// with it, so both are held by guarded pointers.
void execAndDelete(QMenu* created, const QPoint& position) {
    const QPointer<QMenu> menu(created);
    menu->exec(position);
    if (menu) delete menu.data();
}

}  // namespace

// Works in stages: refuse what cannot be served, select the object under the pointer if needed,
// then build and run a menu. The menu is built last because its entries depend on the selection
// and on the stamps just checked.
void ShapeDrawDialog::handlePersistentContextRequest(const PersistentContextRequest& request) {
    // A refusal shows no menu; callers can find out about it only through these two properties.
    const auto reject = [this](const QString& reason) {
        setProperty("persistentContextRequestRejected", true);
        setProperty("persistentContextRequestReason", reason);
    };
    if (host_ && host_->isPreparedNativeMode()) {
        reject(QStringLiteral("prepared-native GDS preview does not support P6 context commands"));
        return;
    }
    // The order of the tests matters: host_ and coordinator_ are checked before the later terms
    // dereference them. One differing stamp is enough to make the request stale.
    const bool current = canvasMode_ == 0 && host_ && coordinator_ != nullptr &&
                         request.serial == host_->currentContextRequestSerial() &&
                         request.openGeneration == coordinator_->currentGeneration() &&
                         request.canonicalRequestSignature == sourceSignature_ &&
                         request.sourceFileSignature == host_->currentSourceFileSignature() &&
                         request.presentedGeneration == host_->currentPresentedGeneration() &&
                         request.presentedViewportSignature == host_->currentPresentedViewportSignature();
    if (!current) {
        reject(QStringLiteral("stale persistent context request"));
        return;
    }
    // An unselected object becomes the selection before the menu opens, because the hide command
    // works on the tab's selection and not on the request.
    if (request.kind == PersistentContextKind::UnselectedObject) {
        // The object is the occurrence under the pointer, not every place its
        // cell is put.
        const auto primaryPick = [&request] {
            PickedOccurrence pick;
            pick.displayId = request.primary->displayId;
            pick.occurrence = request.primary->occurrence;
            pick.minX = request.primary->placedBox.left;
            pick.minY = request.primary->placedBox.bottom;
            pick.maxX = request.primary->placedBox.right;
            pick.maxY = request.primary->placedBox.top;
            return pick;
        };
        // The lambda dereferences request.primary, so it may be called only after the test to its
        // left has passed.
        if (!request.primary || !selectOccurrences({primaryPick()})) {
            reject(QStringLiteral("persistent context primary selection failed"));
            return;
        }
        // Refreshing now shows the new selection while the modal menu is open.
        host_->refreshOverlay();
    }
    // An EDB source gets a menu with only the fit command; the object and canvas menus are not
    // built for it.
    if (isEdbSource()) {
        auto* menu = new QMenu(this);
        QAction* fit = menu->addAction(tr("适合窗口"));
        connect(fit, &QAction::triggered, this, &ShapeDrawDialog::fitFromContextMenu);
        execAndDelete(menu, request.globalPosition);
        return;
    }

    // Kinds that report a missing, ambiguous or mixed identity also get the object menu, where
    // hiding is disabled with the request's reason.
    QMenu* menu = request.kind != PersistentContextKind::Canvas ? buildObjectContextMenu(request)
                                                                 : buildCanvasContextMenu(request);
    menu->addSeparator();
    QAction* exportEdb = menu->addAction(tr("导出 EDB"));
    exportEdb->setObjectName(QStringLiteral("exportEdbAction"));
    exportEdb->setToolTip(tr("导出当前数据库全部已保存的切割结果与子场预览"));
    const bool cutResult = viewState_.sourceKind == QLatin1String("cut_result");
    // The export covers saved results, so unsaved edits block it, as do other source kinds and a
    // running exposure job. The entry stays in the menu, greyed out.
    exportEdb->setEnabled(cutResult && !hasUnsavedEdits() && !isExposureJobActive());
    connect(exportEdb, &QAction::triggered, this, &ShapeDrawDialog::exposureExportRequested);
    // Unlike the export entry, this one is left out entirely unless the source is a cut result or
    // the layer set has type 1.
    if (cutResult || (layerSet() != nullptr && layerSet()->mType == 1)) {
        QAction* compare = menu->addAction(tr("与原图对比"));
        compare->setObjectName(QStringLiteral("compareSourceAction"));
        compare->setEnabled(!hasUnsavedEdits());
        connect(compare, &QAction::triggered, this, &ShapeDrawDialog::compareWithSource);
    }
    // Written before the menu runs, because execAndDelete blocks and the tab may no longer exist
    // when it returns.
    setProperty("persistentContextRequestRejected", false);
    setProperty("persistentContextRequestKind", static_cast<int>(request.kind));
    execAndDelete(menu, request.globalPosition);
}

void ShapeDrawDialog::fitFromContextMenu() {
    if (gdsIngestState_ == 7) return;
    // The mode and host are tested again at click time, since either may have changed while the
    // menu was open.
    if (canvasMode_ == 0 && host_) host_->zoomFit();
}

// Returns a menu that the caller runs and deletes. Commands that cannot run now are still added,
// disabled with a reason, so the layout stays the same.
QMenu* ShapeDrawDialog::buildCanvasContextMenu(const PersistentContextRequest& request) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("persistentCanvasContextMenu"));
    menu->setToolTipsVisible(true);
    ContextCommandState state;
    if (host_) {
        state = host_->validateContextCommand(request.token());
    } else {
        // With no host this error disables the four view commands further down, the same way as an
        // error returned by the host.
        state.error = QStringLiteral("当前画布不可用");
    }

    QAction* showAll = menu->addAction(tr("显示全部已隐藏图形"));
    // The lambda is called on the spot and returns the reason of the first failed check; an empty
    // string means showing is allowed.
    const QString showBlocked = [&]() -> QString {
        if (request.kind != PersistentContextKind::Canvas) return QStringLiteral("显示全部仅适用于当前画布菜单");
        // Hidden shapes are recorded both by the host and by this tab, and both records must be
        // filled. This also makes the tokens.front() call below valid.
        if (!host_ || host_->hiddenSelectionDisplayId() == 0 || host_->hiddenOccurrences().empty() ||
            !hiddenOccurrences_ || hiddenOccurrences_->tokens.empty()) {
            return QStringLiteral("当前没有已隐藏图形");
        }
        const HiddenOccurrences& hidden = *hiddenOccurrences_;
        // Each stamp is checked against the live value and against the one recorded at the hide.
        // If shapes were hidden at generation 5 and the tab is now at 6, a request stamped 6
        // matches the coordinator but not the record, so showing is refused.
        if (coordinator_ == nullptr || request.openGeneration != coordinator_->currentGeneration() ||
            request.openGeneration != hidden.openGeneration || request.openGeneration != hiddenGeneration_) {
            return QStringLiteral("OperationBlocked: open generation drift");
        }
        if (request.canonicalRequestSignature != sourceSignature_ ||
            request.canonicalRequestSignature != hidden.canonicalRequestSignature ||
            request.canonicalRequestSignature != hiddenSignature_) {
            return QStringLiteral("OperationBlocked: canonical request signature drift");
        }
        if (request.sourceFileSignature != host_->currentSourceFileSignature() ||
            request.sourceFileSignature != hidden.sourceFileSignature) {
            return QStringLiteral("OperationBlocked: source-file signature drift");
        }
        if (request.presentedGeneration != host_->currentPresentedGeneration() ||
            request.presentedGeneration != hidden.presentedGeneration) {
            return QStringLiteral("OperationBlocked: present generation drift");
        }
        if (request.presentedViewportSignature != host_->currentPresentedViewportSignature() ||
            request.presentedViewportSignature != hidden.presentedViewportSignature) {
            return QStringLiteral("OperationBlocked: presented viewport signature drift");
        }
        const std::vector<Token>& hostTokens = host_->hiddenOccurrences();
        // Equal sizes are required before the loop, which reads both lists with the same index.
        if (hostTokens.size() != hidden.tokens.size() ||
            host_->hiddenSelectionDisplayId() != hidden.tokens.front().displayId) {
            return QStringLiteral("OperationBlocked: hidden token set drift");
        }
        // Tokens are compared by position, so host and tab must keep them in the same order. Each
        // shape must also have exactly one occurrence and resolve to the recorded token again; one
        // mismatch blocks the whole command.
        for (std::size_t i = 0; i < hidden.tokens.size(); ++i) {
            const Token& token = hidden.tokens[i];
            if (!sameToken(token, hostTokens[i])) return QStringLiteral("OperationBlocked: hidden token set drift");
            const std::optional<DisplayShapeId> shape = document_.findShape(token.displayId);
            if (!shape || shape->occurrences.empty()) return QStringLiteral("OperationBlocked: hidden identity missing");
            if (shape->occurrences.size() > 1) return QStringLiteral("OperationBlocked: hidden identity ambiguous");
            const std::optional<Token> resolved = host_->resolveContextIdentity(token.displayId, request);
            if (!resolved || !sameToken(*resolved, token)) {
                return QStringLiteral("OperationBlocked: hidden identity mixed");
            }
        }
        return {};
    }();
    if (showBlocked.isEmpty()) {
        connect(showAll, &QAction::triggered, this, &ShapeDrawDialog::showHiddenPersistentOccurrence);
    } else {
        disableWithReason(showAll, showBlocked);
    }

    QAction* clearSelection = menu->addAction(tr("清空选择"));
    if (viewState_.selectionSize() == 0) {
        disableWithReason(clearSelection, QStringLiteral("当前没有选择"));
    } else {
        connect(clearSelection, &QAction::triggered, this, [this] {
            // An empty id list clears the selection; the overlay is redrawn only if
            // selectDisplayIds reports success and the host still exists.
            if (selectDisplayIds({}, false) && host_) host_->refreshOverlay();
        });
    }
    menu->addSeparator();

    QAction* origin = menu->addAction(tr("跳转至坐标原点"));
    QAction* grid = menu->addAction(state.gridVisible ? tr("隐藏网格") : tr("显示网格"));
    QAction* ruler = menu->addAction(state.rulerVisible ? tr("隐藏图例/标尺") : tr("显示图例/标尺"));
    QAction* cursor = menu->addAction(state.cursorReadoutVisible ? tr("隐藏鼠标坐标") : tr("显示鼠标坐标"));
    // The return leaves these four entries unconnected, so an entry disabled here has no command
    // behind it.
    if (!state.error.isEmpty()) {
        for (QAction* action : {origin, grid, ruler, cursor}) disableWithReason(action, state.error);
        return menu;
    }
    // The commands re-check the request's stamps themselves and do nothing
    // once the host is gone.
    const QPointer<KLayoutPersistentCanvasHost> guard(host_.get());
    // The token is held by value because the handlers capture it and must not depend on the
    // request reference.
    const PersistentContextToken token = request.token();
    connect(origin, &QAction::triggered, menu, [guard, token] {
        if (guard) guard->jumpToOrigin(token);
    });
    // The target value is fixed when the menu is built, so a click does what the label said even
    // if the visibility changes meanwhile. Using the menu as context ends the connection with it.
    connect(grid, &QAction::triggered, menu, [guard, token, visible = !state.gridVisible] {
        if (guard) guard->setGridVisible(visible, token);
    });
    connect(ruler, &QAction::triggered, menu, [guard, token, visible = !state.rulerVisible] {
        if (guard) guard->setRulerVisible(visible, token);
    });
    connect(cursor, &QAction::triggered, menu, [guard, token, visible = !state.cursorReadoutVisible] {
        if (guard) guard->setCursorReadoutVisible(visible, token);
    });
    return menu;
}

QMenu* ShapeDrawDialog::buildObjectContextMenu(const PersistentContextRequest& request) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("persistentObjectContextMenu"));
    menu->setToolTipsVisible(true);

    QAction* hide = menu->addAction(tr("隐藏所选"));
    // The optional separates "allowed" from "blocked without a text": an empty object list blocks
    // hiding with an empty reason, which a plain string could not express.
    std::optional<QString> hideBlocked;
    switch (request.kind) {
        // For these kinds the request already explains the problem, so its own reason is shown and
        // the objects are not examined.
        case PersistentContextKind::IdentityMissing:
        case PersistentContextKind::IdentityAmbiguous:
        case PersistentContextKind::IdentityMixed:
        case PersistentContextKind::Stale:
            hideBlocked = request.reason;
            break;
        default:
            if (request.objects.empty()) {
                hideBlocked = QString();
                break;
            }
            // One unsuitable object blocks hiding for all. If two of three shapes are synced and
            // the third has row id -1, the command is disabled. A shape with two occurrences is
            // refused as well, since its display id would not name a single place.
            for (const Token& object : request.objects) {
                const std::optional<DisplayShapeId> shape = document_.findShape(object.displayId);
                if (!shape || shape->syncState != ShapeSyncState::Synced || shape->source != "sidecar" ||
                    shape->binding.rowId < 0 || shape->occurrences.size() != 1) {
                    hideBlocked = QStringLiteral("隐藏要求 unique Synced persisted one-source identity");
                    break;
                }
            }
    }
    if (hideBlocked) {
        disableWithReason(hide, *hideBlocked);
    } else {
        connect(hide, &QAction::triggered, this, &ShapeDrawDialog::hideSelectedPersistentOccurrence);
    }
    // Deletion is added but disabled in every case, and no handler is connected to it.
    disableWithReason(menu->addAction(tr("删除所选")), QString::fromUtf8(kDeleteBlocked));
    return menu;
}

// Hide and show both report through these properties, so each outcome replaces the previous one,
// and a success also overwrites an old error text.
void ShapeDrawDialog::setVisibilityOutcome(const CanvasCommandResult& result) {
    setProperty("persistentOccurrenceVisibilityAccepted", result.ok);
    setProperty("persistentOccurrenceVisibilityError", result.code);
    setProperty("persistentOccurrenceVisibilityReason", result.message);
}

// The host builds the flat view on a worker; the tab finishes the command
// when the host hands the result back (at once for a refusal).
void ShapeDrawDialog::hideSelectedPersistentOccurrence() {
    // This failure is what finishHide receives when a condition below does not hold, so refusals
    // and host results are reported along one path.
    CanvasCommandResult result =
        CanvasCommandResult::failure(2, QStringLiteral("final-occurrence visibility requires selected persistent shapes"));
    // The local shared pointer keeps the record list alive while the reference below is in use.
    const auto shared = viewState_.selectedShapes();
    const std::vector<SelectedShapeRecord>& selected = *shared;
    const std::uint64_t g = currentGeneration();
    std::vector<Token> tokens;
    if (canvasMode_ == 0 && host_ && !selected.empty() && appliedSourceSignatureCurrent() && coordinator_ != nullptr) {
        // One set of stamps serves the whole selection, so its tokens describe the same presented
        // view. finishHide needs the same stamps again if the hide has to be undone.
        PersistentContextRequest stamps;
        stamps.openGeneration = g;
        stamps.canonicalRequestSignature = sourceSignature_;
        stamps.sourceFileSignature = host_->currentSourceFileSignature();
        stamps.presentedGeneration = host_->currentPresentedGeneration();
        stamps.presentedViewportSignature = host_->currentPresentedViewportSignature();
        for (const SelectedShapeRecord& record : selected) {
            std::optional<Token> token = host_->resolveContextIdentity(record.shape.displayId, stamps);
            // Hiding is all or nothing: one shape that cannot be resolved empties the list, and
            // the command ends in the failure prepared above.
            if (!token) {
                tokens.clear();
                break;
            }
            tokens.push_back(std::move(*token));
        }
        // Sorting puts the lowest display id first, whatever the selection order, and that first
        // token later supplies hiddenFirstDisplayId_. For ids 7, 3, 5 it is 3.
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const Token& a, const Token& b) { return a.displayId < b.displayId; });
        if (!tokens.empty()) {
            const QPointer<ShapeDrawDialog> guard(this);
            // The callback may run after this method has returned, so tokens and stamps are
            // captured by value, and the guard skips the call if the tab is gone.
            host_->startHideSelectedOccurrences(tokens, [guard, tokens, g, stamps](const CanvasCommandResult& hidden) {
                if (guard) guard->finishHide(hidden, tokens, g, stamps);
            });
            return;
        }
    }
    finishHide(result, tokens, g, PersistentContextRequest());
}

void ShapeDrawDialog::finishHide(CanvasCommandResult result, const std::vector<Token>& tokens, std::uint64_t g,
                                 const PersistentContextRequest& stamps) {
    if (result.ok && host_) {
        // The source may have been reopened or changed while the host worked, so a success counts
        // only if generation and signature still hold.
        const bool current = currentGeneration() == g && appliedSourceSignatureCurrent();
        if (!current) {
            // The undo uses the stamps from the start of the command, not current ones, because
            // they describe the view the shapes were hidden in. The command is reported as failed
            // even when the undo works.
            const CanvasCommandResult undone = host_->showHiddenOccurrences(
                tokens, g, stamps.canonicalRequestSignature, stamps.sourceFileSignature, stamps.presentedGeneration,
                stamps.presentedViewportSignature);
            result = CanvasCommandResult::failure(2, undone.ok ? QStringLiteral("stale visibility generation or source signature rejected")
                                                               : QStringLiteral("stale visibility command rollback failed"));
            // The host's hidden state is dropped only after a successful undo; otherwise it is
            // left as it was.
            if (undone.ok) host_->clearHiddenOccurrenceState();
        }
    }
    setVisibilityOutcome(result);
    // A failure stops before the tab's record is written, so a record from an earlier hide stays
    // untouched.
    if (!result.ok) {
        if (ui_) ui_->hideSelectedOccurrenceButton->setToolTip(result.message);
        return;
    }
    // The host's stamps are read again after the hide, because later menu requests are compared
    // with these values. If hiding presented a new view, the older stamps would look like drift.
    hiddenOccurrences_ = HiddenOccurrences{tokens,
                                           g,
                                           sourceSignature_,
                                           host_->currentSourceFileSignature(),
                                           host_->currentPresentedGeneration(),
                                           host_->currentPresentedViewportSignature()};
    // front() is valid here, since a successful result comes only from a host call that was made
    // with at least one token.
    hiddenFirstDisplayId_ = tokens.front().displayId;
    hiddenSignature_ = sourceSignature_;
    hiddenGeneration_ = g;
    // The selection is emptied before the signal, so listeners no longer find the hidden shapes
    // selected.
    viewState_.selectByDisplayIds({}, false);
    emit activated(this, DrawDailogUIOperatedEventType::SelectionChanged);
    if (viewState_.boundSource() != nullptr) {
        updateEditButtons();
        host_->refreshOverlay();
        host_->update();
    }
}

// Tests the given generation against the one stored at the hide, not against the current one;
// finishShow makes that second comparison itself. The record is tested for presence before its
// tokens are read.
bool ShapeDrawDialog::hiddenRecordValid(std::uint64_t g) const {
    return coordinator_ != nullptr && hiddenOccurrences_ && !hiddenOccurrences_->tokens.empty() &&
           g == hiddenGeneration_ && hiddenSignature_ == sourceSignature_ && appliedSourceSignatureCurrent();
}

void ShapeDrawDialog::showHiddenPersistentOccurrence() {
    // This text is reported when the mode is wrong or there is no host. A record that exists but
    // no longer fits gets its own message below.
    CanvasCommandResult result = CanvasCommandResult::failure(2, QStringLiteral("no hidden final occurrence is active"));
    const std::uint64_t g = currentGeneration();
    if (canvasMode_ == 0 && host_) {
        if (!hiddenRecordValid(g)) {
            result = CanvasCommandResult::failure(
                2, QStringLiteral("Show requires the original hidden identity, generation, and source signature"));
        } else {
            // A copy is taken because the member may be reset or replaced before the host answers,
            // and the callback still needs the original tokens.
            const HiddenOccurrences hidden = *hiddenOccurrences_;
            const QPointer<ShapeDrawDialog> guard(this);
            host_->startShowHiddenOccurrences(
                hidden.tokens, hidden.openGeneration, hidden.canonicalRequestSignature, hidden.sourceFileSignature,
                hidden.presentedGeneration, hidden.presentedViewportSignature,
                [guard, hidden, g](const CanvasCommandResult& shown) {
                    if (guard) guard->finishShow(shown, hidden.tokens, g);
                });
            return;
        }
    }
    // The empty token list does no harm, because finishShow uses tokens only to roll back a
    // success and this result is a failure.
    finishShow(result, {}, g);
}

void ShapeDrawDialog::finishShow(CanvasCommandResult result, const std::vector<Token>& tokens, std::uint64_t g) {
    // The host has already shown the shapes, but the tab has moved on or its record no longer
    // holds, so the success has to be reversed.
    if (result.ok && host_ && !(currentGeneration() == g && hiddenRecordValid(g))) {
        // Rebuilding the view with the old tokens hides the shapes again, and the record stays in
        // place. If that fails, host and tab both drop their records, so neither claims a hidden
        // set the other lacks.
        if (host_->rebuildFinalOccurrenceView(tokens)) {
            result = CanvasCommandResult::failure(
                2, QStringLiteral("stale Show generation or source signature rejected; hidden occurrence restored"));
        } else {
            result = CanvasCommandResult::failure(
                2, QStringLiteral("stale Show rollback failed; hidden occurrence state is unavailable"));
            host_->clearHiddenOccurrenceState();
            hiddenOccurrences_.reset();
        }
    }
    setVisibilityOutcome(result);
    // After a refusal the hidden record remains, except where the failed rollback above has
    // already cleared it.
    if (!result.ok) {
        if (ui_) ui_->showHiddenOccurrenceButton->setToolTip(result.message);
        return;
    }
    // The tab's fields and the host's state are cleared together, because the canvas menu offers
    // to show shapes only when both sides agree on what is hidden.
    hiddenFirstDisplayId_ = 0;
    hiddenSignature_.clear();
    hiddenGeneration_ = 0;
    hiddenOccurrences_.reset();
    host_->clearHiddenOccurrenceState();
    if (viewState_.boundSource() != nullptr) {
        updateEditButtons();
        host_->refreshOverlay();
        host_->update();
    }
}

// Builds an entry describing this tab's source and hands it to the installed comparison. Unlike
// exportSourceDescriptor it leaves the work-area and main-field values at their defaults.
void ShapeDrawDialog::compareWithSource() {
    const CanvasViewState& s = viewState_;
    DBIndexEntry descriptor;
    descriptor.baseName = toUtf8(tableName_);
    descriptor.Name = toUtf8(databaseName_);
    descriptor.sourceKind = toUtf8(s.sourceKind);
    descriptor.sourcePath = toUtf8(s.sourcePath);
    descriptor.sourceCellName = toUtf8(s.sourceCellName);
    descriptor.tableName = toUtf8(s.sourceTableName);
    descriptor.layer = s.layer;
    descriptor.coordinateUnitPm = s.coordinateUnitPm;
    // A tab without a layer descriptor still passes an entry, with desc left at its default.
    if (s.layerDesc != nullptr) descriptor.desc = *s.layerDesc;
    const CutResultComparisonOpener& opener = cutResultComparisonOpener();
    // The opener may be unset; the click then only writes a warning to the log and the user sees
    // no change.
    if (!opener) {
        TV_LOG(LogLevel::WARN, "no cut-result comparison is installed; " << toUtf8(title_) << " is not compared");
        return;
    }
    opener(descriptor, this);
}
