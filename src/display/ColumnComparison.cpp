/*
 * Judges from a column's declared type and collation, as SQLite reports them, whether its
 * comparisons are plain integer or plain binary text ones.
 */
#include "display/ColumnComparison.h"

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

bool columnComparesPlainly(sqlite3* connection, const char* table, const char* column, bool text) {
    const char* declared = nullptr;
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(connection, nullptr, table, column, &declared, &collation, nullptr, nullptr,
                                      nullptr) != SQLITE_OK) {
        return false;
    }
    // A column declared without a type becomes an empty string here, which is neither integer nor
    // textual, so the answer is false.
    const QString type = QString::fromUtf8(declared != nullptr ? declared : "").toUpper();
    // INT is tested first, as in SQLite's affinity rules: CHARINT counts as integer, not as text.
    const bool integer = type.contains(QLatin1String("INT"));
    const bool textual = !integer && (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("CLOB")) ||
                                      type.contains(QLatin1String("TEXT")));
    const bool binary = collation == nullptr || qstricmp(collation, "BINARY") == 0;
    return binary && (text ? textual : integer);
}
