#pragma once

// Offsetting (inflating or shrinking) integer paths with the calls of
// Clipper2's ClipperOffset: paths are added with a join and an end type, then
// one Execute with a delta computes the solution. Added paths stay until
// Clear.
//
// Solutions come back as closed paths without a repeated first point, outer
// rings counter-clockwise, in the engine's own order; the exact vertices of
// round and square caps and joins are the engine's (compare areas and
// topology, not vertices). Coordinates must lie within +-(2^62 - 1); a path
// outside that range or an offset the engine cannot compute makes Execute
// fail with an empty solution, never a partial one.

#include "platform/clipper/Paths64.h"

#include <utility>
#include <vector>

namespace tv::clipper {

enum class JoinType { Square, Bevel, Round, Miter };

// Polygon: a closed path offset as an area. Joined: a closed path offset as a
// band along its outline. Butt, Square, Round: an open path with these ends.
enum class EndType { Polygon, Joined, Butt, Square, Round };

class ClipperOffset {
public:
    // An arc tolerance of 0 or below lets the engine choose (a quarter of a
    // unit); collinear points are never preserved and solutions never
    // reversed in this engine.
    explicit ClipperOffset(double miterLimit = 2.0, double arcTolerance = 0.0)
        : miterLimit_(miterLimit), arcTolerance_(arcTolerance) {}

    double MiterLimit() const { return miterLimit_; }
    void MiterLimit(double value) { miterLimit_ = value; }
    double ArcTolerance() const { return arcTolerance_; }
    void ArcTolerance(double value) { arcTolerance_ = value; }

    void AddPath(const Path64& path, JoinType joinType, EndType endType);
    void AddPaths(const Paths64& paths, JoinType joinType, EndType endType);
    void Clear() { groups_.clear(); }

    // The solution is emptied first. False when a coordinate is out of range
    // or the engine fails.
    bool Execute(double delta, Paths64& solution);

private:
    struct Group {
        Paths64 paths;
        JoinType joinType;
        EndType endType;
    };
    double miterLimit_;
    double arcTolerance_;
    std::vector<Group> groups_;
};

}  // namespace tv::clipper

using tv::clipper::ClipperOffset;
using tv::clipper::EndType;
using tv::clipper::JoinType;
