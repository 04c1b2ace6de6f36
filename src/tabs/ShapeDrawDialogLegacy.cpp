// The legacy painted canvas of a tab: view toggles, work-area commands, its
// context menu and its painting.
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tabs/ShapeDrawDialog.h"
#include "workspace/DBIndexStore.h"

// Paints a tab's shapes with QPainter and offers the commands that change what is painted. A
// command changes viewState_, and most then come here, where the activated signal goes out before
// the refresh; painting later reads the state back, so commands draw nothing themselves. Canvas
// mode 1 is required for the painting, the context menu and the viewport and work-area commands,
// while the coordinate, grid, legend and mouse-point toggles work in other modes too. Setting the
// work area from the source bounds also writes it to the workspace index.
void ShapeDrawDialog::finishViewCommand() {
    emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
    refreshAfterViewChange();
}

// There is no mode check, so this also works on a tab with a host, whose overlay is then refreshed
// by refreshAfterViewChange.
void ShapeDrawDialog::showOrHideCoord() {
    viewState_.showCoord = !viewState_.showCoord;
    finishViewCommand();
}

void ShapeDrawDialog::showOrHideGrid() {
    viewState_.showGrid = !viewState_.showGrid;
    finishViewCommand();
}

void ShapeDrawDialog::showOrHideLegend() {
    viewState_.showLegend = !viewState_.showLegend;
    finishViewCommand();
}

void ShapeDrawDialog::showOrHideMousePoint() {
    viewState_.showMousePoint = !viewState_.showMousePoint;
    finishViewCommand();
}

// The mode is tested before the flip, so a refused call changes no state and emits no signal.
void ShapeDrawDialog::showOrHideID() {
    if (canvasMode_ != 1) return;
    viewState_.showId = !viewState_.showId;
    finishViewCommand();
}

void ShapeDrawDialog::showOrHideTime() {
    if (canvasMode_ != 1) return;
    viewState_.showTime = !viewState_.showTime;
    finishViewCommand();
}

// Also refused while gdsIngestState_ is 7. It emits the signal without a refresh;
// paintLegacyCanvas does not read this flag, so the picture would not change.
void ShapeDrawDialog::selectOrMagnifier() {
    if (canvasMode_ != 1 || gdsIngestState_ == 7) return;
    viewState_.selectOrMagnifier = !viewState_.selectOrMagnifier;
    emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
}

// Marks are cleared before finishViewCommand, so listeners and the repaint see the moved viewport
// without the old marks.
void ShapeDrawDialog::jumpToCoord() {
    if (canvasMode_ != 1) return;
    viewState_.resetViewportOrigin();
    viewState_.clearViewMarks();
    finishViewCommand();
}

// The context menu offers this only while the work area is in use, but the method does not check
// that itself.
void ShapeDrawDialog::jumpToWorkArea() {
    if (canvasMode_ != 1) return;
    viewState_.moveViewportToMainField();
    viewState_.clearViewMarks();
    finishViewCommand();
}

// Sets the main field in the view first and then stores those same values in the workspace index.
// It does not switch the work area on.
void ShapeDrawDialog::setMinBoundAsWorkArea() {
    if (canvasMode_ != 1) return;
    viewState_.setMainFieldToSourceBounds();
    const std::string name = databaseName_.toStdString();
    const std::string layerSet = tableName_.toStdString();
    const int type = layers_.desc.mType;
    const CanvasViewState& state = viewState_;
    writeWorkspaceIndexUnchecked([&](DBIndexStore& store) {
        store.updateMainField(name, layerSet, type, state.mainFieldHeight, state.mainFieldWidth, state.mainFieldStartX,
                              state.mainFieldStartY);
    });
    finishViewCommand();
}

// Goes through setUseWorkArea, as applyBasePropertyData does, instead of writing the flag
// directly.
void ShapeDrawDialog::useOrCancelsWorkArea() {
    if (canvasMode_ != 1) return;
    setUseWorkArea(!viewState_.useWorkArea);
    finishViewCommand();
}

void ShapeDrawDialog::contextMenuEvent(QContextMenuEvent* event) {
    if (canvasMode_ != 1) {
        // An ignored event is passed on by Qt to the parent widget, which may show a menu of its
        // own.
        event->ignore();
        return;
    }
    // Differing press and current positions mean the pointer was dragged, for example from (10,
    // 10) to (40, 25), so no menu opens.
    if (viewState_.pressPos != viewState_.currentPos) return;
    const CanvasViewState& s = viewState_;
    QMenu menu(this);
    menu.addAction(tr("跳转至坐标系原点"), this, &ShapeDrawDialog::jumpToCoord);
    if (s.useWorkArea) menu.addAction(tr("跳转至工作区域"), this, &ShapeDrawDialog::jumpToWorkArea);
    // Each toggle's label names what the click will do, so it is chosen from the opposite of the
    // current flag.
    menu.addAction(s.showTime ? tr("隐藏统计时间") : tr("显示统计时间"), this, &ShapeDrawDialog::showOrHideTime);
    menu.addAction(s.selectOrMagnifier ? tr("切换为放大") : tr("切换为选中"), this,
                   &ShapeDrawDialog::selectOrMagnifier);
    menu.addAction(s.showLegend ? tr("隐藏图例") : tr("显示图例"), this, &ShapeDrawDialog::showOrHideLegend);
    menu.addAction(s.showId ? tr("隐藏图形id") : tr("显示图形id"), this, &ShapeDrawDialog::showOrHideID);
    menu.addAction(s.showGrid ? tr("隐藏刻录网格") : tr("显示刻录网格"), this, &ShapeDrawDialog::showOrHideGrid);
    menu.addAction(s.showCoord ? tr("隐藏坐标系") : tr("显示坐标系"), this, &ShapeDrawDialog::showOrHideCoord);
    menu.addAction(s.showMousePoint ? tr("隐藏鼠标坐标") : tr("显示鼠标坐标"), this,
                   &ShapeDrawDialog::showOrHideMousePoint);
    menu.addAction(s.useWorkArea ? tr("取消工作区域") : tr("启用工作区域"), this,
                   &ShapeDrawDialog::useOrCancelsWorkArea);
    menu.addAction(tr("将最小包围框设为工作区域"), this, &ShapeDrawDialog::setMinBoundAsWorkArea);
    // exec blocks until the menu closes, so the menu can live on the stack.
    menu.exec(event->globalPos());
    event->accept();
}

void ShapeDrawDialog::paintEvent(QPaintEvent* event) {
    if (canvasMode_ != 1) {
        QWidget::paintEvent(event);
        return;
    }
    paintLegacyCanvas();
}

// Paints back to front: background, grid, axes, work area, shapes, then the text readouts. Moving
// a block changes what covers what.
void ShapeDrawDialog::paintLegacyCanvas() {
    QElapsedTimer timer;
    timer.start();
    const double w = width();
    const double h = height();
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (w <= 0 || h <= 0) return;
    const CanvasViewport& view = viewState_.viewport;
    // An extent of zero is raised to 1 so the mapping below never divides by zero.
    const double vw = static_cast<double>(std::max<std::uint64_t>(view.widthPm, 1));
    const double vh = static_cast<double>(std::max<std::uint64_t>(view.heightPm, 1));
    // Maps world to widget coordinates and flips y, since world y grows upwards. With a 1000 by
    // 1000 viewport at the origin and a 200 by 100 widget, (250, 250) lands at (50, 75).
    // Converting to double before subtracting avoids integer overflow.
    const auto toDevice = [&](std::int64_t x, std::int64_t y) {
        return QPointF((static_cast<double>(x) - static_cast<double>(view.originXPm)) / vw * w,
                       h - (static_cast<double>(y) - static_cast<double>(view.originYPm)) / vh * h);
    };

    if (viewState_.showGrid) {
        painter.setPen(QColor(230, 230, 230));
        // Nine lines each way split the widget into ten equal parts; on a 500 pixel width they
        // fall at 50 to 450. The grid follows the widget, not world coordinates.
        for (int i = 1; i < 10; ++i) {
            painter.drawLine(QPointF(w * i / 10, 0), QPointF(w * i / 10, h));
            painter.drawLine(QPointF(0, h * i / 10), QPointF(w, h * i / 10));
        }
    }
    if (viewState_.showCoord) {
        const QPointF origin = toDevice(0, 0);
        painter.setPen(QColor(120, 120, 120));
        painter.drawLine(QPointF(origin.x(), 0), QPointF(origin.x(), h));
        painter.drawLine(QPointF(0, origin.y()), QPointF(w, origin.y()));
    }
    if (viewState_.useWorkArea) {
        painter.setPen(QPen(Qt::darkGreen, 1, Qt::DashLine));
        // Because y is flipped, the rectangle's top-left corner is start y plus height. A 400 by
        // 200 field at the origin of a 1000 by 1000 viewport covers (0, 80) to (40, 100) on a 100
        // by 100 widget.
        painter.drawRect(QRectF(toDevice(viewState_.mainFieldStartX, viewState_.mainFieldStartY + viewState_.mainFieldHeight),
                                toDevice(viewState_.mainFieldStartX + viewState_.mainFieldWidth, viewState_.mainFieldStartY)));
    }

    std::vector<LayerDesc> descs;
    layers_.desc.layerDescs(descs);
    // The first descriptor with the layer decides the colour; a layer without one is drawn blue.
    const auto colourOf = [&](int layer) {
        for (const LayerDesc& d : descs) {
            if (d.layer == layer) return QColor::fromRgbF(d.color.red, d.color.green, d.color.blue);
        }
        return QColor(Qt::blue);
    };
    const std::set<LayerShapeKey> selected = viewState_.selectionKeysSnapshot();
    // The bounds run from the viewport origin to the world position of normalised 1.0 on each
    // axis, and are set before the walk over the shapes starts.
    layers_.setViewBound({view.originXPm, view.originYPm, view.deviceToWorldX(1.0), view.deviceToWorldY(1.0)});
    std::vector<ShapePoint> contour;
    // The walk ends at a shape of type 8, not at a null pointer, so firstShape and nextShape must
    // return an object even when no shape is left.
    for (TvShapeInterface* shape = layers_.firstShape(); shape->type() != 8; shape = layers_.nextShape()) {
        contour.clear();
        shape->contour(contour);
        // front() on an empty vector is undefined, so shapes without points are skipped here.
        if (contour.empty()) continue;
        QPainterPath path;
        path.moveTo(toDevice(contour.front().x, contour.front().y));
        for (std::size_t i = 1; i < contour.size(); ++i) path.lineTo(toDevice(contour[i].x, contour[i].y));
        // Closing the path joins the last point to the first, so the contour need not repeat its
        // start.
        path.closeSubpath();
        // The signed cast matches the form used for descriptor layers and selection keys: 200 is
        // looked up as -56.
        const QColor colour = colourOf(static_cast<std::int8_t>(shape->layer()));
        const bool isSelected = selected.count({static_cast<std::int8_t>(shape->layer()), shape->id()}) != 0;
        // Selection changes only the outline, to red and 2 wide; the fill keeps the layer colour.
        painter.setPen(QPen(isSelected ? QColor(Qt::red) : colour, isSelected ? 2 : 1));
        QColor fill = colour;
        // 80 of 255 is about 31 percent opacity, so overlapping shapes stay visible.
        fill.setAlpha(80);
        painter.setBrush(fill);
        painter.drawPath(path);
        if (viewState_.showId) {
            painter.setPen(Qt::black);
            painter.drawText(path.boundingRect().center(), QString::number(shape->id()));
        }
    }
    painter.setBrush(Qt::NoBrush);
    if (viewState_.showLegend) {
        // The legend grows upwards from the bottom edge: baselines at h - 16, h - 30, h - 44 and
        // so on.
        int y = 16;
        for (const LayerDesc& d : descs) {
            painter.setPen(colourOf(d.layer));
            painter.drawText(QPointF(8, h - y), QString::number(d.layer) + " " + QString::fromStdString(d.tbName));
            y += 14;
        }
    }
    if (viewState_.showMousePoint) {
        const QPoint at = viewState_.currentPos;
        painter.setPen(Qt::black);
        painter.drawText(QPointF(8, 90),
                         QStringLiteral("%1, %2").arg(
                             QString::number(view.deviceToWorldX(CanvasViewport::normalizedX(at.x(), w))),
                             QString::number(view.deviceToWorldY(CanvasViewport::normalizedY(at.y(), h)))));
    }
    if (viewState_.showTime) {
        painter.setPen(Qt::black);
        // The timer is read here, so the figure covers the painting above but not this line of
        // text.
        painter.drawText(QPointF(8, 104), QStringLiteral("%1 ms").arg(timer.elapsed()));
    }
}
