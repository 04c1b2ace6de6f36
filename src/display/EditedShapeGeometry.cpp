/*
 * Turns an edited shape into WKT in three stages: choose the points, check their number and range,
 * write the text. Point, PolygonLine and Polygon take the outline as edited; other types go
 * through a shape class built at the origin, whose contour is then moved to the centre. A failed
 * check throws, so text comes back only after the checks for that type have passed.
 */
#include "display/EditedShapeGeometry.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "geoformat/GeometryText.h"
#include "shapes/TvCurves.h"

namespace {

constexpr double kFullTurn = 6.283185307179586;

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

bool radiusInRange(const std::optional<std::int64_t>& radius) {
    return radius && *radius >= 1 && *radius <= kMaxEditedRadiusPm;
}

// NaN fails the comparison and is refused here rather than by the save.
bool angleInRange(const std::optional<double>& angle) {
    return !angle || (*angle >= 0.0 && *angle <= kFullTurn);
}

// Dereferences radius1 unchecked, so parametricPoints checks it first. Circle returns before the
// angle and second-radius checks and so ignores those fields.
std::unique_ptr<TvShapeInterface> parametricShape(const ShapeProperties& edited) {
    const ShapePoint origin{0, 0};
    const auto r1 = static_cast<double>(*edited.radius1);
    if (edited.type == "Circle") return std::make_unique<TvCircle>(origin, r1, edited.dose);
    if (!angleInRange(edited.angle1) || !angleInRange(edited.angle2)) refuse("角度应在 0 到 360 度之间");
    if (edited.type != "Sector" && !radiusInRange(edited.radius2)) refuse("第二半径无效");
    // False also when either angle is missing, so the sector and arc branches can dereference both
    // once this holds.
    const bool anglesDiffer = edited.angle1 && edited.angle2 && *edited.angle1 != *edited.angle2;
    if (edited.type == "Ellipse") {
        // Equal radii pass here, while the ring check below needs the inner one strictly smaller.
        if (*edited.radius1 < *edited.radius2) refuse("长半径应不小于短半径");
        return std::make_unique<TvEllipse>(origin, r1, static_cast<double>(*edited.radius2),
                                           edited.angle1.value_or(0.0), edited.dose);
    }
    if (edited.type == "Sector") {
        if (!anglesDiffer) refuse("起止角不能相同");
        return std::make_unique<TvSector>(origin, r1, *edited.angle1, *edited.angle2, edited.dose);
    }
    if (*edited.radius1 >= *edited.radius2) refuse("内半径必须小于外半径");
    const auto r2 = static_cast<double>(*edited.radius2);
    if (edited.type == "Ring") return std::make_unique<TvRing>(origin, r1, r2, edited.dose);
    if (!anglesDiffer) refuse("起止角不能相同");
    return std::make_unique<TvRingArc>(origin, r1, r2, *edited.angle1, *edited.angle2, edited.dose);
}

std::vector<ShapePoint> parametricPoints(const ShapeProperties& edited) {
    if (!edited.centerX || !edited.centerY || !radiusInRange(edited.radius1)) refuse("中心或半径无效");
    std::vector<ShapePoint> points;
    parametricShape(edited)->contour(points);
    // The centre is added in integers after the contour is built, so this step adds no double
    // rounding; a sum past int64 is refused rather than wrapped.
    for (ShapePoint& p : points) {
        if (__builtin_add_overflow(p.x, *edited.centerX, &p.x) || __builtin_add_overflow(p.y, *edited.centerY, &p.y)) {
            refuse("坐标超出整数范围");
        }
    }
    return points;
}

}  // namespace

std::string buildEditedGeometryWkt(const ShapeProperties& edited) {
    const bool pointList = edited.type == "Point" || edited.type == "PolygonLine" || edited.type == "Polygon";
    const std::vector<ShapePoint> points = pointList ? edited.geometry.outline : parametricPoints(edited);

    if (points.empty() || points.size() > kMaxEditedPointCount) refuse("点数无效或超过 200000 个点");
    if (edited.type == "Point" && points.size() != 1) refuse("点图形必须只有一个坐标");
    if (edited.type != "Point" && points.size() < (edited.type == "PolygonLine" ? 2u : 3u)) refuse("坐标点数不足");

    for (const ShapePoint& p : points) {
        // The limit is 2^53 - 1. Moved contour points are checked too, since a centre within range
        // plus a radius can leave it.
        if (p.x < -kMaxExactCoordinatePm || p.x > kMaxExactCoordinatePm || p.y < -kMaxExactCoordinatePm ||
            p.y > kMaxExactCoordinatePm) {
            refuse("几何坐标超出精确写入范围，未保存任何修改");
        }
    }
    if (edited.type == "Point") return pointWkt(points);
    if (edited.type == "PolygonLine") return lineStringWkt(points, kWktCompactSeparator);
    return closedPolygonWkt(points, kWktCompactSeparator);
}
