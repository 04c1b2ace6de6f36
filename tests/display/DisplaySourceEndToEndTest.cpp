// A layout tab's sources as the workspace really holds them: the real GDSII
// files the import publishes, summarised from their native layout and opened
// as "gds" sources with their published database and its projection; and an
// EBW import published and opened as a "db" source through its index row.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "EbwTestWriter.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "TestSupport.h"
#include "display/DocumentBounds.h"
#include "display/GdsPreviewIndexEntry.h"
#include "display/GraphTableLoader.h"
#include "display/KLayoutDisplaySource.h"
#include "import/EbwImportDriver.h"
#include "import/PreparedSourceImport.h"
#include "publish/PublishedGds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"
#include "utils/DataPaths.h"
#include "workspace/DBIndexStore.h"

namespace {

namespace fs = std::filesystem;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Gathers the ids in a set, so that documents can be compared with the sidecar regardless of the
// order of the shapes.
std::set<std::uint64_t> displayIds(const DisplayDocument& document) {
    std::set<std::uint64_t> ids;
    for (const DisplayShapeId& shape : document.shapes()) ids.insert(shape.displayId);
    return ids;
}

// The real files whose first top cell builds natively and is published; the
// largest, t166_au (70,000 shapes), is the benchmark's
// (bench_display_gds_preview, BM_GdsSourcePublishedRealFile).
const char* const kPublishedFiles[] = {"arefs.gds", "arefs_skew.gds", "issue-1353.gds", "issue_568_au.gds",
                                       "t11.gds"};

TEST(DisplaySourceEndToEnd, PublishedRealFilesSummariseAndOpenAsGdsSources) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::DataRoot root;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (root.path() / "import.log").string());
    for (const char* name : kPublishedFiles) {
        SCOPED_TRACE(name);
        const fs::path file = tvtest::realTestDataDir() / "gds" / name;
        const tvtest::PublishedGds published = tvtest::publishGds(file);
        // A fatal assertion ends the whole test, not just this round of the loop, so the files
        // after a failing one are not tried. The trace names the file at fault.
        ASSERT_TRUE(published.published()) << published.state.resultText;
        ASSERT_NE(published.layout, nullptr);
        // Refers into published, which is created anew for each file, so it must not be used
        // beyond this round.
        const LayoutBusinessSidecarV2& sidecar = *published.layout->sidecar;

        // The gds request: lease, hash and profile, then the projection.
        KLayoutDisplaySourceRequest request;
        // A gds source names two files: the GDS itself as the source and the published database
        // beside it. No cell name is set, yet the result must come back with the published root.
        request.sourceKind = "gds";
        request.sourcePath = q(file);
        request.databasePath = q(published.database);
        // Opening takes two steps. This first one reports through needsBusinessProjection that the
        // document is still to be built; the second takes this result as its input, so it can only
        // run after a successful check, and clears the flag.
        const KLayoutDisplaySourceResult checked = buildKLayoutDisplaySource(request);
        ASSERT_TRUE(checked.ok) << checked.message.toStdString();
        EXPECT_TRUE(checked.needsBusinessProjection);
        EXPECT_TRUE(checked.gdsFileDisplay);
        EXPECT_EQ(checked.cellName.toStdString(), published.root);
        const KLayoutDisplaySourceResult projected = buildDisplaySourceBusinessProjection(request, checked);
        ASSERT_TRUE(projected.ok) << projected.message.toStdString();
        EXPECT_FALSE(projected.needsBusinessProjection);
        ASSERT_NE(projected.identityIndex, nullptr);
        EXPECT_TRUE(projected.identityIndex->isValid());
        // Reads the same database directly, without the display source, to give an independent
        // document that the projection must equal.
        const SidecarProjection sidecarProjection = loadSidecarProjection(published.database.string(), nullptr);
        ASSERT_TRUE(sidecarProjection.ok) << sidecarProjection.message;
        EXPECT_EQ(projected.document.snapshot(), sidecarProjection.document.snapshot());

        // The database names the native layout's shapes and cells.
        std::set<std::uint64_t> localShapeIds;
        // Comparing whole sets catches errors in both directions: a shape the database lost and
        // one that the native layout does not have.
        for (const SidecarLocalShape& shape : sidecar.localShapes) localShapeIds.insert(shape.localShapeId);
        EXPECT_EQ(displayIds(projected.document), localShapeIds);
        std::set<std::string> sidecarCells;
        for (const SidecarCellIdentity& cell : sidecar.cellIdentities) sidecarCells.insert(cell.cellName);
        std::set<std::string> documentCells;
        for (const auto& [cellName, cell] : projected.document.cellMap()) documentCells.insert(cellName);
        EXPECT_EQ(documentCells, sidecarCells);

        // The summary of the native layout and its index entry, with the
        // projection's bounds of the root.
        DocumentBounds box;
        // summarizeNativeLayout is given its box by the caller, so the root's bounds are worked
        // out from the projection first. The same four numbers must then come out of the index
        // entry unchanged.
        ASSERT_TRUE(computeCellBounds(projected.document, published.root, box));
        const NativeLayoutSummary summary = summarizeNativeLayout(q(file), "task-1", 1, sidecar,
                                                                  *published.layout->layout, box.minX, box.minY,
                                                                  box.maxX, box.maxY);
        EXPECT_EQ(summary.rootCellName, published.root);
        EXPECT_EQ(summary.cells.size(), sidecar.cellIdentities.size());
        EXPECT_TRUE(summary.hasBounds);
        ASSERT_FALSE(summary.layers.empty());
        // Pairs sort by layer first and then by datatype, so {5, 0} comes before {5, 1}.
        EXPECT_TRUE(std::is_sorted(summary.layers.begin(), summary.layers.end()));
        using LayerSet = std::set<std::pair<std::int32_t, std::int32_t>>;
        LayerSet shapeLayers;
        for (const DisplayShapeId& shape : projected.document.shapes()) shapeLayers.insert({shape.layer, shape.datatype});
        EXPECT_EQ(LayerSet(summary.layers.begin(), summary.layers.end()), shapeLayers);
        std::size_t placements = 0;
        for (const auto& [id, instance] : projected.document.instanceMap()) {
            // Counts single copies: a 3 by 2 array adds 6 and a plain 1 by 1 placement adds 1.
            // This is an upper limit for the summary's edges, because one edge can cover a whole
            // array.
            placements += instance.arrayColumns * instance.arrayRows;
        }
        EXPECT_LE(summary.instances.size(), placements) << "a native array may stand for several sidecar rows";
        // The limit above would also hold for a summary that lost its edges, so this requires
        // edges exactly when the document has placements.
        EXPECT_EQ(summary.instances.empty(), placements == 0);

        const DBIndexEntry entry = makeGdsPreviewIndexEntry(summary);
        EXPECT_EQ(entry.baseName, published.root);
        EXPECT_EQ(entry.sourceCellName, published.root);
        EXPECT_EQ(std::vector<std::int64_t>({entry.minX, entry.minY, entry.maxX, entry.maxY}),
                  std::vector<std::int64_t>({box.minX, box.minY, box.maxX, box.maxY}));
        EXPECT_TRUE(entry.hasBounds);
    }
}

TEST(DisplaySourceEndToEnd, AnEbwImportOpensAsADbSourceThroughItsIndexRow) {
    tvtest::DataRoot root;
    const fs::path ebw = root.path() / "pattern.ebw";
    const tvtest::EbwTestModel model = tvtest::ebwSampleModel();
    model.writeFile(ebw);
    EbwImportOptions options;
    options.sourcePath = ebw.string();
    EbwImportResult imported;
    // The import also fills imported, whose list of tables gives the number of index rows expected
    // at the end.
    const std::shared_ptr<PreparedSourceImport> prepared = importEbwToPreparedSource(options, imported);
    ASSERT_NE(prepared, nullptr);
    const std::string database = dataFilePath("db", "pattern.db");
    std::string error;
    // Publishing has to come before the store is reloaded, since the loop below works on the index
    // rows it leaves behind.
    ASSERT_TRUE(prepared->publish(database, {}, {}, error, nullptr)) << error;

    DBIndexStore store;
    store.reload();
    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(store.loadEntries(entries));
    int opened = 0;
    for (const DBIndexEntry& entry : entries) {
        // Takes only the rows named after the imported file, pattern.ebw without its suffix.
        if (entry.Name != "pattern") continue;
        SCOPED_TRACE(entry.tableName);
        ASSERT_EQ(entry.sourceKind, "db");
        // rfind with position 0 can match only at the start, so a result of 0 means the table name
        // begins with "EBW_"; otherwise it is npos.
        ASSERT_EQ(entry.tableName.rfind("EBW_", 0), 0u);
        KLayoutDisplaySourceRequest request;
        request.sourceKind = "db";
        // For a db source the database is itself the source, so both paths are the same, unlike
        // the gds request above.
        request.sourcePath = QString::fromStdString(database);
        request.databasePath = QString::fromStdString(database);
        // Cell, table, layer and unit are copied from the index row, which shows that the row
        // alone holds enough to open the source.
        request.cellName = QString::fromStdString(entry.sourceCellName);
        request.tableName = QString::fromStdString(entry.tableName);
        request.layer = entry.layer;
        request.coordinateUnitPm = entry.coordinateUnitPm;
        // One call is enough here: the document is compared below without a projection step, and
        // the result asks for native display preparation instead of display from a GDS file.
        const KLayoutDisplaySourceResult result = buildKLayoutDisplaySource(request);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        EXPECT_TRUE(result.prepareNativeDisplay);
        EXPECT_FALSE(result.gdsFileDisplay);
        ASSERT_NE(result.identityIndex, nullptr);
        EXPECT_TRUE(result.identityIndex->isValid());

        // Loads the same table through the loader directly, with the values of the same row, as
        // the reference for the opened document.
        GraphTableLoadRequest load;
        load.databasePath = database;
        load.tableName = entry.tableName;
        load.cellName = entry.sourceCellName;
        load.layer = entry.layer;
        load.coordinateUnitPm = entry.coordinateUnitPm;
        const GraphTableLoadResult loaded = loadGeometryStoreDocument(load);
        ASSERT_TRUE(loaded.ok) << loaded.message;
        // Two empty documents would compare equal, so the reference must hold shapes for the
        // comparison below to mean anything.
        EXPECT_GT(loaded.document.shapeCount(), 0u);
        EXPECT_EQ(result.document.snapshot(), loaded.document.snapshot());
        ++opened;
    }
    // Each imported table needs its own index row that opens. A missing row would not fail inside
    // the loop, which simply runs fewer times, so the count is checked here.
    EXPECT_EQ(opened, static_cast<int>(imported.tables.size()));
    // Without this, an import with no tables and no matching rows would pass as 0 equal to 0.
    EXPECT_GT(opened, 0);
}

}  // namespace
