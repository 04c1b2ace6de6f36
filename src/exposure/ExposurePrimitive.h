#pragma once

// One row of a cut-result table as one exposure graphic, its parameters
// relative to the owning sub field. Lossless or an error: no coordinate is
// rounded, clamped, split or approximated; only the dose is rounded (halves
// away from zero). Every failure is a std::runtime_error with a Chinese
// message the writer shows with the row's context.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cutting/ExposureGeometry.h"  // WkbCursor
#include "exposure/ExposureDatabaseFormat.h"

struct ExposurePrimitive {
    std::int64_t type = 0;
    std::int64_t dose = 0;
    std::int64_t lineWidth = 0;
    std::int64_t X = 0;
    std::int64_t Y = 0;
    std::int64_t insideRadius = 0;
    std::int64_t outsideRadius = 0;
    std::int64_t X1 = 0;
    std::int64_t Y1 = 0;
    std::int64_t X2 = 0;
    std::int64_t Y2 = 0;
    double area = 0.0;
};

using ExposureWkbPoints = std::vector<std::pair<std::int64_t, std::int64_t>>;

// row: id, type, dose, centerX, centerY, radius1, radius2, xNum, yNum, WKB.
ExposurePrimitive classifyExposurePrimitive(sqlite3_stmt* row, std::int64_t originX, std::int64_t originY,
                                            std::int64_t sizeX, std::int64_t sizeY, std::int64_t lineWidth);

// expectedKind 1 point, 2 line string, 3 polygon (one multipolygon of one
// part accepted when not nested). Coordinates must be integral doubles of at
// most 2^53 - 1; a polygon's closing point is checked and dropped.
ExposureWkbPoints parseExposureWkb(WkbCursor& cursor, std::uint32_t expectedKind, bool nested);
std::uint32_t readWkbUint32(WkbCursor& cursor, bool littleEndian);

std::int64_t toSubfieldCoordinate(std::int64_t value, std::int64_t origin, std::int64_t size);
std::int64_t checkedAdd(std::int64_t a, std::int64_t b);
// a × b for non-negative a and b.
std::int64_t checkedGridOffset(std::int64_t a, std::int64_t b);
std::int64_t exactUint32Radius(double value, const std::string& name);
