/*
 * Keeps a rectangle as four edges, with crossed edges standing for emptiness, and derives unions,
 * intersections, moves and transformed images from them. The constructors taking corners sort them
 * and so cannot carry emptiness along; the operations that go through them test empty() first and
 * keep the default box for an empty one. Unions grow a box point by point, which is also how a
 * transformed image is collected. Integral coordinates are widened to 64 bits where a distance is
 * measured or a box is enlarged.
 */
#pragma once

// Axis-parallel boxes. A default box is empty; an empty box touches nothing
// and adds nothing to a union. Edges belong to the box: two boxes that share
// only an edge or a corner touch but do not overlap.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "platform/klayout/Point.h"

namespace db {

template <class C, class R = C>
class box {
public:
    using coord_type = C;
    using point_type = point<C>;
    using vector_type = vector<C>;
    using distance_type = std::conditional_t<std::is_integral_v<C>, std::int64_t, C>;

    box() = default;
    // Corners may come in any order: (5, 0, 1, 3) gives left 1 and right 5.
    box(C x1, C y1, C x2, C y2)
        : left_(std::min(x1, x2)), bottom_(std::min(y1, y2)), right_(std::max(x1, x2)), top_(std::max(y1, y2)) {}
    box(const point_type& a, const point_type& b) : box(a.x(), a.y(), b.x(), b.y()) {}
    // A box of another coordinate type, rounded.
    template <class D, class S>
    explicit box(const box<D, S>& other) {
        // Converting the corners of an empty box would sort (1, 1) and (-1, -1) into a real box
        // around the origin.
        if (!other.empty()) *this = box(point_type(other.p1()), point_type(other.p2()));
    }

    // Equal edges are not empty: a single point or a line is a box of zero width or height.
    bool empty() const { return left_ > right_ || bottom_ > top_; }
    C left() const { return left_; }
    C bottom() const { return bottom_; }
    C right() const { return right_; }
    C top() const { return top_; }
    point_type p1() const { return point_type(left_, bottom_); }
    point_type p2() const { return point_type(right_, top_); }
    point_type lower_left() const { return p1(); }
    point_type upper_right() const { return p2(); }
    distance_type width() const { return empty() ? 0 : distance_type(right_) - distance_type(left_); }
    distance_type height() const { return empty() ? 0 : distance_type(top_) - distance_type(bottom_); }

    // Smallest box holding this one and the point or box.
    box& operator+=(const point_type& p) {
        // The first point replaces the default edges. Taking min and max against them would
        // stretch a box for x = 10 from 1 to 10.
        if (empty()) {
            left_ = right_ = p.x();
            bottom_ = top_ = p.y();
        } else {
            left_ = std::min(left_, p.x());
            bottom_ = std::min(bottom_, p.y());
            right_ = std::max(right_, p.x());
            top_ = std::max(top_, p.y());
        }
        return *this;
    }
    box& operator+=(const box& b) {
        if (!b.empty()) {
            *this += b.p1();
            *this += b.p2();
        }
        return *this;
    }
    friend box operator+(box a, const box& b) { return a += b; }

    // Intersection; empty when the boxes do not touch.
    friend box operator&(const box& a, const box& b) {
        // Touching boxes give a result even without common area: x ranges 0..4 and 4..9 meet in a
        // box with left = right = 4.
        if (!a.touches(b)) return box();
        box r;
        r.left_ = std::max(a.left_, b.left_);
        r.bottom_ = std::max(a.bottom_, b.bottom_);
        r.right_ = std::min(a.right_, b.right_);
        r.top_ = std::min(a.top_, b.top_);
        return r;
    }

    bool touches(const box& b) const {
        return !empty() && !b.empty() && left_ <= b.right_ && b.left_ <= right_ && bottom_ <= b.top_ &&
               b.bottom_ <= top_;
    }
    bool overlaps(const box& b) const {
        return !empty() && !b.empty() && left_ < b.right_ && b.left_ < right_ && bottom_ < b.top_ &&
               b.bottom_ < top_;
    }
    bool contains(const point_type& p) const {
        return !empty() && left_ <= p.x() && p.x() <= right_ && bottom_ <= p.y() && p.y() <= top_;
    }
    // For a non-empty box two opposite corners are enough, since both boxes are axis-parallel;
    // shared edges count as inside.
    bool inside(const box& b) const { return b.contains(p1()) && b.contains(p2()); }

    box moved(const vector_type& v) const {
        return empty() ? box() : box(left_ + v.x(), bottom_ + v.y(), right_ + v.x(), top_ + v.y());
    }
    // Integer edges stop at the coordinate limits: a region clamped to them
    // must not wrap around to the far side.
    box enlarged(const vector_type& v) const {
        // Growing the default edges by 2 would uncross them, 1 - 2 = -1 and -1 + 2 = 1, and make a
        // real box out of nothing.
        if (empty()) return box();
        if constexpr (std::is_integral_v<C>) {
            static_assert(sizeof(C) < sizeof(std::int64_t), "edges are widened to 64 bits before they are moved");
            const auto saturated = [](std::int64_t c) {
                return static_cast<C>(std::clamp<std::int64_t>(c, std::numeric_limits<C>::min(),
                                                               std::numeric_limits<C>::max()));
            };
            // Each edge is widened before the sum, so the clamp sees the true value.
            return box(saturated(std::int64_t(left_) - v.x()), saturated(std::int64_t(bottom_) - v.y()),
                       saturated(std::int64_t(right_) + v.x()), saturated(std::int64_t(top_) + v.y()));
        } else {
            return box(left_ - v.x(), bottom_ - v.y(), right_ + v.x(), top_ + v.y());
        }
    }

    // Image under a transformation: the box of the four transformed corners.
    template <class Tr>
    box transformed(const Tr& t) const {
        // All four corners are needed because a rotation can make any of them the extreme one; a
        // unit square turned by 45 degrees gets a box about 1.41 wide.
        if (empty()) return box();
        box r;
        r += t(point_type(left_, bottom_));
        r += t(point_type(right_, bottom_));
        r += t(point_type(right_, top_));
        r += t(point_type(left_, top_));
        return r;
    }

    friend bool operator==(const box& a, const box& b) {
        // Empty boxes are equal whatever edges they hold.
        if (a.empty() || b.empty()) return a.empty() && b.empty();
        return a.left_ == b.left_ && a.bottom_ == b.bottom_ && a.right_ == b.right_ && a.top_ == b.top_;
    }
    friend bool operator!=(const box& a, const box& b) { return !(a == b); }
    friend bool operator<(const box& a, const box& b) {
        // Empty boxes sort first and are equivalent to each other, in agreement with operator==.
        if (a.empty() != b.empty()) return a.empty();
        if (a.empty()) return false;
        if (a.left_ != b.left_) return a.left_ < b.left_;
        if (a.bottom_ != b.bottom_) return a.bottom_ < b.bottom_;
        if (a.right_ != b.right_) return a.right_ < b.right_;
        return a.top_ < b.top_;
    }

private:
    // Empty: left > right.
    C left_ = 1;
    // Crossed edges on one axis alone already make empty() true.
    C bottom_ = 1;
    C right_ = -1;
    C top_ = -1;
};

using Box = box<Coord>;
using DBox = box<DCoord, DCoord>;

}  // namespace db
