/*
 * Stores and reads back the widths of polygons that became lines, together with one processing
 * record per shape table. The throwing writers do the work, and overloads with an error text run
 * them through a shared catch wrapper. Reading starts from the processing record, whose version
 * selects either a single display width or per-shape widths. Per-shape widths are checked against
 * the record's threshold and count, so the two tables must be written consistently.
 */
#include "cutting/SmallShapeTables.h"

#include <exception>
#include <set>
#include <stdexcept>

#include "cutting/SmallShapeStatements.h"

using namespace smallshape;

namespace {

// There is no IF NOT EXISTS, so creating this table a second time in the same database fails. The
// primary key allows one record per shape table.
constexpr const char* kCreateProcessingTable =
    "CREATE TABLE tv_small_shape_processing(tableName TEXT PRIMARY KEY,version INTEGER NOT NULL,sourceResultPath "
    "TEXT NOT NULL,thresholdPm INTEGER NOT NULL,displayLineWidthPm INTEGER NOT NULL,convertedPolygons INTEGER NOT "
    "NULL,splitPolylines INTEGER NOT NULL,skippedZeroSegments INTEGER NOT NULL);";
// The composite key refuses a second width for the same shape, while different shape tables may
// use the same ids.
constexpr const char* kCreateLineWidthTable =
    "CREATE TABLE tv_line_widths(tableName TEXT NOT NULL,shapeId INTEGER NOT NULL,lineWidthPm INTEGER NOT NULL "
    "CHECK(lineWidthPm>0 AND lineWidthPm<=4294967295),PRIMARY KEY(tableName,shapeId));";

// Runs an operation and turns whatever it throws into false and a text. A cancellation loses its
// type here and is recognizable only by its message. The error text is left alone on success.
template <typename Operation>
bool catchInto(std::string& errorText, Operation&& operation) {
    try {
        operation();
        return true;
    } catch (const std::exception& error) {
        errorText = error.what();
    } catch (...) {
        errorText = "unknown failure";
    }
    return false;
}

// Column 1 of a table_info row is the column's name. A set makes the comparison independent of
// column order, and a table that does not exist gives an empty set, which matches no expected
// layout.
std::set<std::string> columnNames(sqlite3* connection, const std::string& pragma) {
    std::set<std::string> names;
    Statement statement = prepareStatement(connection, pragma);
    while (stepStatement(statement)) names.insert(requireTextColumn(statement, 1));
    return names;
}

void readLineWidths(sqlite3* connection, const std::string& tableName, std::map<std::int64_t, std::int64_t>& lineWidths,
                    std::uint64_t& displayLineWidthPm) {
    lineWidths.clear();
    displayLineWidthPm = 0;
    if (queryInt64(connection,
                   "SELECT count(*) FROM sqlite_master WHERE name='tv_small_shape_processing' AND type='table';") ==
        0) {
        // With neither table present, nothing was converted and the empty outputs are the answer.
        // Widths without a record are refused because there is no threshold or count to check them
        // against.
        if (queryInt64(connection, "SELECT count(*) FROM sqlite_master WHERE name='tv_line_widths';") != 0) {
            throw std::runtime_error("线宽表缺少版本元数据");
        }
        return;
    }

    std::int64_t version = 0;
    std::int64_t displayWidth = 0;
    std::int64_t convertedPolygons = 0;
    {
        Statement record = prepareStatement(
            connection,
            "SELECT version,displayLineWidthPm,convertedPolygons FROM tv_small_shape_processing WHERE tableName=?;");
        bindTextParameter(record, 1, tableName);
        if (!stepStatement(record)) throw std::runtime_error("缺少转线参数");
        version = requireInt64Column(record, 0);
        displayWidth = requireInt64Column(record, 1);
        convertedPolygons = requireInt64Column(record, 2);
        // The extra step proves that there is exactly one record for the table, without relying on
        // the file's own table definition to enforce it.
        if (stepStatement(record) || (version != 1 && version != 2)) throw std::runtime_error("转线参数版本无效");
    }
    // Version 1 keeps one width for the whole table, so it returns here, before the checks that
    // apply only to version 2's columns and width rows.
    if (version == 1) {
        if (displayWidth < 1 || displayWidth > kMaxLegacyDisplayLineWidthPm) {
            throw std::runtime_error("旧显示线宽无效");
        }
        displayLineWidthPm = static_cast<std::uint64_t>(displayWidth);
        return;
    }
    if (displayWidth != 0 || convertedPolygons < 0) throw std::runtime_error("逐图形线宽元数据无效");

    const std::set<std::string> recordColumns = {
        "tableName",          "version",           "sourceResultPath", "thresholdPm",
        "displayLineWidthPm", "convertedPolygons", "splitPolylines",   "skippedZeroSegments"};
    // The full layout is checked before the next query names the remaining columns, so a missing
    // one is reported as a metadata mismatch and not as an SQL error.
    if (columnNames(connection, "PRAGMA table_info(tv_small_shape_processing);") != recordColumns) {
        throw std::runtime_error("转线元数据字段不完整或版本不匹配");
    }

    std::int64_t thresholdPm = 0;
    {
        Statement record = prepareStatement(connection,
                                            "SELECT sourceResultPath,thresholdPm,splitPolylines,skippedZeroSegments "
                                            "FROM tv_small_shape_processing WHERE tableName=?;");
        bindTextParameter(record, 1, tableName);
        if (!stepStatement(record)) throw std::runtime_error("缺少转线参数");
        thresholdPm = requireInt64Column(record, 1);
        const bool sourceValid =
            sqlite3_column_type(record->get(), 0) == SQLITE_TEXT && sqlite3_column_bytes(record->get(), 0) > 0;
        const bool thresholdValid =
            thresholdPm >= 1 && static_cast<std::uint64_t>(thresholdPm) <= kMaxSmallShapeThresholdPm;
        const bool countsValid = requireInt64Column(record, 2) >= 0 && requireInt64Column(record, 3) >= 0;
        if (!sourceValid || !thresholdValid || !countsValid || stepStatement(record)) {
            throw std::runtime_error("转线来源、阈值或统计无效");
        }
    }

    if (columnNames(connection, "PRAGMA table_info(tv_line_widths);") !=
        std::set<std::string>{"tableName", "shapeId", "lineWidthPm"}) {
        throw std::runtime_error("逐线宽度字段不完整或版本不匹配");
    }

    // The left join keeps width rows whose shape does not exist. Their type is NULL, which the
    // text read in the loop refuses, whereas an inner join would drop them unseen. The table name
    // is quoted into the text because SQL parameters cannot stand for identifiers.
    Statement widths = prepareStatement(
        connection, "SELECT w.shapeId,w.lineWidthPm,s.type FROM tv_line_widths w LEFT JOIN " +
                        quoteSqlIdentifier(tableName) + " s ON s.id=w.shapeId WHERE w.tableName=? ORDER BY w.shapeId;");
    bindTextParameter(widths, 1, tableName);
    while (stepStatement(widths)) {
        const std::int64_t shapeId = requireInt64Column(widths, 0);
        const std::int64_t width = requireInt64Column(widths, 1);
        const std::string type = requireTextColumn(widths, 2);
        // A polygon is converted only when its thin side is below the threshold, and that side
        // becomes the width. With threshold 50, a width of 49 is therefore accepted and 50 is
        // refused.
        if (width <= 0 || width >= thresholdPm || type != "PolygonLine" || lineWidths.count(shapeId) != 0) {
            throw std::runtime_error("逐图形线宽或关联图形无效");
        }
        lineWidths.emplace(shapeId, width);
    }
    // Catches lost or surplus width rows: a record of 3 conversions with only 2 widths fails
    // instead of leaving one line without its width.
    if (static_cast<std::int64_t>(lineWidths.size()) != convertedPolygons) {
        throw std::runtime_error("转线数量与线宽记录不一致");
    }
}

}  // namespace

void createLineWidthTable(sqlite3* connection) { execStatement(connection, kCreateLineWidthTable); }

void insertLineWidthRow(sqlite3* connection, const std::string& tableName, std::int64_t shapeId,
                        std::int64_t lineWidthPm) {
    Statement insert = prepareStatement(connection, "INSERT INTO tv_line_widths VALUES(?,?,?);");
    bindTextParameter(insert, 1, tableName);
    bindInt64Parameter(insert, 2, shapeId);
    bindInt64Parameter(insert, 3, lineWidthPm);
    // One step runs the whole insert; a duplicate shape or a width outside the table's CHECK range
    // leaves as an exception from here.
    stepStatement(insert);
}

void saveSmallShapeProcessingRecord(sqlite3* connection, const std::string& tableName,
                                    const std::string& sourceResultPath, std::uint64_t thresholdPm,
                                    std::int64_t convertedPolygons, std::int64_t splitPolylines,
                                    std::int64_t skippedZeroSegments) {
    if (thresholdPm < 1 || thresholdPm > kMaxSmallShapeThresholdPm) throw std::runtime_error("曝光阈值超出范围");
    execStatement(connection, kCreateProcessingTable);
    // The values go in by position, so this statement depends on the column order in the CREATE
    // text above. The literal 2 is the version, which is why parameter 2 is already the source
    // path.
    Statement insert = prepareStatement(connection, "INSERT INTO tv_small_shape_processing VALUES(?,2,?,?,?,?,?,?);");
    bindTextParameter(insert, 1, tableName);
    bindTextParameter(insert, 2, sourceResultPath);
    bindInt64Parameter(insert, 3, static_cast<std::int64_t>(thresholdPm));
    // Version 2 has no common display width, and the reader rejects such a record unless this
    // field is 0.
    bindInt64Parameter(insert, 4, 0);
    bindInt64Parameter(insert, 5, convertedPolygons);
    bindInt64Parameter(insert, 6, splitPolylines);
    bindInt64Parameter(insert, 7, skippedZeroSegments);
    stepStatement(insert);
}

bool createLineWidthTable(sqlite3* connection, std::string& errorText) {
    return catchInto(errorText, [&] { createLineWidthTable(connection); });
}

bool saveLineWidth(sqlite3* connection, const std::string& tableName, std::int64_t shapeId, std::int64_t lineWidthPm,
                   std::string& errorText) {
    return catchInto(errorText, [&] { insertLineWidthRow(connection, tableName, shapeId, lineWidthPm); });
}

bool saveSmallShapeProcessingRecord(sqlite3* connection, const std::string& tableName,
                                    const std::string& sourceResultPath, std::uint64_t thresholdPm,
                                    std::int64_t convertedPolygons, std::int64_t splitPolylines,
                                    std::int64_t skippedZeroSegments, std::string& errorText) {
    return catchInto(errorText, [&] {
        saveSmallShapeProcessingRecord(connection, tableName, sourceResultPath, thresholdPm, convertedPolygons,
                                       splitPolylines, skippedZeroSegments);
    });
}

bool readLineWidthMetadata(sqlite3* connection, const std::string& tableName,
                           std::map<std::int64_t, std::int64_t>& lineWidths, std::uint64_t& displayLineWidthPm,
                           std::string& errorText) {
    lineWidths.clear();
    displayLineWidthPm = 0;
    // A failure partway through leaves the widths read so far in the map, so its content means
    // nothing after a false return.
    return catchInto(errorText, [&] { readLineWidths(connection, tableName, lineWidths, displayLineWidthPm); });
}
