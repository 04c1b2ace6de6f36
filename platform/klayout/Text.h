#pragma once

// Text labels: a string placed by an orthogonal transformation, with a
// height. Texts mark places; they have no area and no polygon form.

#include <string>
#include <utility>

#include "platform/klayout/Box.h"
#include "platform/klayout/Trans.h"

namespace db {

template <class C>
class text {
public:
    using coord_type = C;
    using trans_type = simple_trans<C>;
    using box_type = db::box<C>;

    text() = default;
    text(std::string string, const trans_type& trans, C size = 0)
        : string_(std::move(string)), trans_(trans), size_(size) {}

    const std::string& string() const { return string_; }
    const trans_type& trans() const { return trans_; }
    C size() const { return size_; }
    point<C> position() const { return point<C>() + trans_.disp(); }
    // A text's box is its anchor point.
    box_type box() const { return box_type(position(), position()); }
    box_type bbox() const { return box(); }

    // The placement transformed; a magnification scales the size. Angles off
    // the quarter turns snap to the nearest orientation code.
    template <class Tr>
    text<typename Tr::target_coord_type> transformed(const Tr& t) const {
        using F = typename Tr::target_coord_type;
        const point<F> p = t(position());
        double m = 1.0;
        if constexpr (requires { t.mag(); }) m = t.mag();
        const int rot = detail::composeOrientation(t.rot(), trans_.rot());
        return text<F>(string_, simple_trans<F>(rot, p - point<F>()), coord_traits<F>::rounded(size_ * m));
    }

    friend bool operator==(const text& a, const text& b) {
        return a.string_ == b.string_ && a.trans_ == b.trans_ && a.size_ == b.size_;
    }
    friend bool operator!=(const text& a, const text& b) { return !(a == b); }
    friend bool operator<(const text& a, const text& b) {
        if (a.string_ != b.string_) return a.string_ < b.string_;
        if (a.trans_ != b.trans_) return a.trans_ < b.trans_;
        return a.size_ < b.size_;
    }

private:
    std::string string_;
    trans_type trans_;
    C size_ = 0;
};

using Text = text<Coord>;

}  // namespace db
