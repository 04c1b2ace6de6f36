#pragma once

// The WKT text GeomFromText stores for a shape whose geometry was edited in
// the property panel: point shapes as given, parametric shapes through the
// contour of their shape class, every coordinate an integer that a double
// holds exactly. Throws std::runtime_error with the message the panel shows;
// errors of the shape classes pass through unchanged.

#include <string>

#include "display/ShapeProperties.h"

inline constexpr std::int64_t kMaxEditedRadiusPm = 1'000'000'000'000;
inline constexpr std::size_t kMaxEditedPointCount = 200'000;
inline constexpr std::int64_t kMaxExactCoordinatePm = 9'007'199'254'740'991;

std::string buildEditedGeometryWkt(const ShapeProperties& edited);
