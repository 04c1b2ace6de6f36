/*
 * Derives a new result database in which small polygons become centre lines and polylines become
 * single segments. The input is opened read-only and copied into a temporary file beside the
 * output; rows are then read from the input and changed only in the copy, so added rows never
 * return to the reader. All edits share one transaction. After the commit and an integrity check,
 * every handle is released and the file is moved to its final name without replacing anything. On
 * failure or cancellation the output name stays unused and keptPath names the temporary file.
 */
#include "exposure/SmallShapeProcessing.h"

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QUuid>

#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "cutting/SmallPolygonLines.h"
#include "cutting/SmallShapeStatements.h"
#include "cutting/SmallShapeTables.h"
#include "db/CuttingThreadContext.h"
#include "db/SqlNames.h"
#include "db/SqliteConnectionLease.h"
#include "db/TvDBUtils.h"
#include "platform/os/NoReplaceMove.h"

namespace {

using namespace smallshape;

// Cancellation is looked at between steps, so this bounds how much is copied before a cancel takes
// effect.
constexpr int kBackupPagesPerStep = 256;
constexpr std::int64_t kProgressEvery = 1024;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool pathEntryExists(const std::string& path) {
    // A dangling link is an entry too: publishing would land on it.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::u8path(path), ec));
}

// Statements, leases and connections of one run. Members are destroyed in
// reverse order, so statements go before the leases and the leases before
// their connections, on success and on failure alike.
struct RunResources {
    ScopedSpatialiteDb input;
    std::optional<SqliteConnectionLease> inputLease;
    ScopedSpatialiteDb temporary;
    std::optional<SqliteConnectionLease> temporaryLease;
    Statement rewrite;
    Statement copy;
    Statement coverage;
    Statement reader;

    // Does early what the destructors would do, in the same order, because the file must be closed
    // before it is moved. If publishing then fails, the failure path calls this again and finds
    // the statements and leases already empty.
    void releaseAll() {
        reader.reset();
        coverage.reset();
        copy.reset();
        rewrite.reset();
        temporaryLease.reset();
        temporary.close();
        inputLease.reset();
        input.close();
    }
};

void takeLease(std::optional<SqliteConnectionLease>& lease, sqlite3* connection) {
    lease.emplace(connection);
    // The only refusal for an open connection is a cancellation while waiting.
    if (!lease->acquired()) throw CancelledError();
}

// A statement must be reset before it can be bound again; clearing also keeps a value of the
// previous row from slipping into the next.
void resetStatement(const Statement& statement) {
    sqlite3_reset(statement->get());
    sqlite3_clear_bindings(statement->get());
}

void rewriteAsLine(const RunResources& run, std::int64_t id, const std::string& wkt) {
    resetStatement(run.rewrite);
    bindTextParameter(run.rewrite, 1, wkt);
    bindInt64Parameter(run.rewrite, 2, id);
    // Exactly one changed row is required. This also catches a copy that inserted nothing, since
    // the new id would then match no row.
    if (stepStatement(run.rewrite) || sqlite3_changes(run.temporary.handle) != 1) fail("写入线段失败");
}

// Handles the row the reader stands on. Circles, rings and points stay as the backup copied them,
// and an unknown type stops the whole run. nextId is the highest id in use and is advanced for
// each added segment.
void processRow(const RunResources& run, const std::string& tableName, std::int64_t id, const std::string& type,
                std::uint64_t thresholdPm, std::int64_t& nextId, SmallShapeProcessResult& result) {
    const bool polygon = type == "Polygon";
    if (!polygon && type != "PolygonLine") {
        if (type == "Circle" || type == "Ring" || type == "Point") return;
        fail("未知结果图形类型");
    }
    ResultWkbCursor cursor;
    // The pointer belongs to the reader's current row and is valid only until the reader moves on,
    // so parsing finishes before this function returns.
    cursor.data = static_cast<const unsigned char*>(sqlite3_column_blob(run.reader->get(), 2));
    cursor.remaining = sqlite3_column_bytes(run.reader->get(), 2);
    const std::vector<ExposurePoint> points =
        parseResultWkb(cursor, polygon ? kResultWkbPolygon : kResultWkbLineString);
    if (cursor.remaining != 0) fail("WKB 含额外数据");

    if (polygon) {
        ExposurePoint start;
        ExposurePoint end;
        std::int64_t width = 0;
        // A false answer means the polygon is not to be converted, and its copied row stays
        // untouched.
        if (!centreLineOfSmallPolygon(points, static_cast<std::int64_t>(thresholdPm), start, end, width)) return;
        const std::string wkt = formatLineStringWkt(start, end);
        resetStatement(run.coverage);
        bindTextParameter(run.coverage, 1, wkt);
        bindInt64Parameter(run.coverage, 2, id);
        // The line is tested against the original polygon in the input. Both the validity and the
        // coverage answer must be the integer 1; NULL or any other value counts as not covered and
        // aborts the run.
        const bool covered = stepStatement(run.coverage) &&
                             sqlite3_column_type(run.coverage->get(), 0) == SQLITE_INTEGER &&
                             sqlite3_column_int64(run.coverage->get(), 0) == 1 &&
                             sqlite3_column_type(run.coverage->get(), 1) == SQLITE_INTEGER &&
                             sqlite3_column_int64(run.coverage->get(), 1) == 1;
        if (!covered) fail("中心线不在有效原图形内，停止发布");
        rewriteAsLine(run, id, wkt);
        // The line geometry no longer shows how wide the polygon was, so the width is stored under
        // the same id.
        insertLineWidthRow(run.temporary.handle, tableName, id, width);
        ++result.convertedPolygons;
        return;
    }

    std::vector<std::string> segments;
    for (std::size_t j = 1; j < points.size(); ++j) {
        // Repeated points are dropped: A, A, B, C counts one skipped segment and leaves AB and BC.
        if (points[j - 1] == points[j]) {
            ++result.skippedZeroSegments;
        } else {
            segments.push_back(formatLineStringWkt(points[j - 1], points[j]));
        }
    }
    if (segments.empty()) fail("折线仅包含重合点");
    // The first segment keeps the original id and the others get new ones. If the highest id is 7
    // and polyline 3 yields AB and BC, BC becomes row 8 and AB stays in row 3.
    for (std::size_t s = 1; s < segments.size(); ++s) {
        // Checked before the increment, as signed overflow is undefined.
        if (nextId >= std::numeric_limits<std::int64_t>::max()) fail("结果 ID 已耗尽");
        ++nextId;
        resetStatement(run.copy);
        bindInt64Parameter(run.copy, 1, nextId);
        bindInt64Parameter(run.copy, 2, id);
        // The copy carries over all other columns of the source row; its geometry is the whole
        // polyline until the next call replaces it.
        if (stepStatement(run.copy)) fail("复制线段属性失败");
        rewriteAsLine(run, nextId, segments[s]);
    }
    // A two-point line is already a single segment, so its row needs no rewrite and is not counted
    // as split.
    if (points.size() == 2) return;
    rewriteAsLine(run, id, segments.front());
    ++result.splitPolylines;
}

// The steps run in a fixed order: check the request, check the input, copy, edit, verify, publish.
// Handles go into res and the temporary path into result, so that the caller can clean up and
// report after an exception from any step.
void run(const SmallShapeProcessRequest& request, SmallShapeProcessResult& result, RunResources& res) {
    if (request.thresholdPm < 1 || request.thresholdPm > kMaxSmallShapeThresholdPm) fail("曝光最小尺寸无效");
    if (!QFileInfo(QString::fromStdString(request.inputPath)).isFile()) fail("输入结果库不存在");
    // This refuses an existing target before any work is done; the final move enforces it again,
    // since a file may appear in the meantime.
    if (request.outputPath.empty() || pathEntryExists(request.outputPath) ||
        !QFileInfo(QFileInfo(QString::fromStdString(request.outputPath)).absolutePath()).isDir()) {
        fail("输出必须为新文件，不能覆盖已有数据库");
    }
    throwIfCancelled();

    if (!res.input.open(request.inputPath, SQLITE_OPEN_READONLY)) fail("不能只读打开输入结果库");
    takeLease(res.inputLease, res.input.handle);
    sqlite3* const input = res.input.handle;
    // The open transaction keeps the checks, the backup and the reader on one state of the input,
    // even if another connection writes to it.
    execStatement(input, "BEGIN;");

    std::string tableName;
    std::int64_t schemaVersion = 0;
    {
        const Statement catalog =
            prepareStatement(input, "SELECT tableName,role,schemaVersion,coordinateUnitPm FROM tv_graph_tables;");
        if (!stepStatement(catalog)) fail("缺少结果目录");
        // The values are copied out now because the step further down, which looks for a second
        // catalogue row, leaves this one.
        tableName = requireTextColumn(catalog, 0);
        schemaVersion = requireInt64Column(catalog, 2);
        const std::string role = requireTextColumn(catalog, 1);
        if (role != "cut_result" || (schemaVersion != 2 && schemaVersion != 3) ||
            requireInt64Column(catalog, 3) < 1) {
            fail("仅支持标准切割结果库");
        }
        if (stepStatement(catalog)) fail("仅支持单图层主场结果库");
    }
    const std::string quotedTable = quoteSqlIdentifier(tableName);
    std::set<std::string> columns;
    {
        const Statement info = prepareStatement(input, "PRAGMA table_info(" + quotedTable + ");");
        while (stepStatement(info)) columns.insert(requireTextColumn(info, 1));
    }
    // The sets must match exactly: a missing or an additional column is refused. The same set
    // later supplies the column list for copying rows.
    if (columns != expectedCutResultColumns(schemaVersion)) fail("结果字段与版本不一致");
    if (queryInt64(input, "SELECT count(*) FROM sqlite_master WHERE name='tv_small_shape_processing';") != 0) {
        fail("该结果已经处理过，请从未处理的切割结果重新生成");
    }
    const std::int64_t total = queryInt64(input, "SELECT count(*) FROM " + quotedTable);
    // Tested before max(id) is read, because that is NULL for an empty table.
    if (total < 1) fail("切割结果为空");
    std::int64_t nextId = queryInt64(input, "SELECT max(id) FROM " + quotedTable);

    // The path is recorded before the file exists, so a later failure can report it. Being next to
    // the output, the file can be published by a rename within one directory.
    result.keptPath = request.outputPath + ".partial-" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    {
        QFile file(QString::fromStdString(result.keptPath));
        // NewOnly fails if the name already exists, and the open below lacks the create flag, so
        // SQLite works on exactly the file made here.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) fail("无法创建临时结果文件");
        file.close();
    }
    if (!res.temporary.open(result.keptPath, SQLITE_OPEN_READWRITE)) fail("无法打开临时结果");
    sqlite3* const temporary = res.temporary.handle;

    {
        sqlite3_backup* backup = sqlite3_backup_init(temporary, "main", input, "main");
        if (backup == nullptr) fail("无法创建结果快照");
        int stepCode = SQLITE_OK;
        do {
            // Only SQLITE_OK continues the loop; a busy or locked database ends it and is reported
            // as a failed copy.
            stepCode = sqlite3_backup_step(backup, kBackupPagesPerStep);
        } while (stepCode == SQLITE_OK && !isCancelled());
        // The backup is finished before any of the checks can throw, otherwise its handle would
        // leak and keep the connections in use.
        const int finishCode = sqlite3_backup_finish(backup);
        throwIfInterruptCancelled(stepCode);
        throwIfInterruptCancelled(finishCode);
        if ((stepCode != SQLITE_DONE && stepCode != SQLITE_OK) || finishCode != SQLITE_OK) fail("复制结果快照失败");
        throwIfCancelled();
        // Reached when the loop ended with pages still to copy but no cancellation is in force any
        // more; an incomplete copy must not be processed.
        if (stepCode != SQLITE_DONE) fail("复制结果快照未完成");
    }

    takeLease(res.temporaryLease, temporary);
    // IMMEDIATE takes the write lock at once, so a lock conflict shows here and not halfway
    // through the rows.
    execStatement(temporary, "BEGIN IMMEDIATE;");
    createLineWidthTable(temporary);
    // Parameter 1 is the line as WKT and parameter 2 the row id. The centre and radius columns are
    // cleared because they do not apply to a line.
    res.rewrite = prepareStatement(temporary, "UPDATE " + quotedTable +
                                                  " SET type='PolygonLine',geometry=GeomFromText(?,3857),"
                                                  "centerX=NULL,centerY=NULL,radius1=NULL,radius2=NULL WHERE id=?;");
    std::string columnList;
    std::string selectList;
    for (const std::string& column : columns) {
        if (!columnList.empty()) {
            columnList += ",";
            selectList += ",";
        }
        const std::string quoted = quoteSqlIdentifier(column);
        columnList += quoted;
        // The id is replaced by a parameter so the copy gets a new one. For the columns dose, id,
        // type the select list is dose, ?, type; that mark comes first in the text, making the new
        // id parameter 1 and the source id parameter 2.
        selectList += column == "id" ? std::string("?") : quoted;
    }
    res.copy = prepareStatement(temporary, "INSERT INTO " + quotedTable + "(" + columnList + ") SELECT " +
                                               selectList + " FROM " + quotedTable + " WHERE id=?;");
    res.coverage = prepareStatement(input, "SELECT ST_IsValid(geometry),ST_Covers(geometry,GeomFromText(?,3857)) FROM " +
                                               quotedTable + " WHERE id=?;");
    // Ordering by id makes the numbering of added segments repeatable for the same input.
    res.reader = prepareStatement(input, "SELECT id,type,AsBinary(geometry) FROM " + quotedTable + " ORDER BY id;");

    std::int64_t done = 0;
    while (stepStatement(res.reader)) {
        throwIfCancelled();
        const std::int64_t id = requireInt64Column(res.reader, 0);
        const std::string type = requireTextColumn(res.reader, 1);
        try {
            processRow(res, tableName, id, type, request.thresholdPm, nextId, result);
        } catch (const CancelledError&) {
            // Passed on unwrapped, since a runtime_error would be reported as a failure instead of
            // a cancellation.
            throw;
        } catch (const std::exception& error) {
            throw std::runtime_error("图形 " + std::to_string(id) + ": " + error.what());
        }
        ++done;
        // With 2500 rows this reports at 1024, 2048 and 2500, so the last call shows the full
        // count.
        if (request.progress && (done % kProgressEvery == 0 || done == total)) request.progress(done, total);
    }

    execStatement(temporary, "UPDATE tv_graph_tables SET exposureGeneration=-1;");
    // The counters are complete only after the loop, and writing them before the commit means the
    // record and the changed rows appear together or not at all.
    saveSmallShapeProcessingRecord(temporary, tableName, request.inputPath, request.thresholdPm,
                                   result.convertedPolygons, result.splitPolylines, result.skippedZeroSegments);
    throwIfCancelled();
    execStatement(temporary, "COMMIT;");
    {
        // SQLite answers with the single text "ok" when it finds no problem. The enclosing block
        // destroys this statement before the connection is closed below.
        const Statement check = prepareStatement(temporary, "PRAGMA quick_check;");
        if (!stepStatement(check) || sqlite3_column_type(check->get(), 0) != SQLITE_TEXT ||
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(check->get(), 0))) != "ok") {
            fail("输出数据库完整性检查失败");
        }
    }
    res.releaseAll();
    // The last point at which a cancel is honoured; once the move succeeds the run counts as
    // successful.
    throwIfCancelled();
    if (tv::os::moveFileNoReplace(result.keptPath, request.outputPath) != 0) {
        fail("发布失败，目标可能已存在；临时结果已保留");
    }
    // An empty path tells the caller that no temporary file is left behind.
    result.keptPath.clear();
    result.success = true;
}

}  // namespace

// Runs on the calling thread with the request's cancel flag installed for the duration, and turns
// exceptions into fields of the result. A cancellation sets both cancelled and error, so callers
// should look at cancelled first.
SmallShapeProcessResult runSmallShapeProcessing(const SmallShapeProcessRequest& request) {
    SmallShapeProcessResult result;
    const ScopedThreadCancelFlag cancelScope(request.cancelFlag);
    try {
        RunResources resources;
        try {
            run(request, result, resources);
        } catch (...) {
            // The handles are closed before the error is reported, so the temporary file named in
            // keptPath is no longer held open by this run.
            resources.releaseAll();
            throw;
        }
    } catch (const CancelledError& error) {
        result.cancelled = true;
        result.error = error.what();
    } catch (const std::exception& error) {
        result.error = error.what();
    } catch (...) {
        result.error = "处理失败：未知错误";
    }
    if (!result.error.empty()) result.success = false;
    return result;
}
