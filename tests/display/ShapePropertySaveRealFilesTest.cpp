// The property save on databases the GDS import published from real files,
// as the GDS-layout end to end runs it on the staged fixture: the sidecar's
// shapes resolve to their rows only when they stand for one placed row;
// issue_568_au's one box, placed once through a rotated placement, takes a
// whole dose into its row and the sidecar; t11's two boxes, each placed 303
// times through magnified references and arrays, are never written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PropertyTestSupport.h"
#include "RealGdsWorkspace.h"
#include "display/ShapePropertySave.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"

namespace {

using proptest::doseEdit;

QString u(const char* text) { return QString::fromUtf8(text); }
QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

TEST(ShapePropertySaveRealFiles, TheShapePlacedOnceTakesAWholeDose) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::RealGdsWorkspace workspace;
    const auto gds = workspace.publish("issue_568_au.gds");
    ASSERT_TRUE(gds.has_value());
    const std::string table = gds->layers.at(1);
    const SidecarProjection projection = loadSidecarProjection(gds->database.string(), {});
    ASSERT_TRUE(projection.ok) << projection.message;
    tvtest::SqliteTestConnection db(gds->database);

    ASSERT_EQ(projection.document.shapes().size(), 1u);
    ShapeRowKey key;
    QString error;
    ASSERT_TRUE(resolveShapeDatabaseRow(db.get(), projection.document.shapes().front(), key, error))
        << error.toStdString();
    EXPECT_EQ(key.tableName, table);
    const std::string row = std::to_string(key.rowId);
    const std::string shapeId = db.text(
        "SELECT DISTINCT s.shapeId FROM GDSShapeSources g JOIN source_map s ON s.sourceCellName = "
        "g.sourceCellName AND s.sourceLayer = g.sourceLayer AND s.sourceShapeOrdinal = g.sourceShapeOrdinal AND "
        "s.sourceInstancePath = g.instancePath WHERE g.tableName = '" +
        table + "' AND g.rowId = " + row + ";");
    ASSERT_FALSE(shapeId.empty());
    const std::int64_t generation =
        db.integer("SELECT generation FROM tv_graph_tables WHERE tableName = '" + table + "';");

    const std::string before = tvtest::dumpTables(db.get());
    EXPECT_FALSE(saveShapeProperties(qpath(gds->database), {doseEdit(db.get(), key, 12.5)}, {}, error));
    EXPECT_EQ(error, u("GDS 持久图形的剂量必须为整数"));
    EXPECT_EQ(tvtest::dumpTables(db.get()), before);

    ASSERT_TRUE(saveShapeProperties(qpath(gds->database), {doseEdit(db.get(), key, 12.0)}, {}, error))
        << error.toStdString();
    EXPECT_EQ(db.text("SELECT dose FROM " + table + " WHERE id = " + row + ";"), "12.0");
    EXPECT_EQ(db.text("SELECT dose FROM shape_attrs WHERE shapeId = " + shapeId + ";"), "12.0");
    EXPECT_EQ(db.integer("SELECT generation FROM tv_graph_tables WHERE tableName = '" + table + "';"), generation + 1);
    // The read after the save sees the new dose, and the file stays readable
    // by the sidecar road.
    EXPECT_EQ(readShapeProperties(db.get(), key, false).dose, 12.0);
    EXPECT_TRUE(loadSidecarProjection(gds->database.string(), {}).ok);
}

TEST(ShapePropertySaveRealFiles, ShapesPlacedManyTimesAreNeverWrittenBack) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::RealGdsWorkspace workspace;
    const auto gds = workspace.publish("t11.gds");
    ASSERT_TRUE(gds.has_value());
    const SidecarProjection projection = loadSidecarProjection(gds->database.string(), {});
    ASSERT_TRUE(projection.ok) << projection.message;
    tvtest::SqliteTestConnection db(gds->database);

    ASSERT_EQ(projection.document.shapes().size(), 2u);
    for (const DisplayShapeId& shape : projection.document.shapes()) {
        ShapeRowKey key;
        QString error;
        EXPECT_FALSE(resolveShapeDatabaseRow(db.get(), shape, key, error));
        EXPECT_EQ(error, u("此图形没有唯一的数据库身份"));
    }

    const std::string before = tvtest::dumpTables(db.get());
    const std::vector<std::vector<ShapePropertyEdit>> batches = {
        {doseEdit(db.get(), {gds->layers.at(1), 1}, 3.0)},
        {doseEdit(db.get(), {gds->layers.at(1), 5}, 3.0), doseEdit(db.get(), {gds->layers.at(2), 7}, 4.0)},
    };
    for (const std::vector<ShapePropertyEdit>& batch : batches) {
        QString error;
        EXPECT_FALSE(saveShapeProperties(qpath(gds->database), batch, {}, error));
        EXPECT_EQ(error, u("此 GDS 图形有共享实例映射，暂不支持批量回写"));
        EXPECT_EQ(tvtest::dumpTables(db.get()), before);
    }
}

}  // namespace
