#pragma once

// Databases and documents for tests that save shape properties through tabs:
// EBW-style source tables (geometry editable) with their catalog rows in the
// data root of the test, and documents whose shapes are squares bound to rows
// of such tables, ready to be installed on a persistent canvas.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "db/TarveloShapes.h"
#include "display_model/DisplayDocument.h"
#include "spatialite/SpatialiteFixture.h"

namespace tabtest {

// One shape table: its catalog Cell and layer and the number of 1000 nm
// squares written into it (row ids 1..rows, dose 1.0).
struct SourceTableSpec {
    std::string name;
    std::string cell;
    int layer = 1;
    int rows = 0;
};

// "<name>.db" in the data root's "db" folder with the tables and one catalog
// row (role 'source') per table.
inline std::filesystem::path writeSourceDatabase(const tvtest::DataRoot& root, const std::string& name,
                                                 const std::vector<SourceTableSpec>& tables) {
    const std::filesystem::path path = tvtest::copySpatialiteTemplate(root.path() / "db" / (name + ".db"));
    for (const SourceTableSpec& table : tables) {
        TarveloShapes shapes(name, table.name, static_cast<std::uint8_t>(table.layer));
        for (std::int64_t i = 0; i < table.rows; ++i) {
            const std::int64_t x = i * 2000000;
            shapes.addPolygon({{x, 0}, {x + 1000000, 0}, {x + 1000000, 1000000}, {x, 1000000}, {x, 0}}, 1.0, "");
        }
        EXPECT_EQ(shapes.save(), TvErrSuccess);
    }
    tvtest::SqliteTestConnection c(path);
    c.exec("CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion INTEGER NOT NULL,"
           "cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER NOT "
           "NULL,inputContractVersion INTEGER NOT NULL);");
    for (const SourceTableSpec& table : tables) {
        c.exec("INSERT INTO tv_graph_tables VALUES('" + table.name + "','source',1,'" + table.cell + "'," +
               std::to_string(table.layer) + ",1000,0,1);");
    }
    return path;
}

// A shape of a document bound to one database row.
struct BoundShape {
    std::string table;
    std::int64_t row = 0;
    int layer = 1;
    std::string cell = "TOP";
    ShapeSyncState sync = ShapeSyncState::Synced;
};

// Display ids 1, 2, ... in the order given, 1000 nm squares in a row, each
// with one occurrence; the top Cell "TOP" (or the first shape's Cell).
inline DisplayDocument boundDocument(const std::vector<BoundShape>& shapes) {
    const std::string top = shapes.empty() ? std::string("TOP") : shapes.front().cell;
    DisplayDocument document(top);
    document.addCell(top, ShapeSyncState::Synced);
    for (const BoundShape& s : shapes) {
        if (!document.findCell(s.cell)) document.addCell(s.cell, ShapeSyncState::Synced);
    }
    std::uint64_t id = 0;
    for (const BoundShape& s : shapes) {
        ++id;
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "db";
        shape.layer = static_cast<std::uint8_t>(s.layer);
        shape.cellName = s.cell;
        shape.instancePath = s.cell;
        shape.dbRowId = s.row;
        shape.binding.layer = static_cast<std::uint8_t>(s.layer);
        shape.binding.tableName = s.table;
        shape.binding.shapeId = s.row;
        shape.binding.rowId = s.row;
        shape.occurrences.push_back({static_cast<std::int64_t>(id), s.cell, s.cell, s.layer, 0});
        shape.syncState = s.sync;
        shape.dose = 1.0;
        const std::int64_t x = static_cast<std::int64_t>(id) * 2000000;
        shape.minX = x;
        shape.maxX = x + 1000000;
        shape.maxY = 1000000;
        EXPECT_TRUE(document.addShape(shape));
        DisplayShapeGeometry geometry;
        geometry.displayId = id;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        geometry.primaryPart.outline = {{x, 0}, {x + 1000000, 0}, {x + 1000000, 1000000}, {x, 1000000}};
        geometry.parts = {geometry.primaryPart};
        geometry.updatePointStatistics();
        EXPECT_TRUE(document.setShapeGeometry(geometry));
    }
    return document;
}

}  // namespace tabtest
