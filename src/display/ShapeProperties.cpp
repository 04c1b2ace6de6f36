/*
 * Reads single shapes from a SQLite database into ShapeProperties records, lists the tables that
 * hold them, and converts picometre lengths to and from micron text. A record is built in a fixed
 * order: the table must occur exactly once in the catalog, then the property columns are read,
 * then the whole row is hashed, and geometry with its edit permissions comes last and only on
 * request. ShapePropertyReader follows the same path without geometry, keeping the catalog and the
 * prepared statements between calls. Inner functions fail by throwing, and the readers that return
 * bool turn a std::exception into an error text.
 */
#include "display/ShapeProperties.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "cutting/SmallShapeTables.h"
#include "db/TvDBUtils.h"
#include "display/SqliteGeometryStore.h"
#include "utils/SqlIdentifier.h"

namespace shapeprop {

// The exception copies SQLite's message, which belongs to the connection and is overwritten by
// later calls on it.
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

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so a caller may pass a temporary
// string that is gone before the statement is stepped. Parameter indexes start at 1.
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

// A NULL column gives an empty string, so a caller cannot tell the two apart. The length comes
// from sqlite3_column_bytes, asked after the text conversion, so embedded zero bytes survive.
std::string columnString(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The storage type is checked first because sqlite3_column_int64 returns 0 for NULL, which would
// look like a real coordinate.
std::optional<std::int64_t> optionalInt(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(statement, column);
}

std::optional<double> optionalReal(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(statement, column);
}

// Exact, case-sensitive match; readGeometry withdraws geometry editing from a type not in this
// list.
bool isShapeTypeName(const std::string& type) {
    static const std::array<const char*, 8> names = {"Point",   "PolygonLine", "Polygon", "Circle",
                                                     "Ellipse", "Ring",        "RingArc", "Sector"};
    for (const char* name : names) {
        if (type == name) return true;
    }
    return false;
}

// Codes start at 1 while the array starts at 0, so code 7 picks index 6, "圆". A code outside 1 to
// 10 gives an empty label.
QString entityKindLabel(std::int64_t entityType) {
    static const std::array<const char*, 10> labels = {"点", "直线", "矩形", "折线", "多边形",
                                                       "椭圆", "圆", "圆环", "扇形", "环弧"};
    if (entityType < 1 || entityType > 10) return {};
    return QString::fromUtf8(labels[static_cast<std::size_t>(entityType - 1)]);
}

// Accepts the code as a JSON integer or as a decimal string, so 7 and "7" are equal. A missing,
// unparsable or otherwise typed value becomes 0, which has no label and locks nothing.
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

// The width is held in three places, the record, its primary geometry and each part; changing it
// only through here keeps them equal.
void setLineWidth(ShapeProperties& record, std::int64_t width) {
    record.lineWidthPm = width;
    record.geometry.lineWidth = width;
    for (DisplayGeometryPart& part : record.parts) part.lineWidth = width;
}

// A later call replaces the reason of an earlier one, so the order of the checks decides which
// text remains.
void notEditable(ShapeProperties& record, const char* reason) {
    record.geometryEditable = false;
    record.readOnlyReason = QString::fromUtf8(reason);
}

// Refines what readGeometry has already decided, using the "ebw" object inside the extra JSON. It
// can withdraw geometry editing but never grants it; without such an object the record stays as it
// was.
void decideEbwEditability(sqlite3* connection, const std::string& quotedTable, ShapeProperties& record) {
    // Parsing runs with exceptions off, so empty or malformed text yields a discarded value and a
    // plain return instead of failing the whole read.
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
            // Provisional: readGeometry later clears this flag if the geometry turns out not to be
            // editable.
            record.lineWidthEditable = true;
            setLineWidth(record, width->get<std::int64_t>());
        }
    }

    const auto original = ebw.find("original");
    if (original != ebw.end() && original->is_object()) {
        const std::int64_t entityType = entityTypeOf(*original);
        record.originalKind = entityKindLabel(entityType);
        // Codes 6 and 8 upwards are locked, while 7 stays editable. Code 2 is locked only when the
        // row is stored as a Polygon: a code 2 row of type PolygonLine passes, the same code with
        // type Polygon does not.
        if ((entityType > 5 && entityType != 7) || (entityType == 2 && record.type == "Polygon")) {
            notEditable(record, kReadOnlyConverted);
        }
    }

    // Counts the rows that carry the same handle and instance path. Exactly one must exist, since
    // editing one of several rows would change just a fragment of the original shape.
    auto count = prepareOrThrow(connection, "SELECT count(*) FROM " + quotedTable +
                                                " WHERE json_extract(extra,'$.ebw.handle')=? AND "
                                                "json_extract(extra,'$.ebw.instancePath')=?");
    const auto handle = ebw.find("handle");
    const auto path = ebw.find("instancePath");
    // Stays false when the handle or path is missing or has the wrong JSON type, so a row whose
    // origin cannot be matched is treated like a split one. This check runs last, so its reason
    // replaces any set earlier.
    bool single = false;
    if (handle != ebw.end() && handle->is_number_integer() && path != ebw.end() && path->is_string()) {
        sqlite3_bind_int64(count.get(), 1, handle->get<std::int64_t>());
        bindTextOrThrow(count.get(), 2, path->get<std::string>());
        single = sqlite3_step(count.get()) == SQLITE_ROW && sqlite3_column_int64(count.get(), 0) == 1;
    }
    if (!single) notEditable(record, kReadOnlySplit);
}

// Fills geometry, parts, bounding box, line width and edit flags. It needs type, extra, rowId and
// catalog already set in the record, because the decisions below depend on them.
void readGeometry(sqlite3* connection, const std::set<std::string>& columns, const std::string& quotedTable,
                  ShapeProperties& record) {
    std::string source = record.tableName;
    const bool hasExtra = columns.count("extra") != 0;
    const bool hasGroup = columns.count("groupID") != 0;
    // Tables lacking extra or groupID are read through a temporary view that supplies '' and -1 in
    // their place. The temp schema is separate from the main database file, so this also works on
    // a connection opened read-only.
    if (!hasExtra || !hasGroup) {
        // The view outlives this call, so one left by an earlier read on the same connection must
        // go before the name can be created again, possibly over another table.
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
        // One id was asked for, so anything other than one summary is an error; this also guards
        // the front() call below.
        if (!result.ok() || summaries.size() != 1) throw std::runtime_error("图形几何读取失败");
    }
    const ShapeSummary& summary = summaries.front();
    record.shapeTypeId = static_cast<int>(summary.type);
    record.geometry = summary.primaryPart;
    record.parts = summary.parts;
    record.bbox = summary.bbox;
    if (record.type == "PolygonLine") record.lineWidthPm = record.geometry.lineWidth;

    // Editing starts out allowed only for "source" tables in a database without a GDSShapeSources
    // table. The checks that follow only take the permission away.
    record.geometryEditable =
        record.catalog.role == "source" && !tableExists(connection, "GDSShapeSources");
    // Set even when the shape is editable, as the default that later checks may replace; the
    // reason has meaning only while geometryEditable is false.
    record.readOnlyReason = QString::fromUtf8(kReadOnlyCutOrGds);
    if (record.parts.size() > 1 || !record.geometry.holes.empty()) notEditable(record, kReadOnlyHolesOrParts);
    decideEbwEditability(connection, quotedTable, record);
    if (!isShapeTypeName(record.type)) record.geometryEditable = false;
    // Lines in a cut result take their width from the table's metadata: the row's own entry if
    // there is one, otherwise the table-wide display width. This comes after the steps above
    // because it must replace the widths they set.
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
    // Width editing requires both the flag found in extra and editable geometry, so it has to be
    // settled after every check on the geometry.
    record.lineWidthEditable = record.lineWidthEditable && record.geometryEditable;
}

// Opens path read-only; throws "无法读取图形数据库".
void openReadOnly(ScopedSpatialiteDb& db, const QString& path) {
    if (!db.open(path.toStdString(), SQLITE_OPEN_READONLY)) throw std::runtime_error("无法读取图形数据库");
}

QString messageOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Table names cannot be bound as SQL parameters, so they are joined into the statement text. Each
// name must pass the identifier check here before it is quoted.
std::string quotedTableName(const std::string& tableName) {
    if (!isValidSqlIdentifier(tableName)) throw std::runtime_error("图形表名称无效");
    return "\"" + tableName + "\"";
}

// Column 1 of a table_info row is the column name.
std::set<std::string> tableColumnNames(sqlite3* connection, const std::string& tableName) {
    auto statement = prepareOrThrow(connection, "PRAGMA table_info(" + quotedTableName(tableName) + ")");
    std::set<std::string> names;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) names.insert(columnString(statement.get(), 1));
    return names;
}

// Rows with other roles are left out, so their tables count as unknown to the readers. The sort
// gives callers a stable order by cell, layer and table.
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
        // Called only for its exception: one invalid table name fails the whole catalog. The
        // quoted result is not needed.
        quotedTableName(entry.tableName);
        entries.push_back(std::move(entry));
    }
    // The loop also ends on an SQLite error; without this test a partial catalog would pass as
    // complete.
    if (rc != SQLITE_DONE) throw std::runtime_error("读取图形目录失败");
    return entries;
}

namespace {

// The digest of the row statement stands on (every column, in order); throws
// "图形 ID 不唯一" when a second row follows. The statement is reset.
QByteArray digestOfRow(sqlite3_stmt* statement) {
    // Each column adds its storage type, its byte length and its bytes. Integer 12 is hashed as
    // "1:2:12" and text "12" as "3:2:12". The lengths keep neighbours apart: "ab","c" gives
    // "3:2:ab3:1:c", while "a","bc" gives "3:1:a3:2:bc".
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
                // The exact bit pattern is hashed, lowest byte first on any host, so no rounding
                // through decimal text can hide a small change. It also means 0.0 and -0.0 give
                // different digests.
                const double real = sqlite3_column_double(statement, c);
                std::uint64_t bits = 0;
                std::memcpy(&bits, &real, sizeof bits);
                char bytes[8];
                for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xffu);
                value = QByteArray(bytes, 8);
                break;
            }
            // The value stays empty, yet NULL still differs from an empty text because the type
            // number is hashed too: "5:0:" against "3:0:".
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
    // Stepping past the row is the uniqueness check. It must follow the hashing, since it
    // invalidates the column pointers used above. The reset precedes the throw so that a cached
    // statement can be used again.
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

// Selects every column, so a change in one that ShapeProperties does not expose still changes the
// digest.
QByteArray rowDigest(sqlite3* connection, const ShapeRowKey& key) {
    auto statement = prepareOrThrow(connection, "SELECT * FROM " + quotedTableName(key.tableName) + " WHERE id=?");
    sqlite3_bind_int64(statement.get(), 1, key.rowId);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) throw std::runtime_error("图形已不存在");
    return digestOfRow(statement.get());
}

// Throws when the table is not in the catalog, is listed twice, or has no single row with the id.
// Without geometry, the edit flags and shape fields keep their initial values.
ShapeProperties readShapeProperties(sqlite3* connection, const ShapeRowKey& key, bool withGeometry) {
    ShapeProperties record;
    record.tableName = key.tableName;
    record.rowId = key.rowId;

    bool found = false;
    // The loop runs on after a match, because a second entry for the same table must be reported
    // rather than ignored.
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

// Both statements take the row id as parameter 1 and are reset after each use, so they can be
// bound again for the next row.
struct ShapePropertyReader::Table {
    SqliteStatement properties;
    SqliteStatement whole;
};

ShapePropertyReader::ShapePropertyReader(sqlite3* connection) : connection_(connection) {}

// Defined here, where Table is complete, because destroying the unique_ptr members needs the full
// type.
ShapePropertyReader::~ShapePropertyReader() = default;

// The catalog is loaded on the first call and then kept, so catalog changes made later are not
// seen by this reader.
ShapeProperties ShapePropertyReader::read(const ShapeRowKey& key) {
    if (!catalogRead_) {
        // Set before the attempt, so a failed load is not repeated; the stored message is thrown
        // again on later calls.
        catalogRead_ = true;
        try {
            for (GraphCatalogEntry& entry : readGraphCatalog(connection_)) {
                // The first entry for a name is kept and the rest only counted. A duplicate
                // therefore fails only reads of that table, not of the others.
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
    // The slot is filled only once both statements are prepared. If either fails it stays null,
    // and the next read of the table tries again.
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

// On failure out keeps its previous content, because the assignment happens only after the read
// has succeeded.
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

// An empty callback means no progress reports, no cancelling and no counting of rows beforehand.
bool readBatchShapeProperties(const QString& path, const std::vector<std::string>& tables,
                              std::vector<ShapeProperties>& out, QString& error) {
    return readBatchShapeProperties(path, tables, out, error, {});
}

// All or nothing: out is emptied at the start and again on failure, so a caller never receives
// part of a batch. Records follow the order of tables, then ascending id.
bool readBatchShapeProperties(const QString& path, const std::vector<std::string>& tables,
                              std::vector<ShapeProperties>& out, QString& error,
                              const std::function<bool(std::size_t read, std::size_t total)>& goOn) {
    out.clear();
    try {
        ScopedSpatialiteDb db;
        openReadOnly(db, path);
        // One transaction around all the queries gives them the same snapshot, so ids, values and
        // digests agree even if another connection writes meanwhile.
        execOrThrow(db.handle, "BEGIN");
        std::set<ShapeRowKey> seen;
        ShapePropertyReader reader(db.handle);
        std::size_t total = 0;
        if (goOn) {
            // The set drops repeated table names so that the total matches the rows read below.
            // For tables A, B, A with 3 and 2 rows the total is 5, not 8.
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
                // A table named twice in the request contributes its rows only once.
                if (!seen.insert(key).second) continue;
                out.push_back(reader.read(key));
                // Called after each stored record with the new count. Returning false leaves
                // through the exception path, so the records are dropped and the error holds the
                // cancel text.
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

// One micron is 1,000,000 pm, and the output has six decimals: -1500000 becomes "-1.500000" and 5
// becomes "0.000005".
QString formatPmAsMicrons(std::int64_t pm) {
    const bool negative = pm < 0;
    // The magnitude is taken in unsigned arithmetic because negating the smallest int64 would
    // overflow; that value prints as "-9223372036854.775808".
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(pm) : static_cast<std::uint64_t>(pm);
    QString text = negative ? QStringLiteral("-") : QString();
    text += QString::number(static_cast<qulonglong>(magnitude / 1'000'000u));
    text += QLatin1Char('.');
    text += QStringLiteral("%1").arg(static_cast<qulonglong>(magnitude % 1'000'000u), 6, 10, QLatin1Char('0'));
    return text;
}

// Works on digits only, so no floating-point rounding occurs. It accepts an optional sign, at
// least one digit before the point and at most six after it; ".5", "1." and a seventh decimal are
// refused. out is written only on success.
bool parseMicronsToPm(const QString& text, std::int64_t& out) {
    static const QRegularExpression pattern(QStringLiteral("^([+-]?)([0-9]+)(?:\\.([0-9]{1,6}))?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch()) return false;
    // Padding to six places turns the joined digits into picometres: "1.5" gives "1" and "500000",
    // hence 1500000. Without a fraction six zeros are added.
    QString fraction = match.captured(3);
    while (fraction.size() < 6) fraction += QLatin1Char('0');
    const QString digits = match.captured(2) + fraction;
    std::uint64_t value = 0;
    for (const QChar c : digits) {
        const auto digit = static_cast<std::uint64_t>(c.unicode() - u'0');
        // Tests before multiplying whether value * 10 + digit would still fit, since unsigned
        // overflow would wrap silently.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10u) return false;
        value = value * 10u + digit;
    }
    const bool negative = match.captured(1) == QLatin1String("-");
    // The negative range reaches one further than the positive, so the smallest int64 written by
    // formatPmAsMicrons can be read back.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
    if (value > limit) return false;
    out = negative ? static_cast<std::int64_t>(std::uint64_t{0} - value) : static_cast<std::int64_t>(value);
    return true;
}
