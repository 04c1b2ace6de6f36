// The multi-table paint source over real database files in a data root of the
// test's own. Comparisons hold in either loading mode: shapes come layer by
// layer in the description's order, and within a layer as a set.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "StoreFiles.h"
#include "TestSupport.h"
#include "db/Multilayers.h"
#include "db/TarveloShapes.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/Base64.h"
#include "utils/BaselineProfiler.h"

namespace {

using Groups = std::vector<std::pair<int, std::set<std::int64_t>>>;

// Wider than any coordinate written below, which run from -500 to 9010, so a query with this box
// selects by layer state and not by place.
const ShapeBox kEverything{-1'000'000, -1'000'000, 1'000'000, 1'000'000};

// A data root whose "db" folder holds the named databases, and the squares
// written into their tables through table objects, saved and dropped.
class LayerFiles {
public:
    explicit LayerFiles(std::initializer_list<const char*> databases) {
        for (const char* name : databases) tvtest::copySpatialiteTemplate(root_.path() / "db" / (std::string(name) + ".db"));
    }

    // Ids of squares of side 10 with their lower corners at the points.
    std::vector<std::int64_t> write(const std::string& database, const std::string& table, std::uint8_t layer,
                                    const std::vector<ShapePoint>& corners) {
        TarveloShapes shapes(database, table, layer);
        std::vector<std::int64_t> ids;
        for (const ShapePoint& c : corners) {
            // The ring repeats its first corner to close itself: {0, 100} becomes (0,100),
            // (10,100), (10,110), (0,110), (0,100). The dose of 1.0 and the empty extra are what
            // the duplicate-layer test later reads back from the untouched file.
            ids.push_back(shapes.addPolygon({c, {c.x + 10, c.y}, {c.x + 10, c.y + 10}, {c.x, c.y + 10}, c}, 1.0, ""));
        }
        // An EXPECT, because an ASSERT returns without a value and would not compile in a function
        // that returns the ids.
        EXPECT_EQ(shapes.save(), TvErrSuccess);
        return ids;
    }

    const std::filesystem::path& path() const { return root_.path(); }

private:
    // Tests declare this holder before the Multilayers that read from it. Locals are destroyed in
    // reverse order, so the data root outlives the open tables.
    tvtest::DataRoot root_;
};

// A set hides an id that comes twice, so comparisons made with it tell which shapes came, not how
// often.
std::set<std::int64_t> asSet(const std::vector<std::int64_t>& ids) { return {ids.begin(), ids.end()}; }

// One iteration of the view: runs of one layer with the ids of the run. A
// layer that came back later would make a run of its own.
Groups paint(Multilayers& layers, const ShapeBox& view) {
    // The view stays set after this helper returns, so a countInView() that follows a paint()
    // counts within the same box.
    layers.setViewBound(view);
    Groups groups;
    int handedOut = 0;
    // The end arrives as a shape of type 8 and not as a null pointer, which is why the condition
    // can call type() without a check.
    for (TvShapeInterface* s = layers.firstShape(); s->type() != 8; s = layers.nextShape()) {
        // The largest test paints 10 shapes, so the limit turns an iteration that repeats itself
        // into a failure instead of a hang.
        if (++handedOut > 10000) {
            ADD_FAILURE() << "the iteration does not end";
            break;
        }
        // A new run starts whenever the layer number changes. Layers 3, 3, 1 give two runs, while
        // 3, 1, 3 give three, so a comparison with the expected groups also catches layers that
        // are interleaved.
        if (groups.empty() || groups.back().first != s->layer()) groups.emplace_back(s->layer(), std::set<std::int64_t>{});
        groups.back().second.insert(s->id());
    }
    EXPECT_EQ(layers.nextShape(), TvInvalid::instance()) << "the end stays the end";
    // The finished iteration leaves no current layer. A fresh copy is expected to show the same -1
    // in the duplicate-layer test.
    EXPECT_EQ(layers.currentLayer, -1);
    return groups;
}

std::set<int> layersOf(const std::set<LayerShapeKey>& keys) {
    std::set<int> layers;
    for (const LayerShapeKey& key : keys) layers.insert(key.layer);
    return layers;
}

// Vectors compare and print in gtest, so expected boxes can be written as min x, min y, max x, max
// y.
std::vector<std::int64_t> boxOf(const ShapeBox& box) { return {box.minX, box.minY, box.maxX, box.maxY}; }

TEST(Multilayers, LayersComeInDescriptionOrderStampedWithTheirNumber) {
    LayerFiles files({"chip"});
    const auto three = files.write("chip", "chip_Layer_3", 3, {{0, 0}, {100, 0}});
    const auto one = files.write("chip", "chip_Layer_1", 1, {{0, 100}, {5000, 5000}});
    const auto two = files.write("chip", "chip_Layer_2", 2, {{200, 200}});
    Multilayers layers;
    // The order 3, 1, 2 is neither numeric nor the order of the table names, so the expected
    // groups can come from nothing but the description.
    layers.desc.addLayer(3, "chip", "chip_Layer_3");
    layers.desc.addLayer(1, "chip", "chip_Layer_1");
    layers.desc.addLayer(2, "chip", "chip_Layer_2");
    layers.loadAll();  // without a progress target

    EXPECT_EQ(paint(layers, kEverything), (Groups{{3, asSet(three)}, {1, asSet(one)}, {2, asSet(two)}}));
    EXPECT_EQ(layers.countInView(), 5);
    // Both squares of layer 3 meet this box, the second by a strip one unit wide from x 100 to
    // 101. The square of layer 1 at y 100 starts above its top edge at 11.
    EXPECT_EQ(layers.countIntersecting({0, 0, 101, 11}), 2);
    ShapeBox bounds{1, 1, 1, 1};
    layers.bounds(bounds);
    // The minimum comes from layer 3 at the origin and the maximum from layer 1, whose far square
    // ends at 5000 + 10, so the box joins several tables.
    EXPECT_EQ(boxOf(bounds), std::vector<std::int64_t>({0, 0, 5010, 5010}));
    EXPECT_EQ(paint(layers, {-10, -10, 1000, 50}), (Groups{{3, asSet(three)}}))
        << "layers with an empty view are passed over";
    // Layers 3 and 1 have nothing in this view, so firstShape() itself has to move past two empty
    // layers before it returns a shape.
    EXPECT_EQ(paint(layers, {150, 150, 1000, 1000}), (Groups{{2, asSet(two)}}));
}

TEST(Multilayers, HiddenLayersAreLeftOutAndOnlyEditableOnesArePicked) {
    LayerFiles files({"chip"});
    const auto three = files.write("chip", "chip_Layer_3", 3, {{0, 0}});
    const auto one = files.write("chip", "chip_Layer_1", 1, {{0, 100}});
    files.write("chip", "chip_Layer_2", 2, {{9000, 9000}});
    Multilayers layers;
    layers.desc.addLayer(3, "chip", "chip_Layer_3");
    layers.desc.addLayer(1, "chip", "chip_Layer_1");
    layers.desc.addLayer(2, "chip", "chip_Layer_2");
    // Layer 3 keeps the state that addLayer() gave it. The picks below find it, so that state is
    // both visible and editable.
    layers.desc.setLayerState(1, 1);  // visible only
    layers.desc.setLayerState(2, 2);  // hidden
    layers.loadAll();

    EXPECT_EQ(paint(layers, kEverything), (Groups{{3, asSet(three)}, {1, asSet(one)}}));
    EXPECT_EQ(layers.countInView(), 2);
    EXPECT_EQ(layers.countIntersecting(kEverything), 2);
    ShapeBox bounds;
    layers.bounds(bounds);
    // The hidden square at 9000 would stretch the maximum to 9010. The expected box covers just
    // the squares at y 0 and y 100.
    EXPECT_EQ(boxOf(bounds), std::vector<std::int64_t>({0, 0, 10, 110}));
    // Layer 1 was painted and counted above but is missing here: picking asks for an editable
    // layer, counting for a visible one.
    EXPECT_EQ(layersOf(layers.shapesIntersecting(kEverything)), std::set<int>{3});
    EXPECT_EQ(layersOf(layers.shapesContainedIn(kEverything)), std::set<int>{3});

    // No loadAll() follows, so the new states must take effect on tables that are already loaded.
    for (int layer : {1, 3}) layers.desc.setLayerState(static_cast<std::int8_t>(layer), 2);
    // With no visible layer, bounds() leaves the caller's box as it was. A caller therefore has to
    // give the box a meaningful value beforehand.
    ShapeBox untouched{7, 7, 7, 7};
    layers.bounds(untouched);
    EXPECT_EQ(boxOf(untouched), std::vector<std::int64_t>({7, 7, 7, 7}));
    EXPECT_TRUE(paint(layers, kEverything).empty());
    EXPECT_EQ(layers.countInView(), 0);
}

TEST(Multilayers, ASingleTableIsLayerZeroCountedPaintedAndPicked) {
    LayerFiles files({"chip"});
    const auto ids = files.write("chip", "chip_Layer_7", 7, {{0, 0}, {50, 50}});
    Multilayers layers;
    // The table was written with layer number 7, but a single table is handed out as layer 0. Pick
    // keys and look-ups use 0 as well.
    layers.desc.addSingle("chip", "chip_Layer_7");
    ASSERT_EQ(layers.desc.mType, 1);
    layers.loadAll();
    EXPECT_EQ(paint(layers, kEverything), (Groups{{0, asSet(ids)}}));
    EXPECT_EQ(layers.countInView(), 2);
    const std::set<LayerShapeKey> picked = layers.shapesIntersecting(kEverything);
    EXPECT_EQ(layersOf(picked), std::set<int>{0});
    EXPECT_EQ(picked.size(), 2u);
    EXPECT_EQ(layers.shapeById({0, ids[1]})->id(), ids[1]);
}

// Two entries of one layer number: the iteration still ends, and the look-ups
// by layer take the first table in (database, table) order.
TEST(Multilayers, DuplicateLayersEndTheIterationAndActOnTheFirstTable) {
    LayerFiles files({"chip", "alpha"});
    const auto chip = files.write("chip", "chip_Layer_1", 1, {{0, 0}});
    const auto alpha = files.write("alpha", "alpha_Layer_1", 1, {{1000, 1000}});
    ASSERT_EQ(chip, alpha) << "both tables have row 1";
    Multilayers layers;
    layers.desc.addLayer(1, "chip", "chip_Layer_1");
    layers.desc.addLayer(1, "alpha", "alpha_Layer_1");
    layers.loadAll();
    EXPECT_EQ(paint(layers, kEverything), (Groups{{1, asSet(chip)}})) << "the description's first entry of the layer";

    // The id exists in both tables, so the choice of table alone decides which row the calls below
    // reach.
    const LayerShapeKey key{1, alpha[0]};
    std::int64_t minX = 0;
    std::int64_t unused = 0;
    // The lower x is enough to tell the rows apart: 1000 in alpha, 0 in chip. The painting above
    // took chip, so painting and look-up choose differently between duplicates.
    layers.shapeById(key)->boundingBox(minX, unused, unused, unused);
    EXPECT_EQ(minX, 1000) << "alpha sorts before chip";
    layers.setDose(key, 7.5);
    // The test calls no save() after this, yet the alpha file must hold the new values, so this
    // call stores the edit itself. It also replaces the 7.5 set just before.
    EXPECT_TRUE(layers.setDoseAndExtra(key, 8.5, "edited"));
    EXPECT_FALSE(layers.setDoseAndExtra({5, alpha[0]}, 1.0, "")) << "no table of layer 5";
    EXPECT_EQ(layers.shapeById({5, alpha[0]}), nullptr);
    // Connections of the test's own read the files, so the values do not come from the table
    // objects in memory.
    tvtest::SqliteTestConnection alphaFile(files.path() / "db" / "alpha.db");
    tvtest::SqliteTestConnection chipFile(files.path() / "db" / "chip.db");
    EXPECT_EQ(alphaFile.text("SELECT dose || ' ' || extra FROM alpha_Layer_1;"), "8.5 edited") << "saved";
    // Dose 1.0, the joining space and an empty extra: the row of chip is as it was written.
    EXPECT_EQ(chipFile.text("SELECT dose || ' ' || extra FROM chip_Layer_1;"), "1.0 ");

    // A copy starts fresh and outlives its source.
    ProgressLog progress;
    layers.progressTarget = &progress;
    layers.setViewBound(kEverything);
    // Stopping after one shape leaves the source in the middle of an iteration with a progress
    // target set, the two things the copy must not take over.
    ASSERT_NE(layers.firstShape(), TvInvalid::instance());
    auto copy = std::make_unique<Multilayers>(layers);
    EXPECT_EQ(copy->currentLayer, -1);
    EXPECT_EQ(copy->progressTarget, nullptr);
    EXPECT_EQ(copy->tables.size(), 2u);
    Multilayers second(*copy);
    // The source of the second copy is destroyed before the painting, so the copy has to work from
    // tables and a description of its own.
    copy.reset();
    EXPECT_EQ(paint(second, kEverything), (Groups{{1, asSet(chip)}}));
}

TEST(Multilayers, ProgressIsMappedOntoEachTablesShare) {
    LayerFiles files({"chip"});
    // The shares are equal whatever the tables hold: four tables get 25 each, including the empty
    // one.
    const std::vector<std::size_t> shapesPerTable = {1, 2, 0, 1};  // tables in name order
    Multilayers layers;
    for (std::size_t layer = 0; layer < shapesPerTable.size(); ++layer) {
        const std::string table = "chip_Layer_" + std::to_string(layer);
        std::vector<ShapePoint> corners;
        for (std::size_t i = 0; i < shapesPerTable[layer]; ++i) corners.push_back({static_cast<std::int64_t>(i) * 100, 0});
        files.write("chip", table, static_cast<std::uint8_t>(layer), corners);
        layers.desc.addLayer(static_cast<std::int8_t>(layer), "chip", table);
    }
    ProgressLog progress;
    layers.progressTarget = &progress;
    layers.loadAll();

    // A table reports 0, its share of every shape and 100 when loaded
    // eagerly, only 100 when loaded incrementally.
    std::vector<double> expected = {0};
    double base = 0;
    for (const std::size_t n : shapesPerTable) {
        // A table's own 0 to 100 is scaled to its quarter and moved to where that quarter begins.
        // The first of the two shapes in the second table is 50 there, which gives 50 * 25 / 100 +
        // 25 = 37.5.
        const auto mapped = [base](double value) { return value * 25.0 / 100.0 + base; };
        if (eagerTableLoadEnabled()) {
            expected.push_back(mapped(0));
            // For the empty table the loop does not run, so there is no division by its zero
            // count.
            for (std::size_t i = 1; i <= n; ++i) expected.push_back(mapped(i * 100.0 / n));
        }
        expected.push_back(mapped(100));
        base += 25;
        // The end of a share is reported twice, once by the table's own 100 and once by the step
        // to the next base: 25 and 25 after the first table.
        expected.push_back(base);
    }
    expected.push_back(100);
    // An ASSERT, because the loop below indexes progress.values by the length of the expected
    // list.
    ASSERT_EQ(progress.values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(progress.values[i], expected[i]) << i;

    // A layer dropped from the description keeps its table object: loaded
    // and counted in the shares, but hidden.
    MultilayersDesc without;
    for (int layer : {0, 1, 2}) without.addLayer(static_cast<std::int8_t>(layer), "chip", "chip_Layer_" + std::to_string(layer));
    layers.desc = without;
    layers.progressTarget = nullptr;
    layers.loadAll();
    EXPECT_EQ(layers.tables["chip"].size(), 4u);
    // The dropped layer still counts: 100 / 4 tables is 25, where three tables would give 33.3.
    EXPECT_DOUBLE_EQ(layers.progressSpan, 25.0);
    layers.setViewBound(kEverything);
    // Layers 0, 1 and 2 hold 1 + 2 + 0 shapes. The one shape of layer 3 is loaded but not counted.
    EXPECT_EQ(layers.countInView(), 3);
}

TEST(Multilayers, AnEmptySourceAndTheFirstTableError) {
    Multilayers empty;
    ShapeBox box{1, 2, 3, 4};
    empty.bounds(box);
    EXPECT_EQ(boxOf(box), std::vector<std::int64_t>({1, 2, 3, 4}));
    EXPECT_EQ(empty.firstShape(), TvInvalid::instance());
    EXPECT_EQ(empty.countInView(), 0);
    EXPECT_TRUE(empty.shapesIntersecting(kEverything).empty());
    EXPECT_EQ(empty.error(), TvErrSuccess);

    LayerFiles files({"chip"});
    Multilayers layers;
    layers.desc.addLayer(1, "chip", "chip_Layer_1");
    layers.desc.addLayer(2, "chip", "not a table");
    layers.loadAll();
    EXPECT_EQ(layers.error(), TvErrStoreFailed);
    // Nothing was written to chip_Layer_1, so no shapes are expected. The point is that a source
    // with an error can still be iterated to its end.
    EXPECT_TRUE(paint(layers, kEverything).empty());
}

// Written through the table objects, saved, and opened again from the stored
// form of its description.
TEST(Multilayers, AThreeLayerDatabaseOpensFromItsStoredDescription) {
    LayerFiles files({"wafer"});
    files.write("wafer", "wafer_Layer_1", 1, {{0, 0}, {20, 0}, {40, 0}});
    {
        // The block destroys this table object before the layers under test open the same table.
        TarveloShapes two("wafer", "wafer_Layer_2", static_cast<std::uint8_t>(2));
        // The ring crosses itself at (50, 150) and is stored as two triangles, while the call
        // returns a single id.
        EXPECT_GT(two.addPolygon({{0, 100}, {100, 200}, {100, 100}, {0, 200}, {0, 100}}, 2.0, "tie"), 0);
        EXPECT_GT(two.addPolygon({{300, 300}, {310, 300}, {310, 310}, {300, 300}}, 2.0, ""), 0);
        EXPECT_EQ(two.save(), TvErrSuccess);
    }
    files.write("wafer", "wafer_Layer_5", 5, {{-500, -500}, {1000, 1000}, {1000, -500}, {-500, 1000}});

    MultilayersDesc stored;
    stored.addLayer(5, "wafer", "wafer_Layer_5");
    stored.addLayer(1, "wafer", "wafer_Layer_1");
    stored.addLayer(2, "wafer", "wafer_Layer_2");
    const std::string base64 = base64Encode(stored.toJson());
    Multilayers layers;
    layers.desc.fromJson(base64Decode(base64));
    ASSERT_EQ(layers.desc.mType, 0);
    layers.loadAll();
    EXPECT_EQ(layers.error(), TvErrSuccess);

    tvtest::SqliteTestConnection disk(files.path() / "db" / "wafer.db");
    // The expected ids come from the file and not from the writing calls, because the bow tie has
    // more rows than returned ids.
    const auto idsOnDisk = [&disk](const std::string& table) {
        std::set<std::int64_t> ids;
        const std::string list = disk.text("SELECT group_concat(id, ' ') FROM " + table + ";");
        std::istringstream in(list);
        for (std::int64_t id = 0; in >> id;) ids.insert(id);
        return ids;
    };
    const Groups groups = paint(layers, kEverything);
    EXPECT_EQ(groups, (Groups{{5, idsOnDisk("wafer_Layer_5")}, {1, idsOnDisk("wafer_Layer_1")},
                              {2, idsOnDisk("wafer_Layer_2")}}));
    // The sizes are checked on their own, since a row lost while writing would be absent from both
    // sides of the comparison above.
    EXPECT_EQ(groups[0].second.size(), 4u);
    EXPECT_EQ(groups[1].second.size(), 3u);
    EXPECT_EQ(groups[2].second.size(), 3u) << "the bow tie is two rows";
    EXPECT_EQ(layers.countInView(), 10);

    const std::pair<const char*, std::vector<std::int64_t>> tableBounds[] = {
        {"wafer_Layer_1", {0, 0, 50, 10}}, {"wafer_Layer_2", {0, 100, 310, 310}}, {"wafer_Layer_5", {-500, -500, 1010, 1010}}};
    for (const auto& [table, expected] : tableBounds) {
        ShapeBox box;
        layers.tables["wafer"].at(table).bounds(box);
        EXPECT_EQ(boxOf(box), expected) << table;
    }
    ShapeBox all;
    layers.bounds(all);
    // Layers 1 and 2 lie inside the extent of layer 5, so the joined box equals that of layer 5
    // alone.
    EXPECT_EQ(boxOf(all), std::vector<std::int64_t>({-500, -500, 1010, 1010}));
}

}  // namespace
