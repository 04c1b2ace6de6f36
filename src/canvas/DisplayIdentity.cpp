/*
 * Ties shapes drawn in a KLayout layout back to the source identities held by a display document
 * and an identity index. One shape is resolved through its properties, a native shape catalog or
 * its geometry; whole-layout checks walk the layers with the same readers and return false at the
 * first contradiction. Readers turn exceptions into an empty or invalid result, so callers test
 * the result instead of catching. Further down, instance placements become integer keys that
 * compare exactly, table-row bindings are checked, and source file digests are kept in a
 * mutex-guarded map shared by all callers.
 */
#include "canvas/DisplayIdentity.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "canvas/CanonicalRing.h"
#include "canvas/DisplayLayoutBuilder.h"
#include "canvas/DisplayPreparationContext.h"
#include "display_model/TableRowSource.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/Properties.h"
#include "platform/os/Sha256.h"
#include "utils/CuttingInputContract.h"

// The six property names form one record: readOccurrenceProperties gives no key unless all of them
// are on the shape. Whatever writes the record has to use these same constants, since the names
// are matched as whole values.
const char* const kOccurrenceIdentityProperty = "__tarvelo_p6_occurrence_identity";
const char* const kOccurrenceCellProperty = "__tarvelo_p6_source_cell";
const char* const kOccurrencePathProperty = "__tarvelo_p6_source_path";
const char* const kOccurrenceLayerProperty = "__tarvelo_p6_source_layer";
const char* const kOccurrenceDatatypeProperty = "__tarvelo_p6_source_datatype";
const char* const kOccurrenceOrdinalProperty = "__tarvelo_p6_source_ordinal";

namespace {

// Turns a matrix coefficient into a count of 1e-12 steps so that placements compare as integers. A
// factor of 0.5 becomes 500000000000, and the 6e-17 that a cosine of 90 degrees may leave behind
// becomes 0. Returns false, leaving out untouched, when the scaled value does not fit.
bool coefficientKey(long double m, std::int64_t& out) {
    const long double scaled = m * 1e12L;
    if (!strictlyWithinInt64(scaled)) return false;
    out = static_cast<std::int64_t>(std::llroundl(scaled));
    return true;
}

// Scales a database-unit coordinate by the picometres per unit: with a factor of 1000, coordinate
// 5 becomes 5000. A result out of range comes back as 0, which a caller cannot tell from a real 0.
std::int64_t nativeToPm(std::int32_t c, double factor) {
    const double v = static_cast<double>(c) * factor;
    // A product beyond int64 is as unusable as a non-finite one; llround of
    // it would be undefined.
    if (!strictlyWithinInt64(v)) return 0;
    return std::llround(v);
}

// Keeps the contour's point order and count, so an empty result means the contour itself was
// empty; nativeShapeGeometry relies on that to refuse the shape.
std::vector<ShapePoint> contourPm(const db::PolygonContour& contour, double factor) {
    std::vector<ShapePoint> points;
    points.reserve(contour.size());
    for (std::size_t i = 0; i < contour.size(); ++i) {
        points.push_back({nativeToPm(contour[i].x(), factor), nativeToPm(contour[i].y(), factor)});
    }
    return points;
}

// Far from the origin the products of a shoelace sum in pm dwarf the area of a
// small shape, so a double sum can cancel to zero and call a real polygon a
// line. The native integer ring, taken relative to its first point, gives the
// sum exactly; the pm points are that ring scaled, so it is zero for both or
// for neither.
bool hasArea(const db::PolygonContour& contour) {
    // Sums a fan of triangles around point 0 and gets twice the signed area. For (0,0), (0,10),
    // (10,10), (10,0) the two steps add -100 each, giving -200. The sign only tells the direction
    // of the ring, so the test is against zero.
    const std::size_t n = contour.size();
    if (n < 3) return false;
    // The origin is held in 128 bits so that the subtractions below widen too; the difference of
    // two far-apart 32-bit coordinates would not fit in 32 bits.
    const __int128 ox = contour[0].x();
    const __int128 oy = contour[0].y();
    __int128 sum = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const __int128 ax = contour[i].x() - ox;
        const __int128 ay = contour[i].y() - oy;
        const __int128 bx = contour[i + 1].x() - ox;
        const __int128 by = contour[i + 1].y() - oy;
        sum += ax * by - bx * ay;
    }
    return sum != 0;
}

// The stored geometry of a shape, or null; read in place, where
// findShapeGeometry would copy it.
const DisplayShapeGeometry* storedGeometry(const DisplayDocument& document, std::uint64_t id) {
    // One lookup serves both the test and the result. The pointer leads into the document's own
    // map, so it must not be kept past a change to that document.
    const auto it = document.geometryMap().find(id);
    return it == document.geometryMap().end() ? nullptr : &it->second;
}

const DisplayShapeId* storedShape(const DisplayDocument& document, std::uint64_t id) {
    const auto it = document.shapeMap().find(id);
    return it == document.shapeMap().end() ? nullptr : &it->second;
}

// A linear scan that compares names as variants, so the key is wrapped once before the loop. Null
// means that no property has this name.
const tl::Variant* findProperty(const db::PropertiesSet& set, const char* name) {
    const tl::Variant key(name);
    for (const auto& entry : set) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

// Treats a missing property, a value that cannot become text and a text that is not a canonical
// number alike: all give no value. The caller therefore cannot mistake a malformed tag for id 0.
std::optional<std::uint64_t> canonicalProperty(const db::PropertiesSet& set, const char* name) {
    const tl::Variant* value = findProperty(set, name);
    if (value == nullptr) return std::nullopt;
    try {
        return parseCanonicalUnsigned(value->to_string());
    } catch (...) {
        return std::nullopt;
    }
}

// k is the number of picometres per database unit, and both rings are reduced to that grid before
// they are compared. An empty first ring is refused explicitly, as two rings that both reduce to
// nothing would otherwise count as equal.
bool sameCanonicalRings(const std::vector<ShapePoint>& a, const std::vector<ShapePoint>& b, std::int64_t k) {
    const DbuRing ra = toDbuCanonical(a, k);
    return !ra.empty() && ra == toDbuCanonical(b, k);
}

// Holes may be listed in a different order on the two sides, so the reduced rings are sorted
// before comparison. Duplicates still count: the sizes must agree and the sorted lists must match
// one for one. Two shapes without holes match.
bool sameHoles(const std::vector<std::vector<ShapePoint>>& a, const std::vector<std::vector<ShapePoint>>& b,
               std::int64_t k) {
    if (a.size() != b.size()) return false;
    std::vector<DbuRing> ra;
    std::vector<DbuRing> rb;
    for (const auto& hole : a) ra.push_back(toDbuCanonical(hole, k));
    for (const auto& hole : b) rb.push_back(toDbuCanonical(hole, k));
    std::sort(ra.begin(), ra.end(), dbuRingLess);
    std::sort(rb.begin(), rb.end(), dbuRingLess);
    return ra == rb;
}

}  // namespace

// Gives no value for text that is not canonical or that exceeds 64 bits, so a number is never
// wrapped round to some other id.
std::optional<std::uint64_t> parseCanonicalUnsigned(const std::string& text) {
    if (!isCanonicalDecimal(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit of 5 gives exactly the largest value and
        // passes; for a 6 the limit drops to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Describes a native shape in picometres, in the coordinates of its own cell; no instance
// transformation is applied. The result is a default part when the shape has no polygon form or a
// contour is empty.
DisplayGeometryPart nativeShapeGeometry(const db::Shape& shape, double dbu) {
    // The database unit is in micrometres and a micrometre is 1e6 pm, so a unit of 0.001 gives a
    // factor of 1000.
    const double factor = dbu * 1e6;
    DisplayGeometryPart part;
    // Paths are taken before the polygon conversion, which would give their outline instead of
    // their spine. Only the spine points are recorded here, not the width: none gives PartNone,
    // one a point, and more a line.
    if (shape.is_path()) {
        db::Path path;
        shape.path(path);
        for (const db::Point& p : path.spine()) part.outline.push_back({nativeToPm(p.x(), factor), nativeToPm(p.y(), factor)});
        part.kind = part.outline.empty() ? PartNone : (part.outline.size() == 1 ? PartPoint : PartLine);
        return part;
    }
    db::Polygon polygon;
    if (!shape.polygon(polygon)) return {};
    part.outline = contourPm(polygon.hull(), factor);
    if (part.outline.empty()) return {};
    for (std::size_t i = 0; i < polygon.holes(); ++i) {
        part.holes.push_back(contourPm(polygon.hole(i), factor));
        // One empty hole discards the whole shape; leaving just that hole out would describe a
        // different shape.
        if (part.holes.back().empty()) return {};
    }
    const auto& hull = part.outline;
    // A hull whose points all coincide is cut down to a single point. This has to come before the
    // area test, which would also find zero area and call it a line.
    if (hull.size() < 2 || std::all_of(hull.begin(), hull.end(), [&](const ShapePoint& p) { return p == hull[0]; })) {
        part.outline.resize(1);
        part.kind = PartPoint;
        return part;
    }
    // Asks the native ring and not the scaled outline. A hull with distinct points but no area
    // keeps all its points and is labelled a line, without being marked closed.
    if (!hasArea(polygon.hull())) {
        part.kind = PartLine;
    } else {
        part.kind = PartPolygon;
        part.closed = true;
    }
    return part;
}

// Reads the id and part tags of a drawn shape and believes them only after the document agrees on
// cell, layer, datatype and geometry. Any mismatch or exception returns the invalid result,
// without telling which check failed.
DisplayIdentityRead readDisplayIdentity(const DisplayDocument& document, const db::Layout& layout,
                                        const db::RecursiveShapeIterator& iterator,
                                        const db::LayerProperties& props) {
    DisplayIdentityRead invalid;
    try {
        const db::PropertiesSet& set = db::properties(iterator.shape().prop_id());
        const std::optional<std::uint64_t> displayId = canonicalProperty(set, kDisplayIdProperty);
        const std::optional<std::uint64_t> partIndex = canonicalProperty(set, kDisplayPartProperty);
        if (!displayId || !partIndex) return invalid;

        const DisplayShapeId* const shape = storedShape(document, *displayId);
        const DisplayShapeGeometry* const geometry = storedGeometry(document, *displayId);
        // The key returned below comes from the first occurrence, so a shape with none or several
        // has no single identity to report.
        if (!shape || !geometry || shape->occurrences.size() != 1) return invalid;
        const bool edb = shape->source == "edb";
        if (!edb && shape->source != "db" && shape->source != "cut_result") return invalid;
        // The tags could sit on a shape in another place, so the cell and layer where the iterator
        // stands must be those the document recorded.
        if (layout.cell_name(iterator.cell_index()) != shape->cellName || props.layer != shape->layer ||
            props.datatype != shape->datatype) {
            return invalid;
        }
        const double micro = layout.dbu() * 1e6;
        // micro is the picometres per database unit, 1000 for a unit of 0.001. Writing the test as
        // not greater than zero also turns away a NaN, for which every ordinary comparison is
        // false.
        if (!strictlyWithinInt64(micro) || !(micro > 0)) return invalid;
        const std::int64_t k = std::llround(micro);
        // A positive value below 0.5 rounds to 0, which could not serve as a grid size.
        if (k <= 0) return invalid;
        // Sources other than edb are compared after projection to nanometres, so their layout must
        // have a 1 nm database unit, within 1e-6 pm. An edb layout may use another unit.
        if (!edb && !(std::fabs(micro - 1000.0) <= 1e-6)) return invalid;

        const std::span<const DisplayGeometryPart> parts = displayParts(*geometry);
        if (*partIndex >= parts.size()) return invalid;
        DisplayGeometryPart expected;
        // An edb part is compared as stored. The other sources go through projectPartToNm first,
        // and any nonzero return from it makes the identity invalid.
        if (edb) {
            expected = parts[*partIndex];
        } else if (projectPartToNm(parts[*partIndex], expected) != 0) {
            return invalid;
        }
        // Both sides are in the cell's own coordinates, so the instance the iterator came through
        // does not affect the comparison.
        const DisplayGeometryPart native = nativeShapeGeometry(iterator.shape(), layout.dbu());
        if (native.kind != expected.kind || !sameCanonicalRings(expected.outline, native.outline, k) ||
            !sameHoles(expected.holes, native.holes, k)) {
            return invalid;
        }
        DisplayIdentityRead read;
        read.displayId = *displayId;
        read.part = *partIndex;
        read.key = sourceIdentityKeyOf(shape->occurrences.front());
        read.valid = true;
        return read;
    } catch (...) {
        return invalid;
    }
}

// The position of the current member within its array. A single placement is member 0 without
// asking the array iterator; a null instance, an iterator at its end or an index beyond the array
// gives no value.
std::optional<std::uint64_t> arrayMemberIndex(const db::InstElement& element) {
    if (element.inst_ptr.is_null()) return std::nullopt;
    const db::CellInstArray& array = element.inst_ptr.cell_inst();
    if (array.size() <= 1) return 0;
    if (element.array_inst.at_end()) return std::nullopt;
    // The iterator knows its own position. Searching the array for the
    // member's placement cost the whole array per occurrence (quadratic over
    // an array) and gave coinciding members of a zero-pitch array one index.
    const std::uint64_t index = element.array_inst.index();
    if (index >= array.size()) return std::nullopt;
    return index;
}

// Builds a textual path from the prefix down through the instances. With prefix TOP, instance 3
// placing cell A gives TOP/A[3], and its second array member gives TOP/A[3:1]. An empty path
// returns the prefix alone. One element that cannot be placed fails the whole path, as a shortened
// path would name another place.
std::optional<std::string> nativeInstancePath(const std::string& prefix, const db::Layout& layout,
                                              const std::vector<db::InstElement>& path) {
    std::string out = prefix;
    for (const db::InstElement& element : path) {
        const db::Instances* parent = element.parent_instances();
        if (parent == nullptr) return std::nullopt;
        // The instance's own index is its position in the container it names.
        const std::uint64_t position = element.inst_ptr.index();
        if (position >= parent->size()) return std::nullopt;
        const db::cell_index_type target = element.inst_ptr.cell_index();
        if (!layout.is_valid_cell_index(target)) return std::nullopt;
        out += "/";
        out += layout.cell_name(target);
        out += "[" + std::to_string(position);
        // The member suffix is written only for arrays of more than one. Adding ":0" to a single
        // placement would change the text of its path, and with it what the index finds.
        if (element.inst_ptr.size() > 1) {
            const std::optional<std::uint64_t> member = arrayMemberIndex(element);
            if (!member) return std::nullopt;
            out += ":" + std::to_string(*member);
        }
        out += "]";
    }
    return out;
}

// Gathers what is known of a shape that carries no identity of its own: native cell, resolved
// source, layer, datatype and geometry. The geometry stands in for the ordinal, and the index
// later matches it to a key.
std::optional<ObservedOccurrence> readObservedOccurrence(const KLayoutSourceIdentityIndex& index,
                                                         const DisplayDocument& document, const db::Layout& layout,
                                                         const db::RecursiveShapeIterator& iterator,
                                                         const db::LayerProperties& props) {
    try {
        const std::string nativeCell = layout.cell_name(iterator.cell_index());
        const std::optional<std::string> path = nativeInstancePath(document.topCellName(), layout, iterator.path());
        if (!path) return std::nullopt;
        // The instance path takes part in this lookup, so the same native cell may resolve
        // differently at different placements.
        const std::optional<std::string> source = index.resolveNativeCell(nativeCell, props.layer, props.datatype, *path);
        if (!source) return std::nullopt;
        return ObservedOccurrence{nativeCell, *source, props.layer, props.datatype,
                                  nativeShapeGeometry(iterator.shape(), layout.dbu())};
    } catch (...) {
        return std::nullopt;
    }
}

// Follows the same path and cell lookup as readObservedOccurrence but takes the ordinal from the
// catalog, so the result is a complete key and no geometry is read or matched. Without a catalog,
// or for a shape it does not list, there is no key.
std::optional<SourceIdentityKey> readCatalogOccurrenceKey(const KLayoutSourceIdentityIndex& index,
                                                          const DisplayDocument& document, const db::Layout& layout,
                                                          const db::RecursiveShapeIterator& iterator,
                                                          const db::LayerProperties& props,
                                                          const NativeShapeCatalog* catalog) {
    try {
        const std::string nativeCell = layout.cell_name(iterator.cell_index());
        const std::optional<std::string> path = nativeInstancePath(document.topCellName(), layout, iterator.path());
        if (!path) return std::nullopt;
        const std::optional<std::string> source = index.resolveNativeCell(nativeCell, props.layer, props.datatype, *path);
        if (!source || catalog == nullptr) return std::nullopt;
        const std::int64_t* ordinal = catalog->find(iterator.shape());
        if (ordinal == nullptr) return std::nullopt;
        return SourceIdentityKey{nativeCell, *source, props.layer, props.datatype, *ordinal};
    } catch (...) {
        return std::nullopt;
    }
}

// Takes the whole key from properties written on the shape, with no look at the document or the
// index. The caller still has to look the key up.
std::optional<SourceIdentityKey> readOccurrenceProperties(const db::RecursiveShapeIterator& iterator,
                                                          const db::LayerProperties& props) {
    try {
        const db::PropertiesSet& set = db::properties(iterator.shape().prop_id());
        const tl::Variant* flag = findProperty(set, kOccurrenceIdentityProperty);
        const tl::Variant* cell = findProperty(set, kOccurrenceCellProperty);
        const tl::Variant* path = findProperty(set, kOccurrencePathProperty);
        const tl::Variant* layer = findProperty(set, kOccurrenceLayerProperty);
        const tl::Variant* datatype = findProperty(set, kOccurrenceDatatypeProperty);
        const tl::Variant* ordinal = findProperty(set, kOccurrenceOrdinalProperty);
        if (!flag || !cell || !path || !layer || !datatype || !ordinal) return std::nullopt;
        // The marker must hold exactly 1; its mere presence is not enough.
        if (flag->to_longlong() != 1) return std::nullopt;
        SourceIdentityKey key{cell->to_string(), path->to_string(), layer->to_int(), datatype->to_int(),
                              static_cast<std::int64_t>(ordinal->to_longlong())};
        // The recorded layer and datatype must be those the shape now lies on, or the record
        // belongs to a shape elsewhere.
        if (key.layer != props.layer || key.datatype != props.datatype) return std::nullopt;
        return key;
    } catch (...) {
        return std::nullopt;
    }
}

// Chooses one route in a fixed order: final view properties, then the catalog, then display id
// tags, then geometry. A route that fails returns the failed result and does not try the next one,
// so a broken record is not covered up by a weaker match.
ShapeIdentityResolution resolveShapeIdentity(const DisplayDocument& document, const KLayoutSourceIdentityIndex& index,
                                             const db::Layout& layout, const db::RecursiveShapeIterator& iterator,
                                             const db::LayerProperties& props, bool finalOccurrenceView,
                                             bool preparedNativeIdentity, const NativeShapeCatalog* catalog) {
    const ShapeIdentityResolution failed;
    const auto fromLookup = [&index](const SourceIdentityKey& key) {
        const SourceIdentityLookup lookup = index.lookup(key);
        return ShapeIdentityResolution{lookup.status, key, lookup.shapeId, lookup.count};
    };
    if (finalOccurrenceView) {
        const std::optional<SourceIdentityKey> key = readOccurrenceProperties(iterator, props);
        return key ? fromLookup(*key) : failed;
    }
    if (preparedNativeIdentity) {
        const std::optional<SourceIdentityKey> key =
            readCatalogOccurrenceKey(index, document, layout, iterator, props, catalog);
        return key ? fromLookup(*key) : failed;
    }
    // The presence of the id tag alone commits to this route, even if its value turns out to be
    // malformed.
    if (db::properties(iterator.shape().prop_id()).has_value(tl::Variant(kDisplayIdProperty))) {
        const DisplayIdentityRead read = readDisplayIdentity(document, layout, iterator, props);
        if (!read.valid) return failed;
        const ShapeIdentityResolution resolution = fromLookup(read.key);
        // The index must lead the key back to the id written on the shape. If the tag says 7 and
        // the lookup gives 9, the result is failed, not 9.
        return resolution.shapeId == read.displayId ? resolution : failed;
    }
    const std::optional<ObservedOccurrence> observed = readObservedOccurrence(index, document, layout, iterator, props);
    if (!observed) return failed;
    const SourceOccurrenceResolution resolved = index.resolveOccurrence(*observed);
    return {resolved.status, resolved.key, resolved.shapeId, resolved.count};
}

namespace {

bool displayIdMode(const DisplayDocument& document) {
    return isStandardDocument(document) || isEdbDocument(document);
}

// Demands a one-to-one match between the document's parts and the shapes drawn under the top cell:
// nothing unknown, nothing twice, nothing left over. A tagged shape in a cell placed twice is met
// twice by the iterator and fails the check.
bool validateByDisplayId(const KLayoutSourceIdentityIndex& index, const DisplayDocument& document,
                         const db::Layout& layout, const db::Cell& topCell) {
    // Built in display-id order with ascending parts, so already sorted;
    // matched pairs are marked rather than erased.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    expected.reserve(document.shapeCount());
    GeometryCursor geometries(document);
    for (const auto& [id, shape] : document.shapeMap()) {
        displayPreparationCheckpoint();
        const DisplayShapeGeometry* const geometry = geometries.at(id);
        if (!geometry) return false;
        const std::size_t parts = displayParts(*geometry).size();
        // Shape 7 with two parts and shape 9 with one give (7,0), (7,1), (9,0). This ascending
        // order is what the binary search below depends on.
        for (std::size_t p = 0; p < parts; ++p) expected.emplace_back(id, p);
    }
    std::vector<bool> matched(expected.size(), false);
    std::size_t remaining = expected.size();

    for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
        const auto [layerIndex, props] = *l;
        if (props == nullptr || props->is_null()) return false;
        for (db::RecursiveShapeIterator it(layout, topCell, layerIndex, false); !it.at_end(); ++it) {
            displayPreparationCheckpoint();
            const DisplayIdentityRead read = readDisplayIdentity(document, layout, it, *props);
            if (!read.valid) return false;
            const SourceIdentityLookup lookup = index.lookup(read.key);
            if (lookup.status != SourceIdentityStatus::Unique || lookup.shapeId != read.displayId) return false;
            const auto pair = std::make_pair(read.displayId, read.part);
            const auto found = std::lower_bound(expected.begin(), expected.end(), pair);
            // lower_bound returns the first pair not less than the one sought, so it may be a
            // neighbour; only equality shows that the part is expected.
            if (found == expected.end() || *found != pair) return false;
            const std::size_t at = static_cast<std::size_t>(found - expected.begin());
            // The part was already claimed by an earlier shape. Letting it pass would lower
            // remaining twice and could hide a part that was never drawn.
            if (matched[at]) return false;
            matched[at] = true;
            --remaining;
        }
    }
    // Each accepted shape took one off the count, so zero means that no expected part is missing
    // from the layout.
    return remaining == 0;
}

// Collects the occurrences first and lets the index judge their counts together, since one shape
// alone cannot show that another is missing or doubled. In strict mode an unreadable shape fails
// at once; otherwise it is left out of the list handed to the index.
bool validateByOccurrence(const KLayoutSourceIdentityIndex& index, const DisplayDocument& document,
                          const db::Layout& layout, const db::Cell& topCell, bool strict) {
    for (std::size_t i = 0; i < document.shapeCount(); ++i) displayPreparationCheckpoint();
    std::vector<ObservedOccurrence> observed;
    for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
        const auto [layerIndex, props] = *l;
        if (props == nullptr || props->is_null()) return false;
        for (db::RecursiveShapeIterator it(layout, topCell, layerIndex, false); !it.at_end(); ++it) {
            displayPreparationCheckpoint();
            std::optional<ObservedOccurrence> occurrence = readObservedOccurrence(index, document, layout, it, *props);
            if (!occurrence) {
                if (strict) return false;
                continue;
            }
            observed.push_back(std::move(*occurrence));
        }
    }
    return index.verifyOccurrenceCounts(observed);
}

}  // namespace

// The cell is tested before the layout is dereferenced, so an invalid view gives false and never
// reaches the call below.
bool validateCellViewIdentity(const KLayoutSourceIdentityIndex& index, const DisplayDocument& document,
                              const lay::CellView& cellView, bool strict) {
    const db::Cell* cell = cellView.is_valid() ? cellView.cell() : nullptr;
    if (!cell) return false;
    return validateDisplayIdentity(index, document, *cellView.layout(), *cell, strict);
}

// Standard and edb documents are checked through their display id tags, the others through
// observed occurrences. The strict flag matters only for the latter; the tag route fails on any
// unreadable shape regardless.
bool validateDisplayIdentity(const KLayoutSourceIdentityIndex& index, const DisplayDocument& document,
                             const db::Layout& layout, const db::Cell& topCell, bool strict) {
    if (!index.isValid()) return false;
    setDisplayPreparationStage(QStringLiteral("正在校验显示图形身份"));
    if (displayIdMode(document)) return validateByDisplayId(index, document, layout, topCell);
    return validateByOccurrence(index, document, layout, topCell, strict);
}

namespace {

// The instance path of the iterator's current shape, made again only when
// the placement changed: the shapes of one cell occurrence come one after
// another, and a path of a deep hierarchy is a long text.
class PathOfShape {
public:
    // Both arguments are kept by reference and must outlive this object.
    PathOfShape(const std::string& prefix, const db::Layout& layout) : prefix_(prefix), layout_(layout) {}
    // Null when an element cannot be placed.
    const std::string* of(const std::vector<db::InstElement>& path) {
        // The placement is recorded even when no path can be made, so later shapes at the same
        // place get null again without another attempt. The returned pointer leads to text_, which
        // the next rebuild overwrites.
        if (!valid_ || !samePlacement(path)) {
            last_.clear();
            for (const db::InstElement& element : path) last_.push_back(placementOf(element));
            std::optional<std::string> made = nativeInstancePath(prefix_, layout_, path);
            valid_ = true;
            ++generation_;
            known_ = made.has_value();
            if (known_) text_ = std::move(*made);
        }
        return known_ ? &text_ : nullptr;
    }
    // Changes whenever of() made its text again.
    std::uint64_t generation() const { return generation_; }

private:
    // Identifies one level of the path without its text: the container, the instance's position in
    // it, and the array member. All three are compared, as members of one array differ only in the
    // last.
    struct Placement {
        const db::Instances* instances = nullptr;
        std::uint32_t index = 0;
        std::uint64_t member = 0;

        friend bool operator==(const Placement&, const Placement&) = default;
    };
    static Placement placementOf(const db::InstElement& element) {
        Placement placement{element.inst_ptr.instances(), element.inst_ptr.index(), 0};
        // For a null instance or an exhausted array iterator the member stays 0. Such an element
        // is not refused here; nativeInstancePath does that when the text is made.
        if (!element.inst_ptr.is_null() && element.inst_ptr.size() > 1 && !element.array_inst.at_end()) {
            placement.member = element.array_inst.index();
        }
        return placement;
    }
    bool samePlacement(const std::vector<db::InstElement>& path) const {
        if (path.size() != last_.size()) return false;
        // Compares from the deepest level upwards, where consecutive paths usually differ first,
        // so a change is mostly found at the first step.
        for (std::size_t i = path.size(); i-- > 0;) {
            if (!(placementOf(path[i]) == last_[i])) return false;
        }
        return true;
    }

    const std::string& prefix_;
    const db::Layout& layout_;
    std::vector<Placement> last_;
    // Separates "nothing made yet" from "made for the top cell". A shape directly in the top cell
    // has an empty path, which equals the initially empty last_; without this flag the first call
    // would return null.
    bool valid_ = false;
    bool known_ = false;
    std::uint64_t generation_ = 0;
    std::string text_;
};

}  // namespace

// Checks that the layout and the index hold the same keys: a shape without path, source cell or
// ordinal fails, a key that the check refuses fails, and complete() decides at the end whether the
// whole set was covered. A cancelled run also returns false, so the caller must remember by itself
// that it cancelled.
bool validateCatalogIdentity(const KLayoutSourceIdentityIndex& index, const DisplayDocument& document,
                             const lay::CellView& cellView, const NativeShapeCatalog* catalog,
                             const IdentityProofProgress& progress) {
    if (!index.isValid() || catalog == nullptr) return false;
    const db::Cell* cell = cellView.is_valid() ? cellView.cell() : nullptr;
    if (!cell) return false;
    const db::Layout& layout = *cellView.layout();
    // Progress is reported once per 65536 accepted shapes, which keeps the callback out of the
    // cost of the ordinary step.
    constexpr std::uint64_t kShapesPerReport = 1u << 16;
    KLayoutSourceIdentityIndex::UniqueKeyCheck check(index);
    try {
        PathOfShape paths(document.topCellName(), layout);
        for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->is_null()) return false;
            // The native cell of the last path and cell met on this layer,
            // as the index holds its texts (checked by their blocks) or, for
            // an index that holds none, as text.
            std::uint64_t lastPath = 0;
            db::cell_index_type lastCell = 0;
            KLayoutSourceIdentityIndex::NativeCellTexts texts;
            std::string_view source;
            for (db::RecursiveShapeIterator it(layout, *cell, layerIndex, false); !it.at_end(); ++it) {
                const std::string* path = paths.of(it.path());
                if (path == nullptr) return false;
                const std::string_view nativeCell = layout.cell_name(it.cell_index());
                // The lookup is repeated only when path or cell changes. Source starts out empty
                // on each layer, which forces a new lookup there even if the path stayed the same,
                // because layer and datatype are part of the question.
                if (paths.generation() != lastPath || it.cell_index() != lastCell || source.empty()) {
                    const std::hash<std::string_view> hash;
                    texts = index.nativeCellTexts(nativeCell, hash(nativeCell), props->layer, props->datatype, *path,
                                                  hash(*path));
                    source = texts.nativeName != nullptr
                                 ? texts.nativeName->view()
                                 : index.nativeCellOf(nativeCell, props->layer, props->datatype, *path);
                    lastPath = paths.generation();
                    lastCell = it.cell_index();
                }
                // An empty name means that the index knows no source for this place. The check has
                // to follow the lookup for both forms of index.
                if (source.empty()) return false;
                const std::int64_t* ordinal = catalog->find(it.shape());
                if (ordinal == nullptr) return false;
                // Uses the texts held by the index when there are any, and plain views otherwise.
                // The form must follow the same test as the lookup above, as the pointers in texts
                // are null in the second case.
                const bool unique =
                    texts.nativeName != nullptr
                        ? check.add(*texts.sourceCellName, *texts.nativeName, props->layer, props->datatype, *ordinal)
                        : check.add(nativeCell, source, props->layer, props->datatype, *ordinal);
                if (!unique) return false;
                // The callback is optional, and a false from it stops the walk.
                if (progress && check.added() % kShapesPerReport == 0 && !progress(check.added(), index.size())) {
                    return false;
                }
            }
        }
    } catch (...) {
        return false;
    }
    // Reached only after all layers were walked without a refusal; whether any key was left out
    // can be judged only now.
    return check.complete();
}

// Describes a single native placement so that it can be compared with documentInstanceKey.
// Coefficients may already be filled in when a later step fails, so callers must look at valid
// before using the rest. Arrays are refused, as one key cannot stand for several placements.
InstanceTransformKey layoutInstanceKey(const db::Layout& layout, const db::Instance& instance) {
    InstanceTransformKey key;
    if (instance.is_null() || instance.size() != 1 || instance.is_regular_array()) return key;
    const db::ICplxTrans& trans = instance.complex_trans();
    const long double m = trans.mag();
    const long double c = trans.rcos();
    const long double s = trans.rsin();
    const bool mirrored = trans.is_mirror();
    // Writes rotation, scale and mirror out as a 2 by 2 matrix; mirroring flips the sign of the
    // second column. A plain turn of 90 degrees gives 0, -1, 1, 0 before scaling, and a mirror
    // without rotation gives 1, 0, 0, -1.
    if (!coefficientKey(m * c, key.m11) || !coefficientKey(mirrored ? m * s : -m * s, key.m12) ||
        !coefficientKey(m * s, key.m21) || !coefficientKey(mirrored ? -m * c : m * c, key.m22)) {
        return key;
    }
    const double disp[2] = {trans.disp().x(), trans.disp().y()};
    std::int32_t rounded[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // A NaN would slip through the range test below, since both of its comparisons are false,
        // and reach the integer conversion.
        if (!std::isfinite(disp[i])) return key;
        const double r = std::round(disp[i]);  // half away from zero
        // Checked before the cast, because converting a double outside the 32-bit range is
        // undefined. Rounding comes first: 2.5 becomes 3 and -2.5 becomes -3.
        if (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max()) return key;
        rounded[i] = static_cast<std::int32_t>(r);
    }
    if (!layout.is_valid_cell_index(instance.cell_index())) return key;
    key.dx = rounded[0];
    key.dy = rounded[1];
    key.targetCellName = layout.cell_name(instance.cell_index());
    key.valid = true;
    return key;
}

// The document's counterpart of layoutInstanceKey, with the same coefficient steps and
// displacements in database units, so equal placements give equal keys. pmPerDbu must belong to
// the layout being compared. A displacement that exactDisplacementDbu refuses leaves the key
// invalid.
InstanceTransformKey documentInstanceKey(const DisplayInstance& instance, std::int64_t pmPerDbu) {
    InstanceTransformKey key;
    if (!coefficientKey(instance.m11, key.m11) || !coefficientKey(instance.m12, key.m12) ||
        !coefficientKey(instance.m21, key.m21) || !coefficientKey(instance.m22, key.m22)) {
        return key;
    }
    if (!exactDisplacementDbu(instance.dxPm, pmPerDbu, key.dx) || !exactDisplacementDbu(instance.dyPm, pmPerDbu, key.dy)) {
        return key;
    }
    key.targetCellName = instance.targetCellName;
    key.valid = true;
    return key;
}

bool isCanonicalDbShapeBinding(const DisplayShapeId& shape, const std::string& tableName,
                               const std::string& sourceKind) {
    // The shape's row id, the binding's shape id and its row id must all be the same number, and
    // the instance path must be the cell itself, not a placement below it. The binding's layer is
    // compared with the low 8 bits only: layer 300 is compared as 44, while sourceLayer must equal
    // the full 300.
    const ShapeRowBinding& b = shape.binding;
    // A table row is drawn in the table's cell on datatype 0; its binding may
    // name the GDS source it was flattened from.
    return shape.source == sourceKind && shape.syncState == ShapeSyncState::Synced &&
           shape.instancePath == shape.cellName && b.tableName == tableName && shape.dbRowId == b.shapeId &&
           shape.dbRowId == b.rowId && shape.layer == b.sourceLayer && b.layer == static_cast<std::uint8_t>(shape.layer) &&
           shape.datatype == 0 && shape.canvasDatatype == 0 && isTableRowSource(b, shape.cellName);
}

namespace {

// What stat says of a file's content: a write changes its size or sets its
// change time (and modification time) to the current, coarse, clock.
struct ContentStamp {
    // Device and inode together name the file itself, so another file moved to the same path is
    // noticed even if its size is the same.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    friend bool operator==(const ContentStamp&, const ContentStamp&) = default;
};

// Only a regular file gets a stamp. stat follows symbolic links, so a link is judged by the file
// it leads to. Without a stamp sourceFileSha256 still hashes but keeps nothing.
std::optional<ContentStamp> contentStamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return ContentStamp{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

// The wall clock is needed here because the result is compared with file times, which count from
// the same epoch; a monotonic clock would not be comparable.
std::int64_t realtimeNs() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A file's times are kept only to the file system's clock tick, so a write
// just before or while the file was hashed may leave the times the hash saw.
// A digest is kept only for a file whose times lie well before the hash
// began: any later write moves them.
constexpr std::int64_t kSettledNs = 1'000'000'000;

// A digest together with the stamp the file had when it was hashed; it is valid only while the
// file still shows that stamp.
struct KeptDigest {
    ContentStamp stamp;
    QByteArray digest;
};

// Guards keptDigests for both lookup and store. It is not held while a file is hashed, so a large
// file does not block callers asking about others, though two callers may hash the same file at
// once.
std::mutex keptDigestsMutex;
std::map<std::string, KeptDigest> keptDigests;
constexpr std::size_t kKeptDigests = 32;

// Returns an empty array for a directory, a file that cannot be opened or a failed read, so a
// partial digest never gets out. A file of zero bytes is no failure: the loop ends at once and the
// digest is still taken.
QByteArray hashFile(const std::string& path) {
    const QString name = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
    if (QFileInfo(name).isDir()) return {};
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The crypto library's SHA-256, as the source lease hashes.
    tv::os::Sha256 hash;
    // The file is read in pieces of 1 MiB, so memory use does not grow with its size. The buffer
    // need not be initialised, as only the bytes just read are hashed.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0) return {};
        if (got == 0) break;
        hash.add(buffer.constData(), static_cast<std::size_t>(got));
    }
    if (file.error() != QFileDevice::NoError) return {};
    const std::string digest = hash.digest();
    return QByteArray(digest.data(), static_cast<qsizetype>(digest.size()));
}

}  // namespace

QByteArray sourceFileSha256(const std::string& path) {
    // Asked at every selection to tell whether the layout file is still the
    // one the tab drew: a file of gigabytes is not read again while stat
    // shows it untouched since an earlier hash.
    const std::int64_t began = realtimeNs();
    // The stamp is taken before reading and again afterwards. Equal stamps are needed to tie the
    // digest to one state of the file; a single stamp could not show a write during the read.
    const std::optional<ContentStamp> before = contentStamp(path);
    if (before) {
        const std::lock_guard<std::mutex> lock(keptDigestsMutex);
        const auto kept = keptDigests.find(path);
        if (kept != keptDigests.end() && kept->second.stamp == *before) return kept->second.digest;
    }
    QByteArray digest = hashFile(path);
    const std::optional<ContentStamp> after = contentStamp(path);
    // If the last change was at 10.2 s and hashing began at 10.9 s, the limit is 9.9 s and nothing
    // is kept; beginning at 11.5 s moves the limit to 10.5 s and the digest is stored. The caller
    // gets the digest either way.
    if (!digest.isEmpty() && before && after && *before == *after &&
        std::max(before->modifiedNs, before->changedNs) < began - kSettledNs) {
        const std::lock_guard<std::mutex> lock(keptDigestsMutex);
        // Room is made only for a new path, since replacing an entry does not grow the map. The
        // entry dropped is the first in path order, not the oldest; losing it costs no more than
        // another hash.
        if (keptDigests.size() >= kKeptDigests && !keptDigests.contains(path)) keptDigests.erase(keptDigests.begin());
        keptDigests[path] = {*before, digest};
    }
    return digest;
}
