/*
 * Builds and tears down the widget that embeds a KLayout view, and feeds the overlay lying on top
 * of it. Construction goes manager, dispatcher, view widget, overlay, listener, poll timer;
 * teardown releases the listener and both widgets before the dispatcher and manager they depend
 * on. Interaction state lives partly in members and partly in a per-host record in a process-wide
 * map; the mode setters clear it and refreshOverlay reads it. refreshOverlay joins that state with
 * the parent tab's settings into one value and pushes it whole. The two availability checks turn
 * the same state into the refusal a command reports.
 */
#include "canvas/KLayoutPersistentCanvasHost.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>
#include <stdexcept>
#include <vector>

#include "canvas/KLayoutCanvasEventListener.h"
#include "canvas/KLayoutCanvasOverlayHost.h"
#include "exposure/EdbViewerDocument.h"
#include "platform/klayout/Manager.h"
#include "platform/klayout/Variant.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewWidget.h"
#include "platform/klayout/view/Plugin.h"
#include "platform/os/Process.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/FreeInBackground.h"

namespace {

using SideRecordMap = std::map<const KLayoutPersistentCanvasHost*, CanvasHostSideRecord>;

// Touched on the GUI thread only.
SideRecordMap& sideRecords() {
    // A map keeps its nodes in place, so a record reference that hostSideRecord handed out stays
    // valid while other hosts add or remove theirs.
    static SideRecordMap records;
    return records;
}

// Adds without signed overflow, which would be undefined. A sum can only overflow in the direction
// of b, so the sign of b picks the end: the int64 maximum plus 1 stays the maximum, the minimum
// plus -1 stays the minimum.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::uint64_t steadyNowNs() { return static_cast<std::uint64_t>(tv::os::monotonicNanoseconds()); }

// One micrometre is 1e6 pm, so 1.2345678 becomes 1234567.8 and then 1234568.
std::int64_t canvasMicronsToPm(double microns) {
    if (!std::isfinite(microns)) return 0;
    // The product may overflow to infinity for a finite input; both ends
    // saturate instead of leaving the int64 range (llround would be undefined).
    const double pm = microns * 1e6;
    // 2^63 is exact as a double, while the int64 maximum, 2^63 - 1, is not and would round up to
    // it. Comparing with >= therefore catches the first value that no longer fits.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (pm >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (pm <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::llround(pm));
}

bool KLayoutPersistentCanvasHost::isGuiThread() {
    // Only a QApplication can own widgets; a bare QCoreApplication would make
    // the QWidget constructor abort the process.
    const QCoreApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app != nullptr && QThread::currentThread() == app->thread();
}

KLayoutPersistentCanvasHost* KLayoutPersistentCanvasHost::create() {
    if (!isGuiThread()) return nullptr;
    return new KLayoutPersistentCanvasHost();
}

void KLayoutPersistentCanvasHost::destroyOnGuiThread(KLayoutPersistentCanvasHost* host) {
    if (!host) return;
    if (isGuiThread()) {
        delete host;
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The application object is the receiver, so the lambda runs on its thread and the host is not
    // the target of the very event that deletes it. A blocking queued call from the GUI thread
    // itself would deadlock, which is why that case is handled above.
    QMetaObject::invokeMethod(app, [host] { delete host; }, Qt::BlockingQueuedConnection);
}

KLayoutPersistentCanvasHost::KLayoutPersistentCanvasHost() : QWidget(nullptr) {
    manager = std::make_unique<db::Manager>(true);
    dispatcher = std::make_unique<lay::Dispatcher>(nullptr, true);
    viewWidget = new lay::LayoutViewWidget(manager.get(), false, dispatcher.get(), this, 0xF20);
    // A constructor that throws never reaches its own destructor. The members would then go before
    // the QWidget base deletes its children, leaving the view widget to outlive its manager; the
    // catch block releases them in the right order instead.
    try {
        lay::LayoutViewBase* v = viewWidget->view();
        v->config_set("grid-micron", tl::to_string(1.0, 12));
        v->config_set("grid-style0", "invisible");
        v->config_set("grid-style1", "dots");
        v->config_set("grid-style2", "tenths-dotted-lines");
        v->config_set("grid-visible", tl::to_string(true));
        v->config_set("grid-show-ruler", tl::to_string(true));

        auto* box = new QVBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        box->addWidget(viewWidget);

        installEventFilter(this);
        viewWidget->installEventFilter(this);
        if (lay::LayoutCanvas* c = v->canvas()) {
            if (QWidget* drawing = c->widget()) {
                QWidget* parent = drawing->parentWidget();
                // The view widget already has the filter, so a parent is remembered and filtered
                // only when it is a different widget in between.
                if (parent && parent != viewWidget.data()) {
                    canvasParent = parent;
                    parent->installEventFilter(this);
                }
                drawing->installEventFilter(this);
                // Without tracking, Qt delivers mouse moves only while a button is held, and a
                // plain hover would not be seen.
                drawing->setMouseTracking(true);
            }
        }

        // The overlay is a child of the host, not of the view, so it is a sibling stacked above
        // the view widget. It needs the drawing widget to exist already, because layoutOverlay
        // takes its geometry from there.
        overlay = new KLayoutCanvasOverlayHost(this);
        layoutOverlay();
        overlay->show();
        overlay->raise();

        listener = std::make_unique<KLayoutCanvasEventListener>(this, v->canvas());
        if (!listener->subscribe()) throw std::runtime_error("failed to subscribe the KLayout canvas event listener");

        timer = new QTimer(this);
        timer->setInterval(10);
        connect(timer, &QTimer::timeout, this, [this] { pollDrawingFinished(); });
        timer->start();
    } catch (...) {
        releaseView();
        throw;
    }
}

KLayoutPersistentCanvasHost::~KLayoutPersistentCanvasHost() {
    // After a completed shutdown the pointers are null, so the releaseView at the end deletes
    // nothing twice. The record is taken out of the map in between, since shutdown still writes to
    // it.
    shutdown();
    // The record's shape catalog and identity index hold an entry per shape
    // (a million in a large layout): they are freed on a worker, not while
    // the tab closes. Catalog keys are plain handles and touch no layout: the
    // record is nothing but memory, whose free the end of the process does
    // not wait for.
    if (auto record = sideRecords().extract(this); !record.empty()) {
        freeMemoryInBackground(std::move(record.mapped()));
    }
    releaseView();
}

// Frees what shutdown frees, for the paths on which it did not run (a
// failed construction); the view goes before the manager it was made with.
void KLayoutPersistentCanvasHost::releaseView() {
    if (timer) timer->stop();
    // The listener was made with the view's canvas, so it goes first. Each QPointer clears itself
    // when its object dies, which makes a second call harmless.
    listener.reset();
    delete overlay.data();
    delete viewWidget.data();
    canvasParent.clear();
    dispatcher.reset();
    manager.reset();
}

// The root of the accessor chain: canvas() and canvasWidget() build on it, so a wrong thread or a
// deleted view widget reaches their callers as null.
lay::LayoutViewBase* KLayoutPersistentCanvasHost::view() const {
    if (!isGuiThread() || !viewWidget) return nullptr;
    return viewWidget->view();
}

lay::LayoutCanvas* KLayoutPersistentCanvasHost::canvas() const {
    lay::LayoutViewBase* v = view();
    return v ? v->canvas() : nullptr;
}

QWidget* KLayoutPersistentCanvasHost::canvasWidget() const {
    lay::LayoutCanvas* c = canvas();
    return c ? c->widget() : nullptr;
}

bool KLayoutPersistentCanvasHost::rejectOffGuiThread() const { return !isGuiThread(); }

void KLayoutPersistentCanvasHost::setOwnerDialog(QObject* owner) { ownerDialog = owner; }

CanvasHostOwner* KLayoutPersistentCanvasHost::ownerTab() const {
    return qobject_cast<CanvasHostOwner*>(ownerDialog.data());
}

CanvasHostOwner* KLayoutPersistentCanvasHost::parentTab() const {
    return qobject_cast<CanvasHostOwner*>(parentWidget());
}

// Activation only sets the flag; deactivation also drops a half-finished click or marquee and the
// cursor position, then redraws the overlay without them.
void KLayoutPersistentCanvasHost::setDocumentActive(bool active) {
    if (!isGuiThread() || stopped || active == documentActive) return;
    documentActive = active;
    if (active) return;
    interactionPending = false;
    CanvasHostSideRecord& record = hostSideRecord();
    record.leftArmed = false;
    record.marqueeActive = false;
    // Both flags have to fall: with a valid device position left, refreshOverlay would compute the
    // world position again and set cursorWorldValid back to true.
    cursorDeviceValid = false;
    cursorWorldValid = false;
    refreshOverlay();
}

// Only entering the mode clears state; leaving it changes just the flag. The right button is reset
// here as well, which clearInteractionState does not do.
void KLayoutPersistentCanvasHost::setPreparedNativeMode(bool prepared) {
    if (!isGuiThread() || stopped || prepared == preparedNativeMode) return;
    preparedNativeMode = prepared;
    if (!prepared) return;
    clearInteractionState();
    CanvasHostSideRecord& record = hostSideRecord();
    record.leftArmed = false;
    record.rightPressed = false;
    record.marqueeActive = false;
    refreshOverlay();
}

void KLayoutPersistentCanvasHost::clearInteractionState() {
    if (!isGuiThread() || stopped) return;
    hiddenOccurrenceTokens.clear();
    finalOccurrenceViewActive = false;
    CanvasHostSideRecord& record = hostSideRecord();
    record.leftArmed = false;
    record.marqueeActive = false;
    // A context request stamped before this point now carries an older serial than the current
    // one, for instance 7 against 8.
    ++contextRequestSerial;
}

void KLayoutPersistentCanvasHost::shutdown() {
    if (!isGuiThread() || stopped) return;
    // Set before the teardown, so that calls arriving while it runs are refused by their own check
    // and a second shutdown returns at once.
    stopped = true;
    stopPendingProof();
    stopPendingLoad();

    CanvasHostSideRecord& record = hostSideRecord();
    record.identityAligned = false;
    record.leftArmed = false;
    record.marqueeActive = false;
    hiddenOccurrenceTokens.clear();
    finalOccurrenceViewActive = false;
    sourceHash.clear();

    // Whatever is still queued for the old generations must find nothing to
    // attribute to.
    ++viewportGenerationCounter;
    currentGeneration = 0;
    tokenGeneration = 0;
    presentedGeneration = 0;
    paintChainState = PaintChainState::Broken;
    chainGeneration = 0;
    pendingCheckpointGeneration = 0;

    if (timer) timer->stop();
    if (listener) listener->unsubscribe();

    lay::LayoutViewBase* v = viewWidget ? viewWidget->view() : nullptr;
    lay::LayoutCanvas* c = v ? v->canvas() : nullptr;
    // The filters come off while the widgets still exist, so events sent to them during their
    // destruction do not reach this host's eventFilter.
    if (QWidget* drawing = c ? c->widget() : nullptr) drawing->removeEventFilter(this);
    if (canvasParent) canvasParent->removeEventFilter(this);
    if (viewWidget) viewWidget->removeEventFilter(this);
    if (updateWindow) updateWindow->removeEventFilter(this);
    removeEventFilter(this);

    listener.reset();
    if (v) v->stop();

    // A shown layout may hold a million shapes: it is freed on a worker
    // once the view has let go of it, not while the tab closes.
    std::vector<lay::CellView> shown;
    if (v) {
        // The cellviews can be asked for only while the view exists; they are handed to
        // releaseCellViewAway after its deletion.
        for (unsigned i = 0; i < v->cellviews(); ++i) shown.push_back(v->cellview(i));
    }

    delete overlay.data();
    overlay.clear();
    delete viewWidget.data();
    viewWidget.clear();
    canvasParent.clear();
    for (lay::CellView& cellView : shown) releaseCellViewAway(cellView);

    dispatcher.reset();
    manager.reset();
}

// Looking up a missing record creates it. sideRecordExists and boundIdentityIndex search the map
// instead, so that merely asking leaves no entry behind.
CanvasHostSideRecord& KLayoutPersistentCanvasHost::hostSideRecord() const { return sideRecords()[this]; }

bool KLayoutPersistentCanvasHost::sideRecordExists() const { return sideRecords().count(this) != 0; }

std::shared_ptr<const KLayoutSourceIdentityIndex> KLayoutPersistentCanvasHost::boundIdentityIndex() const {
    const auto found = sideRecords().find(this);
    return found != sideRecords().end() ? found->second.identityIndex : nullptr;
}

std::size_t KLayoutPersistentCanvasHost::sideRecordCount() { return sideRecords().size(); }

// The order decides the answer when several conditions fail: thread (3), inactive document (1),
// prepared mode (2), then missing document, index and alignment (all 1). The record's existence is
// tested before hostSideRecord is called, which would otherwise create an empty one.
CanvasCommandResult KLayoutPersistentCanvasHost::checkSelectionAvailable() const {
    if (!isGuiThread()) return CanvasCommandResult::failure(3, QStringLiteral("Selection requires the GUI thread"));
    if (!documentActive) {
        return CanvasCommandResult::failure(1, QStringLiteral("Selection is disabled after a fatal native session failure"));
    }
    if (preparedNativeMode) {
        return CanvasCommandResult::failure(2, QStringLiteral("prepared-native GDS preview does not support P6 selection"));
    }
    if (stopped || !boundDocument || !sideRecordExists()) {
        return CanvasCommandResult::failure(1, QStringLiteral("Selection requires an active persistent document"));
    }
    const CanvasHostSideRecord& record = hostSideRecord();
    if (!record.identityIndex || !record.identityIndex->isValid()) {
        // Valid is only a filler for a null index. The branches below test the index too, so a
        // null one keeps the general "unavailable" text.
        const SourceIdentityIndexState state =
            record.identityIndex ? record.identityIndex->state() : SourceIdentityIndexState::Valid;
        QString text = QStringLiteral("source identity is unavailable");
        if (record.identityIndex && state == SourceIdentityIndexState::Incomplete) {
            text = QStringLiteral("source identity is missing");
        } else if (record.identityIndex && state == SourceIdentityIndexState::Invalid) {
            text = QStringLiteral("source identity is invalid");
        } else if (record.identityIndex && state == SourceIdentityIndexState::Ambiguous) {
            text = QStringLiteral("source identity is ambiguous");
        }
        return CanvasCommandResult::failure(1, text);
    }
    if (record.identityAligned) return {};
    return CanvasCommandResult::failure(1, QStringLiteral("KLayout source identity alignment is not unique"));
}

// ---- overlay, host side

CanvasCommandResult KLayoutPersistentCanvasHost::checkOverlayAvailable() const {
    if (!isGuiThread()) return CanvasCommandResult::failure(3, QStringLiteral("Overlay requires the GUI thread"));
    if (stopped || !boundDocument || loadSerial == 0 || !overlay) {
        return CanvasCommandResult::failure(1, QStringLiteral("Overlay requires an active persistent document"));
    }
    return {};
}

void KLayoutPersistentCanvasHost::layoutOverlay() {
    if (!isGuiThread()) return;
    QWidget* drawing = canvasWidget();
    if (!overlay || !drawing) return;
    // The drawing widget may sit several levels down, while the overlay's geometry counts from the
    // host; mapTo converts the origin between the two.
    overlay->setGeometry(QRect(drawing->mapTo(this, QPoint(0, 0)), drawing->size()));
    overlay->raise();
    refreshOverlay();
}

// Places the overlay from the event loop, after the event being handled now, so it reads the
// drawing widget's geometry as it stands by then.
void KLayoutPersistentCanvasHost::postOverlayPlacement() {
    QPointer<KLayoutPersistentCanvasHost> guard(this);
    QMetaObject::invokeMethod(
        this,
        [guard] {
            if (guard && !guard->stopped) guard->layoutOverlay();
        },
        Qt::QueuedConnection);
}

// Collects everything the overlay shows afresh on each call, so callers change their fields first
// and then call this. It does nothing without an overlay or a drawing widget.
void KLayoutPersistentCanvasHost::refreshOverlay() {
    if (!isGuiThread()) return;
    QWidget* drawing = canvasWidget();
    if (!overlay || !drawing) return;
    lay::LayoutCanvas* c = canvas();
    // The device pixel is what is remembered, so after a zoom or pan under a resting mouse the
    // readout follows the new view. World coordinates come in micrometres: 2.5 becomes 2500000 pm.
    if (cursorDeviceValid && c) {
        const db::DPoint world = canvasDeviceToWorld(c, QPointF(cursorDeviceX, cursorDeviceY));
        cursorWorldPmX = world.x() * 1e6;
        cursorWorldPmY = world.y() * 1e6;
        cursorWorldValid = true;
    }
    overlay->setViewport(viewBoxPm(), drawing->devicePixelRatioF(), currentGeneration);

    // The view's grid and ruler follow the tab on every refresh.
    CanvasHostOwner* tab = parentTab();
    if (lay::LayoutViewBase* v = view()) {
        // Without a parent tab both the grid and the ruler are shown.
        v->config_set("grid-visible", tl::to_string(tab ? tab->showGrid() : true));
        v->config_set("grid-show-ruler", tl::to_string(tab ? tab->showLegend() : true));
    }

    CanvasOverlayState state;
    state.cursorWorldPmX = cursorWorldPmX;
    state.cursorWorldPmY = cursorWorldPmY;
    state.cursorWorldValid = cursorWorldValid;
    const CanvasHostSideRecord& record = hostSideRecord();
    // An armed press alone draws nothing; the marquee must be active too. Normalizing allows a
    // drag in any direction: a press at (50, 40) ending at (10, 70) gives left 10, top 40, right
    // 50, bottom 70.
    if (record.leftArmed && record.marqueeActive) {
        state.marqueeRect =
            QRectF(QPointF(record.pressX, record.pressY), QPointF(record.marqueeEndX, record.marqueeEndY)).normalized();
        state.marqueeActive = true;
    }
    if (tab) {
        if (tab->edbFieldOutlinesVisible()) state.edbDocument = tab->edbViewerDocument();
        state.showAxes = tab->showCoord();
        state.showCursorReadout = tab->showMousePoint();
        state.showWorkArea = tab->useWorkArea();
        const CanvasOwnerMainField field = tab->mainField();
        // The field holds a start and a size, the overlay wants two corners: start 1000 with width
        // 500 gives a right edge of 1500. Saturation keeps a huge size from wrapping to a corner
        // before the start.
        state.workArea = {field.startX, field.startY, saturatingAdd(field.startX, field.width),
                          saturatingAdd(field.startY, field.height)};
        std::shared_ptr<const std::vector<SelectedShapeRecord>> selection = tab->selectedShapes();
        // Compares ownership, not addresses: the weak pointer keeps the old control block alive,
        // so a new selection cannot be mistaken for a freed one. The expired() test rules out two
        // empty pointers, which would also compare equal.
        const bool same = !markedSelection.expired() && !markedSelection.owner_before(selection) &&
                          !selection.owner_before(markedSelection);
        if (selection && same) {
            // The state carries no marks here; the true argument makes the overlay keep those it
            // already has.
            overlay->applyState(std::move(state), true);
            return;
        }
        if (selection) {
            const auto marksOf = [](const std::vector<SelectedShapeRecord>& records) {
                std::vector<OverlaySelectionMark> marks;
                marks.reserve(records.size());
                for (const SelectedShapeRecord& selected : records) {
                    // Records without a found shape, or with display id 0, get no mark, so there
                    // may be fewer marks than selected records.
                    if (!selected.found || selected.shape.displayId == 0) continue;
                    const DisplayShapeId& s = selected.shape;
                    marks.push_back({s.displayId, s.minX, s.minY, s.maxX, s.maxY});
                }
                return marks;
            };
            // More marks than are drawn here are made on a worker too: a
            // million records take long to walk.
            if (selection->size() > KLayoutCanvasOverlayHost::marksDrawnDirectlyUpTo()) {
                // The lambda shares ownership of the selection, so a worker can read it even after
                // the tab has replaced it; marksOf captures nothing and is copied along.
                state.makeSelectionMarks = [selection, marksOf] { return marksOf(*selection); };
            } else {
                state.selectionMarks = marksOf(*selection);
            }
        }
        markedSelection = selection;
    } else {
        // The push below clears the marks, so the remembered selection must go too. Otherwise a
        // tab coming back with the same selection would be told to keep marks that are no longer
        // there.
        markedSelection.reset();
    }
    overlay->applyState(std::move(state));
}
