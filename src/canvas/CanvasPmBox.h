#pragma once

// A box in picometres as the canvas host hands it around: left, bottom,
// right, top (the order of the view's micrometre box). The zero box is all 0.

#include <cstdint>

struct CanvasPmBox {
    std::int64_t left = 0;
    std::int64_t bottom = 0;
    std::int64_t right = 0;
    std::int64_t top = 0;

    bool isEmpty() const { return left >= right || bottom >= top; }

    friend bool operator==(const CanvasPmBox&, const CanvasPmBox&) = default;
};
