/*
 * Turns one cut result database into a new folder with an SQLite database and a preview for each
 * sub field that holds graphics. Control runs through sections A to F of one function: check the
 * request, read the source in a transaction, make the folder, stream the graphics in sub-field
 * order, then check, close and rename the file. Failures travel as exceptions, so cleanup rests on
 * destructors and on the order in which the locals are declared. The cancel checks and the folder
 * guard share the caller's result object, which is therefore meaningful after a failure too.
 */
#include "exposure/ExposureDatabaseWriter.h"

#include "exposure/ExportLeftovers.h"

#include <QDateTime>
#include <QString>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "cutting/SmallShapeTables.h"
#include "db/SqlNames.h"
#include "db/TvDBUtils.h"
#include "exposure/ExposureDatabaseFormat.h"
#include "exposure/ExposurePrimitive.h"
#include "exposure/ExposureStatements.h"
#include "exposure/SubfieldPreview.h"
#include "platform/os/NoReplaceMove.h"

namespace fs = std::filesystem;

namespace {

// What the progress handlers of both connections need to reach.
struct CancelContext {
    // Neither pointer is owned. The context is declared before both connections, so it outlives
    // every statement that can still call the handler.
    const ExposureExportRequest* request = nullptr;
    ExposureExportResult* result = nullptr;
};

// SQLite calls this inside a running statement, so nothing may unwind from
// here: a cancelCheck that throws interrupts the statement without marking
// the export as cancelled.
int cancelProgressHandler(void* data) noexcept {
    auto* context = static_cast<CancelContext*>(data);
    try {
        // A request without a cancelCheck can never be cancelled; an empty std::function would
        // throw if it were called.
        if (context->request->cancelCheck && context->request->cancelCheck()) {
            context->result->cancelled = true;
            return 1;
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

// Number of SQLite virtual machine instructions between two calls of the handler. A smaller value
// reacts to a cancel sooner but runs cancelCheck more often.
constexpr int kProgressHandlerSteps = 10000;

// Sets the flag before throwing, so the caller can tell a cancel from a failure even if the
// message is later wrapped or replaced. It covers the stretches between statements, where the
// progress handler does not run.
void cancellationTest(const ExposureExportRequest& request, ExposureExportResult& result) {
    if (request.cancelCheck && request.cancelCheck()) {
        result.cancelled = true;
        throw std::runtime_error("导出已取消");
    }
}

// Closes the EDB on every way out that did not close it already.
struct EdbConnection {
    ~EdbConnection() {
        // sqlite3_close_v2 also accepts a connection that still has open statements, which suits
        // an unwinding path. Closing before the COMMIT rolls the open transaction back.
        if (handle != nullptr) sqlite3_close_v2(handle);
    }
    sqlite3* handle = nullptr;
};

// The export folder this call made, removed again on the way out unless it
// holds a complete EDB: a failure before the commit leaves nothing a user can
// use, only an unpublished database and the previews written so far. Only
// those are removed; anything else found there keeps the folder.
class NewFolderGuard {
public:
    NewFolderGuard(fs::path folder, ExposureExportResult& result) : folder_(std::move(folder)), result_(result) {}
    ~NewFolderGuard() {
        // After keep() nothing is touched, so the candidate file and its previews stay as they
        // are.
        if (keep_) return;
        // The error_code overloads keep a failing removal from throwing out of a destructor. Each
        // removal is tried regardless of how the previous one ended.
        std::error_code ec;
        // The empty suffix stands for the database file itself, the others for the side files
        // SQLite may put next to it.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            fs::remove(folder_ / (std::string(kEdbPartialFileName) + suffix), ec);
        }
        // Only the first component of the template is taken, so the whole preview tree goes and
        // not just the deepest folder.
        fs::remove_all(folder_ / fs::path(kEdbPreviewFolderTemplate).begin()->string(), ec);
        // fs::remove deletes a folder only when it is empty, which is what spares foreign files.
        // If it stays, keptFolder still names it and the caller can tell the user.
        if (fs::remove(folder_, ec) && result_.keptFolder == folder_.string()) result_.keptFolder.clear();
    }
    NewFolderGuard(const NewFolderGuard&) = delete;
    NewFolderGuard& operator=(const NewFolderGuard&) = delete;
    void keep() { keep_ = true; }

private:
    fs::path folder_;
    ExposureExportResult& result_;
    bool keep_ = false;
};

// The members are filled by position from the SELECT in readExportParameters. Their order has to
// match its column list after version, or values end up in the wrong fields without an error.
struct ExportParameters {
    std::int64_t chipSizeX = 0, chipSizeY = 0, mainRow = 0, mainCol = 0, mainStartX = 0, mainStartY = 0;
    std::int64_t mainSizeX = 0, mainSizeY = 0, subSizeX = 0, subSizeY = 0, numSubX = 0, numSubY = 0;
    std::int64_t mainBitNum = 0, subBitNum = 0;
};

// Replaces only the first occurrence of the marker and returns the text unchanged if there is
// none. The inserted values here are decimal numbers, so they cannot bring in a marker that a
// later call would replace.
std::string arg(std::string text, const std::string& marker, const std::string& value) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), value);
    return text;
}

std::string previewFolderPath(std::int64_t layer, std::int64_t mainRow, std::int64_t mainCol) {
    return arg(arg(arg(kEdbPreviewFolderTemplate, "%1", std::to_string(layer)), "%2", std::to_string(mainRow)), "%3",
               std::to_string(mainCol));
}

std::string previewFileName(std::int64_t row, std::int64_t col) {
    return arg(arg(kEdbPreviewFileTemplate, "%1", std::to_string(row)), "%2", std::to_string(col));
}

// Loads the parameter row stored for this table and refuses it unless it is the only one, has
// version 1 and passes the range checks. Code further down divides the main field by these numbers
// and relies on the sizes being positive.
ExportParameters readExportParameters(sqlite3* cut, const std::string& tableName) {
    const std::unique_ptr<SqliteStatement> query = edbsql::prepare(
        cut,
        "SELECT version,chipSizeX,chipSizeY,mainRow,mainCol,mainStartX,mainStartY,mainSizeX,mainSizeY,subSizeX,"
        "subSizeY,numSubX,numSubY,mainBitNum,subBitNum FROM tv_cut_export_metadata WHERE tableName=?;");
    edbsql::bindText(query->get(), 1, tableName);
    if (!edbsql::stepRow(query->get()) || edbsql::requiredInteger(query->get(), 0) != 1) {
        throw std::runtime_error("导出参数缺失或版本不支持");
    }
    std::int64_t values[14];
    // Column 0 is the version, so value i comes from column i + 1: values[0] is chipSizeX and
    // values[13] is subBitNum.
    for (int i = 0; i < 14; ++i) values[i] = edbsql::requiredInteger(query->get(), i + 1);
    ExportParameters p{values[0], values[1], values[2],  values[3],  values[4],  values[5],  values[6],
                       values[7], values[8], values[9], values[10], values[11], values[12], values[13]};
    // Stepped only after all columns were read, because a further step invalidates the current
    // row.
    const bool secondRow = edbsql::stepRow(query->get());
    const auto inUint32 = [](std::int64_t v) { return v >= 1 && v <= kUint32Max; };
    const auto inBits = [](std::int64_t v) { return v >= 1 && v <= 32; };
    if (secondRow || p.chipSizeX < p.mainSizeX || p.chipSizeY < p.mainSizeY || p.mainRow < 0 || p.mainCol < 0 ||
        p.mainSizeX <= 0 || p.mainSizeY <= 0 || !inUint32(p.subSizeX) || !inUint32(p.subSizeY) || p.numSubX <= 0 ||
        p.numSubY <= 0 || !inBits(p.mainBitNum) || !inBits(p.subBitNum)) {
        throw std::runtime_error("主场/子场参数或位数无效，或超过 uint32 几何范围");
    }
    // The sums are not kept. The calls are made for their check, so a main field whose far edge
    // does not fit is refused before any folder exists.
    checkedAdd(p.mainStartX, p.mainSizeX);
    checkedAdd(p.mainStartY, p.mainSizeY);
    return p;
}

// Puts the graphic id and its sub field in front of a message, so a failure among many rows can be
// traced to the one that caused it.
std::string rowContext(std::int64_t id, std::int64_t yNum, std::int64_t xNum, const std::string& message) {
    return "图形 " + std::to_string(id) + "，子场 r" + std::to_string(yNum) + "_c" + std::to_string(xNum) + "：" + message;
}

}  // namespace

// The destructors run in reverse order of declaration: the EDB handle closes first, then the
// folder guard deletes, and the registration goes after that. Moving these locals would let the
// guard try to delete a database that is still open, which Windows normally refuses.
void writeExposureDatabase(const ExposureExportRequest& request, ExposureExportResult& result) {
    // A. Request.
    if (request.previewEdge < 64 || request.previewEdge > 4096) {
        throw std::runtime_error("预览尺寸必须在 64–4096 像素之间");
    }
    cancellationTest(request, result);
    {
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(request.cutResultPath), ec)) throw std::runtime_error("切割结果数据库不存在");
    }
    CancelContext cancelContext{&request, &result};

    // B. Snapshot of the cut result, read inside one transaction.
    ScopedSpatialiteDb cut;
    if (!cut.open(request.cutResultPath, SQLITE_OPEN_READONLY)) throw std::runtime_error("无法只读打开切割结果数据库");
    sqlite3_busy_timeout(cut.handle, 5000);
    sqlite3_progress_handler(cut.handle, kProgressHandlerSteps, &cancelProgressHandler, &cancelContext);
    // The transaction keeps the snapshot stable from the first read on, so the count taken below
    // and the rows streamed in section E describe the same data.
    edbsql::runScript(cut.handle, "BEGIN;");

    std::string tableName;
    std::string cellName;
    std::int64_t layer = 0;
    std::int64_t generation = 0;
    std::int64_t schemaVersion = 0;
    {
        const std::unique_ptr<SqliteStatement> catalog = edbsql::prepare(
            cut.handle,
            "SELECT tableName,role,schemaVersion,cellName,layer,coordinateUnitPm,generation FROM tv_graph_tables;");
        sqlite3_stmt* row = catalog->get();
        if (!edbsql::stepRow(row)) throw std::runtime_error("缺少切割结果目录");
        tableName = edbsql::requiredText(row, 0);
        const std::string role = edbsql::requiredText(row, 1);
        schemaVersion = edbsql::requiredInteger(row, 2);
        cellName = edbsql::requiredText(row, 3);
        layer = edbsql::requiredInteger(row, 4);
        generation = edbsql::requiredInteger(row, 6);
        const std::int64_t unitPm = edbsql::requiredInteger(row, 5);
        // Casting the layer to unsigned makes a negative value huge, so one comparison enforces 0
        // to 127: -1 becomes 18446744073709551615 and is refused.
        if (role != "cut_result" || (schemaVersion != 2 && schemaVersion != 3) ||
            static_cast<std::uint64_t>(layer) > 127 || unitPm <= 0 || generation < 0 || cellName.empty()) {
            throw std::runtime_error("只有有效的切割结果数据库可以导出 EDB");
        }
        // The check for a second row comes last, since stepping on would discard the columns just
        // read.
        if (edbsql::stepRow(row)) throw std::runtime_error("当前导出要求结果库只包含一个图层/主场目录");
    }
    // The name comes from the database and a table name cannot be bound as a parameter, so it has
    // to be quoted before it is joined into SQL text.
    const std::string quotedTable = quoteSqlIdentifier(tableName);
    {
        const std::unique_ptr<SqliteStatement> info = edbsql::prepare(cut.handle, "PRAGMA table_info(" + quotedTable + ");");
        // Comparing sets ignores the column order but refuses both a missing and an extra column.
        std::set<std::string> columns;
        while (edbsql::stepRow(info->get())) columns.insert(edbsql::requiredText(info->get(), 1));
        if (columns != expectedCutResultColumns(schemaVersion)) throw std::runtime_error("切割结果字段与版本不匹配");
    }
    // A version-1 record's single display width is not a per-line width, so
    // only the per-graphic map reaches the EDB.
    std::map<std::int64_t, std::int64_t> lineWidths;
    {
        std::uint64_t displayWidth = 0;
        std::string error;
        if (!readLineWidthMetadata(cut.handle, tableName, lineWidths, displayWidth, error)) {
            throw std::runtime_error(error);
        }
    }
    // Asked first so that an older result gets an explanation instead of the bare SQL error that
    // preparing a query on a missing table would give.
    if (edbsql::queryInteger(cut.handle,
                             "SELECT count(*) FROM sqlite_master WHERE name='tv_cut_export_metadata' AND type='table';") !=
        1) {
        throw std::runtime_error("该旧切割结果缺少导出参数，请从原始图形重新切割；不会猜测或迁移旧数据");
    }
    const ExportParameters p = readExportParameters(cut.handle, tableName);
    const std::int64_t total = edbsql::queryInteger(cut.handle, "SELECT count(*) FROM " + quotedTable);
    // Checked before the folder is made, so an empty result leaves no trace on disk.
    if (total < 1) throw std::runtime_error("切割结果为空，没有可导出的曝光图形");

    // C. Export folder: new, one level, never an existing one. What killed
    // exports left goes first, so their names can be used again.
    settleExportLeftovers();
    const fs::path requested(request.exportFolder);
    std::error_code ec;
    const fs::path folder = fs::absolute(requested, ec);
    // An empty filename means the path ends in a separator. symlink_status does not follow links,
    // so a link with a missing target counts as existing. The parent must already be a directory,
    // since only one level is created.
    if (ec || requested.filename().empty() || fs::exists(fs::symlink_status(folder, ec)) ||
        !fs::is_directory(folder.parent_path(), ec)) {
        throw std::runtime_error("请选择不存在的导出目录；不会覆盖已有文件");
    }
    // Registered before the folder exists: a kill from here on leaves the
    // folder to the next settlement.
    const ExportRegistration registration(folder.string());
    // create_directory returns false for a folder that appeared since the check above. That
    // matters because the guard below deletes what it is given, and so must be built only for a
    // folder this call made.
    if (!fs::create_directory(folder, ec) || ec) {
        throw std::runtime_error("无法创建新的导出目录（可能已存在或没有写入权限）");
    }
    // Set as soon as the folder exists. It also serves as the base folder for the preview writer,
    // and the guard or the successful end clears it again.
    result.keptFolder = folder.string();
    NewFolderGuard newFolder(folder, result);
    const std::string previewFolder = previewFolderPath(layer, p.mainRow, p.mainCol);
    fs::create_directories(folder / previewFolder, ec);
    if (ec || !fs::is_directory(folder / previewFolder)) throw std::runtime_error("无法创建预览目录");

    // D. Database creation.
    const fs::path partialPath = folder / kEdbPartialFileName;
    const fs::path finalPath = folder / kEdbFileName;
    EdbConnection edb;
    // SQLite usually hands out a handle even when opening fails; EdbConnection closes it in that
    // case as well.
    if (sqlite3_open_v2(partialPath.string().c_str(), &edb.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        throw std::runtime_error("无法创建 EDB 文件");
    }
    sqlite3_progress_handler(edb.handle, kProgressHandlerSteps, &cancelProgressHandler, &cancelContext);
    edbsql::runScript(edb.handle, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; BEGIN IMMEDIATE;");
    std::string schema;
    // The statements are joined with nothing in between, so each entry has to carry its own
    // semicolon.
    for (const char* statement : kEdbSchemaStatements) schema += statement;
    edbsql::runScript(edb.handle, schema);
    // Taken once, so every row of the export carries the same creation and update time in
    // milliseconds.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    {
        // The totals are unknown at this point; section F updates subNum, graphicNum and
        // graphicArea after the last graphic.
        const std::unique_ptr<SqliteStatement> insert =
            edbsql::prepare(edb.handle, "INSERT INTO t_exposure_layer VALUES(1,?,?,'PM',?,?,?,?,?,?,?,?,1,0,0,0,?,?);");
        edbsql::bindInt64(insert->get(), 1, layer);
        edbsql::bindText(insert->get(), 2, cellName);
        const std::int64_t values[] = {p.chipSizeX, p.chipSizeY, p.mainSizeX, p.mainSizeY, p.mainBitNum,
                                       p.subSizeX,  p.subSizeY,  p.subBitNum, now,         now};
        for (int i = 0; i < 10; ++i) edbsql::bindInt64(insert->get(), i + 3, values[i]);
        edbsql::stepWrite(insert->get());
    }
    {
        const std::unique_ptr<SqliteStatement> insert =
            edbsql::prepare(edb.handle, "INSERT INTO t_exposure_mainfield VALUES(1,?,?,?,?,?,?,?,0,?,?);");
        const std::int64_t values[] = {layer, p.mainRow, p.mainCol, p.mainStartX, p.mainStartY,
                                       p.mainSizeX, p.mainSizeY, now, now};
        for (int i = 0; i < 9; ++i) edbsql::bindInt64(insert->get(), i + 1, values[i]);
        edbsql::stepWrite(insert->get());
    }
    {
        const std::unique_ptr<SqliteStatement> insert =
            edbsql::prepare(edb.handle, "INSERT INTO tv_edb_manifest VALUES(2,?,?,'PM','PM2');");
        edbsql::bindText(insert->get(), 1, tableName);
        edbsql::bindInt64(insert->get(), 2, generation);
        edbsql::stepWrite(insert->get());
    }

    // E. Graphics, in sub-field order.
    double areaSum = 0.0;
    {
        // Sorting by yNum and xNum makes the graphics of a sub field adjacent, so each one is
        // inserted once and a single preview is open at a time. Sorting by id last keeps the order
        // the same from run to run.
        const std::unique_ptr<SqliteStatement> rows = edbsql::prepare(
            cut.handle, "SELECT id,type,dose,centerX,centerY,radius1,radius2,xNum,yNum,AsBinary(geometry) FROM " +
                            quotedTable + " ORDER BY yNum,xNum,id;");
        const std::unique_ptr<SqliteStatement> graphicInsert = edbsql::prepare(
            edb.handle,
            "INSERT INTO t_exposure_graphic(layerId,mainId,mainRow,mainCol,subId,subRow,subCol,type,dose,X,Y,"
            "insideRadius,outsideRadius,X1,Y1,X2,Y2,createTime,updateTime,lineWidth) "
            "VALUES(?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
        const std::unique_ptr<SqliteStatement> subfieldInsert =
            edbsql::prepare(edb.handle, "INSERT INTO t_exposure_subfield VALUES(?,?,1,?,?,?,?,?,?,0,?,?,?);");
        // Handed to the preview so that a cancel is also noticed while an image is being written.
        const std::function<void()> cancelTest = [&] { cancellationTest(request, result); };
        SubfieldPreview preview;
        bool haveSubfield = false;
        std::int64_t currentRow = 0, currentCol = 0, originX = 0, originY = 0, sizeX = 0, sizeY = 0;
        sqlite3_stmt* row = rows->get();
        while (edbsql::stepRow(row)) {
            cancellationTest(request, result);
            const std::int64_t yNum = edbsql::requiredInteger(row, 8);
            const std::int64_t xNum = edbsql::requiredInteger(row, 7);
            const std::int64_t id = edbsql::requiredInteger(row, 0);
            try {
                if (yNum < 0 || yNum >= p.numSubY || xNum < 0 || xNum >= p.numSubX) {
                    throw std::runtime_error("子场行列超出已保存的网格参数");
                }
                // haveSubfield is needed because currentRow and currentCol start at 0: a first
                // graphic in r0_c0 would otherwise look like more of a sub field that was never
                // inserted.
                if (!haveSubfield || yNum != currentRow || xNum != currentCol) {
                    // Finishes the previous sub field before the next one starts. On the first
                    // graphic there is none, so flush must accept a preview that was never
                    // started.
                    preview.flush(result.keptFolder, edb.handle, cancelTest);
                    // The running count doubles as the sub field's id, from 1 upwards in row and
                    // column order. Empty grid cells get neither an id nor a row.
                    result.subfieldCount += 1;
                    const std::int64_t startX = checkedGridOffset(xNum, p.subSizeX);
                    const std::int64_t startY = checkedGridOffset(yNum, p.subSizeY);
                    if (startX >= p.mainSizeX || startY >= p.mainSizeY) throw std::runtime_error("子场起点超出主场");
                    // Cuts the last column and row to what is left of the main field. With
                    // mainSizeX 1000, subSizeX 300 and startX 900 the width is min(100, 300) =
                    // 100; a startX of 1000 was refused above.
                    sizeX = std::min(p.mainSizeX - startX, p.subSizeX);
                    sizeY = std::min(p.mainSizeY - startY, p.subSizeY);
                    // The origin includes the start of the main field and is used to classify the
                    // graphics, while the sub-field row stores startX and startY without it.
                    originX = checkedAdd(p.mainStartX, startX);
                    originY = checkedAdd(p.mainStartY, startY);
                    currentRow = yNum;
                    currentCol = xNum;
                    haveSubfield = true;
                    // The path is relative to the export folder, so the stored reference survives
                    // moving the folder. The two parts are joined as plain strings, so any
                    // separator between them has to come from the template.
                    const std::string previewFile = previewFolder + previewFileName(yNum, xNum);
                    sqlite3_stmt* insert = subfieldInsert->get();
                    // A statement that was stepped must be reset before SQLite accepts new
                    // bindings for it. Every parameter is then bound again.
                    edbsql::resetStatement(insert);
                    const std::int64_t values[] = {result.subfieldCount, layer, yNum, xNum, startX,
                                                   startY, sizeX, sizeY, now, now};
                    for (int i = 0; i < 10; ++i) edbsql::bindInt64(insert, i + 1, values[i]);
                    edbsql::bindText(insert, 11, previewFile);
                    edbsql::stepWrite(insert);
                    preview.start(result.subfieldCount, sizeX, sizeY, request.previewEdge, previewFile);
                }
                const auto width = lineWidths.find(id);
                // A graphic without an entry in the map is passed on with width 0.
                const std::int64_t lineWidth = width == lineWidths.end() ? 0 : width->second;
                const ExposurePrimitive primitive =
                    classifyExposurePrimitive(row, originX, originY, sizeX, sizeY, lineWidth);
                sqlite3_stmt* insert = graphicInsert->get();
                edbsql::resetStatement(insert);
                // The order follows the INSERT's column list without mainId, which is the literal
                // 1 there. A new column has to be added in the list, the placeholders, this array
                // and the loop bound.
                const std::int64_t values[] = {layer,
                                               p.mainRow,
                                               p.mainCol,
                                               result.subfieldCount,
                                               yNum,
                                               xNum,
                                               primitive.type,
                                               primitive.dose,
                                               primitive.X,
                                               primitive.Y,
                                               primitive.insideRadius,
                                               primitive.outsideRadius,
                                               primitive.X1,
                                               primitive.Y1,
                                               primitive.X2,
                                               primitive.Y2,
                                               now,
                                               now,
                                               primitive.lineWidth};
                for (int i = 0; i < 19; ++i) edbsql::bindInt64(insert, i + 1, values[i]);
                edbsql::stepWrite(insert);
                preview.paint(primitive);
                areaSum += primitive.area;
                result.graphicCount += 1;
                // Reports every 1024 graphics and once at the end: a total of 3000 gives calls at
                // 1024, 2048 and 3000.
                if (request.progress && (result.graphicCount % 1024 == 0 || result.graphicCount == total)) {
                    request.progress(result.graphicCount, total);
                }
            } catch (const std::exception& e) {
                // A cancel raised inside the try is wrapped here as well, but result.cancelled is
                // already set by then.
                throw std::runtime_error(rowContext(id, yNum, xNum, e.what()));
            }
        }
        // The last sub field has no successor whose first graphic would trigger its flush.
        preview.flush(result.keptFolder, edb.handle, cancelTest);
    }

    // F. Completion and publication.
    if (result.graphicCount != total || result.subfieldCount <= 0) {
        throw std::runtime_error("导出条数与结果快照不一致");
    }
    // The limit is the largest double below 2^63. Testing before the cast matters, because
    // converting a double outside the int64 range is undefined behaviour.
    if (!std::isfinite(areaSum) || areaSum < 0.0 || areaSum >= 9223372036854774784.0) {
        throw std::runtime_error("面积汇总超出 SQLite 整数范围");
    }
    {
        // No WHERE is needed, as the table holds the single row inserted above.
        const std::unique_ptr<SqliteStatement> update =
            edbsql::prepare(edb.handle, "UPDATE t_exposure_layer SET subNum=?,graphicNum=?,graphicArea=?;");
        edbsql::bindInt64(update->get(), 1, result.subfieldCount);
        edbsql::bindInt64(update->get(), 2, total);
        edbsql::bindInt64(update->get(), 3, static_cast<std::int64_t>(std::round(areaSum)));
        edbsql::stepWrite(update->get());
    }
    {
        const std::unique_ptr<SqliteStatement> update =
            edbsql::prepare(edb.handle, "UPDATE t_exposure_mainfield SET graphicNum=?;");
        edbsql::bindInt64(update->get(), 1, total);
        edbsql::stepWrite(update->get());
    }
    // The LEFT JOIN keeps graphics without a matching sub field in the result with a null s.id; an
    // inner join would drop them and hide the very error looked for.
    if (edbsql::queryInteger(edb.handle,
                             "SELECT count(*) FROM t_exposure_graphic g LEFT JOIN t_exposure_subfield s ON s.id=g.subId "
                             "WHERE s.id IS NULL OR g.layerId<>s.layerId OR g.mainId<>s.mainId OR g.subRow<>s.rowIndex "
                             "OR g.subCol<>s.colIndex;") != 0) {
        throw std::runtime_error("曝光图形与子场引用不一致");
    }
    cancellationTest(request, result);
    // From here a rollback is no longer possible, but until keep() is called a failure still
    // removes the folder with the committed file.
    edbsql::runScript(edb.handle, "COMMIT;");
    {
        const std::unique_ptr<SqliteStatement> check = edbsql::prepare(edb.handle, "PRAGMA integrity_check;");
        bool ok = edbsql::stepRow(check->get()) && sqlite3_column_type(check->get(), 0) == SQLITE_TEXT &&
                  edbsql::requiredText(check->get(), 0) == "ok";
        // A sound database yields exactly one row, "ok", so a second row means the check failed.
        // The block ends the statement before the close below, which would otherwise report the
        // connection as busy.
        if (ok) ok = !edbsql::stepRow(check->get());
        if (!ok) throw std::runtime_error("EDB 完整性检查失败");
    }
    // Plain sqlite3_close reports statements that are still open, whereas sqlite3_close_v2 would
    // succeed and hold the file until they end. The move needs the file to be really released.
    if (sqlite3_close(edb.handle) != SQLITE_OK) throw std::runtime_error("EDB 文件未能关闭");
    // Keeps the destructor from closing the handle a second time.
    edb.handle = nullptr;
    // A complete candidate from here on: kept, whatever follows.
    newFolder.keep();
    // A cancel at this point still stops the publication, but the partial file stays and
    // keptFolder names it.
    cancellationTest(request, result);
    // Gives a clear message for the common case. A file that appears after this check is still not
    // overwritten, because the move itself refuses to replace.
    if (fs::exists(fs::symlink_status(finalPath, ec))) {
        throw std::runtime_error("EDB 目标已经存在，完整候选保留在导出目录");
    }
    const int moveError = tv::os::moveFileNoReplace(partialPath.string(), finalPath.string());
    if (moveError != 0) {
        throw std::runtime_error("发布 EDB 失败（Windows 错误 " + std::to_string(moveError) +
                                 "），完整候选保留在导出目录");
    }
    // The file is published either way; the sync only makes the new name
    // durable sooner.
    tv::os::syncFolder(folder.string());
    result.edbPath = finalPath.string();
    result.keptFolder.clear();
    result.success = true;
}

// Keeps exceptions from reaching the job that runs it. The result lives outside the try, so
// cancelled, keptFolder and the counts gathered before a failure reach the caller.
ExposureExportResult runExposureExport(const ExposureExportRequest& request) {
    ExposureExportResult result;
    try {
        writeExposureDatabase(request, result);
    } catch (const std::exception& e) {
        result.success = false;
        result.error = e.what();
    } catch (...) {
        result.success = false;
        result.error = "导出失败：未知异常";
    }
    return result;
}
