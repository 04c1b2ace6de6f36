// What the view draws: a fixture built in code checked point by point and
// against a reference picture, a random scene checked against the layout's
// own region query, and the real files.

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ViewTestSupport.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "platform/klayout/view/LayoutViewBase.h"

namespace {

using viewtest::ShownView;

// Both constants are plain 24-bit RGB because every picture value they are compared with has had
// its alpha masked off first.
constexpr unsigned int kWhite = 0xffffff;
constexpr unsigned int kCellFrame = 0x000000;

// 256 × 256 pixels over 25.6 µm: 100 database units (0.1 µm) per pixel and
// pixel centres on multiples of 100, so shape edges on multiples of 100 fall
// on pixel centres exactly.
const db::DBox kFixtureBox(-0.05, -0.05, 25.55, 25.55);

// Finds the pixel whose centre lies on a database point. One pixel is 100 units, and y grows
// upward while image rows grow downward, so the row is counted back from the last one. In a
// 256-pixel picture (1500, 1500) gives column 15 and row 255 - 15 = 240. The mask drops the alpha
// byte. This holds only for a view zoomed so that pixel (0, bottom) is centred on the origin.
unsigned int at(const QImage& image, int x, int y) {
    const int col = static_cast<int>(std::lround(x / 100.0));
    const int row = image.height() - 1 - static_cast<int>(std::lround(y / 100.0));
    return image.pixel(col, row) & 0xffffffu;
}

// One row per fixture layer. The position of a row matters as much as its content: buildFixture
// and styleFixture both use it as an index.
struct Style {
    int layer;
    unsigned int fill;
    unsigned int frame;
    int pattern;
    bool visible;
};

// Keep the rows in ascending layer order. The view lists its nodes that way, and styleFixture
// pairs node i with row i.
const std::vector<Style> kStyles = {
    {1, 0xff0000, 0x800000, lay::PatternSolid, true},      // polygon with a hole
    {2, 0x0000ff, 0x000080, lay::PatternSolid, true},      // round-ended wide path
    {3, 0x00a000, 0x008000, lay::PatternSolid, true},      // width-0 path
    {4, 0xc000c0, 0x600060, lay::PatternSolid, true},      // rotated, mirrored cell
    {5, 0x808000, 0x404000, lay::PatternSolid, true},      // 3 × 2 array
    {6, 0x008080, 0x004040, lay::PatternSolid, true},      // nested cell
    {7, 0x00a0a0, 0x005050, lay::PatternHatchUp, true},    // hatched
    {8, 0xff8000, 0x804000, lay::PatternSolid, false},     // hidden layer
    {9, 0x4040ff, 0x2020a0, lay::PatternSolid, true},      // inside a hidden cell
    {10, 0xa0a000, 0x505000, lay::PatternSolid, true},     // below the hierarchy limit
};

// Builds the scene the probe points are laid out for, so moving a shape here means moving its
// probes and renewing the reference picture. Shapes sit on multiples of 100 units, apart from one
// deliberately tiny box. The layout goes to the handle and the handle to the caller, which passes
// it on to the view.
lay::LayoutHandle* buildFixture() {
    auto* layout = new db::Layout();
    layout->dbu(0.001);
    std::vector<unsigned> li;
    // li[i] is the layout's index for kStyles[i], so li[0] stands for layer 1 and li[9] for layer
    // 10.
    for (const Style& s : kStyles) li.push_back(layout->insert_layer(db::LayerProperties(s.layer, 0)));
    auto cell = [&](const char* name) { return layout->add_cell(name); };
    const db::cell_index_type top = cell("TOP"), rot = cell("ROT"), a = cell("A"), outer = cell("OUTER"),
                              inner = cell("INNER"), hid = cell("HID"), d1 = cell("D1"), d2 = cell("D2"),
                              d3 = cell("D3");
    db::Shapes& s = layout->cell(top).shapes(li[0]);
    db::Polygon withHole;
    // The hull runs from 1000 to 6000 and the hole from 2500 to 4500 both ways. The probe (3500,
    // 3500) is therefore in the hole, while (2500, 3500) lies on the hole's left edge and must
    // show the frame colour.
    const std::vector<db::Point> hull = {{1000, 1000}, {6000, 1000}, {6000, 6000}, {1000, 6000}};
    const std::vector<db::Point> hole = {{2500, 2500}, {4500, 2500}, {4500, 4500}, {2500, 4500}};
    withHole.assign_hull(hull.begin(), hull.end());
    withHole.insert_hole(hole.begin(), hole.end());
    s.insert(withHole);
    const std::vector<db::Point> spine = {{8000, 2000}, {14000, 2000}};
    // The negative width asks for round ends on a path 1000 wide. The body covers y 1500 to 2500
    // and the end cap reaches x 14500. (14300, 2000) is inside the cap. (14500, 2500), the corner
    // a square end would fill, is about 707 from the end point, beyond the radius of 500.
    layout->cell(top).shapes(li[1]).insert(db::Path(spine.begin(), spine.end(), -1000));
    const std::vector<db::Point> line = {{8000, 5000}, {14000, 5000}};
    // With no width there is no area to fill, so the probe on this line expects the layer's frame
    // colour and not its fill.
    layout->cell(top).shapes(li[2]).insert(db::Path(line.begin(), line.end(), 0));
    // The text shares the layer of the width-0 path, so its cross is expected in the same frame
    // colour. The probes put the end of an arm between 200 and 400 units from the centre.
    layout->cell(top).shapes(li[2]).insert(db::Text("label", db::Trans(db::Vector(20000, 5000))));
    // At 20 units this box is a fifth of a pixel wide. Both its corners round to column 240, so
    // exactly that pixel must be coloured and its neighbour at 24100 must not.
    layout->cell(top).shapes(li[0]).insert(db::Box(24000, 2000, 24020, 2020));  // under a pixel
    layout->cell(rot).shapes(li[3]).insert(db::Box(0, 0, 3000, 1000));
    // The mirroring comes before the rotation and together they swap x and y, so the 3000 × 1000
    // box lands on x 16000 to 17000, y 1000 to 4000. A rotation without mirroring would put it on
    // x 15000 to 16000, where the probe (15500, 2500) expects background.
    layout->cell(top).insert(db::CellInstArray(db::CellInst(rot), db::ICplxTrans(1.0, 90.0, true, db::Vector(16000, 1000))));
    layout->cell(a).shapes(li[4]).insert(db::Box(0, 0, 600, 600));
    // Members start at x 1000, 2000 and 3000 and at y 8000 and 9000, each 600 wide. (3300, 9300)
    // hits the last one, (1800, 8300) the gap after the first, and (4300, 8300) the place of a
    // fourth column that must not exist.
    layout->cell(top).insert(db::CellInstArray(db::CellInst(a), db::Trans(db::Vector(1000, 8000)), db::Vector(1000, 0),
                                               db::Vector(0, 1000), 3, 2));
    layout->cell(inner).shapes(li[5]).insert(db::Box(0, 0, 2000, 2000));
    // The two displacements add up: 8000 + 1000 puts the inner box at 9000 to 11000 both ways,
    // around the probe (10000, 10000).
    layout->cell(outer).insert(db::CellInstArray(db::CellInst(inner), db::Trans(db::Vector(1000, 1000))));
    layout->cell(top).insert(db::CellInstArray(db::CellInst(outer), db::Trans(db::Vector(8000, 8000))));
    // This covers columns 120 to 160, so the hatch check on columns 125 to 154 stays clear of the
    // frame.
    layout->cell(top).shapes(li[6]).insert(db::Box(12000, 8000, 16000, 12000));
    layout->cell(top).shapes(li[7]).insert(db::Box(18000, 8000, 22000, 12000));
    layout->cell(hid).shapes(li[8]).insert(db::Box(0, 0, 3000, 3000));
    // The hidden cell spans 18000 to 21000 by 14000 to 17000. Its inside must stay background
    // while its left edge, at x 18000, still shows the cell frame.
    layout->cell(top).insert(db::CellInstArray(db::CellInst(hid), db::Trans(db::Vector(18000, 14000))));
    layout->cell(d3).shapes(li[9]).insert(db::Box(0, 0, 2000, 2000));
    // D3 sits three placements below TOP. With a limit of 3 levels TOP, D1 and D2 are drawn in
    // full and D3 is reduced to its frame. INNER, two placements down, is still drawn with its
    // shapes.
    layout->cell(d2).insert(db::CellInstArray(db::CellInst(d3), db::Trans()));
    layout->cell(d1).insert(db::CellInstArray(db::CellInst(d2), db::Trans()));
    layout->cell(top).insert(db::CellInstArray(db::CellInst(d1), db::Trans(db::Vector(2000, 14000))));
    layout->update();
    return new lay::LayoutHandle(layout, "fixture");
}

// Edits a copy of the node list and hands it back in one call, so nothing changes in the view
// before set_properties. The layout must have been added with its layer nodes first. A failed
// ASSERT leaves this helper only, not the test that called it.
void styleFixture(lay::LayoutViewBase& view) {
    lay::LayerPropertiesList list = view.get_properties();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Style& st = kStyles[i];
        ASSERT_EQ(list[i].source(true).layer(), st.layer);
        list[i].set_fill_color(st.fill);
        list[i].set_frame_color(st.frame);
        list[i].set_dither_pattern(st.pattern);
        list[i].set_visible(st.visible);
    }
    view.set_properties(list);
}

// Tells whether the upward hatch sets a pixel. The two set bits of the 16-bit row move one column
// left with each row down, which makes the line rise to the right. In row 155 the shift is 155 % 8
// = 3, giving 0x1010, so columns with remainder 4 or 12 modulo 16 are set. The pattern is tied to
// picture pixels, not to the shape.
bool hatchBit(int col, int row) { return ((0x8080u >> (row % 8)) >> (col % 16)) & 1u; }

TEST(LayoutPicture, FixturePointsAndReferencePicture) {
    ShownView v;
    lay::LayoutViewBase& view = *v.view();
    view.config_set("grid-visible", "false");
    // The layout has to come before the calls that follow: hiding a cell looks it up in cellview
    // 0, and styling needs the nodes this call creates.
    view.add_layout(buildFixture(), true, true);
    view.set_max_hier_levels(3);
    view.hide_cell(view.cellview(0).layout()->cell_by_name("HID").second, 0);
    styleFixture(view);
    view.zoom_box(kFixtureBox);
    const QImage image = v.drawn();
    // The probes assume 100 units per pixel, so a picture of another size would make every later
    // failure meaningless.
    ASSERT_EQ(image.size(), QSize(256, 256));

    struct Point {
        const char* what;
        int x, y;  // database units
        unsigned int colour;
    };
    // Points on an edge expect the frame colour and points inside a shape its fill. Many white
    // points mark places that a particular mistake would colour, such as ignoring the hole or the
    // hidden flag.
    const std::vector<Point> points = {
        {"polygon fill", 1500, 1500, 0xff0000},
        {"polygon hole", 3500, 3500, kWhite},
        {"polygon outer frame", 1000, 3000, 0x800000},
        {"polygon hole frame", 2500, 3500, 0x800000},
        {"path body", 11000, 2000, 0x0000ff},
        {"path round end", 14300, 2000, 0x0000ff},
        {"path beyond the round end's corner", 14500, 2500, kWhite},
        {"path frame", 11000, 2500, 0x000080},
        {"width-0 path line", 10000, 5000, 0x008000},
        {"beside the width-0 path", 10000, 5200, kWhite},
        {"rotated mirrored cell", 16500, 3500, 0xc000c0},
        {"where a plain rotation would be", 15500, 2500, kWhite},
        {"array member 0,0", 1300, 8300, 0x808000},
        {"array member 2,1", 3300, 9300, 0x808000},
        {"array gap", 1800, 8300, kWhite},
        {"past the array", 4300, 8300, kWhite},
        {"nested cell", 10000, 10000, 0x008080},
        {"hidden layer", 20000, 10000, kWhite},
        {"hidden cell inside", 19500, 15500, kWhite},
        {"hidden cell frame", 18000, 15500, kCellFrame},
        {"hierarchy limit inside", 3000, 15000, kWhite},
        {"hierarchy limit frame", 2000, 15000, kCellFrame},
        {"text cross centre", 20000, 5000, 0x008000},
        {"text cross arm", 20200, 5000, 0x008000},
        {"past the text cross", 20400, 5000, kWhite},
        {"shape under a pixel is one pixel", 24000, 2000, 0x800000},
        {"beside it", 24100, 2000, kWhite},
        {"background", 24000, 24000, kWhite},
    };
    // EXPECT lets the loop go on, so one run reports every wrong point by name.
    for (const Point& p : points) {
        EXPECT_EQ(at(image, p.x, p.y), p.colour) << p.what << std::hex << " got " << at(image, p.x, p.y);
    }
    // The hatched layer: fill where the pattern bit is set, background else.
    int set = 0, clear = 0;
    // Row 155 is 100 pixels up, at y 10000 in the middle of the hatched box. Of these 30 columns
    // 132, 140 and 148 have their bit set.
    for (int col = 125; col < 155; ++col) {
        const int row = 255 - 100;
        const unsigned int c = image.pixel(col, row) & 0xffffffu;
        EXPECT_EQ(c, hatchBit(col, row) ? 0x00a0a0u : kWhite) << "hatch at " << col << "," << row;
        (hatchBit(col, row) ? set : clear)++;
    }
    // Without both kinds of pixel in the sample, a solid or an empty box could agree with the loop
    // above.
    EXPECT_GT(set, 0);
    EXPECT_GT(clear, 0);

    // The picture as a whole, pixel for pixel.
    const std::filesystem::path reference =
        std::filesystem::path(TV_VIEW_TEST_SOURCE_DIR) / "reference" / "fixture.png";
    // With the variable set, the picture just drawn replaces the reference before the comparison
    // reads it back, so such a run renews the file instead of testing against the old one.
    if (std::getenv("TV_UPDATE_REFERENCE_IMAGES")) {
        std::filesystem::create_directories(reference.parent_path());
        ASSERT_TRUE(image.save(QString::fromStdString(reference.string()), "PNG"));
    }
    QImage expected(QString::fromStdString(reference.string()));
    ASSERT_FALSE(expected.isNull()) << reference;
    // QImage equality also needs equal formats, and a PNG may load in a different one than the
    // view draws in.
    EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32), expected.convertToFormat(QImage::Format_RGB32));

    // A colour change shows after a redraw.
    lay::LayerProperties first = *view.begin_layers();
    // The iterator form of set_properties writes one node. The second probe, on layer 6, makes
    // sure the other nodes keep their colours.
    first.set_fill_color(0x123456);
    view.set_properties(view.begin_layers(), first);
    const QImage changed = v.drawn();
    EXPECT_EQ(at(changed, 1500, 1500), 0x123456u);
    EXPECT_EQ(at(changed, 10000, 10000), 0x008080u);
}

// Random rectangles at least 4 pixels wide on 4 layers, in the top cell and
// in a second cell placed by an array and once more: at random pixels away
// from every edge the picture shows the topmost visible rectangle's colour,
// and the region query over the pixel finds exactly the rectangles there.
TEST(LayoutPicture, WhatYouSeeIsWhatYouPick) {
    const int size = 1024;
    ShownView v(size, size);
    lay::LayoutViewBase& view = *v.view();
    view.config_set("grid-visible", "false");

    auto* layout = new db::Layout();
    layout->dbu(0.001);
    std::vector<unsigned> layers;
    for (int l = 0; l < 4; ++l) layers.push_back(layout->insert_layer(db::LayerProperties(l + 1, 0)));
    const db::cell_index_type top = layout->add_cell("TOP");
    const db::cell_index_type sub = layout->add_cell("SUB");
    // The fixed seed repeats the same scene and sample points on each run with the same standard
    // library.
    std::mt19937 rng(4711);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct Placed {
        int layer;
        db::Box box;  // in the top cell
    };
    std::vector<Placed> placed;
    // These must match the instances made further down: the first four are the 2 × 2 array with a
    // pitch of 30000, the fifth is the single placement.
    const std::vector<db::Vector> subPlacements = {{0, 0}, {30000, 0}, {0, 30000}, {30000, 30000}, {60000, 60000}};
    int topCount = 0, subCount = 0;
    // A rectangle in SUB counts five times because it shows up at five places. The loop can
    // therefore end slightly above 10000, at most at 10004.
    while (topCount + subCount * static_cast<int>(subPlacements.size()) < 10000) {
        const int layer = uniform(0, 3);
        const int w = uniform(400, 1500), h = uniform(400, 1500);
        if (uniform(0, 4) == 0) {
            const int x = uniform(0, 40000), y = uniform(0, 40000);
            const db::Box b(x, y, x + w, y + h);
            layout->cell(sub).shapes(layers[static_cast<std::size_t>(layer)]).insert(b);
            // placed is the flat list of what should be visible in top cell coordinates. It is
            // worked out without the layout's own hierarchy code, so the two can be held against
            // each other.
            for (const db::Vector& d : subPlacements) placed.push_back({layer, b.moved(d)});
            ++subCount;
        } else {
            const int x = uniform(0, 101000), y = uniform(0, 101000);
            const db::Box b(x, y, x + w, y + h);
            layout->cell(top).shapes(layers[static_cast<std::size_t>(layer)]).insert(b);
            placed.push_back({layer, b});
            ++topCount;
        }
    }
    layout->cell(top).insert(db::CellInstArray(db::CellInst(sub), db::Trans(), db::Vector(30000, 0),
                                               db::Vector(0, 30000), 2, 2));
    layout->cell(top).insert(db::CellInstArray(db::CellInst(sub), db::Trans(db::Vector(60000, 60000))));
    layout->update();
    view.add_layout(new lay::LayoutHandle(layout, "random"), true, true);
    const std::vector<unsigned int> colours = {0xff0000, 0x00c000, 0x0000ff, 0xc0c000};
    // The third layer is hidden in the view, yet the region query reads the layout and must still
    // find its rectangles.
    const std::vector<bool> visible = {true, true, false, true};
    lay::LayerPropertiesList list = view.get_properties();
    ASSERT_EQ(list.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        list[i].set_fill_color(colours[i]);
        // Frame and fill share a colour, so the expected pixel does not depend on which of them
        // was painted there.
        list[i].set_frame_color(colours[i]);
        list[i].set_dither_pattern(lay::PatternSolid);
        list[i].set_visible(visible[i]);
    }
    view.set_properties(list);
    // The box is 102.4 µm wide for 1024 pixels, which again puts pixel centres on multiples of 100
    // units.
    view.zoom_box(db::DBox(-0.05, -0.05, size * 0.1 - 0.05, size * 0.1 - 0.05));
    const QImage image = v.drawn();
    ASSERT_EQ(image.width(), size);

    int checked = 0, attempts = 0, coloured = 0;
    // The cap on attempts ends the loop if too few points qualify, and the check on checked after
    // it then fails.
    while (checked < 2000 && attempts < 100000) {
        ++attempts;
        const int col = uniform(0, size - 1), rowUp = uniform(0, size - 1);
        const db::Point centre(col * 100, rowUp * 100);
        bool nearEdge = false;
        std::vector<std::vector<db::Box>> inside(4);
        for (const Placed& p : placed) {
            // The band is half a pixel plus one whole pixel. For a left edge at x 1000, centres at
            // 900, 1000 and 1100 are rejected, 800 counts as outside and 1200 as inside.
            const db::Box outerBand = p.box.enlarged(db::Vector(150, 150));
            if (!outerBand.contains(centre)) continue;
            // The narrowest rectangle, 400 wide, still leaves an inner band of 100, so this box is
            // never turned inside out.
            const db::Box innerBand(p.box.left() + 150, p.box.bottom() + 150, p.box.right() - 150, p.box.top() - 150);
            if (!innerBand.contains(centre)) {
                nearEdge = true;
                break;
            }
            inside[static_cast<std::size_t>(p.layer)].push_back(p.box);
        }
        if (nearEdge) continue;
        ++checked;
        unsigned int expected = kWhite;
        // Later nodes are painted over earlier ones, so the search runs from the last layer down.
        // A point in rectangles of index 1 and 3 expects 0xc0c000. One covered by index 2 alone
        // expects white, as that layer is hidden.
        for (int l = 3; l >= 0; --l) {
            if (visible[static_cast<std::size_t>(l)] && !inside[static_cast<std::size_t>(l)].empty()) {
                expected = colours[static_cast<std::size_t>(l)];
                break;
            }
        }
        if (expected != kWhite) ++coloured;
        const unsigned int seen = image.pixel(col, size - 1 - rowUp) & 0xffffffu;
        ASSERT_EQ(seen, expected) << std::hex << "pixel " << std::dec << col << "," << rowUp;
        // Every edge is more than 150 units from the centre, so this box of ±50 lies wholly inside
        // or wholly outside each rectangle, and it makes no difference whether the query counts
        // touching shapes.
        const db::Box pixel(centre.x() - 50, centre.y() - 50, centre.x() + 50, centre.y() + 50);
        for (int l = 0; l < 4; ++l) {
            std::vector<db::Box> found;
            // The iterator gives shapes in the coordinates of their own cell. Its transformation
            // brings them into the top cell, where the boxes in placed are.
            for (db::RecursiveShapeIterator it(*layout, layout->cell(top), layers[static_cast<std::size_t>(l)], pixel);
                 !it.at_end(); it.next()) {
                found.push_back(it.shape().bbox().transformed(it.trans()));
            }
            std::vector<db::Box> want = inside[static_cast<std::size_t>(l)];
            // The query's order is not that of placed, hence the sorting. Vectors rather than sets
            // keep equal rectangles apart, so one reported twice or left out still fails.
            std::sort(found.begin(), found.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(found, want) << "layer " << l << " at pixel " << col << "," << rowUp;
        }
    }
    EXPECT_EQ(checked, 2000);
    EXPECT_GT(coloured, 300) << "the sample should meet rectangles, not only background";
}

// Compares every pixel with the first. A picture without pixels counts as uniform, so the
// EXPECT_FALSE checks also fail on an empty grab.
bool uniform(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != image.pixel(0, 0)) return false;
        }
    }
    return true;
}

// Looks at a grab of the canvas widget instead of the picture drawn() returns. The layout has no
// shapes, so any difference between pixels has to come from the grid or the ruler.
TEST(LayoutPicture, GridAndRulerShowOnAnEmptyLayout) {
    ShownView v;
    lay::LayoutViewBase& view = *v.view();
    view.add_layout(new lay::LayoutHandle(new db::Layout(), "empty"), true, true);
    view.zoom_box(db::DBox(0, 0, 10, 10));
    v.drawn();
    // The grid is on by default, as dots with a ruler.
    EXPECT_FALSE(uniform(v.canvasWidget()->grab().toImage()));
    view.config_set("grid-micron", "10");
    for (const char* style : {"dots", "lines", "dotted-lines", "tenths-dotted-lines", "crosses"}) {
        view.config_set("grid-style1", style);
        // With the ruler off, the grid style is the only thing left that can make the grab
        // non-uniform.
        view.config_set("grid-show-ruler", "false");
        view.zoom_box(db::DBox(0, 0, 100, 100));  // points 25.6 pixels apart: style 1
        v.drawn();
        EXPECT_FALSE(uniform(v.canvasWidget()->grab().toImage())) << style;
    }
    // The ruler is still off from the loop, so this is the counter-check: no marks at all must
    // give one colour.
    view.config_set("grid-style1", "invisible");
    EXPECT_TRUE(uniform(v.canvasWidget()->grab().toImage()));
    view.config_set("grid-show-ruler", "true");
    EXPECT_FALSE(uniform(v.canvasWidget()->grab().toImage())) << "the ruler alone";
    // The ruler is still switched on here, which shows that grid-visible turns off both.
    view.config_set("grid-visible", "false");
    EXPECT_TRUE(uniform(v.canvasWidget()->grab().toImage()));
}

TEST(LayoutPicture, RealFilesGiveOneNodePerLayerAndAFitPictureThatIsNotUniform) {
    TV_REQUIRE_REAL_TESTDATA();
    ShownView v;
    lay::LayoutViewBase& view = *v.view();
    view.config_set("grid-visible", "false");
    int drawn = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tvtest::realTestDataDir() / "gds")) {
        if (entry.path().extension() != ".gds" || entry.file_size() > 8000000) continue;
        const std::string name = entry.path().filename().string();
        // Passing false replaces the previous file, so cellview 0 is the current one on each
        // round.
        view.load_layout(entry.path().string(), false);
        const lay::CellView& cv = view.cellview(0);
        std::set<std::pair<int, int>> layoutLayers, nodes;
        for (db::LayerIterator it = cv.layout()->begin_layers(); !it.at_end(); ++it) {
            layoutLayers.emplace((*it).second->layer, (*it).second->datatype);
        }
        for (auto it = view.begin_layers(); !it.at_end(); ++it) {
            EXPECT_EQ(it->source(true).cv_index(), 0) << name;
            // emplace reports false for a pair already in the set, which catches a second node for
            // the same layer.
            EXPECT_TRUE(nodes.emplace(it->source(true).layer(), it->source(true).datatype()).second) << name;
        }
        EXPECT_EQ(nodes, layoutLayers) << name;
        // A layout without shapes has nothing to fit and would rightly draw one colour. Its nodes
        // have been checked by now.
        if (!cv.is_valid() || cv.cell()->bbox().empty()) continue;
        view.zoom_fit();
        const QImage image = v.drawn();
        EXPECT_FALSE(uniform(image)) << name << " draws a uniform picture";
        ++drawn;
    }
    // Keeps the test from passing when the directory holds few or no usable files.
    EXPECT_GT(drawn, 5);
}

}  // namespace
