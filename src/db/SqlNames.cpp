#include "db/SqlNames.h"

#include <sqlite3.h>

bool isSafeFileNameComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find("..") != std::string::npos) return false;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '/' || c == ':' || c == '\\') return false;
    }
    return true;
}

std::string quoteSqlIdentifier(const std::string& name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.push_back('"');
    for (char c : name) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

bool dropCuttingTables(sqlite3* connection, const std::vector<std::string>& tables) {
    if (connection == nullptr) return false;
    for (const std::string& name : tables) {
        if (!isValidSqlIdentifier(name)) return false;
        const std::string index = "idx_" + name + "_geometry";
        std::string batch = "DROP TABLE IF EXISTS " + quoteSqlIdentifier(name) + ";";
        for (const char* suffix : {"", "_node", "_rowid", "_parent"}) {
            batch += "DROP TABLE IF EXISTS " + quoteSqlIdentifier(index + suffix) + ";";
        }
        // The name is a valid identifier, so it holds no quote to escape.
        // SpatiaLite stores table names lower-case: an exact comparison would
        // leave the registration of a mixed-case table behind, and the next
        // table of that name could not register its geometry.
        batch += "DELETE FROM geometry_columns WHERE lower(f_table_name) = lower('" + name + "');";
        if (sqlite3_exec(connection, batch.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    return true;
}
