// Hierarchical layouts the whole way. Each input is imported through the
// import coordinator with its real actions (the top cell chosen where the
// file has several), cut by the runner on a 2 x 2 main-field grid and on a
// 3 x 3 one by four threads as the cutting dialog builds the tasks, and compared with its source as the
// comparison entry opens it. Per input:
//  1. the top cell's bounds under the stored hierarchy (arrays as arrays)
//     equal the extent of its flattened rows;
//  2. every layer table loads as the source canvas loads it, each shape
//     bound to the GDS source of its row (defining cell, placement path,
//     datatype), and passes the canvas's identity checks;
//  3. every cut compares with its source without difference, exactly where
//     edges are axis-parallel or at 45 degrees, else within 2 pm of the
//     outline; the first cut opens in the dialog, both canvases load and the
//     dialog's own comparison says the same;
//  4. for a file with several top cells, the preview of each top cell shows
//     under every display id the polygon the ingest bound that id to.
// A fragment taken out of one cut then shows as exactly its area missing.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QLabel>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../db/CutFragmentGeometry.h"
#include "ComparisonFixture.h"
#include "CutJobEndToEndSupport.h"
#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "Converter/TarveloConverter.h"
#include "cutting/CutComparison.h"
#include "cutting/CutComparisonContext.h"
#include "canvas/DisplayIdentity.h"
#include "display/DocumentBounds.h"
#include "display/GraphTableLoader.h"
#include "display_model/GeometryDecoding.h"
#include "import/GdsImportCoordinator.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "workspace/DBIndexStore.h"

namespace {

namespace fs = std::filesystem;
using namespace comparisontest;
using namespace cutendtoend;
using piecegeometry::doubledArea;
using tvtest::GdsPlacement;
using tvtest::GdsPoint;

// The import as the database manager panel drives it: native layouts parked
// by the install hook, promotions granted, the top-cell question answered
// with the chosen cell, the ingest started once the task is parsed.
class CoordinatorImport {
public:
    CoordinatorImport() {
        coordinator_.setNativeLayoutHooks(
            [this](const QString&, std::uint64_t, std::unique_ptr<PreparedLayoutGeometry> layout, QString&) {
                layouts_.push_back(std::move(layout));
                return true;
            },
            [this](const QString&, std::uint64_t, std::shared_ptr<const LayoutBusinessSidecarV2>, QString& ticket,
                   QString&) {
                ticket = QStringLiteral("T%1").arg(++tickets_);
                return true;
            },
            [](const QString&, std::uint64_t, const QString&, std::shared_ptr<const LayoutBusinessSidecarV2>,
               QString&) { return true; },
            [](const QString&, std::uint64_t, const QString&, QString&) { return true; });
        QObject::connect(&coordinator_, &GdsImportCoordinator::topCellSelectionRequired,
                         [this](const QString& taskId, const TopCellPreviewInfo&) {
                             EXPECT_TRUE(coordinator_.submitTopCellSelection(taskId, top_, true));
                         });
        QObject::connect(&coordinator_, &GdsImportCoordinator::taskChanged, [this](const GdsImportTaskSnapshot& s) {
            if (s.state != GdsImportTaskState::Parsed) return;
            QMetaObject::invokeMethod(
                &coordinator_, [this, id = s.taskId] { coordinator_.startIngest(id); }, Qt::QueuedConnection);
        });
        QObject::connect(&coordinator_, &GdsImportCoordinator::taskCompleted,
                         [this](const QString& taskId, const std::vector<IngestDisplayRowBinding>& bindings) {
                             completed_[taskId] = bindings;
                         });
    }
    ~CoordinatorImport() { coordinator_.shutdown(); }

    // Imports file with top as its top cell; the bindings of the completed
    // ingest, or nothing when the import did not complete.
    std::optional<std::vector<IngestDisplayRowBinding>> run(const fs::path& file, const std::string& top) {
        top_ = QString::fromStdString(top);
        const QString id = coordinator_.startImportTask(QString::fromStdString(file.string()), false);
        EXPECT_FALSE(id.isEmpty());
        if (id.isEmpty()) return std::nullopt;
        EXPECT_TRUE(spinUntil([&] { return completed_.count(id) != 0 || failed(id); }, 60000));
        EXPECT_TRUE(spinUntil([&] { return !coordinator_.hasActiveWork(); }, 60000));
        const auto snapshot = coordinator_.taskSnapshot(id);
        EXPECT_TRUE(snapshot && snapshot->state == GdsImportTaskState::Completed)
            << (snapshot ? snapshot->message.toStdString() : std::string("no task"));
        if (completed_.count(id) == 0) return std::nullopt;
        return completed_[id];
    }

private:
    bool failed(const QString& id) const {
        const auto snapshot = coordinator_.taskSnapshot(id);
        return !snapshot || (isFinalImportTaskState(snapshot->state) && snapshot->state != GdsImportTaskState::Completed);
    }

    GdsImportCoordinator coordinator_;
    std::vector<std::unique_ptr<PreparedLayoutGeometry>> layouts_;
    std::map<QString, std::vector<IngestDisplayRowBinding>> completed_;
    QString top_;
    int tickets_ = 0;
};

// The index entry of the database published for file and top.
std::string publishedName(const fs::path& file, const std::string& top) {
    std::vector<DBIndexEntry> entries;
    EXPECT_TRUE(DBIndexStore::instance().loadEntries(entries));
    for (const DBIndexEntry& e : entries) {
        if (e.sourceKind == "gds" && e.sourceCellName == top && fs::path(e.sourcePath) == fs::canonical(file)) {
            return e.Name;
        }
    }
    ADD_FAILURE() << "no index entry for " << file << " / " << top;
    return {};
}

// A 1 um square at (x, y) and a triangle with a 45-degree edge above it, in
// nanometres.
std::vector<GdsPoint> square(std::int32_t x, std::int32_t y, std::int32_t side = 1000) {
    return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
}
std::vector<GdsPoint> triangle(std::int32_t x, std::int32_t y) { return {{x, y}, {x + 1000, y}, {x, y + 1000}}; }

// One cell: squares on layer 1 with datatypes 0 and 1, a triangle on layer 2
// with datatype 1.
fs::path writeFlatDatatypes(const fs::path& folder) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP");
    writer.boundary(1, 0, square(0, 0));
    writer.boundary(1, 1, square(2000, 0));
    writer.boundary(1, 1, square(0, 3000, 2000));
    writer.boundary(2, 1, triangle(4000, 4000));
    writer.endStructure();
    const fs::path file = folder / "datatypes.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// LEAF (a square on layer 1, a triangle on layer 2) on a 3 x 2 array in ROW;
// TOP places ROW on a 2 x 2 array (an array of arrays) and LEAF turned by 90
// degrees, mirrored, magnified by 2 and by 0.5, and on a 2 x 1 array turned
// by 270 degrees. No two placed shapes overlap.
fs::path writeArraysAndOrientations(const fs::path& folder) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("LEAF").boundary(1, 0, square(0, 0)).boundary(2, 0, triangle(0, 2000)).endStructure();
    writer.beginStructure("ROW").aref("LEAF", 3, 2, {0, 0}, {6000, 0}, {0, 8000}).endStructure();
    writer.beginStructure("TOP");
    writer.aref("ROW", 2, 2, {0, 0}, {20000, 0}, {0, 20000});
    writer.sref("LEAF", {30000, 0}, GdsPlacement{false, 1.0, 90.0});
    writer.sref("LEAF", {35000, 5000}, GdsPlacement{true, 1.0, 0.0});
    writer.sref("LEAF", {40000, 0}, GdsPlacement{false, 2.0, 0.0});
    writer.sref("LEAF", {45000, 0}, GdsPlacement{false, 0.5, 0.0});
    writer.aref("LEAF", 2, 1, {50000, 0}, {60000, 0}, {50000, 10000}, GdsPlacement{false, 1.0, 270.0});
    writer.endStructure();
    const fs::path file = folder / "arrays.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// Two top cells placing PAD (a 100 um square on layer 1 with a 45-degree
// triangle on layer 2): WIDE at 3.2 mm on either side of the origin, so that
// the layout, its cut ranges and its comparison bounds pass +-3e9 pm (beyond
// 2^31 pm); NEAR turned by 180 degrees at the origin. No vertex lies on a
// main-field edge of the 2 x 2 grid (a vertex there leaves a point fragment
// in the neighbouring field).
fs::path writeSeveralTops(const fs::path& folder) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("PAD")
        .boundary(1, 0, square(0, 0, 100'000))
        .boundary(2, 0, {{0, 150'000}, {100'000, 150'000}, {0, 250'000}})
        .endStructure();
    writer.beginStructure("WIDE")
        .sref("PAD", {-3'200'000, 0})
        .sref("PAD", {3'100'000, -260'000})
        .endStructure();
    writer.beginStructure("NEAR").sref("PAD", {0, 0}, GdsPlacement{false, 1.0, 180.0}).endStructure();
    const fs::path file = folder / "tops.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

struct Input {
    fs::path file;
    std::string top;
};

std::int64_t rowCount(const fs::path& database, const std::string& table) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY);
    return std::stoll(db.text("SELECT count(*) FROM \"" + table + "\";"));
}

// Edges all axis-parallel or at 45 degrees, and the outline's length (pm).
struct Outline {
    bool exactAngles = true;
    double length = 0;
};

Outline outlineOf(const Polygons& polygons) {
    Outline out;
    for (const Path64& ring : polygons.rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Point64& a = ring[i];
            const Point64& b = ring[(i + 1) % ring.size()];
            const std::int64_t dx = b.x - a.x, dy = b.y - a.y;
            if (dx != 0 && dy != 0 && std::llabs(dx) != std::llabs(dy)) out.exactAngles = false;
            out.length += std::hypot(static_cast<double>(dx), static_cast<double>(dy));
        }
    }
    return out;
}

// Every display shape of the loaded table carries its row's GDS source.
void expectSourceBindings(const fs::path& database, const std::string& table, const DisplayDocument& document) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT rowId, sourceCellName, COALESCE(instancePath,''), sourceDataType FROM "
                                 "GDSShapeSources WHERE tableName=?;",
                                 -1, &rows, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(rows, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::map<std::int64_t, std::tuple<std::string, std::string, std::int32_t>> sources;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        sources[sqlite3_column_int64(rows, 0)] = {reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)),
                                                  reinterpret_cast<const char*>(sqlite3_column_text(rows, 2)),
                                                  sqlite3_column_int(rows, 3)};
    }
    sqlite3_finalize(rows);
    ASSERT_EQ(sources.size(), document.shapeCount()) << table;
    for (const DisplayShapeId& shape : document.shapes()) {
        const auto& [cell, path, datatype] = sources.at(shape.dbRowId);
        EXPECT_EQ(shape.binding.sourceCellName, cell) << table << " row " << shape.dbRowId;
        if (!path.empty()) {
            EXPECT_EQ(shape.binding.instancePath, path) << table << " row " << shape.dbRowId;
        }
        EXPECT_EQ(shape.binding.sourceDataType, datatype) << table << " row " << shape.dbRowId;
    }
}

// For every binding the ingest made, the preview of top shows under that
// display id the polygon whose row it names.
void expectPreviewIdsMatchBindings(const fs::path& file, const std::string& top, const fs::path& database,
                                   const std::vector<IngestDisplayRowBinding>& bindings) {
    const std::unique_ptr<GDSReader> reader = GDSReader::create(file.wstring().c_str(), nullptr, {});
    const DisplayDocument preview = reader->buildPreviewDocument(top, ShapeSyncState::PreviewOnly);
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT sourceCellName, sourceShapeOrdinal, sourceLayer, sourceDataType FROM "
                                 "GDSShapeSources WHERE displayId=? AND rowId=?;",
                                 -1, &row, nullptr),
              SQLITE_OK);
    for (const IngestDisplayRowBinding& binding : bindings) {
        sqlite3_reset(row);
        sqlite3_bind_int64(row, 1, static_cast<std::int64_t>(binding.displayId));
        sqlite3_bind_int64(row, 2, binding.dbRowId);
        ASSERT_EQ(sqlite3_step(row), SQLITE_ROW) << "display id " << binding.displayId;
        const auto shape = preview.findShape(binding.displayId);
        ASSERT_TRUE(shape) << top << ": no preview shape " << binding.displayId;
        EXPECT_EQ(shape->cellName, reinterpret_cast<const char*>(sqlite3_column_text(row, 0)))
            << top << " display id " << binding.displayId;
        ASSERT_FALSE(shape->occurrences.empty());
        EXPECT_EQ(shape->occurrences.front().sourceShapeOrdinal, sqlite3_column_int64(row, 1))
            << top << " display id " << binding.displayId;
        EXPECT_EQ(shape->layer, sqlite3_column_int(row, 2)) << top << " display id " << binding.displayId;
        EXPECT_EQ(shape->datatype, sqlite3_column_int(row, 3)) << top << " display id " << binding.displayId;
    }
    sqlite3_finalize(row);
}

bool zeroArea(const QString& line) { return line.contains(QStringLiteral("缺失/新增面积 0 / 0 µm²")); }

// Opens the cut through the comparison entry (one candidate: no question),
// waits for both canvases and runs the dialog's own comparison.
void compareInTheDialog(QWidget& parent, const std::string& cutPath, bool exactAngles) {
    DBIndexEntry cutEntry;
    ASSERT_TRUE(readCutResultEntry(cutPath, cutEntry));
    openCutResultComparison(cutEntry, &parent);
    std::unique_ptr<EBWComparisonDialog> d(dialogOf(parent));
    ASSERT_TRUE(d);
    auto* status = d->findChild<QLabel*>(QStringLiteral("comparisonStatus"));
    ASSERT_TRUE(spinUntil([&] { return d->loadedCanvasCount() == 2; }, 60000)) << status->text().toStdString();
    auto* button = d->findChild<QPushButton*>(QStringLiteral("ebwCompareGeometry"));
    button->click();
    ASSERT_TRUE(spinUntil([&] { return status->text().startsWith(QStringLiteral("差异计算完成")); }, 60000))
        << status->text().toStdString();
    const QStringList lines = status->text().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.front(), QStringLiteral("差异计算完成：本次切割范围。"));
    for (int i = 1; i < lines.size() && exactAngles; ++i) EXPECT_TRUE(zeroArea(lines[i])) << lines[i].toStdString();
}

struct CutOfInput {
    Published published;
    std::vector<CutTask> tasks;
};

CutOfInput importCutAndCompare(CoordinatorImport& import, const Input& in, QWidget& parent, bool severalTops) {
    CutOfInput out;
    const auto bindings = import.run(in.file, in.top);
    if (!bindings) return out;
    const std::string name = publishedName(in.file, in.top);
    if (name.empty()) return out;
    out.published = describePublished(name);
    const Published& p = out.published;
    const fs::path source = dataFilePath("db", p.entry.Name + ".db");
    if (severalTops) expectPreviewIdsMatchBindings(in.file, in.top, source, *bindings);

    // 1. Bounds under the stored hierarchy against the flattened rows.
    const SidecarProjection projection = loadSidecarProjection(source.string(), [] { return false; });
    EXPECT_TRUE(projection.ok) << projection.message;
    if (!projection.ok) return out;
    DocumentBounds box;
    EXPECT_TRUE(computeCellBounds(projection.document, in.top, box));
    EXPECT_EQ(box, (DocumentBounds{p.minX, p.minY, p.maxX, p.maxY}));

    // 2. Every layer table as the source canvas loads it.
    std::map<std::string, Outline> outlines;
    for (const std::int32_t layer : p.layers) {
        const std::string table = p.entry.baseName + "_Layer_" + std::to_string(layer);
        GraphTableLoadRequest request;
        request.databasePath = source.string();
        request.tableName = table;
        request.cellName = in.top;
        request.layer = layer;
        request.coordinateUnitPm = 1000;
        const GraphTableLoadResult loaded = loadGeometryStoreDocument(request);
        EXPECT_TRUE(loaded.ok) << table << ": " << loaded.message;
        EXPECT_EQ(loaded.shapeCount, rowCount(source, table)) << table;
        if (loaded.ok) {
            expectSourceBindings(source, table, loaded.document);
            // The checks the source canvas makes before it draws the table.
            const KLayoutSourceIdentityIndex identity(loaded.document,
                                                      CutResultIdentityKey{in.top, table, "db", layer});
            EXPECT_TRUE(identity.isValid()) << table;
            for (const DisplayShapeId& shape : loaded.document.shapes()) {
                EXPECT_TRUE(isCanonicalDbShapeBinding(shape, table, "db")) << table << " row " << shape.dbRowId;
            }
        }
        outlines[table] = outlineOf(readPolygons(source, table));
    }

    // 3. The cut on a 2 x 2 grid, then on a 3 x 3 one by four threads, every
    // piece compared with its source. The 3 x 3 grid's edges fall a few pm
    // from shape edges here and there; a piece that thin is published as a
    // line of its width below the dialog's 10 nm exposure minimum, as it must
    // be, so that grid's cut is checked with the smallest minimum, 1 pm.
    bool opened = false;
    for (const auto& [grid, threads] : {std::pair<int, unsigned>{2, 0}, {3, 4}}) {
        out.tasks = dialogTasks(p, projection.document, grid, false, 1.0, grid == 3 ? 0.001 : 0.0);
        runCut(p, out.tasks, threads);
        for (const CutTask& t : out.tasks) {
            SCOPED_TRACE(t.targetTable + " on the " + std::to_string(grid) + " x " + std::to_string(grid) + " grid");
            const std::string cutPath = cutResultDatabasePath(p.entry.Name, t.targetTable);
            const CutComparisonContext context = loadCutComparisonContext(cutPath, t.targetTable);
            EXPECT_TRUE(context.bounds.has_value());
            const CutComparisonResult compared =
                compareCutResult(source.string(), t.sourceTable, cutPath, t.targetTable, context, nullptr);
            EXPECT_TRUE(compared.ok) << compared.message;
            const Outline& outline = outlines.at(t.sourceTable);
            const double tolerance = outline.exactAngles ? 0.0 : 2.0 * outline.length;
            for (const CutComparisonDoseRow& row : compared.rows) {
                EXPECT_LE(row.missingArea, tolerance) << "dose " << row.dose;
                EXPECT_LE(row.addedArea, tolerance) << "dose " << row.dose;
                EXPECT_EQ(row.missingLength + row.addedLength, 0.0) << "dose " << row.dose;
                EXPECT_EQ(row.missingPoints + row.addedPoints, 0) << "dose " << row.dose;
            }
            // The first cut holding fragments opens in the dialog.
            if (!opened && rowCount(cutPath, t.targetTable) > 0) {
                opened = true;
                compareInTheDialog(parent, cutPath, outline.exactAngles);
            }
        }
    }
    return out;
}

// Takes out of the cut a fragment that overlaps no other one and expects
// exactly its area missing at its dose, nothing else.
void removedFragmentIsMissing(const Published& p, const CutTask& t) {
    const std::string cutPath = cutResultDatabasePath(p.entry.Name, t.targetTable);
    struct Fragment {
        std::int64_t id;
        double dose;
        Paths64 rings;
    };
    std::vector<Fragment> fragments;
    {
        tvtest::SqliteTestConnection db(cutPath, SQLITE_OPEN_READONLY);
        sqlite3_stmt* rows = nullptr;
        const std::string sql = "SELECT id, dose, AsBinary(geometry) FROM \"" + t.targetTable + "\" ORDER BY id;";
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &rows, nullptr), SQLITE_OK);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            Fragment f{sqlite3_column_int64(rows, 0), sqlite3_column_double(rows, 1), {}};
            for (const DisplayGeometryPart& part : decodeWkbGeometry(
                     sqlite3_column_blob(rows, 2), static_cast<std::size_t>(sqlite3_column_bytes(rows, 2)))) {
                if (part.kind != 3 || !part.holes.empty()) continue;
                Path64 ring;
                for (const ShapePoint& point : part.outline) ring.push_back({point.x, point.y});
                if (!ring.empty() && ring.front() == ring.back()) ring.pop_back();
                f.rings.push_back(ring);
            }
            fragments.push_back(std::move(f));
        }
        sqlite3_finalize(rows);
    }
    const auto overlapsOthers = [&](std::size_t k) {
        Paths64 others;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            if (i != k) others.insert(others.end(), fragments[i].rings.begin(), fragments[i].rings.end());
        }
        Clipper64 clipper;
        clipper.AddSubject(piecegeometry::evenOddArea(fragments[k].rings));
        clipper.AddClip(piecegeometry::evenOddArea(others));
        Paths64 common;
        clipper.Execute(ClipType::Intersection, FillRule::NonZero, common);
        return !common.empty();
    };
    std::size_t chosen = fragments.size();
    for (std::size_t k = 0; k < fragments.size() && chosen == fragments.size(); ++k) {
        if (fragments[k].rings.size() == 1 && !overlapsOthers(k)) chosen = k;
    }
    ASSERT_LT(chosen, fragments.size()) << "no lone fragment in " << t.targetTable;
    const __int128 doubled = doubledArea(fragments[chosen].rings.front());
    const double area = static_cast<double>(doubled < 0 ? -doubled : doubled) / 2.0;
    tvtest::SqliteTestConnection(cutPath).exec("DELETE FROM \"" + t.targetTable +
                                               "\" WHERE id=" + std::to_string(fragments[chosen].id) + ";");

    const CutComparisonContext context = loadCutComparisonContext(cutPath, t.targetTable);
    const CutComparisonResult compared =
        compareCutResult(dataFilePath("db", p.entry.Name + ".db"), t.sourceTable, cutPath, t.targetTable,
                         context, nullptr);
    ASSERT_TRUE(compared.ok) << compared.message;
    for (const CutComparisonDoseRow& row : compared.rows) {
        EXPECT_EQ(row.missingArea, row.dose == fragments[chosen].dose ? area : 0.0) << "dose " << row.dose;
        EXPECT_EQ(row.addedArea, 0.0) << "dose " << row.dose;
    }
}

void runInputs(const std::vector<Input>& inputs, const std::set<fs::path>& severalTops, const fs::path& removeFrom) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir logs;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logs / "import.log").string());
    QWidget parent;
    CoordinatorImport import;
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.file.filename().string() + " / " + in.top);
        const CutOfInput cut = importCutAndCompare(import, in, parent, severalTops.count(in.file) != 0);
        if (in.file == removeFrom && !cut.tasks.empty()) removedFragmentIsMissing(cut.published, cut.tasks.front());
    }
}

TV_CHILD_TEST(GeneratedHierarchiesCompared) {
    tvtest::TempDir dir;
    const fs::path datatypes = writeFlatDatatypes(dir.path());
    const fs::path arrays = writeArraysAndOrientations(dir.path());
    const fs::path tops = writeSeveralTops(dir.path());
    runInputs({{datatypes, "TOP"}, {arrays, "TOP"}, {tops, "WIDE"}, {tops, "NEAR"}}, {tops}, arrays);
}

TV_CHILD_TEST(RealHierarchiesCompared) {
    const fs::path gds = tvtest::realTestDataDir() / "gds";
    std::vector<Input> inputs = {{gds / "t11.gds", "TOPTOP"}, {gds / "arefs.gds", "A"}, {gds / "arefs_skew.gds", "A"}};
    for (const char* top : {"TOP_CELL_3_C", "TOP_CELL_1", "TOP_CELL_2", "TOP_CELL_3", "TOP_CELL_3_B"}) {
        inputs.push_back({gds / "issue-1353.gds", top});
    }
    runInputs(inputs, {gds / "issue-1353.gds"}, gds / "t11.gds");
}

TEST(HierarchicalComparison, GeneratedHierarchiesImportedCutAndCompared) {
    tvtest::expectChildPassed(tvtest::runChild("GeneratedHierarchiesCompared"));
}

TEST(HierarchicalComparison, RealHierarchiesImportedCutAndCompared) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("RealHierarchiesCompared"));
}

}  // namespace
