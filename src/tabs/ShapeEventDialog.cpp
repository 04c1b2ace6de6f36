/*
 * Turns Qt input events into changes of the shared view state: its viewport, selection and button
 * flags. A press records where the drag starts, moves update only the current point, and the
 * release compares the two and pans, zooms or selects in one go. A release therefore does nothing
 * unless a press came before it. The wheel path needs no drag and changes the viewport directly.
 * The work-area setter stands apart: it updates the state, then writes the flag to the index.
 */
#include "tabs/ShapeEventDialog.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>
#include <QtDebug>

#include <algorithm>
#include <string>

#include "tabs/CanvasViewState.h"
#include "utils/Logger.h"
#include "workspace/DBIndexStore.h"

namespace {

// Callers ask this before converting pixels to world units, so a null widget or a zero width or
// height never reaches those conversions.
bool hasArea(const QWidget* widget) { return widget != nullptr && widget->width() > 0 && widget->height() > 0; }

}  // namespace

// The view state is borrowed, not owned. Every handler dereferences it without a check, so it must
// be non-null and outlive this object. The parent is ignored.
ShapeEventDialog::ShapeEventDialog(CanvasViewState* viewState, QWidget* /*parent*/) : eventViewState(viewState) {}

bool ShapeEventDialog::handleEvent(QWidget* widget, QEvent* event) {
    CanvasViewState& state = *eventViewState;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            state.rightButtonDown = true;
        } else if (mouse->button() == Qt::LeftButton) {
            state.leftButtonDown = true;
        } else {
            return false;
        }
        state.pressPos = mouse->position().toPoint();
        // Starting both points equal makes a press and release without a move count as a click,
        // with an offset of 0 in both directions.
        state.currentPos = state.pressPos;
        state.dragging = true;
        return true;
    }
    case QEvent::MouseMove: {
        // Outside a drag the position is tracked only while showMousePoint is set; otherwise the
        // move is left unconsumed.
        if (!state.dragging && !state.showMousePoint) return false;
        state.currentPos = static_cast<QMouseEvent*>(event)->position().toPoint();
        return true;
    }
    case QEvent::MouseButtonRelease:
        return handleRelease(widget, event);
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Control) return false;
        state.ctrlHeld = event->type() == QEvent::KeyPress;
        return true;
    }
    case QEvent::Wheel:
        return handleWheel(widget, static_cast<QWheelEvent*>(event));
    default:
        return false;
    }
}

// The offset comes from the last tracked position, not from the release event's own. A left
// release that ends a drag is consumed whatever it did; a right release only when the view moved.
bool ShapeEventDialog::handleRelease(QWidget* widget, QEvent* event) {
    CanvasViewState& state = *eventViewState;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (!state.dragging) return false;
    if (mouse->button() != Qt::LeftButton && mouse->button() != Qt::RightButton) return false;
    const int dx = state.currentPos.x() - state.pressPos.x();
    const int dy = state.currentPos.y() - state.pressPos.y();
    qDebug() << "X偏移:" << dx << "像素, Y偏移:" << dy << "像素";
    // Cleared before the branches, so the drag ends even when the widget has no area. The release
    // of another button returns earlier and leaves the drag running.
    state.dragging = false;

    if (mouse->button() == Qt::RightButton) {
        state.rightButtonDown = false;
        if (!hasArea(widget)) return false;
        bool moved = false;
        if (dx != 0) {
            // X is negated and Y below is not: screen y grows downwards, so the two axes need
            // opposite signs.
            state.viewport.panX(-state.viewport.lengthToWorldX(CanvasViewport::normalizedLength(dx, widget->width())));
            moved = true;
        }
        if (dy != 0) {
            state.viewport.panY(state.viewport.lengthToWorldY(CanvasViewport::normalizedLength(dy, widget->height())));
            moved = true;
        }
        if (moved) state.clearViewMarks();
        return moved;
    }
    if (state.isMagnifierActive()) {
        zoomToRubberBand(widget);
    } else {
        selectByRubberBand(widget);
    }
    return true;
}

void ShapeEventDialog::zoomToRubberBand(QWidget* widget) {
    CanvasViewState& state = *eventViewState;
    state.leftButtonDown = false;
    if (state.pressPos == state.currentPos || !hasArea(widget)) return;
    const double w = widget->width();
    const double h = widget->height();
    const double e = CanvasViewport::normalizedX(std::min(state.pressPos.x(), state.currentPos.x()), w);
    const double g = CanvasViewport::normalizedX(std::max(state.pressPos.x(), state.currentPos.x()), w);
    const double f = CanvasViewport::normalizedY(std::min(state.pressPos.y(), state.currentPos.y()), h);
    const double hh = CanvasViewport::normalizedY(std::max(state.pressPos.y(), state.currentPos.y()), h);
    // The conversions must all use the viewport as it was during the drag. Reading state.viewport
    // instead would mix in the origin already overwritten by the next lines.
    const CanvasViewport old = state.viewport;
    state.viewport.originXPm = std::min(old.deviceToWorldX(g), old.deviceToWorldX(e));
    state.viewport.originYPm = std::min(old.deviceToWorldY(hh), old.deviceToWorldY(f));
    // Only the band's horizontal extent sets the new width. The clamp to 0 comes before the cast
    // because a negative length would wrap to a huge unsigned value.
    state.viewport.widthPm = static_cast<std::uint64_t>(std::max<std::int64_t>(old.lengthToWorldX(g - e), 0));
    state.viewport.fitAspect(w, h);
    state.clearViewMarks();
}

void ShapeEventDialog::selectByRubberBand(QWidget* widget) {
    CanvasViewState& state = *eventViewState;
    state.leftButtonDown = false;
    if (!hasArea(widget)) return;
    const double w = widget->width();
    const double h = widget->height();
    const CanvasWorldRect world = state.viewport.rectFromDevicePoints(
        state.pressPos.x(), state.pressPos.y(), state.currentPos.x(), state.currentPos.y(), w, h);
    const CanvasPmBox rect{world.minX, world.minY, world.maxX, world.maxY};
    const int dx = state.currentPos.x() - state.pressPos.x();
    const int dy = state.currentPos.y() - state.pressPos.y();
    // The horizontal direction alone picks the mode: a press at x 100 released at x 40 gives dx
    // -60 and selects by intersection. With dx 0, only a click without vertical offset picks; a
    // purely vertical drag leaves the selection as it is.
    if (dx > 0) {
        state.setLegacySelectionContained(rect);
    } else if (dx < 0) {
        state.setLegacySelectionIntersecting(rect);
    } else if (dy == 0) {
        const std::int64_t x = state.viewport.deviceToWorldX(CanvasViewport::normalizedX(state.currentPos.x(), w));
        const std::int64_t y = state.viewport.deviceToWorldY(CanvasViewport::normalizedY(state.currentPos.y(), h));
        if (!state.setLegacySelectionAt(x, y)) state.setLegacySelectionContained(rect);
    }
}

bool ShapeEventDialog::handleWheel(QWidget* widget, QWheelEvent* event) {
    CanvasViewState& state = *eventViewState;
    const QPoint delta = event->angleDelta();
    if (delta.y() == 0) return false;
    if (!hasArea(widget)) return false;
    // Qt reports 120 for one notch of a common wheel, so 240 gives 2.0 steps and -120 gives -1.0.
    const double steps = delta.y() / 120.0;
    const QPointF at = event->position();
    // Must be called before the zoom, since it converts through the current viewport.
    const auto cursorWorld = [&] {
        return std::pair{state.viewport.deviceToWorldX(CanvasViewport::normalizedX(at.x(), widget->width())),
                         state.viewport.deviceToWorldY(CanvasViewport::normalizedY(at.y(), widget->height()))};
    };
    if (delta.y() > 0) {
        qDebug() << "Wheel scrolled up, angle delta:" << delta.y();
        // The limit is in nanometres and the width in picometres, hence the factor 1000. With a
        // limit of 100 and a width of 150000, two steps would give 75000, below 100000, so the
        // zoom is refused and the event left unconsumed.
        if (static_cast<double>(state.viewport.widthPm) / steps <
            static_cast<double>(state.viewport.zoomInLimitNm) * 1000.0) {
            return false;
        }
        const auto [x, y] = cursorWorld();
        state.viewport.zoomAt(steps, x, y);
    } else {
        qDebug() << "Wheel scrolled down, angle delta:" << delta.y();
        const auto [x, y] = cursorWorld();
        state.viewport.zoomOutAt(steps, x, y);
    }
    state.clearViewMarks();
    return true;
}

void ShapeEventDialog::setUseWorkArea(bool flag) {
    CanvasViewState& state = *eventViewState;
    state.useWorkArea = flag;
    // Without a layer description the index row is addressed with type 2.
    const int type = state.layerDesc != nullptr ? state.layerDesc->mType : 2;
    const std::string name = state.databaseName.toStdString();
    const std::string layerSet = state.tableName.toStdString();
    // The state already holds the flag, so the view keeps it even if this write fails. Capturing
    // locals by reference works because the write runs before the call returns.
    writeWorkspaceIndexUnchecked(
        [&](DBIndexStore& store) { store.updateField(name, layerSet, type, "useWorkArea", flag ? 1 : 0); });
}

void writeWorkspaceIndexUnchecked(const std::function<void(DBIndexStore&)>& write) {
    try {
        // Fetching the store inside the try covers a failure to open it as well as one thrown by
        // the write; callers learn of neither.
        write(DBIndexStore::instance());
    } catch (...) {
        TV_LOG(LogLevel::WARN, "DBIndex is unavailable; the view setting is not stored");
    }
}
