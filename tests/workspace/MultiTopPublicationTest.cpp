// A file of several top cells, each published as its own database: the
// polygons of a top whose cells stand after another top's in the file have
// display ids with gaps. The database must name every shape by that display
// id, in its local shapes as in GDSShapeSources, so that the sidecar
// projection accepts it.
#include <gtest/gtest.h>

#include <set>

#include "GdsTestWriter.h"
#include "WorkspaceFiles.h"
#include "display_model/DisplayDocument.h"
#include "publish/PublishedGds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"

namespace {

using namespace wstest;

std::set<std::uint64_t> displayIds(const DisplayDocument& document) {
    std::set<std::uint64_t> ids;
    for (const DisplayShapeId& shape : document.shapes()) ids.insert(shape.displayId);
    return ids;
}

TEST(MultiTopPublication, EveryTopIsReadBackUnderItsDisplayIds) {
    Workspace ws;
    const auto square = [](int x) {
        return std::vector<tvtest::GdsPoint>{{x, 0}, {x + 100, 0}, {x + 100, 100}, {x, 100}};
    };
    // Display ids in file order: CHILD 1 and 2, A 3, B 4 and 5. A's polygon is
    // the first shape of its own database, B's come after A's id.
    tvtest::GdsTestWriter gds;
    gds.beginStructure("CHILD").boundary(1, 0, square(0)).boundary(2, 0, square(200)).endStructure();
    gds.beginStructure("A").boundary(1, 0, square(0)).endStructure();
    gds.beginStructure("B")
        .boundary(1, 0, square(0))
        .sref("CHILD", {1000, 0})
        .aref("CHILD", 2, 1, {0, 1000}, {1000, 1000}, {0, 1500})
        .boundary(3, 0, square(500))
        .endStructure();
    const std::filesystem::path file = ws.file("multi.gds");
    tvtest::writeGdsFile(file, gds.finish());

    const struct {
        const char* root;
        std::set<std::uint64_t> ids;
    } cases[] = {{"A", {3}}, {"B", {1, 2, 4, 5}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const tvtest::PublishedGds published = tvtest::publishGds(file, c.root);
        ASSERT_EQ(published.tops, (std::vector<std::string>{"A", "B"}));
        ASSERT_TRUE(published.published()) << published.native.message << published.state.resultText;

        SqliteTestConnection db(published.database, SQLITE_OPEN_READONLY, kPlain);
        std::string expected;
        for (const std::uint64_t id : c.ids) expected += (expected.empty() ? "" : " ") + std::to_string(id);
        EXPECT_EQ(db.text("SELECT group_concat(shapeId, ' ') FROM (SELECT shapeId FROM local_shapes ORDER BY shapeId)"),
                  expected);
        // Outside arrays every source row names its local shape's display id.
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM GDSShapeSources g JOIN source_map m ON "
                             "m.sourceCellName = g.sourceCellName AND m.sourceInstancePath = g.instancePath AND "
                             "m.sourceLayer = g.sourceLayer AND m.sourceShapeOrdinal = g.sourceShapeOrdinal "
                             "WHERE g.displayId <> 0 AND g.displayId <> m.shapeId"),
                  0);

        const SidecarProjection projection = loadSidecarProjection(published.database.string(), [] { return false; });
        ASSERT_TRUE(projection.ok) << projection.message;
        EXPECT_EQ(displayIds(projection.document), c.ids);
        EXPECT_TRUE(KLayoutSourceIdentityIndex(projection.document).isValid());
    }
}

}  // namespace
