#pragma once

// The one form in which rings are compared in database units: start vertex
// and direction do not matter, nothing else is normalised (collinear points
// stay). Every geometry comparison of the canvas (layout closure, identity
// readback, the database-backed build) goes through it.

#include <cstdint>
#include <vector>

#include "shapes/ShapePoint.h"

// One point in database units.
struct DbuPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const DbuPoint&, const DbuPoint&) = default;
};

using DbuRing = std::vector<DbuPoint>;

// Points compared x first, then y; a proper prefix is smaller.
bool dbuPointLess(const DbuPoint& a, const DbuPoint& b);
bool dbuRingLess(const DbuRing& a, const DbuRing& b);

// Of all rotations of the list, the smallest; ties keep the earlier one.
DbuRing smallestRotation(const DbuRing& points);

// A closing point equal to the first dropped, then the smaller of the
// smallest rotation of the list and that of its reverse (the forward one on
// a tie). An empty list stays empty.
DbuRing canonicalRing(DbuRing points);

// Every pm coordinate divided exactly by pmPerDbu, then canonicalRing. Empty
// when pmPerDbu is below 1, a coordinate is not a multiple of it or a
// quotient leaves the int32 range.
DbuRing toDbuCanonical(const std::vector<ShapePoint>& points, std::int64_t pmPerDbu);

// v / pmPerDbu when v is an exact multiple with an int32 quotient.
bool pmToDbu(std::int64_t v, std::int64_t pmPerDbu, std::int32_t& out);
