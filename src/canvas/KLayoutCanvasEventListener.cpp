/*
 * Turns the canvas's synchronous viewport event into a queued call on the host. The subscribed
 * flag follows the entry in the event, and the destructor removes an entry that is still there.
 */
#include "canvas/KLayoutCanvasEventListener.h"

#include <QMetaObject>

#include "canvas/KLayoutPersistentCanvasHost.h"
#include "platform/klayout/view/LayoutCanvas.h"

KLayoutCanvasEventListener::KLayoutCanvasEventListener(QObject* host, lay::LayoutCanvas* canvas)
    : host_(host), canvas_(canvas) {}

KLayoutCanvasEventListener::~KLayoutCanvasEventListener() {
    if (subscribed_) unsubscribe();
    host_.clear();
}

bool KLayoutCanvasEventListener::subscribe() {
    if (subscribed_) return true;
    if (!canvas_ || !host_ || !KLayoutPersistentCanvasHost::isGuiThread()) return false;
    canvas_->viewport_changed_event.add(this, &KLayoutCanvasEventListener::onCanvasViewportEvent);
    subscribed_ = true;
    return true;
}

void KLayoutCanvasEventListener::unsubscribe() {
    if (!subscribed_) return;
    // The canvas is held by a plain pointer, so it must still be alive when a subscription is
    // removed.
    if (canvas_) canvas_->viewport_changed_event.remove(this, &KLayoutCanvasEventListener::onCanvasViewportEvent);
    subscribed_ = false;
}

void KLayoutCanvasEventListener::onCanvasViewportEvent() {
    if (!host_) return;
    // Queued: the canvas fires from inside its own viewport change; the
    // host's generation work must run after that code has returned.
    QPointer<QObject> guard = host_;
    QMetaObject::invokeMethod(
        host_.data(),
        [guard] {
            // The guard is tested again on delivery; the lambda does not hold the listener, which
            // may be gone by then.
            if (auto* host = qobject_cast<KLayoutPersistentCanvasHost*>(guard.data())) host->onViewportChanged();
        },
        Qt::QueuedConnection);
}
