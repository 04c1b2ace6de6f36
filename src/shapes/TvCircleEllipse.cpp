/*
 * Generates the outlines of circles and ellipses. Both contour methods place vertices at even
 * steps of the angle or parameter, run the refinement from pass 0 and close the path last. Each
 * refinement call gives refinePass a small policy object that knows how to replace a vertex, order
 * the points and request the next pass, which leads back into refineCurveContour. The ellipse
 * finds its replacement vertices by intersecting itself with horizontal lines.
 */
#include <cmath>
#include <limits>

#include "shapes/CurveMath.h"
#include "shapes/CurveTolerance.h"
#include "shapes/TvCurves.h"
#include "utils/PolygonPaths.h"

using namespace curve_math;

namespace {

// Ellipse parameter of p: its angle in the frame of the axes, scaled to the
// unit circle.
double ellipseParameter(const ShapePoint& c, double r1, double r2, double phi, const ShapePoint& p) {
    // Turning the offset by -phi and dividing by the semi-axes maps the ellipse to the unit
    // circle. With phi 0, r1 200 and r2 100, the offset (0, 100) becomes (0, 1), so the parameter
    // is pi/2.
    const double dx = difference(p.x, c.x);
    const double dy = difference(p.y, c.y);
    return std::atan2((std::cos(phi) * dy - std::sin(phi) * dx) / r2, (std::sin(phi) * dy + std::cos(phi) * dx) / r1);
}

// The point of parameter t, rotated by phi unless phi is 0 (NaN rotates).
ShapePoint ellipsePoint(const ShapePoint& c, double r1, double r2, double phi, double t) {
    double x = std::cos(t) * r1;
    double y = std::sin(t) * r2;
    if (phi != 0) {
        const double rx = x * std::cos(phi) - y * std::sin(phi);
        const double ry = x * std::sin(phi) + y * std::cos(phi);
        x = rx;
        y = ry;
    }
    return {truncate(toDouble(c.x) + x), truncate(toDouble(c.y) + y)};
}

// Holds a reference to the shape, so it must not outlive the refineCurveContour call that creates
// it.
struct CirclePolicy {
    const TvCircle& shape;
    double radius;

    bool keepAlways(const ShapePoint&, const ShapePoint&) const { return false; }
    void replace(const ShapePoint& g, double step, std::vector<ShapePoint>& out) const {
        replaceOnCircle(shape.center(), radius, g, step, out);
    }
    void nextPass(std::vector<ShapePoint>& points, int pass, int lastPass) const {
        shape.refineCurveContour(points, pass, lastPass);
    }
    void finishPass(std::vector<ShapePoint>& points) const {
        const ShapePoint c = shape.center();
        orderByKey(points, [&](const ShapePoint& p) { return angleKey(c, p); });
    }
};

struct EllipsePolicy {
    const TvEllipse& shape;
    double r1;
    double r2;
    double phi;

    bool keepAlways(const ShapePoint&, const ShapePoint&) const { return false; }
    // Adds up to two points for g: the ellipse's other crossing at g's own height, and one
    // crossing a step higher. A height that does not cut the ellipse twice adds nothing and ends
    // the work.
    void replace(const ShapePoint& g, double step, std::vector<ShapePoint>& out) const {
        const ShapePoint c = shape.center();
        const double cx = toDouble(c.x);
        const double cy = toDouble(c.y);
        double xLow = 0.0;
        double xHigh = 0.0;
        if (intersectEllipseWithHorizontal(toDouble(g.y), cx, cy, r1, r2, phi, xLow, xHigh) != 2) return;
        // If g matches the left crossing within kRootEpsilon the right one is added, otherwise the
        // left one. The level keeps g.y exactly, so both points share one height.
        out.push_back(std::fabs(xLow - toDouble(g.x)) < kRootEpsilon ? ShapePoint{truncate(xHigh), g.y}
                                                                     : ShapePoint{truncate(xLow), g.y});

        const double y1 = toDouble(g.y) + step;
        if (intersectEllipseWithHorizontal(y1, cx, cy, r1, r2, phi, xLow, xHigh) != 2) return;
        // The candidates are put on the grid before they are measured, so the choice below is made
        // on the vertices that would really be stored.
        const ShapePoint cl{truncate(xLow), truncate(y1)};
        const ShapePoint cr{truncate(xHigh), truncate(y1)};
        const double a0 = ellipseParameter(c, r1, r2, phi, g);
        const double aL = ellipseParameter(c, r1, r2, phi, cl);
        const double aR = ellipseParameter(c, r1, r2, phi, cr);
        // The side whose parameter is closer to g's is taken; on a tie the left one wins.
        const bool takeRight = std::fabs(aL - a0) > std::fabs(aR - a0);
        const ShapePoint next = takeRight ? cr : cl;
        // The curve point halfway in parameter between g and the candidate shows how far the arc
        // bulges from the chord. The candidate is added only if that exceeds step; otherwise the
        // straight edge is close enough.
        const double m = ((takeRight ? aR : aL) + a0) * 0.5;
        if (distanceToSegment(ellipsePoint(c, r1, r2, phi, m), g, next) > step) out.push_back(next);
    }
    void nextPass(std::vector<ShapePoint>& points, int pass, int lastPass) const {
        shape.refineCurveContour(points, pass, lastPass);
    }
    void finishPass(std::vector<ShapePoint>& points) const {
        if (points.size() < 2) return;
        const ShapePoint c = shape.center();
        orderByKey(points, [&](const ShapePoint& p) { return angleKey(c, p); });
    }
};

}  // namespace

TvCircle::TvCircle(ShapePoint center, double radius, double dose)
    : TvCircleInterface(dose), radius_(radius), center_(center) {}

std::uint64_t TvCircle::radius() const { return radiusValue(radius_); }

// Vertices are appended, and refinement and closing then work on the whole list, so points already
// in it would be treated as part of this outline.
void TvCircle::contour(std::vector<ShapePoint>& points) const {
    const int n = circleSegmentCount(radius_);
    const double step = (kPi * 2) / n;
    for (int i = 0; i < n; ++i) points.push_back(pointOnCircle(center_, radius_, i * step));
    refineCurveContour(points, 0, 64);
    closePath(points);
}

void TvCircle::refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const {
    // Ends the chain of passes that runs through nextPass: with lastPass 64, a call for pass 65
    // returns without touching the points.
    if (pass > lastPass) return;
    refinePass(points, pass, lastPass, CirclePolicy{*this, radius_}, static_cast<double>(defaultDelta()));
}

TvEllipse::TvEllipse(ShapePoint center, double radius1, double radius2, double angle, double dose)
    : TvEllipseInterface(dose), center_(center), radius1_(radius1), radius2_(radius2), angle_(angle) {}

std::uint64_t TvEllipse::radius1() const { return radiusValue(radius1_); }
std::uint64_t TvEllipse::radius2() const { return radiusValue(radius2_); }

void TvEllipse::contour(std::vector<ShapePoint>& points) const {
    const double phi = angle_;
    const int n = circleSegmentCount(radius1_);
    // Start at the vertex of greatest x.
    const double t0 = std::atan2(std::sin(phi) * (-radius2_), std::cos(phi) * radius1_);
    for (int i = 0; i < n; ++i) {
        // With x(t) = r1 cos(phi) cos(t) - r2 sin(phi) sin(t), t0 is the parameter where x peaks.
        // For phi = pi/2 it is -pi/2, which gives the offset (r2, 0).
        const double t = ((kPi * 2) * i) / n + t0;
        points.push_back(ellipsePoint(center_, radius1_, radius2_, phi, t));
    }
    refineCurveContour(points, 0, 64);
    closePath(points);
}

void TvEllipse::refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const {
    if (pass > lastPass) return;
    // The tolerance is read again for each pass, so a change made meanwhile applies from the next
    // one.
    refinePass(points, pass, lastPass, EllipsePolicy{*this, radius1_, radius2_, angle_},
               static_cast<double>(defaultDelta()));
}

int intersectEllipseWithHorizontal(double y, double cx, double cy, double radius1, double radius2, double angle,
                                   double& xLow, double& xHigh) {
    // The ellipse equation in absolute x at height y: P x^2 + b x + k = 0.
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double a = 1 / (radius1 * radius1);
    const double bb = 1 / (radius2 * radius2);
    const double yy = y - cy;
    // In the frame of the axes the equation is a u^2 + bb v^2 = 1. Here p is the factor of the
    // squared x offset and q that of yy squared, while 2cs(a - bb) belongs to their product. Both
    // radii 5, centre 0 and y 3 give p = 0.04, b = 0 and k = -0.64, whose roots are -4 and 4.
    const double p = c * c * a + s * s * bb;
    const double q = c * c * bb + s * s * a;
    const double b = 2 * c * s * yy * (a - bb) - 2 * cx * p;
    const double k = q * yy * yy + cx * cx * p - 2 * cx * c * s * yy * (a - bb) - 1;
    // The discriminant decides the number of crossings. When the result is 0, xLow and xHigh are
    // left untouched, so callers must test the count before using them.
    const double d = b * b - 4 * p * k;
    // NaN (a zero or NaN radius) has no crossing either.
    if (!(d >= -kRootEpsilon)) return 0;
    if (std::fabs(d) <= kRootEpsilon) {
        xLow = xHigh = -b / (2 * p);
        return 1;
    }
    xLow = (-b - std::sqrt(d)) / (2 * p);
    xHigh = (std::sqrt(d) - b) / (2 * p);
    if (xLow > xHigh) std::swap(xLow, xHigh);
    return 2;
}
