#pragma once

// Small documents for the canvas tests: one-cell "db"/"cut_result" tables
// bound exactly as the table loader binds them, hierarchical "sidecar"
// documents and EDB documents, and their identity indexes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "platform/klayout/Properties.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

namespace canvastest {

using Ring = std::vector<ShapePoint>;

// Axis-parallel rectangle, counter-clockwise, open.
Ring rect(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);

DisplayGeometryPart polygonPart(const Ring& outline, const std::vector<Ring>& holes = {});
DisplayGeometryPart linePart(const Ring& spine, std::int64_t widthPm);

// A shape of row `row` in a one-cell table document.
DisplayShapeId tableShape(std::uint64_t displayId, std::int64_t row, const std::string& cell = "TOP",
                          std::int32_t layer = 1, const std::string& table = "chip_Layer_1",
                          const std::string& kind = "db");
// A shape of a GDS-backed document, seen through each of the paths (the
// first is its own instance path); its ordinal is its display id.
DisplayShapeId sidecarShape(std::uint64_t displayId, const std::string& cell, const std::vector<std::string>& paths,
                            std::int32_t layer = 1);
DisplayShapeGeometry geometryOf(std::uint64_t displayId, const std::vector<DisplayGeometryPart>& parts);

struct TableDocumentLayout {
    std::string cell = "TOP";
    std::int32_t layer = 1;
    std::string table = "chip_Layer_1";
    std::string kind = "db";
};

// Shape i gets display id i + 1 and row id 10 * (i + 1); one entry per shape,
// each with its parts (a single part goes in as the geometry's own part).
DisplayDocument tableDocument(const std::vector<std::vector<DisplayGeometryPart>>& shapes,
                              const TableDocumentLayout& layout = {});
std::shared_ptr<const KLayoutSourceIdentityIndex> tableIndex(const DisplayDocument& document,
                                                             const TableDocumentLayout& layout = {});
std::shared_ptr<const KLayoutSourceIdentityIndex> mapIndex(const DisplayDocument& document);

// n squares of 10 nm side on a 20 nm pitch (whole nanometres).
std::vector<std::vector<DisplayGeometryPart>> squares(std::int64_t n);

// The property set a native shape of one source occurrence carries (the six
// occurrence keys, identity 1), as a natively loaded GDS layout shows it.
db::properties_id_type occurrenceProperties(const SourceOccurrence& occurrence);

}  // namespace canvastest
