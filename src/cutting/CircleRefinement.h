#pragma once

// Last resort of the normalizer for a fragment cut from a circle: when the
// union of the fragment and a neighbour still cannot be decomposed, move one
// vertex it shares with the circle's sub-field contour to a nearby integer
// point on the circle. A move counts only when the contour stays strictly
// convex, inside its sub field and within the error budget of the true
// circle, and the moved union decomposes.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cutting/ExposureGeometry.h"
#include "cutting/ExposureGeometryNormalizer.h"

constexpr std::int64_t kCircleRefinementBudgetCapPm = 1000;

struct RefinementCircle {
    std::int64_t centerX = 0;
    std::int64_t centerY = 0;
    std::int64_t radius = 0;
};

// One sub field, bounds included.
struct SubFieldBox {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
};

// False when no move works (nothing to write). Throws std::runtime_error for
// SQL failures, a contour the strict reader refuses, and cancellation.
bool refineCircleFragments(sqlite3* connection, const std::string& tableName, std::int64_t fragmentId,
                           const ExposureRing& mergedRing, std::int64_t minimumSpanPm,
                           const CircleRefinementContext& context, std::vector<ExposureRing>& pieces,
                           CircleRefinementResult& result);

// Checks the directed contour edge a -> b against the circle and raises bound
// to its error when larger. An edge on a side of the box is accepted as it is.
bool circleBoundaryErrorBound(const ExposurePoint& a, const ExposurePoint& b, const RefinementCircle& circle,
                              const SubFieldBox& box, double& bound);
