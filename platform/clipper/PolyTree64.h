#pragma once

// A clipping solution as a tree, in the shape of Clipper2's PolyTree64: the
// root holds no path; its children are outer rings, their children the holes
// in them, the holes' children islands inside the holes, and so on. A ring is
// a hole when its depth below the root is even.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/clipper/Paths64.h"

namespace tv::clipper {

class PolyPath64 {
public:
    using const_iterator = std::vector<std::unique_ptr<PolyPath64>>::const_iterator;

    explicit PolyPath64(PolyPath64* parent = nullptr) : parent_(parent) {}
    PolyPath64(const PolyPath64&) = delete;
    PolyPath64& operator=(const PolyPath64&) = delete;

    const PolyPath64* Parent() const { return parent_; }
    // 0 for the root, 1 for outer rings, 2 for holes, ...
    unsigned Level() const { return parent_ ? parent_->Level() + 1 : 0; }
    bool IsHole() const { return Level() > 0 && Level() % 2 == 0; }

    const Path64& Polygon() const { return polygon_; }
    std::size_t Count() const { return children_.size(); }
    const PolyPath64* Child(std::size_t i) const { return children_[i].get(); }
    const PolyPath64* operator[](std::size_t i) const { return children_[i].get(); }
    const_iterator begin() const { return children_.begin(); }
    const_iterator end() const { return children_.end(); }

    PolyPath64* AddChild(Path64 path) {
        children_.push_back(std::make_unique<PolyPath64>(this));
        children_.back()->polygon_ = std::move(path);
        return children_.back().get();
    }
    void Clear() { children_.clear(); }

private:
    PolyPath64* parent_;
    Path64 polygon_;
    std::vector<std::unique_ptr<PolyPath64>> children_;
};

using PolyTree64 = PolyPath64;

}  // namespace tv::clipper

using tv::clipper::PolyPath64;
using tv::clipper::PolyTree64;
