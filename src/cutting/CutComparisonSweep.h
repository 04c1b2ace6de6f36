#pragma once

// The exact area measure of the comparison: inside one axis-parallel window,
// the area that the source rings cover and the result rings do not
// (missing), and the reverse (added), each side united by the non-zero rule.
//
// Rings have integer coordinates within +-2^60 and any angle; shells run
// counter-clockwise and holes clockwise. Nothing is rounded: every order and
// every crossing is decided in integers (products of up to 256 bits). Only
// the integral along each piece of boundary is taken in binary128, off by at
// most 2^-106 of that piece's reach (its length across times its height over
// the window's floor), and a window's sum within the bound of those errors
// is no area: so identical rings measure exactly 0, and nothing larger than
// binary128's own error is ever taken for none, however far apart the rings
// lie or however many are measured together.
//
// A ring reaching beyond the window is measured only inside it, so rings may
// be handed whole to several windows that tile the plane, and the windows'
// figures add up.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/clipper/Paths64.h"

using Quad = __float128;

struct SweepWindow {
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
};

class ExactAreaSweep {
public:
    ExactAreaSweep();
    ~ExactAreaSweep();
    ExactAreaSweep(const ExactAreaSweep&) = delete;
    ExactAreaSweep& operator=(const ExactAreaSweep&) = delete;

    // The ring is closed implicitly; repeated points are allowed.
    void addRing(std::span<const Point64> ring, bool source);
    // Areas in square units, not doubled. polled is called every so many
    // steps of a large measure and may throw to stop it. The rings stay
    // until clear.
    void measure(const SweepWindow& window, Quad& missing, Quad& added, const std::function<void()>& polled = {});
    void clear() { edges_.clear(); }
    bool empty() const { return edges_.empty(); }

    struct Edge {
        std::int64_t ax = 0, ay = 0, bx = 0, by = 0;  // ax < bx
        std::int64_t dx = 0, dy = 0;
        double slope = 0;
        int side = 0;  // 0 source, 1 result, 2 the window
        int sign = 1;  // +1 when the ring runs from a to b, -1 when from b to a
    };

    struct Scratch;

private:
    std::vector<Edge> edges_;
    std::unique_ptr<Scratch> scratch_;
};
