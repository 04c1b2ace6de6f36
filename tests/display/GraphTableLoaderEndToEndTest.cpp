// The loader over databases the way their writers make them: the graph
// database of a GDS import, a cut result of the cut-result writer with centre
// lines, and an EBW-imported source database.
#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "GeometryStoreFixtures.h"
#include "cutting/SmallShapeTables.h"
#include "cutting/StandardCutResultWriter.h"
#include "db/TvDBUtils.h"
#include "display/GraphTableLoader.h"
#include "sidecar/SidecarFixture.h"

namespace {

const std::string kUnreadable = "标准图形表包含无法读取的几何或身份。";

// Corners run from (x0, y0) along the x axis and round, without repeating the first one. Code that
// needs a closed ring, such as polygonWkb, adds the closing point itself.
std::vector<ShapePoint> rectangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Cell name, layer and unit must repeat what the writer stored in the catalog, because the loader
// refuses a request that differs from the catalog row. Kind 0 asks for a source table, kind 1 for
// a cut result.
GraphTableLoadRequest tableRequest(const std::filesystem::path& path, const std::string& table, int layer,
                                   int kind = 0) {
    GraphTableLoadRequest request;
    request.databasePath = path.string();
    request.tableName = table;
    request.cellName = "TOP";
    request.layer = layer;
    request.coordinateUnitPm = 1000;
    request.tableKind = kind;
    return request;
}

// One GDS source row and the stored row of a shape, read independently of
// the store.
struct StoredRow {
    double dose = 0.0;
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    std::string topCellName;
    std::int64_t sourceLayer = -1;
};

// The inner join drops a shape that has no row in GDSShapeSources. Such a shape then makes the map
// smaller than the loaded document, which the caller's count comparison reports.
std::map<std::int64_t, StoredRow> storedRows(tvtest::SqliteTestConnection& db, const std::string& table) {
    std::map<std::int64_t, StoredRow> rows;
    sqlite3_stmt* s = nullptr;
    const std::string sql =
        "SELECT t.id, t.dose, ST_MinX(ST_Envelope(t.geometry)), ST_MinY(ST_Envelope(t.geometry)), "
        "ST_MaxX(ST_Envelope(t.geometry)), ST_MaxY(ST_Envelope(t.geometry)), g.topCellName, g.sourceLayer FROM " +
        table + " t JOIN GDSShapeSources g ON g.tableName = '" + table + "' AND g.rowId = t.id;";
    // An ASSERT cannot be used in a function that returns a value. If the prepare fails, s stays
    // null, the step does not return a row and the map comes back empty, so the caller's count
    // check fails too.
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
        StoredRow row;
        row.dose = sqlite3_column_double(s, 1);
        // The envelope functions return floating-point numbers and sqlite3_column_int64 cuts off
        // fractions. Nothing is lost here because the layouts use whole coordinates.
        row.minX = sqlite3_column_int64(s, 2);
        row.minY = sqlite3_column_int64(s, 3);
        row.maxX = sqlite3_column_int64(s, 4);
        row.maxY = sqlite3_column_int64(s, 5);
        row.topCellName = reinterpret_cast<const char*>(sqlite3_column_text(s, 6));
        row.sourceLayer = sqlite3_column_int64(s, 7);
        rows[sqlite3_column_int64(s, 0)] = row;
    }
    sqlite3_finalize(s);
    return rows;
}

TEST(GraphTableLoaderEndToEnd, EveryLayerOfAFlatGdsImportLoads) {
    tvtest::GraphLayout layout;
    tvtest::GraphCell top;
    top.name = "TOP";
    // Layers 1 to 3 get four rectangles each, all different in place, height and dose, so mixed-up
    // rows show. For i = 4: layer 2, x from 12,000,000 to 14,000,000, height 1,004,000, dose 2.0.
    // Doses in steps of a quarter are exact in binary and can be compared with EXPECT_EQ.
    for (std::int64_t i = 0; i < 12; ++i) {
        const auto layer = static_cast<std::int32_t>(1 + i % 3);
        top.polygons.push_back({layer, 0, rectangle(i * 3'000'000, 0, i * 3'000'000 + 2'000'000, 1'000'000 + i * 1000),
                                1.0 + static_cast<double>(i) / 4});
    }
    // A triangle does not fill its bounding box, so on layer 2 an outline taken from the box
    // instead of the geometry would fail the area check.
    top.polygons.push_back({2, 0, {{0, 5'000'000}, {4'000'000, 5'000'000}, {2'000'000, 8'000'000}}, 3.0});
    layout.cells = {top};
    tvtest::TempDir dir;
    const auto path = dir / "chip.db";
    tvtest::writeGraphDatabase(path, layout);
    tvtest::SqliteTestConnection oracle(path);

    std::map<std::pair<std::string, std::int64_t>, std::vector<ShapePoint>> rings;
    // The fixture's own expansion of the layout is the reference for the outlines. The key
    // includes the table because a row id identifies a shape only within its table.
    for (const tvtest::GraphOccurrence& o : tvtest::expandOccurrences(layout)) rings[{o.tableName, o.rowId}] = o.ring;
    for (int layer = 1; layer <= 3; ++layer) {
        const std::string table = "chip_Layer_" + std::to_string(layer);
        const GraphTableLoadResult result = loadGeometryStoreDocument(tableRequest(path, table, layer));
        ASSERT_TRUE(result.ok) << table << ": " << result.message;
        EXPECT_EQ(result.tableKind, 0);
        EXPECT_EQ(result.generation, 0);
        EXPECT_EQ(result.schemaVersion, 1);
        const std::map<std::int64_t, StoredRow> rows = storedRows(oracle, table);
        // Has to hold before the loop: together with rows.at(), which throws for an unknown id, it
        // ties the loaded shapes to the stored rows.
        ASSERT_EQ(result.shapeCount, static_cast<std::int64_t>(rows.size())) << table;
        for (const DisplayShapeId& shape : result.document.shapes()) {
            const std::string where = table + " row " + std::to_string(shape.dbRowId);
            const StoredRow& row = rows.at(shape.dbRowId);
            EXPECT_EQ(shape.source, "db") << where;
            EXPECT_EQ(shape.layer, layer) << where;
            EXPECT_EQ(shape.datatype, 0) << where;
            EXPECT_EQ(shape.cellName, "TOP") << where;
            EXPECT_EQ(shape.instancePath, "TOP") << where;
            EXPECT_EQ(shape.syncState, ShapeSyncState::Synced) << where;
            EXPECT_EQ(shape.binding.rowId, shape.dbRowId) << where;
            EXPECT_EQ(shape.binding.shapeId, shape.dbRowId) << where;
            EXPECT_EQ(shape.binding.layer, layer) << where;
            // The display layer comes from the request, while the source layer is compared with
            // what the import stored in GDSShapeSources.
            EXPECT_EQ(shape.binding.sourceLayer, row.sourceLayer) << where;
            EXPECT_EQ(shape.binding.sourceDataType, 0) << where;
            EXPECT_EQ(shape.binding.topCellName, row.topCellName) << where;
            EXPECT_EQ(shape.binding.sourceCellName, "TOP") << where;
            EXPECT_EQ(shape.binding.instancePath, "TOP") << where;
            EXPECT_EQ(shape.binding.tableName, table) << where;
            EXPECT_EQ((std::vector<std::int64_t>{shape.minX, shape.minY, shape.maxX, shape.maxY}),
                      (std::vector<std::int64_t>{row.minX, row.minY, row.maxX, row.maxY}))
                << where;
            EXPECT_EQ(shape.dose, row.dose) << where;
            ASSERT_EQ(shape.occurrences.size(), 1u) << where;
            EXPECT_EQ(shape.occurrences[0].sourceShapeOrdinal, shape.dbRowId) << where;
            const DisplayShapeGeometry geometry = *result.document.findShapeGeometry(shape.displayId);
            // A polygon is shape type 2 with a part of kind 3. The lines further down in this file
            // have shape type 1 and kind 2.
            EXPECT_EQ(geometry.shapeType, 2) << where;
            EXPECT_EQ(geometry.primaryPart.kind, 3) << where;
            // Compares areas and not point lists, so a ring that starts at another corner or runs
            // the other way still matches.
            EXPECT_TRUE(storetest::sameArea(geometry.primaryPart.outline, rings.at({table, shape.dbRowId}))) << where;
        }
    }

    // A placed sub-cell's shapes (an array of two) and a datatype-1 shape are
    // rows of the top cell too: each loads, bound to its own GDS source.
    tvtest::GraphLayout placed = tvtest::hierarchyLayout();
    // A copy, so the datatype change leaves the flat layout as it was. Polygon 3 lies on layer 1
    // because 1 + 3 % 3 = 1.
    tvtest::GraphLayout datatype = layout;
    datatype.cells[0].polygons[3].datatype = 1;  // on layer 1
    for (const auto& [name, variant] : {std::pair{"placed sub-cell", placed}, std::pair{"datatype 1", datatype}}) {
        SCOPED_TRACE(name);
        // The files are called dt.db and placed.db, yet the table in both is chip_Layer_1: the
        // table name does not follow the file name.
        const auto file = dir / (std::string(name == std::string("datatype 1") ? "dt" : "placed") + ".db");
        tvtest::writeGraphDatabase(file, variant);
        std::map<std::int64_t, tvtest::GraphOccurrence> sources;
        for (const tvtest::GraphOccurrence& o : tvtest::expandOccurrences(variant)) {
            // Only the layer 1 table is loaded below, so occurrences of other tables must stay out
            // or the count comparison would fail.
            if (o.tableName == "chip_Layer_1") sources[o.rowId] = o;
        }
        const GraphTableLoadResult result = loadGeometryStoreDocument(tableRequest(file, "chip_Layer_1", 1));
        ASSERT_TRUE(result.ok) << result.message;
        ASSERT_EQ(result.shapeCount, static_cast<std::int64_t>(sources.size()));
        for (const DisplayShapeId& shape : result.document.shapes()) {
            const tvtest::GraphOccurrence& source = sources.at(shape.dbRowId);
            EXPECT_EQ(shape.cellName, "TOP");
            // The shape is shown on datatype 0 even if its source has datatype 1. The source's own
            // value is kept in the binding, which is compared a few lines below.
            EXPECT_EQ(shape.datatype, 0);
            EXPECT_EQ(shape.binding.topCellName, "TOP");
            EXPECT_EQ(shape.binding.sourceCellName, source.sourceCellName);
            EXPECT_EQ(shape.binding.instancePath, source.instancePath);
            EXPECT_EQ(shape.binding.sourceDataType, source.datatype);
            EXPECT_TRUE(storetest::sameArea(result.document.findShapeGeometry(shape.displayId)->primaryPart.outline,
                                            source.ring))
                << "row " << shape.dbRowId;
        }
    }
}

// Builds the WKB of a polygon with one ring: the byte order mark 1 for little-endian, type 3, ring
// count 1, point count, then x and y of each point as doubles. A rectangle gives 5 points and 1 +
// 4 + 4 + 4 + 5 * 16 = 93 bytes.
std::string polygonWkb(const std::vector<ShapePoint>& ring) {
    std::string bytes;
    const auto u32 = [&bytes](std::uint32_t v) {
        // Shifting puts the lowest byte first whatever the byte order of the machine, as the mark
        // 1 promises.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto f64 = [&bytes](double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
    };
    bytes.push_back(1);
    u32(3);
    u32(1);
    // One more than the corners because WKB repeats the first point at the end. The ring must not
    // be empty, since front() is used for that point.
    u32(static_cast<std::uint32_t>(ring.size() + 1));
    for (const ShapePoint& p : ring) f64(static_cast<double>(p.x)), f64(static_cast<double>(p.y));
    f64(static_cast<double>(ring.front().x));
    f64(static_cast<double>(ring.front().y));
    return bytes;
}

TEST(GraphTableLoaderEndToEnd, AWrittenCutResultWithCentreLinesLoads) {
    tvtest::TempDir dir;
    StandardCutResultRequest write;
    write.targetPath = (dir / "chip_Layer_1_cut_result.db").string();
    write.sourceDatabasePath = (dir / "chip.db").string();
    write.tableName = "chip_Layer_1";
    write.cellName = "TOP";
    write.layer = 1;
    write.coordinateUnitPm = 1000;
    write.smallShapeThresholdPm = 100;
    for (std::int64_t id = 1; id <= 6; ++id) {
        StandardCutResultShapeRecord record;
        // Row ids 2 to 12 belong to orgIDs 1 to 6, so a loader that confuses the two columns fails
        // the check dbRowId / 2.
        record.id = id * 2;
        // Every other fragment is thinner than the threshold.
        const std::int64_t width = id % 2 == 0 ? 40 + id : 5000;
        // The narrow side lies along x: for id 2 the fragment runs from 20,000 to 20,042 and is
        // 3,000 high.
        record.geometry = polygonWkb(rectangle(id * 10'000, 0, id * 10'000 + width, 3000));
        record.dose = 1.0 + static_cast<double>(id);
        record.orgID = id;
        write.records.push_back(record);
    }
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(write);
    ASSERT_EQ(written.code, 0) << written.message;

    std::map<std::int64_t, std::int64_t> widths;
    {
        ScopedSpatialiteDb reader;
        ASSERT_TRUE(reader.open(write.targetPath, SQLITE_OPEN_READONLY));
        std::uint64_t displayWidth = 0;
        std::string error;
        // Reads the widths straight from the file as the reference for the loaded lines. Three are
        // expected, for the thin fragments with row ids 4, 8 and 12. The block closes this
        // connection before the loader opens the file.
        ASSERT_TRUE(readLineWidthMetadata(reader.handle, "chip_Layer_1", widths, displayWidth, error)) << error;
        ASSERT_EQ(widths.size(), 3u);
    }

    const GraphTableLoadResult result =
        loadGeometryStoreDocument(tableRequest(write.targetPath, "chip_Layer_1", 1, 1));
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.schemaVersion, 3);
    EXPECT_EQ(result.shapeCount, 6);
    for (const DisplayShapeId& shape : result.document.shapes()) {
        const std::string where = "row " + std::to_string(shape.dbRowId);
        EXPECT_EQ(shape.source, "cut_result") << where;
        // A version 3 cut result has neither an extra nor a groupID column, so the loader fills in
        // an empty text and -1.
        EXPECT_EQ(shape.extra, "") << where;
        EXPECT_EQ(shape.groupID, -1) << where;
        EXPECT_EQ(shape.orgID, shape.dbRowId / 2) << where;
        EXPECT_EQ(shape.binding.tableName, "chip_Layer_1") << where;
        const DisplayGeometryPart part = result.document.findShapeGeometry(shape.displayId)->primaryPart;
        // A row with a recorded width was stored as its centre line and must load as a line of
        // that width. The others stay polygons, with width 0.
        const auto width = widths.find(shape.dbRowId);
        EXPECT_EQ(part.kind, width == widths.end() ? 3 : 2) << where;
        EXPECT_EQ(part.lineWidth, width == widths.end() ? 0 : width->second) << where;
    }
    // A fresh connection sees only what was written to the file, so a view left there by the load
    // would be counted.
    tvtest::SqliteTestConnection file(write.targetPath, SQLITE_OPEN_READONLY);
    EXPECT_EQ(file.integer("SELECT count(*) FROM sqlite_schema WHERE name = 'tv_standard_cut_result_read';"), 0)
        << "the projection lives on the loader's connection only";
}

TEST(GraphTableLoaderEndToEnd, EbwLinesCarryTheWidthOfTheirExtraJson) {
    const auto extra = [](const std::string& members) {
        return R"({"ebw":{"cellHandle":3,"curveTolerancePm":1000.0,"handle":17,"instancePath":"TOP\u0027s",)" + members +
               R"("part":0,"sourceEntityTable":"EBWEntitySources","transform":[1.0,0.0,0.0,1.0,0.0,0.0]}})";
    };
    storetest::StoreDatabase db;
    // Row 1 is an exposed line with a width, row 2 a polygon, row 3 a line without the exposure
    // members and row 4 an exposed line of width 0. Only row 1 may end up with a width above 0.
    db.addShapeTable("EBW_17_Layer_3",
                     {storetest::ShapeRow(1, "LINESTRING(0 0, 10000 0, 10000 5000)", "PolygonLine", 100.0,
                                          extra(R"("lineExposure":true,"lineWidthPm":2500,)")),
                      storetest::ShapeRow(2, storetest::rectangleWkt(0, 10000, 5000, 12000), "Polygon", 100.0,
                                          extra("")),
                      storetest::ShapeRow(3, "LINESTRING(0 20000, 9000 20000)", "PolygonLine", 50.0, extra("")),
                      storetest::ShapeRow(4, "LINESTRING(0 30000, 9000 30000)", "PolygonLine", 50.0,
                                          extra(R"("lineExposure":true,"lineWidthPm":0,)"))});
    // This catalog has no exposure columns. A source table loads without them, whereas a cut
    // result is refused.
    db.exec("CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY, role TEXT NOT NULL, schemaVersion INTEGER NOT "
            "NULL, cellName TEXT NOT NULL, layer INTEGER NOT NULL, coordinateUnitPm INTEGER NOT NULL, generation "
            "INTEGER NOT NULL, inputContractVersion INTEGER NOT NULL);"
            "INSERT INTO tv_graph_tables VALUES('EBW_17_Layer_3', 'source', 1, 'TOP', 3, 1000, 0, 1);");
    const GraphTableLoadResult result = loadGeometryStoreDocument(tableRequest(db.path(), "EBW_17_Layer_3", 3));
    ASSERT_TRUE(result.ok) << result.message;
    const std::int64_t widths[] = {2500, 0, 0, 0};
    const std::int32_t kinds[] = {2, 3, 2, 2};
    // Display ids are given in row order from 1, so here they equal the row ids, and id - 1 is the
    // index into the expected values.
    for (std::uint64_t id = 1; id <= 4; ++id) {
        const DisplayShapeGeometry geometry = *result.document.findShapeGeometry(id);
        EXPECT_EQ(geometry.primaryPart.kind, kinds[id - 1]) << id;
        EXPECT_EQ(geometry.primaryPart.lineWidth, widths[id - 1]) << id;
        EXPECT_EQ(geometry.shapeType, id == 2 ? 2 : 1) << id;
    }
    EXPECT_EQ(result.document.findShape(3)->dose, 50.0);
}

}  // namespace
