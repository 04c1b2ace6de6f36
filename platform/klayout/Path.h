#pragma once

// Paths: a spine of points with a width and extensions at both ends. A
// negative width means round ends (a half circle about each end point, its
// radius half the width; the extensions are then not used). Zero width is a
// line without area.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <numbers>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/Point.h"
#include "platform/klayout/Polygon.h"

namespace db {

// Number of points of a full circle when round path ends are turned into
// polygons.
inline int ms_num_circle_points = 32;

// One side of a path outline with the cap at its far end. Walking the spine
// forward (from..to) gives the left side from the start to the end and the
// end cap up to, not including, the right side's first point; walking it
// backward gives the right side the same way. The two calls in a row give
// the whole outline.
//
// width < 0 means round ends: a cap is a half circle of ncircle points
// (at least 2, both ends included) and the extensions are not used. Otherwise
// a cap is the square end moved out by its extension (bgn_ext at the start,
// end_ext at the end), two corner points, and ncircle is not used. Joins are
// mitred, bevelled where the spine turns back sharply. The spine should be
// the real points (no repeats); a single point gives a box or a circle
// about it. Points are rounded to C.
template <class C, class Iter, class Inserter>
void create_shifted_points(C bgn_ext, C end_ext, C width, bool forward, Iter from, Iter to, int ncircle,
                           Inserter pts) {
    std::vector<DPoint> spine;
    for (Iter i = from; i != to; ++i) spine.push_back(DPoint(double((*i).x()), double((*i).y())));
    if (spine.empty()) return;
    if (!forward) std::reverse(spine.begin(), spine.end());
    const bool roundEnds = width < 0;
    const double hw = std::fabs(static_cast<double>(width)) / 2.0;
    const double startExt = roundEnds ? 0.0 : static_cast<double>(forward ? bgn_ext : end_ext);
    const double endExt = roundEnds ? 0.0 : static_cast<double>(forward ? end_ext : bgn_ext);
    auto put = [&](double x, double y) { *pts++ = point<C>(DPoint(x, y)); };
    auto unit = [](const DPoint& a, const DPoint& b) {
        const double dx = b.x() - a.x(), dy = b.y() - a.y();
        const double l = std::hypot(dx, dy);
        return l > 0 ? DVector(dx / l, dy / l) : DVector(1, 0);
    };
    const std::size_t n = spine.size();
    // A single point walks along +x forward and -x backward.
    DVector d = n > 1 ? unit(spine[0], spine[1]) : DVector(forward ? 1 : -1, 0);
    DVector nrm(-d.y(), d.x());
    const DPoint p0 = spine[0];
    put(p0.x() - d.x() * startExt + nrm.x() * hw, p0.y() - d.y() * startExt + nrm.y() * hw);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const DPoint p = spine[i];
        const DVector d2 = unit(p, spine[i + 1]);
        const DVector n2(-d2.y(), d2.x());
        const double c = 1.0 + d.x() * d2.x() + d.y() * d2.y();
        if (c > 1e-3) {
            const double f = hw / c;
            put(p.x() + (nrm.x() + n2.x()) * f, p.y() + (nrm.y() + n2.y()) * f);
        } else {
            put(p.x() + nrm.x() * hw, p.y() + nrm.y() * hw);
            put(p.x() + n2.x() * hw, p.y() + n2.y() * hw);
        }
        d = d2;
        nrm = n2;
    }
    const DPoint pe = spine[n - 1];
    if (!roundEnds) {
        put(pe.x() + d.x() * endExt + nrm.x() * hw, pe.y() + d.y() * endExt + nrm.y() * hw);
    } else {
        // Half circle from the left side around the end; its last point (on
        // the right side) is the other walk's first.
        const int count = std::max(2, ncircle);
        const double a0 = std::atan2(nrm.y(), nrm.x());
        for (int k = 0; k + 1 < count; ++k) {
            const double a = a0 - std::numbers::pi * k / (count - 1);
            put(pe.x() + hw * std::cos(a), pe.y() + hw * std::sin(a));
        }
    }
}

template <class C>
class path {
public:
    using coord_type = C;
    using point_type = point<C>;
    using box_type = db::box<C>;
    using distance_type = C;
    using const_iterator = typename std::vector<point_type>::const_iterator;

    path() = default;
    template <class Iter>
    path(Iter from, Iter to, C width, C bgn_ext = 0, C end_ext = 0)
        : points_(from, to), width_(width), bgn_ext_(bgn_ext), end_ext_(end_ext) {}

    template <class Iter>
    void assign(Iter from, Iter to) {
        points_.assign(from, to);
    }
    // Number of spine points.
    std::size_t points() const { return points_.size(); }
    const_iterator begin() const { return points_.begin(); }
    const_iterator end() const { return points_.end(); }
    const std::vector<point_type>& spine() const { return points_; }

    C width() const { return width_; }
    void width(C w) { width_ = w; }
    C bgn_ext() const { return bgn_ext_; }
    void bgn_ext(C e) { bgn_ext_ = e; }
    C end_ext() const { return end_ext_; }
    void end_ext(C e) { end_ext_ = e; }
    bool round() const { return width_ < 0; }

    // The spine without repeated points and without points the spine passes
    // straight through.
    std::vector<point_type> real_points() const {
        std::vector<point_type> r;
        for (const point_type& p : points_) {
            if (!r.empty() && r.back() == p) continue;
            if (r.size() >= 2 && detail::crossOf(r[r.size() - 2], r.back(), p) == 0 &&
                detail::dotOf(r.back(), r[r.size() - 2], p) < 0) {
                r.back() = p;
                continue;
            }
            r.push_back(p);
        }
        return r;
    }

    // Outline of the path as a polygon: both sides of the spine from
    // create_shifted_points, round ends with half the circle resolution.
    db::polygon<C> polygon() const {
        db::polygon<C> result;
        const std::vector<point_type> pts = real_points();
        if (pts.empty()) return result;
        const int ncircle = round() ? std::max(2, ms_num_circle_points / 2) : 2;
        std::vector<point_type> ring;
        create_shifted_points(bgn_ext_, end_ext_, width_, true, pts.begin(), pts.end(), ncircle, std::back_inserter(ring));
        create_shifted_points(bgn_ext_, end_ext_, width_, false, pts.begin(), pts.end(), ncircle, std::back_inserter(ring));
        result.assign_hull(ring.begin(), ring.end());
        return result;
    }

    box_type bbox() const { return polygon().box(); }

    // Spine transformed; width and extensions scaled by the magnification.
    template <class Tr>
    path<typename Tr::target_coord_type> transformed(const Tr& t) const {
        using F = typename Tr::target_coord_type;
        std::vector<point<F>> pts;
        pts.reserve(points_.size());
        for (const point_type& p : points_) pts.push_back(t(p));
        const double m = magnification(t);
        return path<F>(pts.begin(), pts.end(), coord_traits<F>::rounded(width_ * m),
                       coord_traits<F>::rounded(bgn_ext_ * m), coord_traits<F>::rounded(end_ext_ * m));
    }

    friend bool operator==(const path& a, const path& b) {
        return a.width_ == b.width_ && a.bgn_ext_ == b.bgn_ext_ && a.end_ext_ == b.end_ext_ && a.points_ == b.points_;
    }
    friend bool operator!=(const path& a, const path& b) { return !(a == b); }
    friend bool operator<(const path& a, const path& b) {
        if (a.width_ != b.width_) return a.width_ < b.width_;
        if (a.bgn_ext_ != b.bgn_ext_) return a.bgn_ext_ < b.bgn_ext_;
        if (a.end_ext_ != b.end_ext_) return a.end_ext_ < b.end_ext_;
        return a.points_ < b.points_;
    }

private:
    template <class Tr>
    static double magnification(const Tr& t) {
        if constexpr (requires { t.mag(); }) {
            return t.mag();
        } else {
            return 1.0;
        }
    }

    std::vector<point_type> points_;
    C width_ = 0;
    C bgn_ext_ = 0;
    C end_ext_ = 0;
};

using Path = path<Coord>;
using DPath = path<DCoord>;

}  // namespace db
