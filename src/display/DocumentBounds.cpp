#include "display/DocumentBounds.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Every integer up to this magnitude is a double, and so is every sum of two
// whose result stays within it.
constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;

// A placement's transform with every linear entry within 1e-12 of zero
// taken as zero: a rotation by a multiple of 90 degrees as the cosine and
// sine give it (cos(pi/2) = 6e-17) is the exact orientation it stands for,
// whose copies the flattened rows hold exactly. Off by 1e-12, the far corner
// of a metre-wide cell moves by a picometre.
InstanceTransform placementOf(const DisplayInstance& instance) {
    InstanceTransform t = instance.transform();
    for (double* entry : {&t.m11, &t.m12, &t.m21, &t.m22}) {
        if (std::abs(*entry) < 1e-12) *entry = 0.0;
    }
    return t;
}

// The instance's transform applied first, then outer; the same operations in
// the same order wherever the walk composes.
InstanceTransform compose(const InstanceTransform& outer, const InstanceTransform& inner) {
    InstanceTransform r;
    r.m11 = outer.m11 * inner.m11 + outer.m12 * inner.m21;
    r.m12 = outer.m11 * inner.m12 + outer.m12 * inner.m22;
    r.m21 = outer.m21 * inner.m11 + outer.m22 * inner.m21;
    r.m22 = outer.m21 * inner.m12 + outer.m22 * inner.m22;
    r.dxPm = outer.m11 * inner.dxPm + outer.m12 * inner.dyPm + outer.dxPm;
    r.dyPm = outer.m21 * inner.dxPm + outer.m22 * inner.dyPm + outer.dyPm;
    return r;
}

std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A whole number of picometres within the exact range, as its magnitude.
bool exactOffset(double v, std::uint64_t& out) {
    if (!(std::abs(v) <= static_cast<double>(kExactLimit)) || std::floor(v) != v) return false;
    out = static_cast<std::uint64_t>(std::abs(v));
    return true;
}

bool unitEntry(double v) { return v == 1.0 || v == -1.0; }

// One of the eight orientations with whole, exactly held offsets; `reach`
// is the larger offset magnitude.
bool exactTransform(const InstanceTransform& t, std::uint64_t& reach) {
    const bool straight = t.m12 == 0.0 && t.m21 == 0.0 && unitEntry(t.m11) && unitEntry(t.m22);
    const bool turned = t.m11 == 0.0 && t.m22 == 0.0 && unitEntry(t.m12) && unitEntry(t.m21);
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    if (!(straight || turned) || !exactOffset(t.dxPm, x) || !exactOffset(t.dyPm, y)) return false;
    reach = std::max(x, y);
    return true;
}

bool toInt64(double v, std::int64_t& out) {
    // -2^63 is a double; 2^63 is the first value past the range.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

// The copies of an array placement: element (c, r) is the placement moved by
// (c * arrayDxPm, r * arrayDyPm) in its parent's coordinates. The lattice's
// far corner (x, y) = ((columns - 1) * arrayDxPm, (rows - 1) * arrayDyPm);
// false when it leaves int64. A placement of one copy has the corner (0, 0).
bool latticeCorner(const DisplayInstance& instance, std::int64_t& x, std::int64_t& y) {
    const auto far = [](std::int64_t count, std::int64_t step, std::int64_t& out) {
        const __int128 v = static_cast<__int128>(count > 1 ? count - 1 : 0) * step;
        if (v < INT64_MIN || v > INT64_MAX) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    };
    return far(instance.arrayColumns, instance.arrayDxPm, x) && far(instance.arrayRows, instance.arrayDyPm, y);
}

bool isArray(const DisplayInstance& instance) { return instance.arrayColumns > 1 || instance.arrayRows > 1; }

// How far the copies of an array reach beyond its first copy's box, in the
// frame the box is taken in: the lattice corner's two vectors under the
// linear part of `frame` (the parent's transform). The copies' offsets are
// linear in (c, r), so their least and greatest values lie at the corners.
// Under one of the eight orientations the reach is whole picometres, held
// as integers (exact at any size); otherwise as doubles.
struct LatticeSpan {
    bool whole = true;
    std::int64_t loX = 0, hiX = 0, loY = 0, hiY = 0;
    double realLoX = 0, realHiX = 0, realLoY = 0, realHiY = 0;
};

bool unitOrZero(double v) { return v == 0.0 || v == 1.0 || v == -1.0; }

LatticeSpan latticeSpan(std::int64_t cornerX, std::int64_t cornerY, const InstanceTransform& frame) {
    LatticeSpan span;
    if (unitOrZero(frame.m11) && unitOrZero(frame.m12) && unitOrZero(frame.m21) && unitOrZero(frame.m22)) {
        const auto term = [](double m, std::int64_t v) { return static_cast<__int128>(static_cast<int>(m)) * v; };
        const __int128 xx = term(frame.m11, cornerX), xy = term(frame.m12, cornerY);
        const __int128 yx = term(frame.m21, cornerX), yy = term(frame.m22, cornerY);
        const __int128 values[4] = {std::min<__int128>(0, xx) + std::min<__int128>(0, xy),
                                    std::max<__int128>(0, xx) + std::max<__int128>(0, xy),
                                    std::min<__int128>(0, yx) + std::min<__int128>(0, yy),
                                    std::max<__int128>(0, yx) + std::max<__int128>(0, yy)};
        std::int64_t* out[4] = {&span.loX, &span.hiX, &span.loY, &span.hiY};
        for (int i = 0; i < 4; ++i) {
            if (values[i] < INT64_MIN || values[i] > INT64_MAX) span.whole = false;
            *out[i] = span.whole ? static_cast<std::int64_t>(values[i]) : 0;
        }
        if (span.whole) return span;
    }
    span.whole = false;
    const double x = static_cast<double>(cornerX);
    const double y = static_cast<double>(cornerY);
    const double xx = frame.m11 * x, xy = frame.m12 * y;  // x components of the two lattice vectors
    const double yx = frame.m21 * x, yy = frame.m22 * y;  // y components
    span.realLoX = std::min(0.0, xx) + std::min(0.0, xy);
    span.realHiX = std::max(0.0, xx) + std::max(0.0, xy);
    span.realLoY = std::min(0.0, yx) + std::min(0.0, yy);
    span.realHiY = std::max(0.0, yx) + std::max(0.0, yy);
    return span;
}

// The union of the first copy's box moved over the lattice: exact in
// integers for a whole span, else floored and ceiled like a transformed box.
// False when it leaves int64.
bool spreadOverLattice(const DocumentBounds& first, const LatticeSpan& span, DocumentBounds& out) {
    const auto whole = [](std::int64_t v, std::int64_t by, std::int64_t& result) {
        const __int128 sum = static_cast<__int128>(v) + by;
        if (sum < INT64_MIN || sum > INT64_MAX) return false;
        result = static_cast<std::int64_t>(sum);
        return true;
    };
    if (span.whole) {
        return whole(first.minX, span.loX, out.minX) && whole(first.maxX, span.hiX, out.maxX) &&
               whole(first.minY, span.loY, out.minY) && whole(first.maxY, span.hiY, out.maxY);
    }
    const auto real = [](std::int64_t v, double by, bool up, std::int64_t& result) {
        const double d = static_cast<double>(v) + by;
        return toInt64(up ? std::ceil(d) : std::floor(d), result);
    };
    return real(first.minX, span.realLoX, false, out.minX) && real(first.maxX, span.realHiX, true, out.maxX) &&
           real(first.minY, span.realLoY, false, out.minY) && real(first.maxY, span.realHiY, true, out.maxY);
}

struct Merger {
    DocumentBounds& box;
    bool found = false;

    void merge(const DocumentBounds& b) {
        if (!found) {
            box = b;
            found = true;
            return;
        }
        box.minX = std::min(box.minX, b.minX);
        box.minY = std::min(box.minY, b.minY);
        box.maxX = std::max(box.maxX, b.maxX);
        box.maxY = std::max(box.maxY, b.maxY);
    }
};

// The shape's stored box under t as the walk takes it: corners transformed,
// minima floored, maxima ceiled; false when the result is not strictly
// non-empty (or leaves the int64 range).
bool transformedBox(const DisplayShapeId& shape, const InstanceTransform& t, DocumentBounds& out) {
    const double xs[4] = {static_cast<double>(shape.minX), static_cast<double>(shape.maxX),
                          static_cast<double>(shape.maxX), static_cast<double>(shape.minX)};
    const double ys[4] = {static_cast<double>(shape.minY), static_cast<double>(shape.minY),
                          static_cast<double>(shape.maxY), static_cast<double>(shape.maxY)};
    double loX = 0, loY = 0, hiX = 0, hiY = 0;
    for (int i = 0; i < 4; ++i) {
        const double x = t.m11 * xs[i] + t.m12 * ys[i] + t.dxPm;
        const double y = t.m21 * xs[i] + t.m22 * ys[i] + t.dyPm;
        if (i == 0 || x < loX) loX = x;
        if (i == 0 || x > hiX) hiX = x;
        if (i == 0 || y < loY) loY = y;
        if (i == 0 || y > hiY) hiY = y;
    }
    if (!toInt64(std::floor(loX), out.minX) || !toInt64(std::floor(loY), out.minY) ||
        !toInt64(std::ceil(hiX), out.maxX) || !toInt64(std::ceil(hiY), out.maxY)) {
        return false;
    }
    return out.minX < out.maxX && out.minY < out.maxY;
}

// What one cell and everything it reaches contribute, in its own coordinates.
struct CellSummary {
    bool reachesCycle = false;
    bool inexact = false;     // a placement below is not an exact orientation
    std::uint64_t reach = 0;  // bound on every offset sum and coordinate below
    bool hasBox = false;
    DocumentBounds box;

    bool reusable() const { return !reachesCycle && !inexact && reach <= kExactLimit; }
};

class BoundsWalk {
public:
    BoundsWalk(const DisplayDocument& document, DocumentBounds& box) : document_(document), merger_{box} {}

    // `lattice`: the start is an array placement repeated over this span.
    bool run(const std::string& cellName, const InstanceTransform& start, const LatticeSpan* lattice = nullptr) {
        const DisplayCell* cell = findCell(cellName);
        if (cell != nullptr) {
            summarize(cell);
            walk(cell, start, lattice);
        }
        return merger_.found;
    }

private:
    const DisplayDocument& document_;
    Merger merger_;
    std::unordered_map<const DisplayCell*, CellSummary> summaries_;

    const DisplayCell* findCell(const std::string& name) const {
        const auto it = document_.cellMap().find(normalizeCellName(name));
        return it == document_.cellMap().end() ? nullptr : &it->second;
    }

    // The placements the walk descends along: visible instances of existing,
    // visible cells. Anything else contributes nothing wherever it stands.
    template <typename Visit>
    void forEachEdge(const DisplayCell& cell, const Visit& visit) const {
        for (std::uint64_t id : cell.instanceIds) {
            const auto it = document_.instanceMap().find(id);
            if (it == document_.instanceMap().end() || !it->second.visible) continue;
            const DisplayCell* target = findCell(it->second.targetCellName);
            if (target == nullptr || !target->visible) continue;
            visit(it->second, target);
        }
    }

    // Depth first without recursion. A cell still open when one of its
    // placements reaches it again closes a cycle; that mark flows up to every
    // cell that reaches it.
    void summarize(const DisplayCell* start) {
        enum : char { Open = 1, Done = 2 };
        std::unordered_map<const DisplayCell*, char> state;
        struct Frame {
            const DisplayCell* cell;
            std::vector<const DisplayCell*> children;
            std::size_t next = 0;
        };
        std::vector<Frame> stack;
        const auto open = [&](const DisplayCell* cell) {
            state[cell] = Open;
            Frame frame{cell, {}, 0};
            if (cell->visible) forEachEdge(*cell, [&](const DisplayInstance&, const DisplayCell* t) { frame.children.push_back(t); });
            stack.push_back(std::move(frame));
        };
        open(start);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.children.size()) {
                const DisplayCell* child = frame.children[frame.next++];
                if (state[child] == 0) open(child);
                continue;
            }
            const DisplayCell* cell = frame.cell;
            stack.pop_back();
            summaries_[cell] = summarizeCell(*cell, state);
            state[cell] = Done;
        }
    }

    CellSummary summarizeCell(const DisplayCell& cell, std::unordered_map<const DisplayCell*, char>& state) const {
        CellSummary summary;
        if (!cell.visible) return summary;
        Merger own{summary.box};
        const InstanceTransform identity;
        for (std::uint64_t id : cell.shapeIds) {
            const auto it = document_.shapeMap().find(id);
            if (it == document_.shapeMap().end()) continue;
            const DisplayShapeId& shape = it->second;
            for (std::int64_t v : {shape.minX, shape.minY, shape.maxX, shape.maxY}) {
                summary.reach = std::max(summary.reach, magnitude(v));
            }
            DocumentBounds b;
            if (transformedBox(shape, identity, b)) own.merge(b);
        }
        forEachEdge(cell, [&](const DisplayInstance& instance, const DisplayCell* target) {
            if (state[target] == 1) {  // still open: this placement closes a cycle
                summary.reachesCycle = true;
                return;
            }
            const CellSummary& child = summaries_.at(target);
            summary.reachesCycle = summary.reachesCycle || child.reachesCycle;
            std::uint64_t offset = 0;
            if (!exactTransform(placementOf(instance), offset)) summary.inexact = true;
            summary.inexact = summary.inexact || child.inexact;
            // The far copy of an array lies the lattice corner beyond the
            // first; a corner past int64 leaves the cell to the walk.
            std::int64_t cornerX = 0;
            std::int64_t cornerY = 0;
            const bool lattice = latticeCorner(instance, cornerX, cornerY);
            offset = lattice ? saturatingSum(offset, std::max(magnitude(cornerX), magnitude(cornerY))) : UINT64_MAX;
            summary.reach = std::max(summary.reach, saturatingSum(offset, child.reach));
            if (!summary.reusable() || !child.hasBox) return;
            DocumentBounds placed;
            if (transformedChild(child.box, placementOf(instance), placed) &&
                spreadOverLattice(placed, latticeSpan(cornerX, cornerY, InstanceTransform{}), placed)) {
                own.merge(placed);
            }
        });
        summary.hasBox = own.found;
        return summary;
    }

    static bool transformedChild(const DocumentBounds& box, const InstanceTransform& t, DocumentBounds& out) {
        DisplayShapeId corners;
        corners.minX = box.minX;
        corners.minY = box.minY;
        corners.maxX = box.maxX;
        corners.maxY = box.maxY;
        return transformedBox(corners, t, out);
    }

    // The walk as written, except that a reusable cell under an exact
    // transform adds its summary box in one step, and an array placement is
    // walked once, for its first copy, whose extent then spreads over the
    // lattice: what is reached below an array is gathered apart until the
    // array's frame closes.
    void walk(const DisplayCell* start, const InstanceTransform& startTransform, const LatticeSpan* startLattice) {
        struct Frame {
            const DisplayCell* cell;
            InstanceTransform transform;
            std::size_t next = 0;
            bool closesArray = false;
        };
        struct Spread {
            DocumentBounds box;
            bool found = false;
            LatticeSpan lattice;
        };
        std::vector<Frame> stack;
        std::vector<Spread> spreads;  // the open arrays, innermost last
        std::unordered_set<const DisplayCell*> path;
        const auto merge = [&](const DocumentBounds& b) {
            if (spreads.empty()) {
                merger_.merge(b);
                return;
            }
            Spread& spread = spreads.back();
            Merger into{spread.box, spread.found};
            into.merge(b);
            spread.found = true;
        };
        const auto closeSpread = [&]() {
            const Spread spread = spreads.back();
            spreads.pop_back();
            DocumentBounds all;
            if (spread.found && spreadOverLattice(spread.box, spread.lattice, all)) merge(all);
        };
        // True when the cell was entered (a frame pushed).
        const auto enter = [&](const DisplayCell* cell, const InstanceTransform& t) {
            if (cell == nullptr || path.count(cell) != 0 || !cell->visible) return false;
            const auto summary = summaries_.find(cell);
            std::uint64_t offset = 0;
            if (summary != summaries_.end() && summary->second.reusable() && exactTransform(t, offset) &&
                saturatingSum(offset, summary->second.reach) <= kExactLimit) {
                DocumentBounds placed;
                if (summary->second.hasBox && transformedChild(summary->second.box, t, placed)) merge(placed);
                return false;
            }
            path.insert(cell);
            for (std::uint64_t id : cell->shapeIds) {
                const auto it = document_.shapeMap().find(id);
                DocumentBounds b;
                if (it != document_.shapeMap().end() && transformedBox(it->second, t, b)) merge(b);
            }
            stack.push_back({cell, t, 0, false});
            return true;
        };
        // Enters the first copy of an array and spreads what it reaches.
        const auto enterArray = [&](const DisplayCell* cell, const InstanceTransform& t, const LatticeSpan& lattice) {
            spreads.push_back({DocumentBounds{}, false, lattice});
            if (enter(cell, t)) {
                stack.back().closesArray = true;
            } else {
                closeSpread();
            }
        };
        if (startLattice != nullptr) {
            enterArray(start, startTransform, *startLattice);
        } else {
            enter(start, startTransform);
        }
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.cell->instanceIds.size()) {
                const std::uint64_t id = frame.cell->instanceIds[frame.next++];
                const auto it = document_.instanceMap().find(id);
                if (it == document_.instanceMap().end() || !it->second.visible) continue;
                const DisplayInstance& instance = it->second;
                const InstanceTransform composed = compose(frame.transform, placementOf(instance));
                if (!isArray(instance)) {
                    enter(findCell(instance.targetCellName), composed);
                    continue;
                }
                std::int64_t cornerX = 0;
                std::int64_t cornerY = 0;
                if (!latticeCorner(instance, cornerX, cornerY)) continue;  // copies beyond int64 have no box
                enterArray(findCell(instance.targetCellName), composed, latticeSpan(cornerX, cornerY, frame.transform));
                continue;
            }
            const bool closesArray = frame.closesArray;
            path.erase(frame.cell);
            stack.pop_back();
            if (closesArray) closeSpread();
        }
    }
};

}  // namespace

bool computeCellBounds(const DisplayDocument& document, const std::string& cellName, DocumentBounds& box) {
    DocumentBounds found;
    if (!BoundsWalk(document, found).run(cellName, InstanceTransform{})) return false;
    box = found;
    return true;
}

bool computeInstanceBounds(const DisplayDocument& document, std::uint64_t instanceId, DocumentBounds& box) {
    const auto it = document.instanceMap().find(instanceId);
    if (it == document.instanceMap().end() || !it->second.visible) return false;
    std::int64_t cornerX = 0;
    std::int64_t cornerY = 0;
    if (!latticeCorner(it->second, cornerX, cornerY)) return false;
    const LatticeSpan lattice = latticeSpan(cornerX, cornerY, InstanceTransform{});
    DocumentBounds found;
    if (!BoundsWalk(document, found)
             .run(it->second.targetCellName, placementOf(it->second), isArray(it->second) ? &lattice : nullptr)) {
        return false;
    }
    box = found;
    return true;
}
