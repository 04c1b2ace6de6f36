// Staging of whole layouts through the real flattening: the staged file is a
// complete graph database that SpatiaLite, the sidecar readers and the
// fixture of the sidecar tests agree with.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GdsTestWriter.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::GdsPoint;
using tvtest::GdsTestWriter;
using tvtest::GraphLayout;
using tvtest::SqliteTestConnection;
namespace fs = std::filesystem;

// A layout of the sidecar fixture as the GDSII stream it stands for
// (picometres to 1 nm database units).
std::string toGds(const GraphLayout& layout) {
    // The division truncates, so 1500 pm would become 1 nm. A layout handed to toGds has to lie on
    // whole nanometres, and its values have to fit 32 bits, or the staged coordinates cannot equal
    // those of the fixture.
    const auto nm = [](std::int64_t pm) { return static_cast<std::int32_t>(pm / 1000); };
    GdsTestWriter gds;
    for (const tvtest::GraphCell& cell : layout.cells) {
        gds.beginStructure(cell.name);
        for (const tvtest::GraphPolygon& polygon : cell.polygons) {
            std::vector<GdsPoint> points;
            for (const ShapePoint& p : polygon.ring) points.push_back({nm(p.x), nm(p.y)});
            gds.boundary(polygon.layer, polygon.datatype, points);
        }
        for (const tvtest::GraphReference& r : cell.references) {
            const GdsPoint at{nm(r.dxPm), nm(r.dyPm)};
            // A 1 x 1 reference becomes a plain SREF and anything larger an AREF. Position and
            // lattice are all that is passed on; a rotation, mirroring or magnification would need
            // further arguments here.
            if (r.columns * r.rows == 1) {
                gds.sref(r.target, at);
            } else {
                // An AREF stores the far ends of its lattice, not its pitch: the origin moved by
                // columns times the column pitch, then by rows times the row pitch. Three columns
                // of 400 nm from x = 0 give x = 1200. The sum is made in picometres and converted
                // once. Keeping at.y and at.x unchanged limits this to lattices parallel to the
                // axes.
                gds.aref(r.target, static_cast<int>(r.columns), static_cast<int>(r.rows), at,
                         {nm(r.dxPm + r.columns * r.pitchXPm), at.y}, {at.x, nm(r.dyPm + r.rows * r.pitchYPm)});
            }
        }
        gds.endStructure();
    }
    return gds.finish();
}

// Hashes the file as it lies on disk, so the result does not depend on what the reader recorded.
// The lower-case hex form matters because it is compared as text. A file that does not open fails
// the test here, but the caller still goes on to its comparison.
std::string sha256Of(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// Every row of the graph tables as text, ids that only number rows left out
// and references to them replaced by what they name.
std::multiset<std::string> graphRows(const fs::path& path) {
    // SpatiaLite can be left out because none of the queries calls a spatial function;
    // shape_geometry is merely counted. A query that looks into a geometry would need the
    // extension loaded.
    SqliteTestConnection db(path, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    // The literal in front tags each row with its table, so that rows of two tables cannot stand
    // in for each other. quote() keeps NULL apart from a text that reads the same. The joins swap
    // row ids for names, and a reference to an id that does not exist drops out of its join and
    // shows as a missing row.
    const char* const queries[] = {
        "SELECT 'GDSCells', name, isTop, quote(tableBaseName), visible, locked FROM GDSCells",
        "SELECT 'GDSInstances', parentCellName, targetCellName, instancePath, m11, m12, m21, m22, dx, dy, visible, "
        "locked FROM GDSInstances",
        "SELECT 'GDSShapeSources', layoutId, tableName, topCellName, sourceCellName, sourceLayer, sourceDataType, "
        "instancePath, sourceShapeOrdinal, displayId FROM GDSShapeSources",
        "SELECT 'metadata', key, value FROM metadata",
        "SELECT 'layouts', layoutId, layoutKind, topCellName, dbuPm FROM layouts",
        "SELECT 'cells', layoutId, cellName, isTop, quote(bboxMinX), quote(bboxMaxY) FROM cells",
        "SELECT 'instances', i.layoutId, p.cellName, t.cellName, instancePath, m11, m12, m21, m22, dxPm, dyPm, "
        "arrayColumns, arrayRows, arrayDxPm, arrayDyPm FROM instances i JOIN cells p ON p.cellId = i.parentCellId "
        "JOIN cells t ON t.cellId = i.targetCellId",
        "SELECT 'local_shapes', s.layoutId, c.cellName, klayoutShapeRef, layer, datatype, shapeType, "
        "s.bboxMinX, s.bboxMinY, s.bboxMaxX, s.bboxMaxY FROM local_shapes s JOIN cells c ON c.cellId = s.cellId",
        "SELECT 'shape_attrs', klayoutShapeRef, dose, extra, quote(orgID), quote(groupID) FROM shape_attrs a JOIN "
        "local_shapes s ON s.shapeId = a.shapeId",
        "SELECT 'shape_geometry', COUNT(*) FROM shape_geometry",
        "SELECT 'source_map', klayoutShapeRef, sourceCellName, sourceInstancePath, sourceLayer, sourceDatatype, "
        "sourceShapeOrdinal FROM source_map m JOIN local_shapes s ON s.shapeId = m.shapeId",
        "SELECT 'tv_graph_tables', * FROM tv_graph_tables",
    };
    // A multiset ignores the order of insertion, which may differ between the two writers, but
    // still counts duplicates: a row written twice on one side makes the comparison fail.
    std::multiset<std::string> rows;
    for (const char* query : queries) {
        sqlite3_stmt* statement = nullptr;
        // EXPECT is used because the ASSERT macros cannot return from a function that yields a
        // value. If a query does not prepare, the statement stays null, stepping it returns an
        // error instead of a row, and finalizing it does nothing, so the remaining queries still
        // run.
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), query, -1, &statement, nullptr), SQLITE_OK) << query << ": " << sqlite3_errmsg(db.get());
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                // Columns are joined with a bar, as in "GDSCells|TOP|1", and a NULL is spelled
                // out, since building a std::string from a null pointer is undefined.
                row += (i == 0 ? "" : "|") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.insert(row);
        }
        sqlite3_finalize(statement);
    }
    return rows;
}

// Shared set-up of the end-to-end tests: a data root, the import log redirected into it, and one
// source file that each call of read() writes anew at the same path. The path decides the names,
// so chip.gds leads to chip.db in the tests below.
class GdsStagingEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<GDSReader> read(const std::string& bytes, ProgressCallbackPercents* progress = nullptr) {
        // The path is kept in a member because the first test compares it with the recorded source
        // path and hashes the file again after staging.
        source_ = root_.path() / "sources" / "chip.gds";
        fs::create_directories(source_.parent_path());
        tvtest::writeGdsFile(source_, bytes);
        return GDSReader::create(source_.wstring().c_str(), progress, {});
    }
    fs::path stagingRoot() const { return root_.path() / "db" / ".gds-staging"; }

    tvtest::DataRoot root_;
    // Must stay declared after root_: members are initialised in order of declaration, and this
    // one builds its value from root_.path().
    tvtest::ScopedEnv log_{"TARVELO_IMPORT_LOG_FILE", (root_.path() / "import.log").string()};
    fs::path source_;
};

// TOP: a square, SUB placed twice and a 3 x 2 array of LEAF; SUB holds a
// triangle on layer 2 and places LEAF once; LEAF a square on 1/5.
std::string chipHierarchy() {
    // Each of the three cells holds one polygon, which gives the local shape count of 3. LEAF is
    // reached both through SUB and directly from TOP, so its square occurs 2 + 6 = 8 times; with
    // two triangles and TOP's own square that makes 11 occurrences.
    GdsTestWriter gds;
    gds.beginStructure("LEAF").boundary(1, 5, {{0, 0}, {200, 0}, {200, 200}, {0, 200}}).endStructure();
    gds.beginStructure("SUB")
        .boundary(2, 0, {{0, 0}, {1000, 0}, {0, 700}})
        .sref("LEAF", {300, 300}, {true, 1.0, 90.0})
        .endStructure();
    // The last two AREF points are lattice ends: 3 x 400 = 1200 in x, and 3000 + 2 x 500 = 4000 in
    // y.
    gds.beginStructure("TOP")
        .boundary(1, 0, {{-500, -500}, {500, -500}, {500, 500}, {-500, 500}})
        .sref("SUB", {2000, 0})
        .sref("SUB", {4000, 0}, {false, 2.0, 0.0})
        .aref("LEAF", 3, 2, {0, 3000}, {3 * 400, 3000}, {0, 3000 + 2 * 500})
        .endStructure();
    return gds.finish();
}

TEST_F(GdsStagingEndToEnd, ChipStagesOneCompleteDatabase) {
    // Both settings have to lead to the same finished database, so all checks run twice. The
    // folder of the first pass is left on disk, which is why the second one uses another task id:
    // an existing task folder is refused.
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred spatial index" : "spatial index at once");
        tvtest::ScopedEnv defer("TARVELO_GDS_DEFER_SPATIAL_INDEX", deferred ? "1" : "0");
        const std::unique_ptr<GDSReader> reader = read(chipHierarchy());
        const std::string taskId = deferred ? "gds_1_2" : "gds_1_1";
        const GdsStagingResult result = reader->persistStaging(taskId);
        // A completed staging still reports the WritingDatabase stage, with 100 percent; the file
        // has not been moved to its final path yet.
        ASSERT_EQ(result.status.stage, ImportStage::WritingDatabase) << result.status.resultText;
        EXPECT_EQ(result.status.percent, 100.0);
        EXPECT_EQ(result.status.detail, "GDS staging prepared");
        ASSERT_EQ(result.outputs.size(), 1u);
        const GdsStagedOutput& output = result.outputs.front();
        EXPECT_EQ(fs::path(output.stagingPath), stagingRoot() / taskId / "target-0.db");
        EXPECT_EQ(fs::path(output.finalPath), root_.path() / "db" / "chip.db");
        EXPECT_EQ(output.tableBaseName, "Orig");
        EXPECT_EQ(output.sourcePath, source_.string());

        // 1 + 2 x (1 + 1) + 6 polygon occurrences, every one with a row and a binding.
        std::int64_t rows = 0;
        for (const GdsTableRowCount& count : output.tableRowCounts) rows += count.rowCount;
        EXPECT_EQ(rows, 11);
        // Tables go by layer number without the datatype: 1/0 and 1/5 share Orig_Layer_1 with 1 +
        // 8 = 9 rows, and layer 2 has the 2 triangles.
        EXPECT_EQ(output.tableRowCounts.size(), 2u);  // Orig_Layer_1, Orig_Layer_2
        EXPECT_EQ(output.shapeSourceRows.size(), 11u);
        for (const GdsStagedShapeSourceRow& row : output.shapeSourceRows) {
            // The reference names the polygon inside its own cell, not the placement, so all eight
            // occurrences of LEAF's square carry the same one. Placements have to be told apart by
            // other columns.
            EXPECT_EQ(row.shapeRef.view(), row.sourceCellName + ":polygon:" + std::to_string(row.sourceShapeOrdinal))
                << "every row is a source-map row under its polygon's reference";
        }
        // These two count definitions, once per cell and per polygon, however often a cell is
        // placed. The 11 rows above count occurrences.
        EXPECT_EQ(output.cellCount, 3);
        EXPECT_EQ(output.localShapeCount, 3);
        // The bindings travel in the result itself and match those the reader keeps; the list
        // inside the status stays empty.
        EXPECT_EQ(result.bindings.size(), reader->rowBindings().size());
        EXPECT_FALSE(result.bindings.empty());
        EXPECT_TRUE(result.status.bindings.empty());

        SqliteTestConnection db(output.stagingPath);
        EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM GDSShapeSources"), 11);
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM source_map"), 11);
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM tv_graph_tables"), 2);
        for (const GdsTableRowCount& count : output.tableRowCounts) {
            SCOPED_TRACE(count.tableName);
            const std::string table = "'" + count.tableName + "'";
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM \"" + count.tableName + "\""), count.rowCount);
            // SpatiaLite keeps f_table_name in lower case, hence lower() here. The index table
            // checked next keeps the original case, as in idx_Orig_Layer_1_geometry, and is looked
            // up with the name unchanged.
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM geometry_columns WHERE f_table_name = lower(" + table +
                                 ") AND srid = 3857 AND spatial_index_enabled = 1"),
                      1);
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_' || " + table +
                                 " || '_geometry'"),
                      1);
            // IS NOT 1 also counts rows for which ST_IsValid gives NULL or -1. With <> 1 a NULL
            // would be filtered out and a missing geometry would pass unnoticed.
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM \"" + count.tableName + "\" WHERE ST_IsValid(geometry) IS NOT 1"),
                      0);
        }

        const SidecarSourceProfile profile = readSidecarSourceProfile(fs::path(output.stagingPath).string());
        ASSERT_TRUE(profile.ok) << profile.message;
        EXPECT_EQ(profile.sourceHash, sha256Of(source_));
        EXPECT_EQ(profile.topCellName, "TOP");
        const SidecarProjection projection = loadSidecarProjection(fs::path(output.stagingPath).string(), {});
        EXPECT_TRUE(projection.ok) << projection.message;

        // A successful check does more than answer: it also leaves the sidecar it returns in the
        // reader as boundSidecar, compared here by pointer.
        const SidecarResult bound = reader->checkProvisionalBinding(taskId);
        ASSERT_TRUE(bound.ok()) << bound.message;
        EXPECT_EQ(reader->boundSidecar, bound.sidecar);
    }
}

TEST_F(GdsStagingEndToEnd, StagedRowsEqualTheSidecarFixture) {
    // The layout is taken by value because its table base has to change to "Orig", the base the
    // reader stages under; otherwise the two sides would differ in names alone.
    for (GraphLayout layout : {tvtest::hierarchyLayout(), tvtest::onceTwiceLayout(), tvtest::flatLayout(7, 1.0)}) {
        layout.tableBase = "Orig";
        const std::unique_ptr<GDSReader> reader = read(toGds(layout));
        const GdsStagingResult result = reader->persistStaging("gds_1_1");
        ASSERT_EQ(result.outputs.size(), 1u) << result.status.resultText;
        const fs::path fixture = root_.path() / "fixture.db";
        tvtest::writeGraphDatabase(fixture, layout);
        EXPECT_EQ(graphRows(result.outputs.front().stagingPath), graphRows(fixture));
        // Each pass uses the task id gds_1_1 again, so the folder of the previous layout has to go
        // first.
        fs::remove_all(stagingRoot());
    }
}

TEST_F(GdsStagingEndToEnd, CancelDuringTheTraversalLeavesNothing) {
    const std::unique_ptr<GDSReader> reader = read(chipHierarchy());
    // The native layout is ready, so the first question of the persistence
    // about cancellation comes from the traversal.
    ASSERT_EQ(reader->prepareNativeLayout("gds_1_1", "reader", 1, "TOP").code, 0);
    RecordingProgress cancelling(1);
    reader->setProgressCallback(&cancelling);
    const GdsStagingResult result = reader->persistStaging("gds_1_1");
    EXPECT_EQ(result.status.stage, ImportStage::Cancelled);
    EXPECT_EQ(result.status.detail, "GDS staging persistence cancelled");
    EXPECT_TRUE(result.outputs.empty());
    EXPECT_TRUE(result.bindings.empty());
    EXPECT_FALSE(fs::exists(stagingRoot() / "gds_1_1"));
}

// A cancel answered at any question the staging asks, from the traversal to
// the checks around the validation of the staged rows, ends it cancelled:
// nothing staged, no bindings, and the promotion never prepared.
TEST_F(GdsStagingEndToEnd, CancelAtEveryQuestionLeavesNothing) {
    // Works in two steps: a run without cancelling counts the questions, then one fresh run per
    // question cancels at exactly that one. Nothing has to be adjusted here when the staging gains
    // or loses a check.
    std::size_t questions = 0;
    {
        const std::unique_ptr<GDSReader> reader = read(chipHierarchy());
        ASSERT_EQ(reader->prepareNativeLayout("gds_1_1", "reader", 1, "TOP").code, 0);
        RecordingProgress counting;
        // Attached after the native layout was prepared, so that polls counts the questions of the
        // staging alone. The cancelling runs attach theirs at the same point, which keeps the
        // numbering comparable.
        reader->setProgressCallback(&counting);
        ASSERT_EQ(reader->persistStaging("gds_1_1").outputs.size(), 1u);
        questions = counting.polls;
        fs::remove_all(stagingRoot());
    }
    // A single question would cover no more than the test above already does.
    ASSERT_GT(questions, 1u);
    for (std::size_t at = 1; at <= questions; ++at) {
        SCOPED_TRACE(at);
        const std::unique_ptr<GDSReader> reader = read(chipHierarchy());
        ASSERT_EQ(reader->prepareNativeLayout("gds_1_1", "reader", 1, "TOP").code, 0);
        // Set by the preparer below. It reveals a cancel that was honoured too late, after the
        // promotion had already been prepared.
        bool prepared = false;
        reader->setPromotionPreparer([&prepared](auto, std::string&, std::string&) {
            prepared = true;
            return true;
        });
        RecordingProgress cancelling(at);
        reader->setProgressCallback(&cancelling);
        const GdsStagingResult result = reader->persistStaging("gds_1_1");
        // Fewer polls than the chosen number means that the cancel was never given, so a complete
        // staging is the correct outcome and not an error.
        if (cancelling.polls < at) {
            // This run asked fewer questions than the counting one.
            EXPECT_EQ(result.outputs.size(), 1u);
        } else {
            EXPECT_EQ(result.status.stage, ImportStage::Cancelled);
            EXPECT_EQ(result.status.detail, "GDS staging persistence cancelled");
            EXPECT_TRUE(result.outputs.empty());
            EXPECT_TRUE(result.bindings.empty());
            EXPECT_FALSE(prepared);
            EXPECT_FALSE(fs::exists(stagingRoot() / "gds_1_1"));
        }
        fs::remove_all(stagingRoot());
    }
}

TEST_F(GdsStagingEndToEnd, ResetAfterAFailureStagesAgain) {
    const std::unique_ptr<GDSReader> reader = read(chipHierarchy());
    reader->setPromotionPreparer([](auto, std::string&, std::string& error) {
        error = "preview tab closed";
        return false;
    });
    const GdsStagingResult refused = reader->persistStaging("gds_1_1");
    // The preparer's own text reaches the result unchanged.
    EXPECT_EQ(refused.status.resultText, "preview tab closed");
    EXPECT_FALSE(fs::exists(stagingRoot() / "gds_1_1"));

    // A reader stages once, so without this reset the second attempt would be refused whatever the
    // preparer says.
    ASSERT_TRUE(reader->resetPersistence());
    // An empty function takes the refusing preparer out; the reset alone is not relied on to do
    // that.
    reader->setPromotionPreparer({});
    const GdsStagingResult staged = reader->persistStaging("gds_1_2");
    ASSERT_EQ(staged.status.stage, ImportStage::WritingDatabase) << staged.status.resultText;
    ASSERT_EQ(staged.outputs.size(), 1u);
    // Still 11 and not 22: the rows collected by the refused attempt must not be carried into the
    // next one.
    EXPECT_EQ(staged.outputs.front().shapeSourceRows.size(), 11u);
}

}  // namespace
