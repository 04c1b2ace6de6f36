/*
 * Builds a fixture layer and drives a table store's cutting passes over it, so that tests can
 * share one input and one step order. prepareFixtureStore sets the grid and writes the layer as
 * the store's source table, which has to happen before a runner is called. runCutSteps then goes
 * through a whole cut, while runStepsBeforeReverseTone stops where step 11 would begin, leaving
 * the caller to run that pass itself. Both runners work on the scratch tables named by t and stop
 * at the first failing pass.
 */
#pragma once

// The cutting passes run in the order the step machine runs them (normal:
// 1, 3, 6, 7, 8, 12, 13, 14, 15, 16; reverse tone: 1, 3, 6, 7, 8, 9, 10, 11,
// 12, 13, 15, 16) over a fixture layer of rectilinear, 45-degree and slanted
// areas, lines, points and circles, in nanometres on a 10 x 10 grid of
// 1 um sub fields.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "CuttingFixture.h"
#include "WorkAreaSource.h"
#include "db/ReverseTonePass.h"
#include "db/TarveloErr.h"

namespace cutsequence {

constexpr std::int64_t nm = 1000;  // the fixture's unit in pm
// All coordinates are 64-bit picometres: a cell is 1,000,000 pm wide and the work area 10,000,000
// pm.
constexpr std::int64_t kCell = 1000 * nm;
constexpr std::int64_t kArea = 10 * kCell;

// Exact marks areas whose edges are axis-parallel or at 45 degrees, Slanted the areas with other
// edges and the circle that crosses a cell boundary, Other the small circle, ring, line and point.
enum class Edges { Exact, Slanted, Other };

struct LayerRow {
    const char* name;
    SourceRow row;
    Edges edges;
};

// Corners are in picometres, unlike those of p in fixtureLayer. The first corner is repeated at
// the end because a WKT polygon ring has to be closed.
inline std::string box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return polygonWktFromPoints(std::vector<ShapePoint>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
}

inline std::vector<LayerRow> fixtureLayer() {
    // Takes nanometres and writes picometre text, so p(3100, 100) gives "3100000 100000". The two
    // slanted polygons skip it and are spelled out in picometres, which lets their corners fall
    // between whole nanometres, as 130170 does.
    const auto p = [](std::int64_t x, std::int64_t y) { return std::to_string(x * nm) + " " + std::to_string(y * nm); };
    return {
        {"rectangle over six cells", {"Polygon", box(200 * nm, 300 * nm, 2700 * nm, 1900 * nm)}, Edges::Exact},
        {"L-shape", {"Polygon", "POLYGON((" + p(3100, 100) + ", " + p(5900, 100) + ", " + p(5900, 800) + ", " +
                                    p(3800, 800) + ", " + p(3800, 2900) + ", " + p(3100, 2900) + ", " + p(3100, 100) + "))"},
         Edges::Exact},
        {"frame with a hole", {"Polygon", "POLYGON((" + p(6100, 100) + ", " + p(9100, 100) + ", " + p(9100, 3100) + ", " +
                                              p(6100, 3100) + ", " + p(6100, 100) + "), (" + p(6900, 900) + ", " +
                                              p(6900, 2200) + ", " + p(8200, 2200) + ", " + p(8200, 900) + ", " +
                                              p(6900, 900) + "))"},
         Edges::Exact},
        {"45-degree diamond", {"Polygon", "POLYGON((" + p(2000, 2500) + ", " + p(3500, 4000) + ", " + p(2000, 5500) +
                                              ", " + p(500, 4000) + ", " + p(2000, 2500) + "))"},
         Edges::Exact},
        {"45-degree octagon", {"Polygon", "POLYGON((" + p(4500, 3500) + ", " + p(5500, 3500) + ", " + p(6300, 4300) +
                                              ", " + p(6300, 5300) + ", " + p(5500, 6100) + ", " + p(4500, 6100) + ", " +
                                              p(3700, 5300) + ", " + p(3700, 4300) + ", " + p(4500, 3500) + "))"},
         Edges::Exact},
        {"rectangle across the work-area edge", {"Polygon", box(9500 * nm, 4100 * nm, 10700 * nm, 4900 * nm)},
         Edges::Exact},
        {"slanted triangle", {"Polygon", "POLYGON((130170 6170000, 3710530 6530000, 1370293 8930111, 130170 6170000))"},
         Edges::Slanted},
        {"slanted quadrilateral", {"Polygon", "POLYGON((5050070 6070000, 8333410 6410000, 8901777 9377000, "
                                              "5211999 8999000, 5050070 6070000))"},
         Edges::Slanted},
        {"circle on a cell edge", circleRow(7000 * nm, 4500 * nm, 300 * nm), Edges::Slanted},
        {"small circle", circleRow(1500 * nm, 9500 * nm, 200 * nm), Edges::Other},
        {"small ring", {"Ring", "POINT(0 0)", "1", std::to_string(2500 * nm), std::to_string(9500 * nm),
                        std::to_string(100 * nm), std::to_string(300 * nm)},
         Edges::Other},
        {"slanted polyline", {"PolygonLine", "LINESTRING(" + p(100, 9900) + ", " + p(3333, 7001) + ", " + p(4100, 9800) + ")"},
         Edges::Other},
        {"point", {"Point", "POINT(" + p(4321, 1234) + ")"}, Edges::Other},
    };
}

// Step 11 runs the reference pass while this lives.
struct ReferenceReverseTone {
    ReferenceReverseTone() { setReverseToneReference(true); }
    // Switches the reference pass off rather than back to an earlier setting, so an inner object
    // would end it for an outer one too. Copying is deleted for the same reason: the copy's end
    // would switch it off early.
    ~ReferenceReverseTone() { setReverseToneReference(false); }
    ReferenceReverseTone(const ReferenceReverseTone&) = delete;
    ReferenceReverseTone& operator=(const ReferenceReverseTone&) = delete;
};

// The first code other than 0, or 0; the step that gave it in step.
inline int runCutSteps(TvDBLib& s, const std::string& t, sqlite3* source, int& step) {
    const bool reverse = s.cutParameters.m_bReverseTone;
    struct Step {
        int number;
        std::function<int()> run;
    };
    // The lambdas hold references to s, t and source, which is fine because the list is used up
    // before this function returns. Small circles are merged once in either tone: at step 10 into
    // the sub fields for reverse tone, otherwise at step 14 into the new shapes.
    std::vector<Step> steps = {
        {1, [&] { return s.InterSectionWithMainField(t, source); }},
        {3, [&] { return s.CreateTableIndependent(t); }},
        {6, [&] { return s.UpdateTableIndependent(t); }},
        {7, [&] { return s.CreateTableMainFieldShapes(t); }},
        {8, [&] { return s.CreateTableSubFieldShapes(t); }},
    };
    if (reverse) {
        steps.push_back({9, [&] { return s.CreateTableReverseField(t); }});
        steps.push_back({10, [&] { return s.MergeSmallCircleToSubField(t); }});
        steps.push_back({11, [&] { return s.ReverseSubFieldShapes(t); }});
    }
    steps.push_back({12, [&] { return s.CreateFinalTable(t); }});
    steps.push_back({13, [&] { return s.TrapezoidalCutting(t); }});
    if (!reverse) steps.push_back({14, [&] { return s.MergeSmallCircleToNewShapes(t); }});
    steps.push_back({15, [&] { return s.UpdateNewShapes(t); }});
    steps.push_back({16, [&] { return s.UpdateSubFiledNum(t); }});
    for (const Step& st : steps) {
        // Set before the pass runs, so that after a failure it names the pass that failed: if
        // CreateFinalTable returns an error, step is 12. After a full run it is 16.
        step = st.number;
        const int code = st.run();
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

// Steps 1 to 10 of a reverse-tone cut, up to the pass step 11 runs; the
// first code other than 0, or 0.
inline int runStepsBeforeReverseTone(TvDBLib& s, const std::string& t) {
    // Keep this list in line with the reverse branch of runCutSteps. It does not look at
    // m_bReverseTone, so the store should have been prepared with reverse set, and step 1 gets no
    // separate source connection.
    for (const auto& run : std::vector<std::function<int()>>{
             [&] { return s.InterSectionWithMainField(t, nullptr); }, [&] { return s.CreateTableIndependent(t); },
             [&] { return s.UpdateTableIndependent(t); }, [&] { return s.CreateTableMainFieldShapes(t); },
             [&] { return s.CreateTableSubFieldShapes(t); }, [&] { return s.CreateTableReverseField(t); },
             [&] { return s.MergeSmallCircleToSubField(t); }}) {
        const int code = run();
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

// A store on the fixture grid with the fixture layer as its source table.
inline void prepareFixtureStore(CuttingStore& c, bool reverse) {
    CutParameters& p = c.store.cutParameters;
    // Replaces the 1000 pm grid that CuttingStore sets up, whose 10000 pm field would end far
    // short of these shapes. With kArea / kCell = 10 the field has ten sub fields each way.
    p.MainFieldStartX = p.MainFieldStartY = 0;
    p.MainFieldWidth = p.MainFieldHeight = kArea;
    p.SubFieldWidth = p.SubFieldHeight = kCell;
    p.m_bReverseTone = reverse;
    std::vector<SourceRow> rows;
    for (const LayerRow& r : fixtureLayer()) rows.push_back(r.row);
    writeSource(c.store.connection, c.store.tableName, rows);
}

}  // namespace cutsequence
