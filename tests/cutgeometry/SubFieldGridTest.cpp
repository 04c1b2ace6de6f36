// The cell rule of the sub-field grid and the rectangle clips, on plain
// values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../db/CutFragmentGeometry.h"
#include "cutgeometry/SubFieldGrid.h"

namespace {

using piecegeometry::doubledArea;
using piecegeometry::doubledEvenOddArea;

// Sets the origin and cell size only; a test that depends on the extent of the main field must
// fill that in itself.
CutParameters grid(std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h) {
    CutParameters p;
    p.MainFieldStartX = x0;
    p.MainFieldStartY = y0;
    p.SubFieldWidth = w;
    p.SubFieldHeight = h;
    return p;
}

// Cells as "c,r" by their lower-left corners.
std::vector<std::string> cellNames(const CutParameters& g, const Paths64& cells) {
    std::vector<std::string> names;
    for (const Path64& cell : cells) {
        // Cells from subFieldCellsCovering are four corners without a repeated first point,
        // whereas subFieldCellPolygon returns five points.
        EXPECT_EQ(cell.size(), 4u);
        // Counts whole cells from the grid's origin: with x origin 500 and width 1000, a corner at
        // 1500 is column 1.
        names.push_back(std::to_string((cell[0].x - g.MainFieldStartX) / g.SubFieldWidth) + "," +
                        std::to_string((cell[0].y - g.MainFieldStartY) / g.SubFieldHeight));
    }
    return names;
}

TEST(SubFieldGrid, CellsCoveringABoxStopAtAnEdgeTheyEndOn) {
    const CutParameters square = grid(0, 0, 1000, 1000);
    const CutParameters shifted = grid(500, -300, 1000, 400);
    struct Case {
        const char* name;
        // A reference, so the grids it names must outlive the table; both are locals declared
        // before it.
        const CutParameters& grid;
        Paths64 paths;
        std::vector<std::string> cells;
    };
    // Cells come from the box around all paths together, so two small rings in opposite corners
    // yield all nine cells, even those neither ring touches. In the shifted grid, y from -300 to
    // 500 is 800, exactly two rows of 400, so no third row starts. A box without width or height
    // on a grid edge covers nothing.
    const Case cases[] = {
        {"0 to 1000 covers column 0 only", square, {{{0, 10}, {1000, 20}}}, {"0,0"}},
        {"0 to 1001 reaches column 1", square, {{{0, 10}, {1001, 20}}}, {"0,0", "1,0"}},
        {"1000 to 1500 is column 1", square, {{{1000, 10}, {1500, 20}}}, {"1,0"}},
        {"vertical segment on an edge", square, {{{1000, 100}, {1000, 900}}}, {}},
        {"horizontal segment on an edge", square, {{{100, 2000}, {900, 2000}}}, {}},
        {"column by column, rows ascending", square, {{{500, 500}, {2500, 500}}, {{1500, 1500}}},
         {"0,0", "0,1", "1,0", "1,1", "2,0", "2,1"}},
        {"bounding box of every ring", square, {{{0, 0}, {100, 100}}, {{2100, 2100}, {2200, 2200}}},
         {"0,0", "0,1", "0,2", "1,0", "1,1", "1,2", "2,0", "2,1", "2,2"}},
        {"origin and sizes of the grid", shifted, {{{500, -300}, {1600, 500}}}, {"0,0", "0,1", "1,0", "1,1"}},
        {"less than a cell before the origin truncates to 0", square, {{{-999, 10}, {-1, 20}}}, {"0,0"}},
        {"no points", square, {{}, {}}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cellNames(c.grid, subFieldCellsCovering(c.grid, c.paths)), c.cells) << c.name;
    }
    // A single point strictly inside a cell still yields that cell, although its box has no
    // extent.
    EXPECT_EQ(subFieldCellsCovering(shifted, {{{600, -200}}}).front(),
              (Path64{{500, -300}, {500, 100}, {1500, 100}, {1500, -300}}))
        << "corners from the lower left, up, right, down";
}

// Looking up a point differs from covering a box: a point on an edge does get a cell, the one that
// starts there. For example, (2000,10) gives column 2, row 0.
TEST(SubFieldGrid, APointBelongsToTheCellRightOfAndAboveItsEdges) {
    const CutParameters g = grid(0, 0, 1000, 1000);
    struct Case {
        const char* name;
        Point64 point;
        std::int64_t x0, y0;
    };
    const Case cases[] = {
        {"inside", {500, 700}, 0, 0},
        {"on a corner: the cell whose lower-left corner it is", {1000, 1000}, 1000, 1000},
        {"on a vertical edge", {2000, 10}, 2000, 0},
        {"on the origin", {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        const Path64 cell{{c.x0, c.y0}, {c.x0, c.y0 + 1000}, {c.x0 + 1000, c.y0 + 1000}, {c.x0 + 1000, c.y0},
                          {c.x0, c.y0}};
        EXPECT_EQ(subFieldCellPolygon(g, c.point), Paths64{cell}) << c.name;
    }
    // Division rounds toward zero, so index 0 takes in coordinates from -999 to 999 and index -1
    // first appears at -1000.
    EXPECT_EQ(subFieldIndex(-1, 0, 1000), 0) << "truncating division";
    EXPECT_EQ(subFieldIndex(-1000, 0, 1000), -1);
}

// The cells along y covering a work area extent pm tall: a last picometre
// past whole cells joins the last cell, where it lies beyond the layout or
// the cells are wider than it; cells of 1 pm give it one of its own where it
// is the range's own, so that no cell is taller than its size.
TEST(SubFieldGrid, TheLastPicometreIsACellOfItsOwnOnlyAmongCellsOfOnePicometre) {
    struct Case {
        const char* name;
        std::int64_t extent, size;
        // Set when the last picometre of the extent lies beyond the layout.
        bool emptyLastPm;
        std::size_t rows;
        // Both are measured from the grid's lower edge, so the test adds the origin's y of 10.
        std::int64_t lastFrom, lastTo;
    };
    // For 7 pm in cells of 2, three whole cells leave 1 pm over, and the third cell grows to 4-7.
    // Six cells of 1 pm become five when the last picometre is beyond the layout, the fifth
    // reaching from 4 to 6. An extent of 1 pm keeps its cell in both cases, as there is no earlier
    // one to join.
    const Case cases[] = {
        {"6 pm in cells of 1 pm", 6, 1, false, 6, 5, 6},
        {"6 pm in cells of 1 pm, the last beyond the layout", 6, 1, true, 5, 4, 6},
        {"2 pm in cells of 1 pm", 2, 1, false, 2, 1, 2},
        {"1 pm in a cell of 1 pm", 1, 1, false, 1, 0, 1},
        {"1 pm in a cell of 1 pm beyond the layout", 1, 1, true, 1, 0, 1},
        {"7 pm in cells of 2 pm", 7, 2, false, 3, 4, 7},
        {"6 pm in cells of 2 pm", 6, 2, false, 3, 4, 6},
        {"201 pm in cells of 100 pm", 201, 100, false, 2, 100, 201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The x range used below, -3 to 0, stays in one column, so the number of cells equals the
        // number of rows.
        CutParameters g = grid(-3, 10, 1000, c.size);
        g.MainFieldWidth = 1000;
        g.MainFieldHeight = c.extent;
        g.emptyLastPmY = c.emptyLastPm;
        const Paths64 cells = subFieldCellsCovering(g, {{{-3, 10}, {0, 10 + c.extent}}});
        // Must stop here on a mismatch, because back() on an empty result is undefined.
        ASSERT_EQ(cells.size(), c.rows);
        EXPECT_EQ(cells.back()[0].y, 10 + c.lastFrom);
        EXPECT_EQ(cells.back()[1].y, 10 + c.lastTo);
        // A point on the far edge is the last cell's.
        EXPECT_EQ(subFieldCellPolygon(g, {0, 10 + c.extent}).front()[0].y, 10 + c.lastFrom);
    }
}

TEST(SubFieldGrid, AreaClipsAreEvenOddPiecesEachClosed) {
    const Path64 cell{{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}};
    struct Case {
        const char* name;
        Paths64 area;
        std::size_t pieces;
        __int128 doubledArea;
    };
    // Expected values are twice the area inside the cell. The second shape loses its bar above y =
    // 1000 and leaves two arms of 200 by 900. The hole comes back as a piece of its own and is
    // subtracted by the even-odd area. Input rings may be open or closed.
    const Case cases[] = {
        {"square across the right edge", {{{500, 500}, {1500, 500}, {1500, 800}, {500, 800}, {500, 500}}}, 1,
         2 * 500 * 300},
        {"U-shape whose arms end in the cell",
         {{{100, 100}, {300, 100}, {300, 1500}, {600, 1500}, {600, 100}, {800, 100}, {800, 2000}, {100, 2000},
           {100, 100}}},
         2, 2 * (200 * 900 + 200 * 900)},
        {"hole inside the cell", {{{100, 100}, {900, 100}, {900, 900}, {100, 900}}, {{400, 400}, {400, 600}, {600, 600}, {600, 400}}},
         2, 2 * (800 * 800 - 200 * 200)},
        {"outside", {{{2000, 0}, {3000, 0}, {3000, 500}}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Paths64 pieces = clipPolygonToRectangle(cell, c.area);
        ASSERT_EQ(pieces.size(), c.pieces);
        for (const Path64& piece : pieces) EXPECT_EQ(piece.front(), piece.back()) << "each piece closed";
        EXPECT_TRUE(doubledEvenOddArea(pieces) == c.doubledArea);
        for (const Path64& piece : pieces) {
            for (const Point64& p : piece) {
                // The bounds are inclusive, since clipped pieces run along the cell's border.
                EXPECT_TRUE(p.x >= 0 && p.x <= 1000 && p.y >= 0 && p.y <= 1000) << p.x << " " << p.y;
            }
        }
    }
}

TEST(SubFieldGrid, LineClipsAreOpenPiecesAndClosedModeTakesThePathAsAnArea) {
    const Path64 cell{{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}};

    // The path enters at (0,500), turns at (500,500) and leaves at (500,1000); the flag true
    // treats it as a line.
    const Paths64 open = clipPathToRectangle(cell, {{-500, 500}, {500, 500}, {500, 1500}}, true);
    ASSERT_EQ(open.size(), 1u);
    const Path64 expected{{0, 500}, {500, 500}, {500, 1000}};
    // The direction of the returned line is left open, so both are accepted.
    const Path64 reversed(expected.rbegin(), expected.rend());
    EXPECT_TRUE(open.front() == expected || open.front() == reversed) << "the line inside, not closed";
    // A line running along the cell's border may be kept or dropped; only a split into several
    // pieces is wrong.
    EXPECT_TRUE(clipPathToRectangle(cell, {{1000, 0}, {1000, 1000}}, true).size() <= 1);
    EXPECT_TRUE(clipPathToRectangle(cell, {{2000, 0}, {3000, 100}}, true).empty());

    // The same three points as an area: the triangle's part in the cell,
    // returned without its first point repeated.
    const Paths64 closed = clipPathToRectangle(cell, {{-500, 500}, {500, 500}, {500, 1500}}, false);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed.front().front(), closed.front().back());
    // The area is signed by direction, which is not fixed here, hence the absolute value below.
    const __int128 area = doubledArea(closed.front());
    EXPECT_TRUE((area < 0 ? -area : area) == 2 * 500 * 500) << "the square of the triangle inside the cell";
}

// A path of n points gives n - 1 segments in path order, with no closing one. Within each, the end
// with the smaller x, then y, comes first, compared as unsigned: 3 goes before -1, so the step
// from (-1,0) to (3,7) is turned round. A repeated point gives a segment of zero length.
TEST(SubFieldGrid, PieceSegmentsOrderUnsignedAndKeepRepeatedPoints) {
    EXPECT_EQ(pieceSegments({{5, 0}, {-1, 0}, {-1, 0}, {3, 7}, {3, 2}}),
              (Paths64{{{5, 0}, {-1, 0}}, {{-1, 0}, {-1, 0}}, {{3, 7}, {-1, 0}}, {{3, 2}, {3, 7}}}));
    EXPECT_EQ(pieceSegments({{0, -5}, {0, 5}}), (Paths64{{{0, 5}, {0, -5}}})) << "negative y counts as greater";
    EXPECT_TRUE(pieceSegments({{1, 1}}).empty());
}

}  // namespace
