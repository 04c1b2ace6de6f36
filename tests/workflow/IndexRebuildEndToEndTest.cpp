// The workspace index rebuilt from the db folder, as the damaged-index advice
// has the user do it, and refreshed by a re-import, end to end:
//  1. GDS layouts published (one top cell; two top cells, two databases),
//     each with a dose saved on one shape, cut once; an EBW and a CIF import
//     beside them. The index is damaged, moved away, and a start rebuilds it:
//     every row equals what publication and the list's scans wrote, and each
//     GDS database then opens in a layout tab, cuts through the cutting
//     dialog, compares with its cut and exports an EDB, the saved dose read
//     back at every step.
//  2. One GDS file name imported again with more layers, fewer layers and
//     another top cell: after every publication, and after a restart, the
//     index row holds exactly the database's layers, kind, file and cell, and
//     the cutting dialog offers exactly those layers; a layer's edited colour
//     survives; a publication whose index commit is refused changes neither
//     the database nor its row.
// Each in a child process: the index is a per-process singleton.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QSignalSpy>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ComparisonFixture.h"
#include "CutJobEndToEndSupport.h"
#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "WorkspaceFiles.h"
#include "Converter/TarveloConverter.h"
#include "cutting/CutComparison.h"
#include "cutting/CutComparisonContext.h"
#include "display/ShapeProperties.h"
#include "display/ShapePropertySave.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "import/CifImport.h"
#include "import/EbwImportDriver.h"
#include "import/PreparedSourceImport.h"
#include "publish/PublishedGds.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SqliteAuthorizerFault.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/DataPaths.h"
#include "utils/DefaultCellName.h"
#include "workflow/ConvertParamWin.h"
#include "workspace/DBIndexStore.h"

namespace {

namespace fs = std::filesystem;
using namespace cutendtoend;
using comparisontest::spinUntil;
using tvtest::GdsPlacement;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

std::vector<tvtest::GdsPoint> square(std::int32_t x, std::int32_t y, std::int32_t side) {
    return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
}

// TOP: a square on layer 1 (placed once: the one edited), a bar on layer 2
// and a 3 x 2 array of LEAF's square on layer 1; nanometre units.
fs::path writeOneTop(const fs::path& folder) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("LEAF").boundary(1, 0, square(0, 0, 400)).endStructure();
    writer.beginStructure("TOP")
        .boundary(1, 0, square(0, 0, 1000))
        .boundary(2, 0, {{0, 1500}, {6000, 1500}, {6000, 1800}, {0, 1800}})
        .aref("LEAF", 3, 2, {2000, 0}, {5000, 0}, {2000, 1200})
        .endStructure();
    const fs::path file = folder / "chip.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// Two top cells, each with a square of its own on layer 1 (the one edited),
// placing PAD (a square on layer 1, a 45-degree triangle on layer 2): WIDE
// twice, once turned by 90 degrees; NEAR once, mirrored.
fs::path writeTwoTops(const fs::path& folder) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("PAD")
        .boundary(1, 0, square(0, 0, 1000))
        .boundary(2, 0, {{0, 1500}, {1000, 1500}, {0, 2500}})
        .endStructure();
    writer.beginStructure("WIDE")
        .boundary(1, 0, square(-500, -4000, 700))
        .sref("PAD", {-5000, 0})
        .sref("PAD", {5000, 0}, GdsPlacement{false, 1.0, 90.0})
        .endStructure();
    writer.beginStructure("NEAR")
        .boundary(1, 0, square(3000, 3000, 600))
        .sref("PAD", {0, 0}, GdsPlacement{true, 1.0, 0.0})
        .endStructure();
    const fs::path file = folder / "tops.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

const DBIndexEntry* indexed(const std::vector<DBIndexEntry>& entries, const std::string& name) {
    for (const DBIndexEntry& e : entries) {
        if (e.Name == name && e.desc.mType == 0) return &e;
    }
    return nullptr;
}

std::vector<DBIndexEntry> loadIndex() {
    std::vector<DBIndexEntry> entries;
    EXPECT_TRUE(DBIndexStore::instance().loadEntries(entries));
    return entries;
}

struct EditedGds {
    fs::path file;
    std::string top;
    std::string name;  // the database
    ShapeRowKey edited;
};

// Saves dose 3 on the top cell's own square on layer 1, as the property
// panel saves it (the row and the sidecar's shape_attrs).
void saveDoseThree(EditedGds& g) {
    const fs::path database = dataFilePath("db", g.name + ".db");
    const SidecarProjection projection = loadSidecarProjection(database.string(), {});
    ASSERT_TRUE(projection.ok) << projection.message;
    std::optional<DisplayShapeId> own;
    for (const DisplayShapeId& shape : projection.document.shapes()) {
        if (shape.cellName == g.top && shape.layer == 1) own = shape;
    }
    ASSERT_TRUE(own.has_value()) << g.name;
    QString error;
    ShapePropertyEdit edit;
    {
        tvtest::SqliteTestConnection db(database);
        ASSERT_TRUE(resolveShapeDatabaseRow(db.get(), *own, g.edited, error)) << error.toStdString();
        edit.baseline = readShapeProperties(db.get(), g.edited, false);
    }
    edit.dose = 3.0;
    ASSERT_TRUE(saveShapeProperties(q(database), {edit}, {}, error)) << error.toStdString();
}

// The database's own record of the edit: the row and the sidecar.
void expectDoseSaved(const EditedGds& g) {
    tvtest::SqliteTestConnection db(dataFilePath("db", g.name + ".db"), SQLITE_OPEN_READONLY, wstest::kPlain);
    EXPECT_EQ(db.text("SELECT dose FROM \"" + g.edited.tableName + "\" WHERE id = " + std::to_string(g.edited.rowId) +
                      ";"),
              "3.0");
    EXPECT_EQ(db.text("SELECT count(*) FROM shape_attrs WHERE dose = 3;"), "1");
}

// The layout tab the database list opens for the entry, to its ready state;
// the shapes it shows with dose 3.
int openedShapesOfDoseThree(const DBIndexEntry& entry) {
    Multilayers layers;
    layers.desc = entry.desc;
    ShapeDrawDialog tab(entry, &layers, QString::fromStdString(entry.Name), QString::fromStdString(entry.baseName));
    tab.resize(400, 300);
    tab.show();
    QSignalSpy ready(&tab, &ShapeDrawDialog::persistentOpenReady);
    QSignalSpy failed(&tab, &ShapeDrawDialog::persistentOpenFailed);
    tab.startPersistentOpen(nullptr);
    EXPECT_TRUE(spinUntil([&] { return !ready.isEmpty() || !failed.isEmpty(); }, 60000));
    EXPECT_TRUE(failed.isEmpty()) << (failed.isEmpty() ? "" : failed.last().at(0).toString().toStdString());
    int count = 0;
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) count += shape.dose == 3.0 ? 1 : 0;
    return count;
}

// Cuts the database through the cutting dialog over its index entry, one
// main field over all layers; compares every cut with its source and exports
// the cut of the edited table. The dose comes through each step.
void cutCompareAndExport(const EditedGds& g, const fs::path& exports) {
    const Published p = describePublished(g.name);
    ASSERT_EQ(p.entry.sourceKind, "gds");
    const fs::path source = dataFilePath("db", g.name + ".db");
    const SidecarProjection projection = loadSidecarProjection(source.string(), {});
    ASSERT_TRUE(projection.ok) << projection.message;
    const std::vector<CutTask> tasks = dialogTasks(p, projection.document, 1, false);
    runCut(p, tasks);
    bool exported = false;
    for (const CutTask& t : tasks) {
        SCOPED_TRACE(t.targetTable);
        const std::string cutPath = cutResultDatabasePath(p.entry.Name, t.targetTable);
        const CutComparisonResult compared =
            compareCutResult(source.string(), t.sourceTable, cutPath, t.targetTable,
                             loadCutComparisonContext(cutPath, t.targetTable), nullptr);
        ASSERT_TRUE(compared.ok) << compared.message;
        std::map<double, bool> doses;
        for (const CutComparisonDoseRow& row : compared.rows) {
            doses[row.dose] = true;
            EXPECT_EQ(row.missingArea + row.addedArea + row.missingLength + row.addedLength, 0.0) << "dose " << row.dose;
            EXPECT_EQ(row.missingPoints + row.addedPoints, 0) << "dose " << row.dose;
        }
        if (t.sourceTable != g.edited.tableName) continue;
        EXPECT_TRUE(doses.count(3.0)) << "the edited dose is compared";
        tvtest::SqliteTestConnection cut(cutPath, SQLITE_OPEN_READONLY, wstest::kPlain);
        EXPECT_NE(cut.text("SELECT count(*) FROM \"" + t.targetTable + "\" WHERE dose = 3;"), "0");

        ExposureExportRequest request;
        request.cutResultPath = cutPath;
        fs::create_directories(exports);
        request.exportFolder = (exports / (g.name + "_edb")).string();
        request.previewEdge = 64;
        const ExposureExportResult result = runExposureExport(request);
        ASSERT_TRUE(result.success) << result.error;
        tvtest::SqliteTestConnection edb(result.edbPath, SQLITE_OPEN_READONLY, wstest::kPlain);
        EXPECT_EQ(edb.text("SELECT count(DISTINCT dose) FROM t_exposure_graphic;"), "2") << "doses 1 and 3";
        exported = true;
    }
    EXPECT_TRUE(exported);
}

// An EBW or CIF file imported and published into the db folder as its
// import does.
void publishPrepared(const std::shared_ptr<PreparedSourceImport>& prepared, const std::string& name) {
    ASSERT_NE(prepared, nullptr) << name;
    std::string error;
    ASSERT_TRUE(prepared->publish(dataFilePath("db", name + ".db"), [] { return false; }, [](double) {}, error, nullptr))
        << error;
}

TV_CHILD_TEST(RebuiltIndexKeepsEveryDatabaseWholeAndCuttable) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    const fs::path one = writeOneTop(dir.path());
    const fs::path two = writeTwoTops(dir.path());
    std::vector<EditedGds> layouts = {{one, "TOP", "", {}}, {two, "WIDE", "", {}}, {two, "NEAR", "", {}}};
    for (EditedGds& g : layouts) {
        const tvtest::PublishedGds published = tvtest::publishGds(g.file, g.top);
        ASSERT_TRUE(published.published()) << published.state.resultText;
        g.name = published.name;
    }
    ASSERT_EQ(layouts[1].name, "tops_WIDE");

    const fs::path ebw = dir / "pattern.ebw";
    tvtest::ebwSampleModel().writeFile(ebw);
    EbwImportOptions options;
    options.sourcePath = ebw.string();
    EbwImportResult imported;
    publishPrepared(importEbwToPreparedSource(options, imported), "pattern");
    const fs::path cif = dir / "flat.cif";
    tvtest::writeFile(cif, "DS 1;\nL 1;\nB 3000 3000 2500 2500;\nP 3 6000 4100 6800 4100 6000 4900;\nDF;\nC 1;\nE\n");
    publishPrepared(importCifToPreparedSource(cif.string(), {}), "flat");

    // Before the damage: the dose saved, every layout cut once (2 x 2 main
    // fields), the list's scan over all of it.
    for (EditedGds& g : layouts) {
        saveDoseThree(g);
        const Published p = describePublished(g.name);
        const SidecarProjection projection = loadSidecarProjection(dataFilePath("db", g.name + ".db"), {});
        ASSERT_TRUE(projection.ok) << projection.message;
        runCut(p, dialogTasks(p, projection.document, 2, false));
    }
    DBIndexStore::instance().reload();
    const std::vector<std::string> before = wstest::indexRows(DBIndexStore::indexPath());
    std::map<std::string, int> kinds;
    for (const DBIndexEntry& e : loadIndex()) ++kinds[e.sourceKind + (e.Name == "pattern" ? " ebw" : "") +
                                                     (e.Name == "flat" ? " cif" : "")];
    EXPECT_EQ(kinds["gds"], 3);
    EXPECT_EQ(kinds["cut_result"], 3 * 2 * 4) << "three layouts of two layers on 2 x 2 main fields";
    EXPECT_GE(kinds["db ebw"], 1);
    EXPECT_EQ(kinds["db cif"], 1);

    // The damage, the advice followed, a start.
    wstest::damageIndex(DBIndexStore::indexPath(), wstest::IndexDamage::WholeFile);
    std::vector<DBIndexEntry> unread;
    EXPECT_FALSE(DBIndexStore::instance().loadEntries(unread));
    EXPECT_TRUE(DBIndexStore::instance().indexDamaged());
    fs::rename(DBIndexStore::indexPath(), dir / "DBIndex.db.damaged");
    DBIndexStore::instance().reload();
    EXPECT_EQ(wstest::indexRows(DBIndexStore::indexPath()), before) << "the rebuild equals what publication and the scans wrote";

    const std::vector<DBIndexEntry> entries = loadIndex();
    for (const EditedGds& g : layouts) {
        SCOPED_TRACE(g.name);
        const DBIndexEntry* entry = indexed(entries, g.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->sourceKind, "gds");
        EXPECT_EQ(entry->sourcePath, g.file.string());
        EXPECT_EQ(entry->sourceCellName, g.top);
        expectDoseSaved(g);
        EXPECT_EQ(openedShapesOfDoseThree(*entry), 1);
        cutCompareAndExport(g, dir / "exports");
        expectDoseSaved(g);
    }
}

TEST(IndexRebuildEndToEnd, ARebuiltIndexKeepsEveryDatabaseWholeAndCuttable) {
    tvtest::expectChildPassed(tvtest::runChild("RebuiltIndexKeepsEveryDatabaseWholeAndCuttable"));
}

// "arefs.gds" with the given top cells, each holding one square per layer.
void writeArefs(const fs::path& file, const std::vector<std::pair<std::string, std::vector<std::int16_t>>>& tops) {
    tvtest::GdsTestWriter writer;
    for (const auto& [top, layers] : tops) {
        writer.beginStructure(top);
        for (std::int16_t layer : layers) writer.boundary(layer, 0, square(layer * 2000, 0, 1000));
        writer.endStructure();
    }
    tvtest::writeGdsFile(file, writer.finish());
}

std::vector<std::string> dialogLayers(const DBIndexEntry& entry) {
    ConvertParamWin dialog(QString::fromStdString(entry.baseName), QString::fromStdString(entry.Name), entry);
    std::vector<std::string> names;
    for (const QString& name : dialog.selectedLayerNames()) names.push_back(name.toStdString());
    return names;
}

TV_CHILD_TEST(AReimportRefreshesTheIndexRowWhole) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    const fs::path file = dir / "arefs.gds";
    struct Case {
        const char* name;
        std::string top;
        std::vector<std::int16_t> layers;
        bool commitRefused;
    } cases[] = {
        {"one layer", "A", {1}, false},
        {"more layers", "A", {1, 2}, false},
        {"fewer layers", "A", {2}, false},
        {"another top cell", "B", {1, 3}, false},
        {"more layers, index commit refused", "B", {1, 2, 3}, true},
    };
    std::string top = "A";
    std::vector<std::int16_t> layers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The colour given to layer 1 where the row has it stays with it.
        const std::vector<DBIndexEntry> earlier = loadIndex();
        bool layerOneColoured = false;
        if (const DBIndexEntry* row = indexed(earlier, "arefs")) {
            MultilayersDesc desc = row->desc;
            desc.setLayerColor(1, LayerColor{0.25, 0.5, 0.75});
            DBIndexStore::instance().updateDesc("arefs", "Orig", desc);
            layerOneColoured = wstest::tablesOf(desc).front() == "Orig_Layer_1";
        }
        writeArefs(file, {{c.top, c.layers}});
        const bool oldDatabase = fs::exists(dataFilePath("db", "arefs.db"));
        const std::string oldBytes = oldDatabase ? tvtest::readFile(dataFilePath("db", "arefs.db")) : "";
        // Installed when the index transaction begins: the staging's
        // SpatiaLite resets SQLite's automatic extensions.
        std::unique_ptr<tvtest::SqliteAuthorizerFault> fault;
        GdsPublicationOptions options;
        if (c.commitRefused) {
            options.phaseObserver = [&fault](const char* phase) {
                if (std::string(phase) != "index") return;
                fault = std::make_unique<tvtest::SqliteAuthorizerFault>(
                    DBIndexStore::indexPath(), tvtest::SqliteAuthorizerFault::transaction("COMMIT"));
            };
        }
        const tvtest::PublishedGds published = tvtest::publishGds(file, {}, nullptr, options);
        if (c.commitRefused) {
            ASSERT_TRUE(fault);
            EXPECT_EQ(fault->refusals(), 1);
            fault.reset();
            EXPECT_EQ(published.state.resultText, "DBIndex COMMIT failed: not authorized");
            EXPECT_TRUE(tvtest::readFile(dataFilePath("db", "arefs.db")) == oldBytes) << "the old database is back";
        } else {
            ASSERT_TRUE(published.published()) << published.state.resultText;
            EXPECT_EQ(published.name, "arefs");
            top = c.top;
            layers = c.layers;
        }
        std::vector<std::string> tables;
        std::vector<std::string> offered;
        for (std::int16_t layer : layers) {
            tables.push_back("Orig_Layer_" + std::to_string(layer));
            offered.push_back("Layer_" + std::to_string(layer));
        }
        for (const char* when : {"after the publication", "after a restart"}) {
            SCOPED_TRACE(when);
            const std::vector<DBIndexEntry> entries = loadIndex();
            const DBIndexEntry* row = indexed(entries, "arefs");
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->baseName, "Orig");
            EXPECT_EQ(row->sourceKind, "gds");
            EXPECT_EQ(row->sourcePath, file.string());
            EXPECT_EQ(row->sourceCellName, top);
            EXPECT_EQ(wstest::tablesOf(row->desc), tables);
            std::vector<LayerDesc> described;
            row->desc.layerDescs(described);
            for (const LayerDesc& layer : described) {
                const bool edited = layer.layer == 1 && layerOneColoured;
                const LayerColor expected = edited ? LayerColor{0.25, 0.5, 0.75} : defaultLayerColor(layer.layer);
                EXPECT_EQ(layer.color, expected)
                    << layer.tbName;
            }
            EXPECT_EQ(dialogLayers(*row), offered);
            DBIndexStore::instance().reload();
        }
    }
}

TEST(IndexRebuildEndToEnd, AReimportRefreshesTheIndexRowWhole) {
    tvtest::expectChildPassed(tvtest::runChild("AReimportRefreshesTheIndexRowWhole"));
}

// Renumbers a layer of a published GDS database everywhere the import writes
// its number: the layer table (with its geometry registration, spatial index
// and triggers), the catalog, the shape sources and the sidecar.
void renumberLayer(const fs::path& database, const std::string& base, int from, int to) {
    const std::string oldTable = base + "_Layer_" + std::to_string(from);
    const std::string newTable = base + "_Layer_" + std::to_string(to);
    tvtest::SqliteTestConnection db(database);
    ASSERT_EQ(db.text("SELECT RenameTable('main', '" + oldTable + "', '" + newTable + "');"), "1");
    const std::string layers = " = " + std::to_string(to) + " WHERE ";
    db.exec("UPDATE tv_graph_tables SET tableName = '" + newTable + "', layer" + layers + "tableName = '" + oldTable +
            "';");
    db.exec("UPDATE GDSShapeSources SET tableName = '" + newTable + "', sourceLayer" + layers + "tableName = '" +
            oldTable + "';");
    db.exec("UPDATE local_shapes SET layer" + layers + "layer = " + std::to_string(from) + ";");
    db.exec("UPDATE source_map SET sourceLayer" + layers + "sourceLayer = " + std::to_string(from) + ";");
}

// A database an earlier import wrote from a GDS file of layers 44 (one box)
// and 300 (five boxes): table Orig_Layer_300 beside Orig_Layer_44, and an
// index row listing both as layer 44, the low byte of 300. The list's scan
// offers layer 44 alone and names the other table once in the log; the
// cutting dialog offers Layer_44, and its cut holds layer 44's box alone.
TV_CHILD_TEST(ALayerTableBeyond127IsLeftOutOfTheList) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP").boundary(44, 0, square(0, 0, 1000));
    for (int i = 1; i <= 5; ++i) writer.boundary(45, 0, square(2000 * i, 0, 1000));
    writer.endStructure();
    const fs::path file = dir / "legacy.gds";
    tvtest::writeGdsFile(file, writer.finish());
    const tvtest::PublishedGds published = tvtest::publishGds(file);
    ASSERT_TRUE(published.published()) << published.state.resultText;
    renumberLayer(published.database, "Orig", 45, 300);
    MultilayersDesc written;
    for (const char* table : {"Orig_Layer_44", "Orig_Layer_300"}) written.addLayer(44, "legacy", table);
    written.setLayerColor(44, defaultLayerColor(44));
    DBIndexStore::instance().updateDesc("legacy", "Orig", written);

    testing::internal::CaptureStdout();
    DBIndexStore::instance().reload();
    const std::string scanLog = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tvtest::linesHolding(scanLog, "Orig_Layer_300"), 1) << scanLog;
    const std::vector<DBIndexEntry> entries = loadIndex();
    const DBIndexEntry* row = indexed(entries, "legacy");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->sourceKind, "gds");
    EXPECT_EQ(wstest::tablesOf(row->desc), std::vector<std::string>{"Orig_Layer_44"});
    EXPECT_EQ(dialogLayers(*row), std::vector<std::string>{"Layer_44"});

    Published p;
    p.entry = *row;
    p.layers = {44};
    p.maxX = p.maxY = 1'000'000;  // layer 44's box
    // The tab refuses to open the renumbered layout, and a refused open
    // gives no document: the cut's source context is made from the
    // layout's rows as the database holds them.
    EXPECT_FALSE(loadSidecarProjection(published.database.string(), {}).ok);
    DisplayDocument document(defaultCellName());
    {
        sqlite3* connection = nullptr;
        std::string topCell;
        std::string message;
        ASSERT_TRUE(openSidecarReadOnly(connection, published.database.string(), message)) << message;
        const bool read = loadSidecarDocument(connection, openSidecar(connection), document, topCell, message);
        sqlite3_close(connection);
        ASSERT_TRUE(read) << message;
        EXPECT_EQ(document.topCellName(), "TOP");
    }
    const std::vector<CutTask> tasks = dialogTasks(p, document, 1, false);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.front().sourceTable, "Orig_Layer_44");
    runCut(p, tasks);
    tvtest::SqliteTestConnection cut(cutResultDatabasePath("legacy", tasks.front().targetTable), SQLITE_OPEN_READONLY);
    EXPECT_EQ(cut.text("SELECT count(DISTINCT orgID) || ' ' || CAST(sum(ST_Area(geometry)) AS INTEGER) FROM \"" +
                       tasks.front().targetTable + "\";"),
              "1 1000000000000")
        << "layer 44's one box of 1000 x 1000 nm";
}

TEST(IndexRebuildEndToEnd, ALayerTableBeyond127IsLeftOutOfTheListAndItsNeighbourCutsAlone) {
    tvtest::expectChildPassed(tvtest::runChild("ALayerTableBeyond127IsLeftOutOfTheList"));
}

}  // namespace
