// Context requests of the canvas and the re-check of their stamps.
//
// A request records what lies under the cursor and five stamps of the view
// it was opened on: the tab's open generation and request signature, the
// source file's SHA-256, and the generation and viewport signature of the
// last frame proven on screen. Every command of the menu validates them
// again; any change since (another open, a touched source file, a new frame)
// refuses the command with the first stamp that differs.

#include <QCryptographicHash>

#include <algorithm>
#include <set>

#include "canvas/DisplayIdentity.h"
#include "canvas/KLayoutCanvasOverlayHost.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/PersistentContextRequest.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "platform/klayout/Variant.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

namespace {

// Reads a boolean setting of the view. A setting the view does not know and a text that does not
// parse as a boolean both read as false, so callers cannot tell them from a setting that is off.
bool configFlag(const lay::LayoutViewBase& view, const char* name) {
    std::string text;
    if (!view.config_get(name, text)) return false;
    bool value = false;
    try {
        // The parse reports bad text by throwing. It is caught here so that a malformed setting
        // cannot make the validation of a command throw.
        tl::from_string(text, value);
    } catch (...) {
        return false;
    }
    return value;
}

}  // namespace

// Builds the request in stages: stamps first, then the checks of host and view, then a walk over
// the visible shapes near the cursor, and last the choice of the primary object. Each refusal
// returns early with a kind and a reason, so a caller must look at the kind before it uses the
// objects.
PersistentContextRequest KLayoutPersistentCanvasHost::buildContextRequest(const QPoint& localPosition,
                                                                          const QPoint& globalPosition,
                                                                          std::uint64_t serial) {
    PersistentContextRequest request;
    request.globalPosition = globalPosition;
    request.serial = serial;
    // Returns a copy of the request as filled so far, so a refusal that comes after the stamps
    // were written still carries them.
    const auto fail = [&request](PersistentContextKind kind, const char* reason) {
        request.kind = kind;
        request.reason = QString::fromUtf8(reason);
        return request;
    };
    // Comes before the first access to the widget and the tab, which belong to the GUI thread. A
    // request refused here holds only the position and the serial.
    if (!isGuiThread()) return fail(PersistentContextKind::Stale, "stale persistent context source or owner");

    QWidget* drawing = canvasWidget();
    request.viewBoxPm = viewBoxPm();
    request.devicePixelRatio = drawing ? drawing->devicePixelRatioF() : 1.0;
    request.sourceFileSignature = sourceHash;
    request.presentedGeneration = presentedGeneration;
    request.presentedViewportSignature = presentedViewportSignature;
    CanvasHostOwner* tab = ownerTab();
    if (tab) {
        request.canonicalRequestSignature = tab->canonicalRequestSignature();
        // Without an open coordinator there is no generation to record, so 0 stands in.
        // validateContextCommand refuses a tab without a coordinator before it compares the
        // number.
        request.openGeneration = tab->hasOpenCoordinator() ? tab->currentGeneration() : 0;
    }

    // The file is hashed again on each request, because the stored hash only tells what it was
    // when that hash was taken. The cheap tests stand first, so the file is not read when one of
    // them already refuses.
    if (stopped || !tab || !boundDocument || !drawing || sourcePath.empty() || sourceHash.isEmpty() ||
        sourceFileSha256(sourcePath) != sourceHash) {
        return fail(PersistentContextKind::Stale, "stale persistent context source or owner");
    }
    lay::LayoutViewBase* v = view();
    lay::LayoutCanvas* c = canvas();
    // The index stays -1 without a view and is negative when no cellview is active. Both are
    // refused below, before the cast to unsigned could turn -1 into a huge index.
    const int cvIndex = v ? v->active_cellview_index() : -1;
    if (!sideRecordExists() || !hostSideRecord().identityIndex || !hostSideRecord().identityAligned || !v || !c ||
        cvIndex < 0) {
        return fail(PersistentContextKind::Stale, "stale persistent context identity or view");
    }
    const CanvasHostSideRecord& record = hostSideRecord();
    if (static_cast<unsigned>(cvIndex) >= v->cellviews()) return fail(PersistentContextKind::Stale, "view unavailable");
    const lay::CellView& cv = v->cellview(static_cast<unsigned>(cvIndex));
    // Written as a negated comparison so that a NaN database unit is refused along with zero and
    // negative ones.
    if (!cv.is_valid() || !cv.cell() || !(cv.layout()->dbu() > 0.0)) {
        return fail(PersistentContextKind::Stale, "view unavailable");
    }
    const db::Layout& layout = *cv.layout();
    const double dbu = layout.dbu();
    // This box only preselects shapes for the walk. The distance test further down decides whether
    // a shape is really hit.
    const db::Box box = pickBoxAroundPoint(c, layout, localPosition, kCanvasPickTolerancePx);

    // The first half of each pair is the sort key, the second the occurrence that was picked. Both
    // are needed because the key names the shape but not which of its placements was under the
    // cursor.
    std::vector<std::pair<SelectionCandidate, PickedOccurrence>> candidates;
    try {
        for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
            const auto [layerIndex, props] = *l;
            // Refuses the whole request even if the layer has nothing under the cursor, since the
            // test runs before visibility and shapes are looked at.
            if (props == nullptr || props->is_null()) {
                return fail(PersistentContextKind::IdentityMixed, "mixed context layer identity");
            }
            if (!isLayerVisible(*v, cvIndex, *props)) continue;
            // With the last argument false the search also yields shapes that merely touch the
            // box, not only those that overlap it.
            for (db::RecursiveShapeIterator it(layout, *cv.cell(), layerIndex, box, false); !it.at_end(); ++it) {
                if (!isDrawnInView(*v, cvIndex, it)) continue;
                const ShapeIdentityResolution resolved =
                    resolveShapeIdentity(*boundDocument, *record.identityIndex, layout, it, *props,
                                         finalOccurrenceViewActive, preparedNativeIdentity, record.nativeShapeCatalog.get());
                // Identity is resolved before distance. One drawn shape in the pick box without a
                // unique identity therefore refuses the whole request, even if it would have
                // turned out too far away to be hit.
                if (resolved.status != SourceIdentityStatus::Unique) {
                    const PersistentContextKind kind = resolved.status == SourceIdentityStatus::NotFound
                                                           ? PersistentContextKind::IdentityMissing
                                                       : resolved.status == SourceIdentityStatus::Ambiguous
                                                           ? PersistentContextKind::IdentityAmbiguous
                                                           : PersistentContextKind::IdentityMixed;
                    return fail(kind, "context object identity is missing, ambiguous, or mixed");
                }
                const CanvasHitDistance distance = hitDistance(c, it, dbu, QPointF(localPosition));
                if (!distance.valid) {
                    return fail(PersistentContextKind::IdentityMixed, "context object geometry identity is mixed");
                }
                // Compares squares, which spares the root; the limit must therefore be a squared
                // distance too, and a shape exactly on it still counts as hit.
                if (distance.squared <= kCanvasMaxHitSquared) {
                    candidates.push_back({{distance.squared, props->layer, props->datatype, resolved.shapeId},
                                          pickedOccurrence(resolved, it, dbu)});
                }
            }
        }
    } catch (...) {
        return fail(PersistentContextKind::IdentityMixed, "context object enumeration failed");
    }

    // Nothing hit is a normal outcome, not a refusal: the menu is for the canvas itself, with an
    // empty object list and no reason set.
    if (candidates.empty()) {
        request.kind = PersistentContextKind::Canvas;
        return request;
    }
    // Stable: of two occurrences of one shape at the same distance the first
    // one walked is the object.
    // The candidates stay where they are; their order is sorted by index.
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&candidates](std::size_t a, std::size_t b) { return candidates[a].first < candidates[b].first; });
    std::set<std::uint64_t> handled;
    for (const std::size_t at : order) {
        const auto& [candidate, pick] = candidates[at];
        // Keeps the first occurrence of each shape in sorted order. If the sorted display ids are
        // 4, 7, 4, the objects become 4 and 7, and the second 4 is skipped.
        if (!handled.insert(candidate.displayId).second) continue;
        std::optional<FinalOccurrenceIdentityToken> object = resolveContextIdentity(pick, request);
        if (!object) {
            // Objects resolved before the failing one are dropped, so a refused request never
            // offers a partial list.
            request.objects.clear();
            return fail(PersistentContextKind::IdentityMissing, "context final occurrence identity is missing");
        }
        request.objects.push_back(std::move(*object));
    }
    // The list cannot be empty here: there is at least one candidate, the first is never a
    // duplicate, and a failed resolution has already returned.
    request.primary = request.objects.front();
    std::set<PickedOccurrence, PickedOccurrenceOrder> selected;
    std::set<std::uint64_t> wholeShapes;
    const auto current = tab->selectedShapes();
    for (const SelectedShapeRecord& s : *current) {
        const PickedOccurrence pick = pickOfRecord(s);
        // A record without an occurrence selects the shape as a whole and matches every occurrence
        // of it. One with an occurrence matches only that placement.
        if (pick.occurrence) {
            selected.insert(pick);
        } else {
            wholeShapes.insert(pick.displayId);
        }
    }
    // One selected object anywhere under the cursor is enough; it need not be the primary one.
    const bool anySelected =
        std::any_of(request.objects.begin(), request.objects.end(), [&](const FinalOccurrenceIdentityToken& o) {
            return wholeShapes.count(o.displayId) != 0 ||
                   selected.count(PickedOccurrence{o.displayId, o.occurrence, 1, 1, 0, 0}) != 0;
        });
    request.kind = anySelected ? PersistentContextKind::SelectedObject : PersistentContextKind::UnselectedObject;
    return request;
}

// Resolves a shape by id alone. With no occurrence in the pick, this succeeds only for a shape
// that has exactly one occurrence; a shape with several gives no result.
std::optional<KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken>
KLayoutPersistentCanvasHost::resolveContextIdentity(std::uint64_t displayId,
                                                    const PersistentContextRequest& request) const {
    PickedOccurrence whole;
    whole.displayId = displayId;
    return resolveContextIdentity(whole, request);
}

// Turns a pick into a token that names one final occurrence. The result is empty when no document
// is bound, the id is not in the shape map, or the occurrence cannot be decided.
std::optional<KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken>
KLayoutPersistentCanvasHost::resolveContextIdentity(const PickedOccurrence& pick,
                                                    const PersistentContextRequest& request) const {
    if (!boundDocument) return std::nullopt;
    // In place: a shape of an arrayed cell carries all its occurrences.
    const auto found = boundDocument->shapeMap().find(pick.displayId);
    if (found == boundDocument->shapeMap().end()) return std::nullopt;
    const DisplayShapeId& shape = found->second;
    // A shape of one occurrence is that occurrence; of several, only the one
    // the pointer picked (its full instance path) names a final occurrence.
    const SourceOccurrence* occurrence = nullptr;
    // For a shape with one occurrence the pick's own occurrence is not consulted, so a pick
    // without one works as well.
    if (shape.occurrences.size() == 1) {
        occurrence = &shape.occurrences.front();
    } else if (pick.occurrence && !shape.occurrences.empty()) {
        occurrence = &*pick.occurrence;
    }
    if (occurrence == nullptr) return std::nullopt;
    FinalOccurrenceIdentityToken token;
    token.displayId = pick.displayId;
    token.sourceKind = shape.source;
    token.layer = shape.layer;
    token.datatype = shape.datatype;
    token.cellName = shape.cellName;
    token.instancePath = shape.occurrences.size() == 1 ? shape.instancePath : occurrence->instancePath;
    token.dbRowId = shape.dbRowId;
    token.binding = shape.binding;
    token.occurrence = *occurrence;
    // The picked box is taken over only if it belongs to the occurrence that was chosen. Otherwise
    // placedBox keeps its default.
    if (pick.occurrence && *pick.occurrence == *occurrence) token.placedBox = {pick.minX, pick.minY, pick.maxX, pick.maxY};
    // The stamps come from the request and not from the host's present state, so every object
    // agrees with the request it is part of.
    token.canonicalRequestSignature = request.canonicalRequestSignature;
    token.sourceFileSignature = request.sourceFileSignature;
    token.presentedViewportSignature = request.presentedViewportSignature;
    token.openGeneration = request.openGeneration;
    token.presentedGeneration = request.presentedGeneration;
    return token;
}

// Checks a token against the present state without changing anything. An empty error means the
// command may run, and the flags then show what is switched on now; on a refusal only the error is
// filled in.
ContextCommandState KLayoutPersistentCanvasHost::validateContextCommand(const PersistentContextToken& token) const {
    const auto fail = [](const char* text) {
        ContextCommandState state;
        state.error = QString::fromUtf8(text);
        return state;
    };
    CanvasHostOwner* tab = isGuiThread() ? ownerTab() : nullptr;
    if (!isGuiThread() || stopped || !tab) return fail("host unavailable");
    if (preparedNativeMode) return fail("prepared-native GDS preview does not support P6 context commands");
    const lay::LayoutViewBase* v = view();
    if (!v || !canvasWidget()) return fail("当前画布不可用");
    if (!tab->hasOpenCoordinator() || tab->currentGeneration() != token.openGeneration) return fail("stale open generation");
    if (token.canonicalRequestSignature != tab->canonicalRequestSignature()) return fail("canonicalRequestSignature mismatch");
    // Two comparisons are needed: the token against the host's hash finds another source, and the
    // host's hash against the file on disk finds a file edited since. The file is read last, only
    // if the others pass.
    if (token.sourceFileSignature != sourceHash || sourcePath.empty() || sourceFileSha256(sourcePath) != sourceHash) {
        return fail("sourceFileSignature mismatch");
    }
    if (presentedGeneration != token.presentedGeneration) return fail("stale present generation");
    if (presentedViewportSignature != token.presentedViewportSignature) return fail("presentedViewportSignature mismatch");
    ContextCommandState state;
    state.gridVisible = configFlag(*v, "grid-visible");
    state.rulerVisible = configFlag(*v, "grid-show-ruler");
    state.cursorReadoutVisible = tab->showMousePoint();
    return state;
}

// Moves the view so that the layout origin lies in its lower left corner, keeping its present
// width and height. It works on the current view box, not on one stored in the token.
CanvasCommandResult KLayoutPersistentCanvasHost::jumpToOrigin(const PersistentContextToken& token) {
    const ContextCommandState state = validateContextCommand(token);
    if (!state.error.isEmpty()) return CanvasCommandResult::failure(2, state.error);
    const CanvasPmBox box = viewBoxPm();
    // Differences of two int64 may overflow; such a box is no usable view.
    std::int64_t width = 0;
    std::int64_t height = 0;
    // For example, right = 9e18 and left = -9e18 differ by 1.8e19, beyond the int64 limit of about
    // 9.2e18. The builtin reports this instead of running into undefined behaviour.
    const bool overflow = __builtin_sub_overflow(box.right, box.left, &width) ||
                          __builtin_sub_overflow(box.top, box.bottom, &height);
    // documentActive is an extra condition here that the validation does not test. All refusals
    // come before the first change of state below.
    lay::LayoutViewBase* v = isGuiThread() && !stopped && documentActive ? view() : nullptr;
    if (!v || overflow || width <= 0 || height <= 0) return CanvasCommandResult::failure(2, QStringLiteral("view unavailable"));
    interactionPending = false;
    beginViewportGeneration({0, 0, width, height});
    // Set before the zoom, so that anything the zoom triggers while it runs already finds the
    // flag.
    programmaticViewportPending = true;
    try {
        // The box is in micrometres while the host counts picometres: a width of 5,000,000 pm
        // becomes 5.0.
        v->zoom_box(db::DBox(0.0, 0.0, static_cast<double>(width) / 1e6, static_cast<double>(height) / 1e6));
    } catch (...) {
        // The zoom did not complete, so the flag must not stay behind and be applied to a later
        // viewport change.
        programmaticViewportPending = false;
        return CanvasCommandResult::failure(2, QStringLiteral("view unavailable"));
    }
    if (QWidget* drawing = canvasWidget()) drawing->update();
    return {};
}

// Stores the flag twice, in the view's configuration, from which the validation reads it back, and
// in the tab. Writing only one would let the two disagree.
CanvasCommandResult KLayoutPersistentCanvasHost::setGridVisible(bool visible, const PersistentContextToken& token) {
    const ContextCommandState state = validateContextCommand(token);
    if (!state.error.isEmpty()) return CanvasCommandResult::failure(2, state.error);
    // The view needs no null test here, because the validation has just refused a missing one.
    view()->config_set("grid-visible", tl::to_string(visible));
    if (CanvasHostOwner* tab = ownerTab()) tab->setShowGrid(visible);
    refreshOverlay();
    return {};
}

// Works like setGridVisible, but the tab keeps this flag as its legend setting. The overlay is
// refreshed last, after both places hold the new value.
CanvasCommandResult KLayoutPersistentCanvasHost::setRulerVisible(bool visible, const PersistentContextToken& token) {
    const ContextCommandState state = validateContextCommand(token);
    if (!state.error.isEmpty()) return CanvasCommandResult::failure(2, state.error);
    view()->config_set("grid-show-ruler", tl::to_string(visible));
    if (CanvasHostOwner* tab = ownerTab()) tab->setShowLegend(visible);
    refreshOverlay();
    return {};
}

// Unlike the grid and the ruler, this flag lives only in the tab; the view's configuration is not
// touched, and the validation reads it from the tab too.
CanvasCommandResult KLayoutPersistentCanvasHost::setCursorReadoutVisible(bool visible,
                                                                         const PersistentContextToken& token) {
    const ContextCommandState state = validateContextCommand(token);
    if (!state.error.isEmpty()) return CanvasCommandResult::failure(2, state.error);
    // The overlay must let mouse events through to the widgets beneath it. One that kept them
    // would take the pointer away from the canvas, so the command is refused before the flag
    // changes.
    if (!overlay || !overlay->testAttribute(Qt::WA_TransparentForMouseEvents)) {
        return CanvasCommandResult::failure(2, QStringLiteral("坐标叠加层不可用"));
    }
    if (CanvasHostOwner* tab = ownerTab()) tab->setShowMousePoint(visible);
    refreshOverlay();
    return {};
}
