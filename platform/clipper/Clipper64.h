#pragma once

// Boolean clipping of integer paths with the calls of Clipper2's Clipper64:
// subjects (closed and open) and clip paths are added, then one Execute
// computes the solution. Paths added stay until Clear, so the same input can
// be executed again.
//
// Offered so far: intersection, union and symmetric difference (Xor), under
// every fill rule; open subjects take part in intersections only. Any other
// clip type makes Execute fail.
//
// Solutions follow Clipper2: closed paths come back without repeating their
// first point, outer rings counter-clockwise (positive area) and holes
// clockwise, in the engine's own order (compare them as geometry, not by order
// or start point). A flat solution lists holes and outer rings side by side; a
// tree solution nests each hole in its outer ring and is strictly simple: a
// ring never touches itself, so two squares meeting at a corner come back as
// two outer rings, not as one ring passing the corner twice.
// Coordinates must lie within +-(2^62 - 1); a path outside that range makes
// Execute fail, so a failure never looks like an empty intersection.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clipper/Paths64.h"
#include "platform/clipper/PolyTree64.h"

namespace tv::clipper {

class Clipper64 {
public:
    void AddSubject(const Paths64& paths);
    void AddOpenSubject(const Paths64& paths);
    void AddClip(const Paths64& paths);
    void Clear();

    // On by default as in Clipper2: vertices in the middle of a straight edge
    // are kept, which the cutting passes rely on.
    bool PreserveCollinear() const { return preserveCollinear_; }
    void PreserveCollinear(bool value) { preserveCollinear_ = value; }
    bool ReverseSolution() const { return reverseSolution_; }
    void ReverseSolution(bool value) { reverseSolution_ = value; }

    // Both solutions are emptied first. False when the clip type is not
    // offered, a coordinate is out of range or the engine fails; the
    // solutions are then empty.
    bool Execute(ClipType clipType, FillRule fillRule, Paths64& closedSolution);
    bool Execute(ClipType clipType, FillRule fillRule, Paths64& closedSolution, Paths64& openSolution);
    // The closed solution as a tree (the open solution as in the flat form).
    bool Execute(ClipType clipType, FillRule fillRule, PolyTree64& solution);
    bool Execute(ClipType clipType, FillRule fillRule, PolyTree64& solution, Paths64& openSolution);

private:
    Paths64 subjects_;
    Paths64 openSubjects_;
    Paths64 clips_;
    bool preserveCollinear_ = true;
    bool reverseSolution_ = false;
};

// The heights of the engine's local minima in closed subject paths, loaded as
// Execute loads them (collinear vertices kept or not): ascending, each once.
// The engine's y axis points down, so a local minimum is a vertex, or a level
// run of vertices, whose neighbours on both sides lie at smaller y; its sweep
// starts at the greatest y and takes the minima of one height in an order of
// its own. Nothing when a path is out of range or the engine's list cannot be
// read back whole.
std::optional<std::vector<std::int64_t>> localMinimumHeights(const Paths64& paths, bool preserveCollinear = true);

}  // namespace tv::clipper

using tv::clipper::Clipper64;
using tv::clipper::localMinimumHeights;
