#include "shapes/CurveMath.h"

namespace curve_math {

double wrapTurns(double a) {
    if (!std::isfinite(a)) return a;
    // Past this many turns single steps would take too long or stop moving
    // the value; such angles are outside the data model.
    if (std::fabs(a) > kTwoPi * 1048576.0) a = std::fmod(a, kTwoPi);
    while (a < 0) a += kTwoPi;
    while (a >= kTwoPi) a -= kTwoPi;
    return a;
}

// atan2 answers in [-pi, pi], so a point straight below the centre gives -pi/2 and comes back as
// 3pi/2.
double polarAngle(const ShapePoint& centre, const ShapePoint& p) {
    return wrapTurns(std::atan2(difference(p.y, centre.y), difference(p.x, centre.x)));
}

double distanceToSegment(const ShapePoint& m, const ShapePoint& g, const ShapePoint& c) {
    const double sx = difference(c.x, g.x);
    const double sy = difference(c.y, g.y);
    const double q = sx * sx + sy * sy;
    // With g and c on the same spot q is 0 and the division below would fail.
    if (q < kRootEpsilon) return std::hypot(difference(m.x, g.x), difference(m.y, g.y));
    // Position of m's projection along the segment, 0 at g and 1 at c: for (0,0), (10,0) and m
    // (4,3) it is 0.4, and the distance is 3.
    const double u = (difference(m.y, g.y) * sy + difference(m.x, g.x) * sx) / q;
    double dx = 0.0;
    double dy = 0.0;
    if (u < 0) {
        dx = difference(m.x, g.x);
        dy = difference(m.y, g.y);
    } else if (u > 1) {
        dx = difference(m.x, c.x);
        dy = difference(m.y, c.y);
    } else {
        dx = toDouble(m.x) - (toDouble(g.x) + u * sx);
        dy = toDouble(m.y) - (toDouble(g.y) + u * sy);
    }
    return std::sqrt(dx * dx + dy * dy);
}

void replaceOnCircle(const ShapePoint& c, double r, const ShapePoint& g, double step, std::vector<ShapePoint>& out) {
    const double cx = toDouble(c.x);
    const double cy = toDouble(c.y);
    const double gy = toDouble(g.y);

    // Squared half-width of the circle at g's level: radius 5 and height 3 give 16, so the
    // crossings lie 4 either side of cx.
    const double o = r * r - (gy - cy) * (gy - cy);
    if (passesRootTest(o)) {
        const double root = std::sqrt(o);
        const double left = cx - root;
        const double right = cx + root;
        out.push_back(std::fabs(left - toDouble(g.x)) < kRootEpsilon ? ShapePoint{truncate(right), g.y}
                                                                     : ShapePoint{truncate(left), g.y});
    }

    const double y1 = gy + step;
    const double d = r * r - (y1 - cy) * (y1 - cy);
    // The level above may pass over the top of the circle, and then there is no crossing to add.
    if (!passesRootTest(d)) return;
    const double root = std::sqrt(d);
    const ShapePoint cl{truncate(cx - root), truncate(y1)};
    const ShapePoint cr{truncate(cx + root), truncate(y1)};
    const double a0 = std::atan2(difference(g.y, c.y), difference(g.x, c.x));
    const double aL = std::atan2(difference(cl.y, c.y), difference(cl.x, c.x));
    const double aR = std::atan2(difference(cr.y, c.y), difference(cr.x, c.x));
    const bool takeRight = std::fabs(aL - a0) > std::fabs(aR - a0);
    const ShapePoint next = takeRight ? cr : cl;
    const double aC = takeRight ? aR : aL;
    const double m = (aC + a0) * 0.5;
    if (distanceToSegment(pointOnCircle(c, r, m), g, next) > step) out.push_back(next);
}

}  // namespace curve_math
