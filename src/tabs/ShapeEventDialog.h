#pragma once

// Mouse, wheel and key handling of the legacy painted canvas, kept apart
// from the widget: the tab derives from it and feeds it the events of its
// event filter. State lives in the tab's view state.
//
// A drag runs from a left or right press to its release. Right drags pan;
// left drags select (rightwards: contained, leftwards: intersecting; a click
// picks) or, with the magnifier active, zoom to the rubber band. The wheel
// zooms around the cursor. A widget of width or height 0 changes nothing.

#include <functional>

class DBIndexStore;
class QEvent;
class QWheelEvent;
class QWidget;
class CanvasViewState;

// Runs one write of the workspace index. The view commands do not check
// their index writes: the store logs a failed statement, and a store that
// cannot be opened is logged here instead of throwing out of a slot.
void writeWorkspaceIndexUnchecked(const std::function<void(DBIndexStore&)>& write);

class ShapeEventDialog {
public:
    ShapeEventDialog(CanvasViewState* viewState, QWidget* parent);
    virtual ~ShapeEventDialog() = default;
    ShapeEventDialog(const ShapeEventDialog&) = delete;
    ShapeEventDialog& operator=(const ShapeEventDialog&) = delete;

    // True when the event was consumed.
    virtual bool handleEvent(QWidget* widget, QEvent* event);
    virtual bool handleWheel(QWidget* widget, QWheelEvent* event);

    // Sets the work-area flag and stores it in the workspace index.
    void setUseWorkArea(bool flag);

protected:
    bool handleRelease(QWidget* widget, QEvent* event);
    void zoomToRubberBand(QWidget* widget);
    void selectByRubberBand(QWidget* widget);

    CanvasViewState* eventViewState = nullptr;
};
