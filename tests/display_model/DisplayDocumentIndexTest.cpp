/*
 * Checks how DisplayDocument indexes shapes by position and how that index behaves when documents
 * are copied. Shape boxes are filed into grid buckets of 10,000,000 units a side, boxes that would
 * need too many buckets go to a separate large-shape list, and point queries draw on both. The
 * later tests take a document through snapshot and restore, a queued Qt signal, and a bulk load
 * followed by one index rebuild, then compare the result with the source document. Order matters
 * in these comparisons: a rebuild lists ids in ascending order, while adding shapes one by one
 * lists them in order of insertion.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaType>
#include <QThread>
#include <QTimer>

#include <limits>
#include <random>
#include <set>

#include "DocumentCarrier.h"
#include "DocumentFixtures.h"
#include "display_model/DisplayDocument.h"

using tvtest::boxShape;
using tvtest::placement;

namespace {

using Buckets = std::set<DisplayDocument::BucketKey>;

// Collects the keys of the buckets that list the given id by walking the whole grid. The result is
// a set, so its size counts distinct buckets, and an id listed twice within one bucket would still
// count once.
Buckets bucketsOf(const DisplayDocument& doc, std::uint64_t id) {
    Buckets out;
    for (const auto& [key, ids] : doc.spatialGrid()) {
        for (std::uint64_t entry : ids) {
            if (entry == id) out.insert(key);
        }
    }
    return out;
}

// Reduces a point query to its display ids and keeps the order shapesNearPoint returned, so
// comparing with a literal list checks the order of the answer as well as its content.
std::vector<std::uint64_t> idsNear(const DisplayDocument& doc, std::int64_t x, std::int64_t y) {
    std::vector<std::uint64_t> ids;
    for (const DisplayShapeId& shape : doc.shapesNearPoint(x, y)) ids.push_back(shape.displayId);
    return ids;
}

}  // namespace

// Division in C++ truncates towards zero, which would put -1 and 1 into the same bucket 0.
// Rounding down keeps buckets equally wide on both sides of the origin: -1 and -10,000,000 fall
// into bucket -1, and -10,000,001 starts bucket -2.
TEST(DisplayDocumentIndex, BucketsAreFloorQuotients) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The two extremes show that rounding holds at the ends of the 64-bit range. The lowest value
    // divided by 10,000,000 is about -922,337,203,685.5, which rounds down to ...686, while the
    // highest rounds down to ...685.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0},          {9'999'999, 0},   {10'000'000, 1},          {-1, -1},
        {-10'000'000, -1}, {-10'000'001, -2}, {kMax, 922'337'203'685}, {kMin, -922'337'203'686},
    };
    for (const auto& [v, bucket] : cases) EXPECT_EQ(DisplayDocument::bucketOf(v), bucket) << v;
}

// A box is entered in each bucket it touches, edges included, as long as the product of columns
// and rows is at most 4096. Beyond that its id goes to largeShapes() and the grid gets no entry
// for it. A box whose minimum exceeds its maximum on either axis goes to neither place.
TEST(DisplayDocumentIndex, GridCellsAndTheLargeShapeList) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t minX, minY, maxX, maxY;
        std::size_t buckets;  // entries in the grid
        bool large;
        Buckets exact;  // checked when not empty
    };
    // The cases sit on both sides of the limit: a maxX of 40,959,999,999 ends in bucket 4095,
    // giving 4096 columns and a grid entry, while 40,969,999,999 ends in bucket 4096 and makes the
    // shape large. 65 x 64 is 4160, so the limit applies to the product and not to one axis. The
    // whole plane spans about 1.8 million million buckets per axis, and the product of two such
    // counts no longer fits in 64 bits.
    const Case cases[] = {
        {"one bucket", 0, 0, 9'999'999, 9'999'999, 1, false, {{0, 0}}},
        {"around the origin", -1, -1, 0, 0, 4, false, {{-1, -1}, {-1, 0}, {0, -1}, {0, 0}}},
        {"on an edge", 0, 0, 10'000'000, 0, 2, false, {{0, 0}, {1, 0}}},
        {"64 x 1", 0, 0, 639'999'999, 10, 64, false, {}},
        {"4096 x 1", 0, 0, 40'959'999'999, 0, 4096, false, {}},
        {"64 x 64", 0, 0, 639'999'999, 639'999'999, 4096, false, {}},
        {"4097 x 1", 0, 0, 40'969'999'999, 0, 0, true, {}},
        {"65 x 64", 0, 0, 649'999'999, 639'999'999, 0, true, {}},
        {"1 x 4097", 5, 0, 5, 40'969'999'999, 0, true, {}},
        {"whole plane", kMin, kMin, kMax, kMax, 0, true, {}},
        {"empty box", 1, 1, 0, 0, 0, false, {}},
        {"empty in y only", 0, 5, 10, 4, 0, false, {}},
    };
    for (const Case& c : cases) {
        // A fresh document per case lets id 3 be used again and keeps entries of earlier cases out
        // of the counts.
        DisplayDocument doc("top");
        ASSERT_TRUE(doc.addCell("top", ShapeSyncState::Synced));
        ASSERT_TRUE(doc.addShape(boxShape(3, "top", c.minX, c.minY, c.maxX, c.maxY))) << c.name;
        const Buckets found = bucketsOf(doc, 3);
        EXPECT_EQ(found.size(), c.buckets) << c.name;
        if (!c.exact.empty()) {
            EXPECT_EQ(found, c.exact) << c.name;
        }
        // Compared for small and empty boxes too, so a shape that was filed in the grid and also
        // in the large list would fail here.
        EXPECT_EQ(doc.largeShapes(), c.large ? std::vector<std::uint64_t>{3} : std::vector<std::uint64_t>{}) << c.name;
    }
}

// The buckets only narrow down the candidates; the answer depends on the exact box, edges
// included. Grid shapes and large shapes come back as one list in ascending id order, although
// they are added here as 5, 2, 9, 7.
TEST(DisplayDocumentIndex, PointQueries) {
    DisplayDocument doc("top");
    ASSERT_TRUE(doc.addCell("top", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addShape(boxShape(5, "top", 0, 0, 10'000'000, 0)));
    ASSERT_TRUE(doc.addShape(boxShape(2, "top", -50, -50, 50, 50)));
    ASSERT_TRUE(doc.addShape(boxShape(9, "top", 0, 0, 100'000'000'000, 100'000'000'000)));  // large
    ASSERT_TRUE(doc.addShape(boxShape(7, "top", 1, 1, 0, 0)));                             // empty box

    struct Case {
        std::int64_t x, y;
        std::vector<std::uint64_t> ids;
    };
    // At (10,000,001, 0) the bucket (1, 0) does list shape 5, but its box ends at 10,000,000, so
    // only the large shape 9 remains. (5,000,000, 1) fails the same way in y, because shape 5 has
    // no height. Shape 7 is missing even at its own corner (1, 1), since an empty box contains no
    // point.
    const Case cases[] = {
        {0, 0, {2, 5, 9}},
        {10'000'000, 0, {5, 9}},
        {10'000'001, 0, {9}},
        {-50, 50, {2}},
        {-51, 0, {}},
        {5'000'000, 1, {9}},
        {100'000'000'000, 100'000'000'000, {9}},
        {1, 1, {2, 9}},
    };
    for (const Case& c : cases) EXPECT_EQ(idsNear(doc, c.x, c.y), c.ids) << c.x << "," << c.y;
}

// Records are added out of order on purpose: the snapshot must sort cells by name and shapes and
// instances by id, whatever the order of insertion.
TEST(DisplayDocumentIndex, SnapshotCarriesEveryRecordInOrder) {
    DisplayDocument doc("b");
    ASSERT_TRUE(doc.addCell("b", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addCell("a", ShapeSyncState::Dirty));
    ASSERT_TRUE(doc.addShape(boxShape(9, "b", 0, 0, 1, 1)));
    ASSERT_TRUE(doc.addShape(boxShape(3, "a", 0, 0, 1, 1)));
    ASSERT_TRUE(doc.addInstance(placement(8, "b", "a")));
    ASSERT_TRUE(doc.addInstance(placement(2, "b", "a")));
    DisplayShapeGeometry geometry;
    geometry.displayId = 9;
    ASSERT_TRUE(doc.setShapeGeometry(geometry));
    ASSERT_TRUE(doc.setEditState(DocumentEditState::Conflict));
    ASSERT_TRUE(doc.setActiveCell("a"));

    const DisplayDocumentSnapshot snap = doc.snapshot();
    EXPECT_EQ(snap.topCellName, "b");
    EXPECT_EQ(snap.activeCellName, "a");
    EXPECT_EQ(snap.editState, DocumentEditState::Conflict);
    ASSERT_EQ(snap.cells.size(), 2u);
    EXPECT_EQ(snap.cells[0].name, "a");
    ASSERT_EQ(snap.shapes.size(), 2u);
    EXPECT_EQ(snap.shapes[0].displayId, 3u);
    ASSERT_EQ(snap.instances.size(), 2u);
    EXPECT_EQ(snap.instances[0].id, 2u);
    EXPECT_EQ(snap.geometries.size(), 1u);
    // One above the highest instance id in use, which is 8, and not one above the last one added,
    // which is 2.
    EXPECT_EQ(snap.nextInstanceId, 9u);
    EXPECT_EQ(snap.cells[1].instanceIds, (std::vector<std::uint64_t>{8, 2})) << "list order is kept";

    DisplayDocument restored("fresh");
    // The target starts with another top cell name and no cells, so whatever matches afterwards
    // came from the snapshot.
    ASSERT_TRUE(restored.restore(snap));
    EXPECT_EQ(restored.snapshot(), snap);
    // The grid is rebuilt in display-id order, not in the order of insertion.
    EXPECT_EQ(doc.spatialGrid().at({0, 0}), (std::vector<std::uint64_t>{9, 3}));
    EXPECT_EQ(restored.spatialGrid().at({0, 0}), (std::vector<std::uint64_t>{3, 9}));
    // The two documents list the bucket's ids in different orders, yet the queries agree, because
    // the answer is sorted by id.
    EXPECT_EQ(idsNear(restored, 1, 1), idsNear(doc, 1, 1));
}

namespace {

// Builds the smallest document that has a cell, shape, geometry and instance to break. The edits
// in the table below rely on its positions: cells[0] is leaf and lists shape 2, cells[1] is top
// and lists shape 1 and instance 4, shapes[0] is shape 1, and the only geometry belongs to shape
// 2. EXPECT is used because ASSERT can only be used in functions that return void.
DisplayDocumentSnapshot validSnapshot() {
    DisplayDocument doc("top");
    EXPECT_TRUE(doc.addCell("top", ShapeSyncState::Synced));
    EXPECT_TRUE(doc.addCell("leaf", ShapeSyncState::Synced));
    EXPECT_TRUE(doc.addShape(boxShape(1, "top", 0, 0, 5, 5)));
    EXPECT_TRUE(doc.addShape(boxShape(2, "leaf", 0, 0, 5, 5)));
    EXPECT_TRUE(doc.addInstance(placement(4, "top", "leaf")));
    DisplayShapeGeometry geometry;
    geometry.displayId = 2;
    EXPECT_TRUE(doc.setShapeGeometry(geometry));
    return doc.snapshot();  // cells: leaf, top
}

}  // namespace

// Restoring is all or nothing. Cell lists and records must agree in both directions: a listed id
// needs its record, and a record needs to be listed by exactly the cell it names. A refused
// snapshot leaves the target document as it was, index included.
TEST(DisplayDocumentIndex, RestoreRefusesEveryInconsistency) {
    using Edit = void (*)(DisplayDocumentSnapshot&);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        Edit edit;
        bool accepted;
    };
    const Case cases[] = {
        {"unchanged", [](DisplayDocumentSnapshot&) {}, true},
        {"empty cell names normalise to top",
         [](DisplayDocumentSnapshot& s) {
             // An empty cell name stands for the top cell, so these three edits describe the same
             // document. The same rule makes the later case that empties cells[0].name a refusal,
             // since leaf would then become a second top.
             s.cells[1].name = "";
             s.shapes[0].cellName = "";
             s.instances[0].parentCellName = "";
         },
         true},
        {"1 empty top name", [](DisplayDocumentSnapshot& s) { s.topCellName = ""; }, false},
        {"1 empty active name", [](DisplayDocumentSnapshot& s) { s.activeCellName = ""; }, false},
        {"2 two cells normalise alike", [](DisplayDocumentSnapshot& s) { s.cells[0].name = ""; }, false},
        {"3 top cell missing", [](DisplayDocumentSnapshot& s) { s.topCellName = "gone"; }, false},
        {"3 active cell missing", [](DisplayDocumentSnapshot& s) { s.activeCellName = "gone"; }, false},
        {"4 shape id 0 listed", [](DisplayDocumentSnapshot& s) { s.cells[0].shapeIds.push_back(0); }, false},
        {"4 shape listed twice", [](DisplayDocumentSnapshot& s) { s.cells[1].shapeIds.push_back(2); }, false},
        {"5 shape id 0",
         [](DisplayDocumentSnapshot& s) {
             // A copy is appended instead of changing shapes[0], so shape 1 keeps its record and
             // the id 0 is the only thing wrong.
             s.shapes.push_back(s.shapes[0]);
             s.shapes.back().displayId = 0;
         },
         false},
        {"5 shape twice", [](DisplayDocumentSnapshot& s) { s.shapes.push_back(s.shapes[0]); }, false},
        {"5 shape of a missing cell", [](DisplayDocumentSnapshot& s) { s.shapes[0].cellName = "gone"; }, false},
        {"5 shape no cell lists",
         [](DisplayDocumentSnapshot& s) {
             // The copy names top as its cell, but top lists only shape 1, so shape 77 is a record
             // without a listing.
             s.shapes.push_back(s.shapes[0]);
             s.shapes.back().displayId = 77;
         },
         false},
        {"5 shape listed by another cell", [](DisplayDocumentSnapshot& s) { s.shapes[0].cellName = "leaf"; }, false},
        {"6 listed id without shape", [](DisplayDocumentSnapshot& s) { s.cells[0].shapeIds.push_back(55); }, false},
        {"7 geometry id 0", [](DisplayDocumentSnapshot& s) { s.geometries[0].displayId = 0; }, false},
        {"7 geometry twice", [](DisplayDocumentSnapshot& s) { s.geometries.push_back(s.geometries[0]); }, false},
        {"7 geometry of no shape", [](DisplayDocumentSnapshot& s) { s.geometries[0].displayId = 55; }, false},
        {"8 instance id 0 listed", [](DisplayDocumentSnapshot& s) { s.cells[0].instanceIds.push_back(0); }, false},
        {"8 instance listed twice", [](DisplayDocumentSnapshot& s) { s.cells[0].instanceIds.push_back(4); }, false},
        {"9 instance id 0", [](DisplayDocumentSnapshot& s) { s.instances[0].id = 0; }, false},
        {"9 instance twice", [](DisplayDocumentSnapshot& s) { s.instances.push_back(s.instances[0]); }, false},
        {"9 missing target", [](DisplayDocumentSnapshot& s) { s.instances[0].targetCellName = "gone"; }, false},
        {"9 missing parent", [](DisplayDocumentSnapshot& s) { s.instances[0].parentCellName = "gone"; }, false},
        {"9 instance no cell lists", [](DisplayDocumentSnapshot& s) { s.cells[1].instanceIds.clear(); }, false},
        {"9 parent other than the lister", [](DisplayDocumentSnapshot& s) { s.instances[0].parentCellName = "leaf"; },
         false},
        {"10 listed id without instance", [](DisplayDocumentSnapshot& s) { s.cells[1].instanceIds.push_back(6); },
         false},
    };
    for (const Case& c : cases) {
        DisplayDocumentSnapshot snap = validSnapshot();
        c.edit(snap);

        // The target already holds content, so a restore that failed halfway would show up as a
        // change to it.
        DisplayDocument working("working");
        ASSERT_TRUE(working.addCell("working", ShapeSyncState::Dirty));
        ASSERT_TRUE(working.addShape(boxShape(42, "working", -9, -9, 9, 9)));
        const DisplayDocumentSnapshot before = working.snapshot();
        // The grid is kept separately because a snapshot does not reflect it: two documents can
        // have equal snapshots while their buckets list ids in different orders.
        const auto gridBefore = working.spatialGrid();

        EXPECT_EQ(working.restore(snap), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(working.topCellName(), "top") << c.name;
            EXPECT_EQ(working.shapeCount(), 2u) << c.name;
            // Shape 42 of the old content also covers (1, 1), so it would appear here if the old
            // index survived. Shapes 1 and 2 belong to different cells, which a point query does
            // not separate.
            EXPECT_EQ(idsNear(working, 1, 1), (std::vector<std::uint64_t>{1, 2})) << c.name;
            // Looking up the empty name yields the top cell, here with its own shape only.
            EXPECT_EQ(working.findCell("")->shapeIds, std::vector<std::uint64_t>{1}) << c.name;
        } else {
            EXPECT_EQ(working.snapshot(), before) << c.name;
            EXPECT_EQ(working.spatialGrid(), gridBefore) << c.name;
        }
    }
}

// The generator has a fixed seed, so a failure repeats with the same shapes and probes.
TEST(DisplayDocumentIndex, LargeDocumentSurvivesSnapshotAndRestore) {
    constexpr std::uint64_t kShapes = 100'000;
    std::mt19937_64 random(7);
    DisplayDocument doc("top");
    ASSERT_TRUE(doc.addCell("top", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addCell("sub", ShapeSyncState::PreviewOnly));
    std::uint64_t id = 0;
    ASSERT_TRUE(doc.createInstance("top", "sub", {}, ShapeSyncState::Synced, id));
    for (std::uint64_t i = 1; i <= kShapes; ++i) {
        // Mostly small boxes over ±5 mm, some wide ones, a few empty.
        const std::int64_t x = static_cast<std::int64_t>(random() % 10'000'000'000) - 5'000'000'000;
        // The cast comes before the subtraction because the generator's values are unsigned and
        // would wrap around instead of going negative.
        const std::int64_t y = static_cast<std::int64_t>(random() % 10'000'000'000) - 5'000'000'000;
        std::int64_t w = static_cast<std::int64_t>(random() % 30'000'000);
        // A width of 60,000,000,000 spans at least 6000 buckets, above the limit of 4096, so these
        // 100 shapes land in the large list.
        if (i % 1000 == 0) w = 60'000'000'000;
        const std::int64_t h = static_cast<std::int64_t>(random() % 30'000'000);
        // Ids rise with insertion but leave gaps. The rise is needed for the grid comparison
        // below, since restore rebuilds the buckets in id order.
        DisplayShapeId shape = boxShape(i * 3, i % 2 == 0 ? "top" : "sub", x, y, x + w, y + h);
        // Swapping the two x values turns the box into an empty one. No multiple of 997 up to
        // 100,000 is also a multiple of 1000, so the wide shapes stay wide.
        if (i % 997 == 0) std::swap(shape.minX, shape.maxX);
        ASSERT_TRUE(doc.addShape(shape));
        if (i % 5 == 0) {
            DisplayShapeGeometry geometry;
            geometry.displayId = i * 3;
            ASSERT_TRUE(doc.setShapeGeometry(geometry));
        }
    }
    ASSERT_FALSE(doc.largeShapes().empty());

    const DisplayDocumentSnapshot snap = doc.snapshot();
    DisplayDocument restored("top");
    ASSERT_TRUE(restored.restore(snap));
    EXPECT_EQ(restored.shapeCount(), kShapes);
    EXPECT_EQ(restored.spatialGrid(), doc.spatialGrid());
    EXPECT_EQ(restored.largeShapes(), doc.largeShapes());
    EXPECT_EQ(restored.snapshot(), snap);

    // Probe at shape corners (edges count) and at random points.
    std::size_t hits = 0;
    for (int probe = 0; probe < 20'000; ++probe) {
        std::int64_t x = static_cast<std::int64_t>(random() % 10'000'000'000) - 5'000'000'000;
        std::int64_t y = static_cast<std::int64_t>(random() % 10'000'000'000) - 5'000'000'000;
        if (probe % 2 == 0) {
            const DisplayShapeId& shape = snap.shapes[random() % snap.shapes.size()];
            // Probes divisible by four take the minimum corner and the other even ones the maximum
            // corner, so both ends of the inclusive range are tested.
            x = probe % 4 == 0 ? shape.minX : shape.maxX;
            y = probe % 4 == 0 ? shape.minY : shape.maxY;
        }
        const std::vector<DisplayShapeId> expected = doc.shapesNearPoint(x, y);
        ASSERT_EQ(restored.shapesNearPoint(x, y), expected) << x << "," << y;
        hits += expected.size();
    }
    // Two indexes that both answered nothing would agree on each probe. Half of the 20,000 probes
    // sit on a shape's corner, so a working index finds well over this many.
    EXPECT_GT(hits, 10'000u);
}

// A queued connection stores a copy of the argument for later delivery, which requires
// DisplayDocument to be known to Qt's meta-type system, and the copy has to bring its index along.
TEST(DisplayDocumentIndex, TravelsThroughAQueuedSignal) {
    EXPECT_TRUE(QMetaType::fromName("DisplayDocument").isValid());
    EXPECT_EQ(QMetaType::fromName("DisplayDocument"), QMetaType::fromType<DisplayDocument>());

    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    // An event loop needs an application object. QCoreApplication keeps references to argc and
    // argv, so both are declared before it and outlive it.
    QCoreApplication app(argc, argv);

    DisplayDocument doc("chip");
    ASSERT_TRUE(doc.addCell("chip", ShapeSyncState::Synced));
    ASSERT_TRUE(doc.addShape(boxShape(1, "chip", 0, 0, 20'000'000, 20'000'000)));
    DisplayShapeGeometry geometry;
    geometry.displayId = 1;
    geometry.wkt = "POLYGON((0 0,1 0,1 1,0 0))";
    ASSERT_TRUE(doc.setShapeGeometry(geometry));

    // Emitted on a worker thread, received on this one.
    tvtest::DocumentCarrier sender;
    QObject receiver;
    std::optional<DisplayDocument> received;
    QEventLoop loop;
    // The receiver lives on this thread, so the lambda runs here inside loop.exec() and `received`
    // needs no lock. An emission that happens before exec() starts is not lost either, as it waits
    // in the event queue.
    QObject::connect(
        &sender, &tvtest::DocumentCarrier::documentReady, &receiver,
        [&](const DisplayDocument& d) {
            received = d;
            loop.quit();
        },
        Qt::QueuedConnection);
    // The worker takes its own copy of the document but only a reference to the sender, which
    // therefore has to outlive the thread; the wait() below ensures that.
    QThread* worker = QThread::create([&sender, doc] { emit sender.documentReady(doc); });
    worker->start();
    // Ends the loop after ten seconds if the signal does not arrive, so the test fails at
    // has_value() instead of hanging.
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    // A QThread must not be destroyed while it is still running, so the wait has to come before
    // the delete.
    worker->wait();
    delete worker;

    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->snapshot(), doc.snapshot());
    EXPECT_EQ(received->spatialGrid(), doc.spatialGrid());
    // The box touches three buckets per axis, and this point lies in the middle one, (1, 1), so
    // the answer comes from the copied index.
    EXPECT_EQ(received->shapesNearPoint(15'000'000, 15'000'000).size(), 1u);
}

// Shapes added unindexed in ascending id order and then indexed at once give
// the grid, the large-shape list and the answers that adding them one by one
// gives; until then the index leaves them out, and refusals are the same.
TEST(DisplayDocumentIndex, ShapesIndexedAtOnceEqualShapesIndexedOneByOne) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::vector<DisplayShapeId> shapes = {
        boxShape(1, "top", 0, 0, 9'999'999, 9'999'999),
        boxShape(2, "top", -1, -1, 0, 0),
        boxShape(3, "top", kMin, kMin, kMax, kMax),             // large
        boxShape(4, "top", 5, 5, 10'000'005, 5),                 // shares two buckets
        boxShape(5, "top", 1, 1, 0, 0),                          // empty box
        boxShape(6, "top", 0, 0, 40'969'999'999, 0),             // large
        boxShape(8, "top", -20'000'000, 3, -10'000'001, 9),
    };
    std::mt19937 random(7);
    // Id 7 is left out above and here, so that a geometry for it can be refused later.
    for (std::uint64_t id = 9; id < 400; ++id) {
        const std::int64_t x = static_cast<std::int64_t>(random() % 200'000'000) - 100'000'000;
        const std::int64_t y = static_cast<std::int64_t>(random() % 200'000'000) - 100'000'000;
        shapes.push_back(boxShape(id, "top", x, y, x + static_cast<std::int64_t>(random() % 25'000'000), y + 1'000));
    }
    DisplayDocument oneByOne("top");
    DisplayDocument atOnce("top");
    // The same, each record handed over instead of copied.
    DisplayDocument handedOver("top");
    for (DisplayDocument* doc : {&oneByOne, &atOnce, &handedOver}) {
        ASSERT_TRUE(doc->addCell("top", ShapeSyncState::Synced));
    }
    for (const DisplayShapeId& shape : shapes) {
        ASSERT_TRUE(oneByOne.addShape(shape));
        ASSERT_TRUE(atOnce.addShapeUnindexed(shape));
        // The explicit copy provides a temporary that can be taken over, while `shapes` stays
        // intact for the loops that follow.
        ASSERT_TRUE(handedOver.addShapeUnindexed(DisplayShapeId(shape)));
    }
    for (const DisplayShapeId& shape : shapes) {
        if (shape.displayId % 3 != 0) continue;
        DisplayShapeGeometry geometry;
        geometry.displayId = shape.displayId;
        geometry.shapeType = 1;
        geometry.primaryPart.outline = {{shape.minX, shape.minY}, {shape.maxX, shape.minY}, {shape.maxX, shape.maxY}};
        ASSERT_TRUE(atOnce.setShapeGeometry(geometry));
        ASSERT_TRUE(handedOver.setShapeGeometry(DisplayShapeGeometry(geometry)));
        // A second geometry replaces the first on both paths.
        geometry.pointCount = 3;
        ASSERT_TRUE(atOnce.setShapeGeometry(geometry));
        ASSERT_TRUE(handedOver.setShapeGeometry(DisplayShapeGeometry(geometry)));
    }
    DisplayShapeGeometry stray;
    stray.displayId = 7;  // no shape
    EXPECT_FALSE(atOnce.setShapeGeometry(stray));
    EXPECT_FALSE(handedOver.setShapeGeometry(DisplayShapeGeometry(stray)));
    EXPECT_TRUE(atOnce.spatialGrid().empty());
    EXPECT_TRUE(atOnce.largeShapes().empty());
    // Shapes 1 and 3 both contain this point and are already stored, but a query sees only what
    // has been indexed.
    EXPECT_TRUE(idsNear(atOnce, 1, 1).empty());
    // Refused alike: a repeated id, id 0, an unknown cell.
    for (const DisplayShapeId& refused : {boxShape(4, "top", 0, 0, 1, 1), boxShape(0, "top", 0, 0, 1, 1),
                                          boxShape(500, "nowhere", 0, 0, 1, 1)}) {
        // These refusals come before the rebuild, so anything a refused shape left behind would
        // show in the maps and grids compared below.
        EXPECT_FALSE(oneByOne.addShape(refused)) << refused.displayId;
        EXPECT_FALSE(atOnce.addShapeUnindexed(refused)) << refused.displayId;
        EXPECT_FALSE(handedOver.addShapeUnindexed(DisplayShapeId(refused))) << refused.displayId;
    }

    handedOver.rebuildSpatialIndex();
    atOnce.rebuildSpatialIndex();
    EXPECT_EQ(handedOver.shapeMap(), atOnce.shapeMap());
    EXPECT_EQ(handedOver.cellMap(), atOnce.cellMap());
    EXPECT_EQ(handedOver.geometryMap(), atOnce.geometryMap());
    // Ids 3 to 399 contain 133 multiples of three. The replacements add no entries, and neither
    // does the refused geometry for id 7.
    EXPECT_EQ(handedOver.geometryMap().size(), 133u);
    EXPECT_EQ(handedOver.spatialGrid(), atOnce.spatialGrid());
    // Geometries are not compared with oneByOne, because none were set on it.
    EXPECT_EQ(atOnce.shapeMap(), oneByOne.shapeMap());
    EXPECT_EQ(atOnce.cellMap(), oneByOne.cellMap());
    // Equality includes the order of ids within a bucket. It holds because the shapes were added
    // to oneByOne in ascending id order, the order a rebuild produces.
    EXPECT_EQ(atOnce.spatialGrid(), oneByOne.spatialGrid());
    EXPECT_EQ(atOnce.largeShapes(), oneByOne.largeShapes());
    // The points cover shared corners, negative buckets, the far edge of shape 4 in its second
    // bucket, and the end of the number range, where only the large shape 3 can answer.
    for (const auto& [x, y] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 0}, {-1, -1}, {10'000'005, 5}, {-15'000'000, 5}, {kMax, kMax}}) {
        EXPECT_EQ(idsNear(atOnce, x, y), idsNear(oneByOne, x, y)) << x << "," << y;
    }
}
