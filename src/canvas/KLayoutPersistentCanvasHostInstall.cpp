/*
 * Puts a layout built in memory into a live KLayout view and can take it out again. A display
 * document first becomes a candidate (layout, identity index, layer counts), a step that leaves
 * the view alone and so may run on a worker; the candidate is then installed on the GUI thread. An
 * empty view adopts the layout as a new cellview, otherwise the active cellview is replaced. View
 * state is saved before the swap so that a failure can be rolled back. A ticket number decides
 * whether a worker's late candidate still counts, and a restore token lets an adopted layout be
 * removed or undone later.
 */
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "canvas/DisplayIdentity.h"
#include "canvas/DisplayLayoutBuilder.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "display/KLayoutDisplaySource.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "shapes/MultilayersDesc.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/BackgroundPool.h"
#include "utils/FallbackCounts.h"

namespace {

// The largest 32-bit signed integer, so the view's hierarchy depth limit cuts nothing off.
constexpr int kAllLevels = 2147483647;

// Failed and Unknown are kept apart so that callers know whether there is a text to put into their
// message or a fixed sentence is needed.
enum class Outcome { Ok, Failed, Unknown };

// Runs the body; an exception becomes Failed with its text, or Unknown for
// a kind that carries none.
template <class F>
Outcome guarded(F&& body, QString& text) {
    try {
        body();
        return Outcome::Ok;
    } catch (const tl::Exception& e) {
        text = QString::fromStdString(e.msg());
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        return Outcome::Unknown;
    }
    return Outcome::Failed;
}

// Rethrows the stored exception inside guarded() so that its kind is sorted in one place. The
// pointer must not be null. A std::runtime_error("x") yields "KLayout in-memory build failed: x".
QString buildFailure(const std::exception_ptr& error) {
    QString text;
    const Outcome outcome = guarded([&] { std::rethrow_exception(error); }, text);
    return outcome == Outcome::Unknown ? QStringLiteral("unknown KLayout in-memory build failure")
                                       : QStringLiteral("KLayout in-memory build failed: %1").arg(text);
}

// A saved box is put back unless it was never set ((0, 0, -1, -1)).
bool restorableBox(const CanvasPmBox& box) { return box.right >= box.left && box.top >= box.bottom; }

// Hidden cells are recorded by name, not by index, because the names are later looked up in a
// different layout, where the same cell may have another index. Without a layout the list is
// empty.
std::vector<std::string> hiddenCellNames(const lay::LayoutViewBase& view, const lay::CellView& cv, int index) {
    std::vector<std::string> names;
    const db::Layout* layout = cv.layout();
    if (!layout) return names;
    for (db::cell_index_type c = 0; c < layout->cells(); ++c) {
        if (view.is_cell_hidden(c, index)) names.emplace_back(layout->cell_name(c));
    }
    return names;
}

// Shows every cell of the cellview's layout, hides the named ones that exist
// and selects the active cell when it exists.
void applyCellState(lay::LayoutViewBase& view, const lay::CellView& cv, int index,
                    const std::vector<std::string>& hidden, const std::string& active) {
    const db::Layout* layout = cv.layout();
    if (!layout) return;
    // Hidden flags are addressed by cellview slot and cell index, so a flag left from the previous
    // layout could hit an unrelated cell. Showing everything first makes the given names the whole
    // hidden set.
    for (db::cell_index_type c = 0; c < layout->cells(); ++c) view.show_cell(c, index);
    for (const std::string& name : hidden) {
        // The first member of the pair tells whether the name exists. A cell that is gone from
        // this layout is skipped rather than treated as an error.
        const auto found = layout->cell_by_name(name);
        if (found.first) view.hide_cell(found.second, index);
    }
    const auto selected = layout->cell_by_name(active);
    if (selected.first) view.select_cell(selected.second, index);
}

// Gives an empty string when there is no layout or no cell, so two cellviews can be compared by
// name without checking each one first.
std::string cellNameOf(const lay::CellView& cv) {
    const db::Layout* layout = cv.layout();
    return layout && cv.has_cell() ? std::string(layout->cell_name(cv.cell_index())) : std::string();
}

}  // namespace

// A layout the view let go of is freed on a worker: a large one takes long.
void releaseCellViewAway(lay::CellView& cellView) {
    // The heap copy takes its reference before the caller's cellview is cleared, so the layout
    // cannot be freed on the calling thread in between. If another cellview still shares the
    // handle, the worker's reset only drops one reference.
    auto old = std::make_shared<lay::CellView>(cellView);
    cellView = lay::CellView();
    backgroundPool().start([old = std::move(old)]() mutable { old.reset(); });
}

namespace {

// Codes used below: 0 success, 1 not on the GUI thread, 2 missing layout or root cell, 3 no usable
// view, cellview or token, 4 install failed but was rolled back, 5 the rollback or removal itself
// failed, 6 the token no longer matches the view.
NativeLayoutInstallResult installResult(int code, const QString& message, bool rollbackFailed = false) {
    NativeLayoutInstallResult result;
    result.code = code;
    result.message = message;
    result.rollbackFailed = rollbackFailed;
    return result;
}

}  // namespace

// One micron is 1,000,000 pm. Corners may come in either order: left 3,000,000 and right 1,000,000
// give an x range of 1.0 to 3.0.
db::DBox canvasPmBoxToMicrons(const CanvasPmBox& box) {
    return db::DBox(static_cast<double>(std::min(box.left, box.right)) / 1e6,
                    static_cast<double>(std::min(box.bottom, box.top)) / 1e6,
                    static_cast<double>(std::max(box.left, box.right)) / 1e6,
                    static_cast<double>(std::max(box.bottom, box.top)) / 1e6);
}

// Lets go of the saved previous state, including the reference that keeps the old layout alive.
// The slot index and the installed cellview stay, so releaseLayout() still accepts the token,
// while restoreNativeLayout() would now erase the slot instead of bringing anything back.
void NativeLayoutRestoreToken::discard() {
    hadPreviousLayout = false;
    previousCellView = lay::CellView();
    previousLayerList = lay::LayerPropertiesList();
    previousLayerState = lay::LayerState();
    previousViewBoxPm = {0, 0, -1, -1};
    previousActiveCellName.clear();
    hiddenCellNames.clear();
}

// Only the low eight bits of the layer number choose the colour, so layer 256 looks like layer 0
// and layer 257 like layer 1.
QColor defaultLayerColour(unsigned int layer) {
    const LayerColor c = defaultLayerColor(static_cast<std::uint8_t>(layer & 0xffu));
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue), 1.0f);
}

// Packs the channels as 0xRRGGBB and drops alpha: red 255, green 128, blue 0 becomes 0xFF8000.
std::uint32_t layerRgb(const QColor& colour) {
    return (static_cast<std::uint32_t>(colour.red()) << 16) | (static_cast<std::uint32_t>(colour.green()) << 8) |
           static_cast<std::uint32_t>(colour.blue());
}

// Build failures come back in candidate.error with no layout set. An identity mismatch is not an
// error here: it only leaves indexValid or validated false, and installDocumentCandidate() refuses
// the candidate on those flags.
DocumentInstallCandidate buildDocumentInstallCandidate(const DisplayDocument& document, std::int64_t pmPerDbu,
                                                       db::Manager* manager) {
    DocumentInstallCandidate candidate;
    candidate.pmPerDbu = pmPerDbu;
    const std::string showName = document.activeCellName().empty() ? document.topCellName() : document.activeCellName();
    try {
        auto layout = std::make_unique<db::Layout>(manager);
        DisplayCellIndexMap cells;
        std::string buildError;
        if (!buildNmDisplayProjection(*layout, document, pmPerDbu, buildError, cells)) {
            candidate.error = QString::fromStdString(buildError);
            return candidate;
        }
        // The projection fills the map from cell name to index. The cell to show must be in it, or
        // there is nothing to select after the install.
        const auto found = cells.find(showName);
        if (found == cells.end()) {
            candidate.error = QStringLiteral("DisplayDocument active cell is missing");
            return candidate;
        }
        candidate.index = std::make_shared<const KLayoutSourceIdentityIndex>(document);
        candidate.showCell = found->second;
        candidate.showName = showName;
        // Moved last, so a throw in any earlier step leaves the candidate without a layout and the
        // half-built one is freed here.
        candidate.layout = std::move(layout);
    } catch (...) {
        // The index may already have been stored when a later step throws; a failed candidate must
        // not carry one.
        candidate.index.reset();
        candidate.error = buildFailure(std::current_exception());
        return candidate;
    }
    candidate.layerPairs = std::make_shared<const DocumentLayerPairs>(countDocumentLayerPairs(document));
    candidate.indexValid = candidate.index->isValid();
    try {
        // The identity check needs a valid index, hence the short circuit. It runs against the
        // finished layout, at the cell that will be shown.
        candidate.validated =
            candidate.indexValid && validateDisplayIdentity(*candidate.index, document, *candidate.layout,
                                                            candidate.layout->cell(candidate.showCell), true);
    } catch (...) {
        // A check that throws counts as a check that did not pass; the candidate is still returned
        // and is refused at install time.
        candidate.validated = false;
    }
    return candidate;
}

// Takes pmPerDbu as input and output: a value of 1 or more is kept, anything lower is replaced by
// the database unit of the active layout. Even a given value is refused off the GUI thread or
// without a view. The error pointer may be null.
bool KLayoutPersistentCanvasHost::resolveInstallDbu(std::int64_t& pmPerDbu, QString* error) {
    auto fail = [&](const QString& text) {
        if (error) *error = text;
        return false;
    };
    if (!isGuiThread()) return fail(QStringLiteral("GUI thread required"));
    lay::LayoutViewBase* v = stopped ? nullptr : view();
    if (!v) return fail(QStringLiteral("persistent KLayout view is unavailable"));
    if (pmPerDbu >= 1) return true;
    const int active = v->active_cellview_index();
    if (active < 0 || static_cast<unsigned>(active) >= v->cellviews() || !v->cellview(active).is_valid()) {
        return fail(QStringLiteral("持久画布缺少有效数据库单位。"));
    }
    // The layout's unit is in microns, so 0.001 becomes 1000 pm per database unit.
    const double pm = v->cellview(active).layout()->dbu() * 1e6;
    // 2^63 is a double but no int64: llround of it is out of range.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!std::isfinite(pm) || pm <= 0.0 || pm >= kTwoTo63) return fail(QStringLiteral("持久画布缺少有效数据库单位。"));
    pmPerDbu = std::llround(pm);
    // Rounding can still reach zero: a unit of 0.4 pm passes the test above but rounds to 0.
    if (pmPerDbu < 1) return fail(QStringLiteral("持久画布缺少有效数据库单位。"));
    return true;
}

// Builds and installs in one call on the GUI thread. The serial is raised and outIndex emptied
// before anything can fail, so both change even when the install is refused. A refusal while
// resolving the unit leaves a pending worker's ticket in force.
bool KLayoutPersistentCanvasHost::installDocument(const DisplayDocument& document, std::int64_t pmPerDbu,
                                                  std::shared_ptr<const KLayoutSourceIdentityIndex>& outIndex,
                                                  QString* error, bool* reloadRequired) {
    ++shownLayoutSerial;
    adoptedLayoutHasLocalShapeIds = false;
    outIndex.reset();
    if (error) error->clear();
    if (reloadRequired) *reloadRequired = false;
    if (!resolveInstallDbu(pmPerDbu, error)) return false;
    // A synchronous install changes the view: a pending worker's candidate is stale.
    pendingInstallTicket = 0;
    DocumentInstallCandidate candidate = buildDocumentInstallCandidate(document, pmPerDbu, manager.get());
    return installDocumentCandidate(candidate, document, outIndex, error, reloadRequired);
}

// Builds on a worker and installs from the event loop. If the unit cannot be resolved, done is
// called at once, before this returns. Otherwise it is called later, and not at all when the host
// is gone, stopped or has moved on to another ticket.
void KLayoutPersistentCanvasHost::startInstallDocument(const DisplayDocument& document, std::int64_t pmPerDbu,
                                                       InstallDone done) {
    QString error;
    if (!resolveInstallDbu(pmPerDbu, &error)) {
        ++shownLayoutSerial;
        adoptedLayoutHasLocalShapeIds = false;
        return done(false, {}, error, false);
    }
    // Each start takes a new number and overwrites the pending one, so of two overlapping starts
    // only the later can install. Writing 0 cancels whatever is pending.
    const std::uint64_t ticket = ++installTicketCounter;
    pendingInstallTicket = ticket;
    // Holds its own copy of the document, since the caller's reference may end before the worker
    // runs. It is shared because the build, the install and the final release each run in a
    // separate closure.
    auto job = std::make_shared<std::pair<DisplayDocument, DocumentInstallCandidate>>(document, DocumentInstallCandidate());
    // Used on the GUI thread only; the worker merely carries it.
    const QPointer<KLayoutPersistentCanvasHost> guard(this);
    db::Manager* layoutManager = manager.get();
    backgroundPool().start([job, guard, ticket, pmPerDbu, layoutManager, done = std::move(done)] {
        job->second = buildDocumentInstallCandidate(job->first, pmPerDbu, layoutManager);
        // Queued to the application object, so the inner closure runs in that object's thread
        // rather than on the worker.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [job, guard, ticket, done] {
                KLayoutPersistentCanvasHost* host = guard.data();
                // The guard is tested first because the host may have been destroyed while the
                // worker was building.
                if (host != nullptr && !host->stopped && host->pendingInstallTicket == ticket) {
                    // Cleared before done runs, so an install started from inside done keeps its
                    // own ticket.
                    host->pendingInstallTicket = 0;
                    ++host->shownLayoutSerial;
                    host->adoptedLayoutHasLocalShapeIds = false;
                    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
                    QString installError;
                    bool reloadRequired = false;
                    const bool installed =
                        host->installDocumentCandidate(job->second, job->first, index, &installError, &reloadRequired);
                    done(installed, index, installError, reloadRequired);
                }
                // What was not installed (a refusal, a superseded candidate)
                // and the document copy are freed away from the GUI thread.
                backgroundPool().start([job]() mutable { job.reset(); });
            },
            Qt::QueuedConnection);
    });
}

// Returns an empty function when no unit can be resolved, so callers must test it before use. The
// unit is fixed now, on the GUI thread, and the closure holds no reference to the host;
// installBuiltDocument() later checks that the unit still fits.
KLayoutPersistentCanvasHost::InstallBuilder KLayoutPersistentCanvasHost::installBuilder() {
    std::int64_t pmPerDbu = 0;
    if (!resolveInstallDbu(pmPerDbu, nullptr)) return {};
    db::Manager* layoutManager = manager.get();
    return [pmPerDbu, layoutManager](const DisplayDocument& document) {
        runWorkerStartHook("install");
        return std::make_shared<DocumentInstallCandidate>(
            buildDocumentInstallCandidate(document, pmPerDbu, layoutManager));
    };
}

bool KLayoutPersistentCanvasHost::installBuiltDocument(const std::shared_ptr<DocumentInstallCandidate>& built,
                                                       const DisplayDocument& document,
                                                       std::shared_ptr<const KLayoutSourceIdentityIndex>& outIndex,
                                                       QString* error, bool* reloadRequired) {
    std::int64_t pmPerDbu = 0;
    // The view's unit is resolved afresh and compared with the one used for building. If the
    // active layout went from 1000 to 500 pm per unit meanwhile, the candidate's coordinates no
    // longer fit and the document is built again.
    if (!built || !isGuiThread() || stopped || !resolveInstallDbu(pmPerDbu, nullptr) || built->pmPerDbu != pmPerDbu) {
        countFallback(Fallback::SaveLayoutBuiltOnGuiThread);
        // Passing 0 makes installDocument() take the unit of the layout now active. It also resets
        // the outputs, the serial and the ticket, which is why this branch does not.
        return installDocument(document, 0, outIndex, error, reloadRequired);
    }
    ++shownLayoutSerial;
    adoptedLayoutHasLocalShapeIds = false;
    outIndex.reset();
    if (error) error->clear();
    if (reloadRequired) *reloadRequired = false;
    // A synchronous install changes the view: a pending worker's candidate is stale.
    pendingInstallTicket = 0;
    return installDocumentCandidate(*built, document, outIndex, error, reloadRequired);
}

// Shared last step of the synchronous, worker and prebuilt installs. It uses up the candidate's
// layout, so a candidate can be installed once. reloadRequired is set to true only when the view
// could not be brought back to its earlier state.
bool KLayoutPersistentCanvasHost::installDocumentCandidate(DocumentInstallCandidate& candidate,
                                                           const DisplayDocument& document,
                                                           std::shared_ptr<const KLayoutSourceIdentityIndex>& outIndex,
                                                           QString* error, bool* reloadRequired) {
    auto fail = [&](const QString& text) {
        if (error) *error = text;
        return false;
    };
    lay::LayoutViewBase* v = stopped ? nullptr : view();
    if (!v) return fail(QStringLiteral("persistent KLayout view is unavailable"));
    if (!candidate.error.isEmpty()) return fail(candidate.error);
    const std::string& showName = candidate.showName;
    const std::shared_ptr<const KLayoutSourceIdentityIndex> index = candidate.index;

    try {
        if (v->cellviews() == 0) {
            if (!candidate.indexValid) {
                return fail(QStringLiteral("in-memory KLayout source identity alignment is not unique"));
            }
            // Ownership passes to adoptExistingLayout(), which frees the layout itself if it
            // refuses it, so nothing is cleaned up here.
            db::Layout* raw = candidate.layout.release();
            NativeLayoutInstallResult adopted = adoptExistingLayout(raw, showName);
            if (adopted.code != 0) {
                if (reloadRequired) *reloadRequired = adopted.rollbackFailed;
                return fail(adopted.message);
            }
            // The layout is shown from here on: whatever fails now takes it
            // out again and reports its own reason, not the build's.
            bool valid = false;
            QString lateText;
            const Outcome late = guarded(
                [&] {
                    const int active = v->active_cellview_index();
                    // The build-time result alone is not enough: the identity is checked again on
                    // the cellview the view really shows.
                    valid = candidate.validated && active >= 0 && static_cast<unsigned>(active) < v->cellviews() &&
                            validateCellViewIdentity(*index, document, v->cellview(active), true);
                    if (!valid) return;
                    // If one of the view calls after this throws, releaseLayout() can still find
                    // the slot, since discarding keeps the index and the installed cellview.
                    adopted.restoreToken->discard();
                    v->zoom_fit();
                    v->force_update_content();
                    v->redraw();
                },
                lateText);
            if (late != Outcome::Ok || !valid) {
                const NativeLayoutInstallResult released = releaseLayout(adopted.restoreToken);
                if (reloadRequired) *reloadRequired = released.code != 0;
                if (late == Outcome::Ok) {
                    return fail(QStringLiteral("in-memory KLayout source identity alignment is not unique"));
                }
                return fail(late == Outcome::Failed
                                ? QStringLiteral("in-memory KLayout install failed after adoption: %1").arg(lateText)
                                : QStringLiteral("unknown in-memory KLayout install failure after adoption"));
            }
            outIndex = index;
            sourcePath.clear();
            topCellName = document.topCellName();
            countedLayerPairs = std::move(candidate.layerPairs);
            return true;
        }
    } catch (...) {
        return fail(buildFailure(std::current_exception()));
    }

    // Replacement of the active cellview.
    const int t = v->active_cellview_index();
    if (t < 0) return fail(QStringLiteral("persistent KLayout CellView is unavailable"));
    // This copy keeps the old layout alive while another takes its slot; the rollback needs it.
    lay::CellView saved = v->cellview(t);
    if (!saved.is_valid() || !saved.handle() || !saved.cell()) {
        return fail(QStringLiteral("persistent KLayout CellView is invalid"));
    }
    // Everything the rollback needs is read before set_layout(), while the old layout is still in
    // the slot.
    const lay::LayerPropertiesList savedList = v->get_properties(v->current_layer_list());
    const lay::LayerState savedState = v->layer_snapshot();
    const CanvasPmBox savedBox = viewBoxPm();
    const std::string savedCell = cellNameOf(saved);
    const std::vector<std::string> savedHidden = hiddenCellNames(*v, saved, t);

    lay::CellView next;
    try {
        if (!candidate.layout) throw std::runtime_error("the install candidate holds no layout");
        next.set(new lay::LayoutHandle(candidate.layout.release(), std::string()));
        next.set_cell(candidate.showCell);
    } catch (...) {
        return fail(buildFailure(std::current_exception()));
    }
    // The view has not been touched yet. The new layout already belongs to next and goes away with
    // it on return.
    if (!candidate.indexValid || !candidate.validated) {
        return fail(QStringLiteral("in-memory KLayout source identity alignment is not unique"));
    }

    // Becomes true once set_layout() has returned. A failure before that point is reported without
    // a rollback.
    bool begun = false;
    QString text;
    const Outcome outcome = guarded(
        [&] {
            // Stops drawing work before the layout it reads from is exchanged.
            v->stop();
            v->set_layout(next, static_cast<unsigned>(t));
            begun = true;
            v->set_properties(v->current_layer_list(), savedList);
            // The old layer list is put back first, then entries are added for layers the snapshot
            // did not know. With 1/0 and 2/0 known before and 3/0 new, only 3/0 is added, so the
            // user's styles for the others stay.
            v->add_new_layers(savedState);
            applyCellState(*v, next, t, savedHidden, showName);
            if (restorableBox(savedBox)) v->zoom_box(canvasPmBoxToMicrons(savedBox));
            v->set_max_hier_levels(kAllLevels);
            v->force_update_content();
            v->redraw();
            // The candidate's identity was proven when it was built: the view
            // must show that very layout at its cell.
            const lay::CellView& shown = v->cellview(static_cast<unsigned>(t));
            if (shown.handle() != next.handle() || !shown.is_valid() || cellNameOf(shown) != cellNameOf(next)) {
                throw std::runtime_error("installed KLayout candidate failed identity validation");
            }
        },
        text);
    // Outputs and host fields change only after the view has passed its check. The old layout is
    // given up last, once no rollback can need it.
    if (outcome == Outcome::Ok) {
        outIndex = index;
        topCellName = document.topCellName();
        countedLayerPairs = std::move(candidate.layerPairs);
        releaseCellViewAway(saved);
        return true;
    }
    const bool hasText = outcome == Outcome::Failed;
    const QString failure = hasText ? QStringLiteral("KLayout replacement failed: %1").arg(text)
                                    : QStringLiteral("unknown KLayout replacement failure");
    if (!begun) return fail(failure);

    bool restored = false;
    try {
        v->stop();
        v->set_layout(saved, static_cast<unsigned>(t));
        // The saved list already fits the old layout, so no new layers are added on the way back.
        v->set_properties(v->current_layer_list(), savedList);
        applyCellState(*v, saved, t, savedHidden, savedCell);
        if (restorableBox(savedBox)) v->zoom_box(canvasPmBoxToMicrons(savedBox));
        v->force_update_content();
        v->redraw();
        const lay::CellView& back = v->cellview(static_cast<unsigned>(t));
        // The rollback counts only if the same handle and the same active cell are showing again;
        // a call that merely did not throw is not proof of that.
        restored = back.handle() == saved.handle() && back.has_cell() && cellNameOf(back) == savedCell;
    } catch (...) {
        restored = false;
    }
    if (restored) return fail(failure);
    if (reloadRequired) *reloadRequired = true;
    return fail(hasText ? QStringLiteral("fatal/reload-required: KLayout replacement failed and rollback failed: %1").arg(text)
                        : QStringLiteral("fatal/reload-required: unknown KLayout replacement failure and rollback failed"));
}

// Takes ownership of the layout and sets the caller's pointer to null, even when it refuses. On
// success the result carries a token with the saved view state; the caller then keeps it for
// restoreNativeLayout(), discards it, or passes it to releaseLayout().
NativeLayoutInstallResult KLayoutPersistentCanvasHost::adoptExistingLayout(db::Layout*& layout,
                                                                           const std::string& rootCellName) {
    // Owned from here on: freed on every path that does not install it.
    std::unique_ptr<db::Layout> owned(layout);
    layout = nullptr;
    if (!isGuiThread()) return installResult(1, QStringLiteral("GUI thread required"));
    ++shownLayoutSerial;
    adoptedLayoutHasLocalShapeIds = false;
    lay::LayoutViewBase* v = stopped ? nullptr : view();
    if (!v) return installResult(3, QStringLiteral("persistent KLayout view is unavailable"));
    if (!owned || rootCellName.empty()) return installResult(2, QStringLiteral("native layout or active root is missing"));
    const auto root = owned->cell_by_name(rootCellName);
    if (!root.first) return installResult(2, QStringLiteral("native layout active root is missing"));

    std::vector<std::pair<int, int>> pairs;
    for (auto it = owned->begin_layers(); !it.at_end(); ++it) {
        const db::LayerProperties& p = *(*it).second;
        // Only layers with plain layer and datatype numbers are styled; null and named entries are
        // left out. Sorting first lets unique() drop repeats: (2,0), (1,0), (2,0) becomes (1,0),
        // (2,0).
        if (!p.is_null() && !p.is_named()) pairs.emplace_back(p.layer, p.datatype);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    // The install clears layerVisibility before styling, so both rollback outcomes below put this
    // copy back.
    const auto visibilityCopy = layerVisibility;

    auto token = std::make_shared<NativeLayoutRestoreToken>();
    const int active = v->active_cellview_index();
    // With no active cellview the token stays without a previous layout, and the install adds a
    // new slot instead of replacing one.
    if (active >= 0 && static_cast<unsigned>(active) < v->cellviews()) {
        const lay::CellView& cv = v->cellview(static_cast<unsigned>(active));
        if (!cv.is_valid() || !cv.handle() || !cv.cell()) {
            return installResult(3, QStringLiteral("persistent KLayout CellView is invalid"));
        }
        token->cellViewIndex = active;
        token->hadPreviousLayout = true;
        token->previousCellView = cv;
        token->previousLayerList = v->get_properties(v->current_layer_list());
        token->previousLayerState = v->layer_snapshot();
        token->previousViewBoxPm = viewBoxPm();
        token->previousActiveCellName = cellNameOf(cv);
        token->hiddenCellNames = hiddenCellNames(*v, cv, active);
    }

    QString text;
    const Outcome outcome = guarded(
        [&] {
            auto* handle = new lay::LayoutHandle(owned.release(), std::string());
            lay::CellView next;
            next.set(handle);
            next.set_cell(root.second);
            v->stop();
            if (token->hadPreviousLayout) {
                v->set_layout(next, static_cast<unsigned>(token->cellViewIndex));
            } else {
                // The new slot's index goes straight into the token, so the rollback can erase it
                // if a later step throws.
                token->cellViewIndex = static_cast<int>(v->add_layout(handle, true, false));
            }
            token->installedCellView = next;
            v->select_cell(root.second, token->cellViewIndex);
            if (token->hadPreviousLayout) {
                v->set_properties(v->current_layer_list(), token->previousLayerList);
                v->add_new_layers(token->previousLayerState);
            } else {
                v->add_missing_layers();
            }
            layerVisibility.clear();
            for (const auto& [l, d] : pairs) {
                // One layer that cannot be styled fails the whole install: the throw leads to the
                // rollback below instead of leaving a partly styled view.
                const CanvasCommandResult style =
                    applyLayerStyle(static_cast<unsigned>(l), d, 0, defaultLayerColour(static_cast<unsigned>(l)));
                if (!style.ok) {
                    throw std::runtime_error(QStringLiteral("prepared-native physical layer style sync failed for (%1,%2): %3")
                                                 .arg(l)
                                                 .arg(d)
                                                 .arg(style.message)
                                                 .toStdString());
                }
            }
            v->set_max_hier_levels(kAllLevels);
            v->force_update_content();
            v->redraw();
            const int i = token->cellViewIndex;
            const bool inRange = i >= 0 && static_cast<unsigned>(i) < v->cellviews();
            const lay::CellView* shown = inRange ? &v->cellview(static_cast<unsigned>(i)) : nullptr;
            // Checks that the slot holds this very handle at the requested root cell, because
            // later calls recognise the layout by its handle.
            if (!shown || !shown->is_valid() || shown->handle() != handle || !shown->has_cell() ||
                cellNameOf(*shown) != rootCellName) {
                throw std::runtime_error("installed native CellView identity drifted");
            }
        },
        text);
    if (outcome == Outcome::Ok) {
        NativeLayoutInstallResult result;
        result.restoreToken = token;
        return result;
    }
    const QString message = outcome == Outcome::Unknown ? QStringLiteral("unknown native existing-layout install failure") : text;
    try {
        v->stop();
        const int i = token->cellViewIndex;
        if (token->hadPreviousLayout) {
            v->set_layout(token->previousCellView, static_cast<unsigned>(i));
            v->set_properties(v->current_layer_list(), token->previousLayerList);
            applyCellState(*v, token->previousCellView, i, token->hiddenCellNames, token->previousActiveCellName);
            if (restorableBox(token->previousViewBoxPm)) v->zoom_box(canvasPmBoxToMicrons(token->previousViewBoxPm));
        } else if (i >= 0 && static_cast<unsigned>(i) < v->cellviews()) {
            v->erase_cellview(static_cast<unsigned>(i));
        }
        v->force_update_content();
        v->redraw();
        layerVisibility = visibilityCopy;
    } catch (...) {
        layerVisibility = visibilityCopy;
        return installResult(5, message, true);
    }
    return installResult(4, message);
}

// Works once per prepared object: its layout is handed over here, so a second call finds none and
// is refused, even if the first adoption failed.
bool KLayoutPersistentCanvasHost::installPreparedDisplay(const std::shared_ptr<KLayoutPreparedDisplay>& prepared,
                                                         QString* error, bool* reloadRequired) {
    if (reloadRequired) *reloadRequired = false;
    if (!isGuiThread() || !prepared || !prepared->ok || !prepared->layout || !prepared->identityIndex) {
        if (error) *error = QStringLiteral("显示候选无效或安装线程错误。");
        return false;
    }
    db::Layout* layout = prepared->layout.release();
    NativeLayoutInstallResult adopted = adoptExistingLayout(layout, prepared->topCellName);
    if (adopted.code != 0) {
        if (error) *error = adopted.message;
        if (reloadRequired) *reloadRequired = adopted.rollbackFailed;
        return false;
    }
    // Makes the replacement final. The token's reference to the earlier layout is dropped, so
    // there is no way back from here.
    adopted.restoreToken->discard();
    installedIdentityIndex = prepared->identityIndex;
    sourcePath.clear();
    topCellName = prepared->topCellName;
    lay::LayoutViewBase* v = view();
    v->zoom_fit();
    v->force_update_content();
    v->redraw();
    return true;
}

// Removes an adopted layout without bringing back what was there before; restoreNativeLayout()
// does that. Results carry a code but no text, so the caller supplies its own message.
NativeLayoutInstallResult KLayoutPersistentCanvasHost::releaseLayout(
    const std::shared_ptr<NativeLayoutRestoreToken>& token) {
    if (!isGuiThread()) return installResult(1, {});
    ++shownLayoutSerial;
    adoptedLayoutHasLocalShapeIds = false;
    lay::LayoutViewBase* v = stopped ? nullptr : view();
    if (!token || !v) return installResult(3, {});
    const int i = token->cellViewIndex;
    // The slot may have been reused since the token was made. Comparing handles keeps this from
    // erasing a layout that belongs to someone else.
    if (i < 0 || static_cast<unsigned>(i) >= v->cellviews() ||
        v->cellview(static_cast<unsigned>(i)).handle() != token->installedCellView.handle()) {
        return installResult(6, {});
    }
    try {
        v->stop();
        v->erase_cellview(static_cast<unsigned>(i));
        v->force_update_content();
        v->redraw();
    } catch (...) {
        return installResult(5, {});
    }
    return installResult(0, {});
}

// Undoes an adoption: the earlier layout returns with its layers, hidden cells, active cell and
// view box, or the slot is erased if there was none. The token must still match what the slot
// shows.
NativeLayoutInstallResult KLayoutPersistentCanvasHost::restoreNativeLayout(
    const std::shared_ptr<NativeLayoutRestoreToken>& token) {
    if (!isGuiThread()) return installResult(1, QStringLiteral("GUI thread required"));
    ++shownLayoutSerial;
    adoptedLayoutHasLocalShapeIds = false;
    lay::LayoutViewBase* v = stopped ? nullptr : view();
    if (!token || !v) return installResult(3, {});
    const int i = token->cellViewIndex;
    if (i < 0 || static_cast<unsigned>(i) >= v->cellviews() ||
        v->cellview(static_cast<unsigned>(i)).handle() != token->installedCellView.handle()) {
        return installResult(6, QStringLiteral("native layout restore token is stale"));
    }
    try {
        v->stop();
        if (token->hadPreviousLayout) {
            v->set_layout(token->previousCellView, static_cast<unsigned>(i));
            v->set_properties(v->current_layer_list(), token->previousLayerList);
            applyCellState(*v, token->previousCellView, i, token->hiddenCellNames, token->previousActiveCellName);
            if (restorableBox(token->previousViewBoxPm)) v->zoom_box(canvasPmBoxToMicrons(token->previousViewBoxPm));
        } else {
            v->erase_cellview(static_cast<unsigned>(i));
        }
        v->force_update_content();
        v->redraw();
    } catch (...) {
        // The swap may have stopped halfway, so rollbackFailed tells the caller that the view can
        // no longer be relied on to show either layout.
        return installResult(5, QStringLiteral("native layout rollback failed"), true);
    }
    return installResult(0, {});
}
