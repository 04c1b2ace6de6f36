#pragma once

// Arithmetic shared by the curve outline generators. Coordinates are int64 pm;
// the formulas run in doubles. Inside an angle, a distance or a projection the
// difference of two coordinates is taken exactly and then converted; in every
// other formula (level tests, sums) coordinates are converted first.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "shapes/ShapePoint.h"

namespace curve_math {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = kPi * 2;
// Below this a level test counts as no crossing, and two values count as one.
inline constexpr double kRootEpsilon = 1e-31;

inline double toDouble(std::int64_t v) { return static_cast<double>(v); }

// Truncation toward zero. Values beyond the int64 range (outside the data
// model) saturate and NaN gives 0, instead of undefined behaviour.
inline std::int64_t truncate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// A radius as its getter hands it out: truncated toward zero; NaN and
// negative values (outside the data model) give 0, too large ones saturate.
inline std::uint64_t radiusValue(double r) {
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// a - b taken exactly, then converted.
inline double difference(std::int64_t a, std::int64_t b) {
    return static_cast<double>(static_cast<__int128>(a) - static_cast<__int128>(b));
}

inline bool passesRootTest(double v) { return v > kRootEpsilon; }

// 0 towards negative x seen from the centre, growing counter-clockwise
// (through the bottom, the right and the top), in [0, 2pi].
inline double angleKey(const ShapePoint& centre, const ShapePoint& p) {
    double key = std::atan2(difference(centre.y, p.y), difference(centre.x, p.x));
    if (key < 0) key += kTwoPi;
    return key;
}

// Polar angle about the centre, brought into [0, 2pi).
double polarAngle(const ShapePoint& centre, const ShapePoint& p);

// Brings an angle into [0, 2pi) by whole turns. Non-finite angles come back
// unchanged; angles too large for single turns to move them are reduced by
// fmod first (both outside the data model).
double wrapTurns(double a);

// The grid point of angle theta on the circle of radius r about c.
inline ShapePoint pointOnCircle(const ShapePoint& c, double r, double theta) {
    return {truncate(std::cos(theta) * r + toDouble(c.x)), truncate(std::sin(theta) * r + toDouble(c.y))};
}

inline double distance(const ShapePoint& a, const ShapePoint& b) {
    return std::hypot(difference(a.x, b.x), difference(a.y, b.y));
}

// Distance from m to the segment g..c.
double distanceToSegment(const ShapePoint& m, const ShapePoint& g, const ShapePoint& c);

// Orders the points by a key, ascending (or descending); equal keys keep their
// order, so the result is the same on every run.
template <typename KeyFn>
void orderByKey(std::vector<ShapePoint>& points, KeyFn key, bool descending = false) {
    std::vector<std::pair<double, ShapePoint>> keyed;
    keyed.reserve(points.size());
    for (const ShapePoint& p : points) keyed.emplace_back(key(p), p);
    if (descending) {
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    } else {
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    for (std::size_t i = 0; i < keyed.size(); ++i) points[i] = keyed[i].second;
}

// One pass of the y-level refinement and, when it changed anything, the
// following passes, then the kind's end-of-pass ordering. The policy gives the
// kind's differences:
//   bool keepAlways(f, g)       f is kept whatever its distance from g
//   void replace(g, step, out)  appends what stands in for a vertex dropped
//                               above the last kept vertex g
//   void finishPass(points)     orders the list at the end of every pass
//   void nextPass(points, pass) runs the kind's refinement on the next pass
template <typename Policy>
void refinePass(std::vector<ShapePoint>& points, int pass, int lastPass, const Policy& policy, double step) {
    std::vector<ShapePoint> sorted = points;
    std::stable_sort(sorted.begin(), sorted.end(), [](const ShapePoint& a, const ShapePoint& b) { return a.y < b.y; });
    std::vector<ShapePoint> kept;
    kept.reserve(sorted.size() + 8);
    bool changed = false;
    for (const ShapePoint& f : sorted) {
        if (kept.empty() || policy.keepAlways(f, kept.back())) {
            kept.push_back(f);
            continue;
        }
        const ShapePoint g = kept.back();
        const double dy = std::fabs(difference(f.y, g.y));
        if (dy >= step || dy == 0) {
            kept.push_back(f);
            continue;
        }
        // f lies on a level too close above g's: it goes, and points on g's
        // level and one full step above may stand in for it.
        changed = true;
        policy.replace(g, step, kept);
    }
    points = std::move(kept);
    if (changed) policy.nextPass(points, pass + 1, lastPass);
    policy.finishPass(points);
}

// The stand-ins of a circle of radius r about c: the other crossing of g's
// level, then, when its chord would miss the arc by more than the step, the
// crossing of the level one step above that lies nearer in angle.
void replaceOnCircle(const ShapePoint& c, double r, const ShapePoint& g, double step, std::vector<ShapePoint>& out);

// The stand-ins of an arc of radius r about c (ring arc, sector): both
// crossings of g's level that lie on the arc, then the crossing of the level
// one step above that lies on the arc, the nearer in angle when both do, when
// its chord would miss the arc by more than the step. Nothing when g itself is
// off the arc. angleOf gives the angle that measures nearness and the halfway
// point, so a sweep across angle 0 can be measured unwrapped.
template <typename OnArc, typename AngleOf>
void replaceOnArc(const ShapePoint& c, double r, const ShapePoint& g, double step, OnArc onArc, AngleOf angleOf,
                  std::vector<ShapePoint>& out) {
    if (!onArc(g)) return;
    const double cx = toDouble(c.x);
    const double cy = toDouble(c.y);
    const double gy = toDouble(g.y);

    const double o = r * r - (gy - cy) * (gy - cy);
    if (passesRootTest(o)) {
        const ShapePoint left{truncate(cx - std::sqrt(o)), g.y};
        const ShapePoint right{truncate(cx + std::sqrt(o)), g.y};
        if (onArc(left)) out.push_back(left);
        if (onArc(right)) out.push_back(right);
    }

    const double y1 = gy + step;
    const double d = r * r - (y1 - cy) * (y1 - cy);
    if (!passesRootTest(d)) return;
    const ShapePoint cl{truncate(cx - std::sqrt(d)), truncate(y1)};
    const ShapePoint cr{truncate(cx + std::sqrt(d)), truncate(y1)};
    const bool inL = onArc(cl);
    const bool inR = onArc(cr);
    if (!inL && !inR) return;
    const double v = angleOf(g);
    const double uL = angleOf(cl);
    const double uR = angleOf(cr);
    const bool takeRight = !inL || (inR && std::fabs(uL - v) > std::fabs(uR - v));
    const ShapePoint next = takeRight ? cr : cl;
    const double m = ((takeRight ? uR : uL) + v) * 0.5;
    if (distanceToSegment(pointOnCircle(c, r, m), g, next) > step) out.push_back(next);
}

}  // namespace curve_math
