/*
 * Runs boolean operations on integer paths with the older ClipperLib engine behind calls shaped
 * like those of Clipper2. Added paths gather in three lists; each Execute loads copies of them
 * into an engine of its own and converts the result back, flat or as a tree, so the lists stay as
 * they were for the next run. Input is checked as it is loaded, not when it is added, and engine
 * exceptions come out as a plain failure. The local minimum heights take a separate way, reading
 * the engine's internal list without clipping anything.
 */
#include "platform/clipper/Clipper64.h"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <exception>

namespace tv::clipper {
namespace {

ClipperLib::Paths toClipperPaths(const Paths64& paths) {
    ClipperLib::Paths out;
    out.reserve(paths.size());
    for (const Path64& path : paths) {
        ClipperLib::Path converted;
        converted.reserve(path.size());
        for (const Point64& p : path) converted.emplace_back(p.x, p.y);
        out.push_back(std::move(converted));
    }
    return out;
}

Paths64 fromClipperPaths(const ClipperLib::Paths& paths) {
    Paths64 out;
    out.reserve(paths.size());
    for (const ClipperLib::Path& path : paths) {
        Path64 converted;
        converted.reserve(path.size());
        for (const ClipperLib::IntPoint& p : path) converted.push_back(Point64{p.X, p.Y});
        out.push_back(std::move(converted));
    }
    return out;
}

// Both bounds are inclusive: 2^62 - 1 passes, 2^62 does not. Within them the difference of two
// coordinates is at most 2^63 - 2, which still fits a signed 64-bit integer. An empty list is in
// range.
bool inRange(const Paths64& paths) {
    for (const Path64& path : paths) {
        for (const Point64& p : path) {
            if (p.x > ClipperLib::hiRange || p.x < -ClipperLib::hiRange || p.y > ClipperLib::hiRange ||
                p.y < -ClipperLib::hiRange) {
                return false;
            }
        }
    }
    return true;
}

ClipperLib::PolyFillType fillType(FillRule rule) {
    switch (rule) {
        case FillRule::EvenOdd: return ClipperLib::pftEvenOdd;
        case FillRule::NonZero: return ClipperLib::pftNonZero;
        case FillRule::Positive: return ClipperLib::pftPositive;
        case FillRule::Negative: return ClipperLib::pftNegative;
    }
    // Reached only by a value the switch does not list.
    return ClipperLib::pftEvenOdd;
}

// A type that is not offered would silently become an intersection here, so call this only after
// load has accepted the type.
ClipperLib::ClipType clipTypeOf(ClipType type) {
    switch (type) {
        case ClipType::Union: return ClipperLib::ctUnion;
        case ClipType::Xor: return ClipperLib::ctXor;
        default: return ClipperLib::ctIntersection;
    }
}

// Must agree with clipTypeOf: a type added here needs its own case there, or it would run as an
// intersection.
bool offered(ClipType type) {
    return type == ClipType::Intersection || type == ClipType::Union || type == ClipType::Xor;
}

Path64 fromClipperPath(const ClipperLib::Path& path) {
    Path64 converted;
    converted.reserve(path.size());
    for (const ClipperLib::IntPoint& p : path) converted.push_back(Point64{p.X, p.Y});
    return converted;
}

// Copies the children of a node, not the node itself, since the root of a tree has no contour. An
// outer ring, its hole and an island in that hole end up three levels deep, one recursion per
// level.
void copyTree(const ClipperLib::PolyNode& from, PolyPath64& to) {
    for (const ClipperLib::PolyNode* child : from.Childs) {
        // Open paths share the engine's tree with the rings; the caller fetches them separately
        // into the flat open solution.
        if (child->IsOpen()) continue;
        copyTree(*child, *to.AddChild(fromClipperPath(child->Contour)));
    }
}

}  // namespace

// Appends, so several calls build up one input. Nothing is checked here; an unusable coordinate
// shows only when Execute returns false.
void Clipper64::AddSubject(const Paths64& paths) { subjects_.insert(subjects_.end(), paths.begin(), paths.end()); }

void Clipper64::AddOpenSubject(const Paths64& paths) {
    openSubjects_.insert(openSubjects_.end(), paths.begin(), paths.end());
}

void Clipper64::AddClip(const Paths64& paths) { clips_.insert(clips_.end(), paths.begin(), paths.end()); }

void Clipper64::Clear() {
    subjects_.clear();
    openSubjects_.clear();
    clips_.clear();
}

// Open subjects still take part in this form; their result is dropped with the local list.
bool Clipper64::Execute(ClipType clipType, FillRule fillRule, Paths64& closedSolution) {
    Paths64 openSolution;
    return Execute(clipType, fillRule, closedSolution, openSolution);
}

namespace {

// Checks the input and hands it to the engine. False when it cannot be
// clipped (clip type not offered, coordinates out of range, open paths with
// another clip type than intersection); anyPath tells whether any path took
// part (degenerate ones, with too few distinct points, are refused by the
// engine and simply take no part, as in Clipper2).
bool load(ClipperLib::Clipper& engine, ClipType clipType, const Paths64& subjects, const Paths64& openSubjects,
          const Paths64& clips, bool& anyPath) {
    if (!offered(clipType)) return false;
    // The engine would throw on these; checking first keeps the reason plain.
    if (!inRange(subjects) || !inRange(openSubjects) || !inRange(clips)) return false;
    // This engine clips open paths by intersection only.
    if (clipType != ClipType::Intersection && !openSubjects.empty()) return false;
    // AddPaths is true when the engine accepted at least one path of the list.
    anyPath = engine.AddPaths(toClipperPaths(subjects), ClipperLib::ptSubject, true);
    // The call stands left of || on purpose: with anyPath first, a true value would skip it and
    // the clip paths would never be loaded.
    anyPath = engine.AddPaths(toClipperPaths(clips), ClipperLib::ptClip, true) || anyPath;
    // Open paths go in as subjects because the engine throws on open clip paths.
    anyPath = engine.AddPaths(toClipperPaths(openSubjects), ClipperLib::ptSubject, false) || anyPath;
    return true;
}

}  // namespace

bool Clipper64::Execute(ClipType clipType, FillRule fillRule, Paths64& closedSolution, Paths64& openSolution) {
    closedSolution.clear();
    openSolution.clear();
    try {
        ClipperLib::Clipper engine;
        // Has to be set before load, because the engine drops or keeps collinear vertices while
        // paths are being added.
        engine.PreserveCollinear(preserveCollinear_);
        engine.ReverseSolution(reverseSolution_);
        bool anyPath = false;
        if (!load(engine, clipType, subjects_, openSubjects_, clips_, anyPath)) return false;
        // With nothing left the engine reports failure; the result is then simply empty.
        if (!anyPath) return true;
        // The engine takes one rule for subjects and one for clips; the single rule of this
        // interface serves as both.
        const ClipperLib::PolyFillType fill = fillType(fillRule);
        if (openSubjects_.empty()) {
            ClipperLib::Paths closed;
            if (!engine.Execute(clipTypeOf(clipType), closed, fill, fill)) return false;
            closedSolution = fromClipperPaths(closed);
            return true;
        }
        // Open subjects are clipped only into a tree by this engine.
        ClipperLib::PolyTree tree;
        // The type can be fixed here, as load has refused every other one when there are open
        // subjects.
        if (!engine.Execute(ClipperLib::ctIntersection, tree, fill, fill)) return false;
        ClipperLib::Paths closed;
        ClipperLib::Paths open;
        ClipperLib::ClosedPathsFromPolyTree(tree, closed);
        ClipperLib::OpenPathsFromPolyTree(tree, open);
        closedSolution = fromClipperPaths(closed);
        openSolution = fromClipperPaths(open);
        return true;
    } catch (const std::exception&) {
        // An exception while the open paths are converted would find the closed solution already
        // filled; emptying both again keeps the promise that a failure leaves nothing behind.
        closedSolution.clear();
        openSolution.clear();
        return false;
    }
}

bool Clipper64::Execute(ClipType clipType, FillRule fillRule, PolyTree64& solution) {
    Paths64 openSolution;
    return Execute(clipType, fillRule, solution, openSolution);
}

bool Clipper64::Execute(ClipType clipType, FillRule fillRule, PolyTree64& solution, Paths64& openSolution) {
    solution.Clear();
    openSolution.clear();
    try {
        ClipperLib::Clipper engine;
        engine.PreserveCollinear(preserveCollinear_);
        engine.ReverseSolution(reverseSolution_);
        // Set for the tree form only. The flat form leaves the engine's default, off, so the two
        // may divide rings that touch themselves differently.
        engine.StrictlySimple(true);
        bool anyPath = false;
        if (!load(engine, clipType, subjects_, openSubjects_, clips_, anyPath)) return false;
        if (!anyPath) return true;
        const ClipperLib::PolyFillType fill = fillType(fillRule);
        ClipperLib::PolyTree tree;
        // One call serves input with and without open subjects, since a tree can hold both kinds
        // of path.
        if (!engine.Execute(clipTypeOf(clipType), tree, fill, fill)) return false;
        copyTree(tree, solution);
        ClipperLib::Paths open;
        ClipperLib::OpenPathsFromPolyTree(tree, open);
        openSolution = fromClipperPaths(open);
        return true;
    } catch (const std::exception&) {
        solution.Clear();
        openSolution.clear();
        return false;
    }
}

namespace {

// The engine's list of local minima, read back through its own calls: after
// a reset they come out highest first, each taken only when asked for at its
// own height.
class MinimaReader : public ClipperLib::ClipperBase {
public:
    // Inheriting from the engine's base gives access to its protected minima calls. Every minimum
    // lies at the y of some vertex, so asking at each distinct vertex height, greatest first,
    // finds them all. For a shape with feet at y 10 and 6 and its top at 0, the levels are 10, 6,
    // 0, the hits 10 and 6, and the result 6, 10.
    std::optional<std::vector<std::int64_t>> heights(const Paths64& paths) {
        // No usable path is a valid input without minima, hence an empty list and not nullopt.
        if (!AddPaths(toClipperPaths(paths), ClipperLib::ptSubject, true)) return std::vector<std::int64_t>{};
        std::vector<std::int64_t> levels;
        for (const Path64& path : paths) {
            for (const Point64& p : path) levels.push_back(p.y);
        }
        std::sort(levels.begin(), levels.end(), [](std::int64_t a, std::int64_t b) { return a > b; });
        // unique removes only neighbouring duplicates, so the sort has to come first.
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
        // Sorts the minima and sets the reading position to the first, so it must follow AddPaths
        // and precede the first pop.
        Reset();
        std::vector<std::int64_t> found;
        const ClipperLib::LocalMinimum* minimum = nullptr;
        for (const std::int64_t y : levels) {
            // All minima of one height are drained before moving on; one left behind would block
            // every lower one.
            bool any = false;
            while (PopLocalMinima(y, minimum)) any = true;
            if (any) found.push_back(y);
        }
        // A minimum that matched no level stops the reading there, so the list would be
        // incomplete; nothing is returned instead of a part.
        if (LocalMinimaPending()) return std::nullopt;
        std::reverse(found.begin(), found.end());
        return found;
    }
};

}  // namespace

std::optional<std::vector<std::int64_t>> localMinimumHeights(const Paths64& paths, bool preserveCollinear) {
    if (!inRange(paths)) return std::nullopt;
    try {
        MinimaReader reader;
        // As in Execute, this must be set before the paths are loaded, which heights does.
        reader.PreserveCollinear(preserveCollinear);
        return reader.heights(paths);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tv::clipper
