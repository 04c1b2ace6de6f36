#include "utils/CuttingInputContract.h"

#include "utils/SqliteStatement.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Tests the storage class rather than the converted value: sqlite3_column_int64 turns NULL or
// non-numeric text into 0, which could pass for a stored number.
bool isInteger(sqlite3_stmt* statement, int column) { return sqlite3_column_type(statement, column) == SQLITE_INTEGER; }

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The bracket content of one descendant segment.
bool isSegmentIndex(const std::string& content) {
    const std::size_t colon = content.find(':');
    if (colon == std::string::npos) return isCanonicalDecimal(content);
    // For "2:5" both halves must be canonical; "2:" fails on its empty half and "2:5:6" on the
    // colon left in the second.
    return isCanonicalDecimal(content.substr(0, colon)) && isCanonicalDecimal(content.substr(colon + 1));
}

const char* const kRequiredColumns[] = {"id",      "type",    "dose",    "extra",  "geometry", "centerX", "centerY",
                                        "radius1", "radius2", "angle1", "angle2", "orgID",    "groupID"};

// The table name goes in unquoted, so the caller must have checked it with isIdentifierText().
// Column 5 of table_info is the 1-based position in the primary key, or 0 outside it; a composite
// key therefore counts 2 or more key columns and fails. An unknown table yields no rows and fails
// too.
bool hasSingleIntegerIdKey(sqlite3* connection, const std::string& table) {
    SqliteStatement info(connection, "PRAGMA table_info(" + table + ");");
    if (!info.ok()) return false;
    int rows = 0;
    int keyColumns = 0;
    bool idIsKey = false;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
        ++rows;
        if (sqlite3_column_int64(info.get(), 5) <= 0) continue;
        ++keyColumns;
        if (columnText(info.get(), 1) == "id" && upperAscii(columnText(info.get(), 2)) == "INTEGER") idIsKey = true;
    }
    return rc == SQLITE_DONE && rows > 0 && keyColumns == 1 && idIsKey;
}

bool catalogRowMatches(sqlite3* connection, const std::string& table, const std::string& cellName, int layer,
                       bool gdsRule) {
    std::string sql = "SELECT role,schemaVersion,cellName,layer,coordinateUnitPm,generation";
    // Selected only under the GDS rule, since naming a column the catalog lacks makes the
    // statement fail to prepare. Under the rule, such a catalog is refused that way.
    if (gdsRule) sql += ",inputContractVersion";
    sql += " FROM tv_graph_tables WHERE tableName=?;";
    SqliteStatement row(connection, sql);
    if (!row.ok()) return false;
    sqlite3_stmt* s = row.get();
    if (sqlite3_bind_text(s, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        return false;
    }
    if (sqlite3_step(s) != SQLITE_ROW) return false;
    if (!isInteger(s, 1) || !isInteger(s, 3) || !isInteger(s, 4) || !isInteger(s, 5)) return false;
    if (columnText(s, 0) != "source" || sqlite3_column_int64(s, 1) != 1 || columnText(s, 2) != cellName ||
        sqlite3_column_int64(s, 3) != layer || sqlite3_column_int64(s, 4) <= 0 || sqlite3_column_int64(s, 5) < 0) {
        return false;
    }
    if (gdsRule && (!isInteger(s, 6) || sqlite3_column_int64(s, 6) != 1)) return false;
    // The step must find no further row: two catalog entries for one table name are refused.
    return sqlite3_step(s) == SQLITE_DONE;
}

}  // namespace

bool isIdentifierText(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string qualifyTableName(const std::string& schema, const std::string& table) {
    return schema.empty() ? table : schema + "." + table;
}

bool inspectTableColumns(sqlite3* connection, const std::string& schema, const std::string& table,
                         const std::string& column, bool& present) {
    present = false;
    if (connection == nullptr || !isIdentifierText(table) || (!schema.empty() && !isIdentifierText(schema))) {
        return false;
    }
    const std::string sql = schema.empty() ? "PRAGMA table_info(" + table + ");"
                                           : "PRAGMA " + schema + ".table_info(" + table + ");";
    SqliteStatement info(connection, sql);
    if (!info.ok()) return false;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
        if (columnText(info.get(), 1) == column) present = true;
    }
    // A step that fails (an interrupt, a damaged schema) is not an absent
    // column: the caller would pick the wrong dose range from it.
    if (rc != SQLITE_DONE) {
        // Clears a match that an earlier row may have set before the step failed.
        present = false;
        return false;
    }
    return true;
}

bool isValidDoseValue(double dose, bool gdsDoseScale) {
    return std::isfinite(dose) && dose >= 0.0 && dose <= (gdsDoseScale ? 65535.0 : 100.0);
}

bool isCanonicalDecimal(const std::string& text) {
    if (text.empty() || (text.size() >= 2 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value cannot wrap. With value at 1844674407370955161, a
        // digit 5 gives that same number as the limit and passes as 2^64 - 1; a digit 6 lowers the
        // limit by one and is refused.
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

bool isPlainInstancePath(const std::string& text) {
    if (text.empty() || text.front() == '/' || text.back() == '/') return false;
    if (text.find("//") != std::string::npos) return false;
    return text.find_first_of("[]") == std::string::npos;
}

std::optional<std::string> matchInstancePath(const std::string& path, const std::string& prefix) {
    if (!isPlainInstancePath(prefix)) return std::nullopt;
    if (path == prefix) return path;
    // The size test comes first so that path[prefix.size()] exists and something follows the
    // slash. The slash test keeps "TOPX[1]" from counting as below "TOP".
    if (path.size() <= prefix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 || path[prefix.size()] != '/') {
        return std::nullopt;
    }
    std::size_t start = prefix.size() + 1;
    // Each round takes one name and its bracket. For "TOP/child[3]/leaf[2:5]" below "TOP", start
    // is 4, open 9 and close 11; the slash at 12 moves start to 13, where open 17 and close 21 end
    // the 22-character path.
    while (true) {
        const std::size_t open = path.find('[', start);
        if (open == std::string::npos || open == start) return std::nullopt;
        if (!isPlainInstancePath(path.substr(start, open - start))) return std::nullopt;
        const std::size_t close = path.find(']', open + 1);
        if (close == std::string::npos) return std::nullopt;
        const std::string content = path.substr(open + 1, close - open - 1);
        if (content.empty() || content.find('[') != std::string::npos || !isSegmentIndex(content)) {
            return std::nullopt;
        }
        if (close + 1 == path.size()) return path;
        // Refuses text right after a bracket, as in "a[1]b", and a trailing slash, as in "a[1]/".
        if (path[close + 1] != '/' || close + 2 >= path.size()) return std::nullopt;
        start = close + 2;
    }
}

bool instancePathMatches(const std::string& path, const std::string& prefix) {
    return matchInstancePath(path, prefix).has_value();
}

bool validateCuttingInputContract(sqlite3* connection, const std::string& tableName, const std::string& cellName,
                                  int layer, bool isGdsSource) {
    if (connection == nullptr || !isIdentifierText(tableName) || cellName.empty() || layer < 0) return false;
    if (!hasSingleIntegerIdKey(connection, tableName)) return false;
    for (const char* column : kRequiredColumns) {
        bool present = false;
        if (!inspectTableColumns(connection, "", tableName, column, present) || !present) return false;
    }

    bool hasShapeSources = false;
    bool hasCatalog = false;
    {
        SqliteStatement tables(connection,
                         "SELECT name FROM sqlite_master WHERE type='table' AND "
                         "name IN ('GDSShapeSources','tv_graph_tables');");
        if (!tables.ok()) return false;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(tables.get())) == SQLITE_ROW) {
            const std::string name = columnText(tables.get(), 0);
            if (name == "GDSShapeSources") hasShapeSources = true;
            if (name == "tv_graph_tables") hasCatalog = true;
        }
        if (rc != SQLITE_DONE) return false;
    }
    // A GDSShapeSources table brings in the GDS rule even when the caller passes isGdsSource as
    // false. Without a catalog, a plain source passes on its columns and key alone, while a GDS
    // source is refused.
    const bool gdsRule = isGdsSource || hasShapeSources;
    if (!hasCatalog) return !gdsRule;
    return catalogRowMatches(connection, tableName, cellName, layer, gdsRule);
}
