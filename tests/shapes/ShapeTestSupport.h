#pragma once

#include <cstdint>
#include <vector>

#include "shapes/CurveTolerance.h"
#include "shapes/ShapePoint.h"

// Sets the process-wide curve tolerance for one test and puts the old one back.
class ScopedDefaultDelta {
public:
    explicit ScopedDefaultDelta(std::uint64_t picometres) : previous_(defaultDelta()) { setDefaultDelta(picometres); }
    ~ScopedDefaultDelta() { setDefaultDelta(previous_); }
    ScopedDefaultDelta(const ScopedDefaultDelta&) = delete;
    ScopedDefaultDelta& operator=(const ScopedDefaultDelta&) = delete;

private:
    std::uint64_t previous_;
};

using Outline = std::vector<ShapePoint>;

inline std::ostream& operator<<(std::ostream& out, const ShapePoint& p) { return out << "(" << p.x << ", " << p.y << ")"; }
