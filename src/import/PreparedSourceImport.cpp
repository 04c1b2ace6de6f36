/*
 * Keeps converted shapes in an in-memory SpatiaLite database, reads them back as a catalog and a
 * preview, and copies them into a file. readCatalog() checks the rows of tv_graph_tables and
 * counts each table's shapes; buildPreview() uses those counts to prove that a cell was loaded
 * whole. publish() runs SQLite's online backup into a uniquely named file beside the destination
 * and moves it into place last, so the destination name appears only after the copy is closed.
 * Failures travel as exceptions from fail(), which publish() turns into errorText.
 */
#include "import/PreparedSourceImport.h"

#include <sqlite3.h>

#include <QFileInfo>
#include <QString>
#include <QUuid>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "display/DatabaseRowLoad.h"
#include "display/SqliteGeometryStore.h"
#include "display_model/DisplayDocument.h"
#include "platform/os/NoReplaceMove.h"
#include "utils/SqlIdentifier.h"
#include "utils/SqliteStatement.h"

const char* const kPreparedGraphTablesDdl =
    "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion INTEGER NOT NULL,"
    "cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER NOT NULL,"
    "inputContractVersion INTEGER NOT NULL);";
// The literal 'source' must match the filter in readCatalog(), or the table would be left out of
// the catalog.
const char* const kPreparedGraphTableInsert = "INSERT INTO tv_graph_tables VALUES(?,'source',1,?,?,1000,1,1)";

namespace {

constexpr std::int64_t kPreviewPageSize = 4096;
// Cancellation and progress are looked at between steps, so this sets how much is copied before a
// cancel is noticed: 256 pages of 4096 bytes are 1 MiB.
constexpr int kBackupPagesPerStep = 256;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Converts one loaded row into the preview document under the next display id.
bool addPreviewShape(DisplayDocument& document, const RenderShapeRecord& record, const PreparedCatalogRow& row,
                     const std::string& cellName, std::uint64_t displayId) {
    DisplayShapeId shape;
    shape.displayId = displayId;
    shape.source = "db";
    shape.layer = row.layer;
    shape.datatype = 0;
    shape.cellName = cellName;
    shape.instancePath = cellName;
    // The preview shape carries no database row id here; the loaded record's row id is kept as the
    // occurrence's sourceShapeOrdinal below.
    shape.dbRowId = -1;
    shape.binding = ShapeRowBinding{};
    shape.binding.tableName = row.tableName;
    shape.minX = record.minX;
    shape.minY = record.minY;
    shape.maxX = record.maxX;
    shape.maxY = record.maxY;
    shape.syncState = ShapeSyncState::PreviewOnly;
    shape.dose = record.dose;
    shape.extra = record.extra;
    shape.orgID = record.orgID;
    shape.groupID = record.groupID;
    SourceOccurrence occurrence;
    occurrence.sourceShapeOrdinal = record.binding.rowId;
    occurrence.sourceCellName = cellName;
    occurrence.instancePath = cellName;
    occurrence.layer = row.layer;
    occurrence.datatype = 0;
    shape.occurrences.push_back(std::move(occurrence));

    DisplayShapeGeometry geometry;
    geometry.displayId = displayId;
    geometry.shapeType = record.type;
    geometry.primaryPart = record.primaryPart;
    geometry.pointCount = record.pointCount;
    geometry.triangleEstimate = record.triangleEstimate;
    geometry.sizeClass = record.sizeClass;
    // A single part is carried by primaryPart alone; parts is filled only from two parts up.
    if (record.parts.size() > 1) geometry.parts = record.parts;

    return document.addShape(shape) && document.setShapeGeometry(geometry);
}

// An empty function means that the work cannot be cancelled.
bool isCancelled(const std::function<bool()>& cancel) { return cancel && cancel(); }

}  // namespace

// An exception here leaves no object behind, so the other methods can count on an open,
// initialised database.
PreparedSourceImport::PreparedSourceImport() {
    if (!db_.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) fail("Cannot prepare memory source");
    if (initSpatialMetaData(db_) != 0) fail("Cannot initialize memory source");
}

std::vector<PreparedCatalogRow> PreparedSourceImport::readCatalog() const {
    SqliteStatement catalog(
        db_.handle, "SELECT tableName,cellName,layer FROM tv_graph_tables WHERE role='source' ORDER BY cellName,layer");
    if (!catalog.ok()) fail("Cannot read prepared source catalog");
    std::vector<PreparedCatalogRow> rows;
    int rc = SQLITE_ROW;
    while ((rc = catalog.step()) == SQLITE_ROW) {
        // A NULL name is never written by an importer; it cannot name a table.
        if (catalog.isNull(0) || catalog.isNull(1)) fail("Invalid prepared table name");
        PreparedCatalogRow row;
        row.tableName = catalog.text(0);
        row.cellName = catalog.text(1);
        // SQL takes no parameter in place of a table name, so the name is pasted into the COUNT
        // statement below and must pass as an identifier first.
        if (!isValidSqlIdentifier(row.tableName)) fail("Invalid prepared table name");
        // The importers take layers 0 to 127 only; any other number would be
        // shown as the layer its low byte names.
        const std::int64_t layer = sqlite3_column_int64(catalog.get(), 2);
        if (layer < 0 || layer > 127) fail("Invalid prepared layer");
        row.layer = static_cast<std::int32_t>(layer);
        SqliteStatement count(db_.handle, "SELECT COUNT(*) FROM " + row.tableName);
        if (!count.ok() || count.step() != SQLITE_ROW) fail("Cannot count prepared shapes");
        row.shapeCount = count.int64(0);
        rows.push_back(std::move(row));
    }
    // The loop ends on any code but SQLITE_ROW; without this check an error halfway would pass for
    // a short but complete catalog.
    if (rc != SQLITE_DONE) fail("Cannot finish prepared catalog read");
    return rows;
}

DisplayDocument PreparedSourceImport::buildPreview(const std::string& cellName,
                                                   const std::function<bool()>& cancel) const {
    DisplayDocument document(cellName);
    document.addCell(cellName, ShapeSyncState::PreviewOnly);
    const std::vector<PreparedCatalogRow> catalog = readCatalog();
    // One counter runs across all tables of the cell: with three shapes in the first table and two
    // in the second, they get 1 to 3 and 4 to 5.
    std::uint64_t nextDisplayId = 1;
    bool anyShape = false;
    for (const PreparedCatalogRow& row : catalog) {
        if (row.cellName != cellName) continue;
        SqliteGeometryStore store(db_.handle, row.tableName, true, true);
        DatabaseRowLoadRequest request;
        request.layer = static_cast<std::uint8_t>(row.layer);
        request.layerNumber = row.layer;
        request.datatype = 0;
        request.cellName = cellName;
        request.defaultShapeType = 2;
        request.shouldCancel = cancel;
        request.consumer = [&](const RenderShapeRecord& record) {
            const bool added = addPreviewShape(document, record, row, cellName, nextDisplayId++);
            anyShape = anyShape || added;
            return added;
        };
        RenderShapeIndex unused;
        const DatabaseRowLoadResult result = loadDatabaseRows(store, unused, kPreviewPageSize, request);
        // The accepted rows are held against the catalog's count, so a table of 500 shapes that
        // yields 499 fails the preview instead of showing part of the cell.
        if (!isLoadComplete(result) || result.rowsAccepted != row.shapeCount) {
            fail("Cannot prepare complete source preview");
        }
    }
    if (!anyShape) fail("Selected Cell has no shapes");
    return document;
}

bool PreparedSourceImport::publish(const std::string& destination, const std::function<bool()>& cancel,
                                   const std::function<void(double)>& progress, std::string& errorText,
                                   bool* cancelled) const {
    if (cancelled != nullptr) *cancelled = false;
    // The attempt lies in the destination's own directory, so the final move need not cross file
    // systems; the UUID keeps repeated attempts apart.
    const std::string attempt =
        destination + ".import-" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    bool attemptCreated = false;
    const auto markCancelled = [&] {
        if (cancelled != nullptr) *cancelled = true;
        fail("Import cancelled");
    };
    try {
        if (destination.empty()) fail("Destination is empty");
        std::error_code ec;
        const std::filesystem::path destinationPath(destination);
        const auto status = std::filesystem::symlink_status(destinationPath, ec);
        // symlink_status() does not follow links, so a dangling link also counts as taken, and a
        // status that cannot be determined is refused as well. This is only the early answer: a
        // file that turns up later is left to the no-replace move.
        if (std::filesystem::exists(status) || status.type() == std::filesystem::file_type::unknown) {
            const QString base = QFileInfo(QString::fromStdString(destination)).completeBaseName();
            throw std::runtime_error(
                QStringLiteral("数据库“%1”已存在，未覆盖已有数据。请重命名源文件后重新导入。").arg(base).toStdString());
        }
        if (isCancelled(cancel)) markCancelled();

        ScopedSpatialiteDb target;
        if (!target.open(attempt, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
            fail("Cannot create import attempt");
        }
        // From here on a failure names the attempt file in errorText.
        attemptCreated = true;

        sqlite3_backup* backup = sqlite3_backup_init(target.handle, "main", db_.handle, "main");
        if (backup == nullptr) fail("Cannot initialize source publication");
        int stepResult = SQLITE_OK;
        // The caller's cancel and progress functions may throw. The backup must be finished before
        // the exception leaves, as SQLite does not fully close a connection that still has one.
        try {
            while ((stepResult = sqlite3_backup_step(backup, kBackupPagesPerStep)) == SQLITE_OK) {
                if (isCancelled(cancel)) break;
                if (progress) {
                    const int pages = sqlite3_backup_pagecount(backup);
                    const int remaining = sqlite3_backup_remaining(backup);
                    // The copy takes the first 95 percent: with 1000 pages and 744 remaining it
                    // reports 256 * 95 / 1000 = 24.32. max() avoids a division by zero when the
                    // page count is 0.
                    progress(static_cast<double>(pages - remaining) * 95.0 / std::max(pages, 1));
                }
            }
        } catch (...) {
            sqlite3_backup_finish(backup);
            throw;
        }
        const int finishResult = sqlite3_backup_finish(backup);
        // A cancel leaves the loop with SQLITE_OK, so that value passes here and is sorted out
        // below: as a cancel if the function still says so, else as an incomplete copy.
        if ((stepResult != SQLITE_OK && stepResult != SQLITE_DONE) || finishResult != SQLITE_OK) {
            fail("Source publication copy failed");
        }
        if (isCancelled(cancel)) markCancelled();
        if (stepResult != SQLITE_DONE) fail("Source publication copy incomplete");
        // Closed before the move, so that SQLite is done with the file while it still has its
        // attempt name.
        if (target.close() != SQLITE_OK) fail("Cannot close import attempt");
        // The last point at which a cancel counts; once the move succeeds the file is published.
        if (isCancelled(cancel)) markCancelled();
        if (tv::os::moveFileNoReplace(attempt, destinationPath) != 0) {
            fail("Cannot publish source (destination may already exist)");
        }
        return true;
    } catch (const std::exception& error) {
        errorText = error.what();
        if (attemptCreated) errorText += "\nUnpublished attempt: " + attempt;
        return false;
    }
}
