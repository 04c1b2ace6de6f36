#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "GeometryStoreFixtures.h"
#include "PropertyTestSupport.h"
#include "display/ShapePropertySave.h"
#include "display/SqliteGeometryStore.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"

namespace {

using proptest::ebwExtra;
using proptest::registerTable;
using storetest::rectangleWkt;
using storetest::ShapeRow;
using storetest::StoreDatabase;

QString u(const char* text) { return QString::fromUtf8(text); }
std::string scalarText(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
}

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

ShapePropertyEdit doseEdit(sqlite3* db, const ShapeRowKey& key, double dose) {
    ShapePropertyEdit edit;
    edit.baseline = readShapeProperties(db, key, false);
    edit.dose = dose;
    return edit;
}

// A geometry edit starting from the row as read; change adjusts the edited copy.
ShapePropertyEdit geometryEdit(sqlite3* db, const ShapeRowKey& key, const std::function<void(ShapeProperties&)>& change) {
    ShapePropertyEdit edit;
    edit.baseline = readShapeProperties(db, key, true);
    edit.dose = edit.baseline.dose;
    edit.edited = edit.baseline;
    change(edit.edited);
    edit.geometryEdited = true;
    return edit;
}

// The EBW-style source database of most cases: table A with polygons 1..3, a
// point 4, an EBW line 5 of width 5000 and a circle 6; table B with polygon 1.
class SaveDatabase : public StoreDatabase {
public:
    SaveDatabase() {
        addShapeTable("A", {{1, rectangleWkt(0, 0, 1000, 1000), "Polygon", 1.0, ebwExtra(1)},
                            {2, rectangleWkt(0, 0, 2000, 2000), "Polygon", 2.0, ebwExtra(2)},
                            {3, rectangleWkt(0, 0, 3000, 3000), "Polygon", 3.0, ebwExtra(3)},
                            {4, "POINT(5 6)", "Point", 4.0, ebwExtra(4, "TOP", "1")},
                            {5, "LINESTRING(0 0,9000 0)", "PolygonLine", 5.0, ebwExtra(5, "TOP", "4", "true", 5000)},
                            {6, rectangleWkt(-100, -100, 100, 100), "Circle", 6.0, ebwExtra(6, "TOP", "7")}});
        addShapeTable("B", {{1, rectangleWkt(0, 0, 1000, 1000), "Polygon", 1.0, ebwExtra(9)}});
        exec("UPDATE A SET centerX=7,centerY=8,radius1=9 WHERE id IN (1,4);"
             "UPDATE A SET centerX=0,centerY=0,radius1=100000 WHERE id=6");
        registerTable(*this, "A", "source");
        registerTable(*this, "B", "source", "TOP", 2);
    }
    QString file() const { return qpath(path()); }
    std::string dump() { return tvtest::dumpTables(db()); }
    std::int64_t generation(const std::string& table) {
        return integer("SELECT generation FROM tv_graph_tables WHERE tableName='" + table + "'");
    }
};

struct Refusal {
    const char* name;
    // Builds the batch (after any foreign write it wants to make).
    std::function<std::vector<ShapePropertyEdit>(SaveDatabase&)> batch;
    const char* message;
    ShapeCanvasUpdate canvasUpdate = {};
};

TEST(ShapePropertySaveTest, RefusedBatchesChangeNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    auto foreignWrite = [](const std::string& set) {
        return [set](SaveDatabase& db) {
            std::vector<ShapePropertyEdit> edits{doseEdit(db.db(), {"A", 1}, 3.0), doseEdit(db.db(), {"A", 2}, 3.0)};
            db.exec("UPDATE A SET " + set + " WHERE id=2");
            return edits;
        };
    };
    auto dose = [](double value) {
        return [value](SaveDatabase& db) {
            return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"B", 1}, 7.0), doseEdit(db.db(), {"A", 1}, value)};
        };
    };
    const std::vector<Refusal> cases = {
        {"repeated row",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 1}, 3.0), doseEdit(db.db(), {"A", 1}, 4.0)};
         },
         "批量更新包含重复图形"},
        {"dose -0.1", dose(-0.1), "剂量必须在 0 到 100 之间"},
        {"dose 100.5", dose(100.5), "剂量必须在 0 到 100 之间"},
        {"dose inf", dose(inf), "剂量必须在 0 到 100 之间"},
        {"dose -inf", dose(-inf), "剂量必须在 0 到 100 之间"},
        {"dose NaN", dose(std::nan("")), "剂量必须在 0 到 100 之间"},
        {"foreign dose", foreignWrite("dose=2.5"), "图形已被其他操作修改，请重新加载属性"},
        {"foreign extra", foreignWrite("extra='{}'"), "图形已被其他操作修改，请重新加载属性"},
        {"foreign orgID", foreignWrite("orgID=12"), "图形已被其他操作修改，请重新加载属性"},
        {"foreign blob", foreignWrite("geometry=GeomFromText('POLYGON((0 0,2000 0,2000 2001,0 2000,0 0))',3857)"),
         "图形已被其他操作修改，请重新加载属性"},
        {"role changed",
         [](SaveDatabase& db) {
             auto edits = std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 1}, 3.0)};
             edits[0].baseline.catalog.role = "cut_result";
             return edits;
         },
         "图形已被其他操作修改，请重新加载属性"},
        {"row gone",
         [](SaveDatabase& db) {
             auto edits = std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 3}, 3.0)};
             db.exec("DELETE FROM A WHERE id=3");
             return edits;
         },
         "图形已不存在"},
        {"type changed in the edit",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 1}, [](ShapeProperties& e) { e.type = "PolygonLine"; })};
         },
         "此图形不支持几何编辑"},
        {"self-intersecting polygon",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"B", 1}, 9.0),
                                                   geometryEdit(db.db(), {"A", 1}, [](ShapeProperties& e) {
                                                       e.geometry.outline = {{0, 0}, {1000, 1000}, {1000, 0}, {0, 1000}};
                                                   })};
         },
         "几何无效：请检查自交、重复点或退化轮廓"},
        {"refused outline",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 1}, [](ShapeProperties& e) { e.geometry.outline.resize(2); })};
         },
         "坐标点数不足"},
        {"width on a polygon",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 1}, [](ShapeProperties& e) { e.lineWidthPm = 10; })};
         },
         "线宽无效或此图形不支持线宽编辑"},
        {"negative width",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 5}, [](ShapeProperties& e) { e.lineWidthPm = -1; })};
         },
         "线宽无效或此图形不支持线宽编辑"},
        {"width above the limit",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 5}, [](ShapeProperties& e) { e.lineWidthPm = 2147483647001; })};
         },
         "线宽无效或此图形不支持线宽编辑"},
        {"infinite angle on a circle",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 6}, [](ShapeProperties& e) { e.angle2 = std::numeric_limits<double>::infinity(); })};
         },
         "角度无效"},
        {"canvas update without text",
         [](SaveDatabase& db) { return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 1}, 3.0)}; },
         "画布更新失败，保存已撤销", [](ScopedSpatialiteDb&, QString&) { return false; }},
        {"canvas update with text",
         [](SaveDatabase& db) { return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 1}, 3.0)}; },
         "canvas gone",
         [](ScopedSpatialiteDb& c, QString& e) {
             // It sees the written row inside the transaction.
             e = scalarText(c.handle, "SELECT dose FROM A WHERE id=1") == "3.0"
                     ? "canvas gone"
                     : "row not written yet";
             return false;
         }},
    };
    for (const Refusal& c : cases) {
        SaveDatabase db;
        const std::vector<ShapePropertyEdit> edits = c.batch(db);
        const std::string before = db.dump();
        QString error;
        EXPECT_FALSE(saveShapeProperties(db.file(), edits, c.canvasUpdate, error)) << c.name;
        EXPECT_EQ(error, u(c.message)) << c.name;
        EXPECT_EQ(db.dump(), before) << c.name;
    }
}
}  // namespace
