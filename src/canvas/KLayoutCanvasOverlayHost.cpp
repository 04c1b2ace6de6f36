/*
 * Paints axes, work area, EDB field boxes, selection marks, marquee and cursor readout as a
 * transparent layer, mapping picometres to widget pixels through one stored viewport. State and
 * viewport setters only store values and ask for a repaint. Selection marks may be made by a
 * function on the background pool, and above a set count they are also drawn there into an image;
 * both results return to the GUI thread through the event queue. A serial number and a layer key
 * decide whether a result still fits, so stale work is dropped.
 */
#include "canvas/KLayoutCanvasOverlayHost.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QMetaObject>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <cmath>

#include "exposure/EdbViewerDocument.h"
#include "utils/BackgroundPool.h"

namespace {

// Zero, negative, infinite and NaN ratios become 1, since the ratio is multiplied into image
// sizes.
double usableRatio(double ratio) { return std::isfinite(ratio) && ratio > 0.0 ? ratio : 1.0; }

QPen overlayPen(const QColor& colour, double width, Qt::PenStyle style, Qt::PenJoinStyle join = Qt::BevelJoin) {
    return QPen(QBrush(colour), width, style, Qt::SquareCap, join);
}

}  // namespace

QString overlayCursorReadoutText(double xPm, double yPm) {
    // One micrometre is 1e6 pm, so 1234567 pm reads as 1.235.
    return QStringLiteral("X %1 um  Y %2 um").arg(xPm / 1e6, 0, 'f', 3).arg(yPm / 1e6, 0, 'f', 3);
}

KLayoutCanvasOverlayHost::KLayoutCanvasOverlayHost(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("KLayoutCanvasOverlayHost"));
    // Mouse input passes through to the widget below; the attributes after it keep Qt from filling
    // the background, which would hide that widget.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
}

KLayoutCanvasOverlayHost::~KLayoutCanvasOverlayHost() = default;

void KLayoutCanvasOverlayHost::setViewport(const CanvasPmBox& worldViewport, double devicePixelRatio,
                                           std::uint64_t generation) {
    const double ratio = usableRatio(devicePixelRatio);
    // Compared after the ratio is made usable, so 0 and 1 count as the same and cause no repaint.
    if (worldViewport == worldViewport_ && ratio == effectiveDpr_ && generation == overlayGeneration_) return;
    worldViewport_ = worldViewport;
    effectiveDpr_ = ratio;
    overlayGeneration_ = generation;
    update();
}

// With keepMarks the present marks move into the new state, a maker in that state is ignored, and
// marks still being made can arrive, because the serial stays. Without it the serial moves on, and
// the state's own marks show until a maker delivers.
void KLayoutCanvasOverlayHost::applyState(CanvasOverlayState state, bool keepMarks) {
    // Taken out of the state first, so that state_ does not keep the function and its captures
    // alive.
    std::function<std::vector<OverlaySelectionMark>()> make = std::move(state.makeSelectionMarks);
    state.makeSelectionMarks = nullptr;
    if (keepMarks) {
        state.selectionMarks.swap(state_.selectionMarks);
    } else {
        // The serial is also part of the layer key, so an image drawn from the former marks stops
        // matching.
        ++marksSerial_;
        sharedMarks_.reset();
        makingMarks_ = false;
    }
    state_ = std::move(state);
    if (!keepMarks && make) makeMarks(std::move(make));
    update();
}

void KLayoutCanvasOverlayHost::makeMarks(std::function<std::vector<OverlaySelectionMark>()> make) {
    makingMarks_ = true;
    const std::uint64_t serial = marksSerial_;
    // Used on the GUI thread only; the worker merely carries it.
    const QPointer<KLayoutCanvasOverlayHost> guard(this);
    backgroundPool().start([make = std::move(make), guard, serial]() mutable {
        auto marks = std::make_shared<const std::vector<OverlaySelectionMark>>(make());
        // Releases the function's captures on the worker, before the result is posted.
        make = nullptr;
        // The overlay's own copy is made here too: a million marks copied
        // on the GUI thread would stall it.
        auto own = std::make_shared<std::vector<OverlaySelectionMark>>(*marks);
        // The application object is the receiver because the overlay may be destroyed while the
        // worker runs; the guard is looked at only after delivery.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, serial, marks, own] {
                KLayoutCanvasOverlayHost* overlay = guard.data();
                // If applyState replaces the marks twice, moving the serial from 5 to 6, the
                // result carrying 5 is dropped here even when it arrives last.
                if (overlay != nullptr && overlay->makingMarks_ && overlay->marksSerial_ == serial) {
                    overlay->makingMarks_ = false;
                    overlay->state_.selectionMarks.swap(*own);
                    // Kept so that requestMarkLayer can hand the same marks to a worker without
                    // copying them.
                    overlay->sharedMarks_ = marks;
                    overlay->update();
                }
            },
            Qt::QueuedConnection);
    });
}

namespace {

// World y grows upwards and widget y downwards, so y is measured from the top edge. With a
// viewport of 0 to 1000 on both axes and a 200 by 100 widget, (250, 750) maps to (50, 25). An
// empty size or viewport gives (0, 0) instead of a division by zero.
QPointF viewToDevice(const CanvasPmBox& v, const QSizeF& size, double xPm, double yPm) {
    if (size.width() <= 0 || size.height() <= 0 || v.isEmpty()) return QPointF(0.0, 0.0);
    // Converted before subtracting, because the difference of two far apart 64-bit edges could
    // overflow.
    const double w = static_cast<double>(v.right) - static_cast<double>(v.left);
    const double h = static_cast<double>(v.top) - static_cast<double>(v.bottom);
    return QPointF((xPm - static_cast<double>(v.left)) / w * size.width(),
                   (static_cast<double>(v.top) - yPm) / h * size.height());
}

// The normalized device rectangle of a pm box (top-left to bottom-right).
QRectF viewDeviceRect(const CanvasPmBox& v, const QSizeF& size, std::int64_t left, std::int64_t bottom,
                      std::int64_t right, std::int64_t top) {
    const QPointF a = viewToDevice(v, size, static_cast<double>(left), static_cast<double>(top));
    const QPointF b = viewToDevice(v, size, static_cast<double>(right), static_cast<double>(bottom));
    return QRectF(a, b).normalized();
}

// The largest number of marks paintEvent draws itself; one value serves every overlay.
std::atomic<std::size_t> marksDrawnDirectly{5000};

}  // namespace

// Uses nothing but its arguments, so paintEvent and the pool worker can share it and produce the
// same picture.
void drawOverlaySelectionMarks(QPainter& painter, const std::vector<OverlaySelectionMark>& marks,
                               const CanvasPmBox& viewport, const QSizeF& size) {
    painter.setPen(overlayPen(QColor(255, 48, 190, 245), 2.5, Qt::SolidLine));
    painter.setBrush(QColor(255, 48, 190, 34));
    // A mark with its pen wholly off the widget draws nothing: a large
    // selection is mostly off screen when zoomed in.
    const QRectF reach = QRectF(QPointF(0.0, 0.0), size).adjusted(-4.0, -4.0, 4.0, 4.0);
    for (const OverlaySelectionMark& mark : marks) {
        // Equal edges pass, since a point or a line is a valid mark; only inverted boxes and id 0
        // are skipped.
        if (mark.displayId == 0 || mark.right < mark.left || mark.top < mark.bottom) continue;
        // A mark never shrinks below 3 pixels, so a point or a hairline stays visible.
        QRectF r = viewDeviceRect(viewport, size, mark.left, mark.bottom, mark.right, mark.top);
        // Adds 3 pixels in total, so a width of 0 becomes 3 and a width of 1 becomes 4.
        if (r.width() < 3.0) r.adjust(-1.5, 0.0, 1.5, 0.0);
        if (r.height() < 3.0) r.adjust(0.0, -1.5, 0.0, 1.5);
        // Must follow the widening: QRectF::intersects is false for a rectangle without width or
        // height, which would lose points and hairlines.
        if (!r.intersects(reach)) continue;
        painter.drawRect(r);
    }
}

void KLayoutCanvasOverlayHost::setMarksDrawnDirectlyUpTo(std::size_t marks) { marksDrawnDirectly = marks; }

std::size_t KLayoutCanvasOverlayHost::marksDrawnDirectlyUpTo() { return marksDrawnDirectly.load(); }

// Reached from paintEvent when no finished image fits. Repeated paints with the same key start one
// job only; a different key replaces the pending one, and the older job still runs but its image
// is refused on arrival.
void KLayoutCanvasOverlayHost::requestMarkLayer(const MarkLayerKey& key) {
    if (pendingMarkLayer_ == key) return;
    pendingMarkLayer_ = key;
    // Copied at most once per set of marks: later requests, such as those after panning, reuse the
    // shared vector until applyState resets it.
    if (!sharedMarks_) sharedMarks_ = std::make_shared<const std::vector<OverlaySelectionMark>>(state_.selectionMarks);
    // Used on the GUI thread only; the worker merely carries it.
    const QPointer<KLayoutCanvasOverlayHost> guard(this);
    backgroundPool().start([marks = sharedMarks_, key, guard] {
        // Sized in physical pixels and rounded up, so 801 at ratio 1.25 gives 1002. Setting the
        // ratio on the image then lets the painter work in widget coordinates.
        QImage layer(QSize(static_cast<int>(std::ceil(key.size.width() * key.ratio)),
                           static_cast<int>(std::ceil(key.size.height() * key.ratio))),
                     QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(key.ratio);
        layer.fill(Qt::transparent);
        {
            // The inner scope ends the painter before its image is moved away.
            QPainter painter(&layer);
            painter.setRenderHint(QPainter::Antialiasing, true);
            drawOverlaySelectionMarks(painter, *marks, key.viewport, QSizeF(key.size));
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, key, layer = std::move(layer)]() mutable {
                KLayoutCanvasOverlayHost* overlay = guard.data();
                if (overlay == nullptr || overlay->pendingMarkLayer_ != key) return;
                overlay->pendingMarkLayer_.reset();
                overlay->markLayer_ = std::move(layer);
                // Stored together with the image, so the repaint asked for next finds a match and
                // draws it.
                overlay->markLayerKey_ = key;
                overlay->update();
            },
            Qt::QueuedConnection);
    });
}

// False while marks are being made or their image is outstanding. It starts no work itself; only a
// paint requests the image. With nothing to paint on, it is true, as no image would ever be
// requested.
bool KLayoutCanvasOverlayHost::selectionMarksReady() const {
    if (makingMarks_) return false;
    if (state_.selectionMarks.size() <= marksDrawnDirectlyUpTo() || width() <= 0 || height() <= 0 ||
        worldViewport_.isEmpty()) {
        return true;
    }
    // Must be formed from the same values as the key in paintEvent, or a finished image would not
    // be recognised.
    const MarkLayerKey key{marksSerial_, worldViewport_, size(), usableRatio(devicePixelRatioF())};
    return !markLayer_.isNull() && markLayerKey_ == key;
}

QPointF KLayoutCanvasOverlayHost::worldToDevice(double xPm, double yPm) const {
    return viewToDevice(worldViewport_, QSizeF(size()), xPm, yPm);
}

QPointF KLayoutCanvasOverlayHost::worldToDeviceForTest(qlonglong xPm, qlonglong yPm, double devicePixelRatio) const {
    // The mapping gives logical widget pixels; the ratio turns them into physical ones.
    return worldToDevice(static_cast<double>(xPm), static_cast<double>(yPm)) * usableRatio(devicePixelRatio);
}

QVariantList KLayoutCanvasOverlayHost::worldViewportProperty() const {
    return {QVariant::fromValue<qlonglong>(worldViewport_.left), QVariant::fromValue<qlonglong>(worldViewport_.bottom),
            QVariant::fromValue<qlonglong>(worldViewport_.right), QVariant::fromValue<qlonglong>(worldViewport_.top)};
}

QVariantList KLayoutCanvasOverlayHost::selectedDisplayIds() const {
    QVariantList ids;
    for (const OverlaySelectionMark& mark : state_.selectionMarks) {
        ids.append(QVariant::fromValue<qulonglong>(mark.displayId));
    }
    return ids;
}

QRectF KLayoutCanvasOverlayHost::deviceRect(std::int64_t left, std::int64_t bottom, std::int64_t right,
                                            std::int64_t top) const {
    return viewDeviceRect(worldViewport_, QSizeF(size()), left, bottom, right, top);
}

void KLayoutCanvasOverlayHost::paintEvent(QPaintEvent*) {
    const CanvasPmBox& v = worldViewport_;
    if (width() <= 0 || height() <= 0 || v.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);

    if (state_.showAxes) {
        painter.save();
        const QPointF origin = worldToDevice(0.0, 0.0);
        if (v.left <= 0 && 0 <= v.right) {
            painter.setPen(overlayPen(QColor(210, 70, 70, 190), 1.5, Qt::SolidLine));
            painter.drawLine(QPointF(origin.x(), 0.0), QPointF(origin.x(), height()));
        }
        if (v.bottom <= 0 && 0 <= v.top) {
            painter.setPen(overlayPen(QColor(70, 190, 110, 190), 1.5, Qt::SolidLine));
            painter.drawLine(QPointF(0.0, origin.y()), QPointF(width(), origin.y()));
        }
        painter.restore();
    }

    const CanvasPmBox& area = state_.workArea;
    if (state_.showWorkArea && area.left < area.right && area.bottom < area.top) {
        painter.save();
        painter.setPen(overlayPen(QColor(235, 165, 30, 220), 2.0, Qt::DashLine));
        painter.setBrush(QColor(235, 165, 30, 22));
        painter.drawRect(deviceRect(area.left, area.bottom, area.right, area.top));
        painter.restore();
    }

    if (state_.edbDocument) {
        painter.save();
        painter.setPen(overlayPen(QColor(98, 155, 229, 180), 1.0, Qt::DashLine));
        painter.setBrush(Qt::NoBrush);
        for (const EdbBox4& box : state_.edbDocument->subfieldBoxes) {
            // Sub fields off screen or too small to read are skipped: an EDB
            // holds far more of them than a view can show.
            if (box[2] < v.left || box[0] > v.right || box[3] < v.bottom || box[1] > v.top) continue;
            // Box entries are read in the order left, bottom, right, top.
            const QRectF r = deviceRect(box[0], box[1], box[2], box[3]);
            if (r.width() < 2.0 || r.height() < 2.0) continue;
            painter.drawRect(r);
        }
        // Drawn after the sub fields so that its outline stays on top of theirs.
        const EdbBox4& main = state_.edbDocument->mainFieldBox;
        painter.setPen(overlayPen(QColor(230, 151, 55, 255), 1.5, Qt::SolidLine));
        painter.drawRect(deviceRect(main[0], main[1], main[2], main[3]));
        painter.restore();
    }

    if (state_.selectionMarks.size() <= marksDrawnDirectlyUpTo()) {
        painter.save();
        drawOverlaySelectionMarks(painter, state_.selectionMarks, v, QSizeF(size()));
        painter.restore();
    } else {
        // Drawn over the same transparent start in the same order, the image
        // shows what drawing them here would; until it is there, no marks.
        const MarkLayerKey key{marksSerial_, v, size(), usableRatio(painter.device()->devicePixelRatioF())};
        if (!markLayer_.isNull() && markLayerKey_ == key) {
            painter.drawImage(QPointF(0.0, 0.0), markLayer_);
        } else {
            // The image's arrival triggers another paint, which then takes the branch above.
            requestMarkLayer(key);
        }
    }

    if (state_.marqueeActive) {
        painter.save();
        painter.setPen(overlayPen(QColor(45, 220, 255, 245), 2.5, Qt::DashLine, Qt::MiterJoin));
        painter.setBrush(QColor(45, 220, 255, 28));
        // Already in widget coordinates, so it is not mapped; normalized because a drag may run up
        // or to the left.
        painter.drawRect(state_.marqueeRect.normalized());
        painter.restore();
    }

    if (state_.showCursorReadout && state_.cursorWorldValid) {
        painter.save();
        const QPointF point = worldToDevice(state_.cursorWorldPmX, state_.cursorWorldPmY);
        const QString text = overlayCursorReadoutText(state_.cursorWorldPmX, state_.cursorWorldPmY);
        QRectF r = QRectF(QFontMetrics(painter.font()).boundingRect(text)).adjusted(-5, -3, 5, 3);
        // Placed 12 pixels right of and below the cursor, then pulled back inside a 4 pixel
        // margin: in a widget 800 wide, a right edge at 810 moves to 796.
        r.moveTopLeft(point + QPointF(12, 12));
        if (r.right() > width() - 4) r.moveRight(width() - 4);
        if (r.bottom() > height() - 4) r.moveBottom(height() - 4);
        painter.setPen(overlayPen(QColor(20, 30, 40, 190), 1.0, Qt::SolidLine));
        painter.setBrush(QColor(255, 255, 255, 215));
        painter.drawRoundedRect(r, 3, 3, Qt::AbsoluteSize);
        painter.setPen(QColor(20, 30, 40, 255));
        painter.drawText(r, Qt::AlignCenter, text);
        painter.restore();
    }
}
