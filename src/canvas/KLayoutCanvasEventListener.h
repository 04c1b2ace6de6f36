#pragma once

// The view-side subscriber of one canvas host: the canvas announces every
// viewport change through a zero-argument event (not a Qt signal); each
// firing becomes one queued onViewportChanged of the host on the host's
// thread. The host is held through a guarded pointer, so a firing during or
// after the host's destruction does nothing.

#include <QObject>
#include <QPointer>

#include "platform/klayout/Object.h"

namespace lay {
class LayoutCanvas;
}

class KLayoutCanvasEventListener : public tl::Object {
public:
    KLayoutCanvasEventListener(QObject* host, lay::LayoutCanvas* canvas);
    ~KLayoutCanvasEventListener() override;
    KLayoutCanvasEventListener(const KLayoutCanvasEventListener&) = delete;
    KLayoutCanvasEventListener& operator=(const KLayoutCanvasEventListener&) = delete;

    // True at once when subscribed; false without a canvas, without the
    // host, or off the GUI thread.
    bool subscribe();
    // Removes exactly this listener's entry from the canvas's event.
    void unsubscribe();
    bool isSubscribed() const { return subscribed_; }

    void onCanvasViewportEvent();

private:
    QPointer<QObject> host_;
    lay::LayoutCanvas* canvas_;
    bool subscribed_ = false;
};
