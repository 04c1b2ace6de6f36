// Viewport commands, viewport generations and the host's event filter.

#include <QCryptographicHash>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>

#include "canvas/KLayoutCanvasOverlayHost.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/PersistentContextRequest.h"
#include "platform/klayout/Box.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "platform/klayout/view/LayoutViewWidget.h"

namespace {

// Input kept from the canvas while no document is active. Paint, move and resize events are not
// among them, so placement and the paint chain go on working.
bool isBlockedWhileInactive(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::ShortcutOverride:
        case QEvent::TabletMove:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::NativeGesture:
        case QEvent::Gesture:
            return true;
        default:
            return false;
    }
}

// Each type listed must be one that roundedPosition can cast. Double clicks are not listed, so
// they neither move the stored cursor nor mark an interaction.
bool isPointerInput(QEvent::Type type) {
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ||
           type == QEvent::Wheel;
}

QPoint roundedPosition(const QEvent* event) {
    QPointF p;
    if (event->type() == QEvent::Wheel) {
        p = static_cast<const QWheelEvent*>(event)->position();
    } else {
        // Whatever is not a wheel event is cast to a mouse event, so callers must pass nothing
        // else.
        p = static_cast<const QMouseEvent*>(event)->position();
    }
    return canvasRoundedPoint(p);
}

void appendLittleEndian(QByteArray& bytes, std::int64_t value) {
    // Working on the unsigned value gives negative numbers a defined pattern and the same bytes on
    // every platform: 258 becomes 02 01 and six zero bytes, -2 becomes fe and seven ff.
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        bytes.append(static_cast<char>(u & 0xffu));
        u >>= 8;
    }
}

}  // namespace

QByteArray KLayoutPersistentCanvasHost::viewportSignature(const CanvasPmBox& box) {
    QByteArray bytes;
    bytes.reserve(32);
    // Four values of eight bytes fill the 32 reserved. Their order is part of the signature, so
    // changing it would give the same box a different hash.
    for (std::int64_t v : {box.left, box.bottom, box.right, box.top}) appendLittleEndian(bytes, v);
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

CanvasPmBox KLayoutPersistentCanvasHost::viewBoxPm() const {
    lay::LayoutViewBase* v = view();
    if (!v) return {};
    const db::DBox b = v->box();
    return {canvasMicronsToPm(b.left()), canvasMicronsToPm(b.bottom()), canvasMicronsToPm(b.right()),
            canvasMicronsToPm(b.top())};
}

bool KLayoutPersistentCanvasHost::zoomFit() {
    if (!isGuiThread() || stopped || !documentActive) return false;
    lay::LayoutViewBase* v = view();
    if (!v) return false;
    try {
        // Neither pending flag is set and no generation begins, so a viewport change that follows
        // registers a token only if one of the flags was still set from before.
        v->zoom_fit();
    } catch (...) {
        return false;
    }
    return true;
}

bool KLayoutPersistentCanvasHost::zoomToBoxPm(const CanvasPmBox& box) {
    if (!isGuiThread() || stopped || !documentActive) return false;
    lay::LayoutViewBase* v = view();
    if (!v || box.isEmpty()) return false;
    // onViewportChanged looks at this flag first. Left set, it would start a second generation for
    // the same zoom.
    interactionPending = false;
    beginViewportGeneration(box);
    // Set before zoom_box, so that a change reported from within that call finds the flag and
    // attaches its token to the generation just begun.
    programmaticViewportPending = true;
    const db::DBox microns = canvasPmBoxToMicrons(box);
    try {
        v->zoom_box(microns);
    } catch (...) {
        // Callers run inside queued calls; an exception must not leave here.
        programmaticViewportPending = false;
        return false;
    }
    if (QWidget* drawing = canvasWidget()) drawing->update();
    return true;
}

void KLayoutPersistentCanvasHost::beginViewportGeneration(const CanvasPmBox&) {
    // The old generation's metrics are closed before the counter moves, and the new ones start
    // after it. The token is emptied because it described the old viewport; until
    // registerViewportToken runs, the new generation has none.
    closeMetricGeneration();
    ++viewportGenerationCounter;
    currentGeneration = viewportGenerationCounter;
    tokenGeneration = 0;
    tokenBox = {};
    tokenSignature.clear();
    startMetricGeneration();
}

void KLayoutPersistentCanvasHost::registerViewportToken(const CanvasPmBox& box) {
    tokenGeneration = currentGeneration;
    tokenBox = box;
    tokenSignature = viewportSignature(box);
    armPaintChain();
}

void KLayoutPersistentCanvasHost::onViewportChanged() {
    if (!isGuiThread() || stopped || !view()) return;
    const CanvasPmBox box = viewBoxPm();
    // Pointer input gets its generation only now, when the view reports a change; zoomToBoxPm has
    // already begun its own, so the other branch only adds the token. The box comes from the view
    // and may differ from the one requested. With neither flag set, overlay and owner are still
    // informed.
    if (interactionPending) {
        interactionPending = false;
        beginViewportGeneration(box);
        registerViewportToken(box);
        if (QWidget* drawing = canvasWidget()) drawing->update();
    } else if (programmaticViewportPending) {
        programmaticViewportPending = false;
        registerViewportToken(box);
    }
    refreshOverlay();
    if (CanvasHostOwner* tab = parentTab()) tab->viewportChanged(box);
}

bool KLayoutPersistentCanvasHost::eventFilter(QObject* watched, QEvent* event) {
    if (!event) return QWidget::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    QWidget* drawing = canvasWidget();
    const bool onCanvas = drawing != nullptr && watched == drawing;

    if (!documentActive && onCanvas && isBlockedWhileInactive(type)) {
        event->accept();
        return true;
    }

    if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show || type == QEvent::LayoutRequest) &&
        (watched == this || (viewWidget && watched == viewWidget.data()) ||
         (canvasParent && watched == canvasParent.data()) || onCanvas)) {
        postOverlayPlacement();
    }

    if (watched == this && (type == QEvent::UpdateRequest || type == QEvent::Paint)) {
        onPaintChainEvent(watched, type);
    } else if (type == QEvent::UpdateRequest && updateWindow && watched == updateWindow.data() && isVisible()) {
        // A hidden host is not painted by its window's update.
        onPaintChainEvent(this, type);
    } else if (viewWidget && watched == viewWidget.data() && type == QEvent::Paint) {
        onPaintChainEvent(watched, type);
    }

    if (!onCanvas) return QWidget::eventFilter(watched, event);
    CanvasHostSideRecord& record = hostSideRecord();

    if (isPointerInput(type)) {
        const QPoint p = roundedPosition(event);
        cursorDeviceX = p.x();
        cursorDeviceY = p.y();
        cursorDeviceValid = true;
    }

    const auto* mouse = (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                         type == QEvent::MouseMove)
                            ? static_cast<const QMouseEvent*>(event)
                            : nullptr;

    if (preparedNativeMode) {
        const bool rightClick = mouse && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) &&
                                mouse->button() == Qt::RightButton;
        const bool rightDrag = mouse && type == QEvent::MouseMove && (mouse->buttons() & Qt::RightButton);
        // In this mode right-button input and context menus end here: no context request is built,
        // and a right press or marquee begun earlier is dropped.
        if (rightClick || rightDrag || type == QEvent::ContextMenu) {
            record.rightPressed = false;
            record.marqueeActive = false;
            event->accept();
            return true;
        }
    }

    if (type == QEvent::KeyPress && static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        CanvasHostOwner* tab = ownerTab();
        // Escape is consumed only while something is selected; otherwise it goes on to the canvas
        // and keeps its meaning there.
        if (tab && !tab->selectedShapes()->empty()) {
            if (tab->selectDisplayIds({}, false)) refreshOverlay();
            event->accept();
            return true;
        }
    }

    bool paintOnly = false;
    if (mouse && type == QEvent::MouseButtonPress && mouse->button() == Qt::RightButton) {
        const QPoint p = roundedPosition(event);
        record.rightPressed = true;
        record.rightPressX = p.x();
        record.rightPressY = p.y();
        record.marqueeActive = false;
        refreshOverlay();
        return true;
    }
    if (mouse && type == QEvent::MouseButtonRelease && mouse->button() == Qt::RightButton) {
        record.rightPressed = false;
        return true;
    }
    if (mouse && type == QEvent::MouseMove) {
        if (record.rightPressed || (mouse->buttons() & Qt::RightButton)) return true;
        if (record.leftArmed && (mouse->buttons() & Qt::LeftButton)) {
            const QPoint p = roundedPosition(event);
            // The marquee starts when either axis is more than 3 units from the press: from (100,
            // 50), (103, 53) is still a click and (104, 50) is a drag. If the pointer comes back
            // it stays active, with the last end point outside the limit.
            if (std::abs(p.x() - record.pressX) > 3 || std::abs(p.y() - record.pressY) > 3) {
                record.marqueeEndX = p.x();
                record.marqueeEndY = p.y();
                record.marqueeActive = true;
            }
        }
        if (canvas()) refreshOverlay();
    } else if (type == QEvent::Leave || type == QEvent::Hide || type == QEvent::Close) {
        cursorWorldValid = false;
        cursorDeviceValid = false;
        record.leftArmed = false;
        record.rightPressed = false;
        record.marqueeActive = false;
        refreshOverlay();
        paintOnly = true;
    } else if (type == QEvent::ContextMenu) {
        record.rightPressed = false;
        ++contextRequestSerial;
        const auto* menu = static_cast<const QContextMenuEvent*>(event);
        const PersistentContextRequest request = buildContextRequest(menu->pos(), menu->globalPos(), contextRequestSerial);
        if (CanvasHostOwner* tab = ownerTab()) tab->handlePersistentContextRequest(request);
        return true;
    } else if (mouse && type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
        const QPoint p = roundedPosition(event);
        // If selection is not available the press is not armed, and later moves cannot open a
        // marquee.
        record.leftArmed = checkSelectionAvailable().ok;
        record.pressX = p.x();
        record.pressY = p.y();
        record.marqueeActive = false;
        refreshOverlay();
    }

    // Right-button presses, releases and drags have returned by now. The flag is set before the
    // canvas handles the event, so a pan or zoom it causes is taken by onViewportChanged as an
    // interaction.
    if (!paintOnly && isPointerInput(type)) interactionPending = true;
    // On true the release has been used up, and the canvas does not get to see it.
    if (mouse && type == QEvent::MouseButtonRelease && selectAtRelease(const_cast<QMouseEvent*>(mouse))) return true;

    if (type == QEvent::Paint) onPaintChainEvent(watched, type);
    return QWidget::eventFilter(watched, event);
}
