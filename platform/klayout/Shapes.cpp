/*
 * Keeps shapes in four stores by kind and hands out Shape handles made of container, type and
 * index. Inserts append to a store and call changed(), which drops the search trees and
 * invalidates the layout. update() builds one box tree per kind and the overall box; until then
 * region searches and bbox() scan the stores. ShapeIterator takes the kinds in turn, each in
 * insertion order.
 */
#include "platform/klayout/Shapes.h"

#include <algorithm>

#include "platform/klayout/Layout.h"

namespace db {

namespace {

// The position in this table is the kind number used throughout: it must agree with kindOf(),
// bboxOf(), sizeOf() and treeOf(), and kind k is selected by flag bit 1 << k.
constexpr Shape::object_type kKindTypes[4] = {Shape::PolygonType, Shape::BoxType, Shape::PathType, Shape::TextType};

unsigned kindOf(Shape::object_type type) {
    switch (type) {
        case Shape::PolygonType: return 0;
        case Shape::BoxType: return 1;
        case Shape::PathType: return 2;
        case Shape::TextType: return 3;
        // 4 lies past the last kind, and bboxOf() answers it with a default box.
        default: return 4;
    }
}

Polygon polygonOf(const SimplePolygon& p) {
    Polygon r;
    // Already normalised; keep the points as they are.
    r.assign_hull(p.hull().begin(), p.hull().end(), false);
    return r;
}

}  // namespace

// ---- Shape ----

bool Shape::polygon(Polygon& out) const {
    if (shapes_ == nullptr) return false;
    // Boxes and paths are converted on the way out. A text returns false and leaves out untouched.
    switch (type_) {
        case PolygonType: shapes_->polygons_.objects.get(index_, out); return true;
        case BoxType: out = Polygon(shapes_->boxes_.objects[index_]); return true;
        case PathType: out = shapes_->paths_.objects[index_].polygon(); return true;
        default: return false;
    }
}

bool Shape::path(Path& out) const {
    if (shapes_ == nullptr || type_ != PathType) return false;
    out = shapes_->paths_.objects[index_];
    return true;
}

bool Shape::text(Text& out) const {
    if (shapes_ == nullptr || type_ != TextType) return false;
    out = shapes_->texts_.objects[index_];
    return true;
}

Box Shape::box() const {
    if (shapes_ == nullptr || type_ != BoxType) return Box();
    return shapes_->boxes_.objects[index_];
}

Box Shape::bbox() const { return shapes_ ? shapes_->bboxOf(kindOf(type_), index_) : Box(); }

properties_id_type Shape::prop_id() const {
    if (shapes_ == nullptr) return 0;
    switch (type_) {
        // Polygons carry their property id inside the packed store; the other kinds keep it in a
        // vector parallel to the objects.
        case PolygonType: return shapes_->polygons_.objects.prop_id(index_);
        case BoxType: return shapes_->boxes_.ids[index_];
        case PathType: return shapes_->paths_.ids[index_];
        case TextType: return shapes_->texts_.ids[index_];
        default: return 0;
    }
}

// ---- ShapeIterator ----

ShapeIterator::ShapeIterator(const Shapes* shapes, unsigned flags, const Box* region)
    : shapes_(shapes), flags_(flags), restricted_(region != nullptr), kind_(0) {
    // Copied, so the caller's box need not outlive this constructor.
    if (region) region_ = *region;
    enterKind();
    settle();
}

// With a region, collects the indexes of all hits of the current kind up front, and settle() then
// only steps through them. Without one, hits_ stays empty and positions serve as indexes directly.
void ShapeIterator::enterKind() {
    pos_ = 0;
    hits_.clear();
    if (kind_ >= 4 || !restricted_ || !(flags_ & (1u << kind_))) return;
    if (shapes_->indexed_) {
        const unsigned kind = kind_;
        shapes_->treeOf(kind).query(
            region_, [this, kind](std::uint32_t i) { return shapes_->bboxOf(kind, i); },
            [this](std::uint32_t i) { hits_.push_back(i); });
        // Puts the hits in insertion order, as the scans below give them, so the order of a walk
        // does not depend on whether the container is indexed.
        std::sort(hits_.begin(), hits_.end());
    } else if (kind_ == 0) {  // packed: read in one pass, not record by record
        shapes_->polygons_.objects.visit_bboxes([this](std::uint32_t i, const Box& b) {
            if (b.touches(region_)) hits_.push_back(i);
        });
    } else {
        const std::size_t n = shapes_->sizeOf(kind_);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (shapes_->bboxOf(kind_, i).touches(region_)) hits_.push_back(i);
        }
    }
}

// Moves to the next existing shape at or after the current position.
void ShapeIterator::settle() {
    // With flags 10 (bits 1 and 3), two boxes and one text, the walk passes over kind 0, yields
    // boxes 0 and 1, passes over kind 2, yields text 0 and ends at kind 4.
    while (kind_ < 4) {
        if (flags_ & (1u << kind_)) {
            // Without a region the size is read anew at each step, so shapes appended to the
            // current or a later kind during a walk are visited too. With a region, the hits of a
            // kind are fixed once it is entered.
            const std::size_t n = restricted_ ? hits_.size() : shapes_->sizeOf(kind_);
            if (pos_ < n) {
                const std::uint32_t index = restricted_ ? hits_[pos_] : static_cast<std::uint32_t>(pos_);
                current_ = Shape(shapes_, kKindTypes[kind_], index);
                return;
            }
        }
        ++kind_;
        enterKind();
    }
    current_ = Shape();
}

ShapeIterator& ShapeIterator::operator++() {
    // Stepping an iterator that is at its end does nothing.
    if (kind_ < 4) {
        ++pos_;
        settle();
    }
    return *this;
}

// ---- Shapes ----

template <class T>
Shape Shapes::add(Store<T>& store, std::type_identity_t<T>&& object, properties_id_type id) {
    store.objects.push_back(std::move(object));
    store.ids.push_back(id);
    changed();
    const std::uint32_t index = static_cast<std::uint32_t>(store.objects.size() - 1);
    if constexpr (std::is_same_v<T, Box>) return Shape(this, Shape::BoxType, index);
    if constexpr (std::is_same_v<T, Path>) return Shape(this, Shape::PathType, index);
    if constexpr (std::is_same_v<T, Text>) return Shape(this, Shape::TextType, index);
}

template <class T>
Shape Shapes::add(Store<T>& store, const std::type_identity_t<T>& object, properties_id_type id) {
    // Copied before the store grows, so the object may itself live in this store.
    T copy(object);
    return add(store, std::move(copy), id);
}

Shape Shapes::addPolygon(const Polygon& polygon, properties_id_type id) {
    polygons_.objects.push_back(polygon, id);
    changed();
    return Shape(this, Shape::PolygonType, static_cast<std::uint32_t>(polygons_.size() - 1));
}

// The inline inserts of the header use these.
template Shape Shapes::add<Box>(Store<Box>&, const Box&, properties_id_type);
template Shape Shapes::add<Path>(Store<Path>&, const Path&, properties_id_type);
template Shape Shapes::add<Text>(Store<Text>&, const Text&, properties_id_type);

Shape Shapes::insert(const SimplePolygon& p) { return addPolygon(polygonOf(p), 0); }

Shape Shapes::insert(const SimplePolygonWithProperties& p) { return addPolygon(polygonOf(p), p.properties_id()); }

// The shape is first read into a local value, so it may belong to this same container. Without a
// mapper its property id is taken over unchanged.
Shape Shapes::insert(const Shape& shape, const ICplxTrans& trans,
                     const std::function<properties_id_type(properties_id_type)>& mapper) {
    const properties_id_type id = mapper ? mapper(shape.prop_id()) : shape.prop_id();
    switch (shape.type()) {
        case Shape::PolygonType: {
            Polygon p;
            shape.polygon(p);
            return addPolygon(p.transformed(trans), id);
        }
        case Shape::BoxType:
            // Only right-angle transformations keep a box a box. Turned by 45 degrees it becomes a
            // diamond, which is stored as a polygon, so the new shape's type can differ from the
            // source's.
            if (trans.is_ortho()) return add(boxes_, shape.box().transformed(trans), id);
            return addPolygon(Polygon(shape.box()).transformed(trans), id);
        case Shape::PathType: {
            Path p;
            shape.path(p);
            return add(paths_, p.transformed(trans), id);
        }
        case Shape::TextType: {
            Text t;
            shape.text(t);
            return add(texts_, t.transformed(trans), id);
        }
        // Nothing is added, so an existing index stays valid, although the mapper has been asked
        // by now.
        default: return Shape();
    }
}

// Flags 5 (bits 0 and 2), for example, count polygons and paths.
std::size_t Shapes::size(unsigned flags) const {
    std::size_t n = 0;
    for (unsigned kind = 0; kind < 4; ++kind) {
        if (flags & (1u << kind)) n += sizeOf(kind);
    }
    return n;
}

Box Shapes::bbox() const {
    // The box saved by update() holds until changed() clears the flag; otherwise every shape is
    // visited.
    if (indexed_) return indexedBox_;
    Box b;
    polygons_.objects.visit_bboxes([&b](std::uint32_t, const Box& box) { b += box; });
    for (unsigned kind = 1; kind < 4; ++kind) {
        const std::size_t n = sizeOf(kind);
        for (std::uint32_t i = 0; i < n; ++i) b += bboxOf(kind, i);
    }
    return b;
}

// Does nothing on an indexed container. The flag is set last, so readers do not turn to the trees
// before all four and the overall box are complete.
void Shapes::update() {
    if (indexed_) return;
    std::vector<Box> boxes;
    Box all;
    auto build = [&](auto& store, unsigned kind) {
        boxes.clear();
        boxes.reserve(store.size());
        if (kind == 0) {
            polygons_.objects.bboxes(boxes);
        } else {
            // Box i must belong to shape i, because the tree reports positions in this list and
            // enterKind() uses them as shape indexes.
            for (std::uint32_t i = 0; i < store.size(); ++i) boxes.push_back(bboxOf(kind, i));
        }
        for (const Box& b : boxes) all += b;
        store.tree.build(boxes);
    };
    polygons_.objects.shrink_to_fit();
    build(polygons_, 0);
    build(boxes_, 1);
    build(paths_, 2);
    build(texts_, 3);
    indexedBox_ = all;
    indexed_ = true;
}

void Shapes::changed() {
    // In a run of inserts only the first one clears the trees, while the layout is told each time.
    if (indexed_) {
        indexed_ = false;
        polygons_.tree.clear();
        boxes_.tree.clear();
        paths_.tree.clear();
        texts_.tree.clear();
    }
    if (layout_) layout_->invalidate();
}

Box Shapes::bboxOf(unsigned kind, std::uint32_t index) const {
    switch (kind) {
        case 0: return polygons_.objects.bbox(index);
        case 1: return boxes_.objects[index];
        case 2: return paths_.objects[index].bbox();
        case 3: return texts_.objects[index].bbox();
        default: return Box();
    }
}

std::size_t Shapes::sizeOf(unsigned kind) const {
    switch (kind) {
        case 0: return polygons_.size();
        case 1: return boxes_.size();
        case 2: return paths_.size();
        case 3: return texts_.size();
        default: return 0;
    }
}

// The default stands for texts, so kind must be below 4; enterKind() returns before calling this
// when it is not.
const detail::BoxTree& Shapes::treeOf(unsigned kind) const {
    switch (kind) {
        case 0: return polygons_.tree;
        case 1: return boxes_.tree;
        case 2: return paths_.tree;
        default: return texts_.tree;
    }
}

}  // namespace db
