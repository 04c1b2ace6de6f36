/*
 * Takes a layout the whole way for the end to end tests: import and publish a source, set up the
 * cut in the real dialog, run the tasks, and read back the pieces or the exported database. The
 * publish functions return the index entry, layers and, for GDS, the projection; the dialog
 * functions turn those into tasks, and runCutTasks feeds them to the cut runner. Failures along
 * the way are mainly recorded as test failures without stopping, so callers can receive empty or
 * partial results. Coordinates are whole pm except where a value goes into a dialog box, which
 * takes nm.
 */
#include "CutJobEndToEndSupport.h"

#include <sqlite3.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "../db/CutFragmentGeometry.h"
#include "CutJobFixture.h"
#include "TestSupport.h"
#include "WorkflowFixture.h"
#include "display_model/GeometryDecoding.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "import/CifImport.h"
#include "import/EbwImportDriver.h"
#include "import/PreparedSourceImport.h"
#include "publish/PublishedGds.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "workflow/ConvertParamWin.h"
#include "workflow/CutJobRunner.h"
#include "workflow/CuttingSourceContext.h"
#include "workspace/DBIndexStore.h"
#include "workspace/WorkspaceScan.h"

namespace cutendtoend {

namespace fs = std::filesystem;
using piecegeometry::doubledArea;

namespace {

// Copies the points into a Clipper path and drops the repeated closing point, since a path there
// is closed implicitly and the edge loop in readPolygons joins last to first itself.
Path64 ringOf(const std::vector<ShapePoint>& points, bool outer) {
    Path64 ring;
    for (const ShapePoint& p : points) ring.push_back({p.x, p.y});
    if (!ring.empty() && ring.front() == ring.back()) ring.pop_back();
    // Outer rings counter-clockwise and holes clockwise, so that overlapping
    // polygons add up under the non-zero rule whatever their stored order.
    if ((doubledArea(ring) < 0) == outer) std::reverse(ring.begin(), ring.end());
    return ring;
}

}  // namespace

// Gathers the rings of every polygon in a table, holes included, in one flat list. If the query
// cannot be prepared, for instance because the table is missing, it records a failure and returns
// no rings, so an empty result alone does not mean an empty table.
Polygons readPolygons(const std::filesystem::path& file, const std::string& table) {
    tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
    sqlite3_stmt* rows = nullptr;
    Polygons out;
    const std::string sql = "SELECT AsBinary(geometry) FROM \"" + table + "\";";
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
        return out;
    }
    while (sqlite3_step(rows) == SQLITE_ROW) {
        const auto parts = decodeWkbGeometry(sqlite3_column_blob(rows, 0), static_cast<std::size_t>(sqlite3_column_bytes(rows, 0)));
        for (const DisplayGeometryPart& part : parts) {
            // Only parts of this kind are taken as an outline with holes; others are skipped
            // without a failure and do not affect the rectilinear flag either.
            if (part.kind != 3) continue;
            out.rings.push_back(ringOf(part.outline, true));
            for (const auto& hole : part.holes) out.rings.push_back(ringOf(hole, false));
        }
    }
    sqlite3_finalize(rows);
    // One slanted edge anywhere clears the flag for the whole table. The modulo brings in the edge
    // from the last point back to the first, which would otherwise go unchecked because the
    // closing point was removed.
    for (const Path64& ring : out.rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Point64& a = ring[i];
            const Point64& b = ring[(i + 1) % ring.size()];
            if (a.x != b.x && a.y != b.y) out.rectilinear = false;
        }
    }
    return out;
}

// Expects exactly one top cell, and looks the result up again by name in the index rather than
// trusting the publisher's own state, so the stored entry is checked as well.
Published publish(const std::filesystem::path& file) {
    const tvtest::PublishedGds published = tvtest::publishGds(file);
    EXPECT_EQ(published.tops.size(), 1U);
    EXPECT_TRUE(published.published()) << published.state.resultText;
    Published out = describePublished(published.name);
    EXPECT_EQ(out.entry.sourceCellName, published.root);
    EXPECT_EQ(fs::path(out.entry.sourcePath), file);
    return out;
}

// Reads the entry from the index, the layer numbers from the table names and the extent from the
// geometries. If no GDS entry has the name, it stops before opening a database and returns an
// empty description.
Published describePublished(const std::string& name) {
    Published out;
    std::vector<DBIndexEntry> entries;
    EXPECT_TRUE(DBIndexStore::instance().loadEntries(entries));
    for (const DBIndexEntry& e : entries) {
        if (e.sourceKind == "gds" && e.Name == name) out.entry = e;
    }
    EXPECT_FALSE(out.entry.Name.empty()) << name;
    if (out.entry.Name.empty()) return out;
    tvtest::SqliteTestConnection db(dataFilePath("db", out.entry.Name + ".db"), SQLITE_OPEN_READONLY);
    sqlite3_stmt* tables = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", -1, &tables, nullptr);
    while (sqlite3_step(tables) == SQLITE_ROW) {
        std::string base;
        std::int32_t layer = 0;
        // Skips the metadata tables and the layers of any other base name in the same file.
        if (parseLayerTableName(reinterpret_cast<const char*>(sqlite3_column_text(tables, 0)), base, layer) &&
            base == out.entry.baseName) {
            out.layers.push_back(layer);
        }
    }
    sqlite3_finalize(tables);
    // The query sorts names as text, where Layer_10 comes before Layer_2, so the numbers are
    // sorted again as numbers.
    std::sort(out.layers.begin(), out.layers.end());
    EXPECT_FALSE(out.layers.empty());
    // Joins the layer tables into one source for the bounds query. UNION ALL keeps duplicates
    // without comparing geometries, which cannot change a minimum or maximum.
    std::string extent;
    for (std::int32_t layer : out.layers) {
        extent += std::string(extent.empty() ? "" : " UNION ALL ") + "SELECT geometry FROM \"" + out.entry.baseName +
                  "_Layer_" + std::to_string(layer) + "\"";
    }
    // The casts make SQLite print whole numbers without a decimal part, so the one line of text
    // splits at its blanks into the four values.
    const std::string bounds =
        db.text("SELECT CAST(min(MbrMinX(geometry)) AS INTEGER)||' '||CAST(min(MbrMinY(geometry)) AS INTEGER)||' '||"
                "CAST(max(MbrMaxX(geometry)) AS INTEGER)||' '||CAST(max(MbrMaxY(geometry)) AS INTEGER) FROM (" +
                extent + ");");
    std::istringstream(bounds) >> out.minX >> out.minY >> out.maxX >> out.maxY;
    EXPECT_LT(out.minX, out.maxX) << bounds;
    EXPECT_LT(out.minY, out.maxY) << bounds;
    return out;
}

// Cuts the part of the layout that starts at its lower corner: part scales width and height, so
// 0.5 of a layout from 0 to 9999 is 5000 pm. Reverse tone is set through the advanced dialog, as a
// user would.
std::vector<CutTask> dialogTasks(const Published& p, const DisplayDocument& document, int grid, bool reverse,
                                 double part, double smallShapeNm) {
    std::vector<CutTask> tasks;
    ConvertParamWin d(QString::fromStdString(p.entry.baseName), QString::fromStdString(p.entry.Name), p.entry);
    // The proposal has to be in before anything is typed; arriving later it would overwrite the
    // range set below.
    EXPECT_TRUE(wftest::waitForRange(d));
    // The document is captured by reference, which holds because the dialog ends with this
    // function and the caller's document outlives it.
    d.setCuttingSourceSupplier([&document] {
        CuttingSourceContext context = makeCuttingSourceContext(document, true);
        context.pageIdentity = QStringLiteral("page-1");
        return context;
    });
    // The extent includes both end coordinates, hence the + 1 before scaling; the cast back to an
    // integer drops any fraction of a pm.
    const auto width = static_cast<std::int64_t>(static_cast<double>(p.maxX - p.minX + 1) * part);
    const auto height = static_cast<std::int64_t>(static_cast<double>(p.maxY - p.minY + 1) * part);
    d.MainFieldStartX->setValue(static_cast<double>(p.minX) / 1000.0);
    d.MainFieldStartY->setValue(static_cast<double>(p.minY) / 1000.0);
    d.MainFieldWidth->setValue(static_cast<double>(width) / 1000.0);
    d.MainFieldHeight->setValue(static_cast<double>(height) / 1000.0);
    // Both branches ask for 4 by 4 sub fields in a main field. With a grid they are given as
    // counts; with a single field as a quarter of the range in whole pm, so a width of 10001 gives
    // 2500.
    if (grid > 1) {
        d.useMultiMainField->setChecked(true);
        d.m_iMainFieldCountX->setValue(grid);
        d.m_iMainFieldCountY->setValue(grid);
        d.m_iSubFieldCountX->setValue(4);
        d.m_iSubFieldCountY->setValue(4);
    } else {
        d.SubFieldWidth->setValue(static_cast<double>(width / 4) / 1000.0);
        d.SubFieldHeight->setValue(static_cast<double>(height / 4) / 1000.0);
    }
    if (smallShapeNm > 0) d.SmallShapeThreshold->setValue(smallShapeNm);
    if (reverse) {
        wftest::withNextModal(
            [](QWidget* modal) {
                modal->findChild<QCheckBox*>(QStringLiteral("m_bReverseTone"))->setChecked(true);
                modal->findChild<QPushButton*>(QStringLiteral("ok"))->click();
            },
            [&d] { d.advance->click(); });
        EXPECT_TRUE(d.parameters().m_bReverseTone);
    }
    EXPECT_EQ(wftest::pressOk(d), QString());
    EXPECT_TRUE(d.isAccepted());
    EXPECT_TRUE(d.buildCutTasks(tasks)) << d.errorMessage().toStdString();
    // One task for each layer and main field: three layers on a 2 by 2 grid make 12. A count that
    // differs means a layer was not ticked or a field was lost.
    EXPECT_EQ(tasks.size(), p.layers.size() * static_cast<std::size_t>(grid * grid));
    for (const CutTask& t : tasks) EXPECT_TRUE(t.scopePresent) << t.targetTable;
    return tasks;
}

// Compares the full closing message, so a run that ends in any other state fails here with its own
// text in the output.
void runCut(const Published& p, const std::vector<CutTask>& tasks, unsigned threads) {
    EXPECT_EQ(runCutTasks(tasks, p.entry.Name, threads).toMessage(), "切割完成！可右键切割结果数据库导出 EDB。");
}

// Unlike the other sources this one carries a projection, from which dialogCutTasks takes the
// page's cutting context. The callback is the cancel question and always answers no.
DialogSource publishGdsSource(const std::filesystem::path& file) {
    DialogSource out;
    out.p = publish(file);
    out.projection = loadSidecarProjection(dataFilePath("db", out.p.entry.Name + ".db"), [] { return false; });
    EXPECT_TRUE(out.projection->ok) << out.projection->message;
    return out;
}

// Writes the prepared import to the data folder and builds the index entry by hand, as a plain
// database with the single layer 1. A null import is recorded as a failure and returns before
// anything is written. SpatiaLite is not loaded because only the ordinary names in tv_graph_tables
// are read.
DialogSource publishPrepared(const std::shared_ptr<PreparedSourceImport>& prepared, const std::string& name,
                             bool curved) {
    DialogSource out;
    if (prepared == nullptr) {
        ADD_FAILURE() << "nothing imported for " << name;
        return out;
    }
    const std::string database = dataFilePath("db", name + ".db");
    std::string error;
    EXPECT_TRUE(prepared->publish(database, [] { return false; }, [](double) {}, error, nullptr)) << error;
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    DBIndexEntry& e = out.p.entry;
    e.baseName = e.tableName = db.text("SELECT tableName FROM tv_graph_tables;");
    e.Name = name;
    e.sourceKind = "db";
    e.sourcePath = database;
    e.sourceCellName = db.text("SELECT cellName FROM tv_graph_tables;");
    e.layer = 1;
    e.coordinateUnitPm = 1000;
    out.p.layers = {1};
    out.curved = curved;
    return out;
}

// Wraps the shapes in CIF symbol 1 on layer 1 and calls it once. The text is inserted as it is,
// right before DF, so it must end its last command with its own semicolon.
DialogSource publishCif(const std::string& shapes, const std::filesystem::path& file, const std::string& name) {
    tvtest::writeFile(file, "DS 1;\nL 1;\n" + shapes + "DF;\nC 1;\nE\n");
    return publishPrepared(importCifToPreparedSource(file.string(), {}), name, false);
}

// A failed import is reported with its own error first; if it also yields no prepared source,
// publishPrepared adds a second failure and returns an empty result instead of dereferencing null.
DialogSource publishEbw(const tvtest::EbwTestModel& model, const std::filesystem::path& file, const std::string& name,
                        bool curved) {
    model.writeFile(file);
    EbwImportOptions options;
    options.sourcePath = file.string();
    options.curveTolerancePm = 1.0;
    EbwImportResult imported;
    const std::shared_ptr<PreparedSourceImport> prepared = importEbwToPreparedSource(options, imported);
    EXPECT_TRUE(imported.ok) << imported.error;
    return publishPrepared(prepared, name, curved);
}

std::vector<CutTask> dialogCutTasks(const DialogSource& s, const DialogCut& c) {
    std::vector<CutTask> tasks;
    const DBIndexEntry& e = s.p.entry;
    ConvertParamWin d(QString::fromStdString(e.baseName), QString::fromStdString(e.Name), e);
    // Needed even when no range is given, because the cut then uses the range the dialog proposes.
    EXPECT_TRUE(wftest::waitForRange(d));
    if (s.projection) {
        const DisplayDocument& document = s.projection->document;
        d.setCuttingSourceSupplier([&document] {
            CuttingSourceContext context = makeCuttingSourceContext(document, true);
            context.pageIdentity = QStringLiteral("page-1");
            return context;
        });
    }
    const auto nm = [](std::int64_t pm) { return static_cast<double>(pm) / 1000.0; };
    // The four numbers are start x, start y, width and height in pm; without them the proposal
    // stands.
    if (c.range) {
        d.MainFieldStartX->setValue(nm((*c.range)[0]));
        d.MainFieldStartY->setValue(nm((*c.range)[1]));
        d.MainFieldWidth->setValue(nm((*c.range)[2]));
        d.MainFieldHeight->setValue(nm((*c.range)[3]));
    }
    // subX and subY change meaning with the mode: numbers of sub fields in count mode, pm
    // otherwise. A subX of 100 is thus 100 fields here but 0.1 nm in the other branch.
    if (c.byCount) {
        d.useMultiMainField->setChecked(true);
        d.m_iMainFieldCountX->setValue(c.mainX);
        d.m_iMainFieldCountY->setValue(c.mainY);
        d.m_iSubFieldCountX->setValue(static_cast<int>(c.subX));
        d.m_iSubFieldCountY->setValue(static_cast<int>(c.subY));
    } else {
        d.SubFieldWidth->setValue(nm(c.subX));
        d.SubFieldHeight->setValue(nm(c.subY));
    }
    // Both are set for every cut, not just when they differ from the defaults, since an accepted
    // precision carries over into later dialogs and would leak from one cut into the next.
    d.SmallShapeThreshold->setValue(c.minimumNm);
    d.DefaultDelta->setValue(c.precisionNm);
    if (c.reverse) {
        wftest::withNextModal(
            [](QWidget* modal) {
                modal->findChild<QCheckBox*>(QStringLiteral("m_bReverseTone"))->setChecked(true);
                modal->findChild<QPushButton*>(QStringLiteral("ok"))->click();
            },
            [&d] { d.advance->click(); });
    }
    EXPECT_EQ(wftest::pressOk(d), QString());
    EXPECT_TRUE(d.buildCutTasks(tasks)) << d.errorMessage().toStdString();
    // In size mode there is a single main field, so mainX and mainY have to be 1 there for this
    // count to come out.
    EXPECT_EQ(tasks.size(), s.p.layers.size() * static_cast<std::size_t>(c.mainX * c.mainY));
    return tasks;
}

// Runs the job on a pool thread, away from the calling thread. The sink and the runner are locals
// used by that thread, so the wait must finish before the function returns. The shared flag starts
// as false and is never set, so the job is not cancelled from here.
ConversionResult runCutTasks(const std::vector<CutTask>& tasks, const std::string& databaseName, unsigned threads) {
    cutjobtest::RecordingSink sink;
    CutJobRunner runner(tasks, &sink, databaseName, std::make_shared<std::atomic<bool>>(false), threads);
    QFuture<ConversionResult> job = QtConcurrent::run([&runner] { return runner.run(); });
    job.waitForFinished();
    return job.result();
}

// On a failed export only ok and error are filled in and the counts keep their defaults, so check
// ok before reading them.
ExportedGraphics exportGraphics(const std::string& cutResult, const std::filesystem::path& folder) {
    ExposureExportRequest request;
    request.cutResultPath = cutResult;
    request.exportFolder = folder.string();
    request.previewEdge = 64;
    const ExposureExportResult exported = runExposureExport(request);
    ExportedGraphics out;
    out.ok = exported.success;
    out.error = exported.error;
    if (!out.ok) return out;
    tvtest::SqliteTestConnection edb(exported.edbPath, SQLITE_OPEN_READONLY,
                                     tvtest::SqliteTestConnection::Spatialite::Skip);
    out.points = std::stoi(edb.text("SELECT count(*) FROM t_exposure_graphic WHERE type = 40984;"));
    // A missing width counts as zero here: without coalesce the comparison with null would leave
    // such lines out of the count.
    out.zeroWidthLines = std::stoi(
        edb.text("SELECT count(*) FROM t_exposure_graphic WHERE type = 40977 AND coalesce(lineWidth, 0) <= 0;"));
    // The maximum over no rows is null, which coalesce turns into -1. That keeps stoll from being
    // given an empty text and tells a table without sub fields from one whose last index is 0.
    out.lastColumn = std::stoll(edb.text("SELECT coalesce(max(colIndex), -1) FROM t_exposure_subfield;"));
    out.lastRow = std::stoll(edb.text("SELECT coalesce(max(rowIndex), -1) FROM t_exposure_subfield;"));
    std::istringstream(edb.text("SELECT subSizeX || ' ' || subSizeY || ' ' || graphicNum FROM t_exposure_layer;")) >>
        out.subSizeX >> out.subSizeY >> out.graphics;
    return out;
}

}  // namespace cutendtoend
