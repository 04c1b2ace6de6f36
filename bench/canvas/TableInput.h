#pragma once

// A "db" table document of n squares for the canvas benchmarks, made once
// per size.

#include <map>
#include <memory>

#include "display_model/DisplayDocument.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

struct TableInput {
    DisplayDocument document{"TOP"};
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
};

// n squares of 10 nm on a 20 nm pitch in one "db" table cell, bound as the
// table loader binds them.
inline const TableInput& tableInput(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<TableInput>> made;
    auto& slot = made[n];
    if (slot) return *slot;
    slot = std::make_unique<TableInput>();
    DisplayDocument& document = slot->document;
    document.addCell("TOP", ShapeSyncState::Synced);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto id = static_cast<std::uint64_t>(i + 1);
        const std::int64_t row = i + 1;
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "db";
        shape.layer = 1;
        shape.cellName = shape.instancePath = "TOP";
        shape.dbRowId = row;
        shape.syncState = ShapeSyncState::Synced;
        shape.binding = {1, row, row, 1, 0, "TOP", "", "TOP", "chip_Layer_1", "TOP"};
        shape.occurrences.push_back({row, "TOP", "TOP", 1, 0});
        document.addShape(shape);
        const std::int64_t x = (i % 1000) * 20000;
        const std::int64_t y = (i / 1000) * 20000;
        DisplayShapeGeometry geometry;
        geometry.displayId = id;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        geometry.primaryPart.outline = {{x, y}, {x + 10000, y}, {x + 10000, y + 10000}, {x, y + 10000}};
        document.setShapeGeometry(geometry);
    }
    slot->index = std::make_shared<const KLayoutSourceIdentityIndex>(
        document, CutResultIdentityKey{"TOP", "chip_Layer_1", "db", 1});
    return *slot;
}

