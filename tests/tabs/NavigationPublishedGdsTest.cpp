// Finding the rows of a GDS database published by the import, where an
// array reference places one leaf shape several times.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GdsTestWriter.h"
#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "publish/PublishedGds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"
#include "tabs/NavigationTargets.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using P = ShapeDrawDialogProbe;

// Publishes a small layout to a database, reads it back as a display document and checks which
// rows a tab can find and show. A rectangle placed once supplies the unique case, and a square
// repeated by a 3 by 2 array supplies the repeated one. The same document feeds a persistent tab,
// which must load the layout file and then be bound to the document before lookup and navigation,
// and later a legacy tab for Cell highlighting. Layout units become picometres at 1000 to one, so
// every expected box is the drawn one times 1000.
TEST(NavigationPublishedGds, AnArrayedShapeHasNoSingleRowAndTheUniqueRowIsShown) {
    tabtest::app();
    tvtest::DataRoot root;
    const std::filesystem::path file = root.path() / "aref.gds";
    // The two array vectors span the whole array, not one step: {150, 0} over 3 columns gives a
    // step of 50 units and {0, 80} over 2 rows gives 40, which the import must store as 50000 and
    // 40000 pm.
    tvtest::writeGdsFile(file, tvtest::GdsTestWriter()
                                   .beginStructure("LEAF")
                                   .boundary(1, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}})
                                   .endStructure()
                                   .beginStructure("TOP")
                                   .boundary(2, 0, {{200, 200}, {220, 200}, {220, 210}, {200, 210}})
                                   .aref("LEAF", 3, 2, {0, 0}, {150, 0}, {0, 80})
                                   .endStructure()
                                   .finish());
    const tvtest::PublishedGds published = tvtest::publishGds(file, "TOP");
    ASSERT_TRUE(published.published()) << published.state.resultText;

    SidecarProjection projection = loadSidecarProjection(published.database.string(), [] { return false; });
    ASSERT_TRUE(projection.ok) << projection.message;
    // The import keeps the array as one placement; the leaf shape is one
    // display shape with an occurrence per array element.
    const DisplayDocument& document = projection.document;
    // Fatal on purpose, because the next line dereferences begin() and needs an entry to be there.
    ASSERT_EQ(document.instanceMap().size(), 1u);
    const DisplayInstance array = document.instanceMap().begin()->second;
    EXPECT_EQ(array.targetCellName, "LEAF");
    EXPECT_EQ(array.arrayColumns, 3);
    EXPECT_EQ(array.arrayRows, 2);
    EXPECT_EQ(array.arrayDxPm, 50000);
    EXPECT_EQ(array.arrayDyPm, 40000);
    std::uint64_t leafId = 0;
    std::uint64_t topId = 0;
    // The document holds one shape per Cell, so anything outside LEAF is the TOP rectangle. An id
    // left at 0 would mean its shape was not seen.
    for (const auto& [id, shape] : document.shapeMap()) (shape.cellName == "LEAF" ? leafId : topId) = id;
    ASSERT_EQ(document.findShape(leafId)->occurrences.size(), 6u);
    ASSERT_EQ(document.findShape(topId)->occurrences.size(), 1u);

    DBIndexEntry entry;
    entry.sourceKind = "db";
    entry.sourcePath = published.database.string();
    entry.Name = published.name;
    ShapeDrawDialog tab(entry, nullptr, QString::fromStdString(published.name), "TOP", 0, nullptr);
    // The tab gets the projection directly, and its own copy is what the host is bound to below,
    // so document and index describe the same display ids.
    P::document(tab) = projection.document;
    tab.resize(400, 300);
    tab.show();
    KLayoutPersistentCanvasHost* host = tab.persistentCanvasHost();
    ASSERT_NE(host, nullptr);
    host->setDocumentActive(true);
    const SidecarSourceProfile profile = readSidecarSourceProfile(published.database.string());
    ASSERT_TRUE(profile.ok) << profile.message;
    KLayoutGdsLoadRequest load;
    load.path = file.string();
    load.topCellName = profile.topCellName;
    // The profile keeps the hash as hex text while the request takes raw bytes, hence the
    // conversion.
    load.sourceHash = QByteArray::fromHex(QByteArray::fromStdString(profile.sourceHash));
    load.expectedDbuPm = profile.dbuPm;
    const KLayoutGdsLoadResult loaded = host->loadGdsFile(load);
    ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
    // Binding follows the load, and the index is built from the same document object that is
    // bound. The two assertions after it must hold before any row can be looked up.
    host->bindDocument(&P::document(tab), std::make_shared<const KLayoutSourceIdentityIndex>(P::document(tab)), false);
    ASSERT_TRUE(host->hostSideRecord().identityAligned);
    ASSERT_TRUE(host->checkSelectionAvailable().ok) << host->checkSelectionAvailable().message.toStdString();

    // Only the uniquely placed shape resolves to one database row; no single
    // display shape stands for the arrayed leaf's rows.
    std::vector<ShapeInstanceRow> rows;
    QString message;
    ASSERT_TRUE(tab.lookupShapeInstances(rows, message)) << message.toStdString();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tableName, "Orig_Layer_2");
    EXPECT_EQ(rows[0].displayId, topId);

    // Tries as many row ids as the array has elements. The message is cleared each time so that
    // text from the previous row cannot satisfy the check.
    for (std::int64_t row = 1; row <= 6; ++row) {
        message.clear();
        EXPECT_FALSE(tab.navigateToShape({"Orig_Layer_1", row}, message)) << row;
        EXPECT_EQ(message.toStdString(), "当前画布中未找到该图形。") << row;
    }
    EXPECT_TRUE(tab.viewState().selectedShapesSnapshot().empty());

    message.clear();
    // The row id comes from the lookup above, so this also shows that a listed row can be passed
    // straight back to navigation.
    ASSERT_TRUE(tab.navigateToShape({"Orig_Layer_2", rows[0].rowId}, message)) << message.toStdString();
    ASSERT_EQ(tab.viewState().selectedShapesSnapshot().size(), 1u);
    EXPECT_EQ(tab.viewState().selectedShapesSnapshot().front().shape.displayId, topId);
    const CanvasPmBox view = host->viewBoxPm();
    // The wanted box is the shape plus a margin. The view may be larger, since it has to fit the
    // window, but it must cover the box to within 1000 pm and stay under ten times its width.
    const CanvasPmBox wanted = navigationZoomBox(200000, 200000, 220000, 210000);
    EXPECT_LE(view.left, wanted.left + 1000);
    EXPECT_GE(view.right, wanted.right - 1000);
    EXPECT_LT(view.right - view.left, 10 * (wanted.right - wanted.left)) << "zoomed to the shape";

    // The legacy canvas marks the Cell the tree names.
    ShapeDrawDialog legacy(entry, nullptr, QString::fromStdString(published.name), "TOP", 1, nullptr);
    P::document(legacy) = projection.document;
    ASSERT_TRUE(legacy.navigateToCell({true, "LEAF", std::nullopt}));
    // The box is LEAF in its own coordinates, one 10 unit square, and not the 110000 pm width that
    // three columns at a step of 50000 would cover.
    EXPECT_EQ(legacy.viewState().highlightBox, (CanvasPmBox{0, 0, 10000, 10000}));
    ASSERT_TRUE(legacy.navigateToCell({true, "TOP", std::nullopt}));
    // The left edge comes from the array, which starts at 0. The right and top edges come from the
    // rectangle, because the array reaches only 110000 by 50000 pm.
    EXPECT_LE(legacy.viewState().highlightBox.left, 0);
    EXPECT_EQ(legacy.viewState().highlightBox.right, 220000);
    EXPECT_EQ(legacy.viewState().highlightBox.top, 210000);
}

}  // namespace
