/*
 * Builds the closed outlines of a full ring and a ring arc. Each contour() samples the outer and
 * inner curve and hands the vertices to refineCurveContour(), where refinePass() works through a
 * policy object: the policy says how a vertex is replaced on its own circle, leads back into
 * refineCurveContour() for a further pass, and puts the vertices in order in finishPass(). That
 * ordering rests on angles and on a split at the mean radius, not on the order of sampling. The
 * closing vertex is added after refinement.
 */
#include <cmath>

#include "shapes/CurveMath.h"
#include "shapes/CurveTolerance.h"
#include "shapes/TvCurves.h"

using namespace curve_math;

namespace {

// The ring's circle a vertex belongs to: the radius nearer its distance from
// the centre, the inner one on a tie.
double nearerRadius(const ShapePoint& c, double inner, double outer, const ShapePoint& g) {
    const double d = distance(g, c);
    return std::fabs(d - inner) <= std::fabs(d - outer) ? inner : outer;
}

// Holds the shape by reference, so a policy may not outlive the ring it was made for;
// refineCurveContour() builds one per call as a temporary.
struct RingPolicy {
    const TvRing& shape;
    double inner;
    double outer;

    bool keepAlways(const ShapePoint&, const ShapePoint&) const { return false; }
    void replace(const ShapePoint& g, double step, std::vector<ShapePoint>& out) const {
        const ShapePoint c = shape.center();
        replaceOnCircle(c, nearerRadius(c, inner, outer, g), g, step, out);
    }
    void nextPass(std::vector<ShapePoint>& points, int pass, int lastPass) const {
        shape.refineCurveContour(points, pass, lastPass);
    }
    void finishPass(std::vector<ShapePoint>& points) const {
        // The mean radius parts the two circles: with radii 10 and 20, vertices farther than 15
        // from the centre count as outer.
        buildRingKeyhole(shape.center(), points, (outer + inner) * 0.5);
    }
};

struct RingArcPolicy {
    const TvRingArc& shape;
    double inner;
    double outer;
    double angle1;
    double angle2;

    bool keepAlways(const ShapePoint&, const ShapePoint&) const { return false; }
    void replace(const ShapePoint& g, double step, std::vector<ShapePoint>& out) const {
        const ShapePoint c = shape.center();
        replaceOnArc(
            c, nearerRadius(c, inner, outer, g), g, step,
            [&](const ShapePoint& p) { return angleInSweep(polarAngle(c, p), angle1, angle2); },
            [&](const ShapePoint& p) { return polarAngle(c, p); }, out);
    }
    void nextPass(std::vector<ShapePoint>& points, int pass, int lastPass) const {
        shape.refineCurveContour(points, pass, lastPass);
    }
    void finishPass(std::vector<ShapePoint>& points) const {
        orderRingArcContour(shape.center(), points, (outer + inner) * 0.5);
    }
};

// Outer vertices (farther than mid) and the others, each in list order.
void splitAtMid(const ShapePoint& c, const std::vector<ShapePoint>& points, double mid, std::vector<ShapePoint>& outer,
                std::vector<ShapePoint>& inner) {
    // A vertex exactly at mid goes to inner, the same side nearerRadius() picks on a tie.
    for (const ShapePoint& p : points) (distance(p, c) > mid ? outer : inner).push_back(p);
}

}  // namespace

TvRing::TvRing(ShapePoint center, double radius1, double radius2, double dose)
    : TvRingInterface(dose), center_(center), radius1_(radius1), radius2_(radius2) {}

std::uint64_t TvRing::radius1() const { return radiusValue(radius1_); }
std::uint64_t TvRing::radius2() const { return radiusValue(radius2_); }

void TvRing::contour(std::vector<ShapePoint>& points) const {
    // The outer radius sets the count for both circles, so their samples sit at the same angles.
    const int n = circleSegmentCount(radius2_);
    for (int i = 0; i < n; ++i) points.push_back(pointOnCircle(center_, radius2_, ((kPi * 2) * i) / n));
    // Angle 0 again closes the outer circle before the outline steps to the inner one. With n = 4
    // the outer part is 0, 90, 180, 270 and 0 degrees.
    points.push_back(pointOnCircle(center_, radius2_, 0));
    // Runs backwards from a full turn to 0, so the inner circle has the opposite sense and is
    // closed as well: n + 1 vertices, like the outer one.
    for (int k = n; k >= 0; --k) points.push_back(pointOnCircle(center_, radius1_, ((kPi * 2) * k) / n));
    refineCurveContour(points, 0, 64);
    if (!points.empty()) {
        const ShapePoint first = points.front();
        points.push_back(first);
    }
}

void TvRing::refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const {
    // Ends the recursion that comes back here through the policy's nextPass().
    if (pass > lastPass) return;
    refinePass(points, pass, lastPass, RingPolicy{*this, radius1_, radius2_}, static_cast<double>(defaultDelta()));
}

TvRingArc::TvRingArc(ShapePoint center, double radius1, double radius2, double angle1, double angle2, double dose)
    : TvRingArcInterface(dose), center_(center), radius1_(radius1), radius2_(radius2), angle1_(angle1), angle2_(angle2) {}

std::uint64_t TvRingArc::radius1() const { return radiusValue(radius1_); }
std::uint64_t TvRingArc::radius2() const { return radiusValue(radius2_); }

void TvRingArc::contour(std::vector<ShapePoint>& points) const {
    const int n = circleSegmentCount(radius2_);
    const double a1 = angle1_;
    const double a2 = angle2_;
    // The two end angles are added exactly; the strict comparisons below keep a grid angle equal
    // to one of them from being added twice.
    points.push_back(pointOnCircle(center_, radius2_, a1));
    for (int i = 0; i < n; ++i) {
        const double theta = ((kPi * 2) * i) / n;
        // With n = 8, angle1 = 1 and angle2 = 3, the grid angles 1.571 and 2.356 pass; 0.785 and
        // 3.142 do not.
        if (a1 < theta && theta < a2) points.push_back(pointOnCircle(center_, radius2_, theta));
    }
    // Samples of a sweep that runs past a full turn.
    for (int i = 0; i < n; ++i) {
        const double theta = ((kPi * 2) * i) / n + kPi * 2;
        // With n = 8 and a sweep from 6 to 7, the angle 6.283 passes and 7.069 does not, while the
        // loop above adds nothing.
        if (theta < a2) points.push_back(pointOnCircle(center_, radius2_, theta));
    }
    points.push_back(pointOnCircle(center_, radius2_, a2));
    points.push_back(pointOnCircle(center_, radius1_, a2));
    // The inner edge goes back from angle2 to angle1, so the part past a full turn comes first
    // here.
    for (int k = n - 1; k >= 0; --k) {
        const double theta = ((kPi * 2) * k) / n + kPi * 2;
        if (theta < a2) points.push_back(pointOnCircle(center_, radius1_, theta));
    }
    for (int k = n - 1; k >= 0; --k) {
        const double theta = ((kPi * 2) * k) / n;
        if (a1 < theta && theta < a2) points.push_back(pointOnCircle(center_, radius1_, theta));
    }
    points.push_back(pointOnCircle(center_, radius1_, a1));
    refineCurveContour(points, 0, 64);
    if (!points.empty()) {
        const ShapePoint first = points.front();
        points.push_back(first);
    }
}

void TvRingArc::refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const {
    if (pass > lastPass) return;
    refinePass(points, pass, lastPass, RingArcPolicy{*this, radius1_, radius2_, angle1_, angle2_},
               static_cast<double>(defaultDelta()));
}

// Both ends belong to the sweep. After wrapping, an end below the start means the sweep crosses
// angle 0: from 6 to 1, the angle 0.5 is inside and 3 is outside.
bool angleInSweep(double a, double start, double end) {
    a = wrapTurns(a);
    start = wrapTurns(start);
    end = wrapTurns(end);
    if (end >= start) return start <= a && a <= end;
    return a >= start || a <= end;
}

// Joins the two circles into one outline through a cut traced both ways. With vertices at 0 and
// 180 degrees on each circle, the order becomes outer 0, 180, 0, then inner 0, 180, 0.
void buildRingKeyhole(const ShapePoint& centre, std::vector<ShapePoint>& points, double mid) {
    std::vector<ShapePoint> outer;
    std::vector<ShapePoint> inner;
    splitAtMid(centre, points, mid, outer, inner);
    orderByKey(outer, [&](const ShapePoint& p) { return angleKey(centre, p); });
    orderByKey(inner, [&](const ShapePoint& p) { return angleKey(centre, p); }, true);
    points.clear();
    points.insert(points.end(), outer.begin(), outer.end());
    // front() and back() need a vertex on each side; with one side empty there is nothing to join.
    if (!outer.empty() && !inner.empty()) {
        points.push_back(outer.front());
        points.push_back(inner.back());
    }
    points.insert(points.end(), inner.begin(), inner.end());
}

// Needs no cut, unlike the full ring: the outer edge in one direction and the inner edge in the
// other already follow each other around the arc.
void orderRingArcContour(const ShapePoint& centre, std::vector<ShapePoint>& points, double mid) {
    std::vector<ShapePoint> outer;
    std::vector<ShapePoint> inner;
    splitAtMid(centre, points, mid, outer, inner);
    orderByKey(outer, [&](const ShapePoint& p) { return polarAngle(centre, p); });
    orderByKey(inner, [&](const ShapePoint& p) { return polarAngle(centre, p); }, true);
    points = std::move(outer);
    points.insert(points.end(), inner.begin(), inner.end());
}
