/*
 * Measures, in exact integer arithmetic, how much area a set of source polygons covers that a
 * result set does not, and the reverse, with the source optionally clipped to a box. Coordinates
 * are multiplied by one power of two that makes them whole numbers, rings are oriented and grouped
 * into clusters, and each cluster is cut into vertical slabs at its vertices and edge crossings.
 * Winding numbers then tell which gaps between neighbouring edges count. Rounding happens only
 * when a slab piece is divided out to fixed point and when the totals become doubles. A separate
 * reader turns WKB bytes into the polygon lists that the measurement takes.
 */
#include "ExactAreaReference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace exactref {
namespace {

// Signed big integers, 32-bit limbs, least significant first, no leading
// zero limbs; zero is an empty magnitude and never negative.
struct Big {
    bool negative = false;
    std::vector<std::uint32_t> limbs;

    static Big of(std::int64_t v) {
        Big b;
        b.negative = v < 0;
        // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64,
        // whose signed negation would overflow.
        std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        while (m != 0) {
            b.limbs.push_back(static_cast<std::uint32_t>(m));
            m >>= 32;
        }
        return b;
    }
    bool zero() const { return limbs.empty(); }
    // Position of the highest set bit plus one, so 5 gives 3 and zero gives 0. It relies on the
    // top limb being nonzero.
    std::size_t bits() const {
        if (limbs.empty()) return 0;
        std::size_t n = 32 * (limbs.size() - 1);
        for (std::uint32_t top = limbs.back(); top != 0; top >>= 1) ++n;
        return n;
    }
    bool bit(std::size_t i) const { return i / 32 < limbs.size() && ((limbs[i / 32] >> (i % 32)) & 1u) != 0; }
};

void trim(std::vector<std::uint32_t>& m) {
    while (!m.empty() && m.back() == 0) m.pop_back();
}

int compareMagnitude(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    // Without leading zero limbs, the longer magnitude is the larger one, which is why each
    // operation trims its output.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

std::vector<std::uint32_t> addMagnitude(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    // The extra limb takes the final carry; trim removes it when there is none.
    std::vector<std::uint32_t> out(std::max(a.size(), b.size()) + 1, 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t s = carry + (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
        out[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    trim(out);
    return out;
}

// a - b for a >= b.
std::vector<std::uint32_t> subtractMagnitude(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> out(a.size(), 0);
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::int64_t d = static_cast<std::int64_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        borrow = d < 0 ? 1 : 0;
        // Adding 2^32 brings a negative digit back into limb range, and the borrow takes it off
        // the next limb. If a were below b the last borrow would be lost, hence the precondition.
        if (d < 0) d += std::int64_t{1} << 32;
        out[i] = static_cast<std::uint32_t>(d);
    }
    trim(out);
    return out;
}

Big operator+(const Big& a, const Big& b) {
    Big out;
    if (a.negative == b.negative) {
        out.limbs = addMagnitude(a.limbs, b.limbs);
        // Equal signs add magnitudes; otherwise the smaller is taken from the larger and the
        // larger's sign wins. For example 5 + (-7) computes 7 - 5 = 2 and takes the minus from b.
        out.negative = a.negative;
    } else if (compareMagnitude(a.limbs, b.limbs) >= 0) {
        out.limbs = subtractMagnitude(a.limbs, b.limbs);
        out.negative = a.negative;
    } else {
        out.limbs = subtractMagnitude(b.limbs, a.limbs);
        out.negative = b.negative;
    }
    // Cancelling numbers such as -3 + 3 would otherwise leave a negative zero, which compare would
    // rank below a plain zero.
    if (out.zero()) out.negative = false;
    return out;
}

Big operator-(const Big& a) {
    Big out = a;
    if (!out.zero()) out.negative = !out.negative;
    return out;
}

Big operator-(const Big& a, const Big& b) { return a + (-b); }

Big operator*(const Big& a, const Big& b) {
    Big out;
    // An early return keeps zero non-negative, since the sign below is set from the operands
    // alone.
    if (a.zero() || b.zero()) return out;
    out.limbs.assign(a.limbs.size() + b.limbs.size(), 0);
    for (std::size_t i = 0; i < a.limbs.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < b.limbs.size(); ++j) {
            // This cannot overflow: the largest product plus a full limb and a full carry is
            // exactly 2^64 - 1.
            const std::uint64_t t = static_cast<std::uint64_t>(a.limbs[i]) * b.limbs[j] + out.limbs[i + j] + carry;
            out.limbs[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        // Earlier rounds have not reached this limb, so the carry is stored rather than added.
        out.limbs[i + b.limbs.size()] = static_cast<std::uint32_t>(carry);
    }
    trim(out.limbs);
    out.negative = a.negative != b.negative;
    return out;
}

Big shifted(const Big& a, std::size_t by) {
    Big out;
    if (a.zero()) return out;
    out.negative = a.negative;
    out.limbs.assign(by / 32, 0);
    std::uint32_t carry = 0;
    const unsigned s = by % 32;
    for (const std::uint32_t limb : a.limbs) {
        // A zero bit shift is handled apart because shifting a 32-bit limb right by 32 is
        // undefined.
        out.limbs.push_back(s == 0 ? limb : (limb << s) | carry);
        carry = s == 0 ? 0 : limb >> (32 - s);
    }
    out.limbs.push_back(carry);
    trim(out.limbs);
    return out;
}

int compare(const Big& a, const Big& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    const int m = compareMagnitude(a.limbs, b.limbs);
    return a.negative ? -m : m;
}

int sign(const Big& a) { return a.zero() ? 0 : (a.negative ? -1 : 1); }

// |a| / |b| rounded toward zero, with a's sign times b's.
Big quotient(const Big& a, const Big& b) {
    // Binary long division: r takes the bits of |a| from the top, and whenever it reaches |b| that
    // much is subtracted and the quotient bit set. For 7 / 2, r runs 1, 3 less 2, 3 less 2, giving
    // bits 011, or 3. b must not be zero.
    Big q, r;
    q.limbs.assign(a.limbs.size(), 0);
    for (std::size_t i = a.bits(); i-- > 0;) {
        r = shifted(r, 1);
        if (a.bit(i)) r = r + Big::of(1);
        if (compareMagnitude(r.limbs, b.limbs) >= 0) {
            r.limbs = subtractMagnitude(r.limbs, b.limbs);
            q.limbs[i / 32] |= 1u << (i % 32);
        }
    }
    trim(q.limbs);
    q.negative = !q.zero() && a.negative != b.negative;
    return q;
}

double toDouble(const Big& a) {
    const std::size_t bits = a.bits();
    if (bits == 0) return 0;
    // Bits below the top 64 are cut off, then the cast rounds to double precision and ldexp
    // restores the magnitude.
    const std::size_t drop = bits > 64 ? bits - 64 : 0;
    std::uint64_t top = 0;
    for (std::size_t i = bits; i-- > drop;) top = (top << 1) | (a.bit(i) ? 1u : 0u);
    const double v = std::ldexp(static_cast<double>(top), static_cast<int>(drop));
    return a.negative ? -v : v;
}

// num / den, den > 0.
struct Rational {
    // Fractions are not reduced, so equal values can have different terms. The positive
    // denominator is what lets compare cross-multiply without flipping the order.
    Big num, den = Big::of(1);
};

int compare(const Rational& a, const Rational& b) { return compare(a.num * b.den, b.num * a.den); }

Rational operator-(const Rational& a, const Rational& b) { return {a.num * b.den - b.num * a.den, a.den * b.den}; }

struct BigPoint {
    Big x, y;
};

// A non-vertical ring edge stored left to right; sign remembers the direction lost by the swap.
// The strict a.x < b.x keeps the denominator in yAt positive.
struct Edge {
    BigPoint a, b;  // a.x < b.x
    int side = 0;   // 0 source, 1 result, 2 box
    int sign = 1;   // +1 when the ring runs from a to b
};

// y of the edge's line at x.
Rational yAt(const Edge& e, const Rational& x) {
    const Big dx = e.b.x - e.a.x, dy = e.b.y - e.a.y;
    return {e.a.y * dx * x.den + (x.num - e.a.x * x.den) * dy, dx * x.den};
}

// Shoelace sum, positive for a counter-clockwise ring: the unit square taken that way gives 2. An
// empty ring gives zero because the loop never runs.
Big doubledArea(const std::vector<BigPoint>& ring) {
    Big sum;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        sum = sum + (ring[j].x * ring[i].y - ring[i].x * ring[j].y);
    }
    return sum;
}

constexpr std::size_t kFixedBits = 80;

// The scaled area (times 2^kFixedBits) of one cluster of edges.
Big measureCluster(const std::vector<Edge>& edges, bool boxed, bool missingSide) {
    std::vector<Rational> xs;
    for (const Edge& e : edges) {
        xs.push_back({e.a.x});
        xs.push_back({e.b.x});
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
        for (std::size_t j = i + 1; j < edges.size(); ++j) {
            const Edge& p = edges[i];
            const Edge& q = edges[j];
            if (compare(p.b.x, q.a.x) < 0 || compare(q.b.x, p.a.x) < 0) continue;
            const Big d1x = p.b.x - p.a.x, d1y = p.b.y - p.a.y, d2x = q.b.x - q.a.x, d2y = q.b.y - q.a.y;
            Big den = d1x * d2y - d1y * d2x;
            // Parallel edges need no crossing: if they overlap on one line, their endpoints are
            // already breaks.
            if (den.zero()) continue;
            const Big ox = q.a.x - p.a.x, oy = q.a.y - p.a.y;
            // The edges meet at p.a + d1 * t/den and q.a + d2 * s/den. Both fractions must lie in
            // 0 to 1, ends included, for the crossing to be on both edges.
            Big t = ox * d2y - oy * d2x, s = ox * d1y - oy * d1x;
            // Flipping all three signs leaves the fractions unchanged but makes den positive, as
            // the range tests and Rational need.
            if (sign(den) < 0) {
                den = -den;
                t = -t;
                s = -s;
            }
            if (sign(t) < 0 || compare(t, den) > 0 || sign(s) < 0 || compare(s, den) > 0) continue;
            xs.push_back({p.a.x * den + d1x * t, den});
        }
    }
    std::sort(xs.begin(), xs.end(), [](const Rational& a, const Rational& b) { return compare(a, b) < 0; });
    // Positions are compared by value, so 1/2 and 2/4 merge and no slab has zero width.
    xs.erase(std::unique(xs.begin(), xs.end(), [](const Rational& a, const Rational& b) { return compare(a, b) == 0; }),
             xs.end());
    Big total;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
        const Rational& xa = xs[k];
        const Rational& xb = xs[k + 1];
        // The slab's middle, (xa + xb) / 2 over a common denominator: 1/2 and 3/4 give 10/16,
        // which is 5/8.
        const Rational xm{xa.num * xb.den + xb.num * xa.den, Big::of(2) * xa.den * xb.den};
        std::vector<std::pair<Rational, const Edge*>> crossing;
        for (const Edge& e : edges) {
            // Every endpoint is a break, so an edge either spans the whole slab or has no part
            // inside it.
            if (compare(Rational{e.a.x}, xa) <= 0 && compare(Rational{e.b.x}, xb) >= 0) {
                crossing.emplace_back(yAt(e, xm), &e);
            }
        }
        // Edges at equal height may come out in any order, because the gap between them is zero
        // and adds nothing.
        std::sort(crossing.begin(), crossing.end(),
                  [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
        // Winding numbers for source, result and box, indexed by Edge::side and built from the
        // bottom up. With shells counter-clockwise, a shell's lower edge adds 1 and its upper edge
        // takes it away; a hole does the opposite. Testing for nonzero counts overlapping polygons
        // of one side once.
        int w[3] = {0, 0, 0};
        const Rational width = xb - xa;
        for (std::size_t i = 0; i + 1 < crossing.size(); ++i) {
            w[crossing[i].second->side] += crossing[i].second->sign;
            const bool inSource = w[0] != 0 && (!boxed || w[2] != 0);
            const bool inResult = w[1] != 0;
            if (missingSide ? !(inSource && !inResult) : !(inResult && !inSource)) continue;
            const Rational gap = crossing[i + 1].first - crossing[i].first;
            // A trapezoid's area is its width times its height at the middle, so gap needs no
            // averaging. Shifting before the division keeps kFixedBits fraction bits; each piece
            // loses less than one unit of the last.
            const Big num = shifted(width.num * gap.num, kFixedBits);
            total = total + quotient(num, width.den * gap.den);
        }
    }
    return total;
}

// v * 2^scale as an integer; scale holds every fraction bit of v.
Big scaledInteger(double v, int scale) {
    if (v == 0) return {};
    int exponent = 0;
    const double m = std::frexp(std::fabs(v), &exponent);
    // A double has 53 significant bits, so this product is a whole number and the cast is exact.
    auto mantissa = static_cast<std::int64_t>(std::ldexp(m, 53));
    int shift = exponent - 53 + scale;
    // Trailing zero bits are traded for shift. With v = 0.75 and scale 2, the mantissa 3 * 2^51
    // has shift -51 and ends as 3 with shift 0, which is 0.75 * 4.
    while (shift < 0 && (mantissa & 1) == 0) {
        mantissa >>= 1;
        ++shift;
    }
    if (shift < 0) throw std::logic_error("scale too small");
    Big out = shifted(Big::of(mantissa), static_cast<std::size_t>(shift));
    return v < 0 ? -out : out;
}

// The smallest number of binary places that holds v exactly: 0.75 starts at 53 bits, drops 51
// trailing zeros and gives 2. Whole numbers give 0.
int fractionBits(double v) {
    if (v == 0 || std::trunc(v) == v) return 0;
    int exponent = 0;
    const double m = std::frexp(std::fabs(v), &exponent);
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
    int bits = 53 - exponent;
    while ((mantissa & 1u) == 0) {
        mantissa >>= 1;
        --bits;
    }
    return std::max(bits, 0);
}

// Parallel arrays, with one index naming the same ring in each. Ring points are scaled integers,
// while the bounds stay in input units.
struct Rows {
    std::vector<std::vector<BigPoint>> rings;  // oriented: shells counter-clockwise
    std::vector<int> sides;
    std::vector<double> minX, minY, maxX, maxY;
};

void addPolygon(Rows& rows, const Polygon& polygon, int side, int scale) {
    for (std::size_t r = 0; r < polygon.size(); ++r) {
        std::vector<BigPoint> ring;
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const Point& p : polygon[r]) {
            ring.push_back({scaledInteger(p.x, scale), scaledInteger(p.y, scale)});
            x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
        }
        // A repeated closing point is dropped, since appendEdges joins the last point to the first
        // itself.
        if (ring.size() > 1 && compare(ring.front().x, ring.back().x) == 0 &&
            compare(ring.front().y, ring.back().y) == 0) {
            ring.pop_back();
        }
        if (ring.size() < 3) continue;
        // The first ring is the shell and must turn counter-clockwise, later ones are holes and
        // must turn clockwise. The input's own direction does not matter.
        if ((sign(doubledArea(ring)) > 0) != (r == 0)) std::reverse(ring.begin(), ring.end());
        rows.rings.push_back(std::move(ring));
        rows.sides.push_back(side);
        rows.minX.push_back(x0), rows.minY.push_back(y0), rows.maxX.push_back(x1), rows.maxY.push_back(y1);
    }
}

void appendEdges(const std::vector<BigPoint>& ring, int side, std::vector<Edge>& out) {
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const BigPoint& p = ring[i];
        const BigPoint& q = ring[(i + 1) % ring.size()];
        const int c = compare(p.x, q.x);
        // Vertical edges bound no slab from above or below, and their x is already a break through
        // the neighbouring edges.
        if (c == 0) continue;
        out.push_back(c < 0 ? Edge{p, q, side, 1} : Edge{q, p, side, -1});
    }
}

}  // namespace

// Returns the missing and the added area in squared input units. The scale is taken from the
// points alone, so a box bound that is used and needs more fraction bits makes scaledInteger
// throw.
Figures measure(const std::vector<Polygon>& source, const std::vector<Polygon>& result, const std::optional<Box>& box) {
    int scale = 0;
    for (const auto* side : {&source, &result}) {
        for (const Polygon& polygon : *side) {
            for (const Ring& ring : polygon) {
                for (const Point& p : ring) scale = std::max({scale, fractionBits(p.x), fractionBits(p.y)});
            }
        }
    }
    Rows rows;
    for (const Polygon& polygon : source) addPolygon(rows, polygon, 0, scale);
    for (const Polygon& polygon : result) addPolygon(rows, polygon, 1, scale);
    // Rings whose boxes meet, directly or through others, form a cluster;
    // clusters are measured apart.
    const std::size_t n = rows.rings.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    // Finds the representative of a ring's cluster, shortening the parent chain as it walks.
    const auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            // The strict comparisons put rings whose bounds merely touch into the same cluster.
            if (rows.maxX[i] < rows.minX[j] || rows.maxX[j] < rows.minX[i] || rows.maxY[i] < rows.minY[j] ||
                rows.maxY[j] < rows.minY[i]) {
                continue;
            }
            parent[root(i)] = root(j);
        }
    }
    Big missing, added;
    for (std::size_t c = 0; c < n; ++c) {
        if (root(c) != c) continue;
        std::vector<Edge> edges;
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (std::size_t i = 0; i < n; ++i) {
            if (root(i) != c) continue;
            appendEdges(rows.rings[i], rows.sides[i], edges);
            x0 = std::min(x0, rows.minX[i]), y0 = std::min(y0, rows.minY[i]);
            x1 = std::max(x1, rows.maxX[i]), y1 = std::max(y1, rows.maxY[i]);
        }
        // Trimming the box to the cluster's surroundings changes nothing inside the cluster. The
        // rounded bounds are whole numbers, so they fit any scale.
        if (box) {
            // The box where the cluster lies, a pm beyond it on every side.
            const double bx0 = std::max(box->minX, std::floor(x0) - 1), by0 = std::max(box->minY, std::floor(y0) - 1);
            const double bx1 = std::min(box->maxX, std::ceil(x1) + 1), by1 = std::min(box->maxY, std::ceil(y1) + 1);
            // When the box misses the cluster no box edge is added, so the source counts as empty
            // there and all of the result's area counts as added.
            if (bx0 < bx1 && by0 < by1) {
                const Polygon rectangle{{{bx0, by0}, {bx1, by0}, {bx1, by1}, {bx0, by1}}};
                Rows boxRows;
                addPolygon(boxRows, rectangle, 2, scale);
                appendEdges(boxRows.rings[0], 2, edges);
            }
        }
        missing = missing + measureCluster(edges, box.has_value(), true);
        added = added + measureCluster(edges, box.has_value(), false);
    }
    // Undoes the fixed-point shift and the coordinate scale, which enters an area twice. At scale
    // 2 a square of side 0.5 has integer side 2 and area 4, and 4 / 2^4 is 0.25.
    const int down = -static_cast<int>(kFixedBits) - 2 * scale;
    return {std::ldexp(toDouble(missing), down), std::ldexp(toDouble(added), down)};
}

// Reads one polygon or multipolygon; any other geometry type throws, as does data that ends early.
// Bytes after the geometry are ignored.
std::vector<Polygon> polygonsOfWkb(const unsigned char* data, std::size_t size) {
    std::size_t at = 0;
    // The next width bytes as an unsigned number in the given byte order.
    const auto bits = [&](int width, bool little) {
        if (at + static_cast<std::size_t>(width) > size) throw std::runtime_error("short WKB");
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            // The byte for the lowest eight bits is picked first, from the front or the back of
            // the field, so the value does not depend on the host's byte order.
            const std::uint64_t byte = data[at + static_cast<std::size_t>(little ? i : width - 1 - i)];
            v |= byte << (8 * i);
        }
        at += static_cast<std::size_t>(width);
        return v;
    };
    const auto u32 = [&](bool little) { return static_cast<std::uint32_t>(bits(4, little)); };
    const auto f64 = [&](bool little) {
        const std::uint64_t v = bits(8, little);
        double d = 0;
        std::memcpy(&d, &v, sizeof d);
        return d;
    };
    const auto polygon = [&](bool little) {
        Polygon out;
        const std::uint32_t rings = u32(little);
        for (std::uint32_t r = 0; r < rings; ++r) {
            Ring ring;
            // Counts reserve no memory; one larger than the data allows ends in the short WKB
            // error.
            const std::uint32_t points = u32(little);
            for (std::uint32_t p = 0; p < points; ++p) {
                const double x = f64(little);
                ring.push_back({x, f64(little)});
            }
            out.push_back(std::move(ring));
        }
        return out;
    };
    if (size == 0) throw std::runtime_error("short WKB");
    bool little = data[at++] == 1;
    const std::uint32_t type = u32(little);
    if (type == 3) return {polygon(little)};
    if (type != 6) throw std::runtime_error("not a polygon");
    std::vector<Polygon> out;
    const std::uint32_t count = u32(little);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each member polygon carries its own byte order and type, so the outer order is replaced
        // before its fields are read.
        little = bits(1, true) == 1;
        if (u32(little) != 3) throw std::runtime_error("not a polygon");
        out.push_back(polygon(little));
    }
    return out;
}

}  // namespace exactref
