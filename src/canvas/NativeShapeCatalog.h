#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <unordered_map>
#include <vector>

#include "platform/klayout/Shapes.h"

// Native shape to the ordinal of its source shape: for each shape container
// of the layout, an ordinal per shape index of each kind, so a layout of a
// million native shapes costs eight bytes a shape and a look-up no search.
// Made whole, then only read: any number of threads may read it.
class NativeShapeCatalog {
public:
    NativeShapeCatalog() = default;
    NativeShapeCatalog(std::initializer_list<std::pair<db::Shape, std::int64_t>> entries) {
        for (const auto& [shape, ordinal] : entries) emplace(shape, ordinal);
    }

    // False (nothing changed) when the shape is catalogued already or is no
    // shape; the ordinal must not be negative.
    bool emplace(const db::Shape& shape, std::int64_t ordinal);
    // The shape's ordinal, or null.
    const std::int64_t* find(const db::Shape& shape) const;
    bool contains(const db::Shape& shape) const { return find(shape) != nullptr; }
    // Gives the ordinal of a catalogued shape another value; false when the
    // shape is not catalogued.
    bool assign(const db::Shape& shape, std::int64_t ordinal);
    bool erase(const db::Shape& shape);
    // The ordinal of a catalogued shape; std::out_of_range for another.
    std::int64_t at(const db::Shape& shape) const;
    // Each catalogued shape with its ordinal, container by container in
    // their shapes' order.
    void forEach(const std::function<void(const db::Shape&, std::int64_t)>& visit) const;
    // The same shapes with the same ordinals.
    friend bool operator==(const NativeShapeCatalog& a, const NativeShapeCatalog& b);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();

private:
    static constexpr std::int64_t kNone = -1;
    // By the shape kinds' order in their container: polygons, boxes, paths,
    // texts.
    using Ordinals = std::array<std::vector<std::int64_t>, 4>;
    std::unordered_map<const db::Shapes*, Ordinals> containers_;
    std::size_t size_ = 0;
};
