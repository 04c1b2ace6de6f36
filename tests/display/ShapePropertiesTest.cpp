/*
 * Checks how shape rows are read from SQLite graph databases, alone, through one reader and in
 * batches, and how displayed shapes are traced back to their rows. Tests build their own database
 * and, for property reads, list its tables in the catalog first, since a read refuses a table the
 * catalog does not offer. The faster ways are held against the plain one: a reader against single
 * reads, a resolver and the resolution at once against the search for one shape, an interrupted
 * read of the source keys against an uninterrupted one. Refusals are compared by their exact text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GeometryStoreFixtures.h"
#include "PropertyTestSupport.h"
#include "cutting/SmallShapeTables.h"
#include "display/ShapeProperties.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"

namespace {

using proptest::ebwExtra;
using proptest::registerTable;
using storetest::ShapeRow;
using storetest::StoreDatabase;

const char* const kLine = "LINESTRING(0 0, 10000 0)";

QString u(const char* text) { return QString::fromUtf8(text); }

// Expects the read to be refused and hands back its message. A read that succeeds is recorded as a
// failure here, but the calling test goes on.
QString readError(sqlite3* db, const ShapeRowKey& key) {
    ShapeProperties out;
    QString error;
    EXPECT_FALSE(readShapePropertiesInto(db, key, out, error));
    return error;
}

TEST(ShapePropertiesTest, RefusesTablesOutsideTheEditableCatalog) {
    StoreDatabase db;
    db.addShapeTable("shapes", {{1, storetest::rectangleWkt(0, 0, 10, 10)}});
    db.addShapeTable("other", {{1, storetest::rectangleWkt(0, 0, 10, 10)}});
    // This creates the catalog, so the two tables fail for different reasons with one message:
    // "shapes" has no row in it, and "other" has a role that is not accepted.
    registerTable(db, "other", "exposure");
    for (const char* table : {"shapes", "other"}) {
        EXPECT_EQ(readError(db.db(), {table, 1}), u("图形不属于标准源表或切割结果表")) << table;
    }
    // With "shapes" listed as a source, the read gets as far as the row itself, and the message
    // for id 7 is about the missing shape. A name with a space that the catalog lacks is still
    // answered as a table that is not listed.
    registerTable(db, "shapes", "source");
    EXPECT_EQ(readError(db.db(), {"shapes", 7}), u("图形已不存在"));
    EXPECT_EQ(readError(db.db(), {"bad name", 1}), u("图形不属于标准源表或切割结果表"));
    // Without a catalog the caller sees SQLite's own message, not one of the reader's texts.
    db.exec("DROP TABLE tv_graph_tables");
    EXPECT_EQ(readError(db.db(), {"shapes", 1}), u("no such table: tv_graph_tables"));
    // A catalog without its key: two rows for one table, or a name that is no identifier.
    db.exec("CREATE TABLE tv_graph_tables(tableName TEXT,role TEXT,cellName TEXT,layer INTEGER);"
            "INSERT INTO tv_graph_tables VALUES('shapes','source','TOP',1),('shapes','cut_result','TOP',1);");
    EXPECT_EQ(readError(db.db(), {"shapes", 1}), u("图形目录有重复记录"));
    // The bad name sits in a row other than the one asked for, and the two rows for "shapes" are
    // still there. The read is refused all the same, and the name is reported ahead of the
    // duplicate.
    db.exec("INSERT INTO tv_graph_tables VALUES('x y','source','TOP',1)");
    EXPECT_EQ(readError(db.db(), {"shapes", 1}), u("图形表名称无效"));
}

TEST(ShapePropertiesTest, ReadsTablesWithoutOptionalColumnsThroughAView) {
    StoreDatabase db;
    // The table has neither the centre, radius and angle columns nor extra. The read must answer
    // these as unset values and an empty text instead of failing on a missing column.
    db.exec("CREATE TABLE bare(id INTEGER PRIMARY KEY,type TEXT,dose REAL,orgID INTEGER,geometry BLOB);"
            "INSERT INTO bare VALUES(3,'Polygon',2.5,-1,GeomFromText('POLYGON((0 0,10 0,10 10,0 10,0 0))',3857));");
    registerTable(db, "bare", "source");
    // The trace has to be in place before the read, because it is searched afterwards for the
    // statement that names tv_property_read.
    storetest::StatementTrace trace(db.db());
    const ShapeProperties p = readShapeProperties(db.db(), {"bare", 3}, true);
    EXPECT_EQ(p.type, "Polygon");
    EXPECT_EQ(p.dose, 2.5);
    EXPECT_EQ(p.extra, "");
    EXPECT_FALSE(p.centerX || p.centerY || p.radius1 || p.radius2 || p.angle1 || p.angle2);
    EXPECT_EQ(p.shapeTypeId, static_cast<int>(ShapeType::Polygon));
    // The stored ring repeats its first point at the end, while the expected outline lists the
    // four corners once; the comparison is by area.
    EXPECT_TRUE(storetest::sameArea(p.geometry.outline, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
    EXPECT_EQ(p.bbox, (GeometryStoreBound{0, 0, 10, 10}));
    EXPECT_TRUE(p.geometryEditable);
    EXPECT_FALSE(trace.containing("tv_property_read").empty());
    EXPECT_EQ(p.catalog, (GraphCatalogEntry{"bare", "TOP", "source", 1}));
}

// Each case becomes one row of a single table, and the read of that row is checked for the kind
// label, whether the geometry is editable, and the reason text.
TEST(ShapePropertiesTest, DecidesEditability) {
    struct Case {
        const char* name;
        std::string type;
        std::string wkt;
        std::string extra;
        const char* kind;
        bool geometry;
        const char* reason;
    };
    const std::string square = storetest::rectangleWkt(0, 0, 10, 10);
    // This reason is expected for editable rows too, so a filled readOnlyReason does not by itself
    // mean that the geometry is locked.
    const char* cutOrGds = "切割结果或 GDS 原生实例的几何暂不编辑";
    const char* converted = "此原始图形已转换为轮廓；参数化编辑留待后续支持";
    // Every handle here is different, because rows that share one count as fragments of a single
    // entity and are locked. Text "7" is taken as entity 7, while text "x", 0 and -1 count as no
    // original. Entity 2 shows that the stored type decides: kept as a line it is editable, turned
    // into a polygon it is not.
    std::vector<Case> cases = {
        {"no original", "Polygon", square, ebwExtra(100, "TOP", ""), "", true, cutOrGds},
        {"entity 0", "Polygon", square, ebwExtra(101, "TOP", "0"), "", true, cutOrGds},
        {"entity -1", "Polygon", square, ebwExtra(102, "TOP", "-1"), "", true, cutOrGds},
        {"entity text 7", "Polygon", square, ebwExtra(103, "TOP", "\"7\""), "圆", true, cutOrGds},
        {"entity text x", "Polygon", square, ebwExtra(104, "TOP", "\"x\""), "", true, cutOrGds},
        {"line stored as polygon", "Polygon", square, ebwExtra(105, "TOP", "2"), "直线", false, converted},
        {"line stored as line", "PolygonLine", kLine, ebwExtra(106, "TOP", "2"), "直线", true, cutOrGds},
        {"unknown type", "Blob", square, ebwExtra(107, "TOP", "5"), "多边形", false, cutOrGds},
        {"hole", "Polygon",
         "POLYGON((0 0,100 0,100 100,0 100,0 0),(10 10,20 10,20 20,10 20,10 10))", "{}", "", false,
         "含孔或多部分图形暂不编辑几何"},
        {"no handle", "Polygon", square, "{\"ebw\":{\"instancePath\":\"TOP\"}}", "", false,
         "原始图形对应多条记录，暂不编辑片段几何"},
    };
    // Indexed by entity minus one, so entity 7 takes labels[6]. The eleventh label is empty:
    // entity 11 has no name, yet it is still expected to be locked as a converted shape.
    const char* labels[] = {"点", "直线", "矩形", "折线", "多边形", "椭圆", "圆", "圆环", "扇形", "环弧", ""};
    for (int entity = 1; entity <= 11; ++entity) {
        // True for 1, 3, 4, 5 and 7; false for 2, 6 and 8 to 11.
        const bool editable = (entity <= 5 && entity != 2) || entity == 7;  // stored as polygons
        cases.push_back({"entity", "Polygon", square, ebwExtra(200 + entity, "TOP", std::to_string(entity)),
                         labels[entity - 1], editable, editable ? cutOrGds : converted});
    }
    std::vector<ShapeRow> rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Row ids start at 1, so the case at index i is row i + 1, and the reads below use the
        // same sum.
        rows.emplace_back(static_cast<std::int64_t>(i + 1), cases[i].wkt, cases[i].type, 1.0, cases[i].extra);
    }
    StoreDatabase db;
    db.addShapeTable("shapes", rows);
    registerTable(db, "shapes", "source");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ShapeProperties p = readShapeProperties(db.db(), {"shapes", static_cast<std::int64_t>(i + 1)}, true);
        EXPECT_EQ(p.originalKind, u(c.kind)) << c.name << " " << i;
        EXPECT_EQ(p.geometryEditable, c.geometry) << c.name << " " << i;
        EXPECT_EQ(p.readOnlyReason, u(c.reason)) << c.name << " " << i;
        // None of the cases gives a lineExposure member, so there is no width to edit, not even
        // for the row stored as a line.
        EXPECT_FALSE(p.lineWidthEditable) << c.name;
    }
}

TEST(ShapePropertiesTest, EbwLineWidthIsEditableOnlyOutsideGdsImports) {
    StoreDatabase db;
    // Rows 1 to 3 differ in lineExposure: true, the number 1, and false. Row 4 is a polygon that
    // carries line members. Rows 5 and 6 share handle 11 and path "A", which makes them two pieces
    // of one entity.
    db.addShapeTable("shapes", {{1, kLine, "PolygonLine", 1.0, ebwExtra(7, "TOP", "4", "true", 5000)},
                                {2, kLine, "PolygonLine", 1.0, ebwExtra(8, "TOP", "4", "1", 5000)},
                                {3, kLine, "PolygonLine", 1.0, ebwExtra(9, "TOP", "4", "false", 5000)},
                                {4, "POLYGON((0 0,9 0,9 9,0 0))", "Polygon", 1.0, ebwExtra(10, "T", "", "true", 5)},
                                {5, kLine, "PolygonLine", 1.0, ebwExtra(11, "A", "4", "true", 1)},
                                {6, kLine, "PolygonLine", 1.0, ebwExtra(11, "A", "4", "true", 1)}});
    registerTable(db, "shapes", "source");
    // One stored width has to show up in three places: the property itself, the geometry and the
    // geometry's single part.
    const ShapeProperties line = readShapeProperties(db.db(), {"shapes", 1}, true);
    EXPECT_TRUE(line.geometryEditable);
    EXPECT_TRUE(line.lineWidthEditable);
    EXPECT_EQ(line.lineWidthPm, 5000);
    EXPECT_EQ(line.geometry.lineWidth, 5000);
    ASSERT_EQ(line.parts.size(), 1u);
    EXPECT_EQ(line.parts[0].lineWidth, 5000);

    // A number in place of the boolean refuses the whole row; it is not read as true.
    EXPECT_TRUE(readError(db.db(), {"shapes", 2}).contains("boolean")) << readError(db.db(), {"shapes", 2}).toStdString();
    const ShapeProperties off = readShapeProperties(db.db(), {"shapes", 3}, true);
    EXPECT_FALSE(off.lineWidthEditable);
    EXPECT_EQ(off.lineWidthPm, 0);  // the centre line as the geometry store reads it
    // The polygon's width is absent rather than 0. Row 3 above has the value 0, so the two states
    // must stay apart for callers that test has_value().
    const ShapeProperties polygon = readShapeProperties(db.db(), {"shapes", 4}, true);
    EXPECT_FALSE(polygon.lineWidthEditable);
    EXPECT_FALSE(polygon.lineWidthPm.has_value());
    for (std::int64_t id : {5, 6}) {  // one entity split over two rows
        const ShapeProperties split = readShapeProperties(db.db(), {"shapes", id}, true);
        EXPECT_FALSE(split.geometryEditable);
        EXPECT_FALSE(split.lineWidthEditable);
        EXPECT_EQ(split.readOnlyReason, u("原始图形对应多条记录，暂不编辑片段几何"));
    }

    // An empty GDSShapeSources table is enough: its mere presence turns row 1, editable a moment
    // ago, into a read-only one. The width can still be read, only not edited.
    db.exec("CREATE TABLE GDSShapeSources(tableName TEXT, rowId INTEGER)");
    const ShapeProperties gds = readShapeProperties(db.db(), {"shapes", 1}, true);
    EXPECT_FALSE(gds.geometryEditable);
    EXPECT_FALSE(gds.lineWidthEditable);
    EXPECT_EQ(gds.lineWidthPm, 5000);
    EXPECT_EQ(gds.readOnlyReason, u("切割结果或 GDS 原生实例的几何暂不编辑"));
}

TEST(ShapePropertiesTest, CutResultLinesTakeTheirMetadataWidth) {
    tvtest::TempDir dir;
    const auto path = dir.path() / "cut.db";
    {
        // The scratch database only lends its SpatiaLite connection to turn WKT into WKB; the cut
        // result goes to a file of its own. The block closes the scratch database before that file
        // is opened.
        StoreDatabase scratch;
        proptest::writeCutResult(path, {proptest::cutRecord(scratch.db(), 1, "PolygonLine", kLine),
                                        proptest::cutRecord(scratch.db(), 2, "PolygonLine", kLine),
                                        proptest::cutRecord(scratch.db(), 3, "Polygon", "POLYGON((0 0,5 0,5 5,0 0))")});
    }
    tvtest::SqliteTestConnection db(path);
    createLineWidthTable(db.get());
    // Only row 1 gets a width. Row 2 is a line without an entry and must read as 0, while the
    // polygon in row 3 must have no width at all.
    insertLineWidthRow(db.get(), "cut", 1, 700);
    // The table name and source path are the ones writeCutResult put into its request.
    saveSmallShapeProcessingRecord(db.get(), "cut", "/data/source.db", 1000, 1, 0, 0);
    const ShapeProperties withWidth = readShapeProperties(db.get(), {"cut", 1}, true);
    const ShapeProperties withoutWidth = readShapeProperties(db.get(), {"cut", 2}, true);
    EXPECT_EQ(withWidth.lineWidthPm, 700);
    EXPECT_EQ(withWidth.geometry.lineWidth, 700);
    EXPECT_EQ(withoutWidth.lineWidthPm, 0);
    // A width found in the metadata does not make a cut result editable: both lines are locked in
    // geometry and width alike.
    for (const ShapeProperties& p : {withWidth, withoutWidth}) {
        EXPECT_EQ(p.catalog.role, "cut_result");
        EXPECT_FALSE(p.geometryEditable);
        EXPECT_FALSE(p.lineWidthEditable);
        EXPECT_EQ(p.readOnlyReason, u("切割结果或 GDS 原生实例的几何暂不编辑"));
    }
    EXPECT_FALSE(readShapeProperties(db.get(), {"cut", 3}, true).lineWidthPm.has_value());
}

TEST(ShapePropertiesTest, DigestCoversTheWholeRow) {
    StoreDatabase db;
    // The two rows differ in nothing but their id, so different digests below can only come from
    // that column.
    db.addShapeTable("shapes", {{1, storetest::rectangleWkt(0, 0, 10, 10)}, {2, storetest::rectangleWkt(0, 0, 10, 10)}});
    registerTable(db, "shapes", "source");
    const QByteArray first = rowDigest(db.db(), {"shapes", 1});
    EXPECT_EQ(first.size(), 32);
    EXPECT_EQ(rowDigest(db.db(), {"shapes", 1}), first);
    // The property read and the separate digest call must give the same bytes, or a digest kept
    // from one could not be compared with the other.
    EXPECT_EQ(readShapeProperties(db.db(), {"shapes", 1}, false).digest, first);
    EXPECT_NE(rowDigest(db.db(), {"shapes", 2}), first);  // the id is a column too
    // One corner moves from (10, 10) to (10, 11) and nothing else changes.
    db.exec("UPDATE shapes SET geometry=GeomFromText('POLYGON((0 0,10 0,10 11,0 10,0 0))',3857) WHERE id=1");
    EXPECT_NE(rowDigest(db.db(), {"shapes", 1}), first);
    // NULL and the empty text differ.
    const QByteArray second = rowDigest(db.db(), {"shapes", 2});
    db.exec("UPDATE shapes SET extra=NULL WHERE id=2");
    EXPECT_NE(rowDigest(db.db(), {"shapes", 2}), second);
}

// One reader over many rows answers each as the read of a single row does,
// values and digest, or the same refusal; a catalog is read once per reader.
TEST(ShapePropertiesTest, AReaderOfManyRowsAnswersAsTheSingleRead) {
    StoreDatabase db;
    db.addShapeTable("shapes", {{1, storetest::rectangleWkt(0, 0, 10, 10)}, {4, storetest::rectangleWkt(0, 0, 5, 5)}});
    // Gives row 4 values in some optional columns and leaves others as they were, so that set and
    // unset values are compared within one row.
    db.exec("UPDATE shapes SET centerX=7,angle2=0.5,extra='{\"k\":1}',dose=3.25 WHERE id=4");
    // This table lacks the optional columns and its geometry is NULL, so the reader has to cope
    // with tables of different shape one after the other.
    db.exec("CREATE TABLE bare(id INTEGER PRIMARY KEY,type TEXT,dose REAL,geometry BLOB);"
            "INSERT INTO bare VALUES(3,'Polygon',2.5,NULL);");
    db.addShapeTable("unlisted", {{1, storetest::rectangleWkt(0, 0, 1, 1)}});
    registerTable(db, "shapes", "source");
    registerTable(db, "bare", "cut_result");
    // The list mixes good rows with a missing id, an unlisted table and a bad name. Row 4 comes
    // again at the end, so a refusal in between must not spoil what the reader answers later.
    const std::vector<ShapeRowKey> keys = {{"shapes", 1}, {"shapes", 4}, {"shapes", 9}, {"bare", 3},
                                           {"unlisted", 1}, {"bad name", 1}, {"shapes", 4}};
    // Turns the throwing read into a pair: an empty text with the properties, or the message with
    // no value.
    const auto single = [&](const ShapeRowKey& key) -> std::pair<std::string, std::optional<ShapeProperties>> {
        try {
            return {"", readShapeProperties(db.db(), key, false)};
        } catch (const std::exception& e) {
            return {e.what(), std::nullopt};
        }
    };
    const auto compareAll = [&](const char* state) {
        SCOPED_TRACE(state);
        // A new reader for each state of the catalog, since one made earlier would go on answering
        // from the catalog it had already read.
        ShapePropertyReader reader(db.db());
        for (const ShapeRowKey& key : keys) {
            SCOPED_TRACE(key.tableName + " " + std::to_string(key.rowId));
            const auto [expectedError, expected] = single(key);
            try {
                const ShapeProperties got = reader.read(key);
                // The single read refused where the reader answered. The assertion leaves the
                // lambda, so the remaining keys of this state are skipped and expected is not
                // dereferenced while empty.
                ASSERT_TRUE(expected.has_value()) << "the single read refused: " << expectedError;
                EXPECT_EQ(got.tableName, expected->tableName);
                EXPECT_EQ(got.rowId, expected->rowId);
                EXPECT_EQ(got.catalog, expected->catalog);
                EXPECT_EQ(got.type, expected->type);
                EXPECT_EQ(got.dose, expected->dose);
                EXPECT_EQ(got.centerX, expected->centerX);
                EXPECT_EQ(got.centerY, expected->centerY);
                EXPECT_EQ(got.radius1, expected->radius1);
                EXPECT_EQ(got.radius2, expected->radius2);
                EXPECT_EQ(got.angle1, expected->angle1);
                EXPECT_EQ(got.angle2, expected->angle2);
                EXPECT_EQ(got.extra, expected->extra);
                EXPECT_EQ(got.digest, expected->digest);
            } catch (const std::exception& e) {
                EXPECT_FALSE(expected.has_value()) << "the reader refused: " << e.what();
                EXPECT_EQ(std::string(e.what()), expectedError);
            }
        }
    };
    compareAll("a plain catalog");
    // A catalog without its key: two rows for one table, or a name that is no identifier.
    db.exec("DROP TABLE tv_graph_tables;"
            "CREATE TABLE tv_graph_tables(tableName TEXT,role TEXT,cellName TEXT,layer INTEGER);"
            "INSERT INTO tv_graph_tables VALUES('shapes','source','TOP',1),('shapes','cut_result','TOP',1),"
            "('bare','cut_result','TOP',2);");
    compareAll("a table listed twice");
    // Removing the second "shapes" row first leaves the bad name as the only trouble in the
    // catalog, so this state does not repeat the one before.
    db.exec("DELETE FROM tv_graph_tables WHERE tableName='shapes' AND role='cut_result';"
            "INSERT INTO tv_graph_tables VALUES('x y','source','TOP',1)");
    compareAll("a name that is no identifier");
    db.exec("DROP TABLE tv_graph_tables");
    compareAll("no catalog");
}

TEST(ShapePropertiesTest, ABatchReadReportsEachRowAndCanBeCancelled) {
    StoreDatabase db;
    db.addSquares("a", 3);
    db.addShapeTable("b", {{5, storetest::rectangleWkt(0, 0, 1, 1)}, {2, storetest::rectangleWkt(0, 0, 1, 1)}});
    registerTable(db, "a", "source");
    registerTable(db, "b", "source");
    const QString path = QString::fromStdString(db.path().string());
    std::vector<std::pair<std::size_t, std::size_t>> reports;
    std::vector<ShapeProperties> out;
    QString error;
    // Table "b" is named twice but counted once: two rows of "b" and three of "a" make the total
    // of 5. The callback must return true for the read to go on.
    ASSERT_TRUE(readBatchShapeProperties(path, {"b", "a", "b"}, out, error, [&](std::size_t read, std::size_t total) {
        reports.emplace_back(read, total);
        return true;
    })) << error.toStdString();
    EXPECT_EQ(out.size(), 5U);
    EXPECT_EQ(reports, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));

    // The callback agrees after the first row and declines at the second. The five rows left in
    // out by the earlier call must be gone as well, so a cancelled read hands over nothing
    // partial.
    EXPECT_FALSE(readBatchShapeProperties(path, {"a", "b"}, out, error,
                                          [](std::size_t read, std::size_t) { return read < 2; }));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(error, QString::fromUtf8(kShapePropertyCancelledText));
}

namespace {

void expectRows(const std::vector<ResolvedShapeRow>& rows, const std::vector<ResolvedShapeRow>& searched,
                const std::string& name) {
    // The sizes must match before the loop indexes both lists. The assertion only leaves this
    // helper; the caller continues.
    ASSERT_EQ(rows.size(), searched.size()) << name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].resolved, searched[i].resolved) << name << " shape " << i;
        EXPECT_EQ(rows[i].key, searched[i].key) << name << " shape " << i;
        EXPECT_EQ(rows[i].error, searched[i].error) << name << " shape " << i;
    }
}

// All shapes resolved at once answer as each searched on its own, read with
// their cells and looked up by the keys of the file as it is (unless its
// columns do not compare plainly: then there are no keys).
void expectResolvedAtOnce(sqlite3* connection, const std::vector<DisplayShapeId>& shapes,
                          const std::vector<ResolvedShapeRow>& searched, const std::string& name, bool keyed = true) {
    // Hands out references into the caller's list, which outlives both calls below.
    const auto shapeAt = [&](std::size_t i) -> const DisplayShapeId& { return shapes[i]; };
    std::vector<ResolvedShapeRow> rows;
    ASSERT_TRUE(resolveShapeDatabaseRows(connection, shapes.size(), shapeAt, rows)) << name;
    expectRows(rows, searched, name);
    // Starts as Failed so that Ready or NotPlain can only come from the read itself.
    ShapeSourceKeys::Read outcome = ShapeSourceKeys::Read::Failed;
    const std::shared_ptr<const ShapeSourceKeys> keys = ShapeSourceKeys::read(connection, nullptr, outcome);
    EXPECT_EQ(outcome, keyed ? ShapeSourceKeys::Read::Ready : ShapeSourceKeys::Read::NotPlain) << name;
    ASSERT_EQ(keys != nullptr, keyed) << name;
    if (!keys) return;
    // Runs again into the same rows vector, so answers added to the old ones instead of replacing
    // them would show up as a wrong size.
    ASSERT_TRUE(resolveShapeDatabaseRows(connection, shapes.size(), shapeAt, rows, nullptr, keys.get())) << name;
    expectRows(rows, searched, name + " by keys");
}

}  // namespace

TEST(ShapePropertiesTest, ResolvesDisplayedShapesToRows) {
    tvtest::TempDir dir;
    const auto path = dir.path() / "graph.db";
    tvtest::writeGraphDatabase(path, tvtest::hierarchyLayout());
    tvtest::SqliteTestConnection db(path);
    // The starting shape is synced, bound and has exactly one occurrence: ordinal 0 of cell CHILD
    // at TOP/CHILD[0:1], layer 1, data type 0. Each case spoils or replaces one aspect of a copy
    // of it.
    DisplayShapeId shape;
    shape.syncState = ShapeSyncState::Synced;
    shape.binding.rowId = 0;
    shape.binding.topCellName = "TOP";
    shape.source = "sidecar";
    shape.occurrences = {SourceOccurrence{0, "CHILD", "TOP/CHILD[0:1]", 1, 0}};
    struct Case {
        const char* name;
        std::function<void(DisplayShapeId&)> change;
        ShapeRowKey key;
        const char* error;
    };
    // An empty error text marks a case that must resolve. Shapes from "db" and "cut_result"
    // already carry their table name and dbRowId, and the expected key is just these two; the
    // others are looked up by cell, path, layer and ordinal.
    const std::vector<Case> cases = {
        {"one match", [](DisplayShapeId&) {}, {"chip_Layer_1", 3}, ""},
        {"top cell from cellName", [](DisplayShapeId& s) { s.binding.topCellName.clear(), s.cellName = "TOP"; },
         {"chip_Layer_1", 3}, ""},
        {"no match", [](DisplayShapeId& s) { s.occurrences.edit()[0].sourceShapeOrdinal = 5; }, {}, "未找到标准源图形"},
        {"empty path against the cell name",
         [](DisplayShapeId& s) { s.occurrences = {SourceOccurrence{0, "TOP", "", 1, 0}}; }, {"chip_Layer_1", 1}, ""},
        {"two occurrences",
         [](DisplayShapeId& s) { s.occurrences.push_back(s.occurrences[0]); }, {}, "此图形没有唯一的数据库身份"},
        {"no occurrence", [](DisplayShapeId& s) { s.occurrences.clear(); }, {}, "此图形没有唯一的数据库身份"},
        {"gds", [](DisplayShapeId& s) { s.source = "gds"; }, {}, "此图形没有唯一的数据库身份"},
        {"unsynced", [](DisplayShapeId& s) { s.syncState = ShapeSyncState::Dirty; }, {}, "图形尚未入库或有未保存修改"},
        {"unbound", [](DisplayShapeId& s) { s.binding.rowId = -1; }, {}, "图形尚未入库或有未保存修改"},
        {"db", [](DisplayShapeId& s) { s.source = "db", s.binding.tableName = "shapes", s.dbRowId = 9; },
         {"shapes", 9}, ""},
        {"cut_result", [](DisplayShapeId& s) { s.source = "cut_result", s.binding.tableName = "cut", s.dbRowId = 2; },
         {"cut", 2}, ""},
        {"db with a bad table", [](DisplayShapeId& s) { s.source = "db", s.binding.tableName = "a;b"; }, {},
         "图形表名称无效"},
    };
    ShapeRowResolver resolver(db.get());  // one for all cases: it keeps what it read
    std::vector<DisplayShapeId> all;
    std::vector<ResolvedShapeRow> one;
    for (const Case& c : cases) {
        DisplayShapeId s = shape;
        c.change(s);
        all.push_back(s);
        ShapeRowKey out;
        QString error;
        const bool ok = resolveShapeDatabaseRow(db.get(), s, out, error);
        // A refused shape is kept with an empty key, which is what the resolution of all shapes at
        // once is expected to give for it.
        one.push_back({ok, ok ? out : ShapeRowKey{}, error});
        EXPECT_EQ(ok, *c.error == '\0') << c.name;
        EXPECT_EQ(error, u(c.error)) << c.name;
        if (ok) {
            EXPECT_EQ(out, c.key) << c.name;
        }
        ShapeRowKey many;
        QString manyError;
        EXPECT_EQ(resolver.resolve(s, many, manyError), ok) << c.name;
        EXPECT_EQ(manyError, error) << c.name;
        // Checked for refusals too: both keys start out empty, so neither way may leave a
        // half-filled one behind.
        EXPECT_EQ(many, out) << c.name;
    }
    expectResolvedAtOnce(db.get(), all, one, "cases");
    // Copies the mapping of row 3 under layout 2. Cell, layer, path and ordinal stay the same, so
    // the shape that had one match now has two and must be refused instead of getting either.
    db.exec("INSERT INTO GDSShapeSources SELECT 2,tableName,rowId,topCellName,sourceCellName,sourceLayer,"
            "sourceDataType,instancePath,sourceShapeOrdinal,displayId FROM GDSShapeSources WHERE rowId=3 AND "
            "tableName='chip_Layer_1'");
    ShapeRowKey out;
    QString error;
    EXPECT_FALSE(resolveShapeDatabaseRow(db.get(), shape, out, error));
    EXPECT_EQ(error, u("标准源图形映射不唯一"));
    expectResolvedAtOnce(db.get(), {shape}, {{false, {}, error}}, "duplicate");

    // Keys read before a row went: the shape whose row is gone is answered
    // by reading its cell.
    ShapeSourceKeys::Read outcome = ShapeSourceKeys::Read::Failed;
    // These keys are read while the copied row is still there, so they know two candidates for the
    // first shape.
    const auto keys = ShapeSourceKeys::read(db.get(), nullptr, outcome);
    ASSERT_TRUE(keys);
    db.exec("DELETE FROM GDSShapeSources WHERE layoutId=2");
    std::vector<ResolvedShapeRow> stale;
    ASSERT_TRUE(resolveShapeDatabaseRows(
        db.get(), all.size(), [&](std::size_t i) -> const DisplayShapeId& { return all[i]; }, stale, nullptr,
        keys.get()));
    // The delete brings the table back to its state before the copy, so the answers gathered in
    // the case loop are the right ones again, whatever the keys still hold.
    expectRows(stale, one, "keys of a row that went");

    // A raised flag stops it with nothing answered.
    const std::atomic<bool> cancelled{true};
    // Starts with one element so that the empty result shows the vector was cleared, not merely
    // left alone.
    std::vector<ResolvedShapeRow> rows(1);
    EXPECT_FALSE(resolveShapeDatabaseRows(
        db.get(), all.size(), [&](std::size_t i) -> const DisplayShapeId& { return all[i]; }, rows, &cancelled));
    EXPECT_TRUE(rows.empty());
}

// The resolver of many shapes answers each as the search for one shape does,
// over stored values the writers never produce but a file may hold: a NULL or
// empty path, a path naming the cell, a real or text ordinal, a duplicate;
// also when the columns compare case-blind, which the resolver leaves to the
// search.
TEST(ShapePropertiesTest, ResolverAnswersEveryShapeAsTheSearch) {
    // The first round compares the cell name exactly, the second lets 'A' equal 'a'. Keys are
    // expected only in the first.
    for (const char* collation : {"", " COLLATE NOCASE"}) {
        tvtest::TempDir dir;
        tvtest::SqliteTestConnection db(dir.path() / "sources.db");
        // The ordinal column has INTEGER affinity: SQLite keeps 3.5 as a real and 'x' as text, but
        // stores 4.0 as the integer 4. The path may be NULL here.
        db.exec(std::string("CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT "
                            "NULL,rowId INTEGER NOT NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL") +
                collation +
                ",sourceLayer INTEGER NOT NULL,sourceDataType INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal "
                "INTEGER NOT NULL,displayId INTEGER,PRIMARY KEY(layoutId, tableName, rowId));"
                "CREATE INDEX idx_GDSShapeSources_sourceCell ON GDSShapeSources(sourceCellName);");
        // Rows 4 and 5 agree in all but their id, which makes the ambiguous case. Row 9 differs
        // from the others in the letter case of its cell, row 8 in its top cell, and row 10 holds
        // its path as a blob under data type 7.
        db.exec("INSERT INTO GDSShapeSources (tableName,rowId,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                "instancePath,sourceShapeOrdinal) VALUES "
                "('t',1,'TOP','A',1,0,NULL,0),"       // NULL path
                "('t',2,'TOP','A',1,0,'',1),"         // empty path
                "('t',3,'TOP','A',1,0,'A',2),"        // the path names the cell
                "('t',4,'TOP','A',1,0,'TOP/A[0]',3),"
                "('t',5,'TOP','A',1,0,'TOP/A[0]',3),"  // a duplicate of row 4
                "('t',6,'TOP','A',2,0,'TOP/A[1]',3.5),"
                "('t',7,'TOP','A',2,0,'TOP/A[1]','x'),"
                "('t',8,'OTHER','A',1,0,'TOP/A[0]',4),"
                "('t',9,'TOP','a',1,0,'TOP/a[0]',4),"
                "('t',10,'TOP','A',1,7,X'41',5)");
        db.exec("UPDATE GDSShapeSources SET sourceShapeOrdinal=4.0 WHERE rowId=8");
        std::vector<DisplayShapeId> shapes;
        // Adds a synced sidecar shape with a single occurrence. The data type is fixed at 0, so
        // row 10 with its type 7 is not a match for any of them.
        const auto add = [&](const std::string& cell, const std::string& path, std::int64_t ordinal, int layer = 1,
                             const std::string& top = "TOP") {
            DisplayShapeId shape;
            shape.syncState = ShapeSyncState::Synced;
            shape.binding.rowId = 0;
            shape.binding.topCellName = top;
            shape.source = "sidecar";
            shape.occurrences = {SourceOccurrence{ordinal, cell, path, layer, 0}};
            shapes.push_back(shape);
        };
        // Nine shapes: each of the three paths is tried with ordinals 0, 1 and 2, so the NULL
        // path, the empty path and the path naming the cell are each asked for in every spelling,
        // next to a path that is not stored.
        for (const std::string path : {"", "A", "x"}) {
            for (std::int64_t ordinal = 0; ordinal <= 2; ++ordinal) add("A", path, ordinal);
        }
        // Meets the duplicate rows 4 and 5. The next one asks for ordinal 3 on layer 2, where only
        // 3.5 and 'x' are stored.
        add("A", "TOP/A[0]", 3);
        add("A", "TOP/A[1]", 3, 2);
        add("A", "TOP/A[0]", 4, 1, "OTHER");
        // This shape and the next differ only in the case of the cell name, which is where the two
        // collations can give different answers.
        add("A", "TOP/a[0]", 4);
        add("a", "TOP/a[0]", 4);
        add("A", "A", 5);
        add("B", "", 0);
        // A shape that names its row directly travels along with the searched ones; its occurrence
        // is still filled in because the loop below reads the first one for its label.
        shapes.push_back(shapes.front());
        shapes.back().source = "db";
        shapes.back().binding.tableName = "t";
        shapes.back().dbRowId = 2;

        ShapeRowResolver resolver(db.get());
        std::set<std::string> answers;
        std::vector<ResolvedShapeRow> searched;
        for (const DisplayShapeId& shape : shapes) {
            const SourceOccurrence& o = shape.occurrences.front();
            const std::string name = std::string(collation) + " " + o.sourceCellName + "|" + o.instancePath + "|" +
                                     std::to_string(o.sourceShapeOrdinal) + "|" + shape.binding.topCellName;
            ShapeRowKey one;
            QString oneError;
            const bool ok = resolveShapeDatabaseRow(db.get(), shape, one, oneError);
            searched.push_back({ok, ok ? one : ShapeRowKey{}, oneError});
            ShapeRowKey many;
            QString manyError;
            EXPECT_EQ(resolver.resolve(shape, many, manyError), ok) << name;
            EXPECT_EQ(manyError, oneError) << name;
            EXPECT_EQ(many, one) << name;
            // A set of row ids and messages, so equal answers count once and the checks below can
            // tell that the shapes do not all end the same way.
            answers.insert(ok ? std::to_string(one.rowId) : oneError.toStdString());
        }
        // The cases reach matches, misses and the duplicate alike.
        EXPECT_GE(answers.size(), 5u) << collation;
        EXPECT_TRUE(answers.count("标准源图形映射不唯一")) << collation;
        EXPECT_TRUE(answers.count("未找到标准源图形")) << collation;
        expectResolvedAtOnce(db.get(), shapes, searched, collation, *collation == '\0');
    }
}

TEST(ShapePropertiesTest, ConvertsMicronText) {
    const std::int64_t minPm = std::numeric_limits<std::int64_t>::min();
    const std::int64_t maxPm = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t pm;
        // One micron is 1,000,000 pm, so six decimals hold every value exactly: 1500000 gives
        // 1.500000, and -1 gives -0.000001 with its sign kept. The smallest 64-bit value is
        // included because its magnitude does not fit the signed type.
        const char* text;
    } formats[] = {{0, "0.000000"}, {1500000, "1.500000"}, {-1, "-0.000001"},
                   {minPm, "-9223372036854.775808"}, {maxPm, "9223372036854.775807"}};
    for (const auto& f : formats) {
        EXPECT_EQ(formatPmAsMicrons(f.pm), u(f.text));
        // Starts at 1, which is none of the expected values, so even the result 0 has to be
        // written by the parser.
        std::int64_t back = 1;
        EXPECT_TRUE(parseMicronsToPm(u(f.text), back)) << f.text;
        EXPECT_EQ(back, f.pm) << f.text;
    }
    const struct {
        const char* text;
        // A plus sign, a negative zero, leading zeros and white space around the number are all
        // accepted.
        std::int64_t pm;
    } accepted[] = {{"+1.5", 1500000}, {"-0", 0}, {"007", 7000000}, {"  2.000001\t", 2000001}};
    for (const auto& a : accepted) {
        std::int64_t out = 1;
        EXPECT_TRUE(parseMicronsToPm(u(a.text), out)) << a.text;
        EXPECT_EQ(out, a.pm) << a.text;
    }
    // Refused are a seventh decimal, a missing digit on either side of the point, exponents, a
    // comma, a doubled sign, a digit outside ASCII, and values one picometre beyond either 64-bit
    // limit. The output must keep its 42, so callers can rely on the old value after a failed
    // parse.
    for (const char* text : {"1.0000001", ".5", "1.", "1e3", "9223372036854.775808", "-9223372036854.775809",
                             "99999999999999999999", "", "1,5", "--1", "١"}) {
        std::int64_t out = 42;
        EXPECT_FALSE(parseMicronsToPm(u(text), out)) << text;
        EXPECT_EQ(out, 42) << text;
    }
}

TEST(ShapePropertiesTest, BatchScopeReadsEachRowOnce) {
    StoreDatabase db;
    db.addSquares("a", 3);
    // Row 5 is inserted ahead of row 2, so the ascending order expected below has to come from the
    // read and not from the order of insertion.
    db.addShapeTable("b", {{5, storetest::rectangleWkt(0, 0, 1, 1)}, {2, storetest::rectangleWkt(0, 0, 1, 1)}});
    registerTable(db, "a", "source");
    registerTable(db, "b", "source");
    // Holds a stale entry at first, which must not survive into the result.
    std::vector<ShapeProperties> out(1);
    QString error;
    ASSERT_TRUE(readBatchShapeProperties(QString::fromStdString(db.path().string()), {"b", "a", "b"}, out, error))
        << error.toStdString();
    std::vector<ShapeRowKey> keys;
    for (const ShapeProperties& p : out) {
        keys.push_back({p.tableName, p.rowId});
        EXPECT_EQ(p.digest.size(), 32);
        // Rows of a batch are not offered for geometry editing, although their tables are listed
        // as sources.
        EXPECT_FALSE(p.geometryEditable);
    }
    // Tables follow the order in which they are first named, "b" before "a", and rows go by
    // ascending id within each; the second "b" adds nothing.
    EXPECT_EQ(keys, (std::vector<ShapeRowKey>{{"b", 2}, {"b", 5}, {"a", 1}, {"a", 2}, {"a", 3}}));

    // Table "a" could be read, but one missing table fails the whole batch and leaves the list
    // empty.
    EXPECT_FALSE(readBatchShapeProperties(QString::fromStdString(db.path().string()), {"a", "c"}, out, error));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(error, u("no such table: c"));
    // A file that cannot be opened gets the reader's own text, unlike the missing table above,
    // where SQLite's message comes through.
    EXPECT_FALSE(readBatchShapeProperties(u("/nonexistent/x.db"), {"a"}, out, error));
    EXPECT_EQ(error, u("无法读取图形数据库"));

    ShapeProperties one;
    EXPECT_TRUE(readShapePropertiesFromFile(QString::fromStdString(db.path().string()), {"b", 5}, one, error));
    EXPECT_EQ(one.bbox, (GeometryStoreBound{0, 0, 1, 1}));
    EXPECT_FALSE(readShapePropertiesFromFile(u("/nonexistent/x.db"), {"b", 5}, one, error));
    EXPECT_EQ(error, u("无法读取图形数据库"));
    EXPECT_EQ(one.rowId, 5);  // untouched on failure

    std::vector<GraphCatalogEntry> catalog;
    ASSERT_TRUE(readGraphCatalogFromFile(QString::fromStdString(db.path().string()), catalog, error));
    EXPECT_EQ(catalog.size(), 2u);
}

}  // namespace

namespace {

// The hierarchy's database with rows enough for several pauses of a read of
// its keys, and for several lets-go of its lock, with NULL, empty and named
// paths.
void writeManySourceRows(const std::filesystem::path& path) {
    tvtest::writeGraphDatabase(path, tvtest::hierarchyLayout());
    tvtest::SqliteTestConnection db(path);
    // Adds 20,000 rows under layout 3. By i % 4 a quarter get a NULL path, a quarter an empty one
    // and half a path of their own: i = 5 gives layer 5, data type 2, the empty path and ordinal
    // 5.
    db.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20000) "
            "INSERT INTO GDSShapeSources(layoutId,tableName,rowId,topCellName,sourceCellName,sourceLayer,"
            "sourceDataType,instancePath,sourceShapeOrdinal,displayId) SELECT 3,'chip_Layer_1',1000+i,'TOP','CHILD',"
            "i%7,i%3,CASE i%4 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE 'TOP/CHILD['||i||']' END,i%5000,NULL FROM k");
}

}  // namespace

// A read of the keys paused every few thousand rows and gone on with answers
// as one read: the row the statement stood on at each pause is filed too.
TEST(ShapePropertiesTest, KeysReadInPausesAreOneReadsKeys) {
    tvtest::TempDir dir;
    const auto path = dir.path() / "graph.db";
    writeManySourceRows(path);
    tvtest::SqliteTestConnection db(path);
    ShapeSourceKeys::Read outcome = ShapeSourceKeys::Read::Failed;
    // The uninterrupted read is the yardstick for both the row count and the candidates of every
    // row.
    const auto whole = ShapeSourceKeys::read(db.get(), nullptr, outcome);
    ASSERT_EQ(outcome, ShapeSourceKeys::Read::Ready);

    ShapeSourceKeys::Reading reading(db.get());
    // Stays raised throughout, so each run stops at its next pause. The loop below ends only
    // because every run gets further than the one before.
    const std::atomic<bool> pause{true};
    int pauses = 0;
    while ((outcome = reading.run(nullptr, &pause)) == ShapeSourceKeys::Read::Paused) ++pauses;
    ASSERT_EQ(outcome, ShapeSourceKeys::Read::Ready);
    // Guards the test itself: with too few pauses the comparison would say little about going on
    // after one.
    EXPECT_GE(pauses, 4);
    const auto paused = reading.keys();
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->rows(), whole->rows());

    // The occurrence is filled by column position: 4 is the ordinal, 1 the cell, 5 the path.
    // COALESCE turns a NULL path into the empty text, since the occurrence holds a string.
    SqliteStatement rows(db.get(), "SELECT topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                   "sourceShapeOrdinal,COALESCE(instancePath,'') FROM GDSShapeSources");
    ASSERT_TRUE(rows.ok());
    std::size_t looked = 0;
    while (rows.step() == SQLITE_ROW) {
        const SourceOccurrence occurrence{rows.int64(4), rows.text(1), rows.text(5),
                                          static_cast<std::int32_t>(rows.int64(2)),
                                          static_cast<std::int32_t>(rows.int64(3))};
        const auto expected = whole->candidates(rows.text(0), occurrence);
        // The key is built from a stored row, so the whole read must find at least that one; two
        // empty lists would otherwise pass as equal.
        ASSERT_FALSE(expected.empty()) << looked;
        ASSERT_EQ(paused->candidates(rows.text(0), occurrence), expected) << looked;
        ++looked;
    }
    // Ties the number of rows looked up to the number filed, so a row left out of the keys cannot
    // go unnoticed.
    EXPECT_EQ(looked, paused->rows());
}

// A writer that waits for the file, as SpatiaLite's connections do, gets its
// turn while the keys are read: on a rollback journal a reader's lock fails
// every COMMIT, and a read of millions of rows takes seconds. The read lets
// go of it every few thousand rows, waits for the writer in turn, and still
// files every row.
TEST(ShapePropertiesTest, AKeysReadLetsAWaitingWriterIn) {
    tvtest::TempDir dir;
    const auto path = dir.path() / "graph.db";
    writeManySourceRows(path);
    tvtest::SqliteTestConnection db(path);
    // Lets the reading connection wait for up to five seconds when the writer holds the file,
    // instead of failing at once with a busy error.
    sqlite3_busy_timeout(db.get(), 5000);
    ShapeSourceKeys::Read outcome = ShapeSourceKeys::Read::Failed;
    // Read before the hook is set and with no writer about, this gives the row count to compare
    // with.
    const auto alone = ShapeSourceKeys::read(db.get(), nullptr, outcome);
    ASSERT_EQ(outcome, ShapeSourceKeys::Read::Ready);

    // Three states, so that the wait in the hook can tell a writer still at work from one that was
    // turned away.
    enum Writer { NotBegun, Committed, Refused };
    std::atomic<int> writer{NotBegun};
    std::thread writing;
    std::size_t filed = 0;
    // Runs for each row as it is filed and can hold the read up. The first row starts the writer,
    // so the writer meets a read already under way.
    setShapeSourceKeysRowHook([&](const std::function<bool()>&) {
        ++filed;
        if (filed == 1) {
            writing = std::thread([&] {
                tvtest::SqliteTestConnection other(path);
                // The writer gives up after three seconds, well within the ten for which the hook
                // may hold the read, so its outcome is settled before the read moves on.
                sqlite3_busy_timeout(other.get(), 3000);
                // BEGIN IMMEDIATE takes the write lock while a reader is still active; on a
                // rollback journal it is the COMMIT that needs the readers gone. An error in any
                // of the three statements counts as Refused.
                writer = sqlite3_exec(other.get(), "BEGIN IMMEDIATE; CREATE TABLE tv_written(x); COMMIT", nullptr,
                                      nullptr, nullptr) == SQLITE_OK
                             ? Committed
                             : Refused;
            });
            // The writer reaches its COMMIT and waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else if (filed == 10000) {
            // Held here until the writer ended, a read that never let go
            // keeps it out past its timeout.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Ends as soon as the writer reports either outcome; the deadline only keeps a stuck
            // writer from hanging the test.
            while (writer == NotBegun && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    const auto read = ShapeSourceKeys::read(db.get(), nullptr, outcome);
    // The hook refers to local variables of this test, so it is taken out before they go and
    // before another read could call it.
    setShapeSourceKeysRowHook({});
    // Joined ahead of the assertions that can leave the test, because destroying a thread that is
    // still joinable ends the program. If no row was filed, no thread was started and there is
    // nothing to join.
    if (writing.joinable()) writing.join();
    EXPECT_EQ(writer, Committed);
    ASSERT_EQ(outcome, ShapeSourceKeys::Read::Ready);
    // The writer's turn in the middle must neither lose rows nor file them twice.
    EXPECT_EQ(read->rows(), alone->rows());
    // Seen from the reading connection, the new table proves that the commit reached the file.
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name='tv_written'"), 1);
}
