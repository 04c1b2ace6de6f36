/*
 * Shows a layout view in a widget: a worker thread renders pictures, while the GUI thread handles
 * input, keeps the viewport and paints grid and ruler over the last picture. A viewport change
 * calls redraw(), which cancels the current work and posts startDrawing(); that hands one job to
 * workerLoop(), and the finished picture returns through deliver(). The mutex guards the queued
 * job, the busy and quit flags, the running job's cancel flag and the spare picture. The render
 * cache has no lock, so the worker must be idle before the GUI thread clears it.
 */
#include "platform/klayout/view/LayoutCanvas.h"

#include <cmath>
#include <string>
#include <utility>

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

#include "platform/klayout/Variant.h"
#include "platform/klayout/view/LayoutViewBase.h"

namespace lay {

namespace {

// One wheel notch (120 units) zooms by this factor.
constexpr double kWheelFactor = 1.25;
// Grid points closer than this many pixels are not drawn at that pitch.
constexpr double kMinGridPixels = 8.0;
// At this many pixels per grid pitch and more, the fine style is used.
constexpr double kFineGridPixels = 80.0;

bool configBool(const LayoutViewBase* view, const char* key, bool fallback) {
    std::string text;
    if (!view || !view->config_get(key, text)) return fallback;
    bool value = fallback;
    try {
        tl::from_string(text, value);
    } catch (...) {
        // A malformed setting counts as unset, so the exception from from_string does not escape
        // into painting.
        return fallback;
    }
    return value;
}

std::string configText(const LayoutViewBase* view, const char* key, const char* fallback) {
    std::string text;
    if (!view || !view->config_get(key, text)) return fallback;
    return text;
}

void paintGrid(QPainter& p, const LayoutViewBase* view, const Viewport& vp) {
    double pitch = 1.0;
    try {
        pitch = std::stod(configText(view, "grid-micron", "1"));
    } catch (...) {
        pitch = 1.0;
    }
    // The negated comparison also turns away NaN, which a plain pitch <= 0 would let through.
    if (!(pitch > 0) || !std::isfinite(pitch)) return;
    const double upp = vp.units_per_pixel();
    // Coarsen by tens until the points are far enough apart; the base grid
    // too dense to show takes style 0, the base grid style 1, a base grid
    // wide on the screen style 2.
    int level = 0;
    // At pitch 1 and 0.5 units per pixel the points are 2 pixels apart, so one step makes the
    // pitch 10 and the distance 20 pixels. The limit of 40 steps ends the loop for extreme scales.
    while (pitch / upp < kMinGridPixels && level < 40) {
        pitch *= 10.0;
        ++level;
    }
    const double pixels = pitch / upp;
    const char* key = level > 0 ? "grid-style0" : (pixels >= kFineGridPixels ? "grid-style2" : "grid-style1");
    const char* fallback = level > 0 ? "invisible" : (pixels >= kFineGridPixels ? "tenths-dotted-lines" : "dots");
    const std::string style = configText(view, key, fallback);
    if (style == "invisible") return;

    const db::DBox box = vp.box();
    const db::DCplxTrans t = vp.trans();
    const int h = vp.height();
    auto toWidget = [&](double x, double y) {
        const db::DPoint d = t(db::DPoint(x, y));
        // Viewport device y grows upwards and widget y downwards: at height 100, device y 0 is
        // widget row 99.
        return QPointF(d.x(), h - 1 - d.y());
    };
    const double x0 = std::ceil(box.left() / pitch) * pitch, y0 = std::ceil(box.bottom() / pitch) * pitch;
    const long nx = static_cast<long>((box.right() - x0) / pitch) + 1, ny = static_cast<long>((box.top() - y0) / pitch) + 1;
    // The limit bounds the nested point loop further down; above it no grid is drawn at all.
    if (nx <= 0 || ny <= 0 || nx * ny > 1000000) return;
    p.setPen(QColor(0x80, 0x80, 0x80));
    const bool lines = style == "lines" || style == "dotted-lines" || style == "tenths-dotted-lines";
    if (lines) {
        QPen pen(QColor(0x80, 0x80, 0x80));
        if (style != "lines") pen.setStyle(Qt::DotLine);
        p.setPen(pen);
        for (long i = 0; i < nx; ++i) {
            const QPointF a = toWidget(x0 + i * pitch, box.bottom()), b = toWidget(x0 + i * pitch, box.top());
            // Only the coordinate across the line is rounded, which puts the line on one pixel
            // column while its ends still reach the box edges.
            p.drawLine(QPointF(std::round(a.x()), a.y()), QPointF(std::round(b.x()), b.y()));
        }
        for (long j = 0; j < ny; ++j) {
            const QPointF a = toWidget(box.left(), y0 + j * pitch), b = toWidget(box.right(), y0 + j * pitch);
            p.drawLine(QPointF(a.x(), std::round(a.y())), QPointF(b.x(), std::round(b.y())));
        }
        // Tenths need 4 pixels between points, so they appear once the pitch covers at least 40
        // pixels.
        if (style == "tenths-dotted-lines" && pixels / 10.0 >= 4.0) {
            p.setPen(QColor(0x80, 0x80, 0x80));
            const double sub = pitch / 10.0;
            const double sx0 = std::ceil(box.left() / sub) * sub, sy0 = std::ceil(box.bottom() / sub) * sub;
            const long snx = static_cast<long>((box.right() - sx0) / sub) + 1;
            const long sny = static_cast<long>((box.top() - sy0) / sub) + 1;
            if (snx * sny <= 1000000) {
                for (long i = 0; i < snx; ++i) {
                    for (long j = 0; j < sny; ++j) {
                        const QPointF q = toWidget(sx0 + i * sub, sy0 + j * sub);
                        p.drawPoint(QPoint(static_cast<int>(std::lround(q.x())), static_cast<int>(std::lround(q.y()))));
                    }
                }
            }
        }
        return;
    }
    const bool crosses = style == "crosses";
    for (long i = 0; i < nx; ++i) {
        for (long j = 0; j < ny; ++j) {
            const QPointF q = toWidget(x0 + i * pitch, y0 + j * pitch);
            const QPoint c(static_cast<int>(std::lround(q.x())), static_cast<int>(std::lround(q.y())));
            if (crosses) {
                p.drawLine(c - QPoint(2, 0), c + QPoint(2, 0));
                p.drawLine(c - QPoint(0, 2), c + QPoint(0, 2));
            } else {
                p.drawPoint(c);
            }
        }
    }
}

// A scale bar in the lower left corner: the largest 1-2-5 length that fits
// in a quarter of the width, with its length written above.
void paintRuler(QPainter& p, const Viewport& vp) {
    const double upp = vp.units_per_pixel();
    const double maxLength = vp.width() / 4.0 * upp;
    // Keeps zero, negative and NaN lengths away from the logarithm.
    if (!(maxLength > 0)) return;
    const double decade = std::pow(10.0, std::floor(std::log10(maxLength)));
    double length = decade;
    // At 1000 pixels width and 0.1 units per pixel maxLength is 25 and decade is 10; 50 is too
    // long, 20 fits, and the bar is 200 pixels wide.
    for (double m : {5.0, 2.0, 1.0}) {
        if (m * decade <= maxLength) {
            length = m * decade;
            break;
        }
    }
    const int px = static_cast<int>(std::lround(length / upp));
    const int x = 10, y = vp.height() - 10;
    p.setPen(QColor(0, 0, 0));
    p.drawLine(x, y, x + px, y);
    p.drawLine(x, y - 4, x, y + 4);
    p.drawLine(x + px, y - 4, x + px, y + 4);
    p.drawText(QPoint(x, y - 6), QString::fromStdString(tl::to_string(length, 6)) + QString::fromUtf8(" µm"));
}

}  // namespace

CanvasWidget::CanvasWidget(LayoutCanvas* canvas, QWidget* parent) : QWidget(parent), canvas_(canvas) {
    setObjectName(QStringLiteral("LayoutCanvasWidget"));
    setMinimumSize(1, 1);
}

void CanvasWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    if (!canvas_) return;
    // The picture is the last one delivered, while grid and ruler follow the current viewport, so
    // after a pan or zoom they can be ahead of it until the next delivery.
    if (!canvas_->image_.isNull()) p.drawImage(0, 0, canvas_->image_);
    const LayoutViewBase* view = canvas_->view();
    if (!canvas_->viewport_.has_size() || !configBool(view, "grid-visible", true)) return;
    paintGrid(p, view, canvas_->viewport_);
    if (configBool(view, "grid-show-ruler", true)) paintRuler(p, canvas_->viewport_);
}

void CanvasWidget::resizeEvent(QResizeEvent* event) {
    if (canvas_) canvas_->resized(event->size().width(), event->size().height());
}

void CanvasWidget::wheelEvent(QWheelEvent* event) {
    if (!canvas_) return;
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    const QPointF pos = event->position();
    // The point under the cursor is passed with y flipped to the viewport's direction. Two notches
    // give 240 / 120 = 2 steps, a factor of 1.5625; turning back gives the inverse.
    canvas_->zoom_at(pos.x(), height() - 1 - pos.y(), std::pow(kWheelFactor, steps));
    event->accept();
}

void CanvasWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        panning_ = true;
        panFrom_ = event->position();
        event->accept();
    }
}

void CanvasWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!panning_ || !canvas_) return;
    const QPointF d = event->position() - panFrom_;
    // The start point moves with each event, so pan() receives increments and not the whole
    // distance since the press.
    panFrom_ = event->position();
    if (d.x() == 0 && d.y() == 0) return;
    canvas_->pan(d.x(), -d.y());
    event->accept();
}

void CanvasWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) panning_ = false;
}

LayoutCanvas::LayoutCanvas(LayoutViewBase* view, QWidget* parent)
    : view_(view), widget_(new CanvasWidget(this, parent)), receiver_(std::make_unique<QObject>()) {
    viewport_.set_size(0, 0);
    pendingBox_ = db::DBox(-1, -1, 1, 1);
    // Started last, after the members the worker uses have been set up.
    thread_ = std::thread([this] { workerLoop(); });
}

// Quit and cancel are set under the lock so that the worker cannot miss them between its test and
// its wait. After the join no further delivery can be posted, and calls still queued are dropped
// by Qt when receiver_, their context object, is destroyed.
LayoutCanvas::~LayoutCanvas() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        quit_ = true;
        queued_.reset();
        if (runningCancel_) runningCancel_->store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    widget_->detach();
}

// Reading clears the flag, so each finished picture is reported once at most.
bool LayoutCanvas::drawing_finished() {
    const bool f = finished_;
    finished_ = false;
    return f;
}

bool LayoutCanvas::is_drawing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Covers the three stages in turn: start posted, job waiting for the worker, job being
    // rendered.
    return startQueued_ || queued_.has_value() || busy_;
}

db::DBox LayoutCanvas::box() const { return pendingBox_ ? *pendingBox_ : viewport_.box(); }

void LayoutCanvas::viewportChanged() {
    viewport_changed_event();
    redraw();
}

void LayoutCanvas::set_box(const db::DBox& box) {
    if (viewport_.has_size()) {
        viewport_.set_box(box);
        pendingBox_.reset();
    } else {
        // Without a size there is no scale to fit the box to, so it is kept for resized() to
        // apply, and box() reports it meanwhile.
        pendingBox_ = box;
    }
    viewportChanged();
}

void LayoutCanvas::keep_box() { viewportChanged(); }

void LayoutCanvas::zoom_at(double deviceX, double deviceY, double factor) {
    if (!viewport_.has_size()) return;
    viewport_.zoom_at(deviceX, deviceY, factor);
    viewportChanged();
}

void LayoutCanvas::pan(double dx, double dy) {
    if (!viewport_.has_size()) return;
    viewport_.pan(dx, dy);
    viewportChanged();
}

void LayoutCanvas::resized(int width, int height) {
    viewport_.set_size(width, height);
    if (viewport_.has_size() && pendingBox_) {
        viewport_.set_box(*pendingBox_);
        pendingBox_.reset();
    }
    viewportChanged();
}

// Raising the generation makes deliveries already under way stale. At most one start is posted at
// a time: three pans before the event loop runs lead to one startDrawing(), which reads the final
// viewport.
void LayoutCanvas::redraw() {
    ++generation_;
    finished_ = false;
    wantDrawing_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.reset();
        if (runningCancel_) runningCancel_->store(true);
        if (startQueued_) {
            widget_->update();
            return;
        }
        startQueued_ = true;
    }
    QMetaObject::invokeMethod(receiver_.get(), [this] { startDrawing(); }, Qt::QueuedConnection);
    widget_->update();
}

// The caller must hold the lock and must not be the worker, which would wait for itself. The wait
// releases the mutex, so the worker can take it to report that it is idle.
void LayoutCanvas::waitIdle(std::unique_lock<std::mutex>& lock) {
    queued_.reset();
    if (runningCancel_) runningCancel_->store(true);
    wake_.wait(lock, [this] { return !busy_ && !queued_; });
}

void LayoutCanvas::stop() {
    // Makes a posted startDrawing() return early and deliver() discard a picture already on its
    // way; drawing resumes with the next redraw().
    wantDrawing_ = false;
    std::unique_lock<std::mutex> lock(mutex_);
    waitIdle(lock);
}

void LayoutCanvas::content_changed() {
    // The worker uses the cache without a lock while rendering, so it has to be idle before the
    // cache is cleared.
    stop();
    cache_.clear();
}

void LayoutCanvas::startDrawing() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the early return below; otherwise redraw() would believe a start was
        // still pending and never post another.
        startQueued_ = false;
    }
    if (!wantDrawing_ || !viewport_.has_size() || !view_) return;
    // Indexes are built here, on the GUI thread, with the drawing thread
    // idle: it reads them without locks.
    if (view_->layouts_need_update()) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The worker stays idle after the lock is released, because the next job is queued
            // only at the end of this function.
            waitIdle(lock);
        }
        view_->update_layouts();
        cache_.clear();
    }
    Job job;
    view_->make_render_job(job.job);
    job.job.width = viewport_.width();
    job.job.height = viewport_.height();
    job.job.worldToDevice = viewport_.trans();
    job.generation = generation_;
    // Each job has its own flag, so cancelling the running one leaves its successor untouched.
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (runningCancel_) runningCancel_->store(true);
        // There is room for one waiting job; a newer one replaces it.
        queued_ = std::move(job);
    }
    wake_.notify_all();
}

void LayoutCanvas::workerLoop() {
    QImage picture;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return quit_ || queued_.has_value(); });
        if (quit_) break;
        Job job = std::move(*queued_);
        queued_.reset();
        // A cancelled render leaves its picture here for reuse; the spare is needed only after a
        // picture was handed over.
        if (picture.isNull()) picture = std::move(spare_);
        // Set under the same lock that emptied queued_, so waitIdle() cannot find the queue empty
        // while a job is about to run.
        busy_ = true;
        runningCancel_ = job.cancel;
        lock.unlock();
        const bool done = detail::render(job.job, picture, *job.cancel, cache_);
        lock.lock();
        busy_ = false;
        runningCancel_.reset();
        if (done && !quit_) {
            // The picture itself goes over, for the GUI thread to own alone;
            // the next one is drawn into the picture it gives back, if any.
            // A copy cost a fresh frame's pages and a copy of every pixel.
            QImage shown = std::exchange(picture, QImage());
            const std::uint64_t generation = job.generation;
            QMetaObject::invokeMethod(
                receiver_.get(),
                [this, generation, shown = std::move(shown)]() mutable { deliver(generation, std::move(shown)); },
                Qt::QueuedConnection);
        }
        // Wakes waitIdle(), also after a cancelled render that delivers nothing.
        wake_.notify_all();
    }
    busy_ = false;
    wake_.notify_all();
}

void LayoutCanvas::deliver(std::uint64_t generation, QImage picture) {
    // A picture of generation 7 that arrives after redraw() has moved on to 8 is not shown.
    if (generation == generation_ && wantDrawing_) {
        // The swap leaves the previously shown image in picture, so both replaced and rejected
        // pictures reach the recycling step below.
        std::swap(image_, picture);
        finished_ = true;
        widget_->update();
    }
    // What is no longer shown goes back, unless someone still shares it.
    if (!picture.isNull() && picture.isDetached()) {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_ = std::move(picture);
    }
}

}  // namespace lay
