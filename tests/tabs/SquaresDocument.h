#pragma once

// A document of squares bound to rows of one table, the way a database
// table's shapes come into a tab: shape id i is a square of 1000 pm at
// x = 2000 i pm on layer 1, bound to row i of "chip_Layer_1", with one
// occurrence; even ids sit under "<top>/sub". Used by tests and benchmarks,
// with a tab that shows it.

#include <cstdint>
#include <string>
#include <vector>

#include <QString>

#include <memory>

#include "display_model/DisplayDocument.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/ShapeDrawDialog.h"

namespace tabtest {

// False in *ok when a shape or its geometry was refused.
inline DisplayDocument squaresDocumentOf(const std::string& top, const std::vector<std::uint64_t>& ids, double dose,
                                         bool* ok = nullptr) {
    DisplayDocument document(top);
    document.addCell(top, ShapeSyncState::Synced);
    bool added = true;
    for (std::uint64_t id : ids) {
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "db";
        shape.layer = 1;
        shape.cellName = top;
        shape.instancePath = top;
        shape.dbRowId = static_cast<std::int64_t>(id);
        shape.binding.layer = 1;
        shape.binding.tableName = "chip_Layer_1";
        shape.binding.shapeId = static_cast<std::int64_t>(id);
        shape.binding.rowId = static_cast<std::int64_t>(id);
        shape.syncState = ShapeSyncState::Synced;
        shape.dose = dose;
        const std::string path = id % 2 == 0 ? top + "/sub" : top;
        shape.occurrences.push_back({static_cast<std::int64_t>(id), top, path, 1, 0});
        const std::int64_t x = static_cast<std::int64_t>(id) * 2000;
        shape.minX = x;
        shape.minY = 0;
        shape.maxX = x + 1000;
        shape.maxY = 1000;
        added = document.addShape(shape) && added;
        DisplayShapeGeometry geometry;
        geometry.displayId = id;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        geometry.primaryPart.outline = {{x, 0}, {x + 1000, 0}, {x + 1000, 1000}, {x, 1000}};
        geometry.parts = {geometry.primaryPart};
        geometry.updatePointStatistics();
        added = document.setShapeGeometry(geometry) && added;
    }
    if (ok != nullptr) *ok = added;
    return document;
}

// A shown persistent "db" tab with the document installed through its host
// and bound; null (with the reason) when either is refused.
inline std::unique_ptr<ShapeDrawDialog> installedTabOf(const DisplayDocument& document, QString& reason) {
    DBIndexEntry entry;
    entry.sourceKind = "db";
    auto tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, "chip", "chip_Layer_1", 0, nullptr);
    tab->resize(400, 300);
    tab->show();
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    host->setDocumentActive(true);
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    bool reload = false;
    if (!host->installDocument(document, 1000, index, &reason, &reload)) return nullptr;
    if (!tab->bindDocument(document, &reason, nullptr)) return nullptr;
    return tab;
}

}  // namespace tabtest
