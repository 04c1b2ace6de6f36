#include "display/ShapePropertySave.h"

#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "display/ColumnComparison.h"
#include "display/EditedShapeGeometry.h"
#include "display/SidecarDoseIndex.h"
#include "utils/BackgroundPool.h"
#include "utils/FallbackCounts.h"
#include "utils/SqliteStatement.h"

using shapeprop::bindTextOrThrow;
using shapeprop::execOrThrow;
using shapeprop::prepareOrThrow;

namespace {

constexpr std::int64_t kMaxSavedLineWidthPm = 2147483647LL * 1000;
constexpr std::size_t kBatchMirrorEdits = 16;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

void stepDone(sqlite3* connection, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(connection));
}

// The rule by which a GDSShapeSources row g and a source_map row s carry the
// same GDS occurrence, and s's shape lies in g's layout (local_shapes l).
#define TV_OCCURRENCE_PAIRING                                                                          \
    "s.sourceCellName=g.sourceCellName AND s.sourceLayer=g.sourceLayer AND "                           \
    "s.sourceDatatype=g.sourceDataType AND s.sourceShapeOrdinal=g.sourceShapeOrdinal AND "             \
    "(COALESCE(s.sourceInstancePath,'')=COALESCE(g.instancePath,'') OR "                               \
    "(COALESCE(s.sourceInstancePath,'')='' AND g.instancePath=g.sourceCellName) OR "                    \
    "(s.sourceInstancePath=g.sourceCellName AND COALESCE(g.instancePath,'')=''))"
#define TV_SHAPE_IN_LAYOUT "l.shapeId=s.shapeId AND l.layoutId=g.layoutId"

// The join as the mirror has always searched it: SQLite has no index for
// it and reads every row of source_map or GDSShapeSources.
const char* const kSidecarJoin = " FROM GDSShapeSources g JOIN source_map s ON " TV_OCCURRENCE_PAIRING
                                 " JOIN local_shapes l ON " TV_SHAPE_IN_LAYOUT " ";

// The same join for one row, through the sidecar's indexes: only the rows
// of the row's occurrence and the local shapes of its source cell are read.
//
// kShapesOfRowByCell: the shapes the join gives the row (at most two are
// read; the mirror only asks for none, one or more):
//  1. the row's GDSShapeSources rows by their key, one layout at a time (each
//     distinct layoutId found by a step through an index on it);
//  2. the local shapes of the layout in cells of the row's source cell name
//     (idx_local_shapes_layout_cell) whose klayoutShapeRef names the row's
//     cell and ordinal, or that a canvas edit added ("sidecar-edit:");
//  3. whether one of a shape's source_map rows meets the row by the rule: the
//     map row of the same rowid first (the import writes both tables from the
//     same list, row for row), then the shape's rows (idx_source_map_shape).
// Step 2 drops no shape the join would give as long as every source row's
// local shape lies in a cell of the row's source cell name and carries such
// a reference: the sidecar's invariant, which the import's staging audit
// enforces, the readers check and the edit store keeps.
const char* const kShapesOfRowByCell =
    "WITH RECURSIVE layout_ids(id) AS (SELECT min(layoutId) FROM GDSShapeSources UNION ALL "
    "SELECT (SELECT min(layoutId) FROM GDSShapeSources WHERE layoutId>id) FROM layout_ids WHERE id IS NOT NULL) "
    "SELECT DISTINCT l.shapeId FROM layout_ids CROSS JOIN GDSShapeSources g INDEXED BY "
    "sqlite_autoindex_GDSShapeSources_1 CROSS JOIN cells c CROSS JOIN local_shapes l INDEXED BY "
    "idx_local_shapes_layout_cell WHERE g.layoutId=layout_ids.id AND g.tableName=?1 AND g.rowId=?2 AND "
    "c.cellName=g.sourceCellName AND l.layoutId=g.layoutId AND l.cellId=c.cellId AND "
    "(l.klayoutShapeRef=g.sourceCellName||':polygon:'||g.sourceShapeOrdinal OR "
    "substr(l.klayoutShapeRef,1,13)='sidecar-edit:') AND "
    "(EXISTS (SELECT 1 FROM source_map s WHERE s._rowid_=g._rowid_ AND " TV_SHAPE_IN_LAYOUT
    " AND " TV_OCCURRENCE_PAIRING ") OR EXISTS (SELECT 1 FROM source_map s INDEXED BY idx_source_map_shape WHERE "
    TV_SHAPE_IN_LAYOUT " AND " TV_OCCURRENCE_PAIRING ")) LIMIT 2";

// A row of the join for the shape other than the saved row, found through
// the graph row of the same rowid as each of the shape's map rows: where it
// finds one, the shape stands for another row too (it is a row of the join
// and not the saved row); where it finds none, kRowsOfShapeByCell decides.
const char* const kOtherRowOfShape =
    "SELECT 1 FROM source_map s INDEXED BY idx_source_map_shape CROSS JOIN local_shapes l CROSS JOIN "
    "GDSShapeSources g WHERE s.shapeId=?1 AND g._rowid_=s._rowid_ AND " TV_SHAPE_IN_LAYOUT
    " AND " TV_OCCURRENCE_PAIRING " AND NOT (g.tableName=?2 AND g.rowId=?3) LIMIT 1";

// The graph rows the shape's map rows meet, read as the join reads them
// (at most two; the mirror only asks whether the row is the only one): the
// shape's source_map rows (idx_source_map_shape), its local shape by its
// key, and the GDSShapeSources rows of each map row's source cell
// (idx_GDSShapeSources_sourceCell).
const char* const kRowsOfShapeByCell =
    "SELECT DISTINCT g.tableName,g.rowId FROM source_map s INDEXED BY idx_source_map_shape CROSS JOIN local_shapes l "
    "CROSS JOIN GDSShapeSources g INDEXED BY idx_GDSShapeSources_sourceCell WHERE s.shapeId=?1 AND " TV_SHAPE_IN_LAYOUT
    " AND " TV_OCCURRENCE_PAIRING " LIMIT 2";

#undef TV_OCCURRENCE_PAIRING
#undef TV_SHAPE_IN_LAYOUT

bool widthChanged(const std::optional<std::int64_t>& edited, const std::optional<std::int64_t>& fresh) {
    return edited.has_value() != fresh.has_value() || (edited && *edited != *fresh);
}

void bindOptional(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& value) {
    if (value) {
        sqlite3_bind_int64(statement, index, *value);
    } else {
        sqlite3_bind_null(statement, index);
    }
}

void bindAngle(sqlite3_stmt* statement, int index, const std::optional<double>& angle) {
    if (!angle) {
        sqlite3_bind_null(statement, index);
        return;
    }
    if (!std::isfinite(*angle)) fail("角度无效");
    sqlite3_bind_double(statement, index, *angle);
}

std::string editedExtra(const std::string& freshExtra, std::int64_t width) {
    nlohmann::json extra = nlohmann::json::parse(freshExtra);
    extra["ebw"]["lineWidthPm"] = width;
    return extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool hasBboxColumns(sqlite3* connection, const std::string& table) {
    const std::set<std::string> columns = tableColumnNames(connection, table);
    for (const char* column : {"minx", "miny", "maxx", "maxy"}) {
        if (columns.count(column) == 0) return false;
    }
    return true;
}

// What one save reads or prepares once instead of once per row. Only row
// values change on the connection while it lives.
struct SaveContext {
    explicit SaveContext(sqlite3* connection)
        : reader(connection), gdsDoseScale(tableExists(connection, "GDSShapeSources")) {}
    ShapePropertyReader reader;
    // A database that holds GDSShapeSources keeps GDS doses (0..65535), the
    // range the comparison and the cut accept for it; others keep 0..100.
    bool gdsDoseScale = false;
    // The dose-only UPDATE of each table.
    std::map<std::string, SqliteStatement> doseUpdates;
};

// The index of the first edit whose row an earlier edit of the batch already
// names, or the batch's size. Found before any row is written, so that the
// save keeps no node per row: a large batch's rollback does not wait for a
// million of them to be freed.
std::size_t firstRepeatedRow(const std::vector<ShapePropertyEdit>& edits) {
    std::vector<std::size_t> order(edits.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Row ids first: a batch's names rarely differ, and compared first they
    // would cost a string comparison per step.
    const auto keyOf = [&](std::size_t i) {
        return std::tie(edits[i].baseline.rowId, edits[i].baseline.tableName);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return keyOf(a) < keyOf(b) || (keyOf(a) == keyOf(b) && a < b);
    });
    std::size_t first = edits.size();
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (keyOf(order[i]) == keyOf(order[i - 1])) first = std::min(first, order[i]);
    }
    return first;
}

void saveOne(sqlite3* connection, const ShapePropertyEdit& edit, bool repeated, std::set<std::string>& touched,
             SidecarDoseMirror* batchMirror, SaveContext& context) {
    const ShapeRowKey key{edit.baseline.tableName, edit.baseline.rowId};
    if (repeated) fail("批量更新包含重复图形");
    const bool gdsDoseScale = context.gdsDoseScale;
    if (!std::isfinite(edit.dose) || edit.dose < 0.0 || edit.dose > (gdsDoseScale ? 65535.0 : 100.0)) {
        fail(gdsDoseScale ? "剂量必须在 0 到 65535 之间" : "剂量必须在 0 到 100 之间");
    }

    const ShapeProperties fresh =
        edit.geometryEdited ? readShapeProperties(connection, key, true) : context.reader.read(key);
    const bool gdsBacked = fresh.catalog.role == "source" && gdsDoseScale;
    if (gdsBacked && std::floor(edit.dose) != edit.dose) fail("GDS 持久图形的剂量必须为整数");
    if (edit.baseline.digest != fresh.digest || edit.baseline.catalog.role != fresh.catalog.role) {
        fail("图形已被其他操作修改，请重新加载属性");
    }

    const std::string quoted = quotedTableName(key.tableName);
    std::string assignments = "dose=?";
    std::string wkt;
    std::string extra;
    bool writeExtra = false;
    const ShapeProperties& edited = edit.edited;
    if (edit.geometryEdited) {
        if (!fresh.geometryEditable || edited.type != fresh.type || edited.tableName != fresh.tableName ||
            edited.rowId != fresh.rowId) {
            fail("此图形不支持几何编辑");
        }
        wkt = buildEditedGeometryWkt(edited);
        assignments +=
            ",geometry=GeomFromText(?,ST_Srid(geometry)),centerX=?,centerY=?,radius1=?,radius2=?,angle1=?,angle2=?";
        if (widthChanged(edited.lineWidthPm, fresh.lineWidthPm)) {
            if (!fresh.lineWidthEditable || !fresh.lineWidthPm || !edited.lineWidthPm || *edited.lineWidthPm < 0 ||
                *edited.lineWidthPm > kMaxSavedLineWidthPm) {
                fail("线宽无效或此图形不支持线宽编辑");
            }
            extra = editedExtra(fresh.extra, *edited.lineWidthPm);
            assignments += ",extra=?";
            writeExtra = true;
        }
    }

    SqliteStatement ownUpdate;
    sqlite3_stmt* s = nullptr;
    if (edit.geometryEdited) {
        ownUpdate = prepareOrThrow(connection, "UPDATE " + quoted + " SET " + assignments + " WHERE id=?");
        s = ownUpdate.get();
    } else {
        SqliteStatement& shared = context.doseUpdates[key.tableName];
        if (!shared.ok()) {
            shared = prepareOrThrow(connection, "UPDATE " + quoted + " SET " + assignments + " WHERE id=?");
        }
        s = shared.get();
        sqlite3_reset(s);
    }
    int index = 1;
    sqlite3_bind_double(s, index++, edit.dose);
    if (edit.geometryEdited) {
        bindTextOrThrow(s, index++, wkt);
        std::optional<std::int64_t> centerX = edited.centerX;
        std::optional<std::int64_t> centerY = edited.centerY;
        std::optional<std::int64_t> radius1 = edited.radius1;
        std::optional<std::int64_t> radius2 = edited.radius2;
        std::optional<double> angle1 = edited.angle1;
        std::optional<double> angle2 = edited.angle2;
        if (edited.type == "Point") {
            centerX = edited.geometry.outline.front().x;
            centerY = edited.geometry.outline.front().y;
        } else if (edited.type == "Polygon" || edited.type == "PolygonLine") {
            centerX = centerY = radius1 = radius2 = std::nullopt;
            angle1 = angle2 = std::nullopt;
        }
        bindOptional(s, index++, centerX);
        bindOptional(s, index++, centerY);
        bindOptional(s, index++, radius1);
        bindOptional(s, index++, radius2);
        bindAngle(s, index++, angle1);
        bindAngle(s, index++, angle2);
        if (writeExtra) bindTextOrThrow(s, index++, extra);
    }
    sqlite3_bind_int64(s, index, key.rowId);
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    if (!done) {
        const std::string message = sqlite3_errmsg(connection);
        sqlite3_reset(s);
        throw std::runtime_error(message);
    }
    sqlite3_reset(s);
    if (sqlite3_changes(connection) != 1) fail("图形更新失败");

    if (edit.geometryEdited) {
        auto valid = prepareOrThrow(connection,
                                    "SELECT geometry IS NOT NULL AND ST_IsEmpty(geometry)=0 AND ST_IsValid(geometry)=1 "
                                    "FROM " + quoted + " WHERE id=?");
        sqlite3_bind_int64(valid.get(), 1, key.rowId);
        if (sqlite3_step(valid.get()) != SQLITE_ROW || sqlite3_column_int64(valid.get(), 0) != 1) {
            fail("几何无效：请检查自交、重复点或退化轮廓");
        }
        // Bound queries trust materialized box columns, so a moved row must
        // carry its new box or it keeps being found at its old place.
        if (hasBboxColumns(connection, key.tableName)) {
            auto box = prepareOrThrow(connection, "UPDATE " + quoted +
                                                      " SET minx=ST_MinX(geometry),miny=ST_MinY(geometry),"
                                                      "maxx=ST_MaxX(geometry),maxy=ST_MaxY(geometry) WHERE id=?");
            sqlite3_bind_int64(box.get(), 1, key.rowId);
            stepDone(connection, box.get());
            if (sqlite3_changes(connection) != 1) fail("图形更新失败");
        }
    }
    if (fresh.catalog.role == "source") {
        if (batchMirror != nullptr) {
            batchMirror->mirror(connection, key, edit.dose);
        } else {
            mirrorDoseToSidecar(connection, key, edit.dose);
        }
    }
    touched.insert(key.tableName);
}

void raiseGenerations(sqlite3* connection, const std::set<std::string>& touched) {
    for (const std::string& table : touched) {
        auto statement = prepareOrThrow(connection, "UPDATE tv_graph_tables SET generation=generation+1 WHERE tableName=?");
        bindTextOrThrow(statement.get(), 1, table);
        stepDone(connection, statement.get());
        if (sqlite3_changes(connection) != 1) fail("更新图形版本失败");
    }
}

}  // namespace

namespace {

// The sidecar shape a source row's dose goes to, or the refusal of the row:
// the rule every dose mirror and the checks before a batch share.
struct MirrorTarget {
    std::int64_t shapeId = 0;
    const char* refusal = nullptr;
};

MirrorTarget refused(const char* text) { return {0, text}; }

constexpr const char* kNoMappingRefusal = "缺少 GDS 属性投影映射";
constexpr const char* kSeveralMappingsRefusal = "GDS 图形映射不唯一";

// Whether the file has the sidecar's tables and columns the search by cell
// reads, each compared plainly (text of binary collation, integers), so that
// its added conditions mean what they say and DISTINCT groups as the join's
// GROUP BY, and local_shapes is keyed by its shapeId.
bool searchableByCell(sqlite3* connection) {
    static constexpr std::pair<const char*, bool> kSources[] = {
        {"layoutId", false},       {"tableName", true},       {"rowId", false},
        {"sourceCellName", true},  {"sourceLayer", false},    {"sourceDataType", false},
        {"sourceShapeOrdinal", false}, {"instancePath", true}};
    static constexpr std::pair<const char*, bool> kMap[] = {
        {"shapeId", false},     {"sourceCellName", true},  {"sourceInstancePath", true},
        {"sourceLayer", false}, {"sourceDatatype", false}, {"sourceShapeOrdinal", false}};
    for (const auto& [column, text] : kSources) {
        if (!columnComparesPlainly(connection, "GDSShapeSources", column, text)) return false;
    }
    for (const auto& [column, text] : kMap) {
        if (!columnComparesPlainly(connection, "source_map", column, text)) return false;
    }
    if (!columnComparesPlainly(connection, "local_shapes", "layoutId", false) ||
        !columnComparesPlainly(connection, "local_shapes", "cellId", false) ||
        !columnComparesPlainly(connection, "local_shapes", "klayoutShapeRef", true) ||
        !columnComparesPlainly(connection, "cells", "cellId", false) ||
        !columnComparesPlainly(connection, "cells", "cellName", true)) {
        return false;
    }
    const char* declared = nullptr;
    int primaryKey = 0;
    return sqlite3_table_column_metadata(connection, nullptr, "local_shapes", "shapeId", &declared, nullptr, nullptr,
                                         &primaryKey, nullptr) == SQLITE_OK &&
           primaryKey != 0 && declared != nullptr && sqlite3_stricmp(declared, "INTEGER") == 0;
}

// The rule searched on the connection, for a database with GDSShapeSources:
// by cell (kShapesOfRowByCell, kOtherRowOfShape, kRowsOfShapeByCell) where
// the file has what those read, otherwise over the whole join (counted as
// Fallback::DoseMirrorJoinSearched). Both give the same shape or refusal on
// every file that keeps the sidecar's invariant (kShapesOfRowByCell).
MirrorTarget searchMirrorTarget(sqlite3* connection, const ShapeRowKey& key) {
    SqliteStatement find;
    SqliteStatement other;
    SqliteStatement back;
    if (searchableByCell(connection)) {
        // A file without one of the indexes named fails to prepare here.
        find = SqliteStatement(connection, kShapesOfRowByCell);
        other = SqliteStatement(connection, kOtherRowOfShape);
        back = SqliteStatement(connection, kRowsOfShapeByCell);
    }
    const bool byCell = find.ok() && other.ok() && back.ok();
    if (!byCell) {
        countFallback(Fallback::DoseMirrorJoinSearched);
        find = prepareOrThrow(connection, std::string("SELECT DISTINCT s.shapeId") + kSidecarJoin +
                                              "WHERE g.tableName=? AND g.rowId=?");
    }
    // Read as the join's statements always were: a step that fails reads as
    // no further row (an interrupted check uses none of its answers).
    bindTextOrThrow(find.get(), 1, key.tableName);
    sqlite3_bind_int64(find.get(), 2, key.rowId);
    if (sqlite3_step(find.get()) != SQLITE_ROW) return refused(kNoMappingRefusal);
    const std::int64_t shapeId = sqlite3_column_int64(find.get(), 0);
    if (sqlite3_step(find.get()) == SQLITE_ROW) return refused(kSeveralMappingsRefusal);

    if (byCell) {
        sqlite3_bind_int64(other.get(), 1, shapeId);
        bindTextOrThrow(other.get(), 2, key.tableName);
        sqlite3_bind_int64(other.get(), 3, key.rowId);
        // The saved row is a row of the join for the shape (the shape was
        // found through it): another row makes at least two.
        if (sqlite3_step(other.get()) == SQLITE_ROW) return refused(kSharedInstanceRefusal);
    } else {
        back = prepareOrThrow(connection, std::string("SELECT g.tableName,g.rowId") + kSidecarJoin +
                                              "WHERE s.shapeId=? GROUP BY g.tableName,g.rowId");
    }
    sqlite3_bind_int64(back.get(), 1, shapeId);
    bool onlyThisRow = false;
    if (sqlite3_step(back.get()) == SQLITE_ROW) {
        const auto* table = reinterpret_cast<const char*>(sqlite3_column_text(back.get(), 0));
        onlyThisRow = table != nullptr && key.tableName == table && sqlite3_column_int64(back.get(), 1) == key.rowId &&
                      sqlite3_step(back.get()) == SQLITE_DONE;
    }
    if (!onlyThisRow) return refused(kSharedInstanceRefusal);
    return {shapeId, nullptr};
}

}  // namespace

void mirrorDoseToSidecar(sqlite3* connection, const ShapeRowKey& key, double dose) {
    if (!tableExists(connection, "GDSShapeSources")) return;
    const MirrorTarget target = searchMirrorTarget(connection, key);
    if (target.refusal != nullptr) fail(target.refusal);
    const std::int64_t shapeId = target.shapeId;
    auto update = prepareOrThrow(connection, "UPDATE shape_attrs SET dose=? WHERE shapeId=?");
    sqlite3_bind_double(update.get(), 1, dose);
    sqlite3_bind_int64(update.get(), 2, shapeId);
    stepDone(connection, update.get());
    if (sqlite3_changes(connection) != 1) fail("GDS 属性投影缺失");
}

namespace {

MirrorTarget targetIn(const SidecarDoseIndex& index, const ShapeRowKey& key) {
    const SidecarDoseIndex::Target found = index.target(key);
    switch (found.mapping) {
    case SidecarDoseIndex::Mapping::One:
        return {found.shapeId, nullptr};
    case SidecarDoseIndex::Mapping::None:
        return refused(kNoMappingRefusal);
    case SidecarDoseIndex::Mapping::Several:
        return refused(kSeveralMappingsRefusal);
    case SidecarDoseIndex::Mapping::Shared:
        break;
    }
    return refused(kSharedInstanceRefusal);
}

}  // namespace

struct SidecarDoseMirror::Rows {
    std::unique_ptr<SidecarDoseIndex> index;  // null: the join is searched row by row
    SqliteStatement update;                   // prepared at the first mirrored row

    MirrorTarget target(sqlite3* connection, const ShapeRowKey& key) const {
        if (index) return targetIn(*index, key);
        countFallback(Fallback::DoseMirrorRowSearched);
        return searchMirrorTarget(connection, key);
    }
};

SidecarDoseMirror::SidecarDoseMirror() = default;

SidecarDoseMirror::SidecarDoseMirror(std::function<bool()> stopRequested) : stopRequested_(std::move(stopRequested)) {}

SidecarDoseMirror::~SidecarDoseMirror() = default;

void SidecarDoseMirror::load(sqlite3* connection) {
    if (loaded_) return;
    loaded_ = true;
    hasSources_ = tableExists(connection, "GDSShapeSources");
    if (!hasSources_) return;
    rows_ = std::make_unique<Rows>();
    SidecarDoseIndex::Read read = SidecarDoseIndex::Read::Failed;
    rows_->index = SidecarDoseIndex::read(connection, stopRequested_, read);
    if (read == SidecarDoseIndex::Read::Stopped) {
        stopped_ = true;
    }
}

const char* SidecarDoseMirror::refusal(sqlite3* connection, const ShapeRowKey& key) {
    load(connection);
    if (!hasSources_ || stopped_) return nullptr;
    return rows_->target(connection, key).refusal;
}

void SidecarDoseMirror::mirror(sqlite3* connection, const ShapeRowKey& key, double dose) {
    load(connection);
    if (!hasSources_) return;
    if (stopped_) fail(kShapeSaveCancelledText);
    const MirrorTarget target = rows_->target(connection, key);
    if (target.refusal != nullptr) fail(target.refusal);
    const std::int64_t shapeId = target.shapeId;
    if (!rows_->update.ok()) {
        rows_->update = prepareOrThrow(connection, "UPDATE shape_attrs SET dose=? WHERE shapeId=?");
    }
    sqlite3_stmt* update = rows_->update.get();
    sqlite3_bind_double(update, 1, dose);
    sqlite3_bind_int64(update, 2, shapeId);
    const bool done = sqlite3_step(update) == SQLITE_DONE;
    const std::string message = done ? std::string() : sqlite3_errmsg(connection);
    sqlite3_reset(update);
    if (!done) throw std::runtime_error(message);
    if (sqlite3_changes(connection) != 1) fail("GDS 属性投影缺失");
}

void SidecarDoseMirror::releaseStatements() {
    if (rows_) rows_->update = SqliteStatement();
}

namespace {

// The file a path names, the same for every spelling of it.
std::string fileKey(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return (canonical.isEmpty() ? info.absoluteFilePath() : canonical).toStdString();
}

// The saves and the refusal checks running on each file in this process:
//  1. a check takes its turn before it opens the file, and is refused one
//     while a save of the file runs;
//  2. a save takes its turn before it opens the file: it raises the stop
//     flag of every check on the file and waits until each has closed its
//     connection (a check looks at its flag in SQLite's progress and busy
//     handlers, so it lets go within a few steps);
//  3. a check gives its turn back once its connection is closed, before it
//     frees what it read.
class SaveCheckGate {
public:
    static SaveCheckGate& instance() {
        // Never destroyed: a read on a pool thread leaves the gate when it
        // ends, which may be after the process has begun its exit.
        static SaveCheckGate* const gate = new SaveCheckGate;
        return *gate;
    }

    bool enterCheck(const std::string& file, std::atomic<bool>* stop) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (saves_.contains(file)) return false;
        checks_.emplace(file, stop);
        return true;
    }

    void leaveCheck(const std::string& file, std::atomic<bool>* stop) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (auto [check, end] = checks_.equal_range(file); check != end; ++check) {
                if (check->second == stop) {
                    checks_.erase(check);
                    break;
                }
            }
        }
        left_.notify_all();
    }

    void enterSave(const std::string& file) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++saves_[file];
        for (auto [check, end] = checks_.equal_range(file); check != end; ++check) check->second->store(true);
        left_.wait(lock, [&] { return !checks_.contains(file); });
    }

    void leaveSave(const std::string& file) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--saves_[file] == 0) saves_.erase(file);
    }

private:
    std::mutex mutex_;
    std::condition_variable left_;
    std::map<std::string, int> saves_;
    std::multimap<std::string, std::atomic<bool>*> checks_;
};

class SaveTurn {
public:
    explicit SaveTurn(const QString& path) : file_(fileKey(path)) { SaveCheckGate::instance().enterSave(file_); }
    ~SaveTurn() { SaveCheckGate::instance().leaveSave(file_); }
    SaveTurn(const SaveTurn&) = delete;
    SaveTurn& operator=(const SaveTurn&) = delete;

private:
    std::string file_;
};

// What a check's connection looks at between its steps.
struct CheckStop {
    const std::atomic<bool>* saveWaits;
    const std::atomic<bool>* cancelled;
    bool raised() const { return saveWaits->load() || (cancelled != nullptr && cancelled->load()); }
};

// Every thousand virtual machine steps: non-zero interrupts the statement.
int stopOnRequest(void* stop) { return static_cast<const CheckStop*>(stop)->raised() ? 1 : 0; }

// A file another connection is writing is waited for, for up to five
// seconds, unless the check is stopped meanwhile.
int waitUnlessStopped(void* stop, int attempts) {
    if (static_cast<const CheckStop*>(stop)->raised() || attempts >= 500) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 1;
}

std::mutex rowHookMutex;
DoseMirrorRowHook rowHookInForce;

constexpr std::size_t kRowsSearchedBeforeTheSidecarIsRead = 64;

DoseMirrorRowHook currentRowHook() {
    const std::lock_guard<std::mutex> lock(rowHookMutex);
    return rowHookInForce;
}

}  // namespace

SaveYieldingRead::SaveYieldingRead(const QString& path, std::atomic<bool>* stop)
    : file_(fileKey(path)), stop_(stop), entered_(SaveCheckGate::instance().enterCheck(file_, stop)) {}

SaveYieldingRead::~SaveYieldingRead() {
    if (entered_) SaveCheckGate::instance().leaveCheck(file_, stop_);
}

void setDoseMirrorRowHook(DoseMirrorRowHook hook) {
    const std::lock_guard<std::mutex> lock(rowHookMutex);
    rowHookInForce = std::move(hook);
}

DoseMirrorCheck readDoseMirrorRefusals(const QString& path, const std::vector<std::string>& sourceTables,
                                       std::map<std::string, QString>& refusals, QString& error,
                                       const std::atomic<bool>* cancelled) {
    refusals.clear();
    std::atomic<bool> saveWaits{false};
    CheckStop stop{&saveWaits, cancelled};
    if (stop.raised()) return DoseMirrorCheck::Stopped;
    const std::function<bool()> stopRequested = [&stop] { return stop.raised(); };
    const DoseMirrorRowHook rowHook = currentRowHook();
    // Left in this order: the connection closes, the turn is given back
    // (a save waiting for it goes on), then the sidecar's rows are freed.
    SidecarDoseMirror mirror(stopRequested);
    const SaveYieldingRead turn(path, &saveWaits);
    if (!turn.entered()) return DoseMirrorCheck::Stopped;
    ScopedSpatialiteDb db;
    try {
        if (!db.open(path.toStdString(), SQLITE_OPEN_READONLY)) {
            db.close();
            fail("无法读取图形数据库");
        }
        sqlite3_progress_handler(db.handle, 1000, stopOnRequest, &stop);
        sqlite3_busy_handler(db.handle, waitUnlessStopped, &stop);
        // A statement the stop interrupted answers as if rows were missing:
        // what was read is used only when no stop came.
        const auto outcome = [&] {
            if (!stop.raised()) return DoseMirrorCheck::Read;
            refusals.clear();
            return DoseMirrorCheck::Stopped;
        };
        // Without GDS sources the mirror writes nothing and refuses nothing.
        if (!tableExists(db.handle, "GDSShapeSources")) return outcome();
        execOrThrow(db.handle, "BEGIN");
        bool sidecarRead = false;
        for (const std::string& table : std::set<std::string>(sourceTables.begin(), sourceTables.end())) {
            auto ids = prepareOrThrow(db.handle, "SELECT id FROM " + quotedTableName(table));
            int rc = SQLITE_ROW;
            std::size_t searched = 0;
            while (!stop.raised() && (rc = sqlite3_step(ids.get())) == SQLITE_ROW) {
                const ShapeRowKey row{table, sqlite3_column_int64(ids.get(), 0)};
                if (rowHook) {
                    rowHook(row, stopRequested);
                    if (stop.raised()) break;
                }
                // A table refused at one of its first rows, as every table of
                // an arrayed layout is, is answered by the single save's
                // search, which gives the same refusal: the whole sidecar,
                // gigabytes on a large macro, is read only for a table whose
                // first rows all pass.
                const char* text = nullptr;
                if (searched < kRowsSearchedBeforeTheSidecarIsRead) {
                    ++searched;
                    text = searchMirrorTarget(db.handle, row).refusal;
                } else {
                    if (!sidecarRead) countFallback(Fallback::DoseCheckSidecarRead);
                    sidecarRead = true;
                    text = mirror.refusal(db.handle, row);
                }
                if (text != nullptr) {
                    refusals[table] = QString::fromUtf8(text);
                    break;
                }
            }
            if (stop.raised()) return outcome();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.handle));
        }
        mirror.releaseStatements();
        execOrThrow(db.handle, "COMMIT");
        return outcome();
    } catch (const std::exception& e) {
        refusals.clear();
        if (stop.raised()) return DoseMirrorCheck::Stopped;
        error = QString::fromUtf8(e.what());
        return DoseMirrorCheck::Failed;
    }
}

std::optional<std::pair<std::string, QString>> readEarlyDoseMirrorRefusal(const QString& path,
                                                                          const std::vector<std::string>& tables,
                                                                          std::size_t rowsAtMost,
                                                                          const std::atomic<bool>* cancelled) {
    std::atomic<bool> saveWaits{false};
    CheckStop stop{&saveWaits, cancelled};
    if (stop.raised() || rowsAtMost == 0) return std::nullopt;
    const SaveYieldingRead turn(path, &saveWaits);
    if (!turn.entered()) return std::nullopt;
    ScopedSpatialiteDb db;
    try {
        if (!db.open(path.toStdString(), SQLITE_OPEN_READONLY)) {
            db.close();
            return std::nullopt;
        }
        sqlite3_progress_handler(db.handle, 1000, stopOnRequest, &stop);
        sqlite3_busy_handler(db.handle, waitUnlessStopped, &stop);
        if (!tableExists(db.handle, "GDSShapeSources")) return std::nullopt;
        execOrThrow(db.handle, "BEGIN");
        std::optional<std::pair<std::string, QString>> refusal;
        std::size_t rows = 0;
        std::set<std::string> done;
        for (const std::string& table : tables) {
            if (!done.insert(table).second) continue;
            auto ids = prepareOrThrow(db.handle, "SELECT id FROM " + quotedTableName(table));
            int rc = SQLITE_ROW;
            while (!refusal && rows < rowsAtMost && (rc = sqlite3_step(ids.get())) == SQLITE_ROW) {
                ++rows;
                const char* text = searchMirrorTarget(db.handle, {table, sqlite3_column_int64(ids.get(), 0)}).refusal;
                if (text != nullptr) refusal.emplace(table, QString::fromUtf8(text));
            }
            // A statement the stop interrupted answers as if rows were missing.
            if (stop.raised()) return std::nullopt;
            if (refusal) break;
            if (rc != SQLITE_DONE) return std::nullopt;
        }
        execOrThrow(db.handle, "COMMIT");
        return refusal;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool saveShapeProperties(const QString& path, const std::vector<ShapePropertyEdit>& edits,
                         const ShapeCanvasUpdate& canvasUpdate, QString& error) {
    return saveShapeProperties(path, edits, canvasUpdate, error, ShapeSaveProgress());
}

namespace {

bool saveBatch(const QString& path, const std::vector<ShapePropertyEdit>& edits, const ShapeCanvasUpdate& canvasUpdate,
               QString& error, const ShapeSaveProgress& progress, const ShapeCanvasUpdate& beforeRows,
               SidecarDoseMirror& mirror) {
    const auto goOn = [&](std::size_t written) {
        if (progress && !progress(written, edits.size())) fail(kShapeSaveCancelledText);
    };
    if (edits.empty()) {
        error = QStringLiteral("没有待保存的图形");
        return false;
    }
    ScopedSpatialiteDb db;
    // Left before db closes, on every way out.
    struct Release {
        SidecarDoseMirror& mirror;
        ~Release() { mirror.releaseStatements(); }
    } release{mirror};
    try {
        if (!db.open(path.toStdString(), SQLITE_OPEN_READWRITE)) {
            db.close();
            fail("无法写入图形数据库");
        }
        // SpatiaLite's connection setup installs a busy timeout; the save must
        // fail at once while another writer holds the lock.
        sqlite3_busy_timeout(db.handle, 0);
        // The batch's pages stay in memory up to this bound instead of being
        // spilled to the file before the COMMIT, so that a ROLLBACK (a cancel
        // or a refusal late in a large batch) only drops them. Pages are
        // taken as the batch needs them.
        execOrThrow(db.handle, "PRAGMA cache_size=-524288");
        execOrThrow(db.handle, "BEGIN IMMEDIATE");
        if (beforeRows) {
            QString callbackError;
            if (!beforeRows(db, callbackError)) {
                throw std::runtime_error(callbackError.isEmpty() ? std::string("画布更新失败，保存已撤销")
                                                                 : callbackError.toStdString());
            }
        }
        const std::size_t repeated = firstRepeatedRow(edits);
        std::set<std::string> touched;
        // Reading the sidecar's rows once pays from a few edits on; a single
        // edit is cheaper searched.
        SidecarDoseMirror* const batchMirror = edits.size() >= kBatchMirrorEdits ? &mirror : nullptr;
        std::size_t written = 0;
        SaveContext context(db.handle);
        for (const ShapePropertyEdit& edit : edits) {
            saveOne(db.handle, edit, written == repeated, touched, batchMirror, context);
            goOn(++written);
        }
        if (canvasUpdate) {
            QString callbackError;
            if (!canvasUpdate(db, callbackError)) {
                throw std::runtime_error(callbackError.isEmpty() ? std::string("画布更新失败，保存已撤销")
                                                                 : callbackError.toStdString());
            }
        }
        raiseGenerations(db.handle, touched);
        goOn(edits.size());
        execOrThrow(db.handle, "COMMIT");
        return true;
    } catch (const std::exception& e) {
        if (db.handle != nullptr) sqlite3_exec(db.handle, "ROLLBACK", nullptr, nullptr, nullptr);
        error = QString::fromUtf8(e.what());
        return false;
    }
}

}  // namespace

bool saveShapeProperties(const QString& path, const std::vector<ShapePropertyEdit>& edits,
                         const ShapeCanvasUpdate& canvasUpdate, QString& error, const ShapeSaveProgress& progress,
                         const ShapeCanvasUpdate& beforeRows) {
    // The sidecar's rows of a large batch are freed on the pool, so that
    // neither the answer nor a rollback waits.
    auto mirror = std::make_shared<SidecarDoseMirror>();
    bool saved = false;
    {
        // A check's read lock would fail the COMMIT: none runs meanwhile.
        const SaveTurn turn(path);
        saved = saveBatch(path, edits, canvasUpdate, error, progress, beforeRows, *mirror);
    }
    backgroundPool().start([mirror = std::move(mirror)]() mutable { mirror.reset(); });
    return saved;
}
