/*
 * Holds the plain parts of the shape classes: type names, the bounding box, and the kinds whose
 * outline is just their stored points. Their contour() replaces what the caller's vector held and
 * computes nothing.
 */
#include "shapes/TvShape.h"

#include <cstdlib>

const char* shapeTypeName(int type) {
    static const char* const names[] = {"Point", "PolygonLine", "Polygon", "Circle", "Ellipse", "Ring", "RingArc", "Sector"};
    // The table above must follow the order of ShapeType; the Invalid id 8 and negative ids are
    // stopped here before indexing.
    if (type < 0 || type > static_cast<int>(ShapeType::Sector)) return "";
    return names[type];
}

void TvShapeInterface::boundingBox(std::int64_t& minX, std::int64_t& minY, std::int64_t& maxX, std::int64_t& maxY) const {
    minX = minX_;
    minY = minY_;
    maxX = maxX_;
    maxY = maxY_;
}

void TvShapeInterface::setBoundingBox(std::int64_t minX, std::int64_t minY, std::int64_t maxX, std::int64_t maxY) {
    minX_ = minX;
    minY_ = minY;
    maxX_ = maxX;
    maxY_ = maxY;
}

TvPoint::TvPoint(ShapePoint position, double dose) : TvPointInterface(dose), position_(position) {}

void TvPoint::contour(std::vector<ShapePoint>& points) const {
    points.clear();
    points.push_back(position_);
}

TvPolygonLine::TvPolygonLine(const std::vector<ShapePoint>& points, double dose)
    : TvPolygonLineInterface(dose), points_(points) {}

void TvPolygonLine::contour(std::vector<ShapePoint>& points) const {
    // Nothing to copy when the target is the stored vector itself.
    if (&points != &points_) points = points_;
}

TvPolygon::TvPolygon(const std::vector<ShapePoint>& points, double dose) : TvPolygonInterface(dose), points_(points) {}

void TvPolygon::contour(std::vector<ShapePoint>& points) const {
    if (&points != &points_) points = points_;
}

TvInvalid* TvInvalid::instance() {
    // Built on the first call; C++ runs this initialization once even when threads arrive
    // together.
    static TvInvalid marker;
    return &marker;
}

void TvInvalid::contour(std::vector<ShapePoint>&) const { std::abort(); }
