// A fixture cut from its final table to the published file: the normalized
// fragments are streamed into the writer in pages of 4096 rows, the way the
// converter feeds it, with an export grid, the source's comparison context
// and a small-shape threshold; then every reader of the format gets back what
// went in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CutTableFixture.h"
#include "cutting/CutComparisonContext.h"
#include "cutting/ExposureGeometryNormalizer.h"
#include "cutting/SmallShapeTables.h"
#include "cutting/StandardCutResultWriter.h"
#include "db/TvDBUtils.h"
#include "workspace/WorkspaceScan.h"

namespace {

using namespace exposuretest;

// The limit lies between the 30 pm width of the strip and the 200 pm arms of the L, so only the
// strip's pieces count as small.
constexpr std::int64_t kThresholdPm = 100;

// The source layer and what the passes make of it in 1000 pm sub fields.
void buildFixtureCut(CutTables& tables) {
    // The source shapes go into the same database file as the final table, which is why one path
    // later serves both as comparison source and as the attached table.
    tables.connection().exec(
        "CREATE TABLE src_Layer_1(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
        "INSERT INTO src_Layer_1 VALUES"
        "(1,'Polygon',1.0,GeomFromText('POLYGON((100 100,2600 100,2600 700,100 700,100 100))',3857)),"
        "(2,'Polygon',2.0,GeomFromText('POLYGON((1200 1100,1230 1100,1230 3500,1200 3500,1200 1100))',3857)),"
        "(3,'Polygon',1.0,GeomFromText('POLYGON((2100 2100,2900 2100,2900 2300,2300 2300,2300 2900,2100 2900,"
        "2100 2100))',3857)),"
        "(4,'Circle',1.0,GeomFromText('POLYGON((3700 3500,3500 3700,3300 3500,3500 3300,3700 3500))',3857)),"
        "(5,'Point',1.0,GeomFromText('POINT(3900 100)',3857));");
    // Builds a closed ring: WKT needs the first corner repeated at the end.
    const auto rectangle = [](int x0, int y0, int x1, int y1) {
        const std::string a = std::to_string(x0), b = std::to_string(y0), c = std::to_string(x1),
                          d = std::to_string(y1);
        return "POLYGON((" + a + " " + b + "," + c + " " + b + "," + c + " " + d + "," + a + " " + d + "," + a + " " +
               b + "))";
    };
    // The clamping cuts the 100..2600 rectangle at the sub field edges: x runs 100..1000,
    // 1000..2000 and 2000..2600 for columns 0, 1 and 2.
    for (int column = 0; column < 3; ++column) {
        tables.addFragment(rectangle(std::max(100, column * 1000), 100, std::min(2600, column * 1000 + 1000), 700),
                           {.orgID = 1, .xNum = column, .yNum = 0});
    }
    // The strip is cut the same way along y, into 1100..2000, 2000..3000 and 3000..3500. These
    // ends return below as the ends of the three lines.
    for (int row = 1; row < 4; ++row) {
        tables.addFragment(rectangle(1200, std::max(1100, row * 1000), 1230, std::min(3500, row * 1000 + 1000)),
                           {.dose = 2.0, .orgID = 2, .xNum = 1, .yNum = row});
    }
    // Not an exposure piece: the normalizer splits it.
    tables.addFragment("POLYGON((2100 2100,2900 2100,2900 2300,2300 2300,2300 2900,2100 2900,2100 2100))",
                       {.orgID = 3, .xNum = 2, .yNum = 2});
    // The outline reaches 200 pm from the centre on both axes, in agreement with radius1.
    tables.addFragment(
        "POLYGON((3700 3500,3500 3700,3300 3500,3500 3300,3700 3500))",
        {.type = "Circle", .orgID = 4, .xNum = 3, .yNum = 3, .centerX = 3500, .centerY = 3500, .radius1 = 200});
    // The one row without an orgID, so the handling of a missing source number is covered as well.
    tables.addFragment("POINT(3900 100)", {.type = "Point", .orgID = std::nullopt, .xNum = 3, .yNum = 0});
}

// Reads the final table in id pages of 4096 rows; a NULL orgID becomes -1,
// other NULL numbers 0.
CutResultRecordSupplier pagedSupplier(sqlite3* db, const std::string& table) {
    // The position is held by shared pointer because the lambda may be copied on its way into the
    // request; all copies then advance the same cursor. Starting at the smallest 64-bit value lets
    // negative ids through as well.
    auto lastId = std::make_shared<std::int64_t>(std::numeric_limits<std::int64_t>::min());
    return [db, table, lastId](std::vector<StandardCutResultShapeRecord>& batch, std::string& error) {
        sqlite3_stmt* page = nullptr;
        // Each page resumes after the last id read, so the ascending order is essential: without
        // it lastId might not be the page's largest id, and rows could be skipped or read twice. A
        // call past the last row adds nothing to the batch and still returns true.
        const std::string sql =
            "SELECT id,type,dose,orgID,centerX,centerY,radius1,radius2,xNum,yNum,"
            "AsBinary(geometry) FROM " +
            table + " WHERE id > ? ORDER BY id LIMIT 4096;";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &page, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return false;
        }
        sqlite3_bind_int64(page, 1, *lastId);
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(page)) == SQLITE_ROW) {
            StandardCutResultShapeRecord record;
            record.id = sqlite3_column_int64(page, 0);
            record.type = reinterpret_cast<const char*>(sqlite3_column_text(page, 1));
            record.dose = sqlite3_column_double(page, 2);
            // SQLite reads a NULL integer as 0, which would pass for a real source number, hence
            // the explicit type test.
            record.orgID = sqlite3_column_type(page, 3) == SQLITE_NULL ? -1 : sqlite3_column_int64(page, 3);
            record.centerX = sqlite3_column_int64(page, 4);
            record.centerY = sqlite3_column_int64(page, 5);
            record.radius1 = sqlite3_column_double(page, 6);
            record.radius2 = sqlite3_column_double(page, 7);
            record.xNum = sqlite3_column_int64(page, 8);
            record.yNum = sqlite3_column_int64(page, 9);
            // The bytes are copied here because SQLite's blob pointer is valid only until the next
            // step or finalize.
            record.geometry.assign(static_cast<const char*>(sqlite3_column_blob(page, 10)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(page, 10)));
            // This early return bypasses the finalize after the loop, so it needs its own. Rows
            // read before the bad one stay in the batch, but the call reports failure.
            if (record.geometry.empty()) {
                error = "cut-result row contains empty geometry";
                sqlite3_finalize(page);
                return false;
            }
            *lastId = record.id;
            batch.push_back(std::move(record));
        }
        sqlite3_finalize(page);
        // The loop also ends on a read error. Only SQLITE_DONE counts as success, so a page broken
        // off halfway is not taken for a short last page.
        if (code != SQLITE_DONE) error = "page read failed";
        return code == SQLITE_DONE;
    };
}

TEST(CutResultEndToEnd, FixtureCutIsPublishedAndReadBack) {
    CutTables tables;
    buildFixtureCut(tables);
    std::string error;
    // Normalizing changes the table in place and adds rows, so it has to come before the total is
    // counted and the supplier starts reading.
    ASSERT_TRUE(ExposureGeometryNormalizer::normalize(tables.db(), tables.table(), 0, error, nullptr)) << error;
    ASSERT_GT(tables.count("orgID = 3"), 1) << "the L shape was split into pieces";
    const std::string sourcePath = sqlite3_db_filename(tables.db(), "main");

    // Declared before the connections opened on the published file, so it is destroyed after they
    // have closed.
    tvtest::TempDir workspace;
    const std::filesystem::path target = workspace / "src_cut_cut_result.db";
    StandardCutResultRequest request;
    request.targetPath = target.string();
    request.sourceDatabasePath = sourcePath;
    request.tableName = tables.table();
    request.cellName = tables.table();
    request.layer = 1;
    request.coordinateUnitPm = 1000;
    request.generation = 1;
    request.smallShapeThresholdPm = kThresholdPm;
    request.exportGrid = CutExportGrid{4000, 4000, 0, 0, 0, 0, 4000, 4000, 1000, 1000, 4, 4, 20, 16};
    request.hasExportGrid = true;
    // A reference into the request: the assignments below fill the request itself and must be done
    // before the write.
    CutComparisonContext& context = request.comparisonContext;
    context.sourceDatabasePath = sourcePath;
    context.sourceTable = "src_Layer_1";
    context.sourceCell = "TOP";
    context.sourceFingerprint = sourceFingerprint(tables.db(), "src_Layer_1");
    // Wide enough for the whole source, whose largest coordinate is 3900.
    context.bounds = CutComparisonBounds{0, 0, 3999, 3999};
    context.reverseTone = false;
    request.hasComparisonContext = true;
    // Counted on the same table the supplier pages through, after the L shape was split, so the
    // declared and the supplied number of rows agree.
    request.declaredTotal = tables.count();
    request.recordSupplier = pagedSupplier(tables.db(), tables.table());
    request.cancelFlag = std::make_shared<std::atomic<bool>>(false);

    const StandardCutResultWriteResult written = StandardCutResultWriter::write(request);
    ASSERT_EQ(written.code, 0) << written.message;
    EXPECT_EQ(written.writtenCount, tables.count());

    // Read back through a plain connection, the final table attached beside it.
    tvtest::SqliteTestConnection result(target);
    // The count at the end turns the query into an aggregate: a second registered table would show
    // as a 2 in the text instead of as an extra row that goes unread.
    EXPECT_EQ(result.text("SELECT tableName||','||role||','||schemaVersion||','||generation||','||exposureGeneration||"
                          "','||count(*) FROM tv_graph_tables;"),
              "cut,cut_result,3,1,-1,1");
    EXPECT_EQ(result.integer("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='tv_cut_export_order';"),
              1);
    std::set<std::string> columns;
    // Collects those expected columns that exist. The comparison below then catches a missing
    // column, and the total of 11 catches an additional one.
    for (const std::string& name : expectedCutResultColumns(3)) {
        if (result.integer("SELECT count(*) FROM pragma_table_info('cut') WHERE name='" + name + "';") == 1) {
            columns.insert(name);
        }
    }
    EXPECT_EQ(columns, expectedCutResultColumns(3));
    EXPECT_EQ(result.integer("SELECT count(*) FROM pragma_table_info('cut');"), 11);

    result.exec("ATTACH DATABASE '" + sourcePath + "' AS final;");
    // Both files have a table named cut; the unqualified name means the published one. The ifnull
    // is needed because a comparison with NULL is never true, which would drop the Point row from
    // the count.
    EXPECT_EQ(result.integer("SELECT count(*) FROM cut r JOIN final.cut f ON f.id = r.id WHERE f.type = r.type AND "
                             "AsBinary(f.geometry) = AsBinary(r.geometry) AND f.dose = r.dose AND f.xNum = r.xNum AND "
                             "f.yNum = r.yNum AND ifnull(f.orgID, -1) = r.orgID;"),
              tables.count() - 3)
        << "every row but the three thin strip pieces comes back unchanged";
    // A strip 30 pm wide becomes its centre line, x = (1200 + 1230) / 2 = 1215. Each line keeps
    // the y range of its fragment, so neighbours still meet at 2000 and 3000. The inner ordering
    // by id fixes the order of the joined text.
    EXPECT_EQ(result.text("SELECT group_concat(ST_AsText(GeomFromWKB(AsBinary(geometry))), ';') FROM (SELECT * FROM "
                          "cut WHERE type = 'PolygonLine' ORDER BY id);"),
              "LINESTRING(1215 1100, 1215 2000);LINESTRING(1215 2000, 1215 3000);LINESTRING(1215 3000, 1215 3500)");
    // The converted rows keep the source number and dose of the strip they came from.
    EXPECT_EQ(result.integer("SELECT count(*) FROM cut WHERE type='PolygonLine' AND centerX=0 AND centerY=0 AND "
                             "radius1=0 AND radius2=0 AND orgID=2 AND dose=2.0;"),
              3);

    const CutComparisonContext loaded = loadCutComparisonContext(target.string(), "cut");
    EXPECT_EQ(loaded.sourceDatabasePath, sourcePath);
    EXPECT_EQ(loaded.sourceTable, "src_Layer_1");
    EXPECT_EQ(loaded.sourceCell, "TOP");
    EXPECT_EQ(loaded.sourceFingerprint, context.sourceFingerprint);
    EXPECT_EQ(loaded.bounds, context.bounds);
    // Compared as an optional, so a tone that was not stored fails here instead of passing for
    // normal tone.
    EXPECT_EQ(loaded.reverseTone, std::optional<bool>(false));

    ScopedSpatialiteDb reader;
    ASSERT_TRUE(reader.open(target.string(), SQLITE_OPEN_READONLY));
    std::map<std::int64_t, std::int64_t> widths;
    std::uint64_t displayWidth = 0;
    ASSERT_TRUE(readLineWidthMetadata(reader.handle, "cut", widths, displayWidth, error)) << error;
    std::string widthText;
    // The map iterates in ascending id, matching the ORDER BY of the query it is compared with.
    // For ids 4, 5 and 6 the text would be 4:30;5:30;6:30.
    for (const auto& [id, width] : widths)
        widthText += (widthText.empty() ? "" : ";") + std::to_string(id) + ":" + std::to_string(width);
    EXPECT_EQ(widthText, result.text("SELECT group_concat(id||':30', ';') FROM (SELECT id FROM cut WHERE "
                                     "type='PolygonLine' ORDER BY id);"))
        << "one width, the strip's 30 pm, per converted row";
    // Rules out that the two texts agree merely because both are empty.
    EXPECT_EQ(widths.size(), 3U);

    DBIndexEntry entry;
    ASSERT_TRUE(readCutResultEntry(target.string(), entry)) << "the workspace scan accepts the file";
    EXPECT_EQ(entry.sourceKind, "cut_result");
    EXPECT_EQ(entry.tableName, "cut");
    EXPECT_EQ(entry.layer, 1);
    EXPECT_EQ(entry.coordinateUnitPm, 1000);
}

}  // namespace
