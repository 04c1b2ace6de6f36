#include "cutgeometry/SlabClip.h"

#include <algorithm>
#include <atomic>

#include "cutgeometry/SubFieldGrid.h"
#include "cutgeometry/TrapezoidDecomposition.h"
#include "platform/clipper/Clipper64.h"
#include "utils/FallbackCounts.h"

namespace {

std::atomic<bool> sweepSwitch{true};

// A side along a height covers a base whole or stays off it.
bool offOrWhole(std::int64_t a, std::int64_t b, std::int64_t from, std::int64_t to) {
    return std::max(a, b) <= from || std::min(a, b) >= to || (std::min(a, b) == from && std::max(a, b) == to);
}

bool inside(std::int64_t a, std::int64_t b, std::int64_t from, std::int64_t to) {
    return std::min(a, b) >= from && std::max(a, b) <= to;
}

}  // namespace

void setSlabSweep(bool on) { sweepSwitch.store(on); }

SlabClip::SlabClip(const Paths64& rings) : rings_(rings) {}

void SlabClip::prepare() {
    prepared_ = true;
    if (rings_.empty()) return;
    lowest_.reserve(rings_.size());
    highest_.reserve(rings_.size());
    for (const Path64& ring : rings_) {
        std::int64_t low = ring.empty() ? 0 : ring.front().y;
        std::int64_t high = low;
        for (const Point64& p : ring) {
            low = std::min(low, p.y);
            high = std::max(high, p.y);
        }
        lowest_.push_back(low);
        highest_.push_back(high);
    }
    // Loaded as clipPolygonToRectangle's clipper loads them: collinear
    // vertices kept.
    minima_ = localMinimumHeights(rings_, true);
    if (!minima_) return;

    constexpr std::int64_t limit = std::int64_t{1} << 40;
    leftmost_ = rings_.front().empty() ? 0 : rings_.front().front().x;
    rightmost_ = leftmost_;
    for (const Path64& ring : rings_) {
        std::size_t n = ring.size();
        if (n >= 2 && ring[n - 1] == ring[0]) --n;
        if (n < 3) return;
        for (std::size_t i = 0; i < n; ++i) {
            const Point64& o = ring[i == 0 ? n - 1 : i - 1];
            const Point64& p = ring[i];
            const Point64& q = ring[i + 1 == n ? 0 : i + 1];
            if (p.x < -limit || p.x > limit || p.y < -limit || p.y > limit || p == q) return;
            leftmost_ = std::min(leftmost_, p.x);
            rightmost_ = std::max(rightmost_, p.x);
            corners_.push_back({o, p, q, 0});
            if (p.y != q.y) sides_.push_back(p.y < q.y ? Side{p, q} : Side{q, p});
        }
        markCaps(corners_.end() - static_cast<std::ptrdiff_t>(n), corners_.end());
    }
    std::sort(sides_.begin(), sides_.end(), [](const Side& a, const Side& b) { return a.lower.y < b.lower.y; });
    std::sort(corners_.begin(), corners_.end(), [](const Corner& a, const Corner& b) {
        return a.at.y < b.at.y || (a.at.y == b.at.y && a.at.x < b.at.x);
    });
    sweepable_ = true;
}

void SlabClip::markCaps(std::vector<Corner>::iterator first, std::vector<Corner>::iterator last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    // A run starts where the vertex before is at another height.
    std::size_t start = 0;
    while (start < n && first[start].before.y == first[start].at.y) ++start;
    if (start == n) return;  // a ring along one height
    for (std::size_t k = 0; k < n;) {
        const std::size_t begin = (start + k) % n;
        std::size_t end = begin;  // the run's last vertex
        std::size_t length = 1;
        while (first[end].after.y == first[end].at.y) {
            end = (end + 1) % n;
            ++length;
        }
        const std::int64_t y = first[begin].at.y;
        const std::int64_t in = first[begin].before.y;
        const std::int64_t out = first[end].after.y;
        const std::int8_t cap = in > y && out > y ? 1 : in < y && out < y ? -1 : 0;
        for (std::size_t j = 0; j < length; ++j) first[(begin + j) % n].cap = cap;
        k += length;
    }
}

Paths64 SlabClip::clip(const Path64& slab, std::int64_t y0, std::int64_t y1) {
    if (!prepared_) prepare();
    Paths64 pieces;
    // The sweep knows the clipper's answer for the rectangle over the rings'
    // whole width only: its sides are where the clipper meets the rings'.
    if (sweepSwitch.load(std::memory_order_relaxed) && slab.size() == 5 && slab[0] == Point64{leftmost_, y0} &&
        slab[1] == Point64{leftmost_, y1} && slab[2] == Point64{rightmost_, y1} && slab[3] == Point64{rightmost_, y0} &&
        sweep(y0, y1, pieces)) {
        ++swept_;
        return pieces;
    }
    ++clipped_;
    countFallback(Fallback::TrapezoidSlabClipped);
    if (rings_.size() < 2 || !minima_ || std::binary_search(minima_->begin(), minima_->end(), y1)) {
        return clipPolygonToRectangle(slab, rings_);
    }
    near_.clear();
    for (std::size_t i = 0; i < rings_.size(); ++i) {
        if (highest_[i] > y0 && lowest_[i] < y1) near_.push_back(rings_[i]);
    }
    if (near_.size() == rings_.size()) return clipPolygonToRectangle(slab, rings_);
    return clipPolygonToRectangle(slab, near_);
}

bool SlabClip::sweep(std::int64_t y0, std::int64_t y1, Paths64& pieces) {
    if (!sweepable_ || !(y0 < y1)) return false;
    if (sweptTo_ && y0 < *sweptTo_) {
        nextSide_ = 0;
        active_.clear();
    }
    sweptTo_ = y0;
    while (nextSide_ < sides_.size() && sides_[nextSide_].lower.y <= y0) active_.push_back(sides_[nextSide_++]);
    // A side beginning inside the slab: not a slab between two heights.
    if (nextSide_ < sides_.size() && sides_[nextSide_].lower.y < y1) return false;
    active_.erase(std::remove_if(active_.begin(), active_.end(), [&](const Side& s) { return s.upper.y <= y0; }),
                  active_.end());

    crossings_.clear();
    for (const Side& side : active_) {
        if (side.upper.y < y1) return false;
        Crossing c{0, 0, false, false, side.lower.y == y0, side.upper.y == y1};
        c.bottom = clipperSideX(side.lower, side.upper, y0, c.roundedBottom);
        c.top = clipperSideX(side.lower, side.upper, y1, c.roundedTop);
        crossings_.push_back(c);
    }
    const std::size_t count = crossings_.size();
    if (count < 2 || count % 2 != 0) return false;
    std::sort(crossings_.begin(), crossings_.end(), [](const Crossing& a, const Crossing& b) {
        return a.bottom < b.bottom || (a.bottom == b.bottom && a.top < b.top);
    });
    // Neighbours at one height: the same x only where both sides end there
    // (where they pass through one point, or the x is rounded, the clipper
    // orders them by what it met before), and a rounded x not next to the
    // other (the clipper may find them crossing).
    const auto apart = [](std::int64_t x, std::int64_t y, bool ends, bool endsToo, bool rounded, bool roundedToo) {
        if (x == y) return ends && endsToo;
        return !(rounded || roundedToo) || y - x > 1;
    };
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const Crossing& a = crossings_[i];
        const Crossing& b = crossings_[i + 1];
        // Sides crossing inside the slab, or meeting at both heights.
        if (a.top > b.top || (a.bottom == b.bottom && a.top == b.top)) return false;
        if (!apart(a.bottom, b.bottom, a.endsBottom, b.endsBottom, a.roundedBottom, b.roundedBottom) ||
            !apart(a.top, b.top, a.endsTop, b.endsTop, a.roundedTop, b.roundedTop)) {
            return false;
        }
        // Two pieces meeting at a corner: the clipper may join them.
        if (i % 2 == 1 && (a.bottom == b.bottom || a.top == b.top)) return false;
    }
    // Every side upright (at one whole x at both heights): the pieces are
    // rectangles.
    const bool upright = std::all_of(crossings_.begin(), crossings_.end(), [](const Crossing& c) {
        return c.bottom == c.top && !c.roundedBottom && !c.roundedTop;
    });
    if (!cornersAllow(y0, y1, upright, std::binary_search(minima_->begin(), minima_->end(), y1))) return false;

    pieces.reserve(count / 2);
    for (std::size_t k = 0; k < count; k += 2) {
        const Crossing& left = crossings_[k];
        const Crossing& right = crossings_[k + 1];
        Path64 piece;
        piece.reserve(5);
        piece.push_back({right.top, y1});
        if (left.top != right.top) piece.push_back({left.top, y1});
        piece.push_back({left.bottom, y0});
        if (left.bottom != right.bottom) piece.push_back({right.bottom, y0});
        piece.push_back(piece.front());
        pieces.push_back(std::move(piece));
    }
    return true;
}

bool SlabClip::cornersAllow(std::int64_t y0, std::int64_t y1, bool upright, bool minimumTop) const {
    const auto byHeight = [](const Corner& c, std::int64_t y) { return c.at.y < y; };
    const std::size_t count = crossings_.size();
    // The first crossing whose x at the height is not below x.
    const auto firstAt = [&](bool top, std::int64_t x) {
        return static_cast<std::size_t>(
            std::lower_bound(crossings_.begin(), crossings_.end(), x,
                             [top](const Crossing& c, std::int64_t v) { return (top ? c.top : c.bottom) < v; }) -
            crossings_.begin());
    };
    const auto at = [&](std::size_t i, bool top) { return top ? crossings_[i].top : crossings_[i].bottom; };
    const auto roundedAt = [&](std::size_t i, bool top) {
        return top ? crossings_[i].roundedTop : crossings_[i].roundedBottom;
    };
    // Where the clipper may join pieces (rings meeting at a vertex, a vertex
    // or level side between pieces: upright pieces only), and where a point
    // lies inside a piece's upper base that the clipper leaves out when it
    // joins nothing and takes the rectangle's minimum in its usual turn.
    bool joined = false;
    bool footed = false;

    auto corner = std::lower_bound(corners_.begin(), corners_.end(), y0, byHeight);
    for (; corner != corners_.end() && corner->at.y <= y1; ++corner) {
        const Point64& o = corner->before;
        const Point64& p = corner->at;
        const Point64& q = corner->after;
        if (p.y != y0 && p.y != y1) return false;
        const bool top = p.y == y1;
        if (capOf(*corner, top)) continue;
        // Rings meeting at a vertex, or a ring meeting itself: the clipper
        // joins what meets there in its own way.
        for (auto other = corner + 1; other != corners_.end() && other->at == p; ++other) {
            if (capOf(*other, top)) continue;
            if (!upright) return false;
            joined = true;
            break;
        }
        const std::size_t i = firstAt(top, p.x);
        // A rounded corner on a vertex changes where the clipper starts.
        for (std::size_t j = i; j < count && at(j, top) == p.x; ++j) {
            if (roundedAt(j, top)) return false;
        }
        // Inside a piece's base: on the upper one the clipper keeps no point
        // of a vertex with one side along the base and the other going up
        // (an L's foot, a T's bar); on the lower one it keeps every point of
        // a ring that goes on into the slab.
        if (i % 2 == 1 && i < count && at(i, top) > p.x) {
            const bool turnsUp = (o.y > y1 && q.y == y1) || (q.y > y1 && o.y == y1);
            if (!top || !turnsUp) return false;
            footed = true;
        }
        // Between two pieces: where the rings close the gap, the clipper
        // joins the pieces on either side of it.
        const std::size_t after = firstAt(top, p.x + 1);
        if (after % 2 == 0 && after >= 2 && after < count && at(after - 1, top) < p.x) {
            if (!upright) return false;
            joined = true;
        }
        if (q.y != p.y) continue;
        // A side along the height: every piece whose base it reaches, and
        // no gap between pieces.
        const std::int64_t a = std::min(p.x, q.x);
        const std::int64_t b = std::max(p.x, q.x);
        const std::size_t past = firstAt(top, a + 1);
        const std::size_t gapEnd = past % 2 == 0 ? past : past + 1;
        if (gapEnd >= 2 && gapEnd < count && at(gapEnd - 1, top) < b) {
            if (!upright) return false;
            joined = true;
        }
        for (std::size_t k = past / 2 * 2; k < count && at(k, top) < b; k += 2) {
            const std::int64_t from = at(k, top);
            const std::int64_t to = at(k + 1, top);
            if (offOrWhole(a, b, from, to)) continue;
            if (!(top && inside(a, b, from, to))) return false;
            footed = true;
        }
    }
    return !(footed && (joined || minimumTop));
}
