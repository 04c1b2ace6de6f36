#pragma once

// A static spatial index over a list of boxes (a packed R-tree, sort-tile-
// recursive): built once, then asked for every box touching a region. The
// shape containers build one per shape kind when the layout is updated.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/klayout/Box.h"

namespace db::detail {

class BoxTree {
public:
    void clear() {
        items_.clear();
        offsets_.clear();
        levels_.clear();
    }

    // Empty boxes are left out; they touch nothing.
    void build(const std::vector<Box>& boxes) {
        clear();
        std::size_t n = 0;
        for (const Box& b : boxes) n += b.empty() ? 0 : 1;
        if (n == 0) return;
        // The boxes are sorted themselves, not indices into them: the sorts
        // then read memory in order. Afterwards the nodes keep their boxes and
        // the items their indices only.
        std::vector<Item> items;
        items.reserve(n);
        for (std::uint32_t i = 0; i < boxes.size(); ++i) {
            if (!boxes[i].empty()) items.push_back({boxes[i], i});
        }
        auto cx = [](const Item& a) { return std::int64_t(a.box.left()) + a.box.right(); };
        auto cy = [](const Item& a) { return std::int64_t(a.box.bottom()) + a.box.top(); };
        const std::size_t leaves = (n + kFanout - 1) / kFanout;
        const std::size_t slabs = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(leaves))));
        const std::size_t perSlab = slabs * kFanout;
        std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) { return cx(a) < cx(b); });
        for (std::size_t s = 0; s < n; s += perSlab) {
            const auto first = items.begin() + static_cast<std::ptrdiff_t>(s);
            const auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(n, s + perSlab));
            std::sort(first, last, [&](const Item& a, const Item& b) { return cy(a) < cy(b); });
        }
        std::vector<Node> level;
        level.reserve(leaves);
        for (std::size_t s = 0; s < n; s += kFanout) {
            Node node{Box(), static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(std::min(n, s + kFanout))};
            for (std::uint32_t k = node.begin; k < node.end; ++k) node.box += items[k].box;
            level.push_back(node);
        }
        items_.reserve(n);
        offsets_.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            items_.push_back(items[k].index);
            const Node& leaf = level[k / kFanout];
            if (!narrow(leaf.box)) continue;
            const Box& b = items[k].box;
            offsets_[k] = {static_cast<std::uint16_t>(std::int64_t(b.left()) - leaf.box.left()),
                           static_cast<std::uint16_t>(std::int64_t(b.bottom()) - leaf.box.bottom()),
                           static_cast<std::uint16_t>(std::int64_t(b.right()) - leaf.box.left()),
                           static_cast<std::uint16_t>(std::int64_t(b.top()) - leaf.box.bottom())};
        }
        std::vector<Item>().swap(items);
        levels_.push_back(std::move(level));
        while (levels_.back().size() > 1) {
            const std::vector<Node>& below = levels_.back();
            std::vector<Node> up;
            for (std::size_t s = 0; s < below.size(); s += kFanout) {
                Node node{Box(), static_cast<std::uint32_t>(s),
                          static_cast<std::uint32_t>(std::min(below.size(), s + kFanout))};
                for (std::uint32_t k = node.begin; k < node.end; ++k) node.box += below[k].box;
                up.push_back(node);
            }
            levels_.push_back(std::move(up));
        }
    }

    // Calls visit(index) for every box touching the region, in no fixed order.
    // The tree holds no full box per index (a flat layout's containers index
    // millions): a box is kept as four 16-bit offsets into its leaf's box,
    // exact while the leaf spans at most 65535 units each way. Where a wider
    // leaf lies partly outside the region, boxOf(index) answers the box of
    // each of its indices, which must be the one given to build().
    template <class BoxOf, class Visit>
    void query(const Box& region, BoxOf&& boxOf, Visit&& visit) const {
        if (levels_.empty() || region.empty()) return;
        descend(levels_.size() - 1, 0, region, boxOf, visit);
    }

private:
    static constexpr std::size_t kFanout = 16;

    struct Item {
        Box box;
        std::uint32_t index;  // in the list given to build()
    };
    struct Node {
        Box box;
        std::uint32_t begin;
        std::uint32_t end;
    };
    // A box relative to its leaf's lower left corner.
    struct Offsets {
        std::uint16_t left = 0;
        std::uint16_t bottom = 0;
        std::uint16_t right = 0;
        std::uint16_t top = 0;
    };
    static bool narrow(const Box& leaf) {
        return std::int64_t(leaf.right()) - leaf.left() <= 0xffff && std::int64_t(leaf.top()) - leaf.bottom() <= 0xffff;
    }

    template <class BoxOf, class Visit>
    void descend(std::size_t level, std::size_t index, const Box& region, BoxOf& boxOf, Visit& visit) const {
        const Node& node = levels_[level][index];
        if (!node.box.touches(region)) return;
        // Every (non-empty) box below a node inside the region touches it.
        if (node.box.inside(region)) {
            visitAll(level, index, visit);
            return;
        }
        if (level == 0 && narrow(node.box)) {
            for (std::uint32_t k = node.begin; k < node.end; ++k) {
                const Offsets& o = offsets_[k];
                const Box box(static_cast<Coord>(node.box.left() + o.left), static_cast<Coord>(node.box.bottom() + o.bottom),
                              static_cast<Coord>(node.box.left() + o.right), static_cast<Coord>(node.box.bottom() + o.top));
                if (box.touches(region)) visit(items_[k]);
            }
            return;
        }
        for (std::uint32_t k = node.begin; k < node.end; ++k) {
            if (level == 0) {
                if (boxOf(items_[k]).touches(region)) visit(items_[k]);
            } else {
                descend(level - 1, k, region, boxOf, visit);
            }
        }
    }

    template <class Visit>
    void visitAll(std::size_t level, std::size_t index, Visit& visit) const {
        const Node& node = levels_[level][index];
        for (std::uint32_t k = node.begin; k < node.end; ++k) {
            if (level == 0) {
                visit(items_[k]);
            } else {
                visitAll(level - 1, k, visit);
            }
        }
    }

    std::vector<std::uint32_t> items_;        // indices in leaf order
    std::vector<Offsets> offsets_;            // their boxes, for the items of narrow leaves
    std::vector<std::vector<Node>> levels_;  // [0] leaves over items_, last level holds the root
};

}  // namespace db::detail
