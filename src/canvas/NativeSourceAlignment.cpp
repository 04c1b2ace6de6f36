/*
 * Rebuilds the catalog of source ordinals in two ways, from the file's records or from shape id
 * properties. Both start with collectGroups, which checks the layout's shapes against the index
 * and yields the groups and the number of entries expected. The first then runs scanRecords, which
 * hands each finished element to matchElement; the second sorts the shapes of each cell by id.
 * Failures deep inside throw through failScan and end in the catch of the public function. The
 * caller's catalog is cleared first and filled only by a move at the very end, so a partial result
 * never shows.
 */
#include "canvas/NativeSourceAlignment.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "GDS/KLayoutStableSourceLease.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "platform/gdsii/GdsRecords.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Polygon.h"
#include "platform/klayout/Properties.h"
#include "platform/klayout/Shapes.h"
#include "platform/klayout/Variant.h"

namespace {

namespace gds = tv::gdsii;
using RT = gds::GdsRecordType;
using DT = gds::GdsDataType;

// Holds the cell's name, not its index, because the scan knows a structure only by the name in its
// STRNAME record.
struct GroupKey {
    std::string cellName;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;

    friend auto operator<=>(const GroupKey&, const GroupKey&) = default;
};

struct Group {
    // Borrowed from the layout, which must not change while the groups are in use.
    const db::Shapes* shapes = nullptr;
    std::vector<std::int64_t> ids;  // ascending, no repeats
};

// Thrown inside the scan for a verdict of failure; caught at its end.
struct ScanFailure {};

[[noreturn]] void failScan() { throw ScanFailure{}; }

bool is(std::uint8_t type, RT expected) { return type == static_cast<std::uint8_t>(expected); }
bool is(std::uint8_t dataType, DT expected) { return dataType == static_cast<std::uint8_t>(expected); }

// A LAYER, DATATYPE or BOXTYPE value: a 2-byte or a 4-byte integer, not
// negative.
std::int32_t nonNegativeInteger(std::uint8_t dataType, const std::uint8_t* data, std::size_t size) {
    std::int32_t value = 0;
    if (is(dataType, DT::Int16) && size == 2) {
        value = gds::gdsInt16(data);
    } else if (is(dataType, DT::Int32) && size == 4) {
        value = gds::gdsInt32(data);
    } else {
        failScan();
    }
    // A 2-byte payload FF FF, for instance, decodes to -1 and ends the scan; it also keeps -1 free
    // to mean "not read yet" in Element.
    if (value < 0) failScan();
    return value;
}

// The cells reachable from the top cell, itself included. A cell holds its
// shapes once however often it is placed, so each (cell, layer) pair the
// recursive shape iteration would meet is found by one visit per cell.
std::set<db::cell_index_type> cellsUnder(const db::Layout& layout, const db::Cell& top) {
    std::set<db::cell_index_type> seen{top.cell_index()};
    std::vector<db::cell_index_type> stack{top.cell_index()};
    while (!stack.empty()) {
        const db::Cell& cell = layout.cell(stack.back());
        stack.pop_back();
        for (db::InstanceIterator it = cell.begin(); !it.at_end(); ++it) {
            const db::cell_index_type child = it->cell_index();
            // Checked before the child is stacked, since the loop passes every stacked index
            // straight to layout.cell.
            if (!layout.is_valid_cell_index(child)) failScan();
            // Only a first meeting is stacked: a cell placed by two parents is visited once, and
            // the walk ends whatever the hierarchy looks like.
            if (seen.insert(child).second) stack.push_back(child);
        }
    }
    return seen;
}

// Steps 2 to 4 of the header: the groups of the layout with the ids the
// index lists for them; the number of ids expected in total.
std::map<GroupKey, Group> collectGroups(const KLayoutSourceIdentityIndex& index, const db::Layout& layout,
                                        const db::Cell& top, std::size_t& expected) {
    std::vector<std::pair<unsigned, const db::LayerProperties*>> layers;
    for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
        const auto [layerIndex, props] = *l;
        // One layer without properties fails the whole rebuild, even if it holds no shapes, as it
        // has no layer and datatype to look up in the index.
        if (props == nullptr || props->is_null()) failScan();
        layers.emplace_back(layerIndex, props);
    }
    std::map<GroupKey, Group> groups;
    expected = 0;
    // (cell index, layer index) ascending.
    for (const db::cell_index_type c : cellsUnder(layout, top)) {
        const db::Cell& cell = layout.cell(c);
        // The ids of the cell's shapes over all its layers.
        std::vector<std::int64_t> cellIds;
        std::size_t total = 0;
        for (const auto& [layerIndex, props] : layers) {
            const db::Shapes& shapes = cell.shapes(layerIndex);
            if (shapes.empty()) continue;
            const std::string name = layout.cell_name(c);
            std::vector<std::int64_t> ids = index.shapeIdsForCellLayer(name, props->layer, props->datatype);
            // Ids and shapes are paired off one to one later, so a count that differs here could
            // not come out right.
            if (shapes.size() != ids.size()) failScan();
            total += shapes.size();
            cellIds.insert(cellIds.end(), ids.begin(), ids.end());
            Group& group = groups[GroupKey{name, props->layer, props->datatype}];
            // Two layout layers with the same layer and datatype would land on one key, and the
            // second would replace the first one's shapes and ids.
            if (group.shapes != nullptr) failScan();  // one layout layer per (layer, datatype)
            group.shapes = &shapes;
            expected += ids.size();
            group.ids = std::move(ids);
        }
        if (total == 0) continue;
        // Distinct ids, as many as shapes, from 0 to total - 1: exactly 0 .. total - 1.
        std::sort(cellIds.begin(), cellIds.end());
        // The ids are judged over the whole cell, not by layer: 0 and 2 on one layer with 1 on
        // another pass for a total of 3, while 0, 2 and 3 fail because the last is not 2. The
        // vector cannot be empty here, so front and back are valid.
        if (std::adjacent_find(cellIds.begin(), cellIds.end()) != cellIds.end() || cellIds.size() != total ||
            cellIds.front() != 0 || cellIds.back() != static_cast<std::int64_t>(total) - 1) {
            failScan();
        }
    }
    return groups;
}

// State of the element being read. Layer and datatype stay -1 until their records arrive;
// attribute holds the latest PROPATTR, which the next PROPVALUE is stored under.
struct Element {
    std::int32_t layer = -1;
    std::int32_t datatype = -1;
    std::vector<db::Point> points;
    db::PropertiesSet properties;
    long long attribute = 0;
};

// Finds the native shape the element became and enters it with its ordinal.
void matchElement(Element& element, std::int64_t ordinal, const Group& group, NativeShapeCatalog& catalog) {
    // The element's layer and datatype chose the group, so an ordinal missing from its ids means
    // file and index disagree. The binary search depends on the ids being ascending.
    if (!std::binary_search(group.ids.begin(), group.ids.end(), ordinal)) failScan();
    std::vector<db::Point>& points = element.points;
    // GDS repeats the first point to close the ring: a rectangle comes as five points and is left
    // with four. The caller has made sure there are at least three, so back and front exist.
    if (points.back() == points.front()) points.pop_back();
    db::Polygon polygon;
    polygon.assign_hull(points.begin(), points.end());
    const db::Box box = polygon.box();
    db::Polygon candidate;
    // The query also returns neighbours that merely touch the box, hence the exact comparison of
    // boxes that follows.
    for (db::ShapeIterator it = group.shapes->begin_touching(box, db::ShapeIterator::All); !it.at_end(); ++it) {
        const db::Shape& shape = *it;
        // Skipping shapes already taken lets identical elements each get their own: of two equal
        // rectangles the first takes one shape and the second the other. The cheap tests come
        // before the properties and the polygon.
        if (!(shape.bbox() == box) || catalog.contains(shape)) continue;
        if (db::properties(shape.prop_id()) != element.properties) continue;
        // Comparing as polygons lets an element match whether the layout holds it as a box or as a
        // polygon; a shape with no polygon form, such as a text, is passed over.
        if (!shape.polygon(candidate) || !(candidate == polygon)) continue;
        catalog.emplace(shape, ordinal);
        return;
    }
    failScan();
}

// Reads the file as a small state machine: STRNAME opens a structure and restarts the ordinal,
// BOUNDARY or BOX opens an element, ENDEL closes and matches it. ENDLIB outside an element is the
// only normal way out.
void scanRecords(const std::string& path, const std::map<GroupKey, Group>& groups, NativeShapeCatalog& catalog) {
    tl::InputStream stream(path);
    std::string structure;
    bool inStructure = false;
    bool inElement = false;
    std::int64_t ordinal = 0;
    Element element;
    for (;;) {
        const auto* header = reinterpret_cast<const std::uint8_t*>(stream.get(gds::kGdsRecordHeaderBytes));
        if (header == nullptr) failScan();  // the end before ENDLIB, or a short header
        // Decoded into a value before the payload is fetched, because the next get may reuse the
        // buffer that header points into.
        const gds::GdsRecordHeader record = gds::decodeGdsRecordHeader(header);
        // The length counts the header itself, so a smaller value would wrap around in the
        // subtraction below; GDS records also have an even length.
        if (record.length < gds::kGdsRecordHeaderBytes || record.length % 2 != 0) failScan();
        const std::size_t size = record.length - gds::kGdsRecordHeaderBytes;
        const std::uint8_t* data = nullptr;
        if (size > 0) {
            data = reinterpret_cast<const std::uint8_t*>(stream.get(size));
            if (data == nullptr) failScan();
        }
        const std::uint8_t type = record.type;

        if (is(type, RT::EndLib)) {
            if (inElement) failScan();
            return;
        }
        if (is(type, RT::StrName)) {
            if (inElement) failScan();
            const char* text = reinterpret_cast<const char*>(data);
            // Names are padded with NUL to an even length: "TOP" arrives as four bytes and is cut
            // back to three. An empty payload leaves data null, which the assignment allows for.
            std::size_t length = size;
            while (length > 0 && text[length - 1] == '\0') --length;
            structure.assign(text == nullptr ? "" : text, length);
            inStructure = true;
            ordinal = 0;
            continue;
        }
        if (is(type, RT::Boundary) || is(type, RT::Box)) {
            if (inElement || !inStructure) failScan();
            inElement = true;
            // Cleared rather than replaced: the points keep their storage
            // from one element to the next.
            element.layer = -1;
            element.datatype = -1;
            element.points.clear();
            element.properties.clear();
            element.attribute = 0;
            continue;
        }
        // Passes over the records of paths, texts and references, their ENDEL included, so these
        // elements do not advance the ordinal.
        if (!inElement) continue;

        if (is(type, RT::Layer)) {
            element.layer = nonNegativeInteger(record.dataType, data, size);
        } else if (is(type, RT::Datatype) || is(type, RT::BoxType)) {
            element.datatype = nonNegativeInteger(record.dataType, data, size);
        } else if (is(type, RT::Xy)) {
            // A point is two 4-byte coordinates, so 40 bytes make five points; the multiple of 8
            // keeps the loop from reading past the payload.
            if (!is(record.dataType, DT::Int32) || size == 0 || size % 8 != 0) failScan();
            element.points.reserve(element.points.size() + size / 8);
            for (std::size_t i = 0; i < size; i += 8) {
                element.points.emplace_back(gds::gdsInt32(data + i), gds::gdsInt32(data + i + 4));
            }
        } else if (is(type, RT::PropAttr)) {
            if (!is(record.dataType, DT::Int16) || size != 2) failScan();
            // Unsigned, as the layout's reader names the property.
            element.attribute = static_cast<long long>(gds::gdsUint16(data));
        } else if (is(type, RT::PropValue)) {
            if (!is(record.dataType, DT::Ascii)) failScan();
            const char* text = reinterpret_cast<const char*>(data);
            // The value ends at its first NUL, unlike the structure name, which loses only the
            // trailing ones.
            const void* nul = size > 0 ? std::memchr(text, 0, size) : nullptr;
            const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : size;
            element.properties.insert(tl::Variant(element.attribute), tl::Variant(std::string(text == nullptr ? "" : text, length)));
        } else if (is(type, RT::EndEl)) {
            // Also protects matchElement, which uses the first and last point without looking
            // whether there are any.
            if (element.layer < 0 || element.datatype < 0 || element.points.size() < 3) failScan();
            const auto group = groups.find(GroupKey{structure, element.layer, element.datatype});
            // An element without a group, such as one in a structure not under the cell, is not
            // matched but still takes its ordinal.
            if (group != groups.end()) matchElement(element, ordinal, group->second, catalog);
            ++ordinal;
            inElement = false;
        }
    }
}

}  // namespace

bool rebuildNativeSourceAlignment(const KLayoutSourceIdentityIndex& index, const db::Layout& layout,
                                  const db::Cell& cell, const std::string& path, const QByteArray& hash,
                                  NativeShapeCatalog& catalog) {
    catalog.clear();
    try {
        const QString name = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
        QString error;
        const std::shared_ptr<KLayoutStableSourceLease> lease = KLayoutStableSourceLease::acquire(name, error);
        // Returning here leaves the catalog empty, as it was cleared above. An empty expected hash
        // is refused outright.
        if (!lease || hash.isEmpty() || hash != lease->sha256() || !lease->refersTo(name)) return false;

        std::size_t expected = 0;
        const std::map<GroupKey, Group> groups = collectGroups(index, layout, cell, expected);
        NativeShapeCatalog found;
        scanRecords(path, groups, found);
        // matchElement proves that each element of a group found a shape; the count proves the
        // reverse, that no listed id lacked its element. The path is checked again because the
        // scan opened the file by name, not through the lease.
        if (found.size() != expected || found.empty() || !lease->refersTo(name)) return false;
        catalog = std::move(found);
        return true;
    } catch (...) {
        catalog.clear();
        return false;
    }
}

bool rebuildLocalShapeIdAlignment(const KLayoutSourceIdentityIndex& index, const db::Layout& layout,
                                  const db::Cell& cell, NativeShapeCatalog& catalog) {
    catalog.clear();
    try {
        std::size_t expected = 0;
        const std::map<GroupKey, Group> groups = collectGroups(index, layout, cell, expected);
        // The ids of each cell's shapes, all layers together, in the order
        // the build gave them: one after another through the cell's elements.
        std::map<std::string, std::vector<std::pair<unsigned long long, db::Shape>>> byCell;
        const tl::Variant name(kLocalShapeIdProperty);
        for (const auto& [key, group] : groups) {
            // Keyed by cell name alone, which brings the shapes of all the cell's layers into one
            // list for the ranking.
            auto& shapes = byCell[key.cellName];
            for (db::ShapeIterator it = group.shapes->begin(db::ShapeIterator::All); !it.at_end(); ++it) {
                const tl::Variant id = db::properties(it->prop_id()).value(name);
                // The value may come back signed or unsigned; any other type, or no value at all,
                // fails the rebuild.
                if (!id.is_ulonglong() && !id.is_longlong()) return false;
                shapes.emplace_back(id.to_ulonglong(), *it);
            }
        }
        NativeShapeCatalog found;
        for (auto& [cellName, shapes] : byCell) {
            // Compares the ids only; equal ids may fall in either order, since the check of
            // consecutive ids refuses them anyway.
            std::sort(shapes.begin(), shapes.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            // Ids 40, 41, 42 give the ordinals 0, 1, 2. With 40, 42 the second fails, as 42 is not
            // 40 + 1, and a repeated 40 fails the same way.
            for (std::size_t i = 0; i < shapes.size(); ++i) {
                // Consecutive ids: the rank is the element's ordinal.
                if (shapes[i].first != shapes.front().first + i) return false;
                if (!found.emplace(shapes[i].second, static_cast<std::int64_t>(i))) return false;
            }
        }
        if (found.size() != expected || found.empty()) return false;
        catalog = std::move(found);
        return true;
    } catch (...) {
        catalog.clear();
        return false;
    }
}
