// Steps 1, 3, 6, 7, 8 and then 12 and 14 (normal tone) or 9 and 10 (reverse
// tone) over a source table of every shape kind, read through the store or
// through a reserved connection to the saved file: which rows org_<t> gets,
// which are marked as small, and where the small ones end up.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "CuttingFixture.h"
#include "StoreFiles.h"
#include "WorkAreaSource.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"

namespace {

// Scale factor for the coordinates below: 100 * um is stored as 100000. The WKT literals in
// layer() are already in stored units, so 3000000 there equals 3000 * um.
constexpr std::int64_t um = 1000;

std::string box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return polygonWktFromPoints(std::vector<ShapePoint>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
}

// One source row and what the pass should make of it. The position in the list matters, because
// the test looks entry i up under orgID i + 1.
struct Expected {
    const char* name;
    SourceRow row;
    // An empty list means that the row leaves nothing in org_cut; two entries mean that it is
    // split into two rows.
    std::vector<std::string> orgTypes;  // org_<t> rows of the source row, in order
    const char* small;                  // final-table type of a small shape, or nullptr
};

// Called by CutRun to write the rows and by the test to check them, so both calls must give the
// same order. Small needs a circle or ring that fits one cell of 1000 * um: the circle at 5500
// with radius 100 spans 5400 to 5600 and fits, the one at 6000 crosses the cell line there, and
// the one at 9950 passes the field edge at 10000 and becomes a polygon. Ellipse, ring arc and
// sector fit a cell too but are not small.
std::vector<Expected> layer() {
    return {
        {"rectangle", {"Polygon", box(100 * um, 100 * um, 2500 * um, 900 * um)}, {"Polygon"}, nullptr},
        {"bow-tie", {"Polygon", "POLYGON((3000000 3000000, 4000000 4000000, 4000000 3000000, 3000000 4000000, "
                                "3000000 3000000))"},
         {"Polygon", "Polygon"}, nullptr},
        {"polygon across the edge", {"Polygon", box(9500 * um, 100 * um, 10500 * um, 600 * um)}, {"Polygon"}, nullptr},
        {"circle in a cell", circleRow(5500 * um, 5500 * um, 100 * um), {"Circle"}, "Circle"},
        {"circle on a cell edge", circleRow(6000 * um, 5500 * um, 100 * um), {"Circle"}, nullptr},
        {"circle across the edge", circleRow(9950 * um, 5500 * um, 100 * um), {"Polygon"}, nullptr},
        {"ring in a cell",
         {"Ring", "POINT(0 0)", "1", std::to_string(7500 * um), std::to_string(7500 * um), std::to_string(100 * um),
          std::to_string(200 * um)},
         {"Ring"}, "Ring"},
        {"ellipse",
         {"Ellipse", "POINT(0 0)", "1", std::to_string(2500 * um), std::to_string(7500 * um), std::to_string(300 * um),
          std::to_string(150 * um), "0.3"},
         {"Ellipse"}, nullptr},
        {"ring arc",
         {"RingArc", "POINT(0 0)", "1", std::to_string(4500 * um), std::to_string(7500 * um), std::to_string(200 * um),
          std::to_string(400 * um), "0", "2.5"},
         {"RingArc"}, nullptr},
        {"sector",
         {"Sector", "POINT(0 0)", "1", std::to_string(8500 * um), std::to_string(2500 * um), std::to_string(300 * um),
          "", "1", "4"},
         {"Sector"}, nullptr},
        {"polyline", {"PolygonLine", "LINESTRING(100000 5000000, 2100000 5000000, 2100000 6500000)"},
         {"PolygonLine", "PolygonLine"}, nullptr},
        {"point inside", {"Point", "POINT(4321000 1234000)"}, {"Point"}, nullptr},
        {"point outside", {"Point", "POINT(-5 1234000)"}, {}, nullptr},
    };
}

// Runs the whole pass in its constructor, so that the test only queries finished tables. The
// checks there are EXPECT_ because the ASSERT_ macros cannot be used in a constructor.
struct CutRun {
    CuttingStore c;
    // Declared after c and so destroyed first: the connection ends before the store whose file it
    // has open.
    ScopedSpatialiteDb source;

    explicit CutRun(bool reserved, bool reverse) {
        CutParameters& p = c.store.cutParameters;
        // A field of 10000 * um with cells of 1000 * um gives ten cells along each axis.
        p.MainFieldWidth = p.MainFieldHeight = 10000 * um;
        p.SubFieldWidth = p.SubFieldHeight = 1000 * um;
        p.m_bReverseTone = reverse;
        std::vector<SourceRow> rows;
        for (const Expected& e : layer()) rows.push_back(e.row);
        writeSource(c.store.connection, c.store.tableName, rows);
        // Stays null when the pass is to read from the store's own connection.
        sqlite3* sourceConnection = nullptr;
        if (reserved) {
            // The rows must be saved before the file is opened, or the second connection would not
            // find them.
            c.store.save();
            EXPECT_TRUE(source.open(c.file.path, 2));
            // Takes the write reservation at once instead of at the first write, so the pass meets
            // a source that is already inside a transaction.
            exec(source.handle, "BEGIN IMMEDIATE;");
            sourceConnection = source.handle;
        }
        TvDBLib& s = c.store;
        // Only this step is given the source connection; the later ones get just the table name
        // and work inside the store.
        EXPECT_EQ(s.InterSectionWithMainField(c.t, sourceConnection), TvErrSuccess);
        EXPECT_EQ(s.CreateTableIndependent(c.t), TvErrSuccess);
        EXPECT_EQ(s.UpdateTableIndependent(c.t), TvErrSuccess);
        EXPECT_EQ(s.CreateTableMainFieldShapes(c.t), TvErrSuccess);
        EXPECT_EQ(s.CreateTableSubFieldShapes(c.t), TvErrSuccess);
        // Both branches build their target before small shapes are merged into it: the sub-field
        // shapes for reverse tone, the final table for normal tone.
        if (reverse) {
            EXPECT_EQ(s.CreateTableReverseField(c.t), TvErrSuccess);
            EXPECT_EQ(s.MergeSmallCircleToSubField(c.t), TvErrSuccess);
        } else {
            EXPECT_EQ(s.CreateFinalTable(c.t), TvErrSuccess);
            EXPECT_EQ(s.MergeSmallCircleToNewShapes(c.t), TvErrSuccess);
        }
    }

    // Maps the first column to the second. A repeated key keeps its last row, so queries that can
    // yield several rows per source row group them first.
    std::map<std::string, std::string> byOrgID(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        EXPECT_EQ(queryRows(c.store.connection, sql, 2, rows), TvErrSuccess) << sql;
        std::map<std::string, std::string> out;
        for (const auto& row : rows) out[row[0]] = row[1];
        return out;
    }
};

class WorkAreaEndToEnd : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(WorkAreaEndToEnd, EveryKindReachesItsTables) {
    const auto [reserved, reverse] = GetParam();
    CutRun r(reserved, reverse);
    const std::vector<Expected> expected = layer();

    // Rows are sorted by id before they are joined, so the bow-tie is expected to read "Polygon
    // Polygon".
    const auto orgTypes = r.byOrgID("SELECT orgID, group_concat(type, ' ') FROM (SELECT orgID, type FROM org_cut "
                                    "ORDER BY id) GROUP BY orgID;");
    // Small shapes by the orgID of their org_ row.
    const auto small = r.byOrgID(
        "SELECT o.orgID, o.type FROM independent_cut i JOIN org_cut o ON o.id = i.id WHERE i.issmallcircle = 1;");
    // orgID means two things here: in subfieldshapes_cut it is the id of an org_cut row, and in
    // org_cut it is the id of the source row. The join leads from the piece back to the source.
    const auto pieces = r.byOrgID("SELECT o.orgID, count(*) FROM subfieldshapes_cut s JOIN org_cut o ON o.id = "
                                  "s.orgID GROUP BY o.orgID;");
    // min() gives 1 only if all pieces of the shape equal its outline; a single different piece
    // turns it into 0.
    const auto outlines = r.byOrgID(
        "SELECT o.orgID, min(ST_Equals(s.geometry, o.geometry)) FROM subfieldshapes_cut s JOIN org_cut o ON o.id = "
        "s.orgID JOIN independent_cut i ON i.id = o.id WHERE i.issmallcircle = 1 GROUP BY o.orgID;");
    // Reverse tone never calls CreateFinalTable, so the map stays empty. ifnull is needed because
    // joining text with NULL would make the whole value NULL.
    const auto final = reverse ? std::map<std::string, std::string>{}
                               : r.byOrgID("SELECT o.orgID, c.type || ' ' || ifnull(c.radius2, 'NULL') FROM cut c "
                                           "JOIN org_cut o ON o.id = c.orgID;");
    std::size_t smallCount = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        const std::string id = std::to_string(i + 1);
        std::string types;
        for (const std::string& type : e.orgTypes) types += (types.empty() ? "" : " ") + type;
        EXPECT_EQ(orgTypes.count(id) ? orgTypes.at(id) : "", types);
        if (e.small != nullptr) {
            ++smallCount;
            EXPECT_EQ(small.count(id), 1U);
            if (reverse) {
                // In reverse tone a small shape must come back as exactly one piece, uncut and
                // with its outline unchanged.
                EXPECT_EQ(outlines.count(id) ? outlines.at(id) : "", "1");
                EXPECT_EQ(pieces.count(id) ? pieces.at(id) : "", "1");
            } else {
                EXPECT_EQ(pieces.count(id), 0U);
                // The circle has no second radius and reads "Circle NULL"; the ring must keep its
                // own and reads "Ring 200000".
                EXPECT_EQ(final.count(id) ? final.at(id) : "",
                          std::string(e.small) + " " + (std::string(e.small) == "Ring" ? std::to_string(200 * um) : "NULL"));
            }
        } else {
            EXPECT_EQ(small.count(id), 0U);
            EXPECT_EQ(final.count(id), 0U);
            if (!e.orgTypes.empty()) {
                // The map holds one entry per source row, so this asks for at least one piece, not
                // for exactly one.
                EXPECT_EQ(pieces.count(id), 1U);
            }
        }
    }
    // Catches marked rows whose orgID belongs to no entry of the list, which the loop cannot see.
    EXPECT_EQ(small.size(), smallCount);
    EXPECT_EQ(final.size(), reverse ? 0U : smallCount);
}

INSTANTIATE_TEST_SUITE_P(ToneAndSource, WorkAreaEndToEnd,
                         testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             // Yields StoreNormal, StoreReverse, ReservedNormal and
                             // ReservedReverse.
                             return std::string(std::get<0>(info.param) ? "Reserved" : "Store") +
                                    (std::get<1>(info.param) ? "Reverse" : "Normal");
                         });

}  // namespace
