/*
 * Copies a result column into an owned string, asking for the byte count only after the text call,
 * which may convert the value.
 */
#include "utils/SqliteStatement.h"

std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}
