/*
 * Carries the Clipper2-style offset calls over to the older ClipperLib engine. Adding paths only
 * queues them as groups; Execute checks and converts them, hands them to an engine built for that
 * one call, and converts the result back. Since the groups are left as they were, Execute can run
 * again with another delta and starts from the original paths.
 */
#include "platform/clipper/ClipperOffset.h"

#include <polyclipping/clipper.hpp>

#include <cmath>
#include <exception>

namespace tv::clipper {
namespace {

ClipperLib::JoinType joinTypeOf(JoinType type) {
    switch (type) {
        case JoinType::Square: return ClipperLib::jtSquare;
        // The older engine has no bevel; a square join with the engine's
        // own limits is the nearest form.
        case JoinType::Bevel: return ClipperLib::jtSquare;
        case JoinType::Round: return ClipperLib::jtRound;
        case JoinType::Miter: return ClipperLib::jtMiter;
    }
    // Reached only by a value that is none of the enumerators.
    return ClipperLib::jtMiter;
}

ClipperLib::EndType endTypeOf(EndType type) {
    switch (type) {
        case EndType::Polygon: return ClipperLib::etClosedPolygon;
        case EndType::Joined: return ClipperLib::etClosedLine;
        case EndType::Butt: return ClipperLib::etOpenButt;
        case EndType::Square: return ClipperLib::etOpenSquare;
        case EndType::Round: return ClipperLib::etOpenRound;
    }
    return ClipperLib::etClosedPolygon;
}

// True for an empty path, which has no point to reject.
bool inRange(const Path64& path) {
    for (const Point64& p : path) {
        if (p.x > ClipperLib::hiRange || p.x < -ClipperLib::hiRange || p.y > ClipperLib::hiRange ||
            p.y < -ClipperLib::hiRange) {
            return false;
        }
    }
    return true;
}

}  // namespace

void ClipperOffset::AddPath(const Path64& path, JoinType joinType, EndType endType) {
    groups_.push_back(Group{Paths64{path}, joinType, endType});
}

void ClipperOffset::AddPaths(const Paths64& paths, JoinType joinType, EndType endType) {
    groups_.push_back(Group{paths, joinType, endType});
}

bool ClipperOffset::Execute(double delta, Paths64& solution) {
    solution.clear();
    // An infinite or NaN delta fails here, with the solution already emptied.
    if (!std::isfinite(delta)) return false;
    try {
        // The limits are read now, so a change made after AddPath still counts.
        ClipperLib::ClipperOffset engine(miterLimit_, arcTolerance_);
        for (const Group& group : groups_) {
            for (const Path64& path : group.paths) {
                // One bad path fails the whole call, before anything is written to solution.
                if (!inRange(path)) return false;
                ClipperLib::Path converted;
                converted.reserve(path.size());
                for (const Point64& p : path) converted.emplace_back(p.x, p.y);
                engine.AddPath(converted, joinTypeOf(group.joinType), endTypeOf(group.endType));
            }
        }
        ClipperLib::Paths out;
        engine.Execute(out, delta);
        solution.reserve(out.size());
        for (const ClipperLib::Path& path : out) {
            Path64 converted;
            converted.reserve(path.size());
            for (const ClipperLib::IntPoint& p : path) converted.push_back(Point64{p.X, p.Y});
            solution.push_back(std::move(converted));
        }
        return true;
    } catch (const std::exception&) {
        // The exception may come while results are being copied out, so the rings stored so far
        // are dropped.
        solution.clear();
        return false;
    }
}

}  // namespace tv::clipper
