// What tabs and panels derive from documents and native layouts: the source
// availability check, the preview base name, the document copies with one
// sync state or with ingest bindings, the GDS index entries and the summary
// of a built native layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "GDS/GDSReader.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "display/CanvasCommandResult.h"
#include "display/DisplaySourceAvailability.h"
#include "display/KLayoutDisplaySource.h"
#include "display/DocumentSyncCopies.h"
#include "display/GdsPreviewIndexEntry.h"
#include "tests/display_model/DocumentFixtures.h"

namespace {

using tvtest::boxShape;

// The kind is matched in two ways. "EDB" and " edb" fall to the generic message, so "edb" must
// match exactly, while " DB ", "Cut_Result" and " gds" are accepted despite their case or
// surrounding blanks. A path passes if it names an existing file; a folder, a missing file and a
// blank path give the message of the kind.
TEST(DisplaySourceAvailability, MessagesByKindAndPath) {
    tvtest::TempDir dir;
    const QString file = QString::fromStdString((dir / "source.db").string());
    tvtest::writeFile(dir / "source.db", "x");
    const QString folder = QString::fromStdString(dir.str());
    const QString missing = QString::fromStdString((dir / "missing.db").string());
    // A default-constructed QString is null, and a null answer is how the check reports that the
    // source is available.
    const QString none;
    const QString edb = QStringLiteral("EDB 文件不存在或无法读取。");
    const QString db = QStringLiteral("标准图形数据库不存在或无法读取。");
    const QString cut = QStringLiteral("切割结果数据库不存在或无法读取。请重新执行切割。");
    const QString gds = QStringLiteral("GDS 源文件不存在或无法读取，暂不支持打开。请重新导入原始 GDS 文件。");
    const QString other = QStringLiteral("当前图形没有可用的持久显示数据源，暂不支持打开。");
    struct Case {
        QString kind, path, expected;
    };
    const std::vector<Case> cases = {
        {"edb", file, none},          {"edb", missing, edb},         {"edb", folder, edb},
        {"EDB", file, other},         {" edb", file, other},         {" DB ", file, none},
        {"db", "   ", db},            {"db", missing, db},           {"db", folder, db},
        {"Cut_Result", file, none},   {"cut_result", "", cut},       {"cut_result", folder, cut},
        {" gds", file, none},         {"GDS", missing, gds},         {"gds", "", gds},
        {"sidecar", file, other},     {"", file, other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.kind + " / " + c.path).toStdString());
        const QString answer = checkDisplaySourceAvailable(c.kind, c.path);
        EXPECT_EQ(answer, c.expected);
        // QString's == treats a null and an empty string as equal, so the comparison above would
        // also accept "" for an available source. Nullness is therefore compared on its own.
        EXPECT_EQ(answer.isNull(), c.expected.isNull());
    }
}

TEST(CanvasCommandResult, FailureCarriesCodeAndMessage) {
    const CanvasCommandResult fine;
    EXPECT_TRUE(fine.ok);
    EXPECT_EQ(fine.code, 0);
    const CanvasCommandResult failed = CanvasCommandResult::failure(2, "恢复失败");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, 2);
    EXPECT_EQ(failed.message, "恢复失败");
}

// A result that nobody filled in reads as a failure: ok is false and status is 1, not 0. Ids and
// layers start at -1 because 0 is a usable value for them, while units, counts and generations
// start at 0.
TEST(DisplaySourceRecords, Defaults) {
    const KLayoutDisplaySourceRequest request;
    EXPECT_TRUE(request.sourceKind.isEmpty() && request.sourcePath.isEmpty() && request.databasePath.isEmpty());
    EXPECT_EQ(request.layer, -1);
    EXPECT_EQ(request.coordinateUnitPm, 0);
    EXPECT_FALSE(request.retainSourceLease || request.allowIdentityWait);
    EXPECT_FALSE(request.isCancelled || request.progress || request.shapeVisitor);

    const KLayoutDisplaySourceResult result;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.sourceLayoutId, -1);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.layer, -1);
    EXPECT_EQ(result.tableGeneration, 0);
    EXPECT_EQ(result.dbuPm, 0);
    EXPECT_EQ(result.volumeSerial, 0);
    EXPECT_EQ(result.fileIndex, 0);
    EXPECT_EQ(result.shapePartCount, 0);
    EXPECT_TRUE(result.sourceSha256.isEmpty());
    EXPECT_EQ(result.sourceLease, nullptr);
    EXPECT_EQ(result.identityIndex, nullptr);
    // A default document still has a top cell name, "top", the same fallback the index entry of an
    // unnamed document shows further down.
    EXPECT_EQ(result.document.topCellName(), "top");
    EXPECT_FALSE(result.gdsFileDisplay || result.prepareNativeDisplay || result.needsBusinessProjection ||
                 result.awaitingIdentityPublication);
}

TEST(GdsPreviewBaseName, TheCompleteBaseNameOrADefault) {
    // Only the last suffix is cut, so the inner dot of "chip.v2" survives.
    EXPECT_EQ(gdsPreviewBaseName("/work/chip.v2.gds"), "chip.v2");
    EXPECT_EQ(gdsPreviewBaseName("芯片.gds"), "芯片");
    EXPECT_EQ(gdsPreviewBaseName(""), "gds_preview");
    // Here the whole name is a suffix, which leaves an empty base name and so gives the default,
    // just as an empty path does.
    EXPECT_EQ(gdsPreviewBaseName("/work/.gds"), "gds_preview");
}

// TOP with three shapes bound to rows 10, 11, 12.
DisplayDocument boundDocument() {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    for (std::uint64_t id = 1; id <= 3; ++id) {
        document.addShape(boxShape(id, "TOP", 0, 0, 10, 10));
        // The rows are offset from the ids (id 1 is row 10, id 3 is row 12), so a test that
        // confused a shape id with its row would fail.
        document.bindShapeRow(id, 9 + static_cast<std::int64_t>(id));
    }
    return document;
}

// PreviewOnly and PersistFailed mean that no database row stands behind the shape, so the copy
// drops the row to -1. Dirty and Conflict still refer to an existing row and keep it.
TEST(DocumentSyncCopies, EveryShapeTakesTheState) {
    const DisplayDocument original = boundDocument();
    struct Case {
        ShapeSyncState state;
        bool keepsRows;
    };
    for (const Case& c : {Case{ShapeSyncState::PreviewOnly, false}, Case{ShapeSyncState::PersistFailed, false},
                          Case{ShapeSyncState::Dirty, true}, Case{ShapeSyncState::Conflict, true}}) {
        SCOPED_TRACE(static_cast<int>(c.state));
        const DisplayDocument copy = copyDocumentWithSyncState(original, c.state);
        for (const auto& [id, shape] : copy.shapeMap()) {
            EXPECT_EQ(shape.syncState, c.state);
            // For shape 2 this gives row 11 when rows are kept and -1 otherwise. The row is held
            // twice, in dbRowId and in the binding, and both must change together.
            const std::int64_t row = c.keepsRows ? 9 + static_cast<std::int64_t>(id) : -1;
            EXPECT_EQ(shape.dbRowId, row);
            EXPECT_EQ(shape.binding.rowId, row);
        }
    }
    // boundDocument() builds the same content on each call, so a fresh one serves as the reference
    // for the untouched original.
    EXPECT_EQ(original.snapshot(), boundDocument().snapshot()) << "the source is not touched";
}

TEST(DocumentSyncCopies, IngestBindingsBindWhatTheyNameAndFailTheRest) {
    const DisplayDocument original = boundDocument();
    struct Case {
        const char* name;
        std::vector<IngestDisplayRowBinding> bindings;
        std::vector<std::int64_t> rows;  // per shape 1..3, -1 = PersistFailed
    };
    // The original rows 10 to 12 do not survive: a shape without a valid binding ends at -1. Id 7
    // matches no shape and is ignored, and row -5 is stored as -1. Bindings apply in order and the
    // last one wins, so shape 3 goes from 30 to 31 and shape 1 from 20 to 0. Row 0 counts as a
    // real row, since only negative rows fail.
    const std::vector<Case> cases = {
        {"no binding", {}, {-1, -1, -1}},
        {"unknown id and negative row", {{7, 40}, {2, -5}}, {-1, -1, -1}},
        {"in the given order", {{3, 30}, {1, 20}, {3, 31}, {1, 0}}, {0, -1, 31}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DisplayDocument copy = applyIngestBindings(original, c.bindings);
        for (std::uint64_t id = 1; id <= 3; ++id) {
            const DisplayShapeId shape = *copy.findShape(id);
            const std::int64_t row = c.rows[id - 1];
            EXPECT_EQ(shape.dbRowId, row) << id;
            EXPECT_EQ(shape.binding.rowId, row) << id;
            EXPECT_EQ(shape.syncState, row < 0 ? ShapeSyncState::PersistFailed : ShapeSyncState::Synced) << id;
        }
    }
}

struct LayerRow {
    std::int8_t layer;
    std::string table;
    LayerColor color;
};

// Flattens a description into the fields the tests compare. The fixed layer name means it only
// suits entries made from a path whose base name is "chip.v2"; both callers of expectLayers use
// such a path.
std::vector<LayerRow> layerRows(const MultilayersDesc& desc) {
    std::vector<LayerDesc> layers;
    desc.layerDescs(layers);
    std::vector<LayerRow> rows;
    for (const LayerDesc& layer : layers) {
        EXPECT_EQ(layer.Name, "chip.v2");
        rows.push_back({layer.layer, layer.tbName, layer.color});
    }
    return rows;
}

// Each expected pair holds the full layer number, which appears in the table name, and the signed
// byte that the description stores. For layer 300 that is {300, 44}, with a table name ending in
// "_Layer_300".
void expectLayers(const DBIndexEntry& entry, const std::vector<std::pair<std::int32_t, std::int8_t>>& expected) {
    const std::vector<LayerRow> rows = layerRows(entry.desc);
    // Guards the indexing of expected in the loop below. A fatal assertion leaves only this
    // helper, so the calling test carries on with its own checks.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].table);
        EXPECT_EQ(rows[i].table, entry.baseName + "_Layer_" + std::to_string(expected[i].first));
        EXPECT_EQ(rows[i].layer, expected[i].second);
        // The colour is looked up by the unsigned form of the stored byte: -1 becomes 255 and 44
        // stays 44.
        EXPECT_EQ(rows[i].color, defaultLayerColor(static_cast<std::uint8_t>(expected[i].second)));
    }
    EXPECT_EQ(entry.desc.mType, 0);
    // The description is held both in the entry and in its multilayers; comparing the JSON shows
    // that the two agree.
    EXPECT_EQ(entry.multilayers.desc.toJson(), entry.desc.toJson());
    EXPECT_TRUE(entry.multilayers.tables.empty());
    // The cast makes the check independent of the field's signedness: a stored -1 and a stored 255
    // both read as 255.
    EXPECT_EQ(static_cast<std::uint8_t>(entry.multilayers.currentLayer), 255);
}

TEST(GdsIndexEntries, FromADocumentOneLayerPerShapeLayer) {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::PreviewOnly);
    document.addCell("CHILD", ShapeSyncState::PreviewOnly);
    // The layers are out of order, and layer 0 comes twice with datatypes 0 and 9, so five shapes
    // must give four sorted layers. 300 is 256 + 44, so its low byte is 44; 255 becomes -1 as a
    // signed byte. Layers -1 and 255 thus share a byte and differ only in their table names.
    const std::vector<std::pair<std::int32_t, std::int32_t>> layers = {{300, 0}, {0, 0}, {255, 0}, {-1, 0}, {0, 9}};
    std::uint64_t id = 1;
    for (auto [layer, datatype] : layers) {
        // The shapes belong to CHILD, so the layers and bounds of the entry have to be found
        // through the cell that TOP places.
        DisplayShapeId shape = boxShape(id++, "CHILD", 0, 0, 10, 20);
        shape.layer = layer;
        shape.datatype = datatype;
        document.addShape(shape);
    }
    DisplayInstance instance = tvtest::placement(1, "TOP", "CHILD");
    // Shifts the child's box of 0..10 by 0..20 to 100..110 by 0..20, which proves that the bounds
    // include the placement and are not those of the child itself.
    instance.dxPm = 100;
    document.addInstance(instance);

    const DBIndexEntry entry = makeGdsDocumentIndexEntry("/work/chip.v2.gds", document);
    EXPECT_EQ(entry.Name, "chip.v2");
    EXPECT_EQ(entry.baseName, "TOP");
    EXPECT_EQ(entry.sourceKind, "gds");
    EXPECT_EQ(entry.sourcePath, "/work/chip.v2.gds");
    EXPECT_EQ(entry.sourceCellName, "TOP");
    // Distinct layers ascending; each table keeps the full number, the
    // description its low byte.
    expectLayers(entry, {{-1, -1}, {0, 0}, {255, -1}, {300, 44}});
    EXPECT_TRUE(entry.hasBounds);
    EXPECT_EQ(std::vector<std::int64_t>({entry.minX, entry.minY, entry.maxX, entry.maxY}),
              std::vector<std::int64_t>({100, 0, 110, 20}));

    // With no path, cell name or shapes the entry falls back to default names and has no bounds.
    // Its mType is 2, against 0 for the entries with layers.
    const DBIndexEntry empty = makeGdsDocumentIndexEntry("", DisplayDocument(""));
    EXPECT_EQ(empty.Name, "gds_preview");
    EXPECT_EQ(empty.baseName, "top");
    EXPECT_FALSE(empty.hasBounds);
    EXPECT_EQ(empty.desc.mType, 2);
}

// Unlike the document entry, which merges datatypes, the summary entry gives one layer per (layer,
// datatype) pair. {1, 0} and {1, 5} therefore become two rows with the same table name,
// chip.v2_Layer_1.
TEST(GdsIndexEntries, FromASummaryOneLayerPerPair) {
    NativeLayoutSummary summary;
    summary.sourcePath = "/work/chip.v2.gds";
    summary.layers = {{-1, 0}, {0, 0}, {1, 0}, {1, 5}, {255, 0}, {300, 2}};
    summary.minX = 5;
    summary.minY = 6;
    summary.maxX = 70;
    summary.maxY = 80;
    summary.hasBounds = true;
    DBIndexEntry entry = makeGdsPreviewIndexEntry(summary);
    EXPECT_EQ(entry.baseName, "chip.v2") << "no root: the file's base name";
    EXPECT_EQ(entry.sourceCellName, "");
    expectLayers(entry, {{-1, -1}, {0, 0}, {1, 1}, {1, 1}, {255, -1}, {300, 44}});
    EXPECT_EQ(std::vector<std::int64_t>({entry.minX, entry.minY, entry.maxX, entry.maxY, entry.reserved}),
              std::vector<std::int64_t>({5, 6, 70, 80, 0}));
    EXPECT_TRUE(entry.hasBounds);

    // A known root cell takes over as the base name and source cell name; without one the file's
    // base name is used and the source cell stays empty.
    summary.rootCellName = "TOP";
    // The numbers 5, 6, 70 and 80 stay in the summary, so the entry has to follow the flag and not
    // infer bounds from the coordinates.
    summary.hasBounds = false;
    entry = makeGdsPreviewIndexEntry(summary);
    EXPECT_EQ(entry.baseName, "TOP");
    EXPECT_EQ(entry.sourceCellName, "TOP");
    EXPECT_FALSE(entry.hasBounds);
}

TEST(NativeLayoutSummary, OfABuiltNativeLayout) {
    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    const std::vector<tvtest::GdsPoint> square = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
    // TOP reaches LEAF both directly, through a 2 by 1 array, and by way of MID, which it places
    // twice. UNUSED is outside that hierarchy, so neither the cell nor its layer 9 may show up in
    // the summary.
    tvtest::writeGdsFile(dir / "chip.gds", tvtest::GdsTestWriter()
                                               .beginStructure("UNUSED")
                                               .boundary(9, 0, square)
                                               .endStructure()
                                               .beginStructure("LEAF")
                                               .boundary(5, 1, square)
                                               .boundary(2, 0, square)
                                               .endStructure()
                                               .beginStructure("MID")
                                               .boundary(5, 0, square)
                                               .sref("LEAF", {0, 0})
                                               .endStructure()
                                               .beginStructure("TOP")
                                               .sref("MID", {0, 0})
                                               .aref("LEAF", 2, 1, {0, 0}, {4000, 0}, {0, 1000})
                                               .sref("MID", {9000, 0})
                                               .endStructure()
                                               .finish());
    const std::unique_ptr<GDSReader> reader = GDSReader::create((dir / "chip.gds").wstring().c_str(), nullptr, {});
    ASSERT_EQ(reader->prepareNativeLayout("task-1", "reader-1", 4, "TOP").code, 0);
    const std::unique_ptr<PreparedLayoutGeometry> prepared = reader->takePreparedNativeLayout();
    ASSERT_NE(prepared, nullptr);
    // This is a plain reference into prepared, which must stay alive for the rest of the test.
    const LayoutBusinessSidecarV2& sidecar = *prepared->sidecar;

    // The path and box are handed in, not derived: the file was read from the temporary folder,
    // and its squares are 1000 units wide while the box is 10. The publish fields, by contrast,
    // come from the sidecar.
    const NativeLayoutSummary summary =
        summarizeNativeLayout("/data/chip.gds", "task-1", 4, sidecar, *prepared->layout, 0, 0, 10, 10);
    EXPECT_EQ(summary.sourcePath, "/data/chip.gds");
    EXPECT_EQ(summary.taskId, "task-1");
    EXPECT_EQ(summary.generation, 4);
    EXPECT_EQ(summary.rootCellName, "TOP");
    EXPECT_EQ(summary.publishTaskId, sidecar.publishState.publishTaskId);
    EXPECT_EQ(summary.publishConfirmed, sidecar.publishState.publishConfirmed);
    std::vector<NativeLayoutCell> cells;
    for (const SidecarCellIdentity& identity : sidecar.cellIdentities) {
        cells.push_back({static_cast<std::int64_t>(identity.cellId), identity.cellName, identity.flag, true});
    }
    EXPECT_EQ(summary.cells, cells);
    // Makes the indexing below valid. The order is LEAF, MID, TOP, with children before the cells
    // that place them.
    ASSERT_EQ(cells.size(), 3u) << "the root's hierarchy, in the sidecar's order";
    const std::int64_t leaf = cells[0].cellId, mid = cells[1].cellId, top = cells[2].cellId;
    // An edge is parent, child and the placement's ordinal within its parent. TOP places MID, then
    // the LEAF array, then MID again, giving 0, 1 and 2. The array is one edge although it holds
    // two copies.
    EXPECT_EQ(summary.instances,
              (std::vector<NativeLayoutEdge>{{mid, leaf, 0}, {top, mid, 0}, {top, leaf, 1}, {top, mid, 2}}));
    EXPECT_EQ(summary.layers, (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 0}, {5, 0}, {5, 1}}));
    EXPECT_TRUE(summary.hasBounds);

    // A placement whose child is no sidecar cell still counts for the ordinals.
    LayoutBusinessSidecarV2 withoutMid = sidecar;
    // Index 1 is MID. Its own edge to LEAF goes with it, and so do both of TOP's edges to it. The
    // remaining edge from TOP to LEAF keeps ordinal 1 and does not move up to 0.
    withoutMid.cellIdentities.erase(withoutMid.cellIdentities.begin() + 1);
    const NativeLayoutSummary partial =
        summarizeNativeLayout("", "", 0, withoutMid, *prepared->layout, 0, 0, 10, 0);
    EXPECT_EQ(partial.instances, (std::vector<NativeLayoutEdge>{{top, leaf, 1}}));
    EXPECT_FALSE(partial.hasBounds) << "a box of no height";
    // An inverted box, with its maximum below its minimum, counts as no bounds too.
    EXPECT_FALSE(summarizeNativeLayout("", "", 0, sidecar, *prepared->layout, 1, 1, 0, 0).hasBounds);
}

}  // namespace
