#pragma once

// Contours and polygons.
//
// A contour is a closed ring of points; the closing edge from the last point
// back to the first is implied. On assignment a contour can be
//  - compressed: repeated points and straight-through points (a point on the
//    straight line between its neighbours) removed; with remove_reflected
//    also spikes (a point where the ring turns straight back);
//  - normalised: hulls counter-clockwise (positive area2), holes clockwise
//    (negative area2), starting at the smallest point (x, then y). A contour
//    of zero area keeps its direction. Normalised contours of the same ring
//    compare equal whatever their start point and direction.
// Without compression every point stays, collinear and repeated ones too;
// the lossless audits of the import rely on that.
//
// A polygon is a hull and any number of holes (kept sorted, so equal polygons
// compare equal whatever the order the holes were added in). A simple
// polygon has a hull only.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/Point.h"

namespace db {

namespace detail {

class PolygonStore;

template <class C>
long double areaProduct(const point<C>& a, const point<C>& b) {
    return static_cast<long double>(a.x()) * b.y() - static_cast<long double>(b.x()) * a.y();
}

inline area_type areaProduct(const point<Coord>& a, const point<Coord>& b) {
    return area_type(a.x()) * b.y() - area_type(b.x()) * a.y();
}

template <class C>
using area2_t = std::conditional_t<std::is_integral_v<C>, area_type, long double>;

template <class C>
area2_t<C> ringArea2(const std::vector<point<C>>& pts) {
    area2_t<C> sum = 0;
    const std::size_t n = pts.size();
    for (std::size_t i = 0; i < n; ++i) sum += areaProduct(pts[i], pts[(i + 1) % n]);
    return sum;
}

template <class C>
long double crossOf(const point<C>& a, const point<C>& b, const point<C>& c) {
    return (static_cast<long double>(b.x()) - a.x()) * (static_cast<long double>(c.y()) - a.y()) -
           (static_cast<long double>(b.y()) - a.y()) * (static_cast<long double>(c.x()) - a.x());
}
inline area_type crossOf(const point<Coord>& a, const point<Coord>& b, const point<Coord>& c) {
    return cross_product(a, b, c);
}
template <class C>
long double dotOf(const point<C>& a, const point<C>& b, const point<C>& c) {
    return (static_cast<long double>(b.x()) - a.x()) * (static_cast<long double>(c.x()) - a.x()) +
           (static_cast<long double>(b.y()) - a.y()) * (static_cast<long double>(c.y()) - a.y());
}
inline area_type dotOf(const point<Coord>& a, const point<Coord>& b, const point<Coord>& c) {
    return dot_product(a, b, c);
}

// Removes repeated and straight-through points (and spikes when asked) from
// a ring, treating it as cyclic.
template <class C>
void compressRing(std::vector<point<C>>& pts, bool removeReflected) {
    // b lies between a and c on one line: straight through when a and c are
    // on opposite sides of b, a spike when on the same side.
    auto removable = [removeReflected](const point<C>& a, const point<C>& b, const point<C>& c) {
        if (a == b || b == c) return true;
        if (crossOf(a, b, c) != 0) return false;
        return dotOf(b, a, c) < 0 || removeReflected;
    };
    std::vector<point<C>> s;
    s.reserve(pts.size());
    for (const point<C>& p : pts) {
        while (s.size() >= 2 && removable(s[s.size() - 2], s.back(), p)) s.pop_back();
        if (s.empty() || s.back() != p) s.push_back(p);
    }
    std::size_t first = 0;
    for (;;) {
        const std::size_t n = s.size() - first;
        if (n >= 2 && s.back() == s[first]) {
            s.pop_back();
        } else if (n >= 3 && removable(s[s.size() - 2], s.back(), s[first])) {
            s.pop_back();
        } else if (n >= 3 && removable(s.back(), s[first], s[first + 1])) {
            ++first;
        } else {
            break;
        }
    }
    pts.assign(s.begin() + static_cast<std::ptrdiff_t>(first), s.end());
}

// Rotates the ring to start at its smallest point; of several equal smallest
// points the one giving the smallest sequence wins.
template <class C>
void rotateToSmallest(std::vector<point<C>>& pts) {
    const std::size_t n = pts.size();
    if (n < 2) return;
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (pts[i] < pts[best]) best = i;
    }
    for (std::size_t i = best + 1; i < n; ++i) {
        if (pts[i] != pts[best]) continue;
        for (std::size_t k = 1; k < n; ++k) {
            const point<C>& a = pts[(i + k) % n];
            const point<C>& b = pts[(best + k) % n];
            if (a != b) {
                if (a < b) best = i;
                break;
            }
        }
    }
    std::rotate(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(best), pts.end());
}

}  // namespace detail

template <class C>
class polygon_contour {
public:
    using coord_type = C;
    using point_type = point<C>;
    using box_type = db::box<C>;
    using area2_type = detail::area2_t<C>;
    using const_iterator = typename std::vector<point_type>::const_iterator;

    polygon_contour() = default;

    template <class Iter>
    void assign(Iter from, Iter to, bool hole = false, bool compress = true, bool normalize = true,
                bool remove_reflected = false) {
        points_.assign(from, to);
        hole_ = hole;
        if (compress) detail::compressRing(points_, remove_reflected);
        if (normalize) {
            const area2_type a = detail::ringArea2(points_);
            if ((a < 0 && !hole) || (a > 0 && hole)) std::reverse(points_.begin(), points_.end());
            detail::rotateToSmallest(points_);
        }
    }

    std::size_t size() const { return points_.size(); }
    bool empty() const { return points_.empty(); }
    const point_type& operator[](std::size_t i) const { return points_[i]; }
    const_iterator begin() const { return points_.begin(); }
    const_iterator end() const { return points_.end(); }
    const std::vector<point_type>& points() const { return points_; }
    bool is_hole() const { return hole_; }

    // Twice the signed area (shoelace sum): positive counter-clockwise.
    area2_type area2() const { return detail::ringArea2(points_); }
    box_type bbox() const {
        box_type b;
        for (const point_type& p : points_) b += p;
        return b;
    }

    friend bool operator==(const polygon_contour& a, const polygon_contour& b) {
        return a.hole_ == b.hole_ && a.points_ == b.points_;
    }
    friend bool operator!=(const polygon_contour& a, const polygon_contour& b) { return !(a == b); }
    friend bool operator<(const polygon_contour& a, const polygon_contour& b) {
        if (a.hole_ != b.hole_) return !a.hole_;
        if (a.points_.size() != b.points_.size()) return a.points_.size() < b.points_.size();
        return a.points_ < b.points_;
    }

private:
    friend class detail::PolygonStore;  // restores stored contours as they were

    std::vector<point_type> points_;
    bool hole_ = false;
};

namespace detail {

// The points of a contour under a transformation.
template <class C, class Tr>
std::vector<point<typename Tr::target_coord_type>> mapped(const polygon_contour<C>& contour, const Tr& t) {
    std::vector<point<typename Tr::target_coord_type>> pts;
    pts.reserve(contour.size());
    for (const point<C>& p : contour) pts.push_back(t(p));
    return pts;
}

}  // namespace detail

template <class C>
class polygon {
public:
    using coord_type = C;
    using point_type = point<C>;
    using box_type = db::box<C>;
    using contour_type = polygon_contour<C>;
    using area2_type = typename contour_type::area2_type;

    polygon() = default;
    explicit polygon(const box_type& b) {
        if (!b.empty()) {
            const point_type pts[4] = {b.p1(), point_type(b.right(), b.bottom()), b.p2(),
                                       point_type(b.left(), b.top())};
            assign_hull(pts, pts + 4);
        }
    }

    template <class Iter>
    void assign_hull(Iter from, Iter to, bool compress = true, bool remove_reflected = false) {
        hull_.assign(from, to, false, compress, true, remove_reflected);
    }
    template <class Iter>
    void insert_hole(Iter from, Iter to, bool compress = true, bool remove_reflected = false) {
        contour_type hole;
        hole.assign(from, to, true, compress, true, remove_reflected);
        holes_.insert(std::upper_bound(holes_.begin(), holes_.end(), hole), std::move(hole));
    }
    void clear() {
        hull_ = contour_type();
        holes_.clear();
    }

    const contour_type& hull() const { return hull_; }
    std::size_t holes() const { return holes_.size(); }
    const contour_type& hole(std::size_t i) const { return holes_[i]; }
    // Contour 0 is the hull, then the holes.
    std::size_t contours() const { return holes_.size() + 1; }
    const contour_type& contour(std::size_t i) const { return i == 0 ? hull_ : holes_[i - 1]; }
    std::size_t vertices() const {
        std::size_t n = hull_.size();
        for (const contour_type& c : holes_) n += c.size();
        return n;
    }

    // Hull minus holes, twice over, when the contours are normalised.
    area2_type area2() const {
        area2_type a = hull_.area2();
        for (const contour_type& c : holes_) a += c.area2();
        return a;
    }
    double area() const { return static_cast<double>(area2()) / 2.0; }
    box_type box() const { return hull_.bbox(); }
    box_type bbox() const { return box(); }

    // Image under a transformation, renormalised (a mirror turns orientation
    // around) and, by default, compressed.
    template <class Tr>
    polygon<typename Tr::target_coord_type> transformed(const Tr& t, bool compress = true,
                                                        bool remove_reflected = false) const {
        polygon<typename Tr::target_coord_type> r;
        for (std::size_t i = 0; i < contours(); ++i) {
            const auto pts = detail::mapped(contour(i), t);
            if (i == 0) {
                r.assign_hull(pts.begin(), pts.end(), compress, remove_reflected);
            } else {
                r.insert_hole(pts.begin(), pts.end(), compress, remove_reflected);
            }
        }
        return r;
    }

    friend bool operator==(const polygon& a, const polygon& b) { return a.hull_ == b.hull_ && a.holes_ == b.holes_; }
    friend bool operator!=(const polygon& a, const polygon& b) { return !(a == b); }
    // As the list hull, holes... compares.
    friend bool operator<(const polygon& a, const polygon& b) {
        if (a.hull_ < b.hull_) return true;
        if (b.hull_ < a.hull_) return false;
        return a.holes_ < b.holes_;
    }

private:
    friend class detail::PolygonStore;

    // The hull in place: most polygons have no holes, and a polygon then
    // costs one allocation (its points) instead of two.
    contour_type hull_;
    std::vector<contour_type> holes_;  // sorted
};

template <class C>
class simple_polygon {
public:
    using coord_type = C;
    using point_type = point<C>;
    using box_type = db::box<C>;
    using contour_type = polygon_contour<C>;
    using area2_type = typename contour_type::area2_type;

    simple_polygon() = default;

    template <class Iter>
    void assign_hull(Iter from, Iter to, bool compress = true, bool remove_reflected = false) {
        hull_.assign(from, to, false, compress, true, remove_reflected);
    }

    const contour_type& hull() const { return hull_; }
    std::size_t holes() const { return 0; }
    std::size_t vertices() const { return hull_.size(); }
    area2_type area2() const { return hull_.area2(); }
    double area() const { return static_cast<double>(area2()) / 2.0; }
    box_type box() const { return hull_.bbox(); }
    box_type bbox() const { return box(); }

    template <class Tr>
    simple_polygon<typename Tr::target_coord_type> transformed(const Tr& t, bool compress = true,
                                                               bool remove_reflected = false) const {
        simple_polygon<typename Tr::target_coord_type> r;
        const auto pts = detail::mapped(hull_, t);
        r.assign_hull(pts.begin(), pts.end(), compress, remove_reflected);
        return r;
    }

    friend bool operator==(const simple_polygon& a, const simple_polygon& b) { return a.hull_ == b.hull_; }
    friend bool operator!=(const simple_polygon& a, const simple_polygon& b) { return !(a == b); }
    friend bool operator<(const simple_polygon& a, const simple_polygon& b) { return a.hull_ < b.hull_; }

private:
    contour_type hull_;
};

using Polygon = polygon<Coord>;
using DPolygon = polygon<DCoord>;
using SimplePolygon = simple_polygon<Coord>;
using PolygonContour = polygon_contour<Coord>;

}  // namespace db
