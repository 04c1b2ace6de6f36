/*
 * Turns polygons into 64-bit contours, has the clipping engine combine them, and rebuilds polygons
 * with holes from the contour tree it returns. merge() and operator^ both go through run();
 * inserting only stores the polygon and clears merged_, so overlaps are not resolved until one of
 * them is called.
 */
#include "platform/klayout/Region.h"

#include "platform/clipper/Clipper64.h"
#include "platform/klayout/Exception.h"

namespace db {

namespace {

// Hull and holes go out as equal paths; only their winding direction tells them apart later.
void addContours(const Polygon& p, Paths64& out) {
    for (std::size_t c = 0; c < p.contours(); ++c) {
        Path64 path;
        path.reserve(p.contour(c).size());
        for (const Point& pt : p.contour(c)) path.push_back(Point64{pt.x(), pt.y()});
        out.push_back(std::move(path));
    }
}

Paths64 pathsOf(const std::vector<Polygon>& polygons) {
    Paths64 paths;
    for (const Polygon& p : polygons) addContours(p, paths);
    return paths;
}

std::vector<Point> pointsOf(const Path64& path) {
    std::vector<Point> pts;
    pts.reserve(path.size());
    // The engine only returns points of its inputs and their intersections,
    // all inside the 32-bit range the inputs came from.
    for (const Point64& p : path) pts.push_back(Point(static_cast<Coord>(p.x), static_cast<Coord>(p.y)));
    return pts;
}

// Outer rings become polygons with their holes; islands inside holes become
// polygons of their own.
void collect(const PolyPath64& outer, std::vector<Polygon>& out) {
    // Tree levels alternate between outer ring, hole and island. Islands are pushed during the
    // recursion, so they come before the polygon that surrounds them.
    Polygon p;
    const std::vector<Point> hull = pointsOf(outer.Polygon());
    p.assign_hull(hull.begin(), hull.end());
    for (const auto& hole : outer) {
        const std::vector<Point> pts = pointsOf(hole->Polygon());
        p.insert_hole(pts.begin(), pts.end());
        for (const auto& island : *hole) collect(*island, out);
    }
    out.push_back(std::move(p));
}

std::vector<Polygon> run(ClipType type, const Paths64& subjects, const Paths64& clips) {
    Clipper64 clipper;
    // Drops points in the middle of straight edges: (0,0), (5,0), (10,0) loses (5,0).
    clipper.PreserveCollinear(false);
    clipper.AddSubject(subjects);
    clipper.AddClip(clips);
    PolyTree64 tree;
    if (!clipper.Execute(type, FillRule::NonZero, tree)) throw tl::Exception("polygon boolean operation failed");
    std::vector<Polygon> out;
    for (const auto& outer : tree) collect(*outer, out);
    return out;
}

}  // namespace

void Region::insert(const Polygon& p) {
    polygons_.push_back(p);
    merged_ = false;
}

void Region::insert(const SimplePolygon& p) {
    Polygon q;
    q.assign_hull(p.hull().begin(), p.hull().end(), false);
    insert(q);
}

Region& Region::merge() {
    if (!merged_) {
        // A union without clips. If run() throws, neither the polygons nor merged_ have changed.
        polygons_ = run(ClipType::Union, pathsOf(polygons_), Paths64());
        merged_ = true;
    }
    return *this;
}

Region Region::merged() const {
    Region r = *this;
    r.merge();
    return r;
}

Region Region::operator^(const Region& other) const {
    Region r;
    // The operands need not be merged: under the non-zero rule, overlapping polygons within one
    // operand count as a single area.
    r.polygons_ = run(ClipType::Xor, pathsOf(polygons_), pathsOf(other.polygons_));
    r.merged_ = true;
    return r;
}

}  // namespace db
