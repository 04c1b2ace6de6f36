// The shape store on real SpatiaLite files: its life, its transactions and
// every insert path. Rows are read back on the store's own connection while
// the copy is in memory, and through an independent connection once saved.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaselineLines.h"
#include "StoreFiles.h"
#include "TestSupport.h"
#include "db/CuttingThreadContext.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBMemory.h"
#include "shapes/CurveTolerance.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// The per-kind insert a table object picks by the shape's type.
int insertShape(TvDBLib& store, TvShapeInterface& shape, std::int64_t& id) {
    // The casts do no checking of their own, so they hold only while type() names the interface
    // the object really implements. A new shape kind needs a case here, or it falls through to the
    // final return and no row is written.
    switch (static_cast<ShapeType>(shape.type())) {
    case ShapeType::Point: return store.insertPoint(static_cast<TvPointInterface&>(shape), id);
    case ShapeType::PolygonLine: return store.insertPolygonLine(static_cast<TvPolygonLineInterface&>(shape), id);
    case ShapeType::Polygon: return store.insertPolygonShape(static_cast<TvPolygonInterface&>(shape), id);
    case ShapeType::Circle: return store.insertCircle(static_cast<TvCircleInterface&>(shape), id);
    case ShapeType::Ellipse: return store.insertEllipse(static_cast<TvEllipseInterface&>(shape), id);
    case ShapeType::Ring: return store.insertRing(static_cast<TvRingInterface&>(shape), id);
    case ShapeType::RingArc: return store.insertRingArc(static_cast<TvRingArcInterface&>(shape), id);
    case ShapeType::Sector: return store.insertSector(static_cast<TvSectorInterface&>(shape), id);
    // Leaves the switch for the return of 0 without touching the store or id. The first test
    // compares that 0 with TvErrSuccess, so the two must stay equal.
    case ShapeType::Invalid: break;
    }
    return 0;
}

// A closed ring whose last vertex repeats the first. The first test compares this very text with
// the ST_AsText output, so changing the spacing or the vertex order breaks that comparison even
// though the shape stays the same.
const std::string kSquare = "POLYGON((0 0, 1000 0, 1000 1000, 0 1000, 0 0))";

// Table-driven: each case builds a shape, sends it through insertShape and reads the row back by
// the returned id. One string holds the nine scalar columns and the geometry type, so a value
// written to the wrong column shows up as a shifted field.
TEST(TvDBLib, EveryKindIsStoredWithItsOwnColumns) {
    struct Case {
        const char* kind;
        // A factory rather than a shape, because a braced array copies its elements and a
        // unique_ptr cannot be copied.
        std::function<std::unique_ptr<TvShapeInterface>()> make;
        // type | centerX | centerY | radius1 | radius2 | angle1 | angle2 | orgID | groupID | geometry type
        std::string columns;
        std::string geometry;  // the stored text, where the writer fixes it
    };
    const Case cases[] = {
        {"point", [] { return std::make_unique<TvPoint>(ShapePoint{-5, 7}, 1.0); },
         "Point|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|POINT", "POINT(-5 7)"},
        {"polyline",
         [] { return std::make_unique<TvPolygonLine>(std::vector<ShapePoint>{{0, 0}, {10, 0}, {10, 10}}, 1.0); },
         "PolygonLine|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|LINESTRING", "LINESTRING(0 0, 10 0, 10 10)"},
        {"polygon",
         [] {
             return std::make_unique<TvPolygon>(
                 std::vector<ShapePoint>{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}}, 1.0);
         },
         "Polygon|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|POLYGON", kSquare},
        {"circle", [] { return std::make_unique<TvCircle>(ShapePoint{100, -200}, 5000.0, 1.0); },
         "Circle|100|-200|5000|NULL|NULL|NULL|NULL|NULL|POLYGON", ""},
        {"ellipse", [] { return std::make_unique<TvEllipse>(ShapePoint{0, -20}, 5000.0, 3000.0, 0.5, 1.0); },
         "Ellipse|0|-20|5000|3000|0.5|NULL|NULL|NULL|POLYGON", ""},
        {"ring", [] { return std::make_unique<TvRing>(ShapePoint{7, 9}, 1000.0, 3000.0, 1.0); },
         "Ring|7|9|1000|3000|NULL|NULL|NULL|NULL|POLYGON", ringWkt({7, 9}, 1000.0, 3000.0)},
        {"ring arc",
         [] { return std::make_unique<TvRingArc>(ShapePoint{0, 0}, 1e6, 3e6, 0.25, 1.5, 1.0); },
         "RingArc|0|0|1000000|3000000|0.25|1.5|NULL|NULL|POLYGON", ""},
        {"sector", [] { return std::make_unique<TvSector>(ShapePoint{-100, 0}, 4000.0, 0.5, 2.0, 1.0); },
         "Sector|-100|0|4000|NULL|0.5|2.0|NULL|NULL|POLYGON", ""},
    };
    // Declared before the store, so C++ destroys the store first and the file object outlives it.
    // The other tests keep the same order.
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    for (const Case& c : cases) {
        std::unique_ptr<TvShapeInterface> shape = c.make();
        shape->setExtra(std::string("extra of ") + c.kind);
        std::int64_t id = -1;
        ASSERT_EQ(insertShape(store, *shape, id), TvErrSuccess) << c.kind;
        // The id reaches the caller twice, through the out parameter and on the shape itself, and
        // both must name the same row.
        EXPECT_EQ(shape->id(), id) << c.kind;
        const std::string where = " FROM chip_Layer_1 WHERE id = " + std::to_string(id) + ";";
        // quote() turns NULL into the word NULL; without it a single NULL column would make the
        // whole concatenation NULL. It also shows the storage class: the radii print as 5000, so
        // they are integers, while a sector's second angle prints as 2.0, a real.
        EXPECT_EQ(one(store.connection,
                      "SELECT type||'|'||quote(centerX)||'|'||quote(centerY)||'|'||quote(radius1)||'|'||"
                      "quote(radius2)||'|'||quote(angle1)||'|'||quote(angle2)||'|'||quote(orgID)||'|'||"
                      "quote(groupID)||'|'||GeometryType(geometry)" + where),
                  c.columns)
            << c.kind;
        EXPECT_EQ(one(store.connection, "SELECT dose||'|'||extra" + where), std::string("1.0|extra of ") + c.kind);
        EXPECT_EQ(one(store.connection, "SELECT ST_Srid(geometry)" + where), "3857") << c.kind;
        // The cases with an empty text have no fixed vertex list to compare, so for those only the
        // columns, the SRID and the geometry type are checked.
        if (!c.geometry.empty()) {
            EXPECT_EQ(one(store.connection, "SELECT ST_AsText(geometry)" + where), c.geometry) << c.kind;
        }
    }

    // The ring is an annulus: one hole, both circles with the vertex count
    // of the outer radius plus the closing vertex.
    const std::string ring = " FROM chip_Layer_1 WHERE type = 'Ring';";
    const std::string points = std::to_string(circleSegmentCount(3000.0) + 1);
    EXPECT_EQ(one(store.connection, "SELECT ST_NumInteriorRing(geometry)" + ring), "1");
    EXPECT_EQ(one(store.connection, "SELECT ST_NPoints(ST_ExteriorRing(geometry))" + ring), points);
    EXPECT_EQ(one(store.connection, "SELECT ST_NPoints(ST_InteriorRingN(geometry, 1))" + ring), points);

    // The end marker writes nothing.
    std::int64_t id = -1;
    EXPECT_EQ(insertShape(store, *TvInvalid::instance(), id), TvErrSuccess);
    // Eight rows against an insertCount of four: the ellipse, ring, ring arc and sector inserts do
    // not raise the counter, so it cannot stand in for a row count.
    EXPECT_EQ(count(store.connection, "chip_Layer_1"), 8);
    EXPECT_EQ(store.statistics().insertCount, 4u) << "point, polyline, circle and the polygon row are counted";
}

// Contrasts two ways of writing a dose: the ellipse puts it into the SQL text, the circle binds it
// as a parameter. The same tiny dose goes through both, which makes the loss of precision visible
// on one side only.
TEST(TvDBLib, LiteralInsertsPrintTheDoseAndKeepQuotesInTheExtraText) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    // With six decimals 0.0000001 prints as 0.000000, so the row reads back as 0.0. The quotes in
    // the extra text go through the same literal statement and must come out unchanged.
    TvEllipse ellipse({0, 0}, 5000.0, 3000.0, 0.0, 0.0000001);
    ellipse.setExtra("O'Brien's \"chip\"");
    TvCircle circle({0, 0}, 5000.0, 0.0000001);
    std::int64_t ellipseId = 0;
    std::int64_t circleId = 0;
    ASSERT_EQ(store.insertEllipse(ellipse, ellipseId), TvErrSuccess);
    ASSERT_EQ(store.insertCircle(circle, circleId), TvErrSuccess);
    EXPECT_EQ(one(store.connection, "SELECT quote(dose) FROM chip_Layer_1 WHERE id = " + std::to_string(ellipseId)),
              "0.0")
        << "the literal carries six decimals";
    // The comparison is made inside SQL so that turning the double into text cannot blur the
    // result.
    EXPECT_EQ(one(store.connection, "SELECT dose = 0.0000001 FROM chip_Layer_1 WHERE id = " + std::to_string(circleId)),
              "1")
        << "a bound dose stays exact";
    EXPECT_EQ(one(store.connection, "SELECT extra FROM chip_Layer_1 WHERE id = " + std::to_string(ellipseId)),
              "O'Brien's \"chip\"");

    // A dose that prints as a word makes the literal unreadable: nothing is written.
    TvEllipse unprintable({0, 0}, 5000.0, 3000.0, 0.0, std::numeric_limits<double>::quiet_NaN());
    // An unusual start value, so that the check below can tell an untouched id from one reset to 0
    // or -1.
    std::int64_t id = -7;
    EXPECT_EQ(store.insertEllipse(unprintable, id), TvErrInsert);
    EXPECT_EQ(id, -7);
    EXPECT_EQ(count(store.connection, "chip_Layer_1"), 2);

    // The expected texts are those of 17 significant digits, enough to read any double back
    // exactly. That is why 0.1 becomes 0.10000000000000001, while 3.0 loses its decimal point and
    // prints as 3.
    const std::pair<double, const char*> angles[] = {
        {0.0, "0"},
        {3.0, "3"},
        {1.5707963267948966, "1.5707963267948966"},
        {-0.25, "-0.25"},
        {0.1, "0.10000000000000001"},
        {1e-5, "1.0000000000000001e-05"},
    };
    for (const auto& [angle, text] : angles) EXPECT_EQ(formatAngle(angle), text);
}

// Follows one store through a good row, a batch of three, a failing insert that ends the batch,
// and then inserts outside a transaction. The counters are compared with snapshots taken around
// the failure, so the order of the steps matters.
TEST(TvDBLib, AFailedInsertInsideATransactionRollsBackTheBatch) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    std::int64_t id = 0;
    // This insert prepares the statement and the three in the batch reuse it, which gives one
    // prepare and three reuses below. It is also the row that must outlive the rollback.
    ASSERT_EQ(store.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);  // outside any transaction

    ASSERT_EQ(store.beginTransaction(), TvErrSuccess);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(store.insertPolygon(kSquare, 2.0, "batch", id), TvErrSuccess);
    const TvDBLibStatistics before = store.statistics();
    EXPECT_TRUE(before.wroteInTransaction);
    EXPECT_EQ(before.prepareCount, 1u);
    EXPECT_EQ(before.statementReuseCount, 3u);

    // Text SpatiaLite cannot read (an open ring of three points) writes no
    // row; WKB encoding refuses it too, so both statement forms were tried.
    const std::int64_t kept = id;
    EXPECT_EQ(store.insertPolygon("POLYGON((0 0, 10 0, 10 10))", 3.0, "", id), TvErrInsert);
    // A failed insert leaves the caller's id as it was, here the id of the third batch row,
    // although that row is gone by now.
    EXPECT_EQ(id, kept);
    const TvDBLibStatistics after = store.statistics();
    // The insert itself rolled back; the test never calls rollback(). A caller that gets an insert
    // error inside a transaction has lost the earlier rows of the batch too.
    EXPECT_EQ(after.rollbackCount, before.rollbackCount + 1);
    // The rollback does not lower insertCount: it still includes the three batch rows that are no
    // longer in the table.
    EXPECT_EQ(after.insertCount, before.insertCount);
    EXPECT_FALSE(after.transactionOpen);
    // Both cached statements are gone after the failure, which is why the next insert raises
    // prepareCount by one.
    EXPECT_EQ(store.polygonWkbInsertStatement, nullptr);
    EXPECT_EQ(store.polygonWktInsertStatement, nullptr);
    EXPECT_EQ(count(store.connection, "chip_Layer_1"), 1) << "only the row written before the begin is left";
    EXPECT_EQ(store.commit(), TvErrSuccess) << "nothing left to commit";
    EXPECT_EQ(store.statistics().commitCount, 0u);

    // The next insert prepares again; without a transaction a failure keeps
    // the rows before it.
    ASSERT_EQ(store.insertPolygon(kSquare, 4.0, "", id), TvErrSuccess);
    EXPECT_EQ(store.statistics().prepareCount, after.prepareCount + 1);
    // Fails with no transaction open, so rollbackCount stays the same and the two rows already
    // written remain: the very first one and the one with dose 4.0.
    EXPECT_EQ(store.insertPolygon("POLYGON EMPTY", 3.0, "", id), TvErrInsert);
    EXPECT_EQ(store.statistics().rollbackCount, after.rollbackCount);
    EXPECT_EQ(count(store.connection, "chip_Layer_1"), 2);
    // Guards against a failed conversion being stored as a row with a NULL geometry instead of
    // being refused.
    EXPECT_EQ(one(store.connection, "SELECT count(*) FROM chip_Layer_1 WHERE geometry IS NULL;"), "0");
}

// The cached statement pointers show which path an insert took. The store is built before either
// override, so the switch must be looked at after construction, not frozen when the store opens.
TEST(TvDBLib, TheWkbSwitchChoosesTheStatement) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    std::int64_t id = 0;
    {
        tvtest::ScopedEnv off("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB", "Off");
        ASSERT_EQ(store.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
        // Only the text statement exists at this point. The check has to come before the second
        // insert, which prepares the WKB statement on the same store.
        EXPECT_EQ(store.polygonWkbInsertStatement, nullptr);
        EXPECT_NE(store.polygonWktInsertStatement, nullptr);
    }
    tvtest::ScopedEnv on("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB", std::nullopt);
    // With no value given for the switch, the insert goes through WKB. A multipolygon also shows
    // that this encoding carries more than one part, and that its text comes back exactly as it
    // went in.
    ASSERT_EQ(store.insertPolygon("MULTIPOLYGON(((0 0, 9 0, 9 9, 0 0)), ((20 20, 29 20, 29 29, 20 20)))", 1.0, "",
                                  id),
              TvErrSuccess);
    EXPECT_NE(store.polygonWkbInsertStatement, nullptr);
    EXPECT_EQ(one(store.connection, "SELECT ST_AsText(geometry) FROM chip_Layer_1 WHERE id = " + std::to_string(id)),
              "MULTIPOLYGON(((0 0, 9 0, 9 9, 0 0)), ((20 20, 29 20, 29 29, 20 20)))");
}

// Runs in the process started by the test after it, which supplies the environment that turns the
// baseline log on.
TV_CHILD_TEST(UnreadableRingIsAFailedFallback) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    testing::internal::CaptureStdout();
    std::int64_t id = 0;
    EXPECT_EQ(store.insertPolygon("POLYGON((0 0, 10 0, 10 10))", 1.0, "", id), TvErrInsert);
    // The metrics must be flushed while stdout is still being captured, or their lines would be
    // missing from the text parsed next.
    store.flushInsertMetrics();
    const std::vector<std::string> lines =
        baselineLines(testing::internal::GetCapturedStdout(), "import.db.insert_polygon_direct");
    // An ASSERT, because the loop below indexes lines[1] and would read past the end of a shorter
    // vector.
    ASSERT_EQ(lines.size(), 2u);
    // The path of the one insert can be read from the fields: WKB encoding gave up, the text form
    // was tried, and that failed as well. wkt_write_count is 1 though no row exists, so it counts
    // attempts. The spaces around each field keep count=1 from matching inside a longer name or
    // number.
    for (const char* field : {" count=1 success_count=0 failed_count=1 ", " geometry_storage=wkt ",
                              " wkt_write_count=1 wkb_write_count=0 wkb_fallback_count=1 "}) {
        EXPECT_NE(lines[1].find(field), std::string::npos) << field << " in " << lines[1];
    }
}

TEST(TvDBLib, UnreadableGeometryIsAFailedFallbackInTheMetrics) {
    tvtest::TempDir dir;
    // The name must match the TV_CHILD_TEST above letter for letter, since the string is the only
    // link between the two.
    tvtest::expectChildPassed(tvtest::runChild(
        "UnreadableRingIsAFailedFallback",
        {{"TARVELO_BASELINE_LOG", "1"}, {"TARVELO_BASELINE_LOG_FILE", (dir / "baseline.log").string()}}));
}

// The diagonals cross at (500, 500), which leaves two triangles with a base of 1000 and a height
// of 500. Each has an area of 250000, hence the sum of 500000.0 below.
TEST(TvDBLib, ABowTieAreaIsStoredAsItsTwoValidParts) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    TvPolygon bowTie({{0, 0}, {1000, 1000}, {1000, 0}, {0, 1000}, {0, 0}}, 7.5);
    bowTie.setExtra("tie");
    std::int64_t id = 0;
    // One call writes two rows but returns one id, so a caller that needs all parts of a repaired
    // area cannot find them through the id alone.
    ASSERT_EQ(store.insertPolygonShape(bowTie, id), TvErrSuccess);
    EXPECT_EQ(count(store.connection, "chip_Layer_1"), 2);
    EXPECT_EQ(one(store.connection, "SELECT max(id) FROM chip_Layer_1;"), std::to_string(id));
    EXPECT_EQ(bowTie.id(), id) << "the shape keeps the last row's id";
    EXPECT_EQ(one(store.connection, "SELECT count(*) FROM chip_Layer_1 WHERE dose = 7.5 AND extra = 'tie' AND "
                                    "GeometryType(geometry) = 'POLYGON' AND ST_IsValid(geometry) = 1;"),
              "2");
    EXPECT_EQ(one(store.connection, "SELECT sum(ST_Area(geometry)) FROM chip_Layer_1;"), "500000.0");

    // An area that repairs to a line leaves nothing to store.
    TvPolygon flat({{0, 0}, {10, 0}, {0, 0}, {0, 0}}, 1.0);
    EXPECT_EQ(store.insertPolygonShape(flat, id), TvErrNoPolygon);

    std::vector<std::string> union_;
    // The same repair without storing anything: the parts come back as strings in the vector.
    EXPECT_EQ(store.UnionPolygonsBySql({{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}}, union_), TvErrSuccess);
    EXPECT_EQ(union_.size(), 2u);
    EXPECT_EQ(store.UnionPolygonsBySql({{0, 0}, {10, 0}, {0, 0}, {0, 0}}, union_), TvErrNoPolygon);
    // The failing call neither adds to the output nor clears it, so the two parts from the earlier
    // call are still there. Callers must look at the return code, not at the vector's size.
    EXPECT_EQ(union_.size(), 2u);
}

TEST(TvDBLib, TransactionsDoNotNestAcrossTheStoresOfAFile) {
    StoreFile file;
    TvDBLib first("chip", "chip_Layer_1", file.options());
    TvDBLib second("chip", "chip_Layer_2", file.options());
    EXPECT_EQ(first.connection, second.connection) << "one shared copy";

    // Without an open transaction both calls do nothing, and neither counter moves.
    first.commit();
    first.rollback();
    EXPECT_EQ(first.statistics().commitCount + first.statistics().rollbackCount, 0u);

    // SQLite allows one transaction per connection, and the two stores share theirs. The begin is
    // therefore refused both to the store that already holds the transaction and to its neighbour,
    // and a refused begin is not counted.
    ASSERT_EQ(first.beginTransaction(), TvErrSuccess);
    EXPECT_EQ(first.beginTransaction(), TvErrBeginTransaction);
    EXPECT_EQ(second.beginTransaction(), TvErrBeginTransaction);
    EXPECT_TRUE(first.statistics().transactionOpen);
    EXPECT_EQ(first.statistics().beginCount, 1u);

    std::int64_t id = 0;
    // The second store began nothing, yet its insert lands in the first store's transaction
    // because both write through one connection. The row becomes permanent or vanishes with what
    // the first store does next.
    ASSERT_EQ(second.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
    second.rollback();  // not its transaction
    // sqlite3_get_autocommit returns 0 while a transaction is open, so this asks SQLite itself
    // whether the other store's rollback was ignored.
    EXPECT_EQ(sqlite3_get_autocommit(first.connection), 0);
    EXPECT_EQ(first.commit(), TvErrSuccess);
    EXPECT_EQ(first.statistics().commitCount, 1u);
    EXPECT_EQ(sqlite3_get_autocommit(first.connection), 1);
    EXPECT_EQ(count(first.connection, "chip_Layer_2"), 1) << "the commit enclosed the other store's row";
}

TEST(TvDBLib, AFailedCommitIsReportedAndRolledBack) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    // A deferred foreign key makes COMMIT itself refuse, leaving the
    // transaction open on the shared connection.
    ASSERT_EQ(sqlite3_exec(store.connection,
                           "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY); "
                           "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(store.beginTransaction(), TvErrSuccess);
    std::int64_t id = 0;
    ASSERT_EQ(store.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
    // No parent row 42 exists. The deferred constraint lets the insert through and complains only
    // at COMMIT, so the store's own commit is the step that fails.
    ASSERT_EQ(sqlite3_exec(store.connection, "INSERT INTO child VALUES (42);", nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_EQ(store.commit(), TvErrCommitFailed);
    // SQLite keeps the transaction open after such a refusal, so commit() has to roll back itself.
    // Otherwise the shared connection would stay blocked for the next begin, which is tried
    // further down.
    EXPECT_EQ(sqlite3_get_autocommit(store.connection), 1) << "no transaction left open";
    const TvDBLibStatistics stats = store.statistics();
    EXPECT_EQ(stats.commitCount, 0u);
    // A failed commit is counted as a rollback and not as a commit.
    EXPECT_EQ(stats.rollbackCount, 1u);
    EXPECT_FALSE(stats.transactionOpen);
    EXPECT_EQ(count(store.connection, "chip_Layer_1"), 0);
    EXPECT_EQ(count(store.connection, "child"), 0);
    EXPECT_EQ(store.beginTransaction(), TvErrSuccess) << "the connection takes a new transaction";
    EXPECT_EQ(store.commit(), TvErrSuccess);
}

// Uses two stores, one with a live geometry column on the test file and one in blob form on the
// default path, because the remade table must have the same form as the one that was dropped.
TEST(TvDBLib, DropLayerTablesTakesTheScratchTablesAndRemakesTheTable) {
    StoreFile file;
    // The data root and the template copy must be in place before the blob store is built, since
    // that store finds blobchip.db by its database name.
    tvtest::DataRoot root;
    tvtest::copySpatialiteTemplate(root.path() / "db" / "blobchip.db");
    TvDBLib store("chip", "chip_Layer_1", file.options());
    TvDBLib blob("blobchip", "chip_Layer_2", true);  // the blob form exists on the default path only
    std::int64_t id = 0;
    ASSERT_EQ(store.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
    const std::vector<std::string> scratch = {"org_", "mergegroups_", "mergedshapes_", "intersections_",
                                              "independent_", "mainfieldshapes_", "reversefieldshapes_", "MultiTMP_",
                                              "subfieldshapes_"};
    for (const std::string& prefix : scratch) ASSERT_EQ(createShapeTable(store.connection, prefix + "chip_Layer_1"), 0);
    // Its name is not built from the layer's table name, so dropLayerTables must leave it alone.
    ASSERT_EQ(createShapeTable(store.connection, "other_table"), 0);

    store.dropLayerTables();
    for (const std::string& prefix : scratch) {
        EXPECT_FALSE(tableExists(store.connection, prefix + "chip_Layer_1")) << prefix;
    }
    EXPECT_TRUE(tableExists(store.connection, "other_table"));
    // The layer table exists again but is empty: the square inserted before the call went with the
    // old table.
    EXPECT_EQ(count(store.connection, "chip_Layer_1"), 0);
    // The table made again registers its geometry and takes rows.
    EXPECT_EQ(store.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
    // The registry holds the table name in lower case, so the lookup must as well. A count of
    // exactly 1 shows that the remade table is registered once and the old entry did not stay
    // beside it.
    EXPECT_EQ(one(store.connection, "SELECT count(*) FROM geometry_columns WHERE f_table_name = 'chip_layer_1';"),
              "1");

    testing::internal::CaptureStdout();
    // The whole string is refused as a name and reported on stdout. If it were pasted into SQL,
    // the second statement would take the layer table with it, so the row count is checked
    // afterwards.
    store.dropTablesNamed("other_table; DROP TABLE chip_Layer_1");
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_NE(refused.find("failed err :"), std::string::npos) << refused;
    EXPECT_EQ(count(store.connection, "chip_Layer_1"), 1);
    // With a plain name the table is there after the call and has its geometry column, so callers
    // can go on using it.
    store.dropTablesNamed("other_table");
    EXPECT_TRUE(tableExists(store.connection, "other_table"));
    EXPECT_TRUE(hasColumn(store.connection, "other_table", "geometry"));

    // A blob table comes back as a blob table, unregistered until recovered.
    blob.dropLayerTables();
    EXPECT_EQ(one(blob.connection, "SELECT type FROM pragma_table_info('chip_Layer_2') WHERE name = 'geometry';"),
              "BLOB");
    EXPECT_EQ(one(blob.connection, "SELECT count(*) FROM geometry_columns WHERE f_table_name = 'chip_layer_2';"),
              "0");
    // The blob table takes rows before its geometry is registered; recoverGeometry() then adds the
    // entry that the count before it found missing.
    ASSERT_EQ(blob.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
    EXPECT_EQ(blob.recoverGeometry(), TvErrSuccess);
    EXPECT_EQ(one(blob.connection, "SELECT count(*) FROM geometry_columns WHERE f_table_name = 'chip_layer_2';"),
              "1");
}

TEST(TvDBLib, CountsAndCancellation) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    std::int64_t id = 0;
    ASSERT_EQ(store.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
    ASSERT_EQ(store.insertPolygon("POLYGON((2000 0, 3000 0, 3000 1000, 2000 0))", 1.0, "", id), TvErrSuccess);

    std::int64_t rows = -1;
    EXPECT_EQ(store.countRows(rows), TvErrSuccess);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(store.countIntersecting({0, 0, 3001, 1001}), 2);
    // This box meets the square only at the corner (0, 0), which lies on its far edges, so nothing
    // is counted. Moving those edges to 1 takes in the square but not the triangle that starts at
    // x = 2000.
    EXPECT_EQ(store.countIntersecting({-10, -10, 0, 0}), 0) << "the box's far edges are excluded";
    EXPECT_EQ(store.countIntersecting({-10, -10, 1, 1}), 1);

    // The flag belongs to the thread, not to the store, so it must be put back below or later
    // calls on this thread would be cancelled too.
    const SharedCancelFlag previous = setThreadCancelFlag(std::make_shared<std::atomic<bool>>(true));
    rows = -1;
    EXPECT_EQ(store.countRows(rows), TvErrCancelled);
    EXPECT_EQ(rows, -1);
    restoreThreadCancelFlag(previous);

    ASSERT_EQ(sqlite3_exec(store.connection, "DROP TABLE chip_Layer_1;", nullptr, nullptr, nullptr), SQLITE_OK);
    // countIntersecting returns the number itself and has no error code, so a missing table looks
    // the same as no hits. countRows tells the two apart with TvErrPrepare.
    EXPECT_EQ(store.countIntersecting({0, 0, 10, 10}), 0);
    EXPECT_EQ(store.countRows(rows), TvErrPrepare);
}

TEST(TvDBLib, RefusedNamesFailTheConstructionAndHoldNoCopy) {
    StoreFile file;
    tvtest::DataRoot root;
    // True only when the constructor throws TarveloErr with the value TvErrRefused. A construction
    // that succeeds or throws another code gives false, which fails the caller's check.
    const auto refused = [](const std::function<void()>& build) {
        try {
            build();
        } catch (TarveloErr code) {
            return code == TvErrRefused;
        }
        return false;
    };
    // Covers an empty name, a leading digit, a space, a second statement, a quote and a hyphen.
    // The table name becomes part of SQL text, where it cannot be bound as a parameter.
    for (const char* table : {"", "1abc", "chip Layer", "t; DROP TABLE geometry_columns", "t\"", "Layer-1"}) {
        EXPECT_TRUE(refused([&] { TvDBLib store("chip", table, file.options()); })) << table;
    }
    // These stores use the default path, where the database name becomes part of a file name, so
    // separators, a colon and parent directories are refused.
    for (const char* database : {"..", "../chip", "a/b", "c:d", "a\\b"}) {
        EXPECT_TRUE(refused([&] { TvDBLib store(database, "chip_Layer_1"); })) << database;
    }
    const SharedCancelFlag previous = setThreadCancelFlag(std::make_shared<std::atomic<bool>>(true));
    try {
        TvDBLib store("chip", "chip_Layer_1", file.options());
        ADD_FAILURE() << "a cancelled construction must throw";
    } catch (TarveloErr code) {
        EXPECT_EQ(code, TvErrCancelled);
    }
    restoreThreadCancelFlag(previous);
    // A constructor that throws runs no destructor for its object, so a copy registered before the
    // throw would stay behind. The registry must have no entry for this path.
    EXPECT_EQ(TvDBMemory::registry().copies.count(file.path), 0u);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "db" / "chip.db"));

    // The accepted counterpart: a database name outside ASCII and a table name with a leading
    // underscore both work, and the path keeps the name unchanged.
    TvDBLib store("芯片", "_Layer_1");
    EXPECT_EQ(store.databasePath, (root.path() / "db" / "芯片.db").string());
}

TEST(TvDBLib, TwoStoresOfOneFileInsertingFromTwoThreadsGetTheirOwnIds) {
    StoreFile file;
    TvDBLib first("chip", "chip_Layer_1", file.options());
    TvDBLib second("chip", "chip_Layer_2", file.options());
    // The second table's ids start far above the first's, so a borrowed id
    // can never pass for a right one.
    ASSERT_EQ(sqlite3_exec(first.connection,
                           "INSERT INTO sqlite_sequence (name, seq) VALUES ('chip_Layer_2', 1000000);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    constexpr int kRows = 400;
    // Runs on both threads at once. Each has its own store and its own vector, so the test needs
    // no lock. A failure is noted as -1 instead of being asserted here, and the check after the
    // joins then finds no row for it.
    const auto writer = [](TvDBLib& store, const std::string& tag, std::vector<std::int64_t>& ids) {
        for (int i = 0; i < kRows; ++i) {
            std::int64_t id = -1;
            TvPoint point({i, i}, 1.0);
            point.setExtra(tag + std::to_string(i));
            // Alternates between the polygon and the point insert, so that both ways of getting an
            // id are exercised while the other thread writes.
            const int code = i % 2 == 0 ? store.insertPolygon(kSquare, 1.0, tag + std::to_string(i), id)
                                        : store.insertPoint(point, id);
            ids.push_back(code == TvErrSuccess ? id : -1);
        }
    };
    std::vector<std::int64_t> firstIds;
    std::vector<std::int64_t> secondIds;
    std::thread a([&] { writer(first, "a", firstIds); });
    std::thread b([&] { writer(second, "b", secondIds); });
    a.join();
    b.join();

    // Looks up each returned id and expects the text written with it, so an id taken from another
    // insert shows up as a wrong or missing text. The tuples hold pointers because the list would
    // otherwise copy its elements.
    for (const auto& [store, tag, ids] : {std::tuple{&first, "a", &firstIds}, std::tuple{&second, "b", &secondIds}}) {
        ASSERT_EQ(ids->size(), static_cast<std::size_t>(kRows));
        for (int i = 0; i < kRows; ++i) {
            EXPECT_EQ(one(store->connection, "SELECT extra FROM " + store->tableName +
                                                 " WHERE id = " + std::to_string((*ids)[i]) + ";"),
                      tag + std::to_string(i))
                << store->tableName << " row " << i;
        }
        // The exact count rules out extra rows that the lookups by id would not notice.
        EXPECT_EQ(count(store->connection, store->tableName), kRows);
    }
}


// A blob table reads its new id from the connection, not through RETURNING:
// a store of the same file inserting at the same moment, with triggers
// of its own (the live-index table), must not lend it its id.
TEST(TvDBLib, ABlobStoreAndALiveStoreOfOneFileGetTheirOwnIdsFromTwoThreads) {
    StoreFile file;
    TvDBLib bulk("chip", "chip_Layer_1", TvDBLibOptions{file.path, true});
    TvDBLib live("chip", "chip_Layer_2", file.options());
    ASSERT_EQ(sqlite3_exec(bulk.connection,
                           "INSERT INTO sqlite_sequence (name, seq) VALUES ('chip_Layer_2', 1000000);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    constexpr int kRows = 600;
    const auto writer = [](TvDBLib& store, const std::string& tag, std::vector<std::int64_t>& ids) {
        for (int i = 0; i < kRows; ++i) {
            std::int64_t id = -1;
            // Each square starts at its own x, so the lowest x identifies the geometry as well.
            // Row 7 of the first store must read back as "a7 7.0", which ties id, text and shape
            // together.
            const std::string square = "POLYGON((" + std::to_string(i) + " 0, " + std::to_string(i + 5) + " 0, " +
                                       std::to_string(i + 5) + " 5, " + std::to_string(i) + " 5, " +
                                       std::to_string(i) + " 0))";
            ids.push_back(store.insertPolygon(square, 1.0, tag + std::to_string(i), id) == TvErrSuccess ? id : -1);
        }
    };
    std::vector<std::int64_t> bulkIds;
    std::vector<std::int64_t> liveIds;
    std::thread a([&] { writer(bulk, "a", bulkIds); });
    std::thread b([&] { writer(live, "b", liveIds); });
    a.join();
    b.join();
    // Called after both threads have joined and before the reads below, which use ST_MinX on the
    // blob table's geometry.
    ASSERT_EQ(bulk.recoverGeometry(), TvErrSuccess);

    for (const auto& [store, tag, ids] : {std::tuple{&bulk, "a", &bulkIds}, std::tuple{&live, "b", &liveIds}}) {
        ASSERT_EQ(ids->size(), static_cast<std::size_t>(kRows));
        for (int i = 0; i < kRows; ++i) {
            EXPECT_EQ(one(store->connection, "SELECT extra || ' ' || ST_MinX(geometry) FROM " + store->tableName +
                                                 " WHERE id = " + std::to_string((*ids)[i]) + ";"),
                      tag + std::to_string(i) + " " + std::to_string(i) + ".0")
                << store->tableName << " row " << i;
        }
        EXPECT_EQ(count(store->connection, store->tableName), kRows);
    }
    // After the index is built the blob table has triggers; ids still follow.
    std::int64_t id = -1;
    ASSERT_EQ(bulk.insertPolygon(kSquare, 1.0, "after", id), TvErrSuccess);
    EXPECT_EQ(one(bulk.connection, "SELECT extra FROM chip_Layer_1 WHERE id = " + std::to_string(id) + ";"), "after");
    // Triggers write rows of their own on the same connection, and their ids must not be taken for
    // the table's. The new id has to follow directly on the last one from the threaded run.
    EXPECT_EQ(id, bulkIds.back() + 1);
}
TEST(TvDBLib, TwoStoresShareOneCopyUntilSaved) {
    StoreFile file;
    std::int64_t id = 0;
    {
        TvDBLib first("chip", "chip_Layer_1", file.options());
        TvDBLib second("chip", "chip_Layer_2", file.options());
        ASSERT_EQ(second.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
    }
    {
        SqliteTestConnection disk(file.path);
        // Not even the tables may be in the file: creating them happened in the copy as well.
        EXPECT_EQ(disk.integer("SELECT count(*) FROM sqlite_master WHERE name LIKE 'chip_Layer_%';"), 0)
            << "dropped without a save";
    }
    {
        TvDBLib first("chip", "chip_Layer_1", file.options());
        TvDBLib second("chip", "chip_Layer_2", file.options());
        ASSERT_EQ(second.insertPolygon(kSquare, 1.0, "", id), TvErrSuccess);
        // Only the first store saves, yet the second store's row must reach the file, because
        // saving writes the copy that both share.
        first.save();
    }
    SqliteTestConnection disk(file.path);
    EXPECT_EQ(disk.integer("SELECT count(*) FROM chip_Layer_1;"), 0);
    EXPECT_EQ(disk.integer("SELECT count(*) FROM chip_Layer_2;"), 1);
}

// Writes the eight kinds in turn inside one transaction, saves, and then checks the file through
// its own connection, so nothing still held in memory can help the result.
TEST(TvDBLib, TenThousandMixedShapesSurviveTheSaveAsValidGeometry) {
    StoreFile file;
    constexpr int kShapes = 10000;
    {
        TvDBLib store("chip", "chip_Layer_3", file.options());
        ASSERT_EQ(store.beginTransaction(), TvErrSuccess);
        for (int i = 0; i < kShapes; ++i) {
            // Places the shapes on a grid of 100 by 100 points, 10,000,000 apart. Shape 1234 sits
            // at x = 340,000,000 and y = 120,000,000. The longest reach is 5,000,000, so no shape
            // gets as far as the next grid point.
            const std::int64_t x = (i % 100) * 10'000'000;
            const std::int64_t y = (i / 100) * 10'000'000;
            const ShapePoint at{x, y};
            const double dose = i % 100;
            const double r = 1'000'000.0;
            std::unique_ptr<TvShapeInterface> shape;
            // 10000 divides evenly by 8, giving 1250 shapes of each kind. The query on max(n) -
            // min(n) relies on that to expect 0, so kShapes must stay a multiple of 8.
            switch (i % 8) {
            case 0: shape = std::make_unique<TvPoint>(at, dose); break;
            case 1:
                shape = std::make_unique<TvPolygonLine>(
                    std::vector<ShapePoint>{at, {x + 5'000'000, y}, {x + 5'000'000, y + 10}}, dose);
                break;
            case 2:
                shape = std::make_unique<TvPolygon>(
                    std::vector<ShapePoint>{at, {x + 4'000'000, y}, {x + 4'000'000, y + 3'000'000},
                                            {x, y + 3'000'000}, at},
                    dose);
                break;
            case 3: shape = std::make_unique<TvCircle>(at, r, dose); break;
            case 4: shape = std::make_unique<TvEllipse>(at, 2 * r, r, 0.3, dose); break;
            case 5: shape = std::make_unique<TvRing>(at, r / 2, r, dose); break;
            case 6: shape = std::make_unique<TvRingArc>(at, r / 2, r, 0.1, 1.2, dose); break;
            default: shape = std::make_unique<TvSector>(at, r, 0.3, 2.0, dose); break;
            }
            // A text of its own for each shape, so that the DISTINCT count after the save reveals
            // a row that was lost or written twice.
            shape->setExtra("s" + std::to_string(i));
            std::int64_t id = 0;
            ASSERT_EQ(insertShape(store, *shape, id), TvErrSuccess) << "shape " << i;
        }
        // The transaction is closed before save(), so the copy that goes to disk has all the rows
        // committed.
        ASSERT_EQ(store.commit(), TvErrSuccess);
        store.save();
    }

    SqliteTestConnection disk(file.path);
    EXPECT_EQ(disk.integer("SELECT count(*) FROM chip_Layer_3;"), kShapes);
    EXPECT_EQ(disk.integer("SELECT count(DISTINCT type) FROM chip_Layer_3;"), 8);
    EXPECT_EQ(disk.integer("SELECT max(n) - min(n) FROM (SELECT count(*) AS n FROM chip_Layer_3 GROUP BY type);"), 0);
    EXPECT_EQ(disk.integer("SELECT count(*) FROM chip_Layer_3 WHERE geometry IS NULL OR ST_IsValid(geometry) <> 1 "
                           "OR ST_Srid(geometry) <> 3857;"),
              0);
    EXPECT_EQ(disk.integer("SELECT count(DISTINCT extra) FROM chip_Layer_3;"), kShapes);
    // The spatial index must be registered in the saved file too, not only on the connection the
    // store used.
    EXPECT_EQ(disk.integer("SELECT spatial_index_enabled FROM geometry_columns WHERE f_table_name = 'chip_layer_3';"),
              1);
}

}  // namespace
