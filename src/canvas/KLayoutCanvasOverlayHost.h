#pragma once

// The transparent widget laid over the view's drawing widget. It draws what
// the workbench adds on top of the layout (axes, work area, EDB field
// outlines, selection marks, marquee, cursor readout) from one state value
// the canvas host pushes; it never takes input and never draws geometry.

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QVariantList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "canvas/CanvasPmBox.h"

struct EdbViewerDocument;
class QPainter;

struct OverlaySelectionMark {
    std::uint64_t displayId = 0;
    std::int64_t left = 0;
    std::int64_t bottom = 0;
    std::int64_t right = 0;
    std::int64_t top = 0;
};

struct CanvasOverlayState {
    bool showAxes = true;
    bool showCursorReadout = true;
    bool showWorkArea = false;
    CanvasPmBox workArea{1, 1, 0, 0};
    double cursorWorldPmX = 0.0;
    double cursorWorldPmY = 0.0;
    bool cursorWorldValid = false;
    std::vector<OverlaySelectionMark> selectionMarks;
    // Given instead of selectionMarks for a large selection: makes them on a
    // worker (it must be callable on any thread), and the overlay shows them
    // once made, unless other marks came meanwhile. Not kept in the state.
    std::function<std::vector<OverlaySelectionMark>()> makeSelectionMarks;
    QRectF marqueeRect;  // logical device pixels of the canvas
    bool marqueeActive = false;
    std::shared_ptr<const EdbViewerDocument> edbDocument;
};

// The cursor readout: micrometres, fixed notation with three decimals.
QString overlayCursorReadoutText(double xPm, double yPm);

// Draws the selection marks as the overlay shows them over a widget of this
// (logical) size showing this viewport; any thread, onto any device.
void drawOverlaySelectionMarks(QPainter& painter, const std::vector<OverlaySelectionMark>& marks,
                               const CanvasPmBox& viewport, const QSizeF& size);

class KLayoutCanvasOverlayHost : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QVariantList worldViewport READ worldViewportProperty)
    Q_PROPERTY(qulonglong overlayGeneration READ overlayGenerationProperty)
    Q_PROPERTY(double effectiveDpr READ effectiveDpr)
    Q_PROPERTY(int selectionCount READ selectionCount)
    Q_PROPERTY(QVariantList selectedDisplayIds READ selectedDisplayIds)
    Q_PROPERTY(bool marqueeActive READ marqueeActive)
    Q_PROPERTY(QRectF marqueeLogicalRect READ marqueeLogicalRect)

public:
    explicit KLayoutCanvasOverlayHost(QWidget* parent = nullptr);
    ~KLayoutCanvasOverlayHost() override;

    // A ratio that is not finite or not above 0 becomes 1.0. Repaints only
    // when something changed.
    void setViewport(const CanvasPmBox& worldViewport, double devicePixelRatio, std::uint64_t generation);
    // Takes the whole state and always repaints; keepMarks keeps the
    // selection marks shown instead of the state's.
    void applyState(CanvasOverlayState state, bool keepMarks = false);
    // Picometres to logical pixels (y grows downwards); (0, 0) without a
    // size or with an empty viewport.
    QPointF worldToDevice(double xPm, double yPm) const;
    Q_INVOKABLE QPointF worldToDeviceForTest(qlonglong xPm, qlonglong yPm, double devicePixelRatio) const;

    QVariantList worldViewportProperty() const;
    qulonglong overlayGenerationProperty() const { return overlayGeneration_; }
    double effectiveDpr() const { return effectiveDpr_; }
    int selectionCount() const { return static_cast<int>(state_.selectionMarks.size()); }
    QVariantList selectedDisplayIds() const;
    bool marqueeActive() const { return state_.marqueeActive; }
    QRectF marqueeLogicalRect() const { return state_.marqueeActive ? state_.marqueeRect : QRectF(); }

    const CanvasOverlayState& state() const { return state_; }
    const CanvasPmBox& worldViewport() const { return worldViewport_; }

    // More marks than this are drawn into an image on a worker for the
    // viewport, size and ratio shown, and the paint shows that image once it
    // is there (tests lower the count).
    static void setMarksDrawnDirectlyUpTo(std::size_t marks);
    static std::size_t marksDrawnDirectlyUpTo();
    bool selectionMarksPending() const { return pendingMarkLayer_.has_value() || makingMarks_; }
    // The marks as they stand are what a paint shows now (made, and drawn
    // directly or their image is there for the view shown).
    bool selectionMarksReady() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The normalized device rectangle of a pm box (top-left to bottom-right).
    QRectF deviceRect(std::int64_t left, std::int64_t bottom, std::int64_t right, std::int64_t top) const;

    struct MarkLayerKey {
        std::uint64_t marks = 0;
        CanvasPmBox viewport{1, 1, 0, 0};
        QSize size;
        double ratio = 1.0;
        friend bool operator==(const MarkLayerKey&, const MarkLayerKey&) = default;
    };
    void requestMarkLayer(const MarkLayerKey& key);
    void makeMarks(std::function<std::vector<OverlaySelectionMark>()> make);

    CanvasPmBox worldViewport_{1, 1, 0, 0};
    double effectiveDpr_ = 1.0;
    std::uint64_t overlayGeneration_ = 0;
    CanvasOverlayState state_;
    // Changes with the marks; the marks shared with a worker drawing them.
    std::uint64_t marksSerial_ = 0;
    std::shared_ptr<const std::vector<OverlaySelectionMark>> sharedMarks_;
    QImage markLayer_;
    MarkLayerKey markLayerKey_;
    std::optional<MarkLayerKey> pendingMarkLayer_;
    // The marks of the state are being made on a worker.
    bool makingMarks_ = false;
};
