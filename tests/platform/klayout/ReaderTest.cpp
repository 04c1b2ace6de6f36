/*
 * Feeds GDS files to db::Reader and checks the db::Layout that comes out. Most inputs are built
 * with GdsTestWriter, written to a temporary directory and read back, so the expected shapes,
 * names and instances follow from the records just written; one test compares real files with
 * counts kept in a JSON file. A plain read goes through load, and count turns a layout into totals
 * that can be compared. The progress and stop tests build their own reader, because their
 * callbacks must be set before read is called.
 */
#include "platform/klayout/Reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "platform/klayout/Exception.h"

namespace {

using db::Point;
using db::Vector;

// Totals of what the layout stores, not of what it would show when flattened: a shape in a cell
// placed ten times counts once. An array adds one to arrays and its full size to members, so a 3 ×
// 2 array gives 1 and 6.
struct Counts {
    std::size_t polygons = 0, boxes = 0, paths = 0, texts = 0;
    std::size_t singles = 0, arrays = 0;
    std::uint64_t members = 0;  // of all arrays
};

// Goes through each cell once, whether or not another cell places it, so the totals match the
// record counts of a file and do not depend on the hierarchy. An empty layout gives zeros.
Counts count(const db::Layout& layout) {
    Counts c;
    for (const db::Cell& cell : layout) {
        for (const auto& [layer, shapes] : cell.layer_shapes()) {
            c.polygons += shapes.size(db::ShapeIterator::Polygons);
            c.boxes += shapes.size(db::ShapeIterator::Boxes);
            c.paths += shapes.size(db::ShapeIterator::Paths);
            c.texts += shapes.size(db::ShapeIterator::Texts);
        }
        for (db::InstanceIterator it = cell.begin(); !it.at_end(); ++it) {
            if (it->is_regular_array()) {
                ++c.arrays;
                c.members += it->size();
            } else {
                ++c.singles;
            }
        }
    }
    return c;
}

// The stream is declared before the reader that works on it, so it is destroyed after it.
// Exceptions from opening or parsing pass through to the caller, which the tests for refused files
// rely on.
void load(db::Layout& layout, const std::filesystem::path& path) {
    tl::InputStream stream(path.string());
    db::Reader reader(stream);
    reader.read(layout, db::LoadLayoutOptions());
}

// Every real file loads with the structures, elements and references its own
// records hold. A reference to a structure the file does not define shows up
// as an empty cell of that name, so such files have more cells than
// structures.
TEST(Reader, LoadsTheRealFilesWithTheirRecordCounts) {
    TV_REQUIRE_REAL_TESTDATA();
    std::ifstream in(tvtest::realTestDataDir() / "facts" / "gds_records.json");
    const nlohmann::json facts = nlohmann::json::parse(in);
    // With no entries the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(facts.empty());
    for (const nlohmann::json& file : facts) {
        const std::string name = file.at("file");
        SCOPED_TRACE(name);
        db::Layout layout;
        ASSERT_NO_THROW(load(layout, tvtest::realTestDataDir() / name));
        const nlohmann::json& elements = file.at("elements");
        // A kind the file has no records of may be absent from the JSON object and then counts as
        // 0. The typed default also makes value return a std::size_t.
        auto element = [&](const char* kind) { return elements.value(kind, std::size_t(0)); };
        const std::vector<std::string> undefined = file.at("undefined_refs");

        // A file with 3 structures and 1 undefined name must give 4 cells.
        EXPECT_EQ(layout.cells(), file.at("cells").get<std::size_t>() + undefined.size());
        for (const std::string& ghost : undefined) {
            const auto [found, index] = layout.cell_by_name(ghost);
            ASSERT_TRUE(found) << ghost;
            EXPECT_TRUE(layout.cell(index).layer_shapes().empty()) << ghost;
            EXPECT_EQ(layout.cell(index).cell_instances(), 0u) << ghost;
        }
        const Counts c = count(layout);
        // Only the sum is fixed, since a rectangle can be held as a polygon or as a box. Checking
        // the two kinds apart would tie the test to that choice.
        EXPECT_EQ(c.polygons + c.boxes, element("BOUNDARY") + element("BOX"));
        EXPECT_EQ(c.paths, element("PATH"));
        EXPECT_EQ(c.texts, element("TEXT"));
        // This and the next check hold only if each AREF stays a regular array. One that is split
        // into single placements, as the fractional one in the next test is, would raise singles
        // and lower arrays.
        EXPECT_EQ(c.singles, element("SREF"));
        EXPECT_EQ(c.arrays, element("AREF"));
        EXPECT_EQ(c.members, file.at("aref_instances").get<std::uint64_t>());
        EXPECT_EQ(layout.layers(), file.at("n_layer_datatypes").get<unsigned>());
        // The file gives the unit in metres and the layout in micrometres: 1e-9 m becomes 0.001.
        EXPECT_DOUBLE_EQ(layout.dbu(), file.at("db_unit_m").get<double>() / 1e-6);
        // The read leaves the layout indexed, so a caller need not call update() first.
        EXPECT_TRUE(layout.is_updated());
    }
}

// A small file with every element kind: properties, path ends, a text
// orientation, an AREF kept as an array, an AREF whose steps are fractional
// and a reference to a structure the file does not define.
TEST(Reader, LoadsEveryElementKindAndKeepsArraysAsArrays) {
    tvtest::TempDir dir;
    tvtest::GdsTestWriter w;
    w.beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true, {{15, "1.5"}, {2, "ab"}})
        .path(2, 0, {{0, 0}, {100, 0}}, 10, 2)
        .text(3, 4, {5, 5}, "pin", tvtest::GdsPlacement{false, 1.0, 90.0})
        .endStructure();
    // The AREF points span the whole lattice, not one step: 300 over 3 columns is a step of 100,
    // and 200 over 2 rows is also 100. In the second AREF, 10 over 3 columns is no whole number,
    // so no integer lattice can hold it.
    w.beginStructure("TOP")
        .aref("LEAF", 3, 2, {1000, 0}, {1300, 0}, {1000, 200}, tvtest::GdsPlacement{false, 1.0, 90.0})
        .sref("MISSING", {7, 7}, tvtest::GdsPlacement{true, 1.0, 0.0})
        .aref("LEAF", 3, 1, {0, 5000}, {10, 5000}, {0, 5000})
        .endStructure();
    tvtest::writeGdsFile(dir / "small.gds", w.finish());

    db::Layout layout;
    tl::InputStream stream((dir / "small.gds").string());
    db::Reader reader(stream);
    reader.read(layout);
    EXPECT_FALSE(reader.warning().empty());  // the missing structure
    EXPECT_DOUBLE_EQ(layout.dbu(), 0.001);
    ASSERT_EQ(layout.cells(), 3u);
    // Index 2 puts the undefined structure behind the two that the file defines.
    EXPECT_STREQ(layout.cell_name(2), "MISSING");

    const db::Cell& leaf = layout.cell(layout.cell_by_name("LEAF").second);
    std::vector<db::Shape> shapes;
    // The fixed positions used below need the layers to come in the order the file first uses
    // them: the boundary on 1/0, the path on 2/0, the text on 3/4.
    for (const auto& [layer, container] : leaf.layer_shapes()) {
        for (db::ShapeIterator s = container.begin(db::ShapeIterator::All); !s.at_end(); ++s) shapes.push_back(*s);
    }
    ASSERT_EQ(shapes.size(), 3u);
    db::Polygon polygon;
    ASSERT_TRUE(shapes[0].polygon(polygon));
    EXPECT_EQ(polygon.box(), db::Box(0, 0, 10, 10));
    EXPECT_EQ(polygon.hull().size(), 4u);  // the closing point is not a vertex
    const db::PropertiesSet& props = db::properties(shapes[0].prop_id());
    // The attribute number is an integer key, while the value stays text and is not turned into
    // the number 1.5.
    EXPECT_EQ(props.value(tl::Variant(15)), tl::Variant("1.5"));
    EXPECT_EQ(props.value(tl::Variant(2)), tl::Variant("ab"));  // without the padding NUL
    db::Path path;
    ASSERT_TRUE(shapes[1].path(path));
    EXPECT_EQ(path.width(), 10);
    // Path type 2 lengthens both ends by half the width, here 10 / 2 = 5.
    EXPECT_EQ(path.bgn_ext(), 5);
    EXPECT_EQ(path.end_ext(), 5);
    db::Text text;
    ASSERT_TRUE(shapes[2].text(text));
    EXPECT_EQ(text.string(), "pin");
    EXPECT_EQ(text.trans(), db::Trans(db::R90, Vector(5, 5)));
    EXPECT_EQ(layout.get_properties(layout.layers() - 1), db::LayerProperties(3, 4));

    const db::Cell& top = layout.cell(layout.cell_by_name("TOP").second);
    std::vector<db::Instance> instances;
    for (db::InstanceIterator it = top.begin(); !it.at_end(); ++it) instances.push_back(*it);
    // One array, one single reference to MISSING, and three singles from the AREF with fractional
    // steps.
    ASSERT_EQ(instances.size(), 5u);
    ASSERT_TRUE(instances[0].is_regular_array());
    std::vector<db::Trans> members;
    for (db::CellInstArray::iterator m = instances[0].cell_inst().begin(); !m.at_end(); ++m) members.push_back(*m);
    // The row step (0, 100) runs fastest, then the column step (100, 0). The 90 degrees turn each
    // member but not the lattice, whose points are already given in TOP's coordinates.
    EXPECT_EQ(members, (std::vector<db::Trans>{db::Trans(db::R90, Vector(1000, 0)), db::Trans(db::R90, Vector(1000, 100)),
                                               db::Trans(db::R90, Vector(1100, 0)), db::Trans(db::R90, Vector(1100, 100)),
                                               db::Trans(db::R90, Vector(1200, 0)), db::Trans(db::R90, Vector(1200, 100))}));
    EXPECT_EQ(instances[1].cell_index(), 2u);
    EXPECT_EQ(*instances[1].cell_inst().begin(), db::Trans(db::M0, Vector(7, 7)));
    // Steps of 10/3: each member alone, at 0, 3.33 and 6.67 rounded.
    for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(instances[2 + k].is_regular_array());
        // Each position is rounded by itself from the exact step. Rounding the step to 3 first
        // would put the last member at 6 instead of 7.
        EXPECT_EQ(*instances[2 + k].cell_inst().begin(), db::Trans(db::R0, Vector(std::vector<int>{0, 3, 7}[k], 5000)));
    }
}

// References to a repeated name reach the last structure that has it, so this one keeps the plain
// name and the earlier one is renamed. The first free suffix is taken: D$1 already exists in the
// file, so the first D becomes D$2.
TEST(Reader, GivesADuplicateNameToTheStructureReferencesReach) {
    tvtest::TempDir dir;
    tvtest::GdsTestWriter w;
    w.beginStructure("D").boundary(1, 0, {{0, 0}, {1, 0}, {1, 1}}).endStructure();
    w.beginStructure("D$1").endStructure();
    w.beginStructure("D").boundary(1, 0, {{0, 0}, {2, 0}, {2, 2}}).boundary(1, 0, {{0, 0}, {3, 0}, {3, 3}}).endStructure();
    w.beginStructure("TOP").sref("D", {0, 0}).endStructure();
    tvtest::writeGdsFile(dir / "dup.gds", w.finish());
    db::Layout layout;
    load(layout, dir / "dup.gds");
    std::vector<std::string> names;
    for (const db::Cell& c : layout) names.push_back(layout.cell_name(c.cell_index()));
    EXPECT_EQ(names, (std::vector<std::string>{"D$2", "D$1", "D", "TOP"}));
    // Two shapes identify the second D, as the first one has a single triangle.
    EXPECT_EQ(layout.cell(2).shapes(0).size(), 2u);
    EXPECT_EQ(layout.cell(3).begin()->cell_index(), 2u);
}

// A read tells how far it got while it parses and while it fills the layout,
// on one rising scale that ends at its total once the layout is complete, and
// what it reads does not depend on being watched. One cell of many elements
// moves the scale within the cell.
TEST(Reader, TellsHowFarTheReadGotAsItParsesAndFills) {
    tvtest::TempDir dir;
    tvtest::GdsTestWriter w;
    w.beginStructure("LEAF");
    // Spreads the boundaries evenly, 2000 on each of layers 1 to 3, all in one cell.
    for (int i = 0; i < 6000; ++i) w.boundary(1 + i % 3, 0, {{i * 20, 0}, {i * 20 + 10, 0}, {i * 20 + 10, 10}, {i * 20, 10}});
    w.endStructure();
    w.beginStructure("TOP");
    for (int i = 0; i < 2000; ++i) w.sref("LEAF", {0, i * 100});
    w.endStructure();
    tvtest::writeGdsFile(dir / "many.gds", w.finish());

    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    db::Layout watched;
    {
        tl::InputStream stream((dir / "many.gds").string());
        db::Reader reader(stream);
        reader.setProgress([&](std::uint64_t done, std::uint64_t total) { told.emplace_back(done, total); });
        reader.read(watched);
    }
    db::Layout plain;
    load(plain, dir / "many.gds");
    const Counts a = count(watched), b = count(plain);
    EXPECT_EQ(std::tie(a.polygons, a.boxes, a.paths, a.texts, a.singles, a.arrays),
              std::tie(b.polygons, b.boxes, b.paths, b.texts, b.singles, b.arrays));
    EXPECT_EQ(a.polygons + a.boxes, 6000u);

    // Two steps in the parse, three in the fill and the final one make 6. The assertion also
    // guards front() and back() below against an empty list.
    ASSERT_GE(told.size(), 6u);
    const std::uint64_t total = told.front().second;
    std::size_t parsing = 0, filling = 0;
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].second, total);
        if (i > 0) {
            EXPECT_GT(told[i].first, told[i - 1].first);
        }
        // Three tenths of the total divide the parse from the fill, so 300 of 1000. A step exactly
        // on that mark counts for neither, and the final step does not count as filling.
        if (told[i].first < total * 3 / 10) ++parsing;
        if (told[i].first > total * 3 / 10 && told[i].first < total) ++filling;
    }
    EXPECT_EQ(told.back().first, total);
    EXPECT_GE(parsing, 2u) << "the parse moves the scale";
    EXPECT_GE(filling, 3u) << "the fill, within one cell, moves it";
}

// A read whose layout nobody will take stops at the first look after the stop
// was asked for, in the parse, the fill and the indexing alike: nothing more
// of the file is read, filled or indexed once it has been told.
TEST(Reader, StopsAtTheFirstLookAfterAStopIsAsked) {
    tvtest::TempDir dir;
    tvtest::GdsTestWriter w;
    w.beginStructure("LEAF");
    for (int i = 0; i < 6000; ++i) w.boundary(1 + i % 3, 0, {{i * 20, 0}, {i * 20 + 10, 0}, {i * 20 + 10, 10}, {i * 20, 10}});
    w.endStructure();
    w.beginStructure("TOP");
    for (int i = 0; i < 2000; ++i) w.sref("LEAF", {0, i * 100});
    w.endStructure();
    tvtest::writeGdsFile(dir / "many.gds", w.finish());

    // Each look: the step told last before it. A read never stopped looks
    // in every phase and ends at the last step.
    struct Read {
        std::vector<std::uint64_t> looks;
        std::vector<std::uint64_t> told;
        bool threw = false;
    };
    // Runs one full read into a fresh layout and records its looks and steps. stopAt counts from
    // 1, and SIZE_MAX lets the read run to its end.
    const auto read = [&](std::size_t stopAt) {
        Read r;
        db::Layout layout;
        tl::InputStream stream((dir / "many.gds").string());
        db::Reader reader(stream);
        reader.setProgress([&](std::uint64_t done, std::uint64_t) { r.told.push_back(done); });
        reader.setStop([&] {
            r.looks.push_back(r.told.empty() ? 0 : r.told.back());
            // Still answers true after the first stop, so a reader that went on looking would show
            // up as extra entries in looks.
            return r.looks.size() >= stopAt;
        });
        try {
            reader.read(layout);
        } catch (const tl::Exception&) {
            r.threw = true;
        }
        return r;
    };
    const Read whole = read(SIZE_MAX);
    ASSERT_FALSE(whole.threw);
    ASSERT_FALSE(whole.told.empty());
    EXPECT_EQ(whole.told.back(), 1000u);
    ASSERT_GE(whole.told.size(), 2u);
    // The step the fill told last: the indexing looks after it.
    const std::uint64_t filled = whole.told[whole.told.size() - 2];
    const auto lookedWhere = [&](auto inPhase) { return std::count_if(whole.looks.begin(), whole.looks.end(), inPhase); };
    EXPECT_GE(lookedWhere([](std::uint64_t step) { return step < 300; }), 2) << "the parse looks";
    EXPECT_GE(lookedWhere([&](std::uint64_t step) { return step >= 300 && step < filled; }), 2) << "the fill looks";
    // The file has two cells, which gives 1 + 2 + 1 = 4 looks.
    EXPECT_GE(lookedWhere([&](std::uint64_t step) { return step == filled; }), 4)
        << "the fill's last look, then the indexing's: one per cell and one before the cell boxes";

    // Stops once at each look of the complete read. This needs the same file to give the same
    // sequence of looks each time.
    for (std::size_t stopAt = 1; stopAt <= whole.looks.size(); ++stopAt) {
        SCOPED_TRACE("stopped at look " + std::to_string(stopAt) + " of " + std::to_string(whole.looks.size()));
        const Read stopped = read(stopAt);
        EXPECT_TRUE(stopped.threw);
        EXPECT_EQ(stopped.looks.size(), stopAt);
        // The last step told must be the one the complete read had reached at this same look; 0
        // stands for a stop before the first step.
        EXPECT_EQ(stopped.told.empty() ? 0 : stopped.told.back(), whole.looks[stopAt - 1])
            << "nothing read or filled after the stop was seen";
    }
}

TEST(Reader, RefusesWhatItCannotRead) {
    tvtest::TempDir dir;
    tvtest::GdsTestWriter w;
    w.beginStructure("TOP").boundary(1, 0, {{0, 0}, {10, 0}, {10, 10}}).endStructure();
    const std::string bytes = w.finish();
    // Drops more than the 4-byte record that closes a GDS library, so the data ends early.
    tvtest::writeGdsFile(dir / "cut.gds", bytes.substr(0, bytes.size() - 10));
    db::Layout layout;
    EXPECT_THROW(load(layout, dir / "cut.gds"), tl::Exception);
    EXPECT_THROW(load(layout, dir / "absent.gds"), tl::Exception);
}

}  // namespace
