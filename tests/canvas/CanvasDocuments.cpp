/*
 * Builds small in-memory display documents, with their geometry and identity indexes, from plain
 * coordinates in picometres. Rings become parts, parts become one geometry per shape, and the
 * table builder pairs each geometry with a shape of the same display id before adding both to a
 * document. An index is then built from the finished document, and for tables also from the same
 * layout values, so document and index must be given equal layouts. Nothing is shared between
 * calls.
 */
#include "CanvasDocuments.h"

#include "canvas/DisplayIdentity.h"

namespace canvastest {

Ring rect(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

DisplayGeometryPart polygonPart(const Ring& outline, const std::vector<Ring>& holes) {
    DisplayGeometryPart part;
    part.kind = 3;
    part.outline = outline;
    part.holes = holes;
    part.closed = true;
    return part;
}

DisplayGeometryPart linePart(const Ring& spine, std::int64_t widthPm) {
    DisplayGeometryPart part;
    part.kind = 2;
    part.outline = spine;
    part.lineWidth = widthPm;
    return part;
}

DisplayShapeId tableShape(std::uint64_t displayId, std::int64_t row, const std::string& cell, std::int32_t layer,
                          const std::string& table, const std::string& kind) {
    DisplayShapeId shape;
    shape.displayId = displayId;
    shape.source = kind;
    shape.layer = layer;
    shape.cellName = cell;
    shape.instancePath = cell;
    shape.dbRowId = row;
    shape.syncState = ShapeSyncState::Synced;
    ShapeRowBinding& b = shape.binding;
    b.layer = static_cast<std::uint8_t>(layer);
    // Both ids of the binding equal the row, and so does the ordinal of the single occurrence
    // below, so a lookup by any of them reaches the same shape.
    b.shapeId = row;
    b.rowId = row;
    b.sourceLayer = layer;
    b.sourceDataType = 0;
    b.sourceCellName = cell;
    b.topCellName = cell;
    b.tableName = table;
    b.instancePath = cell;
    shape.occurrences.push_back({row, cell, cell, layer, 0});
    return shape;
}

DisplayShapeId sidecarShape(std::uint64_t displayId, const std::string& cell, const std::vector<std::string>& paths,
                            std::int32_t layer) {
    DisplayShapeId shape;
    shape.displayId = displayId;
    shape.source = "sidecar";
    shape.layer = layer;
    shape.cellName = cell;
    // With no paths the shape falls back to its cell name as instance path, but the loop below
    // then adds no occurrence at all.
    shape.instancePath = paths.empty() ? cell : paths.front();
    for (const std::string& path : paths) {
        shape.occurrences.push_back({static_cast<std::int64_t>(displayId), cell, path, layer, 0});
    }
    return shape;
}

DisplayShapeGeometry geometryOf(std::uint64_t displayId, const std::vector<DisplayGeometryPart>& parts) {
    DisplayShapeGeometry geometry;
    geometry.displayId = displayId;
    geometry.shapeType = 2;
    // One part fills primaryPart and leaves the list empty; two or more, or none, go through the
    // list.
    if (parts.size() == 1) {
        geometry.primaryPart = parts.front();
    } else {
        geometry.parts = parts;
    }
    return geometry;
}

DisplayDocument tableDocument(const std::vector<std::vector<DisplayGeometryPart>>& shapes,
                              const TableDocumentLayout& layout) {
    DisplayDocument document(layout.cell);
    document.addCell(layout.cell, ShapeSyncState::Synced);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const std::uint64_t id = i + 1;
        // Row ids run ten times the display ids, so a test that mixes the two up fails: shape 3
        // has row 30.
        document.addShape(tableShape(id, static_cast<std::int64_t>(10 * id), layout.cell, layout.layer, layout.table, layout.kind));
        document.setShapeGeometry(geometryOf(id, shapes[i]));
    }
    return document;
}

std::shared_ptr<const KLayoutSourceIdentityIndex> tableIndex(const DisplayDocument& document,
                                                             const TableDocumentLayout& layout) {
    return std::make_shared<const KLayoutSourceIdentityIndex>(
        document, CutResultIdentityKey{layout.cell, layout.table, layout.kind, layout.layer});
}

std::shared_ptr<const KLayoutSourceIdentityIndex> mapIndex(const DisplayDocument& document) {
    return std::make_shared<const KLayoutSourceIdentityIndex>(document);
}

std::vector<std::vector<DisplayGeometryPart>> squares(std::int64_t n) {
    std::vector<std::vector<DisplayGeometryPart>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        // Rows hold 1000 squares: i = 1001 gives x = 20000 and y = 20000, the second square of the
        // second row. Squares are 10000 wide, which leaves a gap of 10000 to each neighbour.
        const std::int64_t x = (i % 1000) * 20000;
        const std::int64_t y = (i / 1000) * 20000;
        out.push_back({polygonPart(rect(x, y, x + 10000, y + 10000))});
    }
    return out;
}

db::properties_id_type occurrenceProperties(const SourceOccurrence& o) {
    db::PropertiesSet set;
    set.insert(tl::Variant(kOccurrenceIdentityProperty), tl::Variant(1));
    set.insert(tl::Variant(kOccurrenceCellProperty), tl::Variant(o.sourceCellName.str()));
    set.insert(tl::Variant(kOccurrencePathProperty), tl::Variant(o.instancePath.str()));
    set.insert(tl::Variant(kOccurrenceLayerProperty), tl::Variant(o.layer));
    set.insert(tl::Variant(kOccurrenceDatatypeProperty), tl::Variant(o.datatype));
    // The cast picks the long long form of the variant, so a large ordinal is kept whole.
    set.insert(tl::Variant(kOccurrenceOrdinalProperty), tl::Variant(static_cast<long long>(o.sourceShapeOrdinal)));
    return db::properties_id(set);
}

}  // namespace canvastest
