// Step 11: each sub field over the bounds of the pieces stored as its
// rectangle less the pieces, orgID 1.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "CuttingFixture.h"
#include "CutFragmentGeometry.h"
#include "StoreFiles.h"
#include "db/CuttingThreadContext.h"
#include "db/ReverseTonePass.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"
#include "utils/FallbackCounts.h"

namespace {

std::string box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return polygonWktFromPoints(std::vector<ShapePoint>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
}

// Grid of CuttingStore: 1000 pm cells over a 10000 pm work area.
struct ReverseStore {
    explicit ReverseStore(const std::vector<std::string>& pieces) {
        EXPECT_EQ(c.store.createSubFieldShapesTable(c.t), 0);
        EXPECT_EQ(c.store.CreateTableReverseField(c.t), 0);
        for (const std::string& p : pieces) {
            exec(c.store.connection,
                 "INSERT INTO subfieldshapes_cut (orgID, geometry) VALUES (5, GeomFromText('" + p + "', 3857));");
        }
    }

    struct Stored {
        std::string orgID;
        Paths64 rings;
    };
    std::vector<Stored> stored() {
        std::vector<std::vector<std::string>> rows;
        EXPECT_EQ(queryRows(c.store.connection,
                            "SELECT ifnull(orgID, 'NULL'), ST_AsText(geometry) FROM reversefieldshapes_cut ORDER BY id;",
                            2, rows),
                  0);
        std::vector<Stored> out;
        for (const auto& row : rows) out.push_back({row[0], polygonPathsFromWkt(row[1])});
        return out;
    }

    // The lower-left cell corner of each stored area.
    std::set<std::pair<std::int64_t, std::int64_t>> cells() {
        std::set<std::pair<std::int64_t, std::int64_t>> out;
        for (const Stored& s : stored()) {
            Point64 low = s.rings.front().front();
            for (const Point64& p : s.rings.front()) low = {std::min(low.x, p.x), std::min(low.y, p.y)};
            out.insert({low.x / 1000 * 1000, low.y / 1000 * 1000});
        }
        return out;
    }

    CuttingStore c;
};

TEST(ReverseSubFieldShapes, OneShapeInOneSubFieldLeavesItsCellLessTheShape) {
    const std::string shape = box(1200, 1300, 1500, 1900);
    ReverseStore s({shape});
    ASSERT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrSuccess);
    const auto stored = s.stored();
    Paths64 all;
    for (const auto& area : stored) {
        EXPECT_EQ(area.orgID, "1");
        all.insert(all.end(), area.rings.begin(), area.rings.end());
    }
    ASSERT_FALSE(stored.empty());
    // The whole cell, to its far edges, less the shape.
    Paths64 expected = polygonPathsFromWkt(box(1000, 1000, 2000, 2000));
    const Paths64 hole = polygonPathsFromWkt(shape);
    expected.insert(expected.end(), hole.begin(), hole.end());
    EXPECT_TRUE(piecegeometry::symmetricDifference(all, expected).empty());
}

TEST(ReverseSubFieldShapes, VisitsTheCellsOfTheBoundsOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::set<std::pair<std::int64_t, std::int64_t>> cells;
    };
    const std::vector<Case> cases = {
        {"box ending on a cell edge", {box(1200, 1200, 2000, 2000)}, {{1000, 1000}}},
        {"box 1 pm beyond the edge", {box(1200, 1200, 2001, 1800)}, {{1000, 1000}, {2000, 1000}}},
        {"empty cell between two shapes",
         {box(1100, 1100, 1900, 1900), box(3100, 1100, 3900, 1900)},
         {{1000, 1000}, {2000, 1000}, {3000, 1000}}},
        {"a covered cell stores nothing", {box(1000, 1000, 2000, 2000), box(2100, 1100, 2900, 1900)}, {{2000, 1000}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ReverseStore s(k.pieces);
        ASSERT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrSuccess);
        EXPECT_EQ(s.cells(), k.cells);
    }
    ReverseStore between({box(1100, 1100, 1900, 1900), box(3100, 1100, 3900, 1900)});
    ASSERT_EQ(between.c.store.ReverseSubFieldShapes(between.c.t), TvErrSuccess);
    EXPECT_EQ(one(between.c.store.connection,
                  "SELECT count(*) FROM reversefieldshapes_cut WHERE ST_Equals(geometry, GeomFromText('" +
                      box(2000, 1000, 3000, 2000) + "'));"),
              "1");
}

// A work area one picometre longer than the layout, 2500 pm square, in
// 1000 pm sub fields that do not divide it: where its last picometre lies
// beyond the layout (the range the dialog proposes), the last cells end at
// the layout's far edge and nothing of that picometre is exposed; where the
// range was typed, the cells reach its end.
TEST(ReverseSubFieldShapes, ALastPicometreBeyondTheLayoutIsNotExposed) {
    for (const bool beyond : {true, false}) {
        SCOPED_TRACE(beyond ? "beyond the layout" : "the range's own");
        const std::string layout = box(200, 200, 2500, 2500);
        ReverseStore s({layout});
        CutParameters& p = s.c.store.cutParameters;
        p.MainFieldWidth = p.MainFieldHeight = 2501;
        p.emptyLastPmX = p.emptyLastPmY = beyond;
        ASSERT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrSuccess);
        Paths64 all;
        for (const auto& area : s.stored()) all.insert(all.end(), area.rings.begin(), area.rings.end());
        const std::int64_t end = beyond ? 2500 : 2501;
        const Paths64 expected = piecegeometry::clip({piecegeometry::box(0, 0, end, end)},
                                                     polygonPathsFromWkt(layout), ClipType::Difference);
        EXPECT_TRUE(piecegeometry::symmetricDifference(all, expected).empty());
        EXPECT_EQ(one(s.c.store.connection, "SELECT CAST(max(MbrMaxX(geometry)) AS INTEGER) || ' ' || "
                                            "CAST(max(MbrMaxY(geometry)) AS INTEGER) FROM reversefieldshapes_cut;"),
                  std::to_string(end) + " " + std::to_string(end));
    }
}

TEST(ReverseSubFieldShapes, HolesStayInnerRingsAndACutCellGivesTwoRows) {
    {
        ReverseStore s({box(1400, 1400, 1600, 1600)});
        ASSERT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrSuccess);
        const auto stored = s.stored();
        ASSERT_EQ(stored.size(), 1U);
        EXPECT_EQ(stored[0].rings.size(), 2U);
    }
    {
        ReverseStore s({box(1000, 1400, 2000, 1600)});
        ASSERT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrSuccess);
        EXPECT_EQ(s.stored().size(), 2U);
    }
}

TEST(ReverseSubFieldShapes, AnEmptyInputStoresEveryCellOfTheWorkArea) {
    CuttingStore c;
    CutParameters defaults;
    c.store.cutParameters = defaults;
    ASSERT_EQ(c.store.createSubFieldShapesTable(c.t), 0);
    ASSERT_EQ(c.store.CreateTableReverseField(c.t), 0);
    ASSERT_EQ(c.store.ReverseSubFieldShapes(c.t), TvErrSuccess);
    EXPECT_EQ(count(c.store.connection, "reversefieldshapes_cut"), 100 * 100);
}

// A member of a split difference that cannot be fetched ends the pass with
// the split's code instead of losing that part of the cell. Where the step
// splits the difference's blob itself it asks for no member, and both parts
// are written.
TEST(ReverseSubFieldShapes, AMemberThatCannotBeFetchedEndsThePass) {
    ReverseStore s({box(1000, 1400, 2000, 1600)});
    ASSERT_EQ(sqlite3_create_function(
                  s.c.store.connection, "ST_GeometryN", 2, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }, nullptr, nullptr),
              SQLITE_OK);
    std::vector<std::string> areas = {boxPolygonWkt({1000, 1000, 2000, 2000})};
    const std::vector<std::string> before = areas;
    EXPECT_EQ(s.c.store.subtractFromAreas(s.c.t, {1000, 1000, 2000, 2000}, box(1000, 1400, 2000, 1600), areas),
              TvErrNullValue);
    EXPECT_EQ(areas, before);
    s.c.store.readBlobs = false;
    EXPECT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrNullValue);
    EXPECT_EQ(count(s.c.store.connection, "reversefieldshapes_cut"), 0);
    s.c.store.readBlobs = true;
    EXPECT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrSuccess);
    EXPECT_EQ(count(s.c.store.connection, "reversefieldshapes_cut"), 2);
}

TEST(ReverseSubFieldShapes, BoundsKeepTheWorkAreaForWhatCannotBeRead) {
    ReverseStore s({});
    ShapeBox bounds;
    s.c.store.subFieldBounds(s.c.t, bounds);
    EXPECT_EQ(bounds.minX, 0);
    EXPECT_EQ(bounds.maxX, 10000);
    EXPECT_EQ(bounds.maxY, 10000);
    exec(s.c.store.connection, "DROP TABLE subfieldshapes_cut;");
    s.c.store.subFieldBounds(s.c.t, bounds);
    EXPECT_EQ(bounds.maxY, 10000);
    EXPECT_EQ(s.c.store.subFieldCells({0, 0, 2000, 1001}).size(), 4U);
    EXPECT_TRUE(s.c.store.subFieldCells({5000, 0, 5000, 1000}).empty());
}

std::uint64_t referenceCells() {
    return fallbackSnapshot()[static_cast<std::size_t>(Fallback::ReverseCellByReference)];
}

// Every stored area's rings, and how many sub fields went the reference's
// way, after a pass over the pieces, by the fast pass or the reference.
std::pair<Paths64, std::uint64_t> reversed(const std::vector<std::string>& pieces, bool reference) {
    ReverseStore s(pieces);
    setReverseToneReference(reference);
    const std::uint64_t before = referenceCells();
    EXPECT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrSuccess);
    setReverseToneReference(false);
    Paths64 all;
    for (const auto& area : s.stored()) all.insert(all.end(), area.rings.begin(), area.rings.end());
    return {all, referenceCells() - before};
}

// Pieces the fast pass cannot read as SpatiaLite does send their sub fields
// to the reference, counted; the rest it answers itself, and both store the
// same areas. A piece only touching a cell's far corner from beyond the box
// the reference's touch test draws (1 pm short of the far edges) takes
// nothing from that cell: the half picometre there stays exposed, as the
// reference leaves it.
TEST(ReverseSubFieldShapes, TheFastPassLeavesWhatItCannotReadToTheReference) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::uint64_t referenceCells;
    };
    const std::string cellPieces = "POLYGON((7100 1100, 7400 1100, 7400 1400, 7100 1400, 7100 1100), "
                                   "(7600 1600, 7900 1600, 7900 1900, 7600 1900, 7600 1600), "
                                   "(7200 1200, 7300 1200, 7300 1300, 7200 1300, 7200 1200))";
    // Forty 45-degree octagons piled on one another in one cell and across
    // its edges, more than the pass unites in one sweep.
    std::vector<std::string> pile;
    for (std::int64_t i = 0; i < 40; ++i) {
        const std::int64_t x = 3050 + i * 23 % 700, y = 5050 + i * 37 % 800, w = 200 + i * 11 % 150, c = w / 4;
        pile.push_back(polygonWktFromPoints(std::vector<ShapePoint>{{x + c, y}, {x + w - c, y}, {x + w, y + c},
                                                                    {x + w, y + w - c}, {x + w - c, y + w},
                                                                    {x + c, y + w}, {x, y + w - c}, {x, y + c},
                                                                    {x + c, y}}));
    }
    const std::vector<Case> cases = {
        {"a pile of octagons", pile, 0},
        {"a ring crossing itself", {"POLYGON((1100 1100, 1900 1900, 1900 1100, 1100 1900, 1100 1100))"}, 1},
        {"a fractional vertex", {"POLYGON((3100.5 1100, 3900 1100, 3900 1900, 3100.5 1100))"}, 1},
        {"an edge turning straight back",
         {"POLYGON((5100 1100, 5800 1100, 5800 1500, 5950 1500, 5800 1500, 5800 1900, 5100 1900, 5100 1100))"},
         1},
        {"parts and a hole as rings of one polygon, as step 8 writes them", {cellPieces}, 0},
        {"lines and points", {"LINESTRING(1100 3100, 1900 3900)", "POINT(1500 3500)", box(1200, 3200, 1300, 3300)}, 0},
        {"a 45-degree edge past a far corner", {"POLYGON((2000 5999, 2100 6100, 1999 6000, 2000 5999))"}, 0},
        {"all of them with overlapping boxes",
         {"POLYGON((1100 1100, 1900 1900, 1900 1100, 1100 1900, 1100 1100))", cellPieces, box(1500, 1500, 7500, 1700),
          "POLYGON((2000 5999, 2100 6100, 1999 6000, 2000 5999))", box(1900, 5900, 2000, 6000)},
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto [fast, referenceLeft] = reversed(k.pieces, false);
        const auto [reference, none] = reversed(k.pieces, true);
        EXPECT_EQ(referenceLeft, k.referenceCells);
        EXPECT_EQ(none, 0U);
        ASSERT_FALSE(fast.empty());
        EXPECT_TRUE(piecegeometry::symmetricDifference(fast, reference).empty());
    }
    // The corner: the cell keeps its far corner's half picometre.
    const auto [corner, ignored] = reversed({"POLYGON((2000 5999, 2100 6100, 1999 6000, 2000 5999))"}, false);
    const Paths64 cell = piecegeometry::clip(corner, {piecegeometry::box(1000, 5000, 2000, 6000)}, ClipType::Intersection);
    EXPECT_EQ(piecegeometry::doubledEvenOddArea(cell), __int128{2'000'000});
}

// Step 11 reports its share of the cut's percent as its sub fields are done
// (from 1100/17 to 1200/17), and a cancel ends it between sub fields with the
// rows of the sub fields done kept.
TEST(ReverseSubFieldShapes, ReportsProgressPerSubFieldAndEndsOnACancel) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 10; ++i) pieces.push_back(box(100 + i * 1000, 100, 600 + i * 1000, 9600));
    struct Reports : ProgressCallback {
        std::vector<double> percents;
        int cancelAt = 0;
        SharedCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
        void progress(std::uint32_t step, double percent) override {
            EXPECT_EQ(step, 11U);
            percents.push_back(percent);
            if (static_cast<int>(percents.size()) == cancelAt) flag->store(true);
        }
        void stage(std::uint32_t) override {}
        void message(const std::string&) override {}
    };
    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference" : "fast");
        setReverseToneReference(reference);
        {
            ReverseStore s(pieces);
            Reports reports;
            s.c.store.setProgressCallback(&reports);
            ASSERT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrSuccess);
            s.c.store.setProgressCallback(nullptr);
            ASSERT_EQ(reports.percents.size(), 100U);
            EXPECT_TRUE(std::is_sorted(reports.percents.begin(), reports.percents.end()));
            EXPECT_NEAR(reports.percents.front(), 1100.0 / 17.0 + 1.0 / 17.0, 1e-9);
            EXPECT_NEAR(reports.percents.back(), 1200.0 / 17.0, 1e-9);
        }
        {
            ReverseStore s(pieces);
            Reports reports;
            reports.cancelAt = 25;
            s.c.store.setProgressCallback(&reports);
            const ScopedThreadCancelFlag flag(reports.flag);
            EXPECT_EQ(s.c.store.ReverseSubFieldShapes(s.c.t), TvErrCancelled);
            s.c.store.setProgressCallback(nullptr);
            EXPECT_EQ(reports.percents.size(), 25U);
            // Two columns of ten cells and five of the third, bottom up: a
            // cell the piece leaves open at one end is one row, else two.
            EXPECT_EQ(count(s.c.store.connection, "reversefieldshapes_cut"), 2 * 18 + 1 + 4 * 2);
        }
        setReverseToneReference(false);
    }
}

}  // namespace
