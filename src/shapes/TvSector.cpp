/*
 * Builds the closed outline of a circular sector and holds the angle arithmetic behind it.
 * contour() checks the values, samples the arc, refines it, and lets finishSectorContour() rebuild
 * the outline as start, arc, end and centre before the first vertex is repeated. The angle
 * functions share one convention: the start is normalized, and other angles are lifted by whole
 * turns until they are not below it, so a sweep across angle 0 can be compared as plain numbers.
 */
#include <cmath>
#include <stdexcept>
#include <tuple>

#include "shapes/CurveMath.h"
#include "shapes/CurveTolerance.h"
#include "shapes/TvCurves.h"

using namespace curve_math;

namespace {

// Angles this close to 0 (or to a full turn) count as 0.
constexpr double kAngleEpsilon = kTwoPi / 562949953421312.0;  // 2pi * 2^-49

struct SectorPolicy {
    const TvSector& shape;
    double radius;
    double angle1;
    double angle2;

    // The centre is never replaced, and never makes another vertex go.
    bool keepAlways(const ShapePoint& f, const ShapePoint& g) const {
        const ShapePoint c = shape.center();
        return f == c || g == c;
    }
    void replace(const ShapePoint& g, double step, std::vector<ShapePoint>& out) const {
        const ShapePoint c = shape.center();
        // Angles unwrapped from the start keep a sweep across angle 0 one
        // continuous range.
        const double w = normalizeAngle(angle1);
        replaceOnArc(
            c, radius, g, step, [&](const ShapePoint& p) { return angleInSector(pointAngle(c, p), angle1, angle2); },
            [&](const ShapePoint& p) { return unwrapAngle(pointAngle(c, p), w); }, out);
    }
    void nextPass(std::vector<ShapePoint>& points, int pass, int lastPass) const {
        shape.refineCurveContour(points, pass, lastPass);
    }
    void finishPass(std::vector<ShapePoint>& points) const {
        // Without this an empty list would come back holding a lone centre.
        if (points.empty()) return;
        const ShapePoint c = shape.center();
        std::vector<ShapePoint> arc;
        arc.reserve(points.size());
        for (const ShapePoint& p : points) {
            // The centre has no direction of its own to sort by, so it is taken out here and put
            // back once, last.
            if (!(p == c)) arc.push_back(p);
        }
        const double w = normalizeAngle(angle1);
        orderByKey(arc, [&](const ShapePoint& p) { return unwrapAngle(pointAngle(c, p), w); });
        arc.push_back(c);
        points = std::move(arc);
    }
};

}  // namespace

TvSector::TvSector(ShapePoint center, double radius, double angle1, double angle2, double dose)
    : TvSectorInterface(dose), center_(center), radius_(radius), angle1_(angle1), angle2_(angle2) {}

std::uint64_t TvSector::radius() const { return radiusValue(radius_); }

void TvSector::contour(std::vector<ShapePoint>& points) const {
    // NaN <= 0 is false, so finiteness needs its own test. The throw comes before points is
    // touched.
    if (!std::isfinite(radius_) || radius_ <= 0 || !std::isfinite(angle1_) || !std::isfinite(angle2_)) {
        throw std::runtime_error("Sector has invalid radius or angles");
    }
    const int n = circleSegmentCount(radius_);
    const double s = normalizeAngle(angle1_);
    const double e = sectorSweepEnd(angle1_, angle2_);
    // Rounding up keeps the step no wider than that of a full circle. With n = 8, a sweep of 2
    // radians gives 2.55, so 3 steps and 4 arc vertices.
    const auto k = static_cast<std::int64_t>(std::ceil((e - s) / ((kPi * 2) / n)));
    // An empty sweep still gets one step, which keeps the divisor below from being zero.
    const std::int64_t count = k > 1 ? k : 1;
    for (std::int64_t i = 0; i <= count; ++i) {
        const double theta = (static_cast<double>(i) / static_cast<double>(count)) * (e - s) + s;
        points.push_back(pointOnCircle(center_, radius_, theta));
    }
    points.push_back(center_);
    refineCurveContour(points, 0, 64);
    // Returns with at least three vertices or throws, so front() below has a vertex to read.
    finishSectorContour(center_, radius_, angle1_, angle2_, points);
    const ShapePoint first = points.front();
    points.push_back(first);
}

void TvSector::refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const {
    if (pass > lastPass) return;
    refinePass(points, pass, lastPass, SectorPolicy{*this, radius_, angle1_, angle2_},
               static_cast<double>(defaultDelta()));
}

double normalizeAngle(double a) {
    a = wrapTurns(a);
    // An angle a rounding error short of a full turn becomes exactly 0, so it does not land at the
    // far end of the range.
    if (a <= kAngleEpsilon || kTwoPi - a <= kAngleEpsilon) return 0;
    return a;
}

double pointAngle(const ShapePoint& centre, const ShapePoint& point) {
    return normalizeAngle(std::atan2(difference(point.y, centre.y), difference(point.x, centre.x)));
}

double unwrapAngle(double a, double start) {
    double n = normalizeAngle(a);
    // An angle within 1e-7 on either side counts as the start itself, so a vertex moved a little
    // by rounding keeps its place there.
    if (std::fabs(n - start) <= 1e-7) return start;
    if (std::isfinite(start) && std::isfinite(n)) {
        // Whole turns at once for a start far beyond the angle (outside the
        // data model, where single steps would not end).
        if (start - n > kTwoPi * 1048576.0) n += std::floor((start - n) / kTwoPi) * kTwoPi;
        while (start > n + 1e-7) n += kTwoPi;
    }
    return std::max(start, n);
}

// Gives the end as the normalized start plus a sweep of at most one turn, so it can exceed 2pi:
// from 6 to 1 the difference -5 becomes 1.283 and the end 7.283.
double sectorSweepEnd(double angle1, double angle2) {
    const double s = normalizeAngle(angle1);
    const double raw = angle2 - angle1;
    const double e = normalizeAngle(angle2);
    double x = e - s;
    while (x < 0) x += kTwoPi;
    // Angles 0 and 2pi both normalize to 0; the raw difference tells a full circle from an empty
    // sweep.
    if (std::fabs(x) <= kAngleEpsilon && raw >= kTwoPi - kAngleEpsilon) x = kTwoPi;
    return s + x;
}

bool angleInSector(double a, double angle1, double angle2) {
    const double s = normalizeAngle(angle1);
    const double u = unwrapAngle(a, s);
    return u >= s - 1e-9 && u <= sectorSweepEnd(angle1, angle2) + 1e-9;
}

void finishSectorContour(const ShapePoint& centre, double radius, double angle1, double angle2,
                         std::vector<ShapePoint>& points) {
    const double s = normalizeAngle(angle1);
    const double e = sectorSweepEnd(angle1, angle2);
    const ShapePoint start = pointOnCircle(centre, radius, s);
    const ShapePoint end = pointOnCircle(centre, radius, e);

    struct Keyed {
        double angle;
        ShapePoint p;
    };
    std::vector<Keyed> arc;
    arc.reserve(points.size());
    for (const ShapePoint& p : points) {
        // Start, end and centre are dropped wherever they occur; the outline below puts them back
        // at their own places.
        if (p == centre || p == start || p == end) continue;
        const double u = unwrapAngle(pointAngle(centre, p), s);
        if (u > s && u < e) arc.push_back({u, p});
    }
    // Equal angles are ordered by x and then y, so the outline does not depend on the order
    // refinement left.
    std::sort(arc.begin(), arc.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.angle, a.p.x, a.p.y) < std::tie(b.angle, b.p.x, b.p.y);
    });

    std::vector<ShapePoint> outline{start};
    for (const Keyed& k : arc) {
        if (!(k.p == outline.back())) outline.push_back(k.p);
    }
    // Only a sweep short of a full turn gets an end vertex and the two straight edges through the
    // centre.
    if (e - s < kTwoPi) {
        if (!(end == outline.back())) outline.push_back(end);
        outline.push_back(centre);
    }

    const double cx = toDouble(centre.x);
    const double cy = toDouble(centre.y);
    double area = 0.0;
    // Sums cross products taken relative to the centre, so a sector far from the origin loses less
    // precision. The sum is twice the signed area, positive for a counter-clockwise outline.
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const std::size_t j = (i + 1) % outline.size();
        area += (toDouble(outline[j].y) - cy) * (toDouble(outline[i].x) - cx) -
                (toDouble(outline[i].y) - cy) * (toDouble(outline[j].x) - cx);
    }
    // Written as !(area > 0) so that NaN is refused too. points still holds its earlier content
    // when this throws.
    if (outline.size() < 3 || !(area > 0)) throw std::runtime_error("Sector generated a degenerate contour");
    points = std::move(outline);
}
