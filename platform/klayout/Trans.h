#pragma once

// Transformations of the layout database.
//
// Both kinds map a point p to  disp + R(angle) · M · (mag · p):  the point is
// first mirrored at the x axis (M, when mirrored), then magnified, rotated
// counter-clockwise about the origin and displaced. This is the order of a
// GDSII STRANS. Products read like functions: (a * b)(p) == a(b(p)), so the
// right-hand side is applied first.
//
// simple_trans holds one of the 8 orthogonal orientations and an integer
// displacement; it is exact. complex_trans adds any angle and a positive
// magnification and keeps its displacement as doubles. For the 8 orientations
// its sine and cosine are held exactly (0, 1 or -1), so products and inverses
// of orthogonal transformations with power-of-two magnifications are exact,
// and t * t.inverted() is the identity bit for bit.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <type_traits>

#include "platform/klayout/Point.h"

namespace db {

// Orientation codes: rotation by 0, 90, 180, 270 degrees, and the same after
// mirroring at the x axis (M0 mirrors at the x axis, M90 at the y axis, M45
// and M135 at the diagonals).
enum Orientation : int { R0 = 0, R90 = 1, R180 = 2, R270 = 3, M0 = 4, M45 = 5, M90 = 6, M135 = 7 };

namespace detail {

template <class C>
C sum(C a, C b) {
    if constexpr (std::is_same_v<C, std::int32_t>) {
        const std::int64_t s = std::int64_t(a) + b;  // saturates; never overflows
        return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : static_cast<C>(s));
    } else {
        return a + b;
    }
}

template <class C>
C negated(C v) {
    if constexpr (std::is_same_v<C, std::int32_t>) {
        return v == INT32_MIN ? INT32_MAX : -v;  // saturates; never overflows
    } else {
        return -v;
    }
}

// (x, y) under orientation code o, without displacement.
template <class C>
void orient(int o, C& x, C& y) {
    if (o & 4) y = negated(y);
    const C px = x, py = y;
    switch (o & 3) {
        case 1: x = negated(py); y = px; break;
        case 2: x = negated(px); y = negated(py); break;
        case 3: x = py; y = negated(px); break;
        default: break;
    }
}

inline int composeOrientation(int a, int b) {
    // R(a) M_a R(b) M_b = R(a ± b) M_a M_b: mirroring reverses the sense of b.
    const int rot = (a & 4) ? ((a & 3) - (b & 3) + 4) & 3 : ((a & 3) + (b & 3)) & 3;
    return rot | ((a ^ b) & 4);
}

inline int invertOrientation(int o) {
    // A mirrored orientation is its own inverse; a rotation inverts its angle.
    return (o & 4) ? o : ((4 - (o & 3)) & 3);
}

}  // namespace detail

template <class C>
class simple_trans {
public:
    using coord_type = C;
    using target_coord_type = C;
    using point_type = point<C>;
    using vector_type = vector<C>;

    simple_trans() = default;
    simple_trans(int orientation, const vector_type& disp) : rot_(orientation & 7), disp_(disp) {}
    explicit simple_trans(const vector_type& disp) : disp_(disp) {}
    explicit simple_trans(int orientation) : rot_(orientation & 7) {}

    int rot() const { return rot_; }
    bool is_mirror() const { return (rot_ & 4) != 0; }
    // Rotation angle in degrees (0, 90, 180 or 270), mirroring aside.
    int angle() const { return (rot_ & 3) * 90; }
    const vector_type& disp() const { return disp_; }
    void set_disp(const vector_type& disp) { disp_ = disp; }
    bool is_unity() const { return rot_ == R0 && disp_ == vector_type(); }
    bool is_ortho() const { return true; }

    point_type operator()(const point_type& p) const {
        C x = p.x(), y = p.y();
        detail::orient(rot_, x, y);
        return point_type(detail::sum(x, disp_.x()), detail::sum(y, disp_.y()));
    }
    vector_type operator()(const vector_type& v) const {
        C x = v.x(), y = v.y();
        detail::orient(rot_, x, y);
        return vector_type(x, y);
    }

    simple_trans inverted() const {
        simple_trans t(detail::invertOrientation(rot_));
        t.disp_ = -t(disp_);
        return t;
    }
    simple_trans& invert() { return *this = inverted(); }

    friend simple_trans operator*(const simple_trans& a, const simple_trans& b) {
        return simple_trans(detail::composeOrientation(a.rot_, b.rot_), a(b.disp_) + a.disp_);
    }
    simple_trans& operator*=(const simple_trans& b) { return *this = *this * b; }

    friend bool operator==(const simple_trans& a, const simple_trans& b) {
        return a.rot_ == b.rot_ && a.disp_ == b.disp_;
    }
    friend bool operator!=(const simple_trans& a, const simple_trans& b) { return !(a == b); }
    friend bool operator<(const simple_trans& a, const simple_trans& b) {
        return a.rot_ < b.rot_ || (a.rot_ == b.rot_ && a.disp_ < b.disp_);
    }

private:
    int rot_ = R0;
    vector_type disp_;
};

// Maps I coordinates to F coordinates; R is the type of the factors.
template <class I, class F, class R = double>
class complex_trans {
public:
    using coord_type = I;
    using target_coord_type = F;
    using point_type = point<I>;
    using target_point_type = point<F>;
    using vector_type = vector<I>;
    using target_vector_type = vector<F>;

    complex_trans() = default;

    // mag > 0; angle in degrees, counter-clockwise; mirror at the x axis
    // before the rotation; then the displacement. Angles within 1e-10 degrees
    // of a quarter turn are taken as that quarter turn, so angles that went
    // through radians still give exact orthogonal transformations.
    template <class D>
    complex_trans(R mag, R angle, bool mirror, const vector<D>& disp)
        : dx_(disp.x()), dy_(disp.y()), mag_(mirror ? -mag : mag) {
        setAngle(angle);
    }
    complex_trans(R mag, R angle, bool mirror) : mag_(mirror ? -mag : mag) { setAngle(angle); }

    template <class D>
    explicit complex_trans(const simple_trans<D>& t)
        : dx_(t.disp().x()), dy_(t.disp().y()), mag_(t.is_mirror() ? -1.0 : 1.0) {
        setQuarter(t.rot() & 3);
    }
    template <class D>
    explicit complex_trans(const vector<D>& disp) : dx_(disp.x()), dy_(disp.y()) {}

    // Same factors, other coordinate types.
    template <class I2, class F2>
    explicit complex_trans(const complex_trans<I2, F2, R>& t)
        : dx_(t.disp().x()), dy_(t.disp().y()), sin_(t.rsin()), cos_(t.rcos()),
          mag_(t.is_mirror() ? -t.mag() : t.mag()) {}

    DVector disp() const { return DVector(dx_, dy_); }
    template <class D>
    void set_disp(const vector<D>& disp) {
        dx_ = disp.x();
        dy_ = disp.y();
    }
    R mag() const { return std::fabs(mag_); }
    bool is_mirror() const { return mag_ < 0; }
    R rsin() const { return sin_; }
    R rcos() const { return cos_; }
    // Rotation angle in degrees, in [0, 360).
    R angle() const {
        if (is_ortho()) return quarter() * 90.0;
        R a = std::atan2(sin_, cos_) * 180.0 / std::numbers::pi;
        return a < 0 ? a + 360.0 : a;
    }

    bool is_ortho() const {
        return (sin_ == 0 && std::fabs(cos_) == 1) || (cos_ == 0 && std::fabs(sin_) == 1);
    }
    bool is_mag() const { return mag() != 1.0; }
    bool is_complex() const { return is_mag() || !is_ortho(); }
    bool is_unity() const { return dx_ == 0 && dy_ == 0 && sin_ == 0 && cos_ == 1 && mag_ == 1; }

    // Orientation code of the rotation rounded to the nearest quarter turn,
    // with the mirror flag; exact for orthogonal transformations.
    int rot() const { return quarter() | (is_mirror() ? 4 : 0); }

    // Exact when the result fits: integer targets are rounded half away from
    // zero (saturating at the coordinate range).
    target_point_type operator()(const point_type& p) const {
        R x, y;
        linear(R(p.x()), R(p.y()), x, y);
        return target_point_type(coord_traits<F>::rounded(x + dx_), coord_traits<F>::rounded(y + dy_));
    }
    target_vector_type operator()(const vector_type& v) const {
        R x, y;
        linear(R(v.x()), R(v.y()), x, y);
        return target_vector_type(coord_traits<F>::rounded(x), coord_traits<F>::rounded(y));
    }
    // The linear part alone, in doubles.
    DVector apply_linear(const DVector& v) const {
        R x, y;
        linear(v.x(), v.y(), x, y);
        return DVector(x, y);
    }

    complex_trans inverted() const {
        complex_trans t;
        // (R M m)^-1 = M R(-a) / m = R(a) M / m when mirrored, R(-a) / m otherwise.
        t.cos_ = cos_;
        t.sin_ = is_mirror() ? sin_ : -sin_;
        t.mag_ = 1.0 / mag_;
        R x, y;
        t.linear(dx_, dy_, x, y);
        t.dx_ = -x;
        t.dy_ = -y;
        return t;
    }
    complex_trans& invert() { return *this = inverted(); }

    friend complex_trans operator*(const complex_trans& a, const complex_trans& b) {
        complex_trans t;
        // R(a) M_a R(b) M_b = R(a ± b) M_a M_b.
        const R sb = a.is_mirror() ? -b.sin_ : b.sin_;
        t.sin_ = a.sin_ * b.cos_ + a.cos_ * sb;
        t.cos_ = a.cos_ * b.cos_ - a.sin_ * sb;
        t.mag_ = a.mag_ * b.mag_;
        R x, y;
        a.linear(b.dx_, b.dy_, x, y);
        t.dx_ = x + a.dx_;
        t.dy_ = y + a.dy_;
        return t;
    }
    complex_trans& operator*=(const complex_trans& b) { return *this = *this * b; }

    // Exact comparison of the factors and the displacement.
    friend bool operator==(const complex_trans& a, const complex_trans& b) {
        return a.dx_ == b.dx_ && a.dy_ == b.dy_ && a.sin_ == b.sin_ && a.cos_ == b.cos_ && a.mag_ == b.mag_;
    }
    friend bool operator!=(const complex_trans& a, const complex_trans& b) { return !(a == b); }
    friend bool operator<(const complex_trans& a, const complex_trans& b) {
        if (a.dx_ != b.dx_) return a.dx_ < b.dx_;
        if (a.dy_ != b.dy_) return a.dy_ < b.dy_;
        if (a.sin_ != b.sin_) return a.sin_ < b.sin_;
        if (a.cos_ != b.cos_) return a.cos_ < b.cos_;
        return a.mag_ < b.mag_;
    }

private:
    void linear(R x, R y, R& ox, R& oy) const {
        const R m = std::fabs(mag_);
        x *= m;
        y *= mag_;  // negative when mirrored
        ox = cos_ * x - sin_ * y;
        oy = sin_ * x + cos_ * y;
    }

    void setQuarter(int q) {
        static const R s[4] = {0, 1, 0, -1};
        static const R c[4] = {1, 0, -1, 0};
        sin_ = s[q & 3];
        cos_ = c[q & 3];
    }

    void setAngle(R degrees) {
        const R q = std::round(degrees / 90.0);
        if (std::fabs(degrees - q * 90.0) < 1e-10) {
            setQuarter(static_cast<int>(std::fmod(std::fmod(q, 4.0) + 4.0, 4.0)));
        } else {
            const R a = degrees * std::numbers::pi / 180.0;
            sin_ = std::sin(a);
            cos_ = std::cos(a);
        }
    }

    int quarter() const {
        const R a = std::atan2(sin_, cos_) * 2.0 / std::numbers::pi;  // quarter turns in [-2, 2]
        return static_cast<int>(std::fmod(std::round(a) + 4.0, 4.0));
    }

    R dx_ = 0;
    R dy_ = 0;
    R sin_ = 0;
    R cos_ = 1;
    R mag_ = 1;  // negative when mirrored at the x axis
};

using Trans = simple_trans<Coord>;
using DTrans = simple_trans<DCoord>;
using ICplxTrans = complex_trans<Coord, Coord, double>;
using DCplxTrans = complex_trans<DCoord, DCoord, double>;
using CplxTrans = complex_trans<Coord, DCoord, double>;

}  // namespace db
