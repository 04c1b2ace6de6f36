/*
 * Checks the rules a DisplayDocument keeps for its cells, shapes, geometries and instances, by
 * building small documents through the add calls and comparing lookups, stamps and whole snapshots
 * with expected values. The first group of tests covers default records, copying, moving and
 * shared content; the second covers the operations that edit or query a document and the sync
 * states they pass on. Cells are added before the shapes and instances that name them, because an
 * unknown cell is refused. Snapshots show that a call left a document alone, and are also edited
 * and restored to reach a wanted state. Hierarchy counts are checked against hand-worked numbers
 * and against a plain recursive walk kept here as a reference.
 */
#include "display_model/DisplayDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "DocumentFixtures.h"

using tvtest::boxShape;
using tvtest::placement;

namespace {

// Builds a part in which only the number of points matters: the outline and each hole are filled
// with default points. For example partWithPoints(5, {4}) has an outline of 5 points and one hole
// of 4, which is 9 points in total.
DisplayGeometryPart partWithPoints(std::size_t outline, std::vector<std::size_t> holes = {}) {
    DisplayGeometryPart part;
    part.kind = 3;
    part.closed = true;
    part.outline.resize(outline);
    for (std::size_t n : holes) part.holes.emplace_back(n);
    return part;
}

}  // namespace

// The empty name and "top" are one cell: the name is normalised when the document is built and on
// adding and lookup. Otherwise the comparison is exact, so a change of case or a leading space
// makes a different cell.
TEST(DisplayDocumentModel, EmptyNameIsTheTopCell) {
    DisplayDocument doc("");
    EXPECT_EQ(doc.topCellName(), "top");
    EXPECT_EQ(doc.activeCellName(), "top");
    EXPECT_TRUE(doc.cells().empty());
    // Numbering starts at 1 because 0 is refused as an instance id.
    EXPECT_EQ(doc.nextInstanceId(), 1u);
    EXPECT_EQ(doc.editState(), DocumentEditState::None);

    // This stores the cell under "top", which is why adding "top" right after it is refused as a
    // duplicate.
    ASSERT_TRUE(doc.addCell("", ShapeSyncState::Synced));
    EXPECT_FALSE(doc.addCell("top", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.findCell("top").has_value());
    EXPECT_EQ(doc.findCell("")->name, "top");
    EXPECT_FALSE(doc.findCell("Top").has_value());
    EXPECT_TRUE(doc.addCell("Top", ShapeSyncState::Synced));
    EXPECT_TRUE(doc.addCell(" top", ShapeSyncState::Synced));  // nothing is trimmed
    // The three are "top", "Top" and " top"; the refused duplicate left nothing behind.
    EXPECT_EQ(doc.cells().size(), 3u);

    // A cell handed in with the empty name is stored under "top", name included.
    DisplayDocument other("x");
    DisplayCell cell;
    cell.visible = false;
    cell.syncState = ShapeSyncState::Dirty;
    ASSERT_TRUE(other.addCell(cell));
    EXPECT_EQ(other.findCell("top")->name, "top");
    EXPECT_FALSE(other.isCellVisible("top"));
    EXPECT_EQ(other.findCell("")->syncState, ShapeSyncState::Dirty);
}

// Pins the values a record has before anything fills it in. Code that tests for "not set" relies
// on them, so a changed default has to be matched wherever such a test is made.
TEST(DisplayDocumentModel, RecordDefaults) {
    // The default box runs from 1 down to 0 on both axes. A minimum above the maximum marks it as
    // empty, which an all-zero box would not do in the same way, as that reads as a point at the
    // origin.
    const DisplayShapeId shape;
    EXPECT_TRUE(shape.hasEmptyBox());
    EXPECT_EQ(shape.minX, 1);
    EXPECT_EQ(shape.minY, 1);
    EXPECT_EQ(shape.maxX, 0);
    EXPECT_EQ(shape.maxY, 0);
    EXPECT_EQ(shape.syncState, ShapeSyncState::PreviewOnly);
    EXPECT_EQ(shape.dbRowId, -1);
    EXPECT_EQ(shape.orgID, -1);
    EXPECT_EQ(shape.groupID, -1);
    EXPECT_EQ(shape.binding.layer, 255);
    EXPECT_EQ(shape.binding.shapeId, -1);
    EXPECT_EQ(shape.binding.rowId, -1);
    EXPECT_EQ(shape.binding.sourceLayer, -1);
    EXPECT_EQ(shape.binding.sourceDataType, -1);
    EXPECT_FALSE(shape.binding.isValid());

    // Only the shape id and the layer are filled in here, while the row id and the source fields
    // keep their -1, so validity does not depend on those. Shape id 0 is accepted, and the layer
    // limit lies between 127 and 128, which also makes the default layer 255 invalid.
    ShapeRowBinding binding;
    binding.shapeId = 0;
    binding.layer = 127;
    EXPECT_TRUE(binding.isValid());
    binding.layer = 128;
    EXPECT_FALSE(binding.isValid());

    EXPECT_EQ(DisplayShapeGeometry().shapeType, 8);
    const DisplayInstance instance;
    // The transform built from a default instance's own fields has to equal a default
    // InstanceTransform, so the two sets of defaults must be changed together.
    EXPECT_EQ(instance.transform(), InstanceTransform());
    EXPECT_TRUE(instance.visible);
    EXPECT_EQ(instance.arrayColumns, 1);
    EXPECT_EQ(DisplayDocumentSnapshot().nextInstanceId, 1u);
}

TEST(DisplayDocumentModel, PointStatistics) {
    struct Case {
        const char* name;
        std::vector<DisplayGeometryPart> parts;
        std::int64_t points, triangles;
        std::int32_t sizeClass;
    };
    // The triangle estimate is the total point count minus 2, and not below 0. It is taken once
    // over the sum and not per part: two parts of 4 points give 8 - 2 = 6, where a sum per part
    // would give 2 + 2 = 4. Hole points count like outline points. The size class goes from 1 to 2
    // between 8 and 9 points.
    const Case cases[] = {
        {"no parts", {}, 0, 0, 1},
        {"two points", {partWithPoints(2)}, 2, 0, 1},
        {"three points", {partWithPoints(3)}, 3, 1, 1},
        {"eight over two parts", {partWithPoints(4), partWithPoints(4)}, 8, 6, 1},
        {"nine with a hole", {partWithPoints(5, {4})}, 9, 7, 2},
    };
    for (const Case& c : cases) {
        DisplayShapeGeometry geometry;
        geometry.parts = c.parts;
        // Filled with 100 points so that counting it by mistake would spoil every row, even the
        // one without parts.
        geometry.primaryPart = partWithPoints(100);  // never counted
        geometry.updatePointStatistics();
        EXPECT_EQ(geometry.pointCount, c.points) << c.name;
        EXPECT_EQ(geometry.triangleEstimate, c.triangles) << c.name;
        EXPECT_EQ(geometry.sizeClass, c.sizeClass) << c.name;
    }
}

// The lookup grid is checked next to the content because a snapshot comparison alone may not show
// a grid that was lost or left stale. The moved-from documents are read on purpose: being empty
// and usable after a move is part of what the class promises.
TEST(DisplayDocumentModel, CopyKeepsTheIndexAndMoveLeavesAnEmptyDocument) {
    DisplayDocument doc("chip");
    ASSERT_TRUE(doc.addCell("chip", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addCell("leaf", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addShape(boxShape(4, "chip", 0, 0, 100, 100)));
    ASSERT_TRUE(doc.addInstance(placement(9, "chip", "leaf")));
    DisplayShapeGeometry geometry;
    geometry.displayId = 4;
    ASSERT_TRUE(doc.setShapeGeometry(geometry));

    DisplayDocument copy(doc);
    // Comparing the grids directly catches a difference that a single point query could miss.
    EXPECT_EQ(copy.spatialGrid(), doc.spatialGrid());
    // The point (50, 50) lies inside the box from (0, 0) to (100, 100), so the copy has to find
    // shape 4 without any rebuilding call.
    ASSERT_EQ(copy.shapesNearPoint(50, 50).size(), 1u);
    EXPECT_EQ(copy.snapshot(), doc.snapshot());

    DisplayDocument moved(std::move(copy));
    EXPECT_EQ(moved.snapshot(), doc.snapshot());
    EXPECT_EQ(moved.shapesNearPoint(50, 50).size(), 1u);
    // The top name of a moved-from document is truly empty. That differs from a document
    // constructed with the empty name, which reports "top".
    EXPECT_TRUE(copy.topCellName().empty());
    EXPECT_TRUE(copy.cells().empty());
    EXPECT_EQ(copy.shapeCount(), 0u);
    EXPECT_TRUE(copy.spatialGrid().empty());
    EXPECT_FALSE(copy.findShapeGeometry(4).has_value());
    EXPECT_FALSE(copy.findInstance(9).has_value());

    // The target already has content of its own, its top name "other", so this also shows that
    // move assignment replaces what was there.
    DisplayDocument target("other");
    target = std::move(moved);
    EXPECT_EQ(target.snapshot(), doc.snapshot());
    EXPECT_EQ(moved.shapeCount(), 0u);
    moved = doc;  // a moved-from document can be assigned again
    EXPECT_EQ(moved.snapshot(), doc.snapshot());
    // The query is made at a corner of the box this time, so a point on the border has to count as
    // a hit too.
    EXPECT_EQ(moved.shapesNearPoint(0, 0).size(), 1u);
}

// Copies share their content until one changes: every kind of change reaches
// only the document changed, gives it a stamp never seen before, and leaves
// the copy's content and stamp as they were.
TEST(DisplayDocumentModel, ChangesNeverReachACopyAndRenewTheStamp) {
    DisplayDocument base("chip");
    ASSERT_TRUE(base.addCell("chip", ShapeSyncState::Synced));
    ASSERT_TRUE(base.addCell("leaf", ShapeSyncState::Synced));
    ASSERT_TRUE(base.addShape(boxShape(4, "chip", 0, 0, 100, 100)));
    ASSERT_TRUE(base.addInstance(placement(9, "chip", "leaf")));
    // Taken before any copy exists and compared after each change, so a write that leaks from a
    // copy into the base shows up in the row that caused it.
    const DisplayDocumentSnapshot before = base.snapshot();

    struct Case {
        const char* name;
        std::function<void(DisplayDocument&)> change;
    };
    // Each entry must make a real change to the base content, since the loop below requires the
    // snapshot to differ afterwards. A call that is refused or sets a value already there would
    // fail that check.
    const std::vector<Case> cases = {
        {"addCell", [](DisplayDocument& d) { d.addCell("more", ShapeSyncState::Dirty); }},
        {"addShape", [](DisplayDocument& d) { d.addShape(boxShape(5, "leaf", 0, 0, 10, 10)); }},
        {"addInstance", [](DisplayDocument& d) { d.addInstance(placement(10, "chip", "leaf")); }},
        {"setShapeGeometry",
         [](DisplayDocument& d) {
             DisplayShapeGeometry geometry;
             geometry.displayId = 4;
             d.setShapeGeometry(geometry);
         }},
        {"setEditState", [](DisplayDocument& d) { d.setEditState(DocumentEditState::Modified); }},
        {"setCellVisible", [](DisplayDocument& d) { d.setCellVisible("leaf", false); }},
        {"setCellLocked", [](DisplayDocument& d) { d.setCellLocked("leaf", true); }},
        {"setInstanceFlag", [](DisplayDocument& d) { d.setInstanceFlag(9, true); }},
        {"setShapeSyncState", [](DisplayDocument& d) { d.setShapeSyncState(4, ShapeSyncState::Conflict); }},
        {"bindShapeRow", [](DisplayDocument& d) { d.bindShapeRow(4, 77); }},
        {"setShapeDoses", [](DisplayDocument& d) { d.setShapeDoses({{4, 3.0}}); }},
        {"shapeForBuilding",
         [](DisplayDocument& d) {
             // Shape 6 is added first so that the pointer access is tried both on a fresh shape
             // and on shape 4, which came with the base and is still shared at the start. Writing
             // through the pointer must therefore land in this document's own shapes. Shape 5 is
             // absent here because the "addShape" entry worked on another copy, so the answer is
             // null.
             d.addShape(boxShape(6, "leaf", 0, 0, 10, 10));
             d.shapeForBuilding(6)->dose = 2.5;  // the shape added last
             d.shapeForBuilding(4)->extra = "built";
             EXPECT_EQ(d.shapeForBuilding(5), nullptr);
         }},
        {"removeInstance", [](DisplayDocument& d) { d.removeInstance(9); }},
        {"renameCell", [](DisplayDocument& d) { d.renameCell("leaf", "leaf2"); }},
        {"setActiveCell", [](DisplayDocument& d) { d.setActiveCell("leaf"); }},
        {"restore",
         [](DisplayDocument& d) {
             // The snapshot needs one edit before it goes back, or the restored content would
             // equal the base and the loop could not tell that anything happened.
             DisplayDocumentSnapshot other = d.snapshot();
             other.shapes.front().dose = 3.0;
             d.restore(other);
         }},
    };
    // The shapes stamp follows every change but a geometry's, a dose's and a
    // Cell flag's: none of them names a shape.
    const std::set<std::string> keepShapes = {"setShapeGeometry", "setShapeDoses", "setCellVisible", "setCellLocked"};
    // The sets start with the base's stamps and gather those of the changed copies; insert reports
    // false for a value already present. This demands stamps that are unique across documents. If
    // each document merely counted up from the stamp it was copied with, the first two entries
    // would both arrive at the base's stamp plus one, and the second insert would fail.
    std::set<std::uint64_t> stamps = {base.contentStamp()};
    std::set<std::uint64_t> shapesStamps = {base.shapesStamp()};
    for (const Case& c : cases) {
        // Every entry starts from a fresh copy, so the entries do not build on one another and
        // their order does not matter.
        DisplayDocument changed = base;
        EXPECT_EQ(changed.contentStamp(), base.contentStamp()) << c.name;
        EXPECT_EQ(changed.shapesStamp(), base.shapesStamp()) << c.name;
        c.change(changed);
        EXPECT_NE(changed.snapshot(), before) << c.name;
        EXPECT_EQ(base.snapshot(), before) << c.name;
        EXPECT_TRUE(stamps.insert(changed.contentStamp()).second) << c.name;
        // A changed copy that keeps its shapes stamp must still have a new content stamp, which
        // the line above has already checked. A reader of shapes can thus skip work when only
        // doses, geometries or cell flags changed, but must watch the content stamp to notice
        // those.
        if (keepShapes.contains(c.name)) {
            EXPECT_EQ(changed.shapesStamp(), base.shapesStamp()) << c.name;
        } else {
            EXPECT_TRUE(shapesStamps.insert(changed.shapesStamp()).second) << c.name;
        }
    }

    // A flag set to what it is, or asked of a Cell that does not exist,
    // changes nothing, not even the stamps, and copies nothing.
    DisplayDocument shown = base;
    // The leaf is already visible and unlocked, so both calls succeed without a change. Success
    // here means that the cell exists, not that something was altered.
    ASSERT_TRUE(shown.setCellVisible("leaf", true));
    ASSERT_TRUE(shown.setCellLocked("leaf", false));
    EXPECT_FALSE(shown.setCellVisible("nowhere", false));
    EXPECT_EQ(shown.contentStamp(), base.contentStamp());
    // Equal addresses prove that both documents still look at one and the same map; equal content
    // would not, since a needless copy compares equal too.
    EXPECT_EQ(&shown.shapeMap(), &base.shapeMap());

    // Storing a geometry copies the geometries alone: the shapes stay shared
    // with the copy, which sees neither the geometry nor a later change of a
    // shape made while both still share the geometries.
    DisplayDocument placed = base;
    DisplayShapeGeometry geometry;
    geometry.displayId = 4;
    geometry.wkt = "placed";
    ASSERT_TRUE(placed.setShapeGeometry(geometry));
    EXPECT_EQ(&placed.shapeMap(), &base.shapeMap());
    EXPECT_NE(&placed.geometryMap(), &base.geometryMap());
    // At this point bound shares both the shapes and the geometries with placed. Binding a row is
    // a change of a shape, so it separates the shapes and their stamp while the geometries stay at
    // the same address.
    DisplayDocument bound = placed;
    ASSERT_TRUE(bound.bindShapeRow(4, 77));
    EXPECT_EQ(&bound.geometryMap(), &placed.geometryMap());
    EXPECT_EQ(placed.findShape(4)->dbRowId, base.findShape(4)->dbRowId);
    EXPECT_EQ(bound.findShapeGeometry(4)->wkt, "placed");
    EXPECT_EQ(base.snapshot(), before);
    EXPECT_NE(bound.contentStamp(), placed.contentStamp());
    EXPECT_EQ(placed.shapesStamp(), base.shapesStamp());
    EXPECT_NE(bound.shapesStamp(), placed.shapesStamp());

    // A dose copies the shapes a copy shares, never the geometries; the
    // shapes no copy shares it changes in place, telling the doses it
    // replaced. An unknown id among the doses changes nothing.
    DisplayDocument dosed = placed;
    // A fresh copy does not own its shapes, because placed still holds them. That forces the first
    // dose below to copy the map, and the second, made once the map is owned, to write in place.
    EXPECT_FALSE(dosed.ownsShapes());
    std::vector<std::pair<std::uint64_t, double>> previous;
    // The replaced doses come back as pairs of id and old value, which is what is needed to put
    // them back. The same vector is passed again further down and then holds only {4, 6.5}, so a
    // call replaces its content and does not append to it.
    ASSERT_TRUE(dosed.setShapeDoses({{4, 6.5}}, &previous));
    EXPECT_EQ(previous, (std::vector<std::pair<std::uint64_t, double>>{{4, placed.findShape(4)->dose}}));
    EXPECT_EQ(&dosed.geometryMap(), &placed.geometryMap());
    EXPECT_EQ(dosed.findShape(4)->dose, 6.5);
    EXPECT_NE(placed.findShape(4)->dose, 6.5);
    EXPECT_TRUE(dosed.ownsShapes());
    EXPECT_FALSE(dosed.sharesShapesWith(placed));
    // The address is kept to show that the next dose does not copy the map. A pointer like this is
    // no sign of unchanged content, though: the map stays in place while the dose goes from 6.5 to
    // 7.5, and only the stamp tells.
    const auto* shapes = &dosed.shapeMap();
    const std::uint64_t stamp = dosed.contentStamp();
    ASSERT_TRUE(dosed.setShapeDoses({{4, 7.5}}, &previous));
    EXPECT_EQ(&dosed.shapeMap(), shapes);
    EXPECT_NE(dosed.contentStamp(), stamp);
    EXPECT_EQ(previous, (std::vector<std::pair<std::uint64_t, double>>{{4, 6.5}}));
    DisplayDocument refused = dosed;
    EXPECT_TRUE(refused.sharesShapesWith(dosed));
    // The list is taken as a whole or not at all. The id 4 is known and comes first, yet its dose
    // stays at 7.5 because 99 is unknown.
    EXPECT_FALSE(refused.setShapeDoses({{4, 8.0}, {99, 8.0}}));
    EXPECT_EQ(refused.snapshot(), dosed.snapshot());

    // A copy made from a moved-from document is empty, and changing it
    // reaches no other moved-from document.
    DisplayDocument source = base;
    DisplayDocument taken = std::move(source);
    // A second moved-from document is needed here: if both pointed at one common empty content, a
    // cell added to the first would appear in the second.
    DisplayDocument otherSource = base;
    DisplayDocument otherTaken = std::move(otherSource);
    ASSERT_TRUE(source.addCell("x", ShapeSyncState::Synced));
    EXPECT_TRUE(otherSource.cells().empty());
    EXPECT_EQ(taken.snapshot(), before);
}

// A shape placed a million times is one record and a million occurrences:
// a document whose shapes are copied to take a dose (another holder still
// shares them) copies the records, never the occurrences, and a change of
// a copy's occurrences never reaches the original.
TEST(DisplayDocumentModel, CopiedShapesShareTheirOccurrencesUntilOneChangesThem) {
    DisplayDocument base("chip");
    ASSERT_TRUE(base.addCell("chip", ShapeSyncState::Synced));
    DisplayShapeId placed = boxShape(4, "chip", 0, 0, 100, 100);
    // Three occurrences are enough to stand for a million, because the test compares the address
    // of their storage and not the time taken.
    for (std::int64_t i = 0; i < 3; ++i) {
        placed.occurrences.push_back({7, "leaf", "chip/leaf[" + std::to_string(i) + "]", 1, 0});
    }
    ASSERT_TRUE(base.addShape(placed));
    // This second holder is what makes the dose below copy the shape records; without it the dose
    // would be written in place and the test would show nothing.
    const DisplayDocument shared = base;
    ASSERT_TRUE(base.setShapeDoses({{4, 2.5}}));
    EXPECT_NE(&base.shapeMap(), &shared.shapeMap()) << "the shapes were copied";
    EXPECT_EQ(base.shapeMap().at(4).occurrences.data(), shared.shapeMap().at(4).occurrences.data())
        << "their occurrences were not";

    struct Change {
        const char* name;
        std::function<void(SourceOccurrences&)> change;
        // The size expected after the change, starting from three occurrences.
        std::size_t size;
    };
    const SourceOccurrence more{8, "leaf", "chip/other", 1, 0};
    // The changes cover the ways of writing to the list. In the second entry the pushed item is a
    // reference into the list itself, so its value has to survive the list getting new storage.
    // The edit and reserve entries leave the size at 3 but must still end the sharing; reserve
    // does so without altering any content.
    const std::vector<Change> changes = {
        {"push_back", [&](SourceOccurrences& o) { o.push_back(more); }, 4},
        {"push_back of its own item", [](SourceOccurrences& o) { o.push_back(o.front()); }, 4},
        {"edit", [](SourceOccurrences& o) { o.edit()[1].layer = 9; }, 3},
        {"reserve", [](SourceOccurrences& o) { o.reserve(100); }, 3},
        {"clear", [](SourceOccurrences& o) { o.clear(); }, 0},
        {"assigned a list", [&](SourceOccurrences& o) { o = {more}; }, 1},
        {"assigned a vector", [&](SourceOccurrences& o) { o = std::vector<SourceOccurrence>{more, more}; }, 2},
    };
    const SourceOccurrences& original = base.shapeMap().at(4).occurrences;
    // A plain vector is taken because it holds its own items. Another SourceOccurrences would
    // share storage with the original, so a leaking write would change both sides and the
    // comparison would still pass.
    const std::vector<SourceOccurrence> before = original.toVector();
    for (const Change& c : changes) {
        DisplayShapeId copy = base.shapeMap().at(4);
        // Copying a shape record must share its occurrences at first. Without this check the later
        // one for separate storage would also pass if every copy were made in full.
        ASSERT_TRUE(copy.occurrences.sharesWith(original)) << c.name;
        c.change(copy.occurrences);
        EXPECT_EQ(copy.occurrences.size(), c.size) << c.name;
        EXPECT_FALSE(copy.occurrences.sharesWith(original)) << c.name;
        EXPECT_EQ(original, before) << c.name;
        EXPECT_EQ(shared.shapeMap().at(4).occurrences, before) << c.name;
    }
    // Equal by content, whether shared or not.
    SourceOccurrences rebuilt;
    // Pushing the items one by one gives a list with the same content in its own storage, so the
    // equality that follows cannot rest on a shared address.
    for (const SourceOccurrence& o : before) rebuilt.push_back(o);
    EXPECT_FALSE(rebuilt.sharesWith(original));
    EXPECT_EQ(rebuilt, original);
    // A change in a single field of one item is enough to make the lists unequal.
    rebuilt.edit()[0].sourceShapeOrdinal = 99;
    EXPECT_FALSE(rebuilt == original);
}

// A refused call returns false and leaves no trace: neither the id lists of the cells nor the next
// instance id may show it. The refusals come before and after the accepted call so that both an
// empty and a filled document are covered.
TEST(DisplayDocumentOperations, AddRefusals) {
    DisplayDocument doc("top");
    ASSERT_TRUE(doc.addCell("top", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addCell("a", ShapeSyncState::Synced));

    EXPECT_FALSE(doc.addShape(boxShape(0, "top", 0, 0, 1, 1))) << "display id 0";
    EXPECT_FALSE(doc.addShape(boxShape(1, "nowhere", 0, 0, 1, 1))) << "unknown cell";
    // The empty cell name is resolved before it is stored, so the shape carries "top" and its id
    // is listed in that cell.
    ASSERT_TRUE(doc.addShape(boxShape(1, "", 0, 0, 1, 1)));
    EXPECT_EQ(doc.findShape(1)->cellName, "top");
    // Shape ids are unique in the whole document and not per cell: id 1 lies in "top" and is
    // refused for "a" as well.
    EXPECT_FALSE(doc.addShape(boxShape(1, "a", 0, 0, 1, 1))) << "id taken";
    EXPECT_EQ(doc.findCell("top")->shapeIds, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(doc.findCell("a")->shapeIds.empty());

    DisplayShapeGeometry geometry;
    EXPECT_FALSE(doc.setShapeGeometry(geometry)) << "geometry id 0";
    // A geometry belongs to an existing shape, so the shape has to be added first.
    geometry.displayId = 2;
    EXPECT_FALSE(doc.setShapeGeometry(geometry)) << "no such shape";
    geometry.displayId = 1;
    geometry.wkt = "first";
    EXPECT_TRUE(doc.setShapeGeometry(geometry));
    // In contrast to shapes and instances, a geometry may be stored again under the same id; the
    // later one replaces the earlier.
    geometry.wkt = "second";
    EXPECT_TRUE(doc.setShapeGeometry(geometry));
    EXPECT_EQ(doc.findShapeGeometry(1)->wkt, "second");

    EXPECT_FALSE(doc.addInstance(placement(0, "top", "a"))) << "instance id 0";
    EXPECT_FALSE(doc.addInstance(placement(5, "nowhere", "a"))) << "unknown parent";
    EXPECT_FALSE(doc.addInstance(placement(5, "top", "nowhere"))) << "unknown target";
    // Added as PreviewOnly on purpose: even an unsaved placement leaves its parent Synced when it
    // comes in through addInstance. Marking the parent is left to createInstance, as a later test
    // shows.
    ASSERT_TRUE(doc.addInstance(placement(5, "", "a", ShapeSyncState::PreviewOnly)));
    EXPECT_FALSE(doc.addInstance(placement(5, "top", "a"))) << "id taken";
    EXPECT_EQ(doc.findInstance(5)->parentCellName, "top");
    EXPECT_EQ(doc.findCell("top")->syncState, ShapeSyncState::Synced) << "adding changes no state";
    // Follows from the one accepted id, 5 + 1 = 6. The refused calls with ids 0 and 5 did not move
    // it.
    EXPECT_EQ(doc.nextInstanceId(), 6u);
}

// Contrasts the two ways to place a cell: addInstance takes the id it is given and raises the
// counter to one above it if needed, while createInstance picks the id itself and may mark the
// parent cell as Dirty.
TEST(DisplayDocumentOperations, InstanceIdsAndStatePropagation) {
    DisplayDocument doc("top");
    ASSERT_TRUE(doc.addCell("top", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addCell("leaf", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addInstance(placement(2, "top", "leaf")));
    EXPECT_EQ(doc.nextInstanceId(), 3u);
    ASSERT_TRUE(doc.addInstance(placement(7, "top", "leaf")));
    EXPECT_EQ(doc.nextInstanceId(), 8u);
    ASSERT_TRUE(doc.addInstance(placement(8, "top", "leaf")));
    ASSERT_TRUE(doc.addInstance(placement(4, "top", "leaf")));
    EXPECT_EQ(doc.nextInstanceId(), 9u) << "a lower id does not lower it";

    // The transform differs from the default in two fields, so a createInstance that dropped its
    // argument would be noticed.
    InstanceTransform t;
    t.dxPm = 1000;
    t.m11 = -1;
    std::uint64_t id = 0;
    ASSERT_TRUE(doc.createInstance("top", "leaf", t, ShapeSyncState::Synced, id));
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(doc.findInstance(9)->transform(), t);
    EXPECT_EQ(doc.findInstance(9)->arrayRows, 1);
    EXPECT_EQ(doc.findCell("top")->syncState, ShapeSyncState::Synced) << "a Synced placement leaves the parent";

    // Starts at a value no call here hands out, to show that a failed call leaves the output
    // argument alone and uses up no id.
    std::uint64_t untouched = 77;
    EXPECT_FALSE(doc.createInstance("top", "missing", t, ShapeSyncState::PreviewOnly, untouched));
    EXPECT_FALSE(doc.createInstance("missing", "leaf", t, ShapeSyncState::PreviewOnly, untouched));
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(doc.nextInstanceId(), 10u);
    EXPECT_EQ(doc.findCell("top")->syncState, ShapeSyncState::Synced);

    // The parent was Synced and the new placement is not, so the parent now differs from what was
    // saved and becomes Dirty. The empty name is again resolved to "top".
    ASSERT_TRUE(doc.createInstance("", "leaf", t, ShapeSyncState::PreviewOnly, id));
    EXPECT_EQ(id, 10u);
    EXPECT_EQ(doc.findCell("top")->syncState, ShapeSyncState::Dirty);

    // States other than Synced are never turned Dirty by propagation.
    ASSERT_TRUE(doc.addCell("draft", ShapeSyncState::PreviewOnly));
    ASSERT_TRUE(doc.createInstance("draft", "leaf", t, ShapeSyncState::PreviewOnly, id));
    EXPECT_EQ(doc.findCell("draft")->syncState, ShapeSyncState::PreviewOnly);

    // A taken id is skipped from nextInstanceId on.
    ASSERT_TRUE(doc.addInstance(placement(12, "top", "leaf")));
    ASSERT_TRUE(doc.addInstance(placement(13, "top", "leaf")));
    // The counter stands at 14 here and is set back to 12 in the snapshot. Restoring takes that
    // value as given, so creating an instance has to step over 12 and 13, which are in use, hand
    // out 14 and leave the counter at 15.
    DisplayDocumentSnapshot snap = doc.snapshot();
    snap.nextInstanceId = 12;
    DisplayDocument restored("top");
    ASSERT_TRUE(restored.restore(snap));
    ASSERT_TRUE(restored.createInstance("top", "leaf", t, ShapeSyncState::Synced, id));
    EXPECT_EQ(id, 14u);
    EXPECT_EQ(restored.nextInstanceId(), 15u);

    // Id 0 is free, but it is not a valid id. The call fails and does not move on to 1, and the
    // counter stays at 0, so a document restored this way cannot create instances.
    snap.nextInstanceId = 0;
    ASSERT_TRUE(restored.restore(snap));
    EXPECT_FALSE(restored.createInstance("top", "leaf", t, ShapeSyncState::Synced, id)) << "id 0 is never handed out";
    EXPECT_EQ(restored.nextInstanceId(), 0u);
}

// The three calls differ in which states they touch: a transform marks the instance alone, a move
// marks the instance and both parents, and a removal marks the parent that is left.
TEST(DisplayDocumentOperations, TransformMoveAndRemoveOfInstances) {
    DisplayDocument doc("top");
    for (const char* name : {"top", "a", "b", "leaf"}) ASSERT_TRUE(doc.addCell(name, ShapeSyncState::Synced));
    // Starts as PersistFailed so that the later change to Dirty shows that the old state is not
    // looked at.
    ASSERT_TRUE(doc.addInstance(placement(1, "a", "leaf", ShapeSyncState::PersistFailed)));
    ASSERT_TRUE(doc.addInstance(placement(2, "a", "leaf")));
    ASSERT_TRUE(doc.addInstance(placement(3, "b", "leaf")));

    InstanceTransform t;
    t.dyPm = -5;
    EXPECT_FALSE(doc.setInstanceTransform(99, t));
    ASSERT_TRUE(doc.setInstanceTransform(1, t));
    EXPECT_EQ(doc.findInstance(1)->syncState, ShapeSyncState::Dirty) << "set Dirty whatever its state";
    EXPECT_EQ(doc.findInstance(1)->dyPm, -5.0);
    EXPECT_EQ(doc.findCell("a")->syncState, ShapeSyncState::Synced) << "the parent is not touched";

    EXPECT_FALSE(doc.moveInstance(99, "b"));
    EXPECT_FALSE(doc.moveInstance(2, "nowhere"));
    EXPECT_EQ(doc.findCell("a")->syncState, ShapeSyncState::Synced);
    // The id leaves the list of "a" and is appended to that of "b", giving {3, 1} and not sorted
    // order. Both cells were Synced up to here, so their Dirty state can only come from this move.
    ASSERT_TRUE(doc.moveInstance(1, "b"));
    EXPECT_EQ(doc.findCell("a")->instanceIds, std::vector<std::uint64_t>{2});
    EXPECT_EQ(doc.findCell("b")->instanceIds, (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(doc.findCell("a")->syncState, ShapeSyncState::Dirty);
    EXPECT_EQ(doc.findCell("b")->syncState, ShapeSyncState::Dirty);
    EXPECT_EQ(doc.findInstance(1)->parentCellName, "b");

    // Into its own parent: the id moves to the end of the list.
    ASSERT_TRUE(doc.moveInstance(3, "b"));
    EXPECT_EQ(doc.findCell("b")->instanceIds, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(doc.findInstance(3)->syncState, ShapeSyncState::Dirty);

    EXPECT_FALSE(doc.removeInstance(99));
    // Removal has to clean both sides, the instance record and the id in the parent's list; an id
    // left there would point at nothing.
    ASSERT_TRUE(doc.removeInstance(1));
    EXPECT_FALSE(doc.findInstance(1).has_value());
    EXPECT_EQ(doc.findCell("b")->instanceIds, std::vector<std::uint64_t>{3});

    // A new cell is used because "a" and "b" are already Dirty and could not show that removing an
    // instance marks the parent.
    ASSERT_TRUE(doc.addCell("c", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addInstance(placement(4, "c", "leaf")));
    ASSERT_TRUE(doc.removeInstance(4));
    EXPECT_EQ(doc.findCell("c")->syncState, ShapeSyncState::Dirty);
    EXPECT_FALSE(doc.setInstanceFlag(4, true));
    // The flag set by this call is the instance's lock. On the id removed just above the call
    // reports false.
    ASSERT_TRUE(doc.setInstanceFlag(2, true));
    EXPECT_TRUE(doc.findInstance(2)->locked);
}

// A cell can go only if it is not the top cell, holds no shapes or instances and is not placed
// anywhere. A refused removal must leave the whole document equal to what it was.
TEST(DisplayDocumentOperations, RemoveCell) {
    // EXPECT is used inside the lambda because the ASSERT macros leave the function with a plain
    // return, which does not compile where a value is returned.
    auto build = [] {
        DisplayDocument doc("top");
        for (const char* name : {"top", "withShape", "withChild", "targeted", "leaf"}) {
            EXPECT_TRUE(doc.addCell(name, ShapeSyncState::Synced));
        }
        EXPECT_TRUE(doc.addCell("draft", ShapeSyncState::PreviewOnly));
        EXPECT_TRUE(doc.addShape(boxShape(1, "withShape", 0, 0, 1, 1)));
        EXPECT_TRUE(doc.addInstance(placement(1, "withChild", "targeted")));
        EXPECT_TRUE(doc.setActiveCell("leaf"));
        return doc;
    };
    struct Case {
        const char* cell;
        bool removed;
        ShapeSyncState topAfter;
    };
    // One cell per reason for refusal, with the empty name standing for the top cell once more.
    // The two removable cells differ only in their state: taking away the Synced "leaf" marks the
    // top cell Dirty, while "draft", which is PreviewOnly, leaves it Synced.
    const Case cases[] = {
        {"top", false, ShapeSyncState::Synced},      {"", false, ShapeSyncState::Synced},
        {"withShape", false, ShapeSyncState::Synced}, {"withChild", false, ShapeSyncState::Synced},
        {"targeted", false, ShapeSyncState::Synced},  {"missing", false, ShapeSyncState::Synced},
        {"leaf", true, ShapeSyncState::Dirty},        {"draft", true, ShapeSyncState::Synced},
    };
    for (const Case& c : cases) {
        DisplayDocument doc = build();
        const DisplayDocumentSnapshot before = doc.snapshot();
        EXPECT_EQ(doc.removeCell(c.cell), c.removed) << c.cell;
        EXPECT_EQ(doc.findCell("top")->syncState, c.topAfter) << c.cell;
        if (c.removed) {
            EXPECT_FALSE(doc.findCell(c.cell).has_value()) << c.cell;
            // Here "leaf" may no longer exist, so a caller that looks up the active cell after a
            // removal has to be ready to find none.
            EXPECT_EQ(doc.activeCellName(), "leaf") << "the active name is left as it was";
        } else {
            EXPECT_EQ(doc.snapshot(), before) << c.cell;
        }
    }
}

// A rename has to reach every place that stores the name: the cell, the top and active names, the
// cell of each shape, both ends of each placement and the shapes returned by a point query.
TEST(DisplayDocumentOperations, RenameCell) {
    DisplayDocument doc("a");
    ASSERT_TRUE(doc.addCell("a", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addCell("child", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addCell("other", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addShape(boxShape(1, "a", 0, 0, 10, 10)));
    ASSERT_TRUE(doc.addInstance(placement(1, "a", "child")));
    // The renamed cell is the parent in instance 1 and the target in instance 2, so both ends are
    // covered; instance 3 names it at neither end and serves as the control.
    ASSERT_TRUE(doc.addInstance(placement(2, "other", "a")));
    ASSERT_TRUE(doc.addInstance(placement(3, "other", "child")));
    ASSERT_TRUE(doc.setCellLocked("a", true));

    // Renaming to the same name succeeds only as a check that the cell exists. It does not mark
    // the cell Dirty, as the state check after the refusals confirms.
    EXPECT_TRUE(doc.renameCell("a", "a")) << "same name, cell exists";
    EXPECT_FALSE(doc.renameCell("zz", "zz")) << "same name, no cell";
    EXPECT_FALSE(doc.renameCell("a", "other")) << "new name taken";
    EXPECT_FALSE(doc.renameCell("zz", "new")) << "old name missing";
    EXPECT_EQ(doc.findCell("a")->syncState, ShapeSyncState::Synced) << "refusals change nothing";

    ASSERT_TRUE(doc.renameCell("a", "b"));
    EXPECT_FALSE(doc.findCell("a").has_value());
    // Copied out once because the lookup returns an optional by value, and several fields are
    // compared.
    const DisplayCell renamed = *doc.findCell("b");
    EXPECT_EQ(renamed.name, "b");
    EXPECT_EQ(renamed.syncState, ShapeSyncState::Dirty);
    EXPECT_TRUE(renamed.locked);
    EXPECT_EQ(renamed.shapeIds, std::vector<std::uint64_t>{1});
    EXPECT_EQ(renamed.instanceIds, std::vector<std::uint64_t>{1});
    EXPECT_EQ(doc.topCellName(), "b");
    EXPECT_EQ(doc.activeCellName(), "b");
    EXPECT_EQ(doc.findShape(1)->cellName, "b");
    EXPECT_EQ(doc.findShape(1)->syncState, ShapeSyncState::Synced) << "shape states stay";
    EXPECT_EQ(doc.findInstance(1)->parentCellName, "b");
    EXPECT_EQ(doc.findInstance(1)->syncState, ShapeSyncState::Dirty);
    EXPECT_EQ(doc.findInstance(2)->targetCellName, "b");
    EXPECT_EQ(doc.findInstance(2)->syncState, ShapeSyncState::Dirty);
    EXPECT_EQ(doc.findInstance(3)->syncState, ShapeSyncState::Synced) << "unrelated placement";
    // The placement inside "other" became Dirty because its target name changed, but that does not
    // spread up to "other" itself.
    EXPECT_EQ(doc.findCell("other")->syncState, ShapeSyncState::Synced);
    EXPECT_EQ(doc.shapesNearPoint(5, 5).front().cellName, "b");

    // The empty name renames "top".
    DisplayDocument empty("");
    // The cell is PreviewOnly so that the last check can show that a rename turns only a Synced
    // cell Dirty, as with other changes passed on to a cell.
    ASSERT_TRUE(empty.addCell("top", ShapeSyncState::PreviewOnly));
    ASSERT_TRUE(empty.renameCell("", "main"));
    EXPECT_EQ(empty.topCellName(), "main");
    EXPECT_EQ(empty.findCell("main")->syncState, ShapeSyncState::PreviewOnly);
}

// The row id is held twice, in dbRowId and in the binding, and the two have to move together.
// Which of the states keep the row is settled by the table below.
TEST(DisplayDocumentOperations, ShapeStatesAndBindings) {
    DisplayDocument doc("top");
    ASSERT_TRUE(doc.addCell("top", ShapeSyncState::Synced));
    DisplayShapeId shape = boxShape(1, "top", 0, 0, 1, 1);
    shape.dbRowId = 40;
    shape.binding.rowId = 40;
    ASSERT_TRUE(doc.addShape(shape));

    struct Case {
        ShapeSyncState state;
        std::int64_t rowAfter;
    };
    // Dirty, Conflict and Persisting keep row 40, while PersistFailed and PreviewOnly drop it to
    // -1 in both places.
    const Case cases[] = {
        {ShapeSyncState::Dirty, 40},         {ShapeSyncState::Conflict, 40},    {ShapeSyncState::Persisting, 40},
        {ShapeSyncState::PersistFailed, -1}, {ShapeSyncState::PreviewOnly, -1},
    };
    for (const Case& c : cases) {
        // Binds row 40 again before each case, since an earlier case may have dropped it. This
        // also sets the state back to Synced, so each state change starts from the same point.
        ASSERT_TRUE(doc.bindShapeRow(1, 40));
        ASSERT_TRUE(doc.setShapeSyncState(1, c.state));
        EXPECT_EQ(doc.findShape(1)->syncState, c.state);
        EXPECT_EQ(doc.findShape(1)->dbRowId, c.rowAfter) << static_cast<int>(c.state);
        EXPECT_EQ(doc.findShape(1)->binding.rowId, c.rowAfter) << static_cast<int>(c.state);
    }
    EXPECT_FALSE(doc.setShapeSyncState(2, ShapeSyncState::Synced));

    // A negative row is refused. The state is still PreviewOnly from the last table entry, which
    // shows that the refused call did not mark the shape as Synced.
    EXPECT_FALSE(doc.bindShapeRow(1, -1));
    EXPECT_EQ(doc.findShape(1)->syncState, ShapeSyncState::PreviewOnly);
    EXPECT_FALSE(doc.bindShapeRow(2, 5));
    // Row 0 is an ordinary row, so tests for a bound shape have to compare with -1 or look for a
    // negative value, not for zero.
    ASSERT_TRUE(doc.bindShapeRow(1, 0));
    EXPECT_EQ(doc.findShape(1)->dbRowId, 0);
    EXPECT_EQ(doc.findShape(1)->binding.rowId, 0);
    EXPECT_EQ(doc.findShape(1)->syncState, ShapeSyncState::Synced);
}

// The two queries answer different questions and are not opposites: a cell can count as persisted
// while the document has unsynced items, and the other way round.
TEST(DisplayDocumentOperations, PersistedAndUnsyncedQueries) {
    auto build = [] {
        DisplayDocument doc("top");
        EXPECT_TRUE(doc.addCell("top", ShapeSyncState::Synced));
        EXPECT_TRUE(doc.addCell("leaf", ShapeSyncState::Synced));
        EXPECT_TRUE(doc.addShape(boxShape(1, "top", 0, 0, 1, 1)));
        EXPECT_TRUE(doc.addInstance(placement(1, "top", "leaf")));
        return doc;
    };
    DisplayDocument doc = build();
    EXPECT_TRUE(doc.isCellPersisted(""));
    EXPECT_FALSE(doc.hasUnsyncedItems());
    EXPECT_FALSE(doc.isCellPersisted("missing"));

    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*change)(DisplayDocument&);
        bool persisted, unsynced;
    };
    // A Dirty item still counts as persisted, whereas a PreviewOnly shape, a PersistFailed
    // placement or a Persisting target cell does not. The unsynced query reacts to placements and
    // cells but stays false in both rows that change only a shape. The moved placement goes into
    // its own parent, which is enough to make it and "top" Dirty.
    const Case cases[] = {
        {"dirty shape", [](DisplayDocument& d) { d.setShapeSyncState(1, ShapeSyncState::Dirty); }, true, false},
        {"preview shape", [](DisplayDocument& d) { d.setShapeSyncState(1, ShapeSyncState::PreviewOnly); }, false,
         false},
        {"moved placement", [](DisplayDocument& d) { d.moveInstance(1, "top"); }, true, true},
        {"failed placement",
         [](DisplayDocument& d) {
             // The state is written through an edited snapshot, because restoring takes it as
             // given and marks nothing else, so the row tests this one state alone.
             DisplayDocumentSnapshot s = d.snapshot();
             s.instances[0].syncState = ShapeSyncState::PersistFailed;
             d.restore(s);
         },
         false, true},
        {"preview target",
         [](DisplayDocument& d) {
             DisplayDocumentSnapshot s = d.snapshot();
             s.cells[0].syncState = ShapeSyncState::Persisting;  // "leaf" comes first
             d.restore(s);
         },
         false, true},
    };
    for (const Case& c : cases) {
        DisplayDocument changed = build();
        c.change(changed);
        EXPECT_EQ(changed.isCellPersisted("top"), c.persisted) << c.name;
        EXPECT_EQ(changed.hasUnsyncedItems(), c.unsynced) << c.name;
    }
}

TEST(DisplayDocumentOperations, MatchesKind) {
    struct Case {
        const char* source;
        ShapeSyncState state;
        int code;
        bool allowed;
    };
    // The answer depends on the code, the state and the source together. With source "db", code 7
    // takes a Dirty shape but not a PreviewOnly one, while code 8 takes a Synced shape but not a
    // Dirty one. Code 8 also refuses "cut_result" although it is Synced, and takes "sidecar". The
    // codes -1 and 10 match nothing here, even for a Synced shape.
    const Case cases[] = {
        {"db", ShapeSyncState::PreviewOnly, 0, true},    {"db", ShapeSyncState::PreviewOnly, 6, true},
        {"db", ShapeSyncState::PreviewOnly, 7, false},   {"db", ShapeSyncState::Dirty, 7, true},
        {"db", ShapeSyncState::Synced, 9, true},         {"db", ShapeSyncState::Conflict, 9, false},
        {"db", ShapeSyncState::Synced, 8, true},         {"db", ShapeSyncState::Dirty, 8, false},
        {"cut_result", ShapeSyncState::Synced, 7, true}, {"cut_result", ShapeSyncState::Synced, 8, false},
        {"sidecar", ShapeSyncState::Synced, 8, true},    {"db", ShapeSyncState::Synced, 10, false},
        {"db", ShapeSyncState::Synced, -1, false},
    };
    for (const Case& c : cases) {
        DisplayShapeId shape;
        shape.source = c.source;
        shape.syncState = c.state;
        EXPECT_EQ(DisplayDocument::matchesKind(shape, c.code), c.allowed)
            << c.source << " state " << static_cast<int>(c.state) << " code " << c.code;
    }
}

// Separates the explicit list, which comes from a snapshot, from the tops derived out of the
// placements. The count, the check for several tops and the selection look at the explicit list
// only, so without one they report 0 or false although topCells still returns names.
TEST(DisplayDocumentOperations, TopCellListAndActiveCell) {
    DisplayDocument doc("top");
    for (const char* name : {"top", "b", "a", "c"}) ASSERT_TRUE(doc.addCell(name, ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addInstance(placement(1, "top", "c")));
    // A derived top is a cell that no placement targets. Here "c" is placed in "top" and so drops
    // out, which leaves three.
    EXPECT_EQ(doc.topCells(), (std::vector<std::string>{"a", "b", "top"})) << "derived, in name order";
    EXPECT_EQ(doc.topCellCount(), 0u);
    EXPECT_FALSE(doc.hasSeveralTopCells());
    EXPECT_FALSE(doc.selectTopCell("a")) << "no explicit list";

    EXPECT_FALSE(doc.setActiveCell("missing"));
    ASSERT_TRUE(doc.setActiveCell("c"));
    EXPECT_EQ(doc.activeCellName(), "c");

    DisplayDocumentSnapshot snap = doc.snapshot();
    snap.hasTopCellList = true;
    // Restoring does not check these entries: the empty one is kept, and so is "c", although it is
    // placed inside another cell.
    snap.topCells = {"b", "", "c"};  // stored as given
    ASSERT_TRUE(doc.restore(snap));
    EXPECT_EQ(doc.topCells(), snap.topCells);
    EXPECT_EQ(doc.topCellCount(), 3u);
    EXPECT_TRUE(doc.hasSeveralTopCells());
    // Cell "a" exists and is even a derived top, but it is not in the explicit list, and the list
    // decides.
    EXPECT_FALSE(doc.selectTopCell("a"));
    ASSERT_TRUE(doc.selectTopCell("b"));
    EXPECT_EQ(doc.topCellName(), "b");
    EXPECT_EQ(doc.activeCellName(), "c") << "the active cell stays";
    // The empty entry is never matched: the name is normalised before the
    // compare, the entries are not.
    EXPECT_FALSE(doc.selectTopCell(""));
    ASSERT_TRUE(doc.selectTopCell("c"));
    EXPECT_EQ(doc.topCellName(), "c");
    // The top name follows the rename because "c" was the selected top. The list still says "c"
    // afterwards, so its entries may name cells that are gone.
    ASSERT_TRUE(doc.renameCell("c", "main"));
    EXPECT_EQ(doc.topCellName(), "main");
    EXPECT_EQ(doc.topCells(), snap.topCells) << "renames leave the list";

    // The flag for having a list stays true here; it is the empty content that leads back to the
    // derived tops "a", "b" and "top". The count reads the explicit list and is therefore 0.
    snap.topCells.clear();
    ASSERT_TRUE(doc.restore(snap));
    EXPECT_EQ(doc.topCells().size(), 3u) << "an empty list falls back to the derived tops";
    EXPECT_EQ(doc.topCellCount(), 0u);
}

// Candidates are compared by hierarchy depth, then by expanded instance count, then by shape
// count; on a full tie the earlier candidate stays. An empty candidate list means the derived
// tops.
TEST(DisplayDocumentOperations, ChooseTopCell) {
    struct Placement {
        const char* parent;
        const char* target;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> cells;  // name, shape count
        std::vector<Placement> placements;
        std::vector<std::string> candidates;
        bool chosen;
        const char* top;
    };
    // In the tie on depth, both "p" and "q" are one level deep; "q" wins with two instances
    // against one, although "p" has 9 shapes and "q" none. In the last row each cell is the target
    // of the other, so there is no derived top to choose. A failed choice keeps "start", the name
    // given at construction, even though no cell of that name exists.
    const Case cases[] = {
        {"more shapes wins", {{"x", 3}, {"y", 5}}, {}, {"x", "y"}, true, "y"},
        {"ties keep the first", {{"x", 5}, {"y", 5}}, {}, {"y", "x"}, true, "y"},
        {"depth beats shapes", {{"big", 1000}, {"parent", 0}, {"leaf", 0}}, {{"parent", "leaf"}}, {"big", "parent"},
         true, "parent"},
        {"instances break a depth tie",
         {{"p", 9}, {"q", 0}, {"l1", 0}, {"l2", 0}},
         {{"p", "l1"}, {"q", "l1"}, {"q", "l2"}},
         {"p", "q"},
         true,
         "q"},
        {"derived tops in name order",
         {{"b", 5}, {"a", 5}, {"child", 50}},
         {{"b", "child"}, {"a", "child"}},
         {},
         true,
         "a"},
        {"unknown candidates are skipped", {{"x", 0}}, {}, {"nope", "x"}, true, "x"},
        {"empty name is top", {{"top", 0}, {"x", 7}}, {}, {""}, true, "top"},
        {"no candidate exists", {{"x", 1}}, {}, {"nope"}, false, "start"},
        {"every cell is targeted", {{"x", 1}, {"y", 1}}, {{"x", "y"}, {"y", "x"}}, {}, false, "start"},
    };
    for (const Case& c : cases) {
        DisplayDocument doc("start");
        // Runs on across the cells of a case, because shape ids must be unique in the whole
        // document.
        std::uint64_t nextShape = 1;
        for (const auto& [name, shapes] : c.cells) {
            ASSERT_TRUE(doc.addCell(name, ShapeSyncState::Synced)) << c.name;
            for (int i = 0; i < shapes; ++i) ASSERT_TRUE(doc.addShape(boxShape(nextShape++, name, 0, 0, 1, 1)));
        }
        std::uint64_t nextInstance = 1;
        for (const Placement& p : c.placements) ASSERT_TRUE(doc.addInstance(placement(nextInstance++, p.parent, p.target)));
        EXPECT_EQ(doc.chooseTopCell(c.candidates), c.chosen) << c.name;
        EXPECT_EQ(doc.topCellName(), c.top) << c.name;
        // A successful choice sets the active cell as well as the top cell, unlike selectTopCell,
        // which leaves the active one alone.
        EXPECT_EQ(doc.activeCellName(), c.top) << c.name;
    }
}

// Counts are for the tree as it would look fully expanded, so a cell reached twice counts twice.
// The second argument names cells treated as already on the path from the root.
TEST(DisplayDocumentOperations, HierarchyStatisticsCountTheExpandedTree) {
    DisplayDocument doc("top");
    for (const char* name : {"top", "mid", "leaf", "self", "loopA", "loopB"}) {
        ASSERT_TRUE(doc.addCell(name, ShapeSyncState::Synced));
    }
    ASSERT_TRUE(doc.addShape(boxShape(1, "leaf", 0, 0, 1, 1)));
    ASSERT_TRUE(doc.addShape(boxShape(2, "mid", 0, 0, 1, 1)));
    ASSERT_TRUE(doc.addInstance(placement(1, "top", "mid")));
    ASSERT_TRUE(doc.addInstance(placement(2, "top", "mid")));
    ASSERT_TRUE(doc.addInstance(placement(3, "mid", "leaf")));
    ASSERT_TRUE(doc.addInstance(placement(4, "self", "self")));
    ASSERT_TRUE(doc.addInstance(placement(5, "loopA", "loopB")));
    ASSERT_TRUE(doc.addInstance(placement(6, "loopB", "loopA")));
    ASSERT_TRUE(doc.addInstance(placement(7, "loopB", "leaf")));

    struct Case {
        const char* cell;
        std::set<std::string> path;
        CellHierarchyStatistics expected;
    };
    // The expected values are depth, instances and shapes, in that order. For "loopA" the
    // instances are the placement of "loopB", its placement back into "loopA" and the one of
    // "leaf": 3 in total, with depth 2 and the one shape of "leaf". With "mid" already on the
    // path, the two placements in "top" are still counted but not entered, giving {0, 2, 0}. A
    // start cell that is itself on the path yields zeros.
    const Case cases[] = {
        {"leaf", {}, {0, 0, 1}},
        {"top", {}, {2, 4, 4}},  // mid reached twice: 2 + 2x1 instances, 2x(1 + 1) shapes
        {"", {}, {2, 4, 4}},
        {"self", {}, {0, 1, 0}},  // the closing placement counts once, adds no depth
        {"loopA", {}, {2, 3, 1}},
        {"top", {"mid"}, {0, 2, 0}},
        {"top", {"top"}, {0, 0, 0}},
        {"missing", {}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(doc.hierarchyStatistics(c.cell, c.path), c.expected) << c.cell;
    }
}

// Forty levels, each placing the next one twice: 2^40 expanded placements.
// Walking them one by one would never end; the counts are still exact.
TEST(DisplayDocumentOperations, SharedSubCellsDoNotMultiplyTheWork) {
    DisplayDocument doc("L0");
    constexpr int kLevels = 40;
    // The bound is inclusive: 40 levels of placements need 41 cells, L0 to L40, the last of which
    // holds the only shape.
    for (int i = 0; i <= kLevels; ++i) ASSERT_TRUE(doc.addCell("L" + std::to_string(i), ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addShape(boxShape(1, "L" + std::to_string(kLevels), 0, 0, 1, 1)));
    std::uint64_t id = 1;
    for (int i = 0; i < kLevels; ++i) {
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(doc.addInstance(placement(id++, "L" + std::to_string(i), "L" + std::to_string(i + 1))));
        }
    }
    // A cycle hanging off the top keeps part of the walk on the literal path.
    ASSERT_TRUE(doc.addCell("ring", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addCell("ring2", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addInstance(placement(id++, "L0", "ring")));
    ASSERT_TRUE(doc.addInstance(placement(id++, "ring", "L1")));
    ASSERT_TRUE(doc.addInstance(placement(id++, "ring", "ring2")));
    ASSERT_TRUE(doc.addInstance(placement(id++, "ring2", "ring")));

    // The 64-bit one is needed because a shift by 40 does not fit a 32-bit int. L1 has 39 levels
    // of doubling below it, so the sum is 2^40 - 2, and L40 with its shape is reached 2^39 times.
    const std::uint64_t expandedL1 = (std::uint64_t{1} << kLevels) - 2;  // 2 + 4 + ... + 2^39
    const std::uint64_t shapesL1 = std::uint64_t{1} << (kLevels - 1);
    const CellHierarchyStatistics stats = doc.hierarchyStatistics("L0", {});
    // The longest way goes through the ring: one step to ring, one to L1 and 39 more down to L40,
    // which is 41. The direct way from L0 to L40 has only 40.
    EXPECT_EQ(stats.depth, kLevels + 1);  // L0 -> ring -> L1 -> ... -> L40
    // L0: two placements of L1 and one of ring; ring: one of L1 and one of
    // ring2, whose placement back into ring is counted but not entered.
    EXPECT_EQ(stats.instanceCount, 3 + 2 * expandedL1 + 3 + expandedL1);
    // L1 is entered three times, twice from L0 and once through ring, and the ring cells hold no
    // shapes of their own.
    EXPECT_EQ(stats.shapeCount, 3 * shapesL1);
    // With no candidates given, L0 is the only cell that nothing places. The choice must finish as
    // quickly as the counts above, since it has to weigh the same tree.
    ASSERT_TRUE(doc.chooseTopCell({}));
    EXPECT_EQ(doc.topCellName(), "L0");
}

namespace {

// The walk as written: the path set travels by value down every placement.
CellHierarchyStatistics literalStatistics(const DisplayDocument& doc, const std::string& name,
                                          std::set<std::string> path) {
    const auto cell = doc.findCell(name);
    if (!cell || path.count(cell->name) != 0) return {};
    // Uses the stored name and not the argument, so the empty name and "top" are seen as the same
    // cell on the path.
    path.insert(cell->name);
    CellHierarchyStatistics stats;
    stats.shapeCount = cell->shapeIds.size();
    for (std::uint64_t id : cell->instanceIds) {
        const auto instance = doc.findInstance(id);
        if (!instance) continue;
        // Counted before the path is checked, so a placement that closes a cycle adds one instance
        // but no depth and no shapes.
        ++stats.instanceCount;
        if (path.count(instance->targetCellName) != 0) continue;
        const CellHierarchyStatistics child = literalStatistics(doc, instance->targetCellName, path);
        // The depth is that of the deepest child plus one for the step into it; a cell whose
        // placements are all on the path stays at 0. The two counts below are summed over the
        // children instead.
        stats.depth = std::max(stats.depth, child.depth + 1);
        stats.instanceCount += child.instanceCount;
        stats.shapeCount += child.shapeCount;
    }
    return stats;
}

}  // namespace

TEST(DisplayDocumentOperations, HierarchyStatisticsAgreeWithTheLiteralWalk) {
    // The fixed seed makes each run build the same 300 documents, so a failure can be repeated
    // from the round number and cell name in its message.
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
        DisplayDocument doc("c0");
        // Between 1 and 7 cells, each with at most two placements, keeps the literal walk short
        // while still giving shared sub-cells, self placements and longer cycles.
        const int cells = 1 + static_cast<int>(random() % 7);
        // The cells are added in a pass of their own because a placement may target a cell with a
        // higher number, which would be refused if it did not exist yet.
        for (int i = 0; i < cells; ++i) ASSERT_TRUE(doc.addCell("c" + std::to_string(i), ShapeSyncState::Synced));
        std::uint64_t shapeId = 1;
        std::uint64_t instanceId = 1;
        for (int i = 0; i < cells; ++i) {
            const std::string name = "c" + std::to_string(i);
            for (unsigned k = random() % 3; k > 0; --k) ASSERT_TRUE(doc.addShape(boxShape(shapeId++, name, 0, 0, 1, 1)));
            for (unsigned k = random() % 3; k > 0; --k) {
                // The target can be any cell, the parent included, and this is how cycles come
                // about.
                const std::string target = "c" + std::to_string(random() % cells);
                ASSERT_TRUE(doc.addInstance(placement(instanceId++, name, target)));
            }
        }
        for (int i = 0; i < cells; ++i) {
            const std::string name = "c" + std::to_string(i);
            std::set<std::string> blocked;
            // In about a third of the queries one cell is blocked from the start. It may be the
            // queried cell itself, where both walks have to return zeros.
            if (random() % 3 == 0) blocked.insert("c" + std::to_string(random() % cells));
            EXPECT_EQ(doc.hierarchyStatistics(name, blocked), literalStatistics(doc, name, blocked))
                << "round " << round << " cell " << name;
        }
    }
}
