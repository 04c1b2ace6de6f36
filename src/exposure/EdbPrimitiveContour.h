#pragma once

// Turns one row of an exposure database's graphic table into the graphic's own
// definition (for the EDB panels) and its outline in display coordinates (for
// the canvas). Strict: a graphic that breaks the format's rules, or that
// vanishes at the display grid, raises std::runtime_error with a message the
// viewer shows; nothing is clamped or repaired.

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "display_model/DisplayRecords.h"
#include "shapes/ShapePoint.h"

struct EdbPrimitive {
    std::int64_t layerId = 0;
    std::int64_t mainRow = 0;
    std::int64_t mainCol = 0;
    std::int64_t subRow = 0;
    std::int64_t subCol = 0;
    std::int32_t type = 0;
    std::int64_t dose = 0;
    std::int64_t insideRadius = 0;
    std::int64_t outsideRadius = 0;
    std::int64_t lineWidth = 0;
    std::int64_t originX = 0;  // absolute pm of the owning sub field's lower-left corner
    std::int64_t originY = 0;
    std::vector<ShapePoint> localPoints;  // sub-field-local pm
};

// A display coordinate is absolute pm minus the centre, snapped to grid (a
// power of ten, at least 1).
struct EdbDisplayTransform {
    std::int64_t centreX = 0;
    std::int64_t centreY = 0;
    std::int64_t grid = 1;
};

// The part of a sub field a graphic is checked against.
struct EdbSubfieldFrame {
    std::int64_t originX = 0;
    std::int64_t originY = 0;
    std::int64_t sizeX = 0;
    std::int64_t sizeY = 0;
};

struct EdbBox {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t x1 = 0;
    std::int64_t y1 = 0;

    friend bool operator==(const EdbBox&, const EdbBox&) = default;
};

inline constexpr const char* kEdbMissingIntegerMessage = "EDB 中存在缺失或非整数的必需字段。";
inline constexpr const char* kEdbUint32RangeMessage = "图元参数超出 EDB 的无符号整数范围。";
inline constexpr const char* kEdbInt64RangeMessage = "EDB 坐标超出 64 位整数范围。";
inline constexpr const char* kEdbVanishedMessage = "图元为空或小于当前画布的显示精度。";

// Nearest multiple of grid, halves away from zero; grid 1 keeps the value.
// Throws the 64-bit range message when the multiple does not fit.
std::int64_t snapToEdbGrid(std::int64_t value, std::int64_t grid);

// A required integer column in 0..4294967295.
std::int64_t readEdbUint32Column(sqlite3_stmt* row, int column);

// Sub-field-local points to display points, in place; consecutive repeats and
// a closing repeat of the first point are dropped.
void toEdbDisplayCoordinates(std::vector<ShapePoint>& points, std::int64_t originX, std::int64_t originY,
                             const EdbDisplayTransform& transform);

// n points counter-clockwise from (cx + r, cy), no closing point.
std::vector<ShapePoint> circleContour(ShapePoint centre, std::int64_t radius, std::int64_t n);

// Outline points of a circle or ring of the given outside radius.
std::int64_t edbCirclePointCount(std::int64_t outsideRadius);

// row: a graphic row in the viewer's column order (9..17 = X, Y,
// insideRadius, outsideRadius, X1, Y1, X2, Y2, lineWidth). primitive arrives
// with its identity, type, dose and origin and leaves complete.
DisplayGeometryPart buildEdbPrimitiveContour(sqlite3_stmt* row, const EdbSubfieldFrame& subfield,
                                             const EdbDisplayTransform& transform, EdbPrimitive& primitive,
                                             std::int32_t& shapeType, EdbBox& box);
