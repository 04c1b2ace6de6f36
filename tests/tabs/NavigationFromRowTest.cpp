// Find by ID goes from a database row to its shapes instead of asking every
// shape of the tab for its row: on published GDS layouts of arrays (arrays
// of arrays too), nested turned, mirrored and magnified placements, two top
// cells and a flat one, every answer is the one the walk over every shape
// (lookupShapeInstances) gives, and a shape found is shown and selected as
// before, its outline the one the walk over the whole layout stores. A dose
// save finds the shapes of its rows likewise, as the walk finds them.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "GdsTestWriter.h"
#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "display/DocumentSyncCopies.h"
#include "display/ShapePropertySave.h"
#include "display/ShapeProperties.h"
#include "publish/PublishedGds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"
#include "tabs/NavigationTargets.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapeInstanceLookup.h"
#include "tabs/ShapeInstanceRow.h"
#include "utils/FallbackCounts.h"

namespace {

using P = ShapeDrawDialogProbe;
using tvtest::GdsPlacement;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;

std::vector<GdsPoint> square(std::int32_t x, std::int32_t y, std::int32_t side) {
    return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
}

// Arrays of arrays, nested turned, mirrored and magnified placements, a
// leaf placed once deep down, and a second top cell.
std::string nestedLayout() {
    GdsTestWriter writer;
    writer.beginStructure("LEAF").boundary(1, 0, square(0, 0, 10)).boundary(2, 0, square(20, 0, 6)).endStructure();
    writer.beginStructure("ONCE").boundary(3, 0, square(0, 0, 8)).boundary(1, 0, square(12, 4, 5)).endStructure();
    writer.beginStructure("MID")
        .sref("LEAF", {100, 0}, GdsPlacement{true, 1.0, 90.0})
        .aref("LEAF", 2, 2, {0, 200}, {120, 200}, {0, 320})
        .endStructure();
    writer.beginStructure("DEEP").sref("ONCE", {40, 40}, GdsPlacement{false, 2.0, 270.0}).endStructure();
    writer.beginStructure("ARR").aref("MID", 2, 1, {0, 0}, {1200, 0}, {0, 500}).endStructure();
    writer.beginStructure("TOP")
        .boundary(4, 0, square(-300, -300, 50))
        .boundary(1, 0, square(-200, -300, 40))
        .sref("ARR", {0, 0})
        .sref("DEEP", {5000, 100}, GdsPlacement{true, 0.5, 180.0})
        .sref("MID", {-2000, 0}, GdsPlacement{false, 1.0, 90.0})
        .endStructure();
    writer.beginStructure("OTHER").boundary(5, 0, square(0, 0, 30)).sref("ONCE", {100, 100}).endStructure();
    return writer.finish();
}

std::string flatLayout() {
    GdsTestWriter writer;
    writer.beginStructure("FLAT");
    for (std::int32_t i = 0; i < 40; ++i) writer.boundary(1 + i % 3, 0, square((i % 8) * 30, (i / 8) * 30, 20));
    writer.endStructure();
    return writer.finish();
}

// A published layout's tab as an open from the database list leaves it:
// its layout shown, its document bound with its identity index.
struct OpenedLayout {
    std::unique_ptr<ShapeDrawDialog> tab;
    std::string database;

    static OpenedLayout open(const std::filesystem::path& file, const std::string& root) {
        OpenedLayout opened;
        const tvtest::PublishedGds published = tvtest::publishGds(file, root);
        EXPECT_TRUE(published.published()) << published.state.resultText;
        if (!published.published()) return opened;
        opened.database = published.database.string();
        SidecarProjection projection = loadSidecarProjection(opened.database, [] { return false; });
        EXPECT_TRUE(projection.ok) << projection.message;
        DBIndexEntry entry;
        entry.sourceKind = "db";
        entry.sourcePath = opened.database;
        entry.Name = published.name;
        opened.tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, QString::fromStdString(published.name),
                                                       QString::fromStdString(published.root), 0, nullptr);
        ShapeDrawDialog& tab = *opened.tab;
        P::document(tab) = projection.document;
        tab.resize(400, 300);
        tab.show();
        KLayoutPersistentCanvasHost* host = tab.persistentCanvasHost();
        EXPECT_NE(host, nullptr);
        host->setDocumentActive(true);
        const SidecarSourceProfile profile = readSidecarSourceProfile(opened.database);
        EXPECT_TRUE(profile.ok) << profile.message;
        KLayoutGdsLoadRequest load;
        load.path = file.string();
        load.topCellName = profile.topCellName;
        load.sourceHash = QByteArray::fromHex(QByteArray::fromStdString(profile.sourceHash));
        load.expectedDbuPm = profile.dbuPm;
        const KLayoutGdsLoadResult loaded = host->loadGdsFile(load);
        EXPECT_TRUE(loaded.ok) << loaded.message.toStdString();
        host->bindDocument(&P::document(tab), std::make_shared<const KLayoutSourceIdentityIndex>(P::document(tab)),
                           false);
        EXPECT_TRUE(host->checkSelectionAvailable().ok) << host->checkSelectionAvailable().message.toStdString();
        return opened;
    }
};

// What the walk over every shape lists for a row id and tables, in its
// order.
std::vector<ShapeInstanceRow> walked(const std::vector<ShapeInstanceRow>& all, std::int64_t rowId,
                                     const std::set<std::string>& tables) {
    std::vector<ShapeInstanceRow> rows;
    for (const ShapeInstanceRow& row : all) {
        if (row.rowId == rowId && tables.contains(row.tableName)) rows.push_back(row);
    }
    return rows;
}

std::vector<std::uint64_t> selectionOf(const ShapeDrawDialog& tab) {
    std::vector<std::uint64_t> ids;
    for (const SelectedShapeRecord& r : tab.viewState().selectedShapesSnapshot()) ids.push_back(r.shape.displayId);
    return ids;
}

class NavigationFromRow : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override { tabtest::app(); }
    tvtest::DataRoot root;
};

TEST_P(NavigationFromRow, AnswersAsTheWalkOverEveryShape) {
    const std::string name = GetParam();
    const std::filesystem::path file = root.path() / (name + ".gds");
    std::string top;
    if (name == "hierarchy") tvtest::writeGdsFile(file, tvtest::importableGdsHierarchy(3, 2));
    if (name == "nested") tvtest::writeGdsFile(file, nestedLayout()), top = "TOP";
    if (name == "second top") tvtest::writeGdsFile(file, nestedLayout()), top = "OTHER";
    if (name == "flat") tvtest::writeGdsFile(file, flatLayout());
    OpenedLayout found = OpenedLayout::open(file, top);
    OpenedLayout searched = OpenedLayout::open(file, top);
    ASSERT_TRUE(found.tab && searched.tab);
    ShapeDrawDialog& tab = *found.tab;
    const FallbackSnapshot before = fallbackSnapshot();

    std::vector<ShapeInstanceRow> all;
    QString message;
    ASSERT_TRUE(tab.lookupShapeInstances(all, message)) << message.toStdString();
    std::vector<GraphCatalogEntry> catalog;
    ASSERT_TRUE(readGraphCatalogFromFile(QString::fromStdString(found.database), catalog, message));
    std::set<std::string> tables{"no_such_table"};
    for (const GraphCatalogEntry& entry : catalog) tables.insert(entry.tableName);
    std::int64_t highest = 0;
    for (const ShapeInstanceRow& row : all) highest = std::max(highest, row.rowId);

    // Every row id from before the first to past the last: rows of shapes
    // placed once, rows of arrayed shapes (no shape of their own), none.
    // The first answer waits for the index the worker makes.
    const auto find = [&](std::int64_t rowId, const std::vector<std::string>& in) {
        std::vector<ShapeInstanceRow> rows;
        QElapsedTimer waited;
        waited.start();
        ShapeDrawDialog::ShapeLookupAnswer answer;
        while ((answer = tab.findShapeInstances(rowId, in, rows, message)) == ShapeDrawDialog::ShapeLookupAnswer::Pending &&
               waited.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_EQ(answer, ShapeDrawDialog::ShapeLookupAnswer::Done);
        return rows;
    };
    const std::vector<std::string> asked(tables.begin(), tables.end());
    for (std::int64_t rowId = -1; rowId <= highest + 2; ++rowId) {
        EXPECT_EQ(find(rowId, asked), walked(all, rowId, tables)) << name << " row " << rowId;
        for (const std::string& table : tables) {
            EXPECT_EQ(find(rowId, {table}), walked(all, rowId, {table})) << name << " " << table << " row " << rowId;
        }
    }

    // The sorted rows, made on a worker, are the walk's list.
    std::shared_ptr<const SortedShapeInstances> sorted;
    QElapsedTimer waited;
    waited.start();
    while (tab.sortedShapeInstances(sorted, message) == ShapeDrawDialog::ShapeLookupAnswer::Pending &&
           waited.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(sorted);
    std::vector<ShapeInstanceRow> listed;
    for (const SortedShapeInstances::Row& row : sorted->rows) {
        listed.push_back({sorted->tables[row.table], row.rowId, row.displayId});
    }
    EXPECT_EQ(listed, all) << name;

    // Showing a row: the same refusals as the walk's count gives, the same
    // shape selected, and the outline the whole layout's walk stores.
    std::map<std::pair<std::string, std::int64_t>, std::vector<std::uint64_t>> shapesOfRow;
    for (const ShapeInstanceRow& row : all) shapesOfRow[{row.tableName, row.rowId}].push_back(row.displayId);
    shapesOfRow[{catalog.front().tableName, highest + 1}];
    shapesOfRow[{"no_such_table", all.empty() ? 1 : all.front().rowId}];
    for (const auto& [target, ids] : shapesOfRow) {
        message.clear();
        const bool shown = tab.navigateToShape({target.first, target.second}, message);
        const std::string what = name + " " + target.first + ":" + std::to_string(target.second);
        if (ids.size() != 1) {
            EXPECT_FALSE(shown) << what;
            EXPECT_EQ(message.toStdString(), ids.empty() ? "当前画布中未找到该图形。" : "该 ID 对应多个实例，请先缩小范围。")
                << what;
            continue;
        }
        ASSERT_TRUE(shown) << what << ": " << message.toStdString();
        EXPECT_EQ(selectionOf(tab), ids) << what;
        ASSERT_TRUE(searched.tab->persistentCanvasHost()->materializeSelectedShape(ids).ok) << what;
        EXPECT_EQ(tab.displayDocument().findShapeGeometry(ids.front()),
                  searched.tab->displayDocument().findShapeGeometry(ids.front()))
            << what;
    }
    EXPECT_EQ(fallbackSnapshot()[static_cast<std::size_t>(Fallback::ShapeRowFoundThroughEveryShape)],
              before[static_cast<std::size_t>(Fallback::ShapeRowFoundThroughEveryShape)]);
}

// A dose save finds the shapes of its rows among the rows kept for 上一个
// and 下一个 instead of asking every shape for its row: the same doses for
// the same shapes in the same order, and, where a shape is refused its row
// (not in sync, its source row gone), the walk's refusal, the walk then
// being taken and counted. Shapes placed several times have no row.
TEST_P(NavigationFromRow, ADoseSaveFindsTheShapesTheWalkFinds) {
    const std::string name = GetParam();
    const std::filesystem::path file = root.path() / (name + ".gds");
    std::string top;
    if (name == "hierarchy") tvtest::writeGdsFile(file, tvtest::importableGdsHierarchy(3, 2));
    if (name == "nested") tvtest::writeGdsFile(file, nestedLayout()), top = "TOP";
    if (name == "second top") tvtest::writeGdsFile(file, nestedLayout()), top = "OTHER";
    if (name == "flat") tvtest::writeGdsFile(file, flatLayout());
    OpenedLayout opened = OpenedLayout::open(file, top);
    ASSERT_TRUE(opened.tab);
    const QString path = QString::fromStdString(opened.database);
    std::vector<ShapeInstanceRow> all;
    QString message;
    ASSERT_TRUE(opened.tab->lookupShapeInstances(all, message)) << message.toStdString();
    std::vector<GraphCatalogEntry> catalog;
    ASSERT_TRUE(readGraphCatalogFromFile(path, catalog, message));
    std::set<std::string> tables{"no_such_table"};
    for (const GraphCatalogEntry& entry : catalog) tables.insert(entry.tableName);
    std::int64_t highest = 3;
    for (const ShapeInstanceRow& row : all) tables.insert(row.tableName), highest = std::max(highest, row.rowId);
    const DisplayDocument& shown = opened.tab->displayDocument();
    // Every shape of the hierarchy is placed several times: none has a row.
    EXPECT_EQ(all.empty(), name == "hierarchy");
    if (name == "nested" || name == "hierarchy") {
        EXPECT_TRUE(std::any_of(shown.shapeMap().begin(), shown.shapeMap().end(),
                                [](const auto& entry) { return entry.second.occurrences.size() > 1; }));
    }

    // Batches of one row each, every row at once, and a row saved twice
    // (the later edit counts).
    std::vector<std::vector<ShapePropertyEdit>> batches;
    std::vector<ShapePropertyEdit> every;
    double dose = 1.5;
    for (const std::string& table : tables) {
        for (std::int64_t rowId = -1; rowId <= highest + 1; ++rowId) {
            ShapePropertyEdit edit;
            edit.baseline.tableName = table;
            edit.baseline.rowId = rowId;
            edit.dose = (dose += 0.25);
            batches.push_back({edit});
            every.push_back(edit);
        }
    }
    batches.push_back(every);
    ShapePropertyEdit again = every[every.size() / 2];
    again.dose = 99.0;
    batches.push_back({every[every.size() / 2], again, every.front()});

    enum class Fault { None, NotInSync, SourceRowGone };
    for (const Fault fault : {Fault::None, Fault::NotInSync, Fault::SourceRowGone}) {
        SCOPED_TRACE(name + (fault == Fault::None ? "" : fault == Fault::NotInSync ? ", not in sync" : ", row gone"));
        const DisplayDocument document =
            fault == Fault::NotInSync ? copyDocumentWithSyncState(shown, ShapeSyncState::Dirty) : shown;
        if (fault == Fault::SourceRowGone && !all.empty()) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(opened.database.c_str(), &db), SQLITE_OK);
            const std::string sql = "DELETE FROM GDSShapeSources WHERE tableName='" + all.back().tableName +
                                    "' AND rowId=" + std::to_string(all.back().rowId);
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            EXPECT_EQ(sqlite3_changes(db), 1);
            sqlite3_close(db);
        }
        // Made afresh for this document and the database as it now is.
        ShapeInstanceLookup lookup;
        std::shared_ptr<const SortedShapeInstances> kept;
        ASSERT_TRUE(tabtest::spinUntil([&] { return (kept = lookup.sortedRows(document, path)) != nullptr; }));
        ScopedSpatialiteDb db;
        ASSERT_TRUE(db.open(opened.database, SQLITE_OPEN_READONLY));
        const auto walks = [] {
            return fallbackSnapshot()[static_cast<std::size_t>(Fallback::DoseSaveAskedEveryShape)];
        };
        bool refused = false;
        std::size_t dosed = 0;
        for (const std::vector<ShapePropertyEdit>& batch : batches) {
            QString walkMessage;
            const std::optional<ShapeDrawDialog::ShapeDoses> walked =
                ShapeDrawDialog::savedDosesOfShapes(db.handle, document, batch, walkMessage, {});
            const std::uint64_t before = walks();
            const std::optional<ShapeDrawDialog::ShapeDoses> found =
                ShapeDrawDialog::savedDosesOfShapes(db.handle, document, batch, message, {}, kept.get());
            EXPECT_EQ(found, walked) << batch.front().baseline.tableName << ":" << batch.front().baseline.rowId;
            if (!walked) {
                EXPECT_EQ(message, walkMessage);
            }
            // A shape refused its row refuses every batch.
            EXPECT_EQ(walks() - before, walked ? 0U : 1U) << "the walk taken only where it must be";
            refused = refused || !walked;
            if (walked) dosed += walked->size();
        }
        EXPECT_EQ(refused, fault != Fault::None && !all.empty());
        if (fault == Fault::None) {
            EXPECT_GE(dosed, 2 * all.size()) << "every row's shapes, alone and together";
        }
        // Rows of other shapes prove nothing: the walk is taken.
        if (fault == Fault::NotInSync && !all.empty()) {
            const std::uint64_t before = walks();
            ShapeDrawDialog::savedDosesOfShapes(db.handle, shown, every, message, {}, kept.get());
            EXPECT_EQ(walks(), before + 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, NavigationFromRow, testing::Values("hierarchy", "nested", "second top", "flat"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace

namespace {

// Source rows whose paths compare without case, as a file written by
// another tool might hold them: the row's shapes are then found by asking
// every shape, as before, and that is counted.
TEST(NavigationFromRowFallback, ColumnsThatDoNotComparePlainlyAskEveryShape) {
    tabtest::app();
    tvtest::DataRoot root;
    const std::filesystem::path file = root.path() / "nested.gds";
    tvtest::writeGdsFile(file, nestedLayout());
    OpenedLayout opened = OpenedLayout::open(file, "TOP");
    ASSERT_TRUE(opened.tab);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(opened.database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(
        db,
        "BEGIN;ALTER TABLE GDSShapeSources RENAME TO plain_sources;"
        "CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT NULL,rowId INTEGER NOT "
        "NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDataType "
        "INTEGER NOT NULL,instancePath TEXT COLLATE NOCASE,sourceShapeOrdinal INTEGER NOT NULL,displayId INTEGER,"
        "PRIMARY KEY(layoutId, tableName, rowId));"
        "INSERT INTO GDSShapeSources SELECT * FROM plain_sources;DROP TABLE plain_sources;COMMIT;",
        nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);

    ShapeDrawDialog& tab = *opened.tab;
    std::vector<ShapeInstanceRow> all;
    QString message;
    ASSERT_TRUE(tab.lookupShapeInstances(all, message)) << message.toStdString();
    ASSERT_FALSE(all.empty());
    const auto fallbacks = [] {
        return fallbackSnapshot()[static_cast<std::size_t>(Fallback::ShapeRowFoundThroughEveryShape)];
    };
    const std::uint64_t before = fallbacks();
    const ShapeInstanceRow& row = all.front();
    std::vector<ShapeInstanceRow> rows;
    QElapsedTimer waited;
    waited.start();
    ShapeDrawDialog::ShapeLookupAnswer answer;
    while ((answer = tab.findShapeInstances(row.rowId, {row.tableName}, rows, message)) ==
               ShapeDrawDialog::ShapeLookupAnswer::Pending &&
           waited.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_EQ(answer, ShapeDrawDialog::ShapeLookupAnswer::Done);
    EXPECT_EQ(rows, walked(all, row.rowId, {row.tableName}));
    EXPECT_EQ(fallbacks(), before + 1);
}

}  // namespace
