/*
 * Runs the batch save of shape properties against temporary SpatiaLite databases and checks which
 * edits it refuses, with which text, what a good save writes and how it shares the file with other
 * connections. Most cases read rows into edits as their baseline, change the edited copy or write
 * to the row behind its back, call the save with the file's path, and look at the result through a
 * connection of their own. For refusals the tables are dumped before and after, so a partly
 * applied batch would show. Later cases cover the doses mirrored into the sidecar tables and the
 * check that predicts the mirror's refusals, the last one with two threads held at chosen
 * statements.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "GeometryStoreFixtures.h"
#include "PropertyTestSupport.h"
#include "display/ShapePropertySave.h"
#include "display/SqliteGeometryStore.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SqliteAuthorizerFault.h"

namespace {

using proptest::doseEdit;
using proptest::ebwExtra;
using proptest::registerTable;
using storetest::rectangleWkt;
using storetest::ShapeRow;
using storetest::StoreDatabase;

// Decodes the literal as UTF-8, so the expected Chinese messages compare equal to the save's text
// whatever the locale.
QString u(const char* text) { return QString::fromUtf8(text); }
// Takes a raw handle so that a canvas update can look through the save's own connection. A failed
// prepare, an empty result and a NULL value all come back as an empty string.
std::string scalarText(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    // The order of the tests matters: nothing is stepped unless it was prepared, and no
    // std::string is assigned from the null pointer that SQLite returns for NULL.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        // The characters belong to the statement, so they are copied before it is finalized.
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    // Reached on failure too; finalizing the null statement that a failed prepare leaves is a
    // harmless no-op.
    sqlite3_finalize(statement);
    return text;
}

// The save takes a QString path and opens the file itself, whereas the fixtures hand out
// filesystem paths.
QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// A geometry edit starting from the row as read; change adjusts the edited copy.
ShapePropertyEdit geometryEdit(sqlite3* db, const ShapeRowKey& key, const std::function<void(ShapeProperties&)>& change) {
    ShapePropertyEdit edit;
    edit.baseline = readShapeProperties(db, key, true);
    // Starts at the stored dose, so a plain geometry edit writes the same dose back. A case that
    // wants both changes sets dose afterwards, as the commit case does with 4.5.
    edit.dose = edit.baseline.dose;
    // Baseline and edited are separate copies: the first stays what the row held when it was read,
    // the second is what it should become.
    edit.edited = edit.baseline;
    change(edit.edited);
    // Set even if change does nothing, so a case can submit an unchanged shape and still be
    // treated as editing geometry.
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
        // The point gets the centre 7,8 although it lies at 5,6, and a radius of 9. A geometry
        // save that moves the centre to the new coordinates but leaves the radius can then be told
        // from one that touches neither.
        exec("UPDATE A SET centerX=7,centerY=8,radius1=9 WHERE id IN (1,4);"
             "UPDATE A SET centerX=0,centerY=0,radius1=100000 WHERE id=6");
        // The catalog rows made here carry the generation counters. Both start at 0, so after one
        // save an edited table stands at 1 and an unedited one still at 0.
        registerTable(*this, "A", "source");
        registerTable(*this, "B", "source", "TOP", 2);
    }
    QString file() const { return qpath(path()); }
    std::string dump() { return tvtest::dumpTables(db()); }
    // A save raises this by one for a table it writes, however many rows of that table are in the
    // batch.
    std::int64_t generation(const std::string& table) {
        return integer("SELECT generation FROM tv_graph_tables WHERE tableName='" + table + "'");
    }
};

// One batch the save must turn down. The builder gets a fresh database, and the message is
// compared in full, so a refusal for another reason fails the case.
struct Refusal {
    const char* name;
    // Builds the batch (after any foreign write it wants to make).
    std::function<std::vector<ShapePropertyEdit>(SaveDatabase&)> batch;
    const char* message;
    // Left empty by most cases, which then save without a canvas step.
    ShapeCanvasUpdate canvasUpdate = {};
};

// Each case runs on its own database, so the damage one builder does cannot reach the next. A
// refused save must return false, give the exact text and leave the table dump as it was.
TEST(ShapePropertySaveTest, RefusedBatchesChangeNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    // Reads both edits first and alters row 2 afterwards, so the second baseline is out of date
    // while the first still holds. The edit of row 1 is good in itself and must not be kept when
    // row 2 is refused.
    auto foreignWrite = [](const std::string& set) {
        return [set](SaveDatabase& db) {
            std::vector<ShapePropertyEdit> edits{doseEdit(db.db(), {"A", 1}, 3.0), doseEdit(db.db(), {"A", 2}, 3.0)};
            db.exec("UPDATE A SET " + set + " WHERE id=2");
            return edits;
        };
    };
    // Puts a good edit of B in front of the tested value, so the refusal has something to hold
    // back. NaN is worth its own case because it compares false with both bounds: a check looking
    // just for values below 0 or above 100 would let it through.
    auto dose = [](double value) {
        return [value](SaveDatabase& db) {
            return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"B", 1}, 7.0), doseEdit(db.db(), {"A", 1}, value)};
        };
    };
    const std::vector<Refusal> cases = {
        {"repeated row",
         [](SaveDatabase& db) {
             // The doses differ, so it is the table and row id alone that make these two edits a
             // repeat.
             return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 1}, 3.0), doseEdit(db.db(), {"A", 1}, 4.0)};
         },
         "批量更新包含重复图形"},
        // Each batch fails at its first refused edit, in the batch's order.
        {"repeated row after a refused dose",
         [](SaveDatabase& db) {
             // The dose of -1.0 comes second and the repeat of A 1 third, so the range message is
             // the one expected.
             return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 1}, 3.0), doseEdit(db.db(), {"B", 1}, -1.0),
                                                   doseEdit(db.db(), {"A", 1}, 4.0)};
         },
         "剂量必须在 0 到 100 之间"},
        {"refused dose after a repeated row",
         [](SaveDatabase& db) {
             // The reverse order: the repeat of A 2 comes third, ahead of the dose of -1.0 in
             // fourth place, so the repeat is reported.
             return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 2}, 3.0), doseEdit(db.db(), {"B", 1}, 4.0),
                                                   doseEdit(db.db(), {"A", 2}, 5.0), doseEdit(db.db(), {"A", 1}, -1.0)};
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
             // Alters the baseline in place of the catalog. To the save this looks the same as a
             // role that changed after the row was read.
             edits[0].baseline.catalog.role = "cut_result";
             return edits;
         },
         "图形已被其他操作修改，请重新加载属性"},
        {"row gone",
         [](SaveDatabase& db) {
             auto edits = std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 3}, 3.0)};
             // The row has to exist while doseEdit reads it, so it is deleted afterwards. A
             // missing row gets its own message, not the one for a changed row.
             db.exec("DELETE FROM A WHERE id=3");
             return edits;
         },
         "图形已不存在"},
        {"type changed in the edit",
         [](SaveDatabase& db) {
             // The baseline still says Polygon; the edited copy alone claims to be a line, so a
             // geometry edit cannot turn one kind of shape into another.
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 1}, [](ShapeProperties& e) { e.type = "PolygonLine"; })};
         },
         "此图形不支持几何编辑"},
        {"self-intersecting polygon",
         [](SaveDatabase& db) {
             return std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"B", 1}, 9.0),
                                                   geometryEdit(db.db(), {"A", 1}, [](ShapeProperties& e) {
                                                       // The first side runs from 0,0 to 1000,1000 and the
                                                       // third from 1000,0 to 0,1000, so they cross at
                                                       // 500,500. The point count is fine, which leaves
                                                       // validity as the reason to refuse. The good dose
                                                       // for B ahead of it must not be kept.
                                                       e.geometry.outline = {{0, 0}, {1000, 1000}, {1000, 0}, {0, 1000}};
                                                   })};
         },
         "几何无效：请检查自交、重复点或退化轮廓"},
        {"refused outline",
         [](SaveDatabase& db) {
             // Two points are too few for a polygon. This is refused by the count, with a
             // different text from the crossing outline above.
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 1}, [](ShapeProperties& e) { e.geometry.outline.resize(2); })};
         },
         "坐标点数不足"},
        {"width on a polygon",
         [](SaveDatabase& db) {
             // A width of 10 is not out of range; it is refused because the row is a polygon.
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
             // This is 2147483647 * 1000 + 1. It fits a 64-bit integer, so the refusal comes from
             // a limit on the width and not from an overflow.
             return std::vector<ShapePropertyEdit>{
                 geometryEdit(db.db(), {"A", 5}, [](ShapeProperties& e) { e.lineWidthPm = 2147483647001; })};
         },
         "线宽无效或此图形不支持线宽编辑"},
        {"infinite angle on a circle",
         [](SaveDatabase& db) {
             // Tried on the circle because a geometry save of a polygon clears its parameter
             // columns, as the commit case below shows.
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
             // Returning false vetoes the save after the dose was written, so the unchanged dump
             // shows that the write was rolled back. The text set here replaces the default
             // message of the case before.
             return false;
         }},
    };
    for (const Refusal& c : cases) {
        SaveDatabase db;
        const std::vector<ShapePropertyEdit> edits = c.batch(db);
        // Taken after the builder ran, because some builders write to the table themselves. Dumped
        // earlier, their own write would look like a change made by the save.
        const std::string before = db.dump();
        QString error;
        EXPECT_FALSE(saveShapeProperties(db.file(), edits, c.canvasUpdate, error)) << c.name;
        EXPECT_EQ(error, u(c.message)) << c.name;
        EXPECT_EQ(db.dump(), before) << c.name;
    }
}
}  // namespace

namespace {

// Both calls use a path where no file exists. The empty batch is answered with its own message, so
// it is turned down before the file is tried; a batch with one edit gets as far as failing to open
// it.
TEST(ShapePropertySaveTest, EmptyBatchOrMissingFileOpensNothing) {
    tvtest::TempDir dir;
    const auto path = dir.path() / "none.db";
    QString error;
    EXPECT_FALSE(saveShapeProperties(qpath(path), {}, {}, error));
    EXPECT_EQ(error, u("没有待保存的图形"));
    // Filled in by hand, since there is no database to read a baseline from.
    ShapePropertyEdit edit;
    edit.baseline.tableName = "A";
    edit.baseline.rowId = 1;
    EXPECT_FALSE(saveShapeProperties(qpath(path), {edit}, {}, error));
    EXPECT_EQ(error, u("无法写入图形数据库"));
    // SQLite creates a missing file when it is opened with default flags, so the save must open it
    // in a way that does not.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// One batch mixes both tables, plain doses and geometry edits. The doses 0.0 and 100.0 are the
// ends of the allowed range and must be accepted.
TEST(ShapePropertySaveTest, CommitsDosesParametersAndOneGenerationPerTable) {
    SaveDatabase db;
    std::vector<ShapePropertyEdit> edits = {
        doseEdit(db.db(), {"A", 1}, 0.0), doseEdit(db.db(), {"B", 1}, 100.0), doseEdit(db.db(), {"A", 2}, 12.5),
        geometryEdit(db.db(), {"A", 4}, [](ShapeProperties& e) { e.geometry.outline = {{-3, 40}}; }),
        geometryEdit(db.db(), {"A", 3}, [](ShapeProperties& e) {
            // The centre and the angle are set on a polygon on purpose: the save has to drop them,
            // and the six NULL columns checked below show that it does.
            e.geometry.outline = {{0, 0}, {500, 0}, {0, 500}};
            e.centerX = 1;
            e.angle1 = 2.0;
        })};
    // Index 3 is the point, whose edit had taken over the stored 4.0. With this line one edit
    // changes dose and geometry together.
    edits[3].dose = 4.5;
    bool called = false;
    QString error;
    ASSERT_TRUE(saveShapeProperties(db.file(), edits,
                                    [&called](ScopedSpatialiteDb& c, QString&) {
                                        // Records that the canvas update was called with an open
                                        // connection; returning true then lets the save commit.
                                        called = c.handle != nullptr;
                                        return true;
                                    },
                                    error))
        << error.toStdString();
    EXPECT_TRUE(called);
    // The inner query sorts by id so that the doses join in row order. Row 3 had a geometry edit
    // alone and keeps 3.0; rows 5 and 6 were not in the batch.
    EXPECT_EQ(db.text("SELECT group_concat(dose,',') FROM (SELECT dose FROM A ORDER BY id)"), "0.0,12.5,3.0,4.5,5.0,6.0");
    EXPECT_EQ(db.text("SELECT dose FROM B"), "100.0");
    // Four rows of A were saved, yet its generation moved once.
    EXPECT_EQ(db.generation("A"), 1);
    EXPECT_EQ(db.generation("B"), 1);
    // The point keeps its coordinates also as its centre; the polygon loses
    // every parameter column.
    EXPECT_EQ(db.text("SELECT quote(centerX)||' '||quote(centerY)||' '||quote(radius1)||' '||AsText(geometry) "
                      "FROM A WHERE id=4"),
              "-3 40 9 POINT(-3 40)");
    EXPECT_EQ(db.text("SELECT quote(centerX)||quote(centerY)||quote(radius1)||quote(radius2)||quote(angle1)||"
                      "quote(angle2) FROM A WHERE id=3"),
              "NULLNULLNULLNULLNULLNULL");
    // The triangle has legs of 500, so its area is 500 * 500 / 2 = 125000. The 3000 square it
    // replaces would give 9000000.
    EXPECT_EQ(db.integer("SELECT ST_Area(geometry) FROM A WHERE id=3"), 125000);
    EXPECT_EQ(db.integer("SELECT ST_Srid(geometry) FROM A WHERE id=3"), 3857);
}

// The width lives inside the JSON of the extra column, so changing it from 5000 to 7000 means
// rewriting that text without disturbing the other values.
TEST(ShapePropertySaveTest, WidthChangeRewritesOnlyTheWidthKey) {
    SaveDatabase db;
    const std::string before = db.text("SELECT extra FROM A WHERE id=5");
    QString error;
    ASSERT_TRUE(saveShapeProperties(
        db.file(), {geometryEdit(db.db(), {"A", 5}, [](ShapeProperties& e) { e.lineWidthPm = 7000; })}, {}, error))
        << error.toStdString();
    const std::string after = db.text("SELECT extra FROM A WHERE id=5");
    // Compact, keys ascending, every other value as it was.
    EXPECT_EQ(before, ebwExtra(5, "TOP", "4", "true", 5000));
    // Compared as text, because comparing parsed JSON would miss a changed key order or added
    // spaces. The name also has to stay plain UTF-8 and not turn into an escape.
    EXPECT_EQ(after,
              "{\"ebw\":{\"handle\":5,\"instancePath\":\"TOP\",\"lineExposure\":true,\"lineWidthPm\":7000,"
              "\"original\":{\"EntityType\":4,\"Name\":\"中\"},\"part\":0}}");
    // Reads the rewritten text back through the usual reader, which must still find the width and
    // still allow it to be edited.
    const ShapeProperties reread = readShapeProperties(db.db(), {"A", 5}, true);
    EXPECT_EQ(reread.lineWidthPm, 7000);
    EXPECT_TRUE(reread.lineWidthEditable);
}

// A save that finds the file locked must report SQLite's own text and leave the dose alone.
TEST(ShapePropertySaveTest, AnotherWriterFailsTheSaveAtOnce) {
    SaveDatabase db;
    const auto edits = std::vector<ShapePropertyEdit>{doseEdit(db.db(), {"A", 1}, 3.0)};
    tvtest::SqliteTestConnection other(db.path());
    // BEGIN IMMEDIATE takes the write lock without writing anything. The edits were read before
    // it, so the lock is the one thing in the save's way.
    other.exec("BEGIN IMMEDIATE");
    QString error;
    EXPECT_FALSE(saveShapeProperties(db.file(), edits, {}, error));
    EXPECT_EQ(error, u("database is locked"));
    other.exec("ROLLBACK");
    EXPECT_EQ(db.text("SELECT dose FROM A WHERE id=1"), "1.0");
}

// Asks a separate sqlite3 process that loads SpatiaLite itself, so the answer does not depend on
// any connection of this test. The output keeps the tool's line end, hence the "1\n" expected by
// the caller.
std::string runSqliteCli(const std::filesystem::path& path, const std::string& sql) {
    const tvtest::ProcessResult result =
        tvtest::runProcess({"/usr/bin/sqlite3", path.string(), ".load mod_spatialite", sql});
    return result.output;
}

// A moved row carries its new box: bound queries find it where it is now.
TEST(ShapePropertySaveTest, EbwDatabaseEndToEnd) {
    SaveDatabase db;
    {
        // The box index has to exist before the save, because the case checks that the save keeps
        // it up to date. The block ends the store's life before the save opens the file.
        SqliteGeometryStore store(db.db(), "A", true, true);
        ASSERT_TRUE(store.ensureBboxIndex().ok());
    }
    // Far larger than the shapes in A, so the moved square ends up away from the others and a
    // bound query there can find nothing else.
    const std::int64_t mm = 1'000'000'000;
    const ShapeProperties polygon = readShapeProperties(db.db(), {"A", 1}, true);
    const ShapeProperties line = readShapeProperties(db.db(), {"A", 5}, true);
    // Passes the stored dose of 1.0 again, so the move changes geometry alone. The width edit
    // below does the same with 5.0.
    ShapePropertyEdit move{polygon, 1.0, polygon, true};
    for (ShapePoint& p : move.edited.geometry.outline) p.x += mm;
    ShapePropertyEdit width{line, 5.0, line, true};
    width.edited.lineWidthPm = 2500;
    QString error;
    ASSERT_TRUE(saveShapeProperties(db.file(), {move, width}, {}, error)) << error.toStdString();

    const ShapeProperties moved = readShapeProperties(db.db(), {"A", 1}, true);
    EXPECT_EQ(moved.bbox, (GeometryStoreBound{mm, 0, mm + 1000, 1000}));
    EXPECT_NE(moved.digest, polygon.digest);
    EXPECT_EQ(readShapeProperties(db.db(), {"A", 5}, true).lineWidthPm, 2500);
    EXPECT_EQ(db.generation("A"), 1);
    // B had no edit in the batch, so its generation must not move.
    EXPECT_EQ(db.generation("B"), 0);
    // Compares the four stored box columns with the envelope of the stored geometry itself. SQL
    // yields 1 if all four agree, so a box left at the old place gives 0.
    EXPECT_EQ(db.integer("SELECT minx=MbrMinX(ST_Envelope(geometry)) AND miny=MbrMinY(ST_Envelope(geometry)) AND "
                         "maxx=MbrMaxX(ST_Envelope(geometry)) AND maxy=MbrMaxY(ST_Envelope(geometry)) FROM A WHERE id=1"),
              1);
    SqliteGeometryStore store(db.db(), "A", true, true);
    std::vector<std::int64_t> ids;
    // This bound lies inside the moved square, which now spans mm to mm + 1000 in x and 0 to 1000
    // in y.
    ASSERT_TRUE(store.rowidsInBound({mm + 100, 100, mm + 200, 200}, ids).ok());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1}));
    ASSERT_TRUE(store.rowidsInBound({2500, 2500, 2600, 2600}, ids).ok());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3}));  // only the untouched 3000 square is left there
    ASSERT_TRUE(store.rowidsInBound({100, 100, 200, 200}, ids).ok());
    // Rows 2 and 3 also cover this area, so the check is that row 1 is gone from the old place and
    // not that the list is empty.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), 0);
    EXPECT_EQ(runSqliteCli(db.path(), "SELECT ST_IsValid(geometry) FROM A WHERE id=1;"), "1\n");
}

// A cut result exported once: its catalog row ties exposureGeneration to the
// generation, so the generation may only move after the export hook let go.
TEST(ShapePropertySaveTest, CutResultDoseSaveNeedsTheExposureHook) {
    tvtest::TempDir dir;
    const auto path = dir.path() / "cut.db";
    {
        // Needed just for its connection, with which the record for the cut result is built. Both
        // are gone before the file is opened for the checks.
        StoreDatabase scratch;
        proptest::writeCutResult(path, {proptest::cutRecord(scratch.db(), 1, "Polygon", rectangleWkt(0, 0, 10, 10))});
    }
    tvtest::SqliteTestConnection db(path);
    // Puts the catalog in its state after an export, with both counters equal. Raising generation
    // alone then breaks the table's CHECK.
    db.exec("UPDATE tv_graph_tables SET exposureGeneration=generation");
    const std::vector<ShapePropertyEdit> dose = {doseEdit(db.get(), {"cut", 1}, 8.0)};
    const std::string before = tvtest::dumpTables(db.get());
    QString error;
    EXPECT_FALSE(saveShapeProperties(qpath(path), dose, {}, error));
    // Looks for a part of the text, as SQLite adds details of the constraint after these words.
    EXPECT_TRUE(error.contains("CHECK constraint failed")) << error.toStdString();
    EXPECT_EQ(tvtest::dumpTables(db.get()), before);

    // The empty change is enough: a geometry edit of this row is refused although nothing in the
    // shape differs.
    const auto geometry = std::vector<ShapePropertyEdit>{geometryEdit(db.get(), {"cut", 1}, [](ShapeProperties&) {})};
    EXPECT_FALSE(saveShapeProperties(qpath(path), geometry, {}, error));
    EXPECT_EQ(error, u("此图形不支持几何编辑"));

    // Runs on the save's own connection, so the reset is committed or undone together with the
    // dose. SQLite tests a CHECK as each row is updated, so the save can only succeed if this runs
    // before the generation is raised.
    auto releaseExport = [](ScopedSpatialiteDb& c, QString&) {
        return sqlite3_exec(c.handle, "UPDATE tv_graph_tables SET exposureGeneration=-1", nullptr, nullptr, nullptr) ==
               SQLITE_OK;
    };
    ASSERT_TRUE(saveShapeProperties(qpath(path), dose, releaseExport, error)) << error.toStdString();
    EXPECT_EQ(db.text("SELECT dose FROM cut WHERE id=1"), "8.0");
    // One save adds one, so the 5 means the generation stood at 4 before it. The -1 shows that the
    // reset made by the hook was committed too.
    EXPECT_EQ(db.text("SELECT generation||','||exposureGeneration FROM tv_graph_tables"), "5,-1");
}

// GDS-backed rows: whole doses only, mirrored into the sidecar, and never for
// a sidecar shape that stands for several rows.
TEST(ShapePropertySaveTest, GdsLayoutEndToEnd) {
    tvtest::TempDir dir;
    const auto path = dir.path() / "graph.db";
    tvtest::writeGraphDatabase(path, tvtest::onceTwiceLayout());
    const SidecarProjection projection = loadSidecarProjection(path.string(), {});
    ASSERT_TRUE(projection.ok) << projection.message;
    tvtest::SqliteTestConnection db(path);

    ShapeRowKey once;
    bool sawShared = false;
    for (const DisplayShapeId& shape : projection.document.shapes()) {
        ShapeRowKey key;
        QString error;
        const bool ok = resolveShapeDatabaseRow(db.get(), shape, key, error);
        // The cell may be named on the shape or on its first source occurrence. The empty test has
        // to come first, because it guards the access to index 0.
        if (shape.cellName == "ONCE" || (!shape.occurrences.empty() && shape.occurrences[0].sourceCellName == "ONCE")) {
            ASSERT_TRUE(ok) << error.toStdString();
            once = key;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, u("此图形没有唯一的数据库身份"));
            sawShared = true;
        }
    }
    // Still an empty name if the loop met no shape of ONCE. This check and the next keep the loop
    // from passing without having seen both kinds.
    ASSERT_EQ(once.tableName, "chip_Layer_1");
    ASSERT_TRUE(sawShared);
    const std::int64_t onceShapeId = 1;  // ONCE's square is the first local shape

    QString error;
    const std::string before = tvtest::dumpTables(db.get());
    EXPECT_FALSE(saveShapeProperties(qpath(path), {doseEdit(db.get(), once, 12.5)}, {}, error));
    EXPECT_EQ(error, u("GDS 持久图形的剂量必须为整数"));
    std::vector<ShapePropertyEdit> shared = {doseEdit(db.get(), once, 12.0)};
    // Adds the first row among 1 to 3 that is not the row of ONCE. The batch then starts with a
    // good whole dose, and the shared row behind it must hold that back as well.
    for (std::int64_t row = 1; row <= 3; ++row) {
        if (row != once.rowId) {
            shared.push_back(doseEdit(db.get(), {"chip_Layer_1", row}, 3.0));
            break;
        }
    }
    EXPECT_FALSE(saveShapeProperties(qpath(path), shared, {}, error));
    EXPECT_EQ(error, u("此 GDS 图形有共享实例映射，暂不支持批量回写"));
    EXPECT_EQ(tvtest::dumpTables(db.get()), before);

    // The same row as in the refused 12.5 case; 12.0 is whole, so it is written to the layer row
    // and to the sidecar's attribute row.
    ASSERT_TRUE(saveShapeProperties(qpath(path), {doseEdit(db.get(), once, 12.0)}, {}, error)) << error.toStdString();
    EXPECT_EQ(db.text("SELECT dose FROM chip_Layer_1 WHERE id=" + std::to_string(once.rowId)), "12.0");
    EXPECT_EQ(db.text("SELECT dose FROM shape_attrs WHERE shapeId=" + std::to_string(onceShapeId)), "12.0");
    EXPECT_EQ(db.integer("SELECT generation FROM tv_graph_tables WHERE tableName='chip_Layer_1'"), 1);
}

}  // namespace

namespace {

// shape_attrs as text, or the error the mirror threw; the change is undone.
template <class Mirror>
std::string mirroredOutcome(tvtest::SqliteTestConnection& db, const ShapeRowKey& key, Mirror&& mirror) {
    // The savepoint lets both mirrors start from the same stored state, so their outcomes can be
    // compared as text.
    db.exec("SAVEPOINT probe");
    std::string outcome;
    try {
        // The attribute rows start at the default dose of 0, so 7.0 tells a written row from an
        // untouched one.
        mirror(db.get(), key, 7.0);
        outcome = tvtest::dumpTables(db.get());
    } catch (const std::exception& e) {
        outcome = std::string("error: ") + e.what();
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow to
    // end it before the next probe.
    db.exec("ROLLBACK TO probe; RELEASE probe");
    return outcome;
}

}  // namespace

// The mirror of many rows does to each row what the one-row mirror does, over
// stored mappings the writers never produce but a file may hold: NULL, empty
// and cell-named paths, a row reaching two shapes, a shape reached from two
// rows, a shape of another layout, a missing mapping, a missing attribute
// row; and it leaves columns that compare case-blind to the one-row mirror.
TEST(ShapePropertySaveTest, ManyRowMirrorDoesWhatTheOneRowMirrorDoes) {
    // The second pass makes just the cell name in GDSShapeSources case-blind. Row 10 says 'a'
    // where its mapping says 'A', which differ under SQLite's default collation and may match
    // under NOCASE.
    for (const char* collation : {"", " COLLATE NOCASE"}) {
        tvtest::TempDir dir;
        tvtest::SqliteTestConnection db(dir.path() / "mirror.db");
        db.exec(std::string("CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT "
                            "NULL,rowId INTEGER NOT NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL") +
                collation +
                ",sourceLayer INTEGER NOT NULL,sourceDataType INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal "
                "INTEGER NOT NULL,displayId INTEGER,PRIMARY KEY(layoutId, tableName, rowId));"
                "CREATE TABLE local_shapes (shapeId INTEGER PRIMARY KEY,layoutId INTEGER NOT NULL);"
                "CREATE TABLE shape_attrs (shapeId INTEGER PRIMARY KEY,dose REAL NOT NULL DEFAULT 0);"
                "CREATE TABLE source_map (shapeId INTEGER NOT NULL,sourceCellName TEXT NOT NULL,"
                "sourceInstancePath TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDatatype INTEGER NOT NULL,"
                "sourceShapeOrdinal INTEGER NOT NULL);");
        db.exec("INSERT INTO GDSShapeSources (layoutId,tableName,rowId,topCellName,sourceCellName,sourceLayer,"
                "sourceDataType,instancePath,sourceShapeOrdinal) VALUES "
                "(1,'t',1,'TOP','A',1,0,NULL,0),"         // NULL path, map path ''
                "(1,'t',2,'TOP','A',1,0,'A',1),"          // the path names the cell, map path ''
                "(1,'t',3,'TOP','A',1,0,'',2),"           // empty path, map path names the cell
                "(1,'t',4,'TOP','A',1,0,'TOP/A[0]',3),"   // reaches two shapes
                "(1,'t',5,'TOP','A',1,0,'TOP/A[1]',4),"   // shares its shape with row 6
                "(1,'u',6,'TOP','A',1,0,'TOP/A[1]',4),"
                "(2,'t',7,'TOP','A',1,0,'TOP/A[2]',5),"   // its shape lies in layout 1
                "(1,'t',8,'TOP','A',1,0,'TOP/A[3]',6),"   // no mapping
                "(1,'t',9,'TOP','A',2,0,'TOP/A[4]',7),"   // no attribute row
                "(1,'t',10,'TOP','a',1,0,'TOP/a[0]',8)");  // its mapping spells the cell in capitals
        // Shapes 4 and 5 have the same mapping, which is how row 4 reaches two shapes. Shape 9 has
        // no attribute row and shape 8 appears nowhere, which gives rows 9 and 8 their gaps.
        db.exec("INSERT INTO local_shapes VALUES (1,1),(2,1),(3,1),(4,1),(5,1),(6,1),(7,1),(9,1),(10,1);"
                "INSERT INTO shape_attrs (shapeId) VALUES (1),(2),(3),(4),(5),(6),(7),(10);"
                "INSERT INTO source_map VALUES (1,'A','',1,0,0),(2,'A','',1,0,1),(3,'A','A',1,0,2),"
                "(4,'A','TOP/A[0]',1,0,3),(5,'A','TOP/A[0]',1,0,3),(6,'A','TOP/A[1]',1,0,4),"
                "(7,'A','TOP/A[2]',1,0,5),(9,'A','TOP/A[4]',2,0,7),(10,'A','TOP/a[0]',1,0,8)");

        // Kept for the whole pass and not made per key, so anything it carries over from one row
        // would show up as a wrong answer for a later one.
        SidecarDoseMirror many;
        SidecarDoseMirror checks;
        std::set<std::string> outcomes;
        // The last key, t 99, has no row in GDSShapeSources at all.
        for (const ShapeRowKey& key : std::vector<ShapeRowKey>{{"t", 1}, {"t", 2}, {"t", 3}, {"t", 4}, {"t", 5},
                                                                 {"u", 6}, {"t", 7}, {"t", 8}, {"t", 9}, {"t", 10},
                                                                 {"t", 99}}) {
            const std::string one = mirroredOutcome(db, key, mirrorDoseToSidecar);
            const std::string batch = mirroredOutcome(
                db, key, [&many](sqlite3* c, const ShapeRowKey& k, double dose) { many.mirror(c, k, dose); });
            EXPECT_EQ(batch, one) << collation << " " << key.tableName << key.rowId;
            // A refusal starts with "error:" and a success with the start of the table dump. Six
            // characters are enough to tell the two apart, and the set ends up with two entries
            // when both occur.
            outcomes.insert(one.substr(0, 6));
            // The check before a batch refuses what the mirror refuses, with
            // its text; a missing attribute row is met only by the write.
            const char* refusal = checks.refusal(db.get(), key);
            if (refusal != nullptr) {
                EXPECT_EQ("error: " + std::string(refusal), one) << collation << " " << key.tableName << key.rowId;
            } else if (one.starts_with("error: ")) {
                // The check had no objection but the mirror failed. The one failure allowed here
                // is the missing attribute row.
                EXPECT_EQ(one, "error: GDS 属性投影缺失") << collation << " " << key.tableName << key.rowId;
            }
        }
        EXPECT_EQ(outcomes.size(), 2U) << "both answers occur";  // a saved dose and a refusal

        // Over whole tables: t and u hold refused rows, w only a row the
        // mirror takes.
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY); CREATE TABLE u (id INTEGER PRIMARY KEY);"
                "CREATE TABLE w (id INTEGER PRIMARY KEY);"
                "INSERT INTO t VALUES (1),(2),(3),(4),(5),(7),(8),(9),(10); INSERT INTO u VALUES (6);"
                "INSERT INTO w VALUES (1);"
                "INSERT INTO GDSShapeSources (layoutId,tableName,rowId,topCellName,sourceCellName,sourceLayer,"
                "sourceDataType,instancePath,sourceShapeOrdinal) VALUES (1,'w',1,'TOP','B',1,0,NULL,0);"
                "INSERT INTO local_shapes VALUES (11,1); INSERT INTO shape_attrs (shapeId) VALUES (11);"
                "INSERT INTO source_map VALUES (11,'B','',1,0,0)");
        // Filled by table name, with entries just for tables that hold a refused row. So t and u
        // appear, and w does not.
        std::map<std::string, QString> refusals;
        QString error;
        ASSERT_EQ(readDoseMirrorRefusals(qpath(dir.path() / "mirror.db"), {"t", "u", "w"}, refusals, error),
                  DoseMirrorCheck::Read)
            << error.toStdString();
        EXPECT_EQ(refusals.size(), 2U) << collation;
        EXPECT_TRUE(refusals.contains("t")) << collation;
        // The one row of u shares its shape with row 5 of t, so the refusal comes from a row in
        // another table.
        EXPECT_EQ(refusals["u"], u(kSharedInstanceRefusal)) << collation;
    }
}

// A check of the rows a batch would refuse reads the whole sidecar mapping
// and holds a read lock meanwhile, which would fail a save's COMMIT at once:
// a save begun while a check holds the file stops the check and saves; a
// check asked for while a save runs stops before it opens the file; once the
// save has ended the check reads. On a GDS layout with a shared shape.
TEST(ShapePropertySaveTest, ASaveAndARefusalCheckGiveWayToEachOther) {
    tvtest::TempDir dir;
    const auto path = dir.path() / "graph.db";
    tvtest::writeGraphDatabase(path, tvtest::onceTwiceLayout());
    tvtest::SqliteTestConnection db(path);
    ShapeRowKey once{"chip_Layer_1", 0};
    {
        SidecarDoseMirror mirror;
        for (std::int64_t row = 1; row <= 3 && once.rowId == 0; ++row) {
            // The layout also holds shared rows, so the row to save is found by asking the check:
            // the first one it does not refuse is taken.
            if (mirror.refusal(db.get(), {"chip_Layer_1", row}) == nullptr) once.rowId = row;
        }
        // A statement left in the middle of a read would keep a read lock on the file, which the
        // saves below could run into.
        mirror.releaseStatements();
    }
    ASSERT_NE(once.rowId, 0);
    const std::vector<ShapePropertyEdit> edits{doseEdit(db.get(), once, 12.0)};

    // Held on the check's or the save's thread where a statement names the
    // table, until the other side has begun (and had a moment to run into
    // the lock, as it did when nothing made them give way). Armed anew for
    // each side: closing a SpatiaLite connection drops the fault's open hook.
    static thread_local const char* heldAt = nullptr;
    // Counts the holds over both threaded parts and is not reset, so the first part waits for 1
    // and the second for 2.
    std::atomic<int> holding{0};
    std::atomic<bool> otherBegun{false};
    // The pause is in force while the returned object lives. SQLite calls an authorizer while it
    // prepares a statement, so the thread stops before that statement has run.
    const auto hold = [&] {
        return std::make_unique<tvtest::SqliteAuthorizerFault>(
            path, [&](int action, const std::string& first, const std::string&) {
                // heldAt is per thread, so a thread that did not ask to be held passes straight
                // through. It is compared with the table name of a read or an update.
                if (heldAt == nullptr || first != heldAt || (action != SQLITE_READ && action != SQLITE_UPDATE)) {
                    return false;
                }
                // Cleared before the wait, so a later statement on the same table neither stops
                // this thread again nor counts twice.
                heldAt = nullptr;
                ++holding;
                // The limit keeps a broken hand-over from hanging the test; the checks afterwards
                // then report it.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!otherBegun && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // Lets the statement go on, so the hook delays a side but does not make it fail.
                return false;
            });
    };
    const auto waitForHold = [&](int count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (holding < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(holding, count);
    };
    // Sets heldAt for the calling thread, so it has to run on the thread that is to be held. It is
    // cleared at the end in case the named table was not reached.
    const auto check = [&](const char* holdAt, DoseMirrorCheck& outcome, std::map<std::string, QString>& refusals) {
        heldAt = holdAt;
        QString error;
        outcome = readDoseMirrorRefusals(qpath(path), {"chip_Layer_1"}, refusals, error);
        heldAt = nullptr;
    };

    {
        SCOPED_TRACE("a save begun while a check holds the file");
        // Starts with the value the test does not expect, so an outcome that was not set would
        // fail.
        DoseMirrorCheck outcome = DoseMirrorCheck::Read;
        std::map<std::string, QString> refusals;
        // local_shapes is read last, with the sources already read under
        // the check's read lock.
        auto fault = hold();
        std::thread checker([&] { check("local_shapes", outcome, refusals); });
        waitForHold(1);
        // Set before the save is called, since the save runs on this thread and cannot signal from
        // within. The check's further 300 ms give the save time to begin while the read lock is
        // held.
        otherBegun = true;
        QString error;
        EXPECT_TRUE(saveShapeProperties(qpath(path), edits, {}, error)) << error.toStdString();
        // The outcome and the refusals are written on the other thread, so they may be read only
        // after the join.
        checker.join();
        EXPECT_EQ(outcome, DoseMirrorCheck::Stopped);
        // A stopped check must not hand back part of its answer as if it were whole.
        EXPECT_TRUE(refusals.empty());
        EXPECT_EQ(db.text("SELECT dose FROM chip_Layer_1 WHERE id=" + std::to_string(once.rowId)), "12.0");
    }
    {
        SCOPED_TRACE("a check asked for while a save runs");
        // Put back so that the next hold really waits. The checker has ended, so no other thread
        // is reading it.
        otherBegun = false;
        bool saved = false;
        auto fault = hold();
        std::thread saver([&] {
            // Has to be set inside the thread, because the variable is separate for each one.
            heldAt = "chip_Layer_1";
            QString error;
            // Reads the row anew: it now holds 12.0, while the edits used above still carry the
            // baseline from before that save.
            saved = saveShapeProperties(qpath(path), {doseEdit(db.get(), once, 13.0)}, {}, error);
            heldAt = nullptr;
        });
        waitForHold(2);
        DoseMirrorCheck outcome = DoseMirrorCheck::Read;
        std::map<std::string, QString> refusals;
        // Runs on this thread while the saver is held. Had it got as far as reading
        // GDSShapeSources, the hook would have raised the count to 3.
        check("GDSShapeSources", outcome, refusals);
        EXPECT_EQ(holding, 2) << "the check did not read";
        // The saver is let go after the check has returned, so the check surely ran while the save
        // was under way.
        otherBegun = true;
        saver.join();
        EXPECT_EQ(outcome, DoseMirrorCheck::Stopped);
        EXPECT_TRUE(saved);
        EXPECT_EQ(db.text("SELECT dose FROM chip_Layer_1 WHERE id=" + std::to_string(once.rowId)), "13.0");
    }
    DoseMirrorCheck outcome = DoseMirrorCheck::Stopped;
    std::map<std::string, QString> refusals;
    // Without a table to stop at and with both saves finished, the check must run through. It
    // finds the shared rows of the layer and reports their refusal.
    check(nullptr, outcome, refusals);
    EXPECT_EQ(outcome, DoseMirrorCheck::Read);
    EXPECT_EQ(refusals["chip_Layer_1"], u(kSharedInstanceRefusal));
}
