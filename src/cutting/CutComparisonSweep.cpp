#include "cutting/CutComparisonSweep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// The window is swept from left to right, slab by slab between the x of
// every vertex. Inside a slab every edge spans it whole, so the order of the
// edges just right of its left end and just left of its right end tells
// which pairs cross inside: exactly the pairs the two orders disagree on. The
// area of a region is the sum, over the edges that have it above and not
// below (or the reverse), of the integral of y along them; an edge's windings
// below it change only where another edge crosses it, so each edge is walked
// alone through its crossings. Vertical edges bound no such integral and take
// no part. Equal edges (collinear, overlapping) may stand in either order:
// the strip between them is empty, and their integrals add up the same.

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;
using Edge = ExactAreaSweep::Edge;

int signOf(Int128 v) { return (v > 0) - (v < 0); }

UInt128 magnitude(Int128 v) { return v < 0 ? UInt128(0) - UInt128(v) : UInt128(v); }

// The sign of a * b - c * d, exactly, for factors below 2^126.
int compareProducts(Int128 a, Int128 b, Int128 c, Int128 d) {
    const int left = signOf(a) * signOf(b), right = signOf(c) * signOf(d);
    if (left != right) return left > right ? 1 : -1;
    if (left == 0) return 0;
    const UInt128 ma = magnitude(a), mb = magnitude(b), mc = magnitude(c), md = magnitude(d);
    int order = 0;
    if (((ma | mb | mc | md) >> 63) == 0) {
        const UInt128 p = ma * mb, q = mc * md;
        order = (p > q) - (p < q);
    } else {
        const auto wide = [](UInt128 x, UInt128 y, UInt128& high, UInt128& low) {
            const auto x0 = static_cast<std::uint64_t>(x), x1 = static_cast<std::uint64_t>(x >> 64);
            const auto y0 = static_cast<std::uint64_t>(y), y1 = static_cast<std::uint64_t>(y >> 64);
            const UInt128 p00 = UInt128(x0) * y0, p01 = UInt128(x0) * y1, p10 = UInt128(x1) * y0,
                          p11 = UInt128(x1) * y1;
            const UInt128 middle =
                (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
            low = (middle << 64) | static_cast<std::uint64_t>(p00);
            high = p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
        };
        UInt128 ph = 0, pl = 0, qh = 0, ql = 0;
        wide(ma, mb, ph, pl);
        wide(mc, md, qh, ql);
        order = ph != qh ? (ph > qh ? 1 : -1) : (pl > ql) - (pl < ql);
    }
    return left > 0 ? order : -order;
}

int compareInt(Int128 a, Int128 b) { return (a > b) - (a < b); }

// A place along an edge: the parameter num / den from its left end (0) to
// its right end (1), den > 0.
struct Place {
    Int128 num = 0, den = 1;
};

Quad toQuad(const Place& p) {
    const auto fits = [](Int128 v) { return v == static_cast<std::int64_t>(v); };
    if (fits(p.num) && fits(p.den)) {
        return static_cast<Quad>(static_cast<std::int64_t>(p.num)) / static_cast<Quad>(static_cast<std::int64_t>(p.den));
    }
    return static_cast<Quad>(p.num) / static_cast<Quad>(p.den);
}

struct Crossing {
    int edge = 0;
    int other = 0;
    Place at;
};

struct EdgeState {
    int rank = 0;     // in the order just right of the slab's left end
    int below[3] = {0, 0, 0};  // windings just below the edge there
    int missing = 0;  // the current run's factor: +1 the region lies below only, -1 above only
    int added = 0;
    Place start;      // where the current run began
    Quad startQuad = 0;  // start as a number, when the run before counted
    bool converted = false;
};

bool missingAt(const int w[3]) { return w[2] != 0 && w[0] != 0 && w[1] == 0; }
bool addedAt(const int w[3]) { return w[2] != 0 && w[1] != 0 && w[0] == 0; }

// What one measure needs besides the edges, kept from measure to measure:
// a comparison measures many small windows one after the other.
struct SweepScratch {
    std::vector<std::int64_t> xs;
    std::vector<int> byStart, order, kept, beneath;
    std::vector<Crossing> crossings;
    std::vector<EdgeState> state;
    // y - minY at the slab's end last passed, to within the tolerance
    std::vector<double> keys, tolerances;
};

class Sweep {
public:
    Sweep(std::vector<Edge>& edges, const SweepWindow& window, const std::function<void()>& polled,
          SweepScratch& scratch)
        : edges_(edges), window_(window), polled_(polled), scratch_(scratch), state_(scratch.state),
          keys_(scratch.keys), tolerances_(scratch.tolerances) {
        state_.assign(edges.size(), EdgeState{});
        keys_.resize(edges.size());
        tolerances_.resize(edges.size());
    }

    void run(Quad& missing, Quad& added) {
        std::vector<std::int64_t>& xs = scratch_.xs;
        xs.assign({window_.minX, window_.maxX});
        for (const Edge& e : edges_) {
            if (e.ax > window_.minX && e.ax < window_.maxX) xs.push_back(e.ax);
            if (e.bx > window_.minX && e.bx < window_.maxX) xs.push_back(e.bx);
        }
        std::sort(xs.begin(), xs.end());
        xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
        std::vector<int>& byStart = scratch_.byStart;
        byStart.resize(edges_.size());
        for (std::size_t i = 0; i < edges_.size(); ++i) byStart[i] = static_cast<int>(i);
        std::sort(byStart.begin(), byStart.end(), [this](int a, int b) { return edges_[a].ax < edges_[b].ax; });

        std::size_t nextStart = 0;
        std::vector<int>& order = scratch_.order;
        std::vector<int>& kept = scratch_.kept;
        std::vector<Crossing>& crossings = scratch_.crossings;
        std::vector<int>& beneath = scratch_.beneath;
        int base[3] = {0, 0, 0};  // the windings of the edges beneath
        order.clear();
        beneath.clear();
        for (std::size_t s = 0; s + 1 < xs.size(); ++s) {
            if ((s & 63) == 63 && polled_) polled_();
            const std::int64_t xa = xs[s], xb = xs[s + 1];
            // Edges ending here leave, edges starting here join.
            kept.clear();
            for (const int e : order) {
                if (edges_[e].bx <= xa) {
                    close(e, placeAt(e, edges_[e].bx));
                } else {
                    kept.push_back(e);
                }
            }
            order.swap(kept);
            kept.clear();
            for (const int e : beneath) {
                if (edges_[e].bx <= xa) {
                    base[edges_[e].side] -= edges_[e].sign;
                } else {
                    kept.push_back(e);
                }
            }
            beneath.swap(kept);
            // The keys of the edges that stay were taken here at the end of
            // the slab before.
            while (nextStart < byStart.size() && edges_[byStart[nextStart]].ax <= xa) {
                const int e = byStart[nextStart++];
                const Edge& edge = edges_[e];
                if (edge.bx <= xa) continue;
                // Wholly below the window: only its winding counts, and it
                // bounds nothing inside.
                if (edge.side != 2 && std::max(edge.ay, edge.by) <= window_.minY) {
                    base[edge.side] += edge.sign;
                    beneath.push_back(e);
                    continue;
                }
                state_[e].start = placeAt(e, xa);
                state_[e].missing = state_[e].added = 0;
                state_[e].converted = false;
                setKey(e, xa);
                order.push_back(e);
            }
            if (order.empty()) continue;
            insertionSort(order, [&](int a, int b) { return before(a, b, xa, true); }, nullptr);

            int w[3] = {base[0], base[1], base[2]};
            for (std::size_t i = 0; i < order.size(); ++i) {
                const int e = order[i];
                EdgeState& st = state_[e];
                st.rank = static_cast<int>(i);
                std::copy(w, w + 3, st.below);
                w[edges_[e].side] += edges_[e].sign;
                setFactor(e, st.below, placeAt(e, xa));
            }

            // The order just left of the slab's right end; every pair it
            // swaps crosses inside the slab.
            for (const int e : order) setKey(e, xb);
            crossings.clear();
            insertionSort(
                order, [&](int a, int b) { return before(a, b, xb, false); },
                [&](int lower, int upper) { addCrossing(lower, upper, crossings); });
            if (crossings.empty()) continue;
            std::sort(crossings.begin(), crossings.end(), [](const Crossing& a, const Crossing& b) {
                if (a.edge != b.edge) return a.edge < b.edge;
                return compareProducts(a.at.num, b.at.den, b.at.num, a.at.den) < 0;
            });
            for (const Crossing& c : crossings) {
                EdgeState& st = state_[c.edge];
                const Edge& o = edges_[c.other];
                // The other edge passes from below this one to above, or back.
                st.below[o.side] += state_[c.other].rank < st.rank ? -o.sign : o.sign;
                setFactor(c.edge, st.below, c.at);
            }
        }
        for (const int e : order) close(e, placeAt(e, std::min(edges_[e].bx, window_.maxX)));
        order.clear();
        missing = settled(missing_, missingReach_);
        added = settled(added_, addedReach_);
    }

private:
    Place placeAt(int e, std::int64_t x) const {
        const Edge& edge = edges_[e];
        return {Int128(x) - edge.ax, edge.dx};
    }

    // y - minY at x, off by at most a few units in the last place of the
    // terms' size: the tolerance is 32 times that.
    void setKey(int e, std::int64_t x) {
        const Edge& edge = edges_[e];
        const auto base = static_cast<double>(edge.ay - window_.minY);
        const double rise = static_cast<double>(x - edge.ax) * edge.slope;
        keys_[e] = base + rise;
        tolerances_[e] = (std::fabs(base) + std::fabs(rise) + 1) * 0x1p-48;
    }

    // True when a lies below b just right of x (right) or just left of it.
    bool before(int a, int b, std::int64_t x, bool right) const {
        if (a == b) return false;
        const double difference = keys_[a] - keys_[b];
        if (std::fabs(difference) > tolerances_[a] + tolerances_[b]) return difference < 0;
        const Edge& ea = edges_[a];
        const Edge& eb = edges_[b];
        const Int128 pa = Int128(ea.ay - window_.minY) * ea.dx + Int128(x - ea.ax) * ea.dy;
        const Int128 pb = Int128(eb.ay - window_.minY) * eb.dx + Int128(x - eb.ax) * eb.dy;
        int c = compareProducts(pa, eb.dx, pb, ea.dx);
        if (c == 0) {
            // Through one point: the steeper lies above to the right of it,
            // below to the left.
            c = compareInt(Int128(ea.dy) * eb.dx, Int128(eb.dy) * ea.dx);
            if (!right) c = -c;
        }
        if (c != 0) return c < 0;
        // Collinear: the order of the left end, so that they never swap.
        return right ? a < b : state_[a].rank < state_[b].rank;
    }

    template <typename Less, typename Swapped>
    static void insertionSort(std::vector<int>& order, Less less, Swapped swapped) {
        for (std::size_t i = 1; i < order.size(); ++i) {
            for (std::size_t j = i; j > 0 && less(order[j], order[j - 1]); --j) {
                if constexpr (!std::is_same_v<Swapped, std::nullptr_t>) swapped(order[j], order[j - 1]);
                std::swap(order[j], order[j - 1]);
            }
        }
    }

    void addCrossing(int a, int b, std::vector<Crossing>& crossings) const {
        const Edge& ea = edges_[a];
        const Edge& eb = edges_[b];
        Int128 d = Int128(ea.dx) * eb.dy - Int128(ea.dy) * eb.dx;
        if (d == 0) return;  // parallel lines never swap
        const std::int64_t ox = eb.ax - ea.ax, oy = eb.ay - ea.ay;
        Int128 na = Int128(ox) * eb.dy - Int128(oy) * eb.dx;  // along a
        Int128 nb = Int128(ox) * ea.dy - Int128(oy) * ea.dx;  // along b
        if (d < 0) {
            d = -d;
            na = -na;
            nb = -nb;
        }
        crossings.push_back({a, b, {na, d}});
        crossings.push_back({b, a, {nb, d}});
    }

    void setFactor(int e, const int below[3], const Place& place) {
        int above[3] = {below[0], below[1], below[2]};
        above[edges_[e].side] += edges_[e].sign;
        const int missing = int(missingAt(below)) - int(missingAt(above));
        const int added = int(addedAt(below)) - int(addedAt(above));
        EdgeState& st = state_[e];
        if (missing == st.missing && added == st.added) return;
        close(e, place);
        st.missing = missing;
        st.added = added;
    }

    // The run of the edge from its start to at: the integral of y - minY
    // over it, times the run's factors. Its reach bounds what binary128
    // rounds off it, and off the sum it joins.
    void close(int e, const Place& place) {
        EdgeState& st = state_[e];
        if (st.missing != 0 || st.added != 0) {
            const Edge& edge = edges_[e];
            const Quad t0 = st.converted ? st.startQuad : toQuad(st.start), t1 = toQuad(place);
            const std::int64_t base = edge.ay - window_.minY;
            const Quad integral = static_cast<Quad>(edge.dx) * (t1 - t0) *
                                  (static_cast<Quad>(base) + static_cast<Quad>(edge.dy) * ((t0 + t1) * Quad(0.5)));
            const double reach =
                static_cast<double>(edge.dx) * (std::fabs(static_cast<double>(base)) + std::fabs(static_cast<double>(edge.dy)));
            if (st.missing != 0) {
                missing_ = st.missing > 0 ? missing_ + integral : missing_ - integral;
                missingReach_ += reach;
            }
            if (st.added != 0) {
                added_ = st.added > 0 ? added_ + integral : added_ - integral;
                addedReach_ += reach;
            }
            ++runs_;
            st.startQuad = t1;
            st.converted = true;
        } else {
            st.converted = false;
        }
        st.start = place;
    }

    // Exactly cancelling runs (identical rows) may leave a sum of the order
    // of their rounding: within that bound the area is nothing. Each run is
    // off by at most 2^-108 of its reach, and each addition by 2^-112 of the
    // sum so far.
    Quad settled(Quad sum, double reach) const {
        const Quad bound = static_cast<Quad>(reach) * 2 *
                           (static_cast<Quad>(0x1p-106) + static_cast<Quad>(runs_) * static_cast<Quad>(0x1p-112));
        return (sum < 0 ? -sum : sum) <= bound ? Quad(0) : sum;
    }

    std::vector<Edge>& edges_;
    SweepWindow window_;
    const std::function<void()>& polled_;
    SweepScratch& scratch_;
    std::vector<EdgeState>& state_;
    std::vector<double>& keys_;
    std::vector<double>& tolerances_;
    Quad missing_ = 0;
    Quad added_ = 0;
    double missingReach_ = 0;  // summed in doubles, a little short at most: doubled in the bound
    double addedReach_ = 0;
    std::size_t runs_ = 0;
};

}  // namespace

struct ExactAreaSweep::Scratch {
    std::vector<Edge> edges;  // those of the window, the window's own first
    SweepScratch sweep;
};

ExactAreaSweep::ExactAreaSweep() : scratch_(std::make_unique<Scratch>()) {}

ExactAreaSweep::~ExactAreaSweep() = default;

void ExactAreaSweep::addRing(std::span<const Point64> ring, bool source) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& p = ring[i];
        const Point64& q = ring[(i + 1) % n];
        if (p.x == q.x) continue;
        Edge e;
        const bool rightward = p.x < q.x;
        const Point64& a = rightward ? p : q;
        const Point64& b = rightward ? q : p;
        e.ax = a.x;
        e.ay = a.y;
        e.bx = b.x;
        e.by = b.y;
        e.dx = b.x - a.x;
        e.dy = b.y - a.y;
        e.slope = static_cast<double>(e.dy) / static_cast<double>(e.dx);
        e.side = source ? 0 : 1;
        e.sign = rightward ? 1 : -1;
        edges_.push_back(e);
    }
}

void ExactAreaSweep::measure(const SweepWindow& window, Quad& missing, Quad& added,
                             const std::function<void()>& polled) {
    missing = added = 0;
    if (window.minX >= window.maxX || window.minY >= window.maxY) return;
    std::vector<Edge>& edges = scratch_->edges;
    edges.clear();
    for (const std::int64_t y : {window.minY, window.maxY}) {
        Edge line;
        line.ax = window.minX;
        line.bx = window.maxX;
        line.ay = line.by = y;
        line.dx = window.maxX - window.minX;
        line.side = 2;
        line.sign = y == window.minY ? 1 : -1;
        edges.push_back(line);
    }
    bool anySide = false;
    for (const Edge& e : edges_) {
        // Edges wholly above the window change no winding inside it.
        if (e.bx <= window.minX || e.ax >= window.maxX || std::min(e.ay, e.by) >= window.maxY) continue;
        edges.push_back(e);
        anySide = true;
    }
    if (!anySide) return;
    Sweep(edges, window, polled, scratch_->sweep).run(missing, added);
}
