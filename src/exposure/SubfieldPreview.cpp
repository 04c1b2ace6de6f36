/*
 * Turns the exposure primitives of one sub field at a time into a black-on-white image, then saves
 * it as a PNG and records how many were painted. The calls run start, paint for each primitive,
 * then flush, sharing one image, its painter and a counter. Each primitive goes through a mapping
 * from sub-field units to pixels, rebuilt per call from the stored sizes.
 */
#include "exposure/SubfieldPreview.h"

#include <QPainterPath>
#include <QPolygonF>
#include <QString>

#include <algorithm>
#include <stdexcept>

#include "exposure/ExposureStatements.h"

// The larger size must be positive, as it is the divisor. For a 200 × 100 sub field and edge 102,
// scale is 0.5, offsetX is 1 and baseY is 76, so y = 0 lands on row 76 and y = 100 on row 26.
SubfieldPreviewMapping::SubfieldPreviewMapping(std::int64_t sizeX, std::int64_t sizeY, int edge) {
    const double e = edge;
    scale = (e - 2.0) / double(std::max(sizeX, sizeY));
    offsetX = (e - double(sizeX) * scale) * 0.5;
    baseY = e - (e - double(sizeY) * scale) * 0.5;
}

void paintExposurePrimitive(QPainter& painter, const ExposurePrimitive& p, std::int64_t sizeX, std::int64_t sizeY,
                            int edge) {
    const SubfieldPreviewMapping m(sizeX, sizeY, edge);
    painter.setPen(QPen(QBrush(Qt::black), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(QBrush(Qt::black, Qt::SolidPattern));
    switch (static_cast<ExposurePrimitiveType>(p.type)) {
    case ExposurePrimitiveType::Point:
        painter.drawPoint(m.map(p.X, p.Y));
        break;
    case ExposurePrimitiveType::Line: {
        const double w = double(p.lineWidth) * m.scale;
        // Flat caps end the stroke at its end points. Widths under one pixel are raised to one so
        // that thin lines stay visible.
        painter.setPen(QPen(QBrush(Qt::black), w > 1.0 ? w : 1.0, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
        painter.drawLine(m.map(p.X1, p.Y1), m.map(p.X2, p.Y2));
        break;
    }
    case ExposurePrimitiveType::Circle:
    case ExposurePrimitiveType::Ring: {
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        const QPointF centre = m.map(p.X, p.Y);
        const double outer = double(p.outsideRadius) * m.scale;
        path.addEllipse(centre, outer, outer);
        // Under the odd-even rule the second ellipse cuts a hole out of the first; a zero inside
        // radius leaves a full disc.
        if (p.insideRadius != 0) {
            const double inner = double(p.insideRadius) * m.scale;
            path.addEllipse(centre, inner, inner);
        }
        painter.drawPath(path);
        break;
    }
    case ExposurePrimitiveType::Rectangle:
    case ExposurePrimitiveType::XTrapezoid:
    case ExposurePrimitiveType::YTrapezoid: {
        QPolygonF outline;
        if (p.type == static_cast<std::int64_t>(ExposurePrimitiveType::Rectangle)) {
            // Here X2 and Y2 are width and height, whereas the trapezoids below use them as
            // coordinates.
            const std::int64_t right = p.X1 + p.X2;
            const std::int64_t top = p.Y1 + p.Y2;
            outline << m.map(p.X1, p.Y1) << m.map(right, p.Y1) << m.map(right, top) << m.map(p.X1, top);
        } else if (p.type == static_cast<std::int64_t>(ExposurePrimitiveType::XTrapezoid)) {
            // The parallel sides lie at Y1 and Y2. X and Y both hold x coordinates: the right ends
            // of the sides at Y1 and Y2.
            outline << m.map(p.X1, p.Y1) << m.map(p.X, p.Y1) << m.map(p.Y, p.Y2) << m.map(p.X2, p.Y2);
        } else {
            // The parallel sides lie at X1 and X2, and X and Y hold the second y coordinate on
            // each.
            outline << m.map(p.X1, p.Y1) << m.map(p.X2, p.Y2) << m.map(p.X2, p.Y) << m.map(p.X1, p.X);
        }
        painter.drawPolygon(outline, Qt::OddEvenFill);
        break;
    }
    }
}

SubfieldPreview::~SubfieldPreview() {
    if (painter_ != nullptr && painter_->isActive()) painter_->end();
}

void SubfieldPreview::start(std::int64_t subfieldId, std::int64_t sizeX, std::int64_t sizeY, int edge,
                            std::string previewFile) {
    // A painter must end before the image it paints on is destroyed.
    if (painter_ != nullptr && painter_->isActive()) painter_->end();
    painter_.reset();
    // The old image goes before the new one is made: one at a time.
    image_.reset();
    // Stays false until every step that can throw is past, so flush skips a sub field whose start
    // failed.
    open_ = false;
    image_ = std::make_unique<QImage>(edge, edge, QImage::Format_RGB32);
    if (image_->isNull()) throw std::runtime_error("预览图内存分配失败");
    image_->fill(Qt::white);
    painter_ = std::make_unique<QPainter>();
    if (!painter_->begin(image_.get())) throw std::runtime_error("无法创建子场预览画笔");
    painter_->setRenderHint(QPainter::Antialiasing, true);
    open_ = true;
    id_ = subfieldId;
    sizeX_ = sizeX;
    sizeY_ = sizeY;
    edge_ = edge;
    graphicCount_ = 0;
    previewFile_ = std::move(previewFile);
}

void SubfieldPreview::paint(const ExposurePrimitive& primitive) {
    paintExposurePrimitive(*painter_, primitive, sizeX_, sizeY_, edge_);
    ++graphicCount_;
}

void SubfieldPreview::flush(const std::string& folder, sqlite3* edb, const std::function<void()>& cancellationTest) {
    if (!open_) return;
    // Cleared before anything below can throw, so a cancelled or failed flush is not repeated by a
    // later call.
    open_ = false;
    painter_->end();
    if (cancellationTest) cancellationTest();
    const QString path = QString::fromStdString(folder + "/" + previewFile_);
    if (!image_->save(path, "PNG")) throw std::runtime_error("子场预览保存失败");
    const std::unique_ptr<SqliteStatement> update =
        edbsql::prepare(edb, "UPDATE t_exposure_subfield SET graphicNum=? WHERE id=?;");
    // Reached only once the PNG is saved, so a failed save leaves graphicNum untouched.
    edbsql::bindInt64(update->get(), 1, graphicCount_);
    edbsql::bindInt64(update->get(), 2, id_);
    edbsql::stepWrite(update->get());
}
