#include "display/ShapeProperties.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cutting/SmallShapeTables.h"
#include "db/TvDBUtils.h"
#include "display/ColumnComparison.h"
#include "display/SqliteGeometryStore.h"
#include "utils/SqlIdentifier.h"

namespace shapeprop {

SqliteStatement prepareOrThrow(sqlite3* connection, const std::string& sql) {
    SqliteStatement statement(connection, sql);
    if (!statement.ok()) throw std::runtime_error(sqlite3_errmsg(connection));
    return statement;
}

void execOrThrow(sqlite3* connection, const std::string& sql) {
    if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(connection));
    }
}

void bindTextOrThrow(sqlite3_stmt* statement, int index, const std::string& text) {
    if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        throw std::runtime_error("绑定属性参数失败");
    }
}

}  // namespace shapeprop

using shapeprop::bindTextOrThrow;
using shapeprop::execOrThrow;
using shapeprop::prepareOrThrow;

namespace {

const char* const kReadOnlyCutOrGds = "切割结果或 GDS 原生实例的几何暂不编辑";
const char* const kReadOnlyHolesOrParts = "含孔或多部分图形暂不编辑几何";
const char* const kReadOnlyConverted = "此原始图形已转换为轮廓；参数化编辑留待后续支持";
const char* const kReadOnlySplit = "原始图形对应多条记录，暂不编辑片段几何";

std::string columnString(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::optional<std::int64_t> optionalInt(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(statement, column);
}

std::optional<double> optionalReal(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(statement, column);
}

bool isShapeTypeName(const std::string& type) {
    static const std::array<const char*, 8> names = {"Point",   "PolygonLine", "Polygon", "Circle",
                                                     "Ellipse", "Ring",        "RingArc", "Sector"};
    for (const char* name : names) {
        if (type == name) return true;
    }
    return false;
}

QString entityKindLabel(std::int64_t entityType) {
    static const std::array<const char*, 10> labels = {"点", "直线", "矩形", "折线", "多边形",
                                                       "椭圆", "圆", "圆环", "扇形", "环弧"};
    if (entityType < 1 || entityType > 10) return {};
    return QString::fromUtf8(labels[static_cast<std::size_t>(entityType - 1)]);
}

std::int64_t entityTypeOf(const nlohmann::json& original) {
    const auto it = original.find("EntityType");
    if (it == original.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) {
        bool ok = false;
        const qlonglong value = QString::fromStdString(it->get<std::string>()).toLongLong(&ok, 10);
        return ok ? value : 0;
    }
    return 0;
}

void setLineWidth(ShapeProperties& record, std::int64_t width) {
    record.lineWidthPm = width;
    record.geometry.lineWidth = width;
    for (DisplayGeometryPart& part : record.parts) part.lineWidth = width;
}

void notEditable(ShapeProperties& record, const char* reason) {
    record.geometryEditable = false;
    record.readOnlyReason = QString::fromUtf8(reason);
}

void decideEbwEditability(sqlite3* connection, const std::string& quotedTable, ShapeProperties& record) {
    const nlohmann::json extra = nlohmann::json::parse(record.extra, nullptr, false);
    if (extra.is_discarded() || !extra.is_object()) return;
    const auto ebwIt = extra.find("ebw");
    if (ebwIt == extra.end() || !ebwIt->is_object()) return;
    const nlohmann::json& ebw = *ebwIt;

    if (record.type == "PolygonLine") {
        const auto exposure = ebw.find("lineExposure");
        // A present non-boolean flag fails the read with the library's type error.
        const bool lineExposure = exposure != ebw.end() && exposure->get<bool>();
        const auto width = ebw.find("lineWidthPm");
        if (lineExposure && width != ebw.end() && width->is_number_integer()) {
            record.lineWidthEditable = true;
            setLineWidth(record, width->get<std::int64_t>());
        }
    }

    const auto original = ebw.find("original");
    if (original != ebw.end() && original->is_object()) {
        const std::int64_t entityType = entityTypeOf(*original);
        record.originalKind = entityKindLabel(entityType);
        if ((entityType > 5 && entityType != 7) || (entityType == 2 && record.type == "Polygon")) {
            notEditable(record, kReadOnlyConverted);
        }
    }

    auto count = prepareOrThrow(connection, "SELECT count(*) FROM " + quotedTable +
                                                " WHERE json_extract(extra,'$.ebw.handle')=? AND "
                                                "json_extract(extra,'$.ebw.instancePath')=?");
    const auto handle = ebw.find("handle");
    const auto path = ebw.find("instancePath");
    bool single = false;
    if (handle != ebw.end() && handle->is_number_integer() && path != ebw.end() && path->is_string()) {
        sqlite3_bind_int64(count.get(), 1, handle->get<std::int64_t>());
        bindTextOrThrow(count.get(), 2, path->get<std::string>());
        single = sqlite3_step(count.get()) == SQLITE_ROW && sqlite3_column_int64(count.get(), 0) == 1;
    }
    if (!single) notEditable(record, kReadOnlySplit);
}

void readGeometry(sqlite3* connection, const std::set<std::string>& columns, const std::string& quotedTable,
                  ShapeProperties& record) {
    std::string source = record.tableName;
    const bool hasExtra = columns.count("extra") != 0;
    const bool hasGroup = columns.count("groupID") != 0;
    if (!hasExtra || !hasGroup) {
        execOrThrow(connection, "DROP VIEW IF EXISTS temp.tv_property_read");
        execOrThrow(connection, std::string("CREATE TEMP VIEW tv_property_read AS SELECT *") +
                                    (hasExtra ? "" : ",'' AS extra") + (hasGroup ? "" : ",-1 AS groupID") +
                                    " FROM " + quotedTable);
        source = "tv_property_read";
    }
    std::vector<ShapeSummary> summaries;
    {
        SqliteGeometryStore store(connection, source, true, true);
        const GeometryStoreResult result = store.summariesByRowids({record.rowId}, summaries);
        if (!result.ok() || summaries.size() != 1) throw std::runtime_error("图形几何读取失败");
    }
    const ShapeSummary& summary = summaries.front();
    record.shapeTypeId = static_cast<int>(summary.type);
    record.geometry = summary.primaryPart;
    record.parts = summary.parts;
    record.bbox = summary.bbox;
    if (record.type == "PolygonLine") record.lineWidthPm = record.geometry.lineWidth;

    record.geometryEditable =
        record.catalog.role == "source" && !tableExists(connection, "GDSShapeSources");
    record.readOnlyReason = QString::fromUtf8(kReadOnlyCutOrGds);
    if (record.parts.size() > 1 || !record.geometry.holes.empty()) notEditable(record, kReadOnlyHolesOrParts);
    decideEbwEditability(connection, quotedTable, record);
    if (!isShapeTypeName(record.type)) record.geometryEditable = false;
    if (record.type == "PolygonLine" && record.catalog.role == "cut_result") {
        std::map<std::int64_t, std::int64_t> widths;
        std::uint64_t displayWidth = 0;
        std::string message;
        if (!readLineWidthMetadata(connection, record.tableName, widths, displayWidth, message)) {
            throw std::runtime_error(message);
        }
        const auto it = widths.find(record.rowId);
        setLineWidth(record, it != widths.end() ? it->second : static_cast<std::int64_t>(displayWidth));
    }
    record.lineWidthEditable = record.lineWidthEditable && record.geometryEditable;
}

// Opens path read-only; throws "无法读取图形数据库".
void openReadOnly(ScopedSpatialiteDb& db, const QString& path) {
    if (!db.open(path.toStdString(), SQLITE_OPEN_READONLY)) throw std::runtime_error("无法读取图形数据库");
}

QString messageOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

std::string quotedTableName(const std::string& tableName) {
    if (!isValidSqlIdentifier(tableName)) throw std::runtime_error("图形表名称无效");
    return "\"" + tableName + "\"";
}

std::set<std::string> tableColumnNames(sqlite3* connection, const std::string& tableName) {
    auto statement = prepareOrThrow(connection, "PRAGMA table_info(" + quotedTableName(tableName) + ")");
    std::set<std::string> names;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) names.insert(columnString(statement.get(), 1));
    return names;
}

std::vector<GraphCatalogEntry> readGraphCatalog(sqlite3* connection) {
    auto statement = prepareOrThrow(connection,
                                    "SELECT tableName,cellName,layer,role FROM tv_graph_tables WHERE role IN "
                                    "('source','cut_result') ORDER BY cellName,layer,tableName");
    std::vector<GraphCatalogEntry> entries;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        GraphCatalogEntry entry;
        entry.tableName = columnString(statement.get(), 0);
        entry.cellName = columnString(statement.get(), 1);
        entry.layer = sqlite3_column_int(statement.get(), 2);
        entry.role = columnString(statement.get(), 3);
        quotedTableName(entry.tableName);
        entries.push_back(std::move(entry));
    }
    if (rc != SQLITE_DONE) throw std::runtime_error("读取图形目录失败");
    return entries;
}

namespace {

// The digest of the row statement stands on (every column, in order); throws
// "图形 ID 不唯一" when a second row follows. The statement is reset.
QByteArray digestOfRow(sqlite3_stmt* statement) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
        const int type = sqlite3_column_type(statement, c);
        QByteArray value;
        switch (type) {
            case SQLITE_INTEGER:
                value = QByteArray::number(static_cast<qlonglong>(sqlite3_column_int64(statement, c)));
                break;
            case SQLITE_FLOAT: {
                const double real = sqlite3_column_double(statement, c);
                std::uint64_t bits = 0;
                std::memcpy(&bits, &real, sizeof bits);
                char bytes[8];
                for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xffu);
                value = QByteArray(bytes, 8);
                break;
            }
            case SQLITE_NULL:
                break;
            default: {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, c));
                const int size = sqlite3_column_bytes(statement, c);
                if (bytes != nullptr) value = QByteArray(bytes, size);
            }
        }
        hash.addData(QByteArray::number(type) + ":" + QByteArray::number(value.size()) + ":");
        hash.addData(value);
    }
    const bool single = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    if (!single) throw std::runtime_error("图形 ID 不唯一");
    return hash.result();
}

// The property columns of a table, NULL for those it lacks.
std::string propertyColumnList(const std::set<std::string>& columns) {
    std::string list = "type,dose";
    for (const char* column : {"centerX", "centerY", "radius1", "radius2", "angle1", "angle2", "extra"}) {
        list += ",";
        list += columns.count(column) != 0 ? column : "NULL";
    }
    return list;
}

// Fills the row values of record from a statement on propertyColumnList;
// throws "图形已不存在" without a row. The statement is reset.
void readPropertyColumns(sqlite3_stmt* row, ShapeProperties& record) {
    if (sqlite3_step(row) != SQLITE_ROW) {
        sqlite3_reset(row);
        throw std::runtime_error("图形已不存在");
    }
    record.type = columnString(row, 0);
    record.dose = sqlite3_column_double(row, 1);
    record.centerX = optionalInt(row, 2);
    record.centerY = optionalInt(row, 3);
    record.radius1 = optionalInt(row, 4);
    record.radius2 = optionalInt(row, 5);
    record.angle1 = optionalReal(row, 6);
    record.angle2 = optionalReal(row, 7);
    record.extra = columnString(row, 8);
    sqlite3_reset(row);
}

}  // namespace

QByteArray rowDigest(sqlite3* connection, const ShapeRowKey& key) {
    auto statement = prepareOrThrow(connection, "SELECT * FROM " + quotedTableName(key.tableName) + " WHERE id=?");
    sqlite3_bind_int64(statement.get(), 1, key.rowId);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) throw std::runtime_error("图形已不存在");
    return digestOfRow(statement.get());
}

ShapeProperties readShapeProperties(sqlite3* connection, const ShapeRowKey& key, bool withGeometry) {
    ShapeProperties record;
    record.tableName = key.tableName;
    record.rowId = key.rowId;

    bool found = false;
    for (GraphCatalogEntry& entry : readGraphCatalog(connection)) {
        if (entry.tableName != key.tableName) continue;
        if (found) throw std::runtime_error("图形目录有重复记录");
        record.catalog = std::move(entry);
        found = true;
    }
    if (!found) throw std::runtime_error("图形不属于标准源表或切割结果表");

    const std::set<std::string> columns = tableColumnNames(connection, key.tableName);
    const std::string quoted = quotedTableName(key.tableName);
    {
        auto statement =
            prepareOrThrow(connection, "SELECT " + propertyColumnList(columns) + " FROM " + quoted + " WHERE id=?");
        sqlite3_bind_int64(statement.get(), 1, key.rowId);
        readPropertyColumns(statement.get(), record);
    }
    record.digest = rowDigest(connection, key);
    if (withGeometry) readGeometry(connection, columns, quoted, record);
    return record;
}

struct ShapePropertyReader::Table {
    SqliteStatement properties;
    SqliteStatement whole;
};

ShapePropertyReader::ShapePropertyReader(sqlite3* connection) : connection_(connection) {}

ShapePropertyReader::~ShapePropertyReader() = default;

ShapeProperties ShapePropertyReader::read(const ShapeRowKey& key) {
    if (!catalogRead_) {
        catalogRead_ = true;
        try {
            for (GraphCatalogEntry& entry : readGraphCatalog(connection_)) {
                auto& [kept, count] = catalog_[entry.tableName];
                if (count++ == 0) kept = std::move(entry);
            }
        } catch (const std::exception& e) {
            catalogError_ = e.what();
            catalog_.clear();
        }
    }
    if (!catalogError_.empty()) throw std::runtime_error(catalogError_);
    const auto entry = catalog_.find(key.tableName);
    if (entry == catalog_.end()) throw std::runtime_error("图形不属于标准源表或切割结果表");
    if (entry->second.second > 1) throw std::runtime_error("图形目录有重复记录");

    std::unique_ptr<Table>& table = tables_[key.tableName];
    if (!table) {
        const std::set<std::string> columns = tableColumnNames(connection_, key.tableName);
        const std::string quoted = quotedTableName(key.tableName);
        auto made = std::make_unique<Table>();
        made->properties =
            prepareOrThrow(connection_, "SELECT " + propertyColumnList(columns) + " FROM " + quoted + " WHERE id=?");
        made->whole = prepareOrThrow(connection_, "SELECT * FROM " + quoted + " WHERE id=?");
        table = std::move(made);
    }

    ShapeProperties record;
    record.tableName = key.tableName;
    record.rowId = key.rowId;
    record.catalog = entry->second.first;
    sqlite3_bind_int64(table->properties.get(), 1, key.rowId);
    readPropertyColumns(table->properties.get(), record);
    sqlite3_stmt* whole = table->whole.get();
    sqlite3_bind_int64(whole, 1, key.rowId);
    if (sqlite3_step(whole) != SQLITE_ROW) {
        sqlite3_reset(whole);
        throw std::runtime_error("图形已不存在");
    }
    record.digest = digestOfRow(whole);
    return record;
}

bool readShapePropertiesInto(sqlite3* connection, const ShapeRowKey& key, ShapeProperties& out, QString& error) {
    try {
        out = readShapeProperties(connection, key, true);
        return true;
    } catch (const std::exception& e) {
        error = messageOf(e);
        return false;
    }
}

bool readShapePropertiesFromFile(const QString& path, const ShapeRowKey& key, ShapeProperties& out,
                                 QString& error) {
    try {
        ScopedSpatialiteDb db;
        openReadOnly(db, path);
        return readShapePropertiesInto(db.handle, key, out, error);
    } catch (const std::exception& e) {
        error = messageOf(e);
        return false;
    }
}

bool readGraphCatalogFromFile(const QString& path, std::vector<GraphCatalogEntry>& out, QString& error) {
    try {
        ScopedSpatialiteDb db;
        openReadOnly(db, path);
        out = readGraphCatalog(db.handle);
        return true;
    } catch (const std::exception& e) {
        error = messageOf(e);
        return false;
    }
}

bool readBatchShapeProperties(const QString& path, const std::vector<std::string>& tables,
                              std::vector<ShapeProperties>& out, QString& error) {
    return readBatchShapeProperties(path, tables, out, error, {});
}

bool readBatchShapeProperties(const QString& path, const std::vector<std::string>& tables,
                              std::vector<ShapeProperties>& out, QString& error,
                              const std::function<bool(std::size_t read, std::size_t total)>& goOn) {
    out.clear();
    try {
        ScopedSpatialiteDb db;
        openReadOnly(db, path);
        execOrThrow(db.handle, "BEGIN");
        std::set<ShapeRowKey> seen;
        ShapePropertyReader reader(db.handle);
        std::size_t total = 0;
        if (goOn) {
            for (const std::string& table : std::set<std::string>(tables.begin(), tables.end())) {
                auto count = prepareOrThrow(db.handle, "SELECT count(*) FROM " + quotedTableName(table));
                if (sqlite3_step(count.get()) == SQLITE_ROW) total += static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0));
            }
        }
        std::size_t read = 0;
        for (const std::string& table : tables) {
            auto ids = prepareOrThrow(db.handle, "SELECT id FROM " + quotedTableName(table) + " ORDER BY id");
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(ids.get())) == SQLITE_ROW) {
                ShapeRowKey key{table, sqlite3_column_int64(ids.get(), 0)};
                if (!seen.insert(key).second) continue;
                out.push_back(reader.read(key));
                if (goOn && !goOn(++read, total)) throw std::runtime_error(kShapePropertyCancelledText);
            }
            if (rc != SQLITE_DONE) throw std::runtime_error("读取批量图形范围失败");
        }
        execOrThrow(db.handle, "COMMIT");
        return true;
    } catch (const std::exception& e) {
        out.clear();
        error = messageOf(e);
        return false;
    }
}

bool resolveShapeDatabaseRow(sqlite3* connection, const DisplayShapeId& shape, ShapeRowKey& out, QString& error) {
    try {
        if (shape.syncState != ShapeSyncState::Synced || shape.binding.rowId < 0) {
            throw std::runtime_error("图形尚未入库或有未保存修改");
        }
        if (shape.source == "db" || shape.source == "cut_result") {
            out = ShapeRowKey{shape.binding.tableName, shape.dbRowId};
            quotedTableName(out.tableName);
            return true;
        }
        if (shape.source != "sidecar" || shape.occurrences.size() != 1) {
            throw std::runtime_error("此图形没有唯一的数据库身份");
        }
        const SourceOccurrence& occurrence = shape.occurrences.front();
        auto statement = prepareOrThrow(
            connection,
            "SELECT tableName,rowId FROM GDSShapeSources WHERE topCellName=? AND sourceCellName=? AND sourceLayer=? "
            "AND sourceDataType=? AND sourceShapeOrdinal=? AND (COALESCE(instancePath,'')=? OR "
            "(COALESCE(instancePath,'')='' AND ?=sourceCellName) OR (instancePath=sourceCellName AND ?=''))");
        sqlite3_stmt* s = statement.get();
        bindTextOrThrow(s, 1, shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName);
        bindTextOrThrow(s, 2, occurrence.sourceCellName);
        sqlite3_bind_int(s, 3, occurrence.layer);
        sqlite3_bind_int(s, 4, occurrence.datatype);
        sqlite3_bind_int64(s, 5, occurrence.sourceShapeOrdinal);
        for (int index = 6; index <= 8; ++index) bindTextOrThrow(s, index, occurrence.instancePath);
        if (sqlite3_step(s) != SQLITE_ROW) throw std::runtime_error("未找到标准源图形");
        ShapeRowKey key{columnString(s, 0), sqlite3_column_int64(s, 1)};
        if (sqlite3_step(s) == SQLITE_ROW) throw std::runtime_error("标准源图形映射不唯一");
        out = std::move(key);
        return true;
    } catch (const std::exception& e) {
        error = messageOf(e);
        return false;
    }
}

namespace {

// A number column as the search compares it with a bound integer: integers
// and reals by value, anything else never equal.
struct SqlNumber {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0.0;

    static SqlNumber read(sqlite3_stmt* statement, int column) {
        SqlNumber n;
        n.type = sqlite3_column_type(statement, column);
        if (n.type == SQLITE_INTEGER) n.integer = sqlite3_column_int64(statement, column);
        if (n.type == SQLITE_FLOAT) n.real = sqlite3_column_double(statement, column);
        return n;
    }
    bool equals(std::int64_t v) const {
        if (type == SQLITE_INTEGER) return integer == v;
        if (type != SQLITE_FLOAT) return false;
        if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0) || std::trunc(real) != real) return false;
        return static_cast<std::int64_t>(real) == v;
    }
};

struct SourceRow {
    std::string tableName;
    std::int64_t rowId = 0;
    bool topIsText = false;
    std::string top;
    SqlNumber layer;
    SqlNumber datatype;
    SqlNumber ordinal;
    int pathType = SQLITE_NULL;
    std::string path;
};

// The search's instance-path condition for a row of cell `cell`:
// COALESCE(instancePath,'')=P OR (COALESCE(instancePath,'')='' AND P=cell)
// OR (instancePath=cell AND P='').
bool pathMatches(const SourceRow& row, const std::string& cell, const std::string& p) {
    const bool null = row.pathType == SQLITE_NULL;
    const bool text = row.pathType == SQLITE_TEXT;
    if ((null && p.empty()) || (text && row.path == p)) return true;
    if ((null || (text && row.path.empty())) && p == cell) return true;
    return text && row.path == cell && p.empty();
}

// The in-memory match gives the search's answers only where the columns
// compare as assumed: text columns of text affinity and binary collation,
// number columns of integer affinity.
bool columnsCompareAsSearch(sqlite3* connection) {
    const auto column = [connection](const char* name, bool text) {
        return columnComparesPlainly(connection, "GDSShapeSources", name, text);
    };
    return column("topCellName", true) && column("sourceCellName", true) && column("instancePath", true) &&
           column("sourceLayer", false) && column("sourceDataType", false) && column("sourceShapeOrdinal", false);
}

}  // namespace

struct ShapeRowResolver::Cell {
    std::vector<SourceRow> rows;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> byOrdinal;  // integer ordinals
    std::vector<std::size_t> realOrdinals;
};

ShapeRowResolver::ShapeRowResolver(sqlite3* connection) : connection_(connection) {}

ShapeRowResolver::~ShapeRowResolver() = default;

bool ShapeRowResolver::resolve(const DisplayShapeId& shape, ShapeRowKey& out, QString& error) {
    // Anything but a sidecar shape that reaches the search is answered
    // without one.
    if (shape.syncState != ShapeSyncState::Synced || shape.binding.rowId < 0 || shape.source != "sidecar" ||
        shape.occurrences.size() != 1) {
        return resolveShapeDatabaseRow(connection_, shape, out, error);
    }
    if (!binaryText_) binaryText_ = columnsCompareAsSearch(connection_);
    if (!*binaryText_) return resolveShapeDatabaseRow(connection_, shape, out, error);

    const SourceOccurrence& occurrence = shape.occurrences.front();
    auto found = cells_.find(occurrence.sourceCellName);
    if (found == cells_.end()) {
        // Read in the order the search names its columns, so that a missing
        // column is reported alike. A failed read leaves the cell to the
        // search.
        std::unique_ptr<Cell> cell;
        SqliteStatement statement(connection_,
                                  "SELECT tableName,rowId,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                  "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE sourceCellName=?");
        sqlite3_stmt* raw = statement.get();
        if (statement.ok() && statement.bind(1, occurrence.sourceCellName)) {
            cell = std::make_unique<Cell>();
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                SourceRow row;
                row.tableName = columnString(raw, 0);
                row.rowId = sqlite3_column_int64(raw, 1);
                row.topIsText = sqlite3_column_type(raw, 2) == SQLITE_TEXT;
                row.top = columnString(raw, 2);
                row.layer = SqlNumber::read(raw, 4);
                row.datatype = SqlNumber::read(raw, 5);
                row.ordinal = SqlNumber::read(raw, 6);
                row.pathType = sqlite3_column_type(raw, 7);
                row.path = columnString(raw, 7);
                const std::size_t index = cell->rows.size();
                if (row.ordinal.type == SQLITE_INTEGER) {
                    cell->byOrdinal[row.ordinal.integer].push_back(index);
                } else if (row.ordinal.type == SQLITE_FLOAT) {
                    cell->realOrdinals.push_back(index);
                }
                cell->rows.push_back(std::move(row));
            }
            if (step != SQLITE_DONE) cell.reset();
        }
        found = cells_.emplace(occurrence.sourceCellName, std::move(cell)).first;
    }
    const Cell* cell = found->second.get();
    if (cell == nullptr) return resolveShapeDatabaseRow(connection_, shape, out, error);

    const std::string& top = shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName;
    const SourceRow* match = nullptr;
    bool twice = false;
    const auto consider = [&](std::size_t index) {
        const SourceRow& row = cell->rows[index];
        if (!row.topIsText || row.top != top || !row.layer.equals(occurrence.layer) ||
            !row.datatype.equals(occurrence.datatype) || !row.ordinal.equals(occurrence.sourceShapeOrdinal) ||
            !pathMatches(row, occurrence.sourceCellName, occurrence.instancePath)) {
            return;
        }
        if (match != nullptr) twice = true;
        if (match == nullptr || index < static_cast<std::size_t>(match - cell->rows.data())) match = &row;
    };
    if (const auto it = cell->byOrdinal.find(occurrence.sourceShapeOrdinal); it != cell->byOrdinal.end()) {
        for (const std::size_t index : it->second) consider(index);
    }
    for (const std::size_t index : cell->realOrdinals) consider(index);
    if (match == nullptr) {
        error = QStringLiteral("未找到标准源图形");
        return false;
    }
    if (twice) {
        error = QStringLiteral("标准源图形映射不唯一");
        return false;
    }
    out = ShapeRowKey{match->tableName, match->rowId};
    return true;
}

namespace {

std::string_view columnView(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// pathMatches over a row still under the statement.
bool pathMatchesColumn(int pathType, std::string_view path, const std::string& cell, const std::string& p) {
    const bool null = pathType == SQLITE_NULL;
    const bool text = pathType == SQLITE_TEXT;
    if ((null && p.empty()) || (text && path == p)) return true;
    if ((null || (text && path.empty())) && p == cell) return true;
    return text && path == cell && p.empty();
}

bool searchedOnItsOwn(const DisplayShapeId& shape) {
    return shape.syncState != ShapeSyncState::Synced || shape.binding.rowId < 0 || shape.source != "sidecar" ||
           shape.occurrences.size() != 1;
}

// A number column's value as the search's equality sees it: the int64 it
// equals, none when it equals no integer.
std::optional<std::int64_t> wholeNumber(const SqlNumber& n) {
    if (n.type == SQLITE_INTEGER) return n.integer;
    if (n.type != SQLITE_FLOAT) return std::nullopt;
    if (!(n.real >= -9223372036854775808.0 && n.real < 9223372036854775808.0) || std::trunc(n.real) != n.real) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(n.real);
}

std::uint64_t mixed(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
}

// The hash of a key as the search compares it: the instance path as the
// cell's name where it is NULL or '' (the search's three rules then meet
// exactly the keys of equal hash input).
std::uint32_t keyHash(std::string_view top, std::string_view cell, std::int64_t layer, std::int64_t datatype,
                      std::int64_t ordinal, std::string_view path) {
    const std::hash<std::string_view> text;
    std::uint64_t h = mixed(0, text(top));
    h = mixed(h, top.size());
    h = mixed(h, text(cell));
    h = mixed(h, cell.size());
    h = mixed(h, static_cast<std::uint64_t>(layer));
    h = mixed(h, static_cast<std::uint64_t>(datatype));
    h = mixed(h, static_cast<std::uint64_t>(ordinal));
    const std::string_view canonical = path.empty() ? cell : path;
    h = mixed(h, text(canonical));
    h = mixed(h, canonical.size());
    return static_cast<std::uint32_t>(h >> 32);
}

constexpr std::size_t kKeyedShapesAtMost = 4096;

std::mutex keysRowHookMutex;
ShapeSourceKeysRowHook keysRowHookInForce;

ShapeSourceKeysRowHook currentKeysRowHook() {
    const std::lock_guard<std::mutex> lock(keysRowHookMutex);
    return keysRowHookInForce;
}

// Files the row under a statement on _rowid_ and the key columns (top, cell,
// layer, datatype, ordinal, path), unless no search can meet it.
void fileRow(sqlite3_stmt* raw, std::vector<std::uint64_t>& entries) {
    const std::int64_t rowid = sqlite3_column_int64(raw, 0);
    const int pathType = sqlite3_column_type(raw, 6);
    if (sqlite3_column_type(raw, 1) != SQLITE_TEXT || sqlite3_column_type(raw, 2) != SQLITE_TEXT ||
        (pathType != SQLITE_TEXT && pathType != SQLITE_NULL)) {
        return;
    }
    const std::optional<std::int64_t> layer = wholeNumber(SqlNumber::read(raw, 3));
    const std::optional<std::int64_t> datatype = wholeNumber(SqlNumber::read(raw, 4));
    const std::optional<std::int64_t> ordinal = wholeNumber(SqlNumber::read(raw, 5));
    if (!layer || !datatype || !ordinal) return;
    const std::uint32_t hash =
        keyHash(columnView(raw, 1), columnView(raw, 2), *layer, *datatype, *ordinal, columnView(raw, 6));
    entries.push_back(static_cast<std::uint64_t>(hash) << 32 | static_cast<std::uint64_t>(rowid));
}

}  // namespace

std::shared_ptr<const ShapeSourceKeys> ShapeSourceKeys::read(sqlite3* connection, const std::atomic<bool>* cancelled,
                                                             Read& outcome) {
    Reading reading(connection);
    outcome = reading.run(cancelled, nullptr);
    return reading.keys();
}

void setShapeSourceKeysRowHook(ShapeSourceKeysRowHook hook) {
    const std::lock_guard<std::mutex> lock(keysRowHookMutex);
    keysRowHookInForce = std::move(hook);
}

ShapeSourceKeys::Reading::Reading(sqlite3* connection) : connection_(connection) {}

ShapeSourceKeys::Reading::~Reading() = default;

ShapeSourceKeys::Read ShapeSourceKeys::Reading::run(const std::atomic<bool>* cancelled, const std::atomic<bool>* pause) {
    if (!begun_) {
        begun_ = true;
        if (!tableExists(connection_, "GDSShapeSources")) return Read::Failed;
        if (!columnsCompareAsSearch(connection_)) return Read::NotPlain;
        // In rowid order, from a rowid on: the statement can be reset, which
        // lets go of the read lock, and go on after the last row filed.
        rows_ = SqliteStatement(connection_,
                                "SELECT _rowid_,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE _rowid_>?1 "
                                "ORDER BY _rowid_");
        if (!rows_.ok()) return Read::Failed;
        keys_ = std::make_shared<ShapeSourceKeys>();
    }
    if (!keys_) return Read::Failed;
    const auto end = [this](Read outcome) {
        rows_ = SqliteStatement();
        if (outcome != Read::Ready) keys_.reset();
        return outcome;
    };
    const auto stopRequested = [cancelled] {
        return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
    };
    const ShapeSourceKeysRowHook hook = currentKeysRowHook();
    sqlite3_stmt* raw = rows_.get();
    std::vector<std::uint64_t>& entries = keys_->entries_;
    // A database on a rollback journal refuses every writer's COMMIT while
    // a reader holds it: a read of millions of rows lets go of it often.
    constexpr std::size_t kRowsPerLock = 4096;
    std::size_t underLock = 0;
    sqlite3_reset(raw);
    sqlite3_bind_int64(raw, 1, after_);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const std::int64_t rowid = sqlite3_column_int64(raw, 0);
        if (rowid < 0 || rowid > static_cast<std::int64_t>(UINT32_MAX)) return end(Read::Failed);
        fileRow(raw, entries);
        after_ = rowid;
        if (hook) hook(stopRequested);
        if (stopRequested()) return end(Read::Stopped);
        if (pause != nullptr && pause->load(std::memory_order_relaxed)) {
            sqlite3_reset(raw);
            return Read::Paused;
        }
        if (++underLock == kRowsPerLock) {
            underLock = 0;
            sqlite3_reset(raw);
            sqlite3_bind_int64(raw, 1, after_);
        }
    }
    if (step != SQLITE_DONE) return end(Read::Failed);
    std::sort(entries.begin(), entries.end());
    entries.shrink_to_fit();
    done_ = std::move(keys_);
    end(Read::Ready);
    return Read::Ready;
}

std::vector<std::int64_t> ShapeSourceKeys::candidates(const std::string& top, const SourceOccurrence& occurrence) const {
    const std::uint64_t hash = keyHash(top, std::string_view(occurrence.sourceCellName), occurrence.layer,
                                       occurrence.datatype, occurrence.sourceShapeOrdinal,
                                       std::string_view(occurrence.instancePath));
    std::vector<std::int64_t> rowids;
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), hash << 32);
         it != entries_.end() && (*it >> 32) == hash; ++it) {
        rowids.push_back(static_cast<std::int64_t>(*it & 0xffffffffULL));
    }
    return rowids;
}

bool resolveShapeDatabaseRows(sqlite3* connection, std::size_t count,
                              const std::function<const DisplayShapeId&(std::size_t)>& shapeAt,
                              std::vector<ResolvedShapeRow>& out, const std::atomic<bool>* cancelled,
                              const ShapeSourceKeys* keys) {
    const auto stop = [&] {
        if (cancelled == nullptr || !cancelled->load()) return false;
        out.clear();
        return true;
    };
    const auto searchOne = [&](std::size_t i) {
        ResolvedShapeRow& row = out[i];
        row.resolved = resolveShapeDatabaseRow(connection, shapeAt(i), row.key, row.error);
        if (!row.resolved) row.key = ShapeRowKey{};
    };
    out.clear();
    out.resize(count);
    // Cell name to the (ordinal, shape) pairs asking, sorted once gathered.
    std::map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> wanted;
    std::optional<bool> binaryText;
    for (std::size_t i = 0; i < count; ++i) {
        if ((i & 4095U) == 0 && stop()) return false;
        const DisplayShapeId& shape = shapeAt(i);
        if (searchedOnItsOwn(shape)) {
            searchOne(i);
            continue;
        }
        if (!binaryText) binaryText = columnsCompareAsSearch(connection);
        if (!*binaryText) {
            searchOne(i);
            continue;
        }
        const SourceOccurrence& occurrence = shape.occurrences.front();
        wanted[occurrence.sourceCellName].emplace_back(occurrence.sourceShapeOrdinal, i);
    }
    for (auto& [cellName, asking] : wanted) std::sort(asking.begin(), asking.end());

    // A few shapes are looked up by their keys: only the rows filed under a
    // shape's key are read, and each is compared as the cell's read would
    // compare it (in rowid order, the order of that read). A shape whose row
    // is gone since the keys were read is left to the cell's read.
    std::size_t asked = 0;
    for (const auto& cellWanted : wanted) asked += cellWanted.second.size();
    if (keys != nullptr && asked <= kKeyedShapesAtMost) {
        SqliteStatement byRowid(connection,
                                "SELECT tableName,rowId,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE _rowid_=?");
        for (auto cellWanted = wanted.begin(); byRowid.ok() && cellWanted != wanted.end();) {
            auto& asking = cellWanted->second;
            std::erase_if(asking, [&](const std::pair<std::int64_t, std::size_t>& ask) {
                const std::size_t i = ask.second;
                const DisplayShapeId& shape = shapeAt(i);
                const SourceOccurrence& occurrence = shape.occurrences.front();
                const std::string& wantedTop = shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName;
                sqlite3_stmt* raw = byRowid.get();
                std::optional<ShapeRowKey> found;
                bool twice = false;
                for (const std::int64_t rowid : keys->candidates(wantedTop, occurrence)) {
                    sqlite3_reset(raw);
                    if (!byRowid.bind(1, rowid) || sqlite3_step(raw) != SQLITE_ROW) return false;
                    if (sqlite3_column_type(raw, 3) != SQLITE_TEXT ||
                        columnView(raw, 3) != std::string_view(occurrence.sourceCellName) ||
                        sqlite3_column_type(raw, 2) != SQLITE_TEXT || columnView(raw, 2) != std::string_view(wantedTop) ||
                        !SqlNumber::read(raw, 4).equals(occurrence.layer) ||
                        !SqlNumber::read(raw, 5).equals(occurrence.datatype) ||
                        !SqlNumber::read(raw, 6).equals(occurrence.sourceShapeOrdinal) ||
                        !pathMatchesColumn(sqlite3_column_type(raw, 7), columnView(raw, 7), occurrence.sourceCellName,
                                           occurrence.instancePath)) {
                        continue;
                    }
                    if (found) {
                        twice = true;
                        break;
                    }
                    found = ShapeRowKey{columnString(raw, 0), sqlite3_column_int64(raw, 1)};
                }
                sqlite3_reset(raw);
                ResolvedShapeRow& row = out[i];
                if (!found) {
                    row.error = QStringLiteral("未找到标准源图形");
                } else if (twice) {
                    row.error = QStringLiteral("标准源图形映射不唯一");
                } else {
                    row.resolved = true;
                    row.key = std::move(*found);
                }
                return true;
            });
            cellWanted = asking.empty() ? wanted.erase(cellWanted) : std::next(cellWanted);
        }
    }

    struct Match {
        const std::string* table = nullptr;  // in tables, stable; null while none matched
        std::int64_t rowId = 0;
        bool twice = false;
    };
    std::vector<Match> matches(wanted.empty() ? 0 : count);
    std::set<std::string> tables;
    for (const auto& cellWanted : wanted) {
        const std::string& cellName = cellWanted.first;
        const auto& byOrdinal = cellWanted.second;
        const auto askingFor = [&byOrdinal](std::int64_t ordinal) {
            return std::equal_range(byOrdinal.begin(), byOrdinal.end(), std::pair<std::int64_t, std::size_t>(ordinal, 0),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
        };
        bool read = false;
        // The same read as the resolver's, in the order the search names its
        // columns. A failed read leaves the cell's shapes to the search.
        SqliteStatement statement(connection,
                                  "SELECT tableName,rowId,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                  "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE sourceCellName=?");
        sqlite3_stmt* raw = statement.get();
        if (statement.ok() && statement.bind(1, cellName)) {
            int step = SQLITE_ROW;
            std::size_t rows = 0;
            while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                if ((++rows & 4095U) == 0 && stop()) return false;
                // An ordinal equals a shape's only as an integer or as a
                // whole real in the int64 range.
                const SqlNumber ordinal = SqlNumber::read(raw, 6);
                std::int64_t value = 0;
                if (ordinal.type == SQLITE_INTEGER) {
                    value = ordinal.integer;
                } else if (ordinal.type == SQLITE_FLOAT) {
                    if (!(ordinal.real >= -9223372036854775808.0 && ordinal.real < 9223372036854775808.0) ||
                        std::trunc(ordinal.real) != ordinal.real) {
                        continue;
                    }
                    value = static_cast<std::int64_t>(ordinal.real);
                } else {
                    continue;
                }
                const auto [from, to] = askingFor(value);
                if (from == to) continue;
                const bool topIsText = sqlite3_column_type(raw, 2) == SQLITE_TEXT;
                const std::string_view top = columnView(raw, 2);
                const SqlNumber layer = SqlNumber::read(raw, 4);
                const SqlNumber datatype = SqlNumber::read(raw, 5);
                const int pathType = sqlite3_column_type(raw, 7);
                const std::string_view path = columnView(raw, 7);
                for (auto asking = from; asking != to; ++asking) {
                    const std::size_t i = asking->second;
                    const DisplayShapeId& shape = shapeAt(i);
                    const SourceOccurrence& occurrence = shape.occurrences.front();
                    const std::string& wantedTop =
                        shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName;
                    if (!topIsText || top != wantedTop || !layer.equals(occurrence.layer) ||
                        !datatype.equals(occurrence.datatype) ||
                        !pathMatchesColumn(pathType, path, occurrence.sourceCellName, occurrence.instancePath)) {
                        continue;
                    }
                    Match& match = matches[i];
                    if (match.table != nullptr) {
                        match.twice = true;
                        continue;
                    }
                    match.table = &*tables.insert(columnString(raw, 0)).first;
                    match.rowId = sqlite3_column_int64(raw, 1);
                }
            }
            read = step == SQLITE_DONE;
        }
        // The search of a failed read runs statements of its own.
        statement = SqliteStatement();
        for (const auto& [ordinal, i] : byOrdinal) {
            if (!read) {
                searchOne(i);
                continue;
            }
            ResolvedShapeRow& row = out[i];
            const Match& match = matches[i];
            if (match.table == nullptr) {
                row.error = QStringLiteral("未找到标准源图形");
            } else if (match.twice) {
                row.error = QStringLiteral("标准源图形映射不唯一");
            } else {
                row.resolved = true;
                row.key = ShapeRowKey{*match.table, match.rowId};
            }
        }
    }
    return !stop();
}

QString formatPmAsMicrons(std::int64_t pm) {
    const bool negative = pm < 0;
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(pm) : static_cast<std::uint64_t>(pm);
    QString text = negative ? QStringLiteral("-") : QString();
    text += QString::number(static_cast<qulonglong>(magnitude / 1'000'000u));
    text += QLatin1Char('.');
    text += QStringLiteral("%1").arg(static_cast<qulonglong>(magnitude % 1'000'000u), 6, 10, QLatin1Char('0'));
    return text;
}

bool parseMicronsToPm(const QString& text, std::int64_t& out) {
    static const QRegularExpression pattern(QStringLiteral("^([+-]?)([0-9]+)(?:\\.([0-9]{1,6}))?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch()) return false;
    QString fraction = match.captured(3);
    while (fraction.size() < 6) fraction += QLatin1Char('0');
    const QString digits = match.captured(2) + fraction;
    std::uint64_t value = 0;
    for (const QChar c : digits) {
        const auto digit = static_cast<std::uint64_t>(c.unicode() - u'0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10u) return false;
        value = value * 10u + digit;
    }
    const bool negative = match.captured(1) == QLatin1String("-");
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
    if (value > limit) return false;
    out = negative ? static_cast<std::int64_t>(std::uint64_t{0} - value) : static_cast<std::int64_t>(value);
    return true;
}
