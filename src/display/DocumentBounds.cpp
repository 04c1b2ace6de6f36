#include "display/DocumentBounds.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Every integer up to this magnitude is a double, and so is every sum of two
// whose result stays within it.
constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;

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

    bool run(const std::string& cellName, const InstanceTransform& start) {
        const DisplayCell* cell = findCell(cellName);
        if (cell != nullptr) {
            summarize(cell);
            walk(cell, start);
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
            if (!exactTransform(instance.transform(), offset)) summary.inexact = true;
            summary.inexact = summary.inexact || child.inexact;
            summary.reach = std::max(summary.reach, saturatingSum(offset, child.reach));
            if (!summary.reusable() || !child.hasBox) return;
            DocumentBounds placed;
            if (transformedChild(child.box, instance.transform(), placed)) own.merge(placed);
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
    // transform adds its summary box in one step.
    void walk(const DisplayCell* start, const InstanceTransform& startTransform) {
        struct Frame {
            const DisplayCell* cell;
            InstanceTransform transform;
            std::size_t next = 0;
        };
        std::vector<Frame> stack;
        std::unordered_set<const DisplayCell*> path;
        const auto enter = [&](const DisplayCell* cell, const InstanceTransform& t) {
            if (cell == nullptr || path.count(cell) != 0 || !cell->visible) return;
            const auto summary = summaries_.find(cell);
            std::uint64_t offset = 0;
            if (summary != summaries_.end() && summary->second.reusable() && exactTransform(t, offset) &&
                saturatingSum(offset, summary->second.reach) <= kExactLimit) {
                DocumentBounds placed;
                if (summary->second.hasBox && transformedChild(summary->second.box, t, placed)) merger_.merge(placed);
                return;
            }
            path.insert(cell);
            for (std::uint64_t id : cell->shapeIds) {
                const auto it = document_.shapeMap().find(id);
                DocumentBounds b;
                if (it != document_.shapeMap().end() && transformedBox(it->second, t, b)) merger_.merge(b);
            }
            stack.push_back({cell, t, 0});
        };
        enter(start, startTransform);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.cell->instanceIds.size()) {
                const std::uint64_t id = frame.cell->instanceIds[frame.next++];
                const auto it = document_.instanceMap().find(id);
                if (it == document_.instanceMap().end() || !it->second.visible) continue;
                const InstanceTransform composed = compose(frame.transform, it->second.transform());
                enter(findCell(it->second.targetCellName), composed);
                continue;
            }
            path.erase(frame.cell);
            stack.pop_back();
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
    DocumentBounds found;
    if (!BoundsWalk(document, found).run(it->second.targetCellName, it->second.transform())) return false;
    box = found;
    return true;
}
