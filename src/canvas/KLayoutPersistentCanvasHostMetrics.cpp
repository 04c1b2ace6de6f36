// Paint metrics: when the frame of a viewport generation is really on
// screen, and when the view has finished drawing it.

#include <QEvent>
#include <QImage>
#include <QMetaObject>
#include <QPixmap>

#include "canvas/KLayoutPersistentCanvasHost.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewWidget.h"
#include "platform/os/Sha256.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

namespace {

// Ties Qt paint events and the view's drawing state to one viewport generation, and reports its
// first visible present and its full redraw. A viewport token arms a chain of expected events; the
// canvas Paint that completes it queues a checkpoint, which grabs the canvas and accepts or
// rejects the image. Polling reports the redraw once that present exists and no checkpoint is
// outstanding. closeMetricGeneration has to run while currentGeneration still names the old
// generation, and startMetricGeneration after it, since the second takes over the
// nextFinishBlocked left by the first.
constexpr const char* kTransfer = "PC-METRIC-UNATTRIBUTABLE-TRANSFER";

}  // namespace

// Only reports: a caller that must stop the chain or the finish sets Broken or finishBlocked
// itself.
void KLayoutPersistentCanvasHost::rejectMetric(const char* code, std::uint64_t generation, const char* reason) {
    emit metricRejected(QString::fromLatin1(code), generation, QString::fromLatin1(reason));
}

void KLayoutPersistentCanvasHost::closeMetricGeneration() {
    // A checkpoint already queued still runs after the change, so its count moves to the stale
    // side instead of being dropped. With generation 4 queued and 5 starting, current goes from 1
    // to 0 and stale from 0 to 1, and the late callback lowers stale. checkpointInFlight stays set
    // until then.
    outstandingStaleCheckpoints += outstandingCurrentCheckpoints;
    outstandingCurrentCheckpoints = 0;
    pendingCheckpointGeneration = 0;
    if (currentGeneration != 0 && !(fullRedrawDone && finishedGeneration == currentGeneration)) {
        rejectMetric("PC-METRIC-MERGED-GENERATION", currentGeneration,
                     "new viewport superseded an unfinished generation");
        nextFinishBlocked = true;
    } else {
        nextFinishBlocked = false;
    }
}

void KLayoutPersistentCanvasHost::startMetricGeneration() {
    fullRedrawDone = false;
    finishedGeneration.reset();
    presentedGeneration = 0;
    presentedViewportSignature.clear();
    presentImageSignature.clear();
    firstPresentElapsedNs = 0;
    chainGeneration = 0;
    chainBox = {};
    paintChainState = PaintChainState::Idle;
    // A blocked generation never finishes, so it is merged in turn: from the
    // first merge on no generation of this host reports a full redraw.
    finishBlocked = nextFinishBlocked;
    // Both reported durations, first present and full redraw, are measured from here.
    generationStartNs = steadyNowNs();
}

// Qt delivers UpdateRequest to a top-level widget only: a host placed in a
// tab of the main window never receives one itself, and the chain of every
// viewport change after the first frame would break at the host's Paint. The
// update request of the window that paints the host is the host's own.
void KLayoutPersistentCanvasHost::watchUpdateRequests() {
    QWidget* top = window();
    QWidget* wanted = top == this ? nullptr : top;
    if (wanted == updateWindow.data()) return;
    // The host can move to another window, so the watched window is looked up again at every
    // arming; without the removal, events of the former window would keep reaching the filter.
    if (updateWindow) updateWindow->removeEventFilter(this);
    updateWindow = wanted;
    if (wanted) wanted->installEventFilter(this);
}

void KLayoutPersistentCanvasHost::armPaintChain() {
    watchUpdateRequests();
    // A finished chain is Idle again, so a further token of the same generation can start a new
    // one; a token that comes while a chain is partway breaks it.
    if (paintChainState == PaintChainState::Idle && currentGeneration != 0) {
        chainGeneration = currentGeneration;
        chainBox = tokenBox;
        paintChainState = PaintChainState::TokenRegistered;
        return;
    }
    // Broken lasts until startMetricGeneration, so a broken chain is reported once and not for
    // every later token.
    if (paintChainState == PaintChainState::Broken) return;
    rejectMetric(kTransfer, currentGeneration, "duplicate canvas viewport token for one generation");
    paintChainState = PaintChainState::Broken;
}

// The generation and box noted at arming must still equal the current ones, and the live view must
// show that same box. It is asked again at every step, so a pan or zoom partway through the chain
// is caught.
bool KLayoutPersistentCanvasHost::chainViewportMatches() const {
    return chainGeneration != 0 && chainGeneration == currentGeneration && currentGeneration == tokenGeneration &&
           tokenBox == chainBox && viewBoxPm() == tokenBox;
}

// Each recognised event names the one state it may follow, and any other state breaks the chain. A
// second host Paint, for instance, finds HostPaintSeen where HostUpdateRequestSeen is needed, and
// is rejected.
void KLayoutPersistentCanvasHost::onPaintChainEvent(QObject* watched, int eventType) {
    PaintChainState from;
    const char* reason;
    bool canvasPaint = false;
    if (watched == this && eventType == QEvent::UpdateRequest) {
        from = PaintChainState::TokenRegistered;
        reason = "host UpdateRequest arrived out of order or with viewport drift";
    } else if (watched == this && eventType == QEvent::Paint) {
        from = PaintChainState::HostUpdateRequestSeen;
        reason = "host Paint arrived out of order or with viewport drift";
    } else if (viewWidget && watched == viewWidget.data() && eventType == QEvent::Paint) {
        from = PaintChainState::HostPaintSeen;
        reason = "LayoutViewWidget Paint arrived out of order or with viewport drift";
    } else if (watched != nullptr && watched == canvasWidget() && eventType == QEvent::Paint && currentGeneration != 0) {
        from = PaintChainState::ViewWidgetPaintSeen;
        reason = "canvas Paint arrived before the complete host paint chain";
        canvasPaint = true;
    } else {
        return;
    }
    // Paints with no armed chain are ordinary repaints and say nothing about a generation.
    if (paintChainState == PaintChainState::Idle || paintChainState == PaintChainState::Broken) return;
    if (paintChainState == from && chainViewportMatches()) {
        if (canvasPaint) {
            paintChainState = PaintChainState::Idle;
            queuePaintCheckpoint(currentGeneration);
        } else {
            // Relies on the PaintChainState enumerators standing in chain order with consecutive
            // values; inserting or reordering one changes which event is expected next.
            paintChainState = static_cast<PaintChainState>(static_cast<std::uint8_t>(from) + 1);
        }
        return;
    }
    rejectMetric(kTransfer, currentGeneration, reason);
    paintChainState = PaintChainState::Broken;
}

bool KLayoutPersistentCanvasHost::hasVisiblePresent(std::uint64_t generation) const {
    return generation != 0 && presentedGeneration == generation && !presentImageSignature.isEmpty();
}

// At most one checkpoint is in flight. Requests made meanwhile collapse into
// pendingCheckpointGeneration, where the latest wins, and a generation already presented needs no
// further one.
void KLayoutPersistentCanvasHost::queuePaintCheckpoint(std::uint64_t generation) {
    if (stopped || generation == 0 || hasVisiblePresent(generation)) return;
    if (checkpointInFlight) {
        pendingCheckpointGeneration = generation;
        return;
    }
    checkpointInFlight = true;
    inFlightCheckpointGeneration = generation;
    const bool current = generation == currentGeneration;
    (current ? outstandingCurrentCheckpoints : outstandingStaleCheckpoints) += 1;
    QPointer<KLayoutPersistentCanvasHost> guard(this);
    // Queued so that the grab runs from the event loop, not inside the handling of the Paint that
    // asked for it.
    const bool posted = QMetaObject::invokeMethod(
        this,
        [guard, generation] {
            if (guard) guard->runPaintCheckpoint(generation);
        },
        Qt::QueuedConnection);
    if (posted) return;
    // No callback will come, so the flag and the count are taken back; left set, they would hold
    // up every later checkpoint and the finish.
    checkpointInFlight = false;
    inFlightCheckpointGeneration = 0;
    std::uint64_t& count = current ? outstandingCurrentCheckpoints : outstandingStaleCheckpoints;
    if (count > 0) --count;
    rejectMetric("PC-METRIC-CHECKPOINT-QUEUE-FAILED", generation, "paint checkpoint callback could not be queued");
}

void KLayoutPersistentCanvasHost::runPaintCheckpoint(std::uint64_t generation) {
    if (!checkpointInFlight || inFlightCheckpointGeneration != generation) return;
    // Taken and cleared before verifying: the in-flight flag is still set, so a request made
    // during the grab lands in the same field and is read separately as pendingAfter.
    const std::uint64_t pendingBefore = pendingCheckpointGeneration;
    pendingCheckpointGeneration = 0;
    verifyVisiblePresent(generation);
    // Chosen after verifying, against the generation current by now, to match the move
    // closeMetricGeneration makes.
    std::uint64_t& count = generation == currentGeneration ? outstandingCurrentCheckpoints : outstandingStaleCheckpoints;
    if (count > 0) --count;
    const std::uint64_t pendingAfter = pendingCheckpointGeneration;
    checkpointInFlight = false;
    inFlightCheckpointGeneration = 0;
    pendingCheckpointGeneration = 0;
    // If 5 was requested while 4 was in flight, 4 is rejected as stale and 5 is queued here. The
    // flag has to be down by now, or the request would only be parked again.
    if (!stopped && (pendingBefore == currentGeneration || pendingAfter == currentGeneration) &&
        !hasVisiblePresent(currentGeneration)) {
        queuePaintCheckpoint(currentGeneration);
    }
}

void KLayoutPersistentCanvasHost::verifyVisiblePresent(std::uint64_t generation) {
    if (!isGuiThread() || stopped) return;
    QWidget* drawing = canvasWidget();
    if (!drawing) return;
    if (generation != currentGeneration) {
        rejectMetric("PC-METRIC-STALE-PRESENT", generation, "paint checkpoint belongs to a stale generation");
        return;
    }
    const CanvasPmBox liveBox = viewBoxPm();
    const QImage image = drawing->grab().toImage();
    if (image.isNull()) {
        rejectMetric("PC-METRIC-EMPTY-PRESENT", generation, "canvas grab returned an empty image");
        return;
    }
    // The crypto library's SHA-256: a window-sized image on the GUI thread
    // took Qt's own implementation tens of milliseconds.
    tv::os::Sha256 hash;
    hash.add(image.constBits(), static_cast<std::size_t>(image.sizeInBytes()));
    const QByteArray signature = QByteArray::fromStdString(hash.hexDigest());
    // An empty signature means "no present" to hasVisiblePresent, so it must not be stored as one.
    if (signature.isEmpty()) {
        rejectMetric("PC-METRIC-EMPTY-SIGNATURE", generation, "visible present signature is empty");
        return;
    }
    // An image of a single colour counts as nothing drawn; one pixel unlike the top left is
    // enough, and ends the scan.
    bool nonUniform = false;
    if (image.width() > 0 && image.height() > 0) {
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height() && !nonUniform; ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) != first) {
                    nonUniform = true;
                    break;
                }
            }
        }
    }
    const CanvasHostSideRecord& record = hostSideRecord();
    // firstPresentElapsedNs is 0 again in each new generation, so its first present needs more
    // than contrast: with a bound document, the identity must also be aligned and its index valid.
    const bool acceptable =
        nonUniform && (firstPresentElapsedNs != 0 ||
                       (record.identityAligned && record.identityIndex && record.identityIndex->isValid()) ||
                       !record.documentBound);
    // The generation is compared again because grabbing renders the widget, and the state may have
    // moved since the check above.
    if (currentGeneration != 0 && generation == currentGeneration && liveBox == tokenBox && acceptable) {
        presentedGeneration = generation;
        presentedViewportSignature = viewportSignature(liveBox);
        presentImageSignature = signature;
        // Zero stands for "not reported yet", which keeps the signal to one per generation. The
        // present is stored before the signal, so a slot that takes a snapshot sees it.
        if (firstPresentElapsedNs == 0) {
            firstPresentElapsedNs = steadyNowNs() - generationStartNs;
            emit firstVisiblePresent(generation, firstPresentElapsedNs);
        }
        return;
    }
    rejectMetric("PC-METRIC-INVALID-PRESENT", generation,
                 "present was stale, wrong-viewport, pure-background, or empty-signature");
}

ViewportMetricSnapshot KLayoutPersistentCanvasHost::metricSnapshot() const {
    ViewportMetricSnapshot s;
    s.currentGeneration = currentGeneration;
    s.tokenGeneration = tokenGeneration;
    s.presentedGeneration = presentedGeneration;
    // Stale checkpoints count too, so a finish also waits for callbacks of superseded generations.
    s.outstandingCheckpoints = outstandingCurrentCheckpoints + outstandingStaleCheckpoints;
    s.tokenSignature = tokenSignature;
    s.presentedViewportSignature = presentedViewportSignature;
    s.liveSignature = viewportSignature(viewBoxPm());
    return s;
}

void KLayoutPersistentCanvasHost::pollDrawingFinished() {
    if (!isGuiThread() || stopped || currentGeneration == 0) return;
    lay::LayoutCanvas* c = canvas();
    if (!c) return;
    const ViewportMetricSnapshot s1 = metricSnapshot();
    // Not ready yet is no error: it returns silently, and before drawing_finished(), whose read
    // clears the flag and would lose the finish for a later poll.
    if (s1.currentGeneration != s1.tokenGeneration || s1.currentGeneration != s1.presentedGeneration ||
        presentImageSignature.isEmpty() || s1.tokenSignature.isEmpty() || s1.presentedViewportSignature.isEmpty() ||
        s1.outstandingCheckpoints != 0 || finishBlocked) {
        return;
    }
    if (!s1.isConsistent()) {
        rejectMetric("PC-METRIC-UNATTRIBUTABLE-FINISH-PREFLIGHT", s1.currentGeneration,
                     "drawing_finished preflight viewport signatures do not match");
        // Holds until the next generation starts, so the mismatch is reported once and not at
        // every poll.
        finishBlocked = true;
        return;
    }
    const bool finished = c->drawing_finished();
    // Snapshots on both sides of the read must agree; otherwise the finish could belong to another
    // viewport or to a paint still pending.
    const ViewportMetricSnapshot s2 = metricSnapshot();
    const auto clean = [](const ViewportMetricSnapshot& s) {
        return s.tokenGeneration == s.currentGeneration && s.presentedGeneration == s.currentGeneration &&
               s.outstandingCheckpoints == 0 && s.isConsistent();
    };
    if (s1.currentGeneration == 0 || s2.currentGeneration != s1.currentGeneration || !clean(s1) || !clean(s2) ||
        s1.tokenSignature != s2.tokenSignature || s1.presentedViewportSignature != s2.presentedViewportSignature ||
        s1.liveSignature != s2.liveSignature) {
        rejectMetric("PC-METRIC-UNATTRIBUTABLE-FINISH-DRIFT", s2.currentGeneration,
                     "drawing_finished read-clear crossed generation, viewport-signature, or pending-paint drift");
        finishBlocked = true;
        return;
    }
    if (!finished) return;
    if (presentedGeneration == s2.currentGeneration && !presentImageSignature.isEmpty()) {
        // Recorded before the signal, so that a slot which changes the viewport finds this
        // generation finished and closes it without a merge rejection.
        finishedGeneration = s2.currentGeneration;
        fullRedrawDone = true;
        emit fullRedrawFinished(s2.currentGeneration, steadyNowNs() - generationStartNs);
        return;
    }
    rejectMetric("PC-METRIC-UNATTRIBUTABLE-FINISH", s2.currentGeneration,
                 "drawing_finished had no same-generation visible present");
}
