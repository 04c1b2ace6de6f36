// GDSReader::buildPreviewDocument: the chosen root of the parsed library as a
// display document, before anything is written to a database.
//
//  1. the cells of the root's closure, in library order;
//  2. refusal, before anything is expanded, of a root whose occurrences, shape
//     occurrences or reference copies exceed the native build's occurrence
//     budget (its code and message, thrown as GdsPreviewRefused);
//  3. per polygon of those cells one shape, carrying every occurrence of its
//     cell below the root; its display id is the polygon's place among all
//     polygons of the file (library order, from 1), the id the ingest binds
//     rows to, so a preview of any top cell binds to its own rows;
//  4. per copy of every reference to a cell of the document one instance
//     (arrays expanded, instance ids 1, 2, ...);
//  5. the root as top cell.
// Beyond the budget nothing is refused as a whole: a shape or instance the
// document or the picometre range cannot take is left out. Cancellation,
// polled through the progress callback, returns what was built so far.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsGraphDatabase.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/GdsPreviewDocument.h"
#include "GDS/NativeLayoutResult.h"
#include "GDS/SourceOccurrences.h"
#include "display_model/DisplayDocument.h"
#include "utils/PolygonPaths.h"

namespace {

std::int32_t detailTier(std::size_t points) {
    if (points <= 8) return 1;
    if (points <= 128) return 2;
    if (points <= 2048) return 3;
    return 4;
}

// The polygon's box in picometres; false when a corner has no int64 value.
bool pmBoundingBox(const tv::gdsii::Polygon& polygon, DisplayShapeId& shape) {
    const tv::gdsii::BoundingBox box = polygon.bounding_box();
    return toPicometres(box.min.x, shape.minX) && toPicometres(box.min.y, shape.minY) &&
           toPicometres(box.max.x, shape.maxX) && toPicometres(box.max.y, shape.maxY);
}

}  // namespace

bool buildPreviewShapeGeometry(std::uint64_t displayId, const tv::gdsii::Polygon& polygon, DisplayShapeGeometry& out) {
    out = DisplayShapeGeometry();
    out.displayId = displayId;
    DisplayGeometryPart& part = out.primaryPart;
    const auto asPoint = [&]() {
        out.shapeType = 0;
        part.kind = 1;
        ShapePoint point;
        if (!toPmPoint(polygon, point)) return false;
        part.outline = {point};
        return true;
    };
    bool converted = false;
    if (polygon.point_array.size() < 2 || polygonExtentBelow(polygon, kGdsPolygonTolerance)) {
        converted = asPoint();
    } else if (std::abs(signedPolygonArea(polygon)) < kGdsPolygonTolerance) {
        out.shapeType = 1;
        part.kind = 2;
        converted = toPmPoints(polygon, part.outline);
    } else {
        out.shapeType = 2;
        part.kind = 3;
        converted = toPmPoints(polygon, part.outline);
        if (converted) {
            closePath(part.outline);
            part.closed = true;
        }
    }
    if (!converted) return false;
    const std::size_t points = part.outline.size();
    out.pointCount = static_cast<std::int64_t>(points);
    out.triangleEstimate = points >= 3 ? static_cast<std::int64_t>(points) - 2 : 0;
    out.sizeClass = detailTier(points);
    return true;
}

DisplayShapeGeometry buildPreviewShapeGeometry(std::uint64_t displayId, const tv::gdsii::Polygon& polygon) {
    DisplayShapeGeometry geometry;
    if (!buildPreviewShapeGeometry(displayId, polygon, geometry)) {
        throw std::out_of_range("polygon coordinate has no picometre value");
    }
    return geometry;
}

DisplayDocument GDSReader::buildPreviewDocument(const std::string& rootCellName, ShapeSyncState syncState) const {
    DisplayDocument document(rootCellName);
    const auto addCell = [&](const std::string& name) {
        DisplayCell cell;
        cell.name = name;
        cell.syncState = syncState;
        return document.addCell(cell);
    };
    if (isCancelled() || rootCellName.empty() || library.cell_array.empty()) {
        addCell(rootCellName);
        return document;
    }

    const std::set<std::string> closure = collectRootClosure(library, rootCellName);
    // Names of the document's cells: what DisplayDocument::findCell would
    // answer, without copying a cell for every reference.
    std::unordered_set<std::string> documentCells;
    for (const auto& cell : library.cell_array) {
        if (isCancelled()) return document;
        if (cell == nullptr || closure.count(cell->name) == 0) continue;
        if (addCell(cell->name)) documentCells.insert(cell->name);
    }

    // The budget of the native build, before anything is expanded: the
    // occurrences below the root, then every polygon once per occurrence of
    // its cell, and the copies the references' instances stand for.
    const std::uint64_t budget = std::min(occurrenceBudget(), kSourceOccurrenceTreeLimit);
    std::uint64_t occurrenceCount = 0;
    if (!countSourceOccurrences(library, {rootCellName}, [this]() { return isCancelled(); }, occurrenceCount)) {
        return document;
    }
    if (occurrenceCount > budget) {
        throw GdsPreviewRefused(kNativeOverflow, occurrenceOverflowMessage(occurrenceCount, budget));
    }
    std::uint64_t copies = 0;
    for (const auto& cell : library.cell_array) {
        if (cell == nullptr || closure.count(cell->name) == 0) continue;
        for (const auto& reference : cell->reference_array) {
            copies = saturatingAdd(copies, referenceOccurrenceCount(reference.get()));
        }
    }
    if (copies > budget) throw GdsPreviewRefused(kNativeOverflow, occurrenceOverflowMessage(copies, budget));

    CellOccurrenceMap occurrences;
    if (!expandSourceOccurrences(library, {rootCellName}, [this]() { return isCancelled(); }, {}, occurrences)) {
        return document;
    }
    static const std::vector<CellOccurrence> kNoOccurrence;
    std::uint64_t shapeOccurrences = 0;
    for (const auto& cell : library.cell_array) {
        if (cell == nullptr || closure.count(cell->name) == 0) continue;
        const auto found = occurrences.find(cell->name);
        if (found == occurrences.end()) continue;
        shapeOccurrences =
            saturatingAdd(shapeOccurrences, saturatingProduct(cell->polygon_array.size(), found->second.size()));
    }
    if (shapeOccurrences > budget) {
        throw GdsPreviewRefused(kNativeOverflow, shapeOccurrenceOverflowMessage(shapeOccurrences, budget));
    }

    // Display ids count every polygon of the file, in library order.
    std::uint64_t nextDisplayId = 1;
    std::uint64_t nextInstanceId = 1;
    for (const auto& cellPtr : library.cell_array) {
        if (isCancelled()) return document;
        if (cellPtr == nullptr) continue;
        if (closure.count(cellPtr->name) == 0) {
            nextDisplayId += cellPtr->polygon_array.size();
            continue;
        }
        const tv::gdsii::Cell& cell = *cellPtr;
        const auto found = occurrences.find(cell.name);
        const std::vector<CellOccurrence>& cellOccurrences = found == occurrences.end() ? kNoOccurrence : found->second;

        for (std::size_t i = 0; i < cell.polygon_array.size(); ++i) {
            if (isCancelled()) return document;
            const tv::gdsii::Polygon* polygon = cell.polygon_array[i].get();
            const std::uint64_t displayId = nextDisplayId++;
            if (polygon == nullptr) continue;
            DisplayShapeId shape;
            shape.displayId = displayId;
            shape.source = "gds";
            shape.layer = static_cast<std::int32_t>(tv::gdsii::tagLayer(polygon->tag));
            shape.datatype = static_cast<std::int32_t>(tv::gdsii::tagDatatype(polygon->tag));
            shape.cellName = cell.name;
            shape.dbRowId = -1;
            shape.binding.rowId = -1;
            if (shape.layer >= 0 && shape.layer <= 255) shape.binding.layer = static_cast<std::uint8_t>(shape.layer);
            shape.binding.sourceLayer = shape.layer;
            shape.binding.sourceDataType = shape.datatype;
            shape.binding.sourceCellName = cell.name;
            shape.syncState = syncState;
            const GdsDose dose = readGdsDoseProperty(library, *polygon);
            shape.dose = dose.valid ? dose.dose : 0.0;
            // A polygon whose picometres leave the int64 range cannot be
            // shown; it is left out like a shape the document refuses.
            DisplayShapeGeometry geometry;
            if (!pmBoundingBox(*polygon, shape) || !buildPreviewShapeGeometry(displayId, *polygon, geometry)) continue;
            shape.occurrences.reserve(cellOccurrences.size());
            for (const CellOccurrence& occurrence : cellOccurrences) {
                SourceOccurrence source;
                source.sourceShapeOrdinal = static_cast<std::int64_t>(i);
                source.sourceCellName = cell.name;
                source.instancePath = occurrence.instancePath;
                source.layer = shape.layer;
                source.datatype = shape.datatype;
                shape.occurrences.push_back(std::move(source));
            }
            if (document.addShape(shape)) document.setShapeGeometry(geometry);
        }

        for (const auto& reference : cell.reference_array) {
            if (isCancelled()) return document;
            const std::string target = referenceTargetName(reference.get());
            if (target.empty() || closure.count(target) == 0 || documentCells.count(target) == 0) continue;
            for (const ReferenceOccurrence& occurrence : collectReferenceOccurrences(reference.get())) {
                const GdsInstanceTransform transform =
                    referenceTransform(reference.get(), {occurrence.offsetX, occurrence.offsetY});
                DisplayInstance instance;
                instance.id = nextInstanceId++;
                instance.parentCellName = cell.name;
                instance.targetCellName = target;
                instance.setTransform({transform.m11, transform.m12, transform.m21, transform.m22, transform.dx,
                                       transform.dy});
                instance.syncState = syncState;
                document.addInstance(instance);
            }
        }
    }

    document.chooseTopCell({rootCellName});
    return document;
}
