#pragma once

// The shapes of one layer of one cell: polygons, boxes, paths and texts, each
// with an optional properties id. A Shape is a light handle to one stored
// object; it stays valid while its container lives and nothing is removed.
//
// Iteration runs kind by kind (polygons, boxes, paths, texts), each in
// insertion order, also when restricted to a region. Region queries use the
// spatial index that Layout::update() builds; a container changed since then
// is scanned in full, with the same answers.

#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/BoxTree.h"
#include "platform/klayout/Path.h"
#include "platform/klayout/Polygon.h"
#include "platform/klayout/PolygonStore.h"
#include "platform/klayout/Properties.h"
#include "platform/klayout/Text.h"
#include "platform/klayout/Trans.h"

namespace db {

class Layout;
class Shapes;

using PolygonWithProperties = object_with_properties<Polygon>;
using SimplePolygonWithProperties = object_with_properties<SimplePolygon>;
using BoxWithProperties = object_with_properties<Box>;
using PathWithProperties = object_with_properties<Path>;
using TextWithProperties = object_with_properties<Text>;

class Shape {
public:
    // Type codes. Code 11 is the one callers test for to treat a shape as a
    // path; every other kind but texts converts to a polygon.
    enum object_type : unsigned { Null = 0, PolygonType = 1, PathType = 11, BoxType = 20, TextType = 25 };

    Shape() = default;

    object_type type() const { return type_; }
    bool is_null() const { return type_ == Null; }
    bool is_polygon() const { return type_ == PolygonType; }
    bool is_box() const { return type_ == BoxType; }
    bool is_path() const { return type_ == PathType; }
    bool is_text() const { return type_ == TextType; }

    // The shape as a polygon: polygons as stored, boxes as their outline,
    // paths as their outline (Path::polygon). False for texts and null shapes.
    bool polygon(Polygon& out) const;
    // The path; false for every other kind.
    bool path(Path& out) const;
    // The text; false for every other kind.
    bool text(Text& out) const;
    // The box; an empty box for other kinds.
    Box box() const;

    Box bbox() const;
    properties_id_type prop_id() const;
    bool has_prop_id() const { return prop_id() != 0; }

    const Shapes* shapes() const { return shapes_; }
    std::uint32_t index() const { return index_; }

    friend bool operator==(const Shape& a, const Shape& b) {
        return a.shapes_ == b.shapes_ && a.type_ == b.type_ && a.index_ == b.index_;
    }
    friend bool operator!=(const Shape& a, const Shape& b) { return !(a == b); }
    // Any fixed order: container, kind, position.
    friend bool operator<(const Shape& a, const Shape& b) {
        if (a.shapes_ != b.shapes_) return std::less<const Shapes*>()(a.shapes_, b.shapes_);
        if (a.type_ != b.type_) return a.type_ < b.type_;
        return a.index_ < b.index_;
    }

private:
    friend class Shapes;
    friend class ShapeIterator;
    Shape(const Shapes* shapes, object_type type, std::uint32_t index) : shapes_(shapes), type_(type), index_(index) {}

    const Shapes* shapes_ = nullptr;
    object_type type_ = Null;
    std::uint32_t index_ = 0;
};

class ShapeIterator {
public:
    enum flags_type : unsigned { Polygons = 1, Boxes = 2, Paths = 4, Texts = 8, All = 15 };

    ShapeIterator() = default;

    bool at_end() const { return kind_ >= 4; }
    const Shape& operator*() const { return current_; }
    const Shape* operator->() const { return &current_; }
    ShapeIterator& operator++();

private:
    friend class Shapes;
    ShapeIterator(const Shapes* shapes, unsigned flags, const Box* region);
    void enterKind();
    void settle();

    const Shapes* shapes_ = nullptr;
    unsigned flags_ = 0;
    bool restricted_ = false;
    Box region_;
    unsigned kind_ = 4;  // 0 polygons, 1 boxes, 2 paths, 3 texts, 4 done
    std::size_t pos_ = 0;
    std::vector<std::uint32_t> hits_;  // matches of the current kind when restricted
    Shape current_;
};

class Shapes {
public:
    Shapes() = default;
    // A container of a layout's cell: changes mark the layout as needing an update.
    explicit Shapes(Layout* layout) : layout_(layout) {}

    Shape insert(const Polygon& p) { return addPolygon(p, 0); }
    Shape insert(const PolygonWithProperties& p) { return addPolygon(p, p.properties_id()); }
    Shape insert(PolygonWithProperties&& p) { return addPolygon(p, p.properties_id()); }
    Shape insert(const SimplePolygon& p);
    Shape insert(const SimplePolygonWithProperties& p);
    Shape insert(const Box& b) { return add(boxes_, b, 0); }
    Shape insert(const BoxWithProperties& b) { return add(boxes_, b, b.properties_id()); }
    Shape insert(const Path& p) { return add(paths_, p, 0); }
    Shape insert(const PathWithProperties& p) { return add(paths_, p, p.properties_id()); }
    Shape insert(const Text& t) { return add(texts_, t, 0); }
    Shape insert(const TextWithProperties& t) { return add(texts_, t, t.properties_id()); }

    // A copy of a shape of any container, transformed (polygons compressed;
    // boxes stay boxes under orthogonal transformations, else become
    // polygons). The properties id passes through the mapper when one is given.
    Shape insert(const Shape& shape, const ICplxTrans& trans,
                 const std::function<properties_id_type(properties_id_type)>& mapper = {});

    ShapeIterator begin(unsigned flags) const { return ShapeIterator(this, flags, nullptr); }
    // Shapes whose bounding box touches the box (edges and corners count).
    ShapeIterator begin_touching(const Box& box, unsigned flags) const { return ShapeIterator(this, flags, &box); }

    std::size_t size() const { return polygons_.size() + boxes_.size() + paths_.size() + texts_.size(); }
    std::size_t size(unsigned flags) const;
    bool empty() const { return size() == 0; }
    Box bbox() const;

    // Builds the spatial index; Layout::update() calls it.
    void update();
    bool is_indexed() const { return indexed_; }

private:
    friend class Shape;
    friend class ShapeIterator;

    template <class T>
    struct Store {
        std::vector<T> objects;
        std::vector<properties_id_type> ids;
        detail::BoxTree tree;
        std::size_t size() const { return objects.size(); }
    };

    // Polygons are packed (PolygonStore), not held as objects.
    struct PolygonKind {
        detail::PolygonStore objects;
        detail::BoxTree tree;
        std::size_t size() const { return objects.size(); }
    };

    Shape addPolygon(const Polygon& polygon, properties_id_type id);
    template <class T>
    Shape add(Store<T>& store, const std::type_identity_t<T>& object, properties_id_type id);
    template <class T>
    Shape add(Store<T>& store, std::type_identity_t<T>&& object, properties_id_type id);
    void changed();
    Box bboxOf(unsigned kind, std::uint32_t index) const;
    std::size_t sizeOf(unsigned kind) const;
    const detail::BoxTree& treeOf(unsigned kind) const;

    Layout* layout_ = nullptr;
    bool indexed_ = false;
    Box indexedBox_;  // every shape's box, taken while indexing
    PolygonKind polygons_;
    Store<Box> boxes_;
    Store<Path> paths_;
    Store<Text> texts_;
};

}  // namespace db
