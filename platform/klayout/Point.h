/*
 * Gives positions and displacements separate types, so that a point plus a vector is a point, the
 * difference of two points is a vector, and adding two points has no operator. A change of
 * coordinate type goes through explicit constructors that pass both coordinates to coord_traits,
 * where rounding happens. The plain operators compute in the coordinate type itself, while
 * cross_product and dot_product widen to 128 bits first.
 */
#pragma once

// Points and displacement vectors of the layout database. Layouts hold 32-bit
// integer coordinates in database units; double coordinates serve views and
// transformations. Conversions from double to integer round half away from
// zero and saturate at the ends of the coordinate range (never wrap).

#include <cmath>
#include <cstdint>
#include <limits>

namespace db {

using Coord = std::int32_t;
using DCoord = double;
// Signed double areas: a 32-bit polygon's double area can exceed 64 bits.
using area_type = __int128;

// Serves coordinate types without a specialisation, such as double, where the cast leaves the
// value unchanged.
template <class C>
struct coord_traits {
    static C rounded(double v) { return static_cast<C>(v); }
};

template <>
struct coord_traits<std::int32_t> {
    static std::int32_t rounded(double v) {
        // NaN would fail both range tests below and reach the cast, which is undefined for it.
        if (std::isnan(v)) return 0;
        // Rounding the magnitude and then restoring the sign keeps halves symmetric: 2.5 gives 3
        // and -2.5 gives -floor(3.0) = -3, where floor(v + 0.5) would give -2.
        const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
        // Both limits are exact in double. They are tested before the cast because casting an
        // out-of-range double is undefined.
        if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
            return std::numeric_limits<std::int32_t>::min();
        }
        if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            return std::numeric_limits<std::int32_t>::max();
        }
        return static_cast<std::int32_t>(r);
    }
};

template <class C>
class vector;

template <class C>
class point {
public:
    using coord_type = C;

    constexpr point() = default;
    constexpr point(C x, C y) : x_(x), y_(y) {}
    template <class D>
    explicit point(const point<D>& p) : x_(coord_traits<C>::rounded(p.x())), y_(coord_traits<C>::rounded(p.y())) {}

    constexpr C x() const { return x_; }
    constexpr C y() const { return y_; }
    void set_x(C x) { x_ = x; }
    void set_y(C y) { y_ = y; }

    friend constexpr bool operator==(const point& a, const point& b) { return a.x_ == b.x_ && a.y_ == b.y_; }
    friend constexpr bool operator!=(const point& a, const point& b) { return !(a == b); }
    // Lexicographic: x first, then y.
    friend constexpr bool operator<(const point& a, const point& b) {
        return a.x_ < b.x_ || (a.x_ == b.x_ && a.y_ < b.y_);
    }

    point& operator+=(const vector<C>& v);
    point& operator-=(const vector<C>& v);

private:
    C x_ = 0;
    C y_ = 0;
};

template <class C>
class vector {
public:
    using coord_type = C;

    constexpr vector() = default;
    constexpr vector(C x, C y) : x_(x), y_(y) {}
    template <class D>
    explicit vector(const vector<D>& v)
        : x_(coord_traits<C>::rounded(v.x())), y_(coord_traits<C>::rounded(v.y())) {}
    constexpr explicit vector(const point<C>& p) : x_(p.x()), y_(p.y()) {}

    constexpr C x() const { return x_; }
    constexpr C y() const { return y_; }
    void set_x(C x) { x_ = x; }
    void set_y(C y) { y_ = y; }

    friend constexpr bool operator==(const vector& a, const vector& b) { return a.x_ == b.x_ && a.y_ == b.y_; }
    friend constexpr bool operator!=(const vector& a, const vector& b) { return !(a == b); }
    friend constexpr bool operator<(const vector& a, const vector& b) {
        return a.x_ < b.x_ || (a.x_ == b.x_ && a.y_ < b.y_);
    }
    // Computed in C without widening or saturation, so 32-bit results must stay within the
    // coordinate range.
    friend constexpr vector operator+(const vector& a, const vector& b) { return vector(a.x_ + b.x_, a.y_ + b.y_); }
    friend constexpr vector operator-(const vector& a, const vector& b) { return vector(a.x_ - b.x_, a.y_ - b.y_); }
    constexpr vector operator-() const { return vector(-x_, -y_); }
    vector& operator+=(const vector& v) {
        x_ += v.x_;
        y_ += v.y_;
        return *this;
    }

private:
    C x_ = 0;
    C y_ = 0;
};

template <class C>
point<C>& point<C>::operator+=(const vector<C>& v) {
    x_ += v.x();
    y_ += v.y();
    return *this;
}

template <class C>
point<C>& point<C>::operator-=(const vector<C>& v) {
    x_ -= v.x();
    y_ -= v.y();
    return *this;
}

template <class C>
constexpr point<C> operator+(const point<C>& p, const vector<C>& v) {
    return point<C>(p.x() + v.x(), p.y() + v.y());
}

template <class C>
constexpr point<C> operator-(const point<C>& p, const vector<C>& v) {
    return point<C>(p.x() - v.x(), p.y() - v.y());
}

// For 32-bit points each difference must fit 32 bits; -2000000000 and 2000000000 are too far apart
// for it.
template <class C>
constexpr vector<C> operator-(const point<C>& a, const point<C>& b) {
    return vector<C>(a.x() - b.x(), a.y() - b.y());
}

// (b - a) × (c - a) and (b - a) · (c - a), exact for any 32-bit points
// (differences need 33 bits and their products 66).
inline area_type cross_product(const point<Coord>& a, const point<Coord>& b, const point<Coord>& c) {
    // Casting the first operand makes the whole subtraction 128-bit. The result is zero for
    // collinear points and positive when c lies left of the line from a to b: (0,0), (4,0), (0,3)
    // gives 4 * 3 - 0 * 0 = 12.
    const area_type bx = area_type(b.x()) - a.x(), by = area_type(b.y()) - a.y();
    const area_type cx = area_type(c.x()) - a.x(), cy = area_type(c.y()) - a.y();
    return bx * cy - by * cx;
}
inline area_type dot_product(const point<Coord>& a, const point<Coord>& b, const point<Coord>& c) {
    // For collinear points the sign is negative when b and c lie on opposite sides of a: a =
    // (5,0), b = (0,0), c = (9,0) gives -5 * 4 = -20.
    const area_type bx = area_type(b.x()) - a.x(), by = area_type(b.y()) - a.y();
    const area_type cx = area_type(c.x()) - a.x(), cy = area_type(c.y()) - a.y();
    return bx * cx + by * cy;
}

using Point = point<Coord>;
using Vector = vector<Coord>;
using DPoint = point<DCoord>;
using DVector = vector<DCoord>;

}  // namespace db
