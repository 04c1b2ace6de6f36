/*
 * Keeps the ordinals in vectors addressed directly by a shape's container, kind and index, with
 * kNone filling the slots that hold no entry. emplace is what grows the vectors; assign, erase, at
 * and forEach all go through find, and size_ follows the filled slots. Containers are known by
 * address alone, so they must stay alive and their shape indices unchanged while the catalog is
 * used.
 */
#include "canvas/NativeShapeCatalog.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The place of a shape's kind in NativeShapeCatalog's arrays; 4 for none.
std::size_t catalogKind(const db::Shape& shape) {
    switch (shape.type()) {
    case db::Shape::PolygonType: return 0;
    case db::Shape::BoxType: return 1;
    case db::Shape::PathType: return 2;
    case db::Shape::TextType: return 3;
    default: return 4;
    }
}

}  // namespace

bool NativeShapeCatalog::emplace(const db::Shape& shape, std::int64_t ordinal) {
    const std::size_t kind = catalogKind(shape);
    // A negative ordinal is refused because -1 is the mark of a free slot.
    if (kind >= 4 || shape.shapes() == nullptr || ordinal < 0) return false;
    std::vector<std::int64_t>& ordinals = containers_[shape.shapes()][kind];
    // A container is mostly catalogued whole: its size saves the regrowth.
    if (ordinals.empty()) ordinals.reserve(std::max<std::size_t>(shape.shapes()->size(), std::size_t{shape.index()} + 1));
    // Indices may arrive in any order: index 5 into an empty vector makes six slots, 0 to 4
    // holding kNone.
    if (ordinals.size() <= shape.index()) ordinals.resize(std::size_t{shape.index()} + 1, kNone);
    std::int64_t& slot = ordinals[shape.index()];
    if (slot != kNone) return false;
    slot = ordinal;
    ++size_;
    return true;
}

const std::int64_t* NativeShapeCatalog::find(const db::Shape& shape) const {
    const std::size_t kind = catalogKind(shape);
    if (kind >= 4) return nullptr;
    const auto it = containers_.find(shape.shapes());
    if (it == containers_.end()) return nullptr;
    const std::vector<std::int64_t>& ordinals = it->second[kind];
    if (shape.index() >= ordinals.size() || ordinals[shape.index()] == kNone) return nullptr;
    return &ordinals[shape.index()];
}

void NativeShapeCatalog::clear() {
    containers_.clear();
    size_ = 0;
}


bool NativeShapeCatalog::assign(const db::Shape& shape, std::int64_t ordinal) {
    auto* slot = const_cast<std::int64_t*>(find(shape));
    if (slot == nullptr || ordinal < 0) return false;
    *slot = ordinal;
    return true;
}

bool NativeShapeCatalog::erase(const db::Shape& shape) {
    auto* slot = const_cast<std::int64_t*>(find(shape));
    if (slot == nullptr) return false;
    *slot = kNone;
    // The vector keeps its length, so the freed slot can be filled again by emplace.
    --size_;
    return true;
}

void NativeShapeCatalog::forEach(const std::function<void(const db::Shape&, std::int64_t)>& visit) const {
    for (const auto& [shapes, ordinals] : containers_) {
        // Walks the live container, not the vectors, since a db::Shape cannot be made from an
        // index here; find drops the uncatalogued ones.
        for (db::ShapeIterator it = shapes->begin(db::ShapeIterator::All); !it.at_end(); ++it) {
            if (const std::int64_t* ordinal = find(*it)) visit(*it, *ordinal);
        }
    }
}

std::int64_t NativeShapeCatalog::at(const db::Shape& shape) const {
    const std::int64_t* ordinal = find(shape);
    if (ordinal == nullptr) throw std::out_of_range("shape not catalogued");
    return *ordinal;
}

bool operator==(const NativeShapeCatalog& a, const NativeShapeCatalog& b) {
    if (a.size_ != b.size_) return false;
    for (const auto& [shapes, kinds] : a.containers_) {
        const auto other = b.containers_.find(shapes);
        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            const std::vector<std::int64_t>& mine = kinds[kind];
            for (std::size_t index = 0; index < mine.size(); ++index) {
                // Free slots are passed over, so vectors of different length or a container with
                // no entries left do not make two catalogs differ.
                if (mine[index] == NativeShapeCatalog::kNone) continue;
                if (other == b.containers_.end()) return false;
                const std::vector<std::int64_t>& theirs = other->second[kind];
                if (index >= theirs.size() || theirs[index] != mine[index]) return false;
            }
        }
    }
    // With equal sizes, every entry of a found in b leaves no room for an extra one in b.
    return true;
}
