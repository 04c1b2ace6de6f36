#pragma once

// The drawing surface of a view: the Qt widget that shows the picture, the
// viewport, and the thread that draws.
//
// Drawing protocol (GUI thread unless said otherwise):
//  1. Every change of what is shown (viewport, content, styles) calls
//     redraw(): the generation goes up, the finished flag clears, a running
//     drawing is told to cancel, and one start is queued (bursts coalesce).
//  2. The queued start copies the view's state into a job and hands it to
//     the drawing thread, which reads the layouts in place.
//  3. The drawing thread polls the job's cancel flag every few thousand
//     shapes; a finished, uncancelled picture is posted back.
//  4. A posted picture of the current generation becomes the shown picture
//     and sets the finished flag; pictures of older generations are dropped.
//  5. stop() cancels, drops what is queued and waits for the thread, so that
//     the caller may change or free layouts afterwards.
// The viewport event fires synchronously on every zoom, fit, wheel step, pan
// step and resize (also when the box did not change), before a repaint is
// asked of Qt.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QImage>
#include <QPoint>
#include <QWidget>

#include "platform/klayout/Events.h"
#include "platform/klayout/Object.h"
#include "platform/klayout/view/Renderer.h"
#include "platform/klayout/view/Viewport.h"

namespace lay {

class LayoutViewBase;
class LayoutCanvas;

// The canvas's Qt widget. Neither opaque nor auto-filled: a repaint of it
// also repaints the widgets below it, parents first.
class CanvasWidget : public QWidget {
public:
    CanvasWidget(LayoutCanvas* canvas, QWidget* parent);
    void detach() { canvas_ = nullptr; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    LayoutCanvas* canvas_;
    bool panning_ = false;
    QPointF panFrom_;
};

class LayoutCanvas : public tl::Object {
public:
    LayoutCanvas(LayoutViewBase* view, QWidget* parent);
    ~LayoutCanvas() override;
    LayoutCanvas(const LayoutCanvas&) = delete;
    LayoutCanvas& operator=(const LayoutCanvas&) = delete;

    // The drawing widget.
    QWidget* widget() const { return widget_; }

    // Fires after every viewport change (zoom, fit, wheel, pan, resize).
    tl::event viewport_changed_event;

    // True once after the current state has been drawn and shown; reading
    // clears it.
    bool drawing_finished();
    // A drawing is queued or running.
    bool is_drawing() const;

    const Viewport& viewport() const { return viewport_; }
    // Micrometres to device coordinates (y up, pixel centres at integers).
    db::DCplxTrans viewport_trans() const { return viewport_.trans(); }
    // The shown micrometre box; a box asked for before the canvas has a size.
    db::DBox box() const;
    // The last finished picture (null before the first).
    QImage image() const { return image_; }

    // Viewport changes; each fires the viewport event and redraws.
    void set_box(const db::DBox& box);
    void keep_box();
    void zoom_at(double deviceX, double deviceY, double factor);
    void pan(double dx, double dy);
    void resized(int width, int height);

    void redraw();
    void stop();
    // Layout caches are dropped (content may have changed); stops first.
    void content_changed();

    LayoutViewBase* view() const { return view_; }

private:
    friend class CanvasWidget;
    struct Job {
        detail::RenderJob job;
        std::uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> cancel;
    };

    void viewportChanged();
    void startDrawing();
    void workerLoop();
    void deliver(std::uint64_t generation, QImage picture);
    void waitIdle(std::unique_lock<std::mutex>& lock);

    LayoutViewBase* view_;
    CanvasWidget* widget_;
    std::unique_ptr<QObject> receiver_;  // context of queued calls; dies with the canvas
    Viewport viewport_;
    std::optional<db::DBox> pendingBox_;
    QImage image_;

    std::uint64_t generation_ = 0;
    bool finished_ = false;
    bool wantDrawing_ = false;
    bool startQueued_ = false;

    detail::LayoutBoxCache cache_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> queued_;
    std::shared_ptr<std::atomic<bool>> runningCancel_;
    // A picture the GUI thread no longer shows nor shares, drawn into again
    // instead of a new one.
    QImage spare_;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace lay
