// Area repair and polygon splitting on real SpatiaLite connections. Failures
// of SpatiaLite's member query are provoked by replacing its ST_GeometryN with
// a function of the test's own on that one connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaselineLines.h"
#include "TestSupport.h"
#include "db/AreaGeometryRepair.h"
#include "db/CuttingThreadContext.h"
#include "db/TarveloErr.h"
#include "geoformat/GeometryText.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;
using Texts = std::vector<std::string>;

// The total area and the number of polygons of the texts, as SpatiaLite sees
// them, so that results are compared geometrically.
double areaOf(SqliteTestConnection& db, const Texts& texts) {
    double area = 0.0;
    for (const std::string& text : texts) {
        // Each text is spliced between single quotes, so this helper suits only texts without a
        // quote in them. The type and validity checks are expectations, not assertions, so a bad
        // piece is reported with its text and the sum still goes on.
        EXPECT_EQ(db.text("SELECT GeometryType(GeomFromText('" + text + "'));"), "POLYGON") << text;
        EXPECT_EQ(db.integer("SELECT ST_IsValid(GeomFromText('" + text + "'));"), 1) << text;
        // ST_Area takes holes off the shell, so the sum is the area really covered only while the
        // polygons do not overlap.
        area += std::stod(db.text("SELECT ST_Area(GeomFromText('" + text + "'));"));
    }
    return area;
}

// ST_GeometryN that gives NULL (or fails) for member 2 and the point (3, 3)
// for every other member.
struct BrokenMember {
    bool raise = false;
    std::string point;  // SpatiaLite's blob of POINT(3 3)
};

// Prepares the replacement's point through the connection's own GeomFromText, then registers the
// function on that same connection. The assertions leave only this helper, not the calling test,
// which would then go on with the real ST_GeometryN.
void breakSecondMember(SqliteTestConnection& db, bool raiseError) {
    // SQLite keeps the address given at registration and reads it on each later call, long after
    // this function has returned, so the state must be static. One object per mode keeps a later
    // call for the other mode from changing what an earlier connection does.
    static BrokenMember quiet{false, {}};
    static BrokenMember raising{true, {}};
    BrokenMember& broken = raiseError ? raising : quiet;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT GeomFromText('POINT(3 3)', 3857);", -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // The column's bytes belong to the statement and are gone once it is finalized, so they are
    // copied out first.
    broken.point.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    sqlite3_finalize(statement);

    // The lambda captures nothing, which lets it convert to the plain function pointer SQLite
    // takes; its state comes in through the user data instead.
    const auto fake = [](sqlite3_context* context, int, sqlite3_value** args) {
        const auto* member = static_cast<const BrokenMember*>(sqlite3_user_data(context));
        // The second argument is the member number, and SpatiaLite counts members from 1.
        if (sqlite3_value_int(args[1]) != 2) {
            // SQLITE_TRANSIENT has SQLite copy the blob before the call returns.
            sqlite3_result_blob(context, member->point.data(), static_cast<int>(member->point.size()),
                                SQLITE_TRANSIENT);
        } else if (member->raise) {
            sqlite3_result_error(context, "member unavailable", -1);
        } else {
            sqlite3_result_null(context);
        }
    };
    // A function registered under the same name, argument count and encoding replaces the earlier
    // one, and only on this connection. With another argument count it would stand beside
    // SpatiaLite's and never be called for the two-argument form.
    ASSERT_EQ(sqlite3_create_function(db.get(), "ST_GeometryN", 2, SQLITE_UTF8, &broken, fake, nullptr, nullptr),
              SQLITE_OK);
}

TEST(AreaGeometryRepair, ValidAreasPassAndInvalidOnesAreRepairedAndSplit) {
    SqliteTestConnection db(":memory:");
    const AreaGeometryRepair repair(db.get(), "chip", "chip_Layer_1");

    // A valid polygon, hole included, is appended exactly as given, after
    // whatever the list held.
    const std::string holed = "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2))";
    // The entry already there is not a geometry at all: the repair must append to the list without
    // reading or clearing it.
    Texts list = {"kept"};
    EXPECT_EQ(repair.normalizeAreaGeometry(holed, list), TvErrSuccess);
    EXPECT_EQ(list, (Texts{"kept", holed}));

    struct Case {
        const char* name;
        const char* text;
        std::size_t polygons;
        double area;
    };
    // The areas can be worked out by hand. The bow tie crosses itself at (5, 5) and leaves two
    // triangles of base 10 and height 5, 25 each. The outside hole becomes a polygon of its own,
    // 100 + 0.5. The last ring touches its bottom edge at (2, 0), which leaves two triangles of
    // base 2 and height 4, 4 each.
    const Case cases[] = {
        {"bow tie", "POLYGON((0 0, 10 10, 10 0, 0 10, 0 0))", 2, 50.0},
        {"hole outside its shell", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (20 20, 21 20, 21 21, 20 20))", 2, 100.5},
        {"self-touching ring", "POLYGON((0 0, 4 0, 4 4, 2 0, 0 4, 0 0))", 2, 8.0},
    };
    for (const Case& c : cases) {
        Texts repaired;
        EXPECT_EQ(repair.normalizeAreaGeometry(c.text, repaired), TvErrSuccess) << c.name;
        EXPECT_EQ(repaired.size(), c.polygons) << c.name;
        EXPECT_DOUBLE_EQ(areaOf(db, repaired), c.area) << c.name;
        for (const std::string& text : repaired) EXPECT_NE(text, c.text) << c.name;
    }

    // A ring that collapses to a line leaves no polygon.
    list.clear();
    EXPECT_EQ(repair.normalizeAreaGeometry("POLYGON((0 0, 10 0, 0 0, 0 0))", list), TvErrNoPolygon);
    EXPECT_TRUE(list.empty());
    // A readable geometry without any polygon and an empty text get different codes, and neither
    // adds to the list.
    EXPECT_EQ(repair.normalizeAreaGeometry("POINT(1 2)", list), TvErrNoPolygon);
    EXPECT_EQ(repair.normalizeAreaGeometry("", list), TvErrNullValue);
    EXPECT_TRUE(list.empty());
}

// The shortcut past ST_IsValid must never call a ring valid that SpatiaLite
// would repair; "not proven" is always allowed.
TEST(AreaGeometryRepair, OnlyRingsSpatialiteFindsValidAreProvenSimple) {
    SqliteTestConnection db(":memory:");
    using Ring = std::vector<ShapePoint>;
    // At 2^52 the product of two coordinate differences reaches 2^104, far past the 53 bits a
    // double holds exactly. The triangle built from it is expected to be unproven, which does not
    // mean it is invalid.
    constexpr std::int64_t big = std::int64_t{1} << 52;
    const struct {
        Ring ring;
        bool simple;
    } cases[] = {
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true},
        {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}, true},                       // clockwise
        {{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true},               // straight-through vertex
        {{{0, 0}, {10, 0}, {5, 8}, {0, 0}}, true},                                  // triangle
        {{{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}, {0, 0}}, true},       // L
        {{{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}}, false},                      // bow tie
        {{{0, 0}, {10, 0}, {20, 0}, {0, 0}}, false},                                // no area
        {{{0, 0}, {10, 0}, {10, 10}, {10, 10}, {0, 10}, {0, 0}}, false},            // repeated point
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, false},                              // open
        {{{0, 0}, {10, 0}, {10, 10}, {5, 0}, {0, 10}, {0, 0}}, false},              // touches an edge
        {{{0, 0}, {10, 0}, {5, 5}, {10, 10}, {0, 10}, {5, 5}, {0, 0}}, false},      // vertex used twice
        {{{0, 0}, {10, 0}, {10, 10}, {10, 5}, {0, 10}, {0, 0}}, false},             // folds back
        {{{0, 0}, {10, 0}, {0, 0}, {0, 0}}, false},
        {{{0, 0}, {big, 0}, {big, big}, {0, 0}}, false},                            // beyond exact doubles
    };
    for (const auto& c : cases) {
        const std::string text = polygonWktFromPoints(c.ring);
        EXPECT_EQ(isSimpleRing(c.ring), c.simple) << text;
        // Only proven rings are put to SpatiaLite. An unproven one may be valid all the same, as
        // the large triangle is, so nothing is asserted about it.
        if (c.simple) {
            EXPECT_EQ(db.integer("SELECT ST_IsValid(GeomFromText('" + text + "'));"), 1) << text;
        }
    }
    // A lattice of small random rings: whatever is proven simple is valid.
    std::uint64_t seed = 12345;
    // A linear congruential generator on unsigned 64 bits, where overflow wraps by definition; the
    // fixed seed gives the same rings on every run. The shift drops the low bits, which repeat
    // after short periods, and the remainder leaves coordinates from 0 to 4, so that touching and
    // repeated points are common.
    const auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((seed >> 33) % 5);
    };
    int proven = 0;
    for (int k = 0; k < 400; ++k) {
        Ring ring;
        // Three to six vertices: k = 0 gives 3 and k = 3 gives 6. The closing point added below
        // comes on top, without which no ring would be proven.
        const int n = 3 + k % 4;
        for (int i = 0; i < n; ++i) ring.push_back({next(), next()});
        ring.push_back(ring.front());
        if (!isSimpleRing(ring)) continue;
        ++proven;
        const std::string text = polygonWktFromPoints(ring);
        EXPECT_EQ(db.integer("SELECT ST_IsValid(GeomFromText('" + text + "'));"), 1) << text;
    }
    // Keeps the loop from passing emptily: a shortcut that proved nothing would skip every ring
    // and check none.
    EXPECT_GT(proven, 20);
}

TEST(AreaGeometryRepair, CollectionsAndMultipolygonsAreFlattened) {
    SqliteTestConnection db(":memory:");
    const AreaGeometryRepair repair(db.get(), "chip", "chip_Layer_1");

    Texts list;
    EXPECT_EQ(repair.collectPolygons("GEOMETRYCOLLECTION(POLYGON((0 0, 1 0, 1 1, 0 0)), LINESTRING(0 0, 5 5), "
                                     "GEOMETRYCOLLECTION(POLYGON((5 5, 7 5, 7 7, 5 5)), POINT(3 3)))",
                                     list),
              TvErrSuccess);
    EXPECT_EQ(list.size(), 2u);
    // The triangles have legs of 1 and 2, so 0.5 + 2 = 2.5; the line and the point add nothing,
    // and the polygon in the inner collection is found too.
    EXPECT_DOUBLE_EQ(areaOf(db, list), 2.5);

    list.clear();
    EXPECT_EQ(repair.splitMultiPolygonText(
                  "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)), ((9 9, 10 9, 10 10, 9 10, 9 9)))",
                  list),
              TvErrSuccess);
    // Compared as text, so the members' order and the spelling of the coordinates count as well as
    // the shapes.
    EXPECT_EQ(list, (Texts{"POLYGON((0 0, 1 0, 1 1, 0 0))", "POLYGON((5 5, 6 5, 6 6, 5 5))",
                           "POLYGON((9 9, 10 9, 10 10, 9 10, 9 9))"}));
    EXPECT_EQ(repair.numGeometries("MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))"), 2);
    EXPECT_EQ(repair.numGeometries("POLYGON((0 0, 1 0"), 0) << "unreadable text counts no members";

    list.clear();
    // Lines alone are a success that adds nothing, while the curve polygon on the next line is
    // answered with TvErrNoPolygon.
    EXPECT_EQ(repair.collectPolygons("MULTILINESTRING((0 0, 1 1))", list), TvErrSuccess);
    EXPECT_EQ(repair.collectPolygons("CURVEPOLYGON((0 0, 1 1))", list), TvErrNoPolygon);
    EXPECT_TRUE(list.empty());

    // The text is bound, never spliced: a quote in it cannot change the query.
    EXPECT_EQ(repair.normalizeAreaGeometry("POLYGON((0 0, 1 0, 1 1, 0 0))') , 1)); DROP TABLE spatial_ref_sys; --",
                                           list),
              TvErrSuccess)
        << "SpatiaLite cannot judge the text (-1), so it is kept as it is";
    EXPECT_EQ(list.size(), 1u);
}

TEST(AreaGeometryRepair, AMemberThatCannotBeFetchedIsReportedNotDropped) {
    for (const bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "member query fails" : "member comes back NULL");
        // A new connection for each pass, because the replaced function stays on its connection.
        SqliteTestConnection db(":memory:");
        breakSecondMember(db, raise);
        const AreaGeometryRepair repair(db.get(), "chip", "chip_Layer_1");
        const std::string three =
            "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)), ((9 9, 10 9, 10 10, 9 9)))";

        Texts list;
        EXPECT_EQ(repair.splitMultiPolygonText(three, list), TvErrNullValue);
        // The replacement would still answer for member 3, so a loop that went on past the failure
        // would leave two entries.
        EXPECT_EQ(list.size(), 1u) << "the member fetched before the failure stays";
        list.clear();
        EXPECT_EQ(repair.collectPolygons(three, list), TvErrNullValue);
        list.clear();
        // The repaired bow tie is a multipolygon of two members.
        EXPECT_EQ(repair.normalizeAreaGeometry("POLYGON((0 0, 10 10, 10 0, 0 10, 0 0))", list), TvErrNullValue);
        EXPECT_EQ(list.size(), 1u);
        list.clear();
        // The polygon is member 2 here, the one that cannot be fetched. Unlike the split above,
        // this path tells a failing query from a NULL member by its code.
        EXPECT_EQ(repair.collectPolygons("GEOMETRYCOLLECTION(POINT(3 3), POLYGON((0 0, 1 0, 1 1, 0 0)))", list),
                  raise ? TvErrNoRow : TvErrNullValue);
    }
}

TEST(AreaGeometryRepair, PrepareFailuresAndCancellationAreCodes) {
    SqliteTestConnection plain(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                               SqliteTestConnection::Spatialite::Skip);
    // Without SpatiaLite its SQL functions are unknown to the connection, so the statements
    // already fail when they are prepared.
    const AreaGeometryRepair withoutSpatialite(plain.get(), "chip", "chip_Layer_1");
    Texts list;
    EXPECT_EQ(withoutSpatialite.normalizeAreaGeometry("POLYGON((0 0, 1 0, 1 1, 0 0))", list), TvErrPrepare);
    EXPECT_EQ(withoutSpatialite.splitMultiPolygonText("MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))", list), TvErrPrepare);
    EXPECT_EQ(withoutSpatialite.collectPolygons("GEOMETRYCOLLECTION(POLYGON((0 0, 1 0, 1 1, 0 0)))", list),
              TvErrPrepare);
    EXPECT_TRUE(list.empty());

    SqliteTestConnection db(":memory:");
    const AreaGeometryRepair repair(db.get(), "chip", "chip_Layer_1");
    // The flag is set before the first call, so each call below finds itself cancelled at once.
    // The checks up to the restore are expectations, since an assertion that returned early would
    // leave the thread cancelled for the tests after it.
    const SharedCancelFlag previous = setThreadCancelFlag(std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(repair.normalizeAreaGeometry("POLYGON((0 0, 1 0, 1 1, 0 0))", list), TvErrCancelled);
    EXPECT_EQ(repair.collectPolygons("POLYGON((0 0, 1 0, 1 1, 0 0))", list), TvErrCancelled);
    EXPECT_EQ(repair.normalizeAreaGeometry("", list), TvErrCancelled) << "cancellation is tested first";
    restoreThreadCancelFlag(previous);
    EXPECT_TRUE(list.empty());
}

TV_CHILD_TEST(MultipolygonSplitRecords) {
    SqliteTestConnection db(":memory:");
    const std::string three = "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)), ((9 9, 10 9, 10 10, 9 9)))";
    testing::internal::CaptureStdout();
    Texts list;
    AreaGeometryRepair(db.get(), "chip", "a").splitMultiPolygonText(three, list);
    // The break comes between the two splits on one connection, so item "a" records a full split
    // and item "b" one that stops at member 2.
    breakSecondMember(db, false);
    AreaGeometryRepair(db.get(), "chip", "b").splitMultiPolygonText(three, list);
    const std::string output = testing::internal::GetCapturedStdout();

    const std::vector<std::string> table = baselineLines(output, "import.db.multipolygon_to_polygon");
    const std::vector<std::string> total = baselineLines(output, "import.db.multipolygon_to_polygon.total");
    // Assertions, because the checks below index into both lists.
    ASSERT_EQ(table.size(), 2u) << output;
    ASSERT_EQ(total.size(), 1u) << output;
    const std::string bytes = std::to_string(three.size());
    EXPECT_NE(table[0].find("scope=\"chip\" item=\"a\" count=1 failed_count=0 input_geometry_text_bytes=" + bytes +
                            " geometry_count=3 result_count=3 "),
              std::string::npos)
        << table[0];
    // All three members are still counted although only the first was fetched. The space that ends
    // the expected text keeps result_count=1 from matching 10 or more.
    EXPECT_NE(table[1].find("item=\"b\" count=1 failed_count=1 input_geometry_text_bytes=" + bytes +
                            " geometry_count=3 result_count=1 "),
              std::string::npos)
        << table[1];
    EXPECT_NE(total[0].find("scope=\"db\" item=\"multipolygon_to_polygon\" count=1 failed_count=0 "), std::string::npos)
        << total[0];
}

TEST(AreaGeometryRepair, SplitsAreCountedWhenProfiling) {
    tvtest::TempDir dir;
    // The name must match the child test above. The profiling variables are handed to the child
    // alone, and its log goes into the temporary directory.
    tvtest::expectChildPassed(tvtest::runChild(
        "MultipolygonSplitRecords",
        {{"TARVELO_BASELINE_LOG", "1"}, {"TARVELO_BASELINE_LOG_FILE", (dir / "baseline.log").string()}}));
}

}  // namespace
