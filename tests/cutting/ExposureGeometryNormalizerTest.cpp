// The normalizer over a real SpatiaLite final table: what it rewrites, what it
// leaves alone, and that every failure leaves the tables as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "CutTableFixture.h"
#include "ExposureTestSupport.h"
#include "cutting/ExposureGeometryNormalizer.h"
#include "db/CuttingThreadContext.h"
#include "geoformat/SpatialiteBlob.h"

namespace {

using namespace exposuretest;

const char* const kFragmentA = "POLYGON((0 0,10 3,3 10,0 0))";           // no axis edge, no integer slab
const char* const kNeighbourB = "POLYGON((0 0,5 -4,10 0,10 3,0 0))";     // shares the edge (0,0)-(10,3)
const char* const kParallelogram = "POLYGON((0 0,10 5,10 15,0 10,0 0))";  // equal vertical sides

std::string failure(const std::string& table, std::int64_t id, const std::string& reason) {
    return "曝光几何整理失败（table=" + table + ", id=" + std::to_string(id) + "）：" + reason;
}

// Runs normalize and checks that every Polygon row is a piece afterwards and
// that the region of every orgID is the one it had before.
void expectNormalized(CutTables& tables, std::int64_t span = 0) {
    const std::vector<PolygonRow> before = tables.polygonRows();
    std::string error = "stale";
    ASSERT_TRUE(ExposureGeometryNormalizer::normalize(tables.db(), tables.table(), span, error, nullptr)) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(sqlite3_get_autocommit(tables.db())) << "savepoint released";
    const std::vector<PolygonRow> after = tables.polygonRows();
    for (const PolygonRow& row : after) EXPECT_TRUE(isExposurePiece(row.ring, span)) << row.id << ringText(row.ring);
    const auto areasBefore = area2ByOrg(before);
    const auto areasAfter = area2ByOrg(after);
    ASSERT_EQ(areasBefore.size(), areasAfter.size());
    for (const auto& [org, area] : areasBefore) EXPECT_EQ(int128Text(areasAfter.at(org)), int128Text(area)) << org;
    EXPECT_TRUE(sameRegionsByOrg(before, after));
    // Repaired pieces are written as blobs: byte for byte what SpatiaLite
    // stores for their text under the row's SRID.
    EXPECT_EQ(tables.count("type='Polygon' AND geometry<>GeomFromText(AsText(geometry),ST_Srid(geometry))"), 0);
}

// Runs normalize, expects false with the text, and the tables unchanged.
void expectRefused(CutTables& tables, std::int64_t span, const std::string& expected,
                   const CircleRefinementContext* context = nullptr) {
    const std::string before = tables.snapshot();
    std::string error;
    EXPECT_FALSE(ExposureGeometryNormalizer::normalize(tables.db(), tables.table(), span, error, context));
    EXPECT_EQ(error, expected);
    EXPECT_TRUE(sqlite3_get_autocommit(tables.db())) << "no savepoint left open";
    EXPECT_EQ(tables.snapshot(), before);
}

TEST(ExposureGeometryNormalizer, TablesWithNothingToRepairStayUntouched) {
    CutTables tables;
    std::string error = "stale";
    EXPECT_TRUE(ExposureGeometryNormalizer::normalize(tables.db(), tables.table(), 0, error, nullptr)) << "empty table";
    EXPECT_EQ(error, "");

    tables.addFragment("POINT(1 2)", {.type = "Point"});
    tables.addFragment("LINESTRING(0 0,5 7)", {.type = "PolygonLine"});
    // A circle kept whole is not a Polygon row, whatever its geometry.
    tables.addFragment(kParallelogram, {.type = "Circle"});
    tables.addFragment("POLYGON((0 0,10 0,10 5,0 5,0 0))");
    tables.addFragment("POLYGON((0 0,10 0,3 7,0 0))");
    tables.addFragment("POLYGON((0 0,10 2,10 8,0 10,0 0))");
    const std::string before = tables.snapshot();
    tables.startTrace();
    EXPECT_TRUE(ExposureGeometryNormalizer::normalize(tables.db(), tables.table(), 0, error, nullptr)) << error;
    const std::vector<std::string> statements = tables.stopTrace();
    EXPECT_EQ(tables.snapshot(), before);
    ASSERT_EQ(statements.size(), 3U);
    EXPECT_EQ(statements[0], "SAVEPOINT exposure_geometry_normalize;");
    // The stored polygons are judged as blobs inside the one scan: no
    // AsBinary per row, and no row comes out.
    EXPECT_THAT(statements[1], testing::MatchesRegex("SELECT id FROM \"cut\" WHERE type='Polygon' AND "
                                                     "tv_exposure_piece_refused_[0-9]+\\(id,geometry\\) ORDER BY id;"));
    EXPECT_EQ(statements[2], "RELEASE exposure_geometry_normalize;");
}

TEST(ExposureGeometryNormalizer, SplitRowKeepsItsIdAndNewRowsCopyItsAttributes) {
    CutTables tables;
    tables.addFragment("POLYGON((0 0,10 0,10 5,0 5,0 0))", {.orgID = 4});
    const std::int64_t id = tables.addFragment(
        kParallelogram, {.dose = 2.5, .orgID = 7, .extra = "e\"x", .xNum = 3, .yNum = 4, .centerX = 11, .radius1 = 12});
    expectNormalized(tables);

    ASSERT_EQ(tables.count(), 3);
    const std::vector<PolygonRow> rows = tables.polygonRows();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[1].id, id);
    EXPECT_EQ(rows[1].ring, (ExposureRing{{0, 10}, {0, 0}, {10, 5}})) << ringText(rows[1].ring);
    EXPECT_GT(rows[2].id, id);
    EXPECT_EQ(rows[2].ring, (ExposureRing{{10, 5}, {10, 15}, {0, 10}})) << ringText(rows[2].ring);
    const std::string columns =
        "type,dose,centerX,centerY,radius1,radius2,angle1,angle2,orgID,groupID,extra,xNum,yNum,ST_Srid(geometry)";
    const std::string select = "SELECT quote(" + columns + ") FROM cut WHERE id=";
    auto& db = tables.connection();
    const std::string attributes = "SELECT " + std::string("type||quote(dose)||quote(centerX)||quote(centerY)||quote(radius1)||"
                                                           "quote(radius2)||quote(angle1)||quote(angle2)||quote(orgID)||"
                                                           "quote(groupID)||quote(extra)||quote(xNum)||quote(yNum)||"
                                                           "ST_Srid(geometry) FROM cut WHERE id=");
    EXPECT_EQ(db.text(attributes + std::to_string(rows[2].id)), db.text(attributes + std::to_string(id)));
    EXPECT_EQ(db.text(attributes + std::to_string(id)), "Polygon2.511NULL12NULL0.25NULL7NULL'e\"x'343857");
}

TEST(ExposureGeometryNormalizer, MergedNeighbourIsDeletedAndSkipped) {
    CutTables tables;
    const std::int64_t a = tables.addFragment(kFragmentA);
    // B is no piece either but would decompose alone; it goes with A first.
    const std::int64_t b = tables.addFragment(kNeighbourB);
    // Same attributes, touching boxes, but no shared edge: never merged.
    tables.addFragment("POLYGON((-20 -20,-5 -20,-5 -5,-20 -5,-20 -20))");
    expectNormalized(tables);
    EXPECT_EQ(tables.count("id=" + std::to_string(b)), 0) << "the neighbour row is gone";
    EXPECT_EQ(tables.count("id=" + std::to_string(a)), 1) << "the fragment keeps its id";
    EXPECT_EQ(tables.count(), 4) << "A and B as three triangles, plus the square";
}

TEST(ExposureGeometryNormalizer, NeighboursOfOtherAttributesOrOutOfReachAreNeverMerged) {
    const std::string unsplittable =
        failure("cut", 1,
                "无法在整数 pm、最小尺寸及子场边界内精确重分解；minimumSpanPm=0; geometry=POLYGON((0 0,10 3,3 10,0 0))");
    struct Case {
        const char* name;
        std::string neighbour;
        FragmentAttributes attributes;
    };
    const Case cases[] = {
        {"other dose", kNeighbourB, {.dose = 2.0}},
        {"other xNum", kNeighbourB, {.xNum = 1}},
        {"other yNum", kNeighbourB, {.yNum = 1}},
        {"other orgID", kNeighbourB, {.orgID = 2}},
        {"other extra", kNeighbourB, {.extra = "x"}},
        {"a group", kNeighbourB, {.groupID = 1}},
        {"not a Polygon row", kNeighbourB, {.type = "Circle"}},
        {"boxes apart", "POLYGON((100 100,105 96,110 100,110 103,100 100))", {}},
    };
    for (const auto& [name, neighbour, attributes] : cases) {
        SCOPED_TRACE(name);
        CutTables tables;
        tables.addFragment(kFragmentA);
        tables.addFragment(neighbour, attributes);
        expectRefused(tables, 0, unsplittable);
    }
}

TEST(ExposureGeometryNormalizer, BadInputFailsWithNothingChanged) {
    {
        CutTables tables;
        tables.addFragment(kParallelogram);
        expectRefused(tables, -1, failure("cut", 0, "曝光整理参数无效"));
        std::string error;
        tables.startTrace();
        EXPECT_FALSE(ExposureGeometryNormalizer::normalize(tables.db(), "cut", -1, error, nullptr));
        EXPECT_TRUE(tables.stopTrace().empty()) << "no savepoint opened";
        EXPECT_FALSE(ExposureGeometryNormalizer::normalize(nullptr, "cut", 0, error, nullptr));
        EXPECT_EQ(error, failure("cut", 0, "曝光整理参数无效"));
    }
    struct Case {
        const char* name;
        std::string geometry;
        std::string reason;
    };
    const Case cases[] = {
        {"two parts", "MULTIPOLYGON(((0 0,10 0,10 10,0 0)),((20 0,30 0,30 10,20 0)))", kWkbSeveralPolygons},
        {"a hole", "POLYGON((0 0,30 0,30 30,0 30,0 0),(10 10,20 10,20 20,10 10))", kWkbNotSinglePolygon},
        {"half a picometre", "POLYGON((0 0,10.5 0,10 10,0 0))", kWkbNotExactInteger},
        {"self-crossing", "POLYGON((0 0,10 10,10 0,0 10,0 0))", kWkbDegenerate},
    };
    for (const auto& [name, geometry, reason] : cases) {
        SCOPED_TRACE(name);
        CutTables tables;
        tables.addFragment(kParallelogram);  // repaired first, so there is something to roll back
        tables.addFragment("POLYGON((0 0,10 0,10 5,0 5,0 0))");
        const std::int64_t bad = tables.addFragment(geometry);
        expectRefused(tables, 0, failure("cut", bad, reason));
    }
    {
        CutTables tables;
        std::string error;
        EXPECT_FALSE(ExposureGeometryNormalizer::normalize(tables.db(), "missing", 0, error, nullptr));
        EXPECT_EQ(error, failure("missing", 0, "no such table: missing"));
        EXPECT_TRUE(sqlite3_get_autocommit(tables.db()));
    }
}

// Fills the table with count parallelograms in one transaction, each bound as
// the blob GeomFromText would store: parsing 10^5 texts takes SpatiaLite most
// of an hour in a sanitizer build.
void addParallelograms(CutTables& tables, int count) {
    tables.connection().exec("BEGIN;");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(tables.db(),
                                 "INSERT INTO cut (type,dose,orgID,xNum,yNum,geometry) VALUES ('Polygon',1.0,?,0,0,?);",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    std::vector<std::uint8_t> blob;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t x = i * 20;
        ASSERT_TRUE(polygonGeometryBlob(Path64{{x, 0}, {x + 10, 5}, {x + 10, 15}, {x, 10}, {x, 0}}, 3857, blob));
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(tables.db());
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    tables.connection().exec("COMMIT;");
}

TEST(ExposureGeometryNormalizer, RepairListHoldsAtMostOneHundredThousandIds) {
    // Without a spatial index: the cap is what is under test, not R*Tree upkeep.
    {
        CutTables tables("cut", false);
        addParallelograms(tables, 100001);
        expectRefused(tables, 0, failure("cut", 100001, "需修复片段数量超出本次局部整理上限"));
    }
    CutTables tables("cut", false);
    addParallelograms(tables, 100000);
    std::string error;
    ASSERT_TRUE(ExposureGeometryNormalizer::normalize(tables.db(), "cut", 0, error, nullptr)) << error;
    EXPECT_EQ(tables.count(), 200000);
    EXPECT_EQ(tables.connection().integer("SELECT count(DISTINCT orgID) FROM cut WHERE ST_NPoints(geometry)=4;"), 100000)
        << "every fragment became two triangles";
}

// Raises the cancel flag when a statement on the final table starts
// (SQLITE_TRACE_STMT) or has finished (SQLITE_TRACE_PROFILE). Statements that
// SQLite's R*Tree runs inside a write start differently and are ignored.
struct CancelTrigger {
    unsigned event;
    std::string prefix;
    std::atomic<bool>* flag;
};

int raiseOnStatement(unsigned type, void* context, void* statement, void*) {
    auto* trigger = static_cast<CancelTrigger*>(context);
    if (type == trigger->event &&
        std::string(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))).rfind(trigger->prefix, 0) == 0) {
        trigger->flag->store(true);
    }
    return 0;
}

TEST(ExposureGeometryNormalizer, CancellationRollsBackWithTheFlagTakenOut) {
    struct Case {
        const char* name;
        unsigned event;
        std::string reason;
    };
    // Between two statements the next step reports the cancellation; inside
    // a write the cut's progress handler interrupts it, and SQLite rolls the
    // whole transaction back on its own.
    const Case cases[] = {
        {"after the first piece insert", SQLITE_TRACE_PROFILE, "曝光几何整理已取消"},
        {"during the first piece insert", SQLITE_TRACE_STMT, "interrupted"},
    };
    for (const auto& [name, event, reason] : cases) {
        SCOPED_TRACE(name);
        CutTables tables;
        tables.addFragment(kParallelogram);
        tables.addFragment(kParallelogram, {.orgID = 2});
        const std::string before = tables.snapshot();

        const auto flag = std::make_shared<std::atomic<bool>>(false);
        const SharedCancelFlag saved = setThreadCancelFlag(flag);
        // The progress handler watches the same flag: without taking the flag
        // out, it would interrupt the rollback itself.
        sqlite3_progress_handler(tables.db(), 1, sqliteCancelProgressHandler, nullptr);
        CancelTrigger trigger{event, "INSERT INTO \"cut\"", flag.get()};
        sqlite3_trace_v2(tables.db(), event, raiseOnStatement, &trigger);
        std::string error;
        const bool ok = ExposureGeometryNormalizer::normalize(tables.db(), "cut", 0, error, nullptr);
        sqlite3_trace_v2(tables.db(), 0, nullptr, nullptr);
        EXPECT_TRUE(isCancelled()) << "the flag is back in place";
        EXPECT_EQ(setThreadCancelFlag(saved), flag);
        sqlite3_progress_handler(tables.db(), 0, nullptr, nullptr);

        EXPECT_FALSE(ok);
        EXPECT_EQ(error, failure("cut", 1, reason));
        EXPECT_TRUE(sqlite3_get_autocommit(tables.db()));
        EXPECT_EQ(tables.snapshot(), before);
    }

    // Raised before the call: nothing is opened.
    CutTables tables;
    tables.addFragment(kParallelogram);
    const SharedCancelFlag saved = setThreadCancelFlag(std::make_shared<std::atomic<bool>>(true));
    std::string error;
    tables.startTrace();
    EXPECT_FALSE(ExposureGeometryNormalizer::normalize(tables.db(), "cut", 0, error, nullptr));
    EXPECT_TRUE(tables.stopTrace().empty());
    restoreThreadCancelFlag(saved);
    EXPECT_EQ(error, failure("cut", 0, "曝光几何整理已取消"));
}

TEST(ExposureGeometryNormalizer, QuotedTableNames) {
    CutTables tables("odd name");
    tables.addFragment(kParallelogram);
    expectNormalized(tables);
    EXPECT_EQ(tables.count(), 2);
}

}  // namespace
