#pragma once

// Paths: a spine of points with a width and extensions at both ends. A
// negative width means round ends (a half circle about each end point, its
// radius half the width; the extensions are then not used). Zero width is a
// line without area.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/Point.h"
#include "platform/klayout/Polygon.h"

namespace db {

// Number of points of a full circle when round path ends are turned into
// polygons.
inline int ms_num_circle_points = 32;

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

    // Outline of the path as a polygon: mitred joins (bevelled where the
    // spine turns back sharply), square ends moved out by the extensions, or
    // half circles for round ends. Points are rounded to the grid.
    db::polygon<C> polygon() const {
        db::polygon<C> result;
        const std::vector<point_type> pts = real_points();
        if (pts.empty()) return result;
        const double hw = std::abs(static_cast<double>(width_)) / 2.0;
        std::vector<DPoint> out;
        if (pts.size() == 1) {
            const DPoint c(pts[0].x(), pts[0].y());
            if (round()) {
                arc(out, c, DVector(1, 0), hw, 0.0, 2.0 * std::numbers::pi, false);
            } else {
                const double b = bgn_ext_, e = end_ext_;
                out = {DPoint(c.x() - b, c.y() - hw), DPoint(c.x() + e, c.y() - hw), DPoint(c.x() + e, c.y() + hw),
                       DPoint(c.x() - b, c.y() + hw)};
            }
        } else {
            side(out, pts, hw, true);
            side(out, pts, hw, false);
        }
        std::vector<point_type> ring;
        ring.reserve(out.size());
        for (const DPoint& p : out) ring.push_back(point_type(DPoint(p)));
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

    // Points of an arc about c of radius r, from the direction of `from`
    // turning by `sweep` radians, without its end point when open.
    static void arc(std::vector<DPoint>& out, const DPoint& c, const DVector& from, double r, double start,
                    double sweep, bool includeEnd) {
        const int n = std::max(4, ms_num_circle_points);
        const int steps = std::max(1, static_cast<int>(std::lround(n * std::fabs(sweep) / (2.0 * std::numbers::pi))));
        const double a0 = std::atan2(from.y(), from.x()) + start;
        const int last = includeEnd ? steps : steps - 1;
        for (int i = 0; i <= last; ++i) {
            const double a = a0 + sweep * i / steps;
            out.push_back(DPoint(c.x() + r * std::cos(a), c.y() + r * std::sin(a)));
        }
    }

    // One side of the outline: the left side walking forward, or the right
    // side walking backward, each with its end cap.
    void side(std::vector<DPoint>& out, const std::vector<point_type>& pts, double hw, bool forward) const {
        const std::size_t n = pts.size();
        auto at = [&](std::size_t i) {
            const point_type& p = pts[forward ? i : n - 1 - i];
            return DPoint(p.x(), p.y());
        };
        auto unit = [](const DPoint& a, const DPoint& b) {
            const double dx = b.x() - a.x(), dy = b.y() - a.y();
            const double l = std::hypot(dx, dy);
            return DVector(dx / l, dy / l);
        };
        const double startExt = forward ? bgn_ext_ : end_ext_;
        const double endExt = forward ? end_ext_ : bgn_ext_;
        DVector d = unit(at(0), at(1));
        DVector nrm(-d.y(), d.x());
        const DPoint p0 = at(0);
        if (!round()) {
            out.push_back(DPoint(p0.x() - d.x() * startExt + nrm.x() * hw, p0.y() - d.y() * startExt + nrm.y() * hw));
        } else if (forward) {
            out.push_back(DPoint(p0.x() + nrm.x() * hw, p0.y() + nrm.y() * hw));
        }
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const DPoint p = at(i);
            const DVector d2 = unit(p, at(i + 1));
            const DVector n2(-d2.y(), d2.x());
            const double c = 1.0 + d.x() * d2.x() + d.y() * d2.y();
            if (c > 1e-3) {
                const double f = hw / c;
                out.push_back(DPoint(p.x() + (nrm.x() + n2.x()) * f, p.y() + (nrm.y() + n2.y()) * f));
            } else {
                out.push_back(DPoint(p.x() + nrm.x() * hw, p.y() + nrm.y() * hw));
                out.push_back(DPoint(p.x() + n2.x() * hw, p.y() + n2.y() * hw));
            }
            d = d2;
            nrm = n2;
        }
        const DPoint pe = at(n - 1);
        if (!round()) {
            out.push_back(DPoint(pe.x() + d.x() * endExt + nrm.x() * hw, pe.y() + d.y() * endExt + nrm.y() * hw));
        } else {
            // Half circle from the left side around the end to the right side.
            arc(out, pe, nrm, hw, 0.0, -std::numbers::pi, false);
            out.push_back(DPoint(pe.x() - nrm.x() * hw, pe.y() - nrm.y() * hw));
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
