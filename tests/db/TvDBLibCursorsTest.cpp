// The store's cursors, view bound, dose edits and shape copies on real
// SpatiaLite files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StepFaults.h"
#include "StoreFiles.h"
#include "TestSupport.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "geoformat/GeometryText.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// n points at (i, 0), written in one transaction; their ids in order.
std::vector<std::int64_t> fillPoints(TvDBLib& store, int n) {
    std::vector<std::int64_t> ids;
    EXPECT_EQ(store.beginTransaction(), TvErrSuccess);
    for (int i = 0; i < n; ++i) {
        TvPoint point({i, 0}, 1.0);
        std::int64_t id = 0;
        EXPECT_EQ(store.insertPoint(point, id), TvErrSuccess);
        ids.push_back(id);
    }
    EXPECT_EQ(store.commit(), TvErrSuccess);
    return ids;
}

// One walk with first and next until the end marker: the ids met and the
// size of each page when its first shape was handed out.
struct Walk {
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> pages;
};

// Leaving at the limit does not reset the cursor: store.page and store.lastId stay where the walk
// stopped, and the break-off test builds on that. The limit is compared after an id is added, so a
// limit of 0 would never match and the walk would run to the end.
Walk walk(TvDBLib& store, bool inView, std::size_t limit = SIZE_MAX) {
    Walk w;
    for (TvShapeInterface* shape = inView ? store.firstShapeInView() : store.firstShape();
         shape->type() != static_cast<int>(ShapeType::Invalid);
         shape = inView ? store.nextShapeInView() : store.nextShape()) {
        // The page is keyed by id in ascending order, so a shape carrying the smallest key is the
        // page's first. For 250 rows this notes 100 at the 1st shape, 100 at the 101st and 50 at
        // the 201st.
        if (shape->id() == store.page.begin()->first) w.pages.push_back(store.page.size());
        w.ids.push_back(shape->id());
        if (w.ids.size() == limit) break;
    }
    return w;
}

TEST(TvDBLibCursor, WalksEveryRowInPagesOfAHundred) {
    struct Case {
        int rows;
        std::vector<std::size_t> pages;
    };
    // 250 rows end on a part-filled page; 100 fill one exactly, and the search for more rows after
    // it must not show up as another page; 0 rows have no page at all.
    for (const Case& c : {Case{250, {100, 100, 50}}, Case{100, {100}}, Case{0, {}}}) {
        SCOPED_TRACE(c.rows);
        StoreFile file;
        TvDBLib store("chip", "chip_Layer_1", file.options());
        const std::vector<std::int64_t> ids = fillPoints(store, c.rows);

        const Walk first = walk(store, false);
        EXPECT_EQ(first.ids, ids) << "every row once, ascending";
        EXPECT_EQ(first.pages, c.pages);
        // The end puts the cursor back to its starting state, which is why next can start over
        // below.
        EXPECT_EQ(store.lastId, -1);
        EXPECT_TRUE(store.page.empty());
        if (c.rows == 0) {
            EXPECT_EQ(store.firstShape(), TvInvalid::instance());
            EXPECT_EQ(store.lastId, -1);
        } else {
            EXPECT_EQ(store.nextShape()->id(), ids.front()) << "after the end, next starts over";
            EXPECT_EQ(walk(store, false).ids, ids);
        }
    }
}

// A page whose query fails part-way is no page: serving the rows read before
// the failure would pass the rest of the table over as if it were absent.
TEST(TvDBLibCursor, APageQueryFailingMidPageEndsTheIterationWithNoPartialPage) {
    for (const bool inView : {false, true}) {
        SCOPED_TRACE(inView ? "view cursor" : "table cursor");
        StoreFile file;
        TvDBLib store("chip", "chip_Layer_1", file.options());
        const std::vector<std::int64_t> ids = fillPoints(store, 250);
        // The store keeps reading its table by name; a view under that name
        // fails the row with id 130, in the middle of the second page.
        exec(store.connection,
             "CREATE TABLE kept (id INTEGER PRIMARY KEY, type, dose, centerX, centerY, radius1, radius2, angle1, "
             "angle2, orgID, groupID, extra, geometry); INSERT INTO kept SELECT id, type, dose, centerX, centerY, "
             "radius1, radius2, angle1, angle2, orgID, groupID, extra, geometry FROM chip_Layer_1; "
             "DROP TABLE chip_Layer_1; CREATE VIEW chip_Layer_1 AS SELECT id, step_fault(id, " +
                 std::to_string(ids[129]) +
                 ", type) AS type, dose, centerX, centerY, radius1, radius2, angle1, angle2, orgID, groupID, extra, "
                 "geometry FROM kept;");
        // The view already names step_fault, which SQLite looks up only when a statement uses the
        // view. The function therefore has to be in place before the first walk, not before the
        // CREATE VIEW.
        installStepFault(store.connection, StepFault::Error);
        // All 250 points, x from 0 to 249 on y = 0, lie inside this bound, so the view cursor has
        // to page through the same rows as the table cursor and meets the same failing row.
        store.setViewBound({-1, -1, 1000, 1});

        const Walk w = walk(store, inView);
        // ids[100] to ids[128] come before the failing row in the second page, yet none of them
        // may be served: the walk stops after ids[99].
        EXPECT_EQ(w.ids, std::vector<std::int64_t>(ids.begin(), ids.begin() + 100));
        EXPECT_EQ(w.pages, std::vector<std::size_t>{100});
        EXPECT_TRUE(store.page.empty());
        EXPECT_EQ(store.lastId, -1);
    }
}

TEST(TvDBLibCursor, FirstAfterABreakOffServesThePageInHandUntilTheViewBoundIsSet) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    const std::vector<std::int64_t> ids = fillPoints(store, 250);

    EXPECT_EQ(walk(store, false, 30).ids.back(), ids[29]);
    EXPECT_EQ(store.firstShape()->id(), ids[0]);
    // Starts again at ids[0], not at ids[30]: 100 shapes from the page in hand and 30 from the
    // next one make the last id ids[129] and leave the second page, ids[100] to ids[199], in hand.
    EXPECT_EQ(walk(store, false, 130).ids.back(), ids[129]) << "first continued in the page in hand";
    EXPECT_EQ(store.firstShape()->id(), ids[100]) << "the smallest id of the second page, no new query";

    // No point lies in this bound, since all have y = 0, yet ids[0] is served below: firstShape
    // does not filter by the view. The bound matters here because setting it drops the page and
    // resets lastId.
    store.setViewBound({5, 5, 6, 6});
    EXPECT_TRUE(store.page.empty());
    EXPECT_EQ(store.lastId, -1);
    EXPECT_EQ(store.firstShape()->id(), ids[0]);
}

TEST(TvDBLibCursor, TheViewBoundIsHalfOpen) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    struct Case {
        ShapePoint at;
        bool inView;
    };
    // With the bound 0..1000 by 0..2000 the minimum edges belong to the view and the maximum edges
    // do not: x = 999 is in and x = 1000 out, y = 1999 in and y = 2000 out, each edge tried with
    // the other coordinate inside.
    const Case cases[] = {{{0, 0}, true},     {{999, 1999}, true}, {{999, 0}, true},  {{500, 1000}, true},
                          {{1000, 0}, false}, {{0, 2000}, false},  {{-1, 0}, false},  {{999, 2000}, false}};
    std::vector<std::int64_t> expected;
    for (const Case& c : cases) {
        TvPoint point(c.at, 1.0);
        std::int64_t id = 0;
        ASSERT_EQ(store.insertPoint(point, id), TvErrSuccess);
        if (c.inView) expected.push_back(id);
    }
    store.setViewBound({0, 0, 1000, 2000});
    EXPECT_EQ(walk(store, true).ids, expected);
    store.setViewBound({2000, 2000, 3000, 3000});
    EXPECT_EQ(store.firstShapeInView(), TvInvalid::instance());
}

// The view cursor goes through the spatial index: the same rows in the same
// order as testing every row, for boxes of picometre coordinates far from the
// origin (the index keeps them in single precision), edges touching the view
// and pages of a few rows.
TEST(TvDBLibCursor, TheIndexedViewServesTheRowsOfAFullTest) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    // Three rows to a page make a view with more matches than that cross page boundaries, where a
    // row could be lost or served twice.
    store.batchSize = 3;
    // Near 1.23e12 neighbouring single-precision numbers are 131072 apart, while all the
    // rectangles lie within about 2060 of kFar. The index alone therefore cannot tell them apart,
    // and an exact test has to decide.
    constexpr std::int64_t kFar = 1'234'567'890'123;
    ASSERT_EQ(store.beginTransaction(), TvErrSuccess);
    std::uint64_t seed = 7;
    const auto random = [&seed](std::int64_t range) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 31 bits, so the cast cannot go negative and the result lies in 0 to
        // range - 1.
        return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(range));
    };
    for (int i = 0; i < 400; ++i) {
        const std::int64_t x = kFar + random(2000), y = kFar + random(2000);
        const std::int64_t w = 1 + random(60), h = 1 + random(60);
        const std::string text = "POLYGON((" + std::to_string(x) + " " + std::to_string(y) + "," + std::to_string(x + w) +
                                 " " + std::to_string(y) + "," + std::to_string(x + w) + " " + std::to_string(y + h) +
                                 "," + std::to_string(x) + " " + std::to_string(y + h) + "," + std::to_string(x) + " " +
                                 std::to_string(y) + "))";
        std::int64_t id = 0;
        ASSERT_EQ(store.insertPolygon(text, 1.0, "", id), TvErrSuccess);
    }
    ASSERT_EQ(store.commit(), TvErrSuccess);
    // A corner patch, a view one unit wide, a strip reaching past the last rectangle (2100 against
    // at most 2059), a view that ends where the rectangles' range begins, and one with no
    // rectangle near it.
    const ShapeBox views[] = {{kFar, kFar, kFar + 100, kFar + 100},
                              {kFar + 1000, kFar + 1000, kFar + 1001, kFar + 1001},
                              {kFar + 500, kFar, kFar + 700, kFar + 2100},
                              {kFar - 100, kFar - 100, kFar, kFar},
                              {0, 0, 10, 10}};
    for (const ShapeBox& view : views) {
        SCOPED_TRACE(std::to_string(view.minX - kFar) + ", " + std::to_string(view.minY - kFar));
        std::vector<std::int64_t> expected;
        sqlite3_stmt* statement = nullptr;
        const std::string sql =
            "SELECT id FROM chip_Layer_1 WHERE ST_Intersects(geometry, " + geomFromTextSql(view) + ") ORDER BY id;";
        ASSERT_EQ(sqlite3_prepare_v2(store.connection, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW) expected.push_back(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
        store.setViewBound(view);
        EXPECT_EQ(walk(store, true).ids, expected);
    }
}

// Rows that cannot be decoded are passed over, even a whole page of them.
TEST(TvDBLibCursor, UnreadableRowsAreAbsentAndNeverEndTheIteration) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    // Pages of two put ids 3 and 4, both unreadable, on a page of their own: a cursor that took a
    // page without shapes for the end would never reach id 6.
    store.batchSize = 2;
    exec(store.connection,
         "INSERT INTO chip_Layer_1 (id, type, dose, geometry) VALUES "
         "(1, 'Point', 1, GeomFromText('POINT(1 1)', 3857)), (2, 'Polygon', 1, NULL), (3, 'point', 1, "
         "GeomFromText('POINT(3 3)', 3857)), (4, 'Polygon', 1, NULL), (5, 'Polygon', 1, NULL), "
         "(6, 'Point', 1, GeomFromText('POINT(6 6)', 3857));");
    testing::internal::CaptureStdout();
    EXPECT_EQ(walk(store, false).ids, std::vector<std::int64_t>({1, 6}));
    store.setViewBound({0, 0, 10, 10});
    EXPECT_EQ(walk(store, true).ids, std::vector<std::int64_t>({1, 6}));
    const std::string log = testing::internal::GetCapturedStdout();
    // First and last occurrence agree, so two walks over four unreadable rows log a single
    // message. The next check rules out that there is none, and its trailing space keeps id=2 from
    // matching id=20.
    EXPECT_EQ(log.find("unreadable shape row"), log.rfind("unreadable shape row")) << log;
    EXPECT_NE(log.find("unreadable shape row id=2 "), std::string::npos) << log;
}

TEST(CloneShape, CopiesEveryKindWithItsIdLayerExtraAndBox) {
    std::vector<std::unique_ptr<TvShapeInterface>> shapes;
    shapes.push_back(std::make_unique<TvPoint>(ShapePoint{-5, 7}, 1.0));
    shapes.push_back(std::make_unique<TvPolygonLine>(std::vector<ShapePoint>{{0, 0}, {10, 0}, {10, 10}}, 2.0));
    shapes.push_back(std::make_unique<TvPolygon>(std::vector<ShapePoint>{{0, 0}, {10, 0}, {10, 10}, {0, 0}}, 3.0));
    shapes.push_back(std::make_unique<TvCircle>(ShapePoint{1, 2}, 2.5, 4.0));
    shapes.push_back(std::make_unique<TvEllipse>(ShapePoint{1, 2}, 30.7, 20.2, 0.5, 5.0));
    shapes.push_back(std::make_unique<TvRing>(ShapePoint{1, 2}, 10.0, 20.9, 6.0));
    shapes.push_back(std::make_unique<TvRingArc>(ShapePoint{1, 2}, 10.0, 20.0, 0.25, 1.5, 7.0));
    shapes.push_back(std::make_unique<TvSector>(ShapePoint{1, 2}, 40.0, 0.5, 2.0, 8.0));
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        TvShapeInterface& source = *shapes[i];
        source.setId(static_cast<std::int64_t>(100 + i));
        source.setLayer(static_cast<std::uint8_t>(200 + i));
        source.setExtra("e" + std::to_string(i));
        source.setBoundingBox(-1, -2, 3000, 4000);  // not the outline's: copied, not recomputed
        const std::unique_ptr<TvShapeInterface> copy = cloneShape(source);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy.get(), &source);
        EXPECT_EQ(describeShape(*copy), describeShape(source));
    }
    // Radii pass through the whole-picometre getters.
    const auto* circle = dynamic_cast<TvCircle*>(cloneShape(*shapes[3]).release());
    ASSERT_NE(circle, nullptr);
    std::vector<ShapePoint> copied;
    std::vector<ShapePoint> radiusTwo;
    circle->contour(copied);
    TvCircle({1, 2}, 2.0, 4.0).contour(radiusTwo);
    // The source's 2.5 arrives as 2, so the copy's outline is that of a circle of radius 2.0.
    EXPECT_EQ(copied, radiusTwo);
    // release() above took the copy out of its unique_ptr, so it has to be deleted by hand.
    delete circle;
    EXPECT_EQ(cloneShape(*TvInvalid::instance()), nullptr);
}

TEST(CloneShape, ACopyOutlivesTheCursorPage) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    fillPoints(store, 3);
    TvShapeInterface* paged = store.firstShape();
    const std::string before = describeShape(*paged);
    const std::unique_ptr<TvShapeInterface> copy = cloneShape(*paged);
    store.setViewBound({0, 0, 1, 1});  // destroys the page and the shape it held
    EXPECT_EQ(describeShape(*copy), before);
}

TEST(TvDBLibDose, AnEditIsSavedOrReportedAsFailed) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    const std::vector<std::int64_t> ids = fillPoints(store, 2);
    store.save();
    const std::string disk = tvtest::readFile(file.path);

    // One past the largest id is a row that does not exist. The result of updateDose is not looked
    // at, so the unchanged bytes of the file stand in for it.
    EXPECT_FALSE(store.updateDoseAndExtra(ids.back() + 1, 9.0, "missing"));
    EXPECT_FALSE(store.updateDoseAndExtra(-1, 9.0, "negative"));
    store.updateDose(-1, 9.0);
    EXPECT_EQ(tvtest::readFile(file.path), disk) << "nothing changed, nothing saved";

    EXPECT_TRUE(store.updateDoseAndExtra(ids[0], 3.5, "it's"));
    store.updateDose(ids[1], 4.25);
    {
        // A separate connection reads what reached the file rather than the store's own copy, and
        // its scope closes it before the lock below is taken.
        SqliteTestConnection reader(file.path);
        // Both edits are in the file with no save call in between. The second row's extra must be
        // empty rather than NULL: a NULL would make the whole joined text NULL and group_concat
        // would leave the row out.
        EXPECT_EQ(reader.text("SELECT group_concat(dose || ':' || extra, ' ') FROM (SELECT * FROM chip_Layer_1 "
                              "ORDER BY id);"),
                  "3.5:it's 4.25:");
    }

    // Another connection holds the file: the edit stays in the shared copy,
    // but nothing may claim it was saved, and nothing is thrown.
    auto locker = std::make_unique<SqliteTestConnection>(file.path, SQLITE_OPEN_READWRITE,
                                                         SqliteTestConnection::Spatialite::Skip);
    locker->exec("BEGIN EXCLUSIVE;");
    testing::internal::CaptureStdout();
    bool saved = true;
    EXPECT_NO_THROW(saved = store.updateDoseAndExtra(ids[0], 7.0, "locked"));
    EXPECT_FALSE(saved);
    EXPECT_NO_THROW(store.updateDose(ids[1], 8.0));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[ERROR] [db/TvDBLibCursors:"), std::string::npos) << log;
    EXPECT_NE(log.find("failed, code 5"), std::string::npos) << "SQLITE_BUSY:\n" << log;
    EXPECT_EQ(one(store.connection, "SELECT group_concat(dose, ' ') FROM chip_Layer_1;"), "7.0 8.0");
    locker->exec("ROLLBACK;");
    locker.reset();

    // With the lock gone, one save without a new edit brings both doses to the file, so the failed
    // saves lost nothing.
    EXPECT_EQ(store.trySave(), TvErrSuccess);
    SqliteTestConnection reader(file.path);
    EXPECT_EQ(reader.text("SELECT group_concat(dose, ' ') FROM chip_Layer_1;"), "7.0 8.0");
}

}  // namespace
