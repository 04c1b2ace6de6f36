/*
 * Copies the tables of one database into flat byte strings in memory and writes them back three
 * times into a scratch file, timing each write. readSchema opens the source read-only, picks the
 * tables to copy and has readRows encode their rows; writeRows decodes the same bytes, so the two
 * must change together. The Schema is read once and passed as const, which gives the three runs
 * the same input. A failed check throws and ends the whole measurement without a result.
 */
#include "PlainSqliteBaseline.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One table's rows, value after value: a type byte, then 8 bytes for an
// integer or a real, or a 4-byte length and the bytes of a text or blob.
struct TableRows {
    std::string name;
    std::string createSql;
    // R*Trees are read in the order of their first column instead of by rowid, and the bare run
    // leaves them out.
    bool rtree = false;
    bool layer = false;
    // The bytes in values have no row separator, so this count alone tells writeRows where a row
    // ends.
    int columns = 0;
    std::int64_t rows = 0;
    std::string values;
};

// Tables keep their sqlite_master order, in which writeRows creates and fills them.
struct Schema {
    std::vector<TableRows> tables;
    std::vector<std::pair<std::string, std::string>> indexes;  // table, CREATE INDEX
};

void check(bool ok, sqlite3* db, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no connection"));
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Quotes an identifier for SQL, doubling inner quotes: a"b becomes "a""b".
std::string sqlName(const std::string& name) {
    std::string text = "\"";
    for (char c : name) {
        if (c == '"') text += '"';
        text += c;
    }
    return text + "\"";
}

// Takes the last "_Layer_" and needs text before it and only digits after it. For "a_Layer_12", at
// is 1 and at + 7 is 8, below the length of 10, so "12" is tested; "_Layer_1" and "a_Layer_" are
// refused.
bool isLayerTable(const std::string& name) {
    const std::size_t at = name.rfind("_Layer_");
    if (at == std::string::npos || at == 0 || at + 7 >= name.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at + 7), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

template <typename T>
void put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Advances the caller's pointer past the value. It copies with memcpy because values are
// unaligned: an integer at the start of a row begins at offset 1, after its type byte.
template <typename T>
T take(const char*& at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
}

void readRows(sqlite3* db, TableRows& table) {
    sqlite3_stmt* select = nullptr;
    // Rows in the order they were written: by row id, an R*Tree's entries by
    // the id of their row (the order the import enters them in).
    const std::string order = table.rtree ? " ORDER BY 1;" : " ORDER BY rowid;";
    check(sqlite3_prepare_v2(db, ("SELECT * FROM " + sqlName(table.name) + order).c_str(), -1, &select, nullptr) ==
              SQLITE_OK,
          db, "read " + table.name);
    table.columns = sqlite3_column_count(select);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        // A row of 7, 'ab' and NULL takes 9 + 7 + 1 = 17 bytes.
        for (int i = 0; i < table.columns; ++i) {
            // SQLite types each value, not each column, so the type is asked anew for every row.
            const int type = sqlite3_column_type(select, i);
            table.values.push_back(static_cast<char>(type));
            switch (type) {
            case SQLITE_INTEGER:
                put(table.values, static_cast<std::int64_t>(sqlite3_column_int64(select, i)));
                break;
            case SQLITE_FLOAT:
                put(table.values, sqlite3_column_double(select, i));
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                const void* bytes =
                    type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(select, i)) : sqlite3_column_blob(select, i);
                // The length is asked after the text or blob call, so that it belongs to the form
                // just fetched.
                const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(select, i));
                put(table.values, size);
                table.values.append(static_cast<const char*>(bytes), size);
                break;
            }
            // NULL has a type byte and no payload; the default case in writeRows binds it back.
            default:
                break;
            }
        }
        ++table.rows;
    }
    sqlite3_finalize(select);
    // The loop ends on an error as well as after the last row, and only rc tells the two apart.
    check(rc == SQLITE_DONE, db, "read " + table.name);
}

Schema readSchema(const fs::path& published) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(published.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, db,
          "open " + published.string());
    Schema schema;
    std::vector<std::string> rtrees;
    sqlite3_stmt* master = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid;", -1, &master,
                             nullptr) == SQLITE_OK,
          db, "read schema");
    std::vector<TableRows> tables;
    while (sqlite3_step(master) == SQLITE_ROW) {
        const auto text = [&](int i) {
            const unsigned char* value = sqlite3_column_text(master, i);
            return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        const std::string type = text(0);
        const std::string name = text(1);
        const std::string sql = text(3);
        // Automatic indexes have a null statement, which text turns into an empty string. Names
        // starting with sqlite_ are reserved, so creating them in the new file would fail.
        if (sql.empty() || name.rfind("sqlite_", 0) == 0) continue;
        if (type == "index") {
            schema.indexes.emplace_back(text(2), sql);
        } else if (type == "table") {
            TableRows table;
            table.name = name;
            table.createSql = sql;
            const std::string l = lower(sql);
            if (l.rfind("create virtual table", 0) == 0) {
                // SpatiaLite's own modules are not plain SQLite; they hold no rows.
                if (l.find("using rtree") == std::string::npos) continue;
                table.rtree = true;
                rtrees.push_back(name);
            }
            tables.push_back(std::move(table));
        }
    }
    sqlite3_finalize(master);
    // Rows are read in a second pass because shadow tables can be recognised only once the names
    // of all R*Trees are known.
    for (TableRows& table : tables) {
        // Creating an R*Tree also creates these three tables, so copying their own CREATE
        // statements would collide with them.
        const bool shadow = std::any_of(rtrees.begin(), rtrees.end(), [&](const std::string& rtree) {
            return table.name == rtree + "_node" || table.name == rtree + "_parent" || table.name == rtree + "_rowid";
        });
        if (shadow) continue;
        table.layer = isLayerTable(table.name);
        readRows(db, table);
        schema.tables.push_back(std::move(table));
    }
    sqlite3_close(db);
    // An R*Tree of a layer table belongs to the layer set: idx_<table>_geometry.
    for (TableRows& table : schema.tables) {
        if (!table.rtree) continue;
        for (const TableRows& other : schema.tables) {
            // Both names are lowered because SQLite ignores case in table names. The ordinary
            // tables have their layer flag by now, so the order of the two in the list does not
            // matter.
            if (other.layer && lower(table.name) == lower("idx_" + other.name + "_geometry")) table.layer = true;
        }
    }
    return schema;
}

// Indexes implied by a PRIMARY KEY or UNIQUE clause are part of createSql and come with the table
// in any variant.
enum class Variant { All, Bare, Layers };

// Writes the rows into a fresh file; returns the milliseconds from opening it
// to closing it after the commit, and counts the rows written.
double writeRows(const Schema& schema, const fs::path& file, Variant variant, std::int64_t& written) {
    std::error_code ignored;
    // A file left by an earlier run would already hold the tables, and CREATE TABLE would fail.
    fs::remove(file, ignored);
    written = 0;
    const auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, db, "open " + file.string());
    const auto exec = [db](const std::string& sql) {
        check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, db, sql.substr(0, 80));
    };
    // The page cache the import's writer has too; everything else is SQLite's
    // default.
    exec("PRAGMA cache_size = -65536;");
    const auto wanted = [variant](const TableRows& table) {
        if (variant == Variant::Layers) return table.layer;
        if (variant == Variant::Bare) return !table.rtree;
        return true;
    };
    // Without this, each INSERT would be a transaction of its own and wait for the disk.
    exec("BEGIN;");
    for (const TableRows& table : schema.tables) {
        if (wanted(table)) exec(table.createSql);
    }
    if (variant == Variant::All) {
        for (const auto& [table, sql] : schema.indexes) exec(sql);
    }
    for (const TableRows& table : schema.tables) {
        if (!wanted(table) || table.rows == 0) continue;
        // There is no column list, so values go in by position, as SELECT * returned them. Three
        // columns give VALUES (?, ?, ?).
        std::string sql = "INSERT INTO " + sqlName(table.name) + " VALUES (";
        for (int i = 0; i < table.columns; ++i) sql += i == 0 ? "?" : ", ?";
        sql += ");";
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) == SQLITE_OK, db, "prepare " + table.name);
        // This pointer runs on through all rows of the table, so each case below must consume
        // exactly what readRows stored for that type.
        const char* at = table.values.data();
        for (std::int64_t row = 0; row < table.rows; ++row) {
            for (int i = 1; i <= table.columns; ++i) {
                const int type = *at++;
                switch (type) {
                case SQLITE_INTEGER:
                    sqlite3_bind_int64(insert, i, take<std::int64_t>(at));
                    break;
                case SQLITE_FLOAT:
                    sqlite3_bind_double(insert, i, take<double>(at));
                    break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    const auto size = take<std::uint32_t>(at);
                    // SQLITE_STATIC makes SQLite use the bytes in place without a copy. That holds
                    // because values is const here and outlives the statement.
                    if (type == SQLITE_TEXT)
                        sqlite3_bind_text(insert, i, at, static_cast<int>(size), SQLITE_STATIC);
                    else
                        sqlite3_bind_blob(insert, i, at, static_cast<int>(size), SQLITE_STATIC);
                    at += size;
                    break;
                }
                default:
                    sqlite3_bind_null(insert, i);
                    break;
                }
            }
            check(sqlite3_step(insert) == SQLITE_DONE, db, "insert into " + table.name);
            // A statement must be reset before its parameters can be bound again. Old bindings
            // survive the reset, but the next row replaces every one.
            sqlite3_reset(insert);
            ++written;
        }
        // sqlite3_close refuses to close while a statement is open, which would fail the check
        // after the commit.
        sqlite3_finalize(insert);
    }
    exec("COMMIT;");
    // No connection is passed for the message, because db is no longer valid after a successful
    // close.
    check(sqlite3_close(db) == SQLITE_OK, nullptr, "close " + file.string());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    fs::remove(file, ignored);
    return ms;
}

}  // namespace

// The scratch folder must exist, since SQLite creates the file but not its folder. The three runs
// share one path in turn.
PlainSqliteBaseline runPlainSqliteBaseline(const fs::path& published, const fs::path& scratchFolder) {
    const Schema schema = readSchema(published);
    PlainSqliteBaseline result;
    const fs::path file = scratchFolder / "plain-sqlite-baseline.db";
    result.allMs = writeRows(schema, file, Variant::All, result.rows);
    std::int64_t ignored = 0;
    result.bareMs = writeRows(schema, file, Variant::Bare, ignored);
    result.layersMs = writeRows(schema, file, Variant::Layers, ignored);
    for (const TableRows& table : schema.tables) {
        // R*Trees of layer tables carry the layer flag too; counting them would count a layer's
        // rows twice.
        if (table.layer && !table.rtree) result.layerRows += table.rows;
    }
    return result;
}
