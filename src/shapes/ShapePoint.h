#pragma once

#include <cstdint>

// One outline vertex in picometres.
struct ShapePoint {
    std::int64_t x = 0;
    std::int64_t y = 0;

    friend bool operator==(const ShapePoint&, const ShapePoint&) = default;
};
