/*
 * Retires the exposure output recorded for one cut-result table, working on two databases through
 * one connection. The catalog row supplies the exposure file's path and two generation numbers.
 * The file is then attached, or found already attached, its generation row is set to valid=0, and
 * the catalog row is marked last. Both databases must report a rollback journal mode before either
 * is written. A false can come after the first update has run, so the caller must roll its
 * transaction back and not commit.
 */
#include "tabs/ExposureOutputInvalidation.h"

#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <memory>

#include "utils/SqliteStatement.h"

namespace {

// SQLITE_TRANSIENT makes SQLite copy the bytes during the bind, so text may go away before the
// statement is stepped.
bool bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    return sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

// A schema name cannot be bound as a parameter, so it is spliced into the SQL in double quotes
// with inner quotes doubled: a"b becomes "a""b".
std::string quotedIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

QString canonicalOf(const std::string& path) {
    return QFileInfo(QString::fromStdString(path)).canonicalFilePath();
}

// The schema the exposure file is reachable under on this connection. The
// attachment outlives the save, so a later save (or a second table of the
// same save) finds the file already attached and reuses it; a different
// exposure file takes the next free name. ATTACH would create a missing file,
// so only an existing regular file is attached.
bool attachExposureDatabase(sqlite3* connection, const std::string& exposurePath, std::string& schema) {
    const QFileInfo info(QString::fromStdString(exposurePath));
    if (!info.exists() || !info.isFile()) return false;
    // The canonical form resolves symbolic links and relative parts, so one file reached by two
    // spellings still compares equal.
    const QString wanted = info.canonicalFilePath();
    if (wanted.isEmpty()) return false;

    SqliteStatement list(connection, "PRAGMA database_list;");
    if (!list.ok()) return false;
    std::vector<std::string> names;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 1));
        const auto* file = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 2));
        if (name == nullptr) continue;
        names.emplace_back(name);
        // In-memory and temporary databases report an empty file name. A listed file that has
        // since vanished gets an empty canonical path, which cannot equal wanted because that was
        // checked to be non-empty.
        if (names.back() != "main" && names.back() != "temp" && file != nullptr && *file != '\0' &&
            canonicalOf(file) == wanted) {
            schema = names.back();
            return true;
        }
    }
    // Only a listing read to its end gives every name in use, which the search for a free one
    // below depends on.
    if (rc != SQLITE_DONE) return false;

    // SQLite compares schema names without regard to ASCII case, so this test does the same.
    const auto taken = [&names](const std::string& candidate) {
        for (const auto& name : names) {
            if (sqlite3_stricmp(name.c_str(), candidate.c_str()) == 0) return true;
        }
        return false;
    };
    std::string candidate = "tv_exposure_source";
    // The first attachment carries no suffix; later ones try _2, _3 and so on until a name is
    // free.
    for (int suffix = 2; taken(candidate); ++suffix) candidate = "tv_exposure_source_" + std::to_string(suffix);

    SqliteStatement attach(connection, "ATTACH DATABASE ? AS " + quotedIdentifier(candidate) + ";");
    if (!attach.ok() || !bindText(attach.get(), 1, exposurePath) || sqlite3_step(attach.get()) != SQLITE_DONE) {
        return false;
    }
    schema = candidate;
    return true;
}

}  // namespace

bool journalModeIsRollback(sqlite3* connection, const char* pragmaText) {
    SqliteStatement pragma(connection, pragmaText);
    if (!pragma.ok() || sqlite3_step(pragma.get()) != SQLITE_ROW) return false;
    if (sqlite3_column_type(pragma.get(), 0) != SQLITE_TEXT) return false;
    const std::string mode(reinterpret_cast<const char*>(sqlite3_column_text(pragma.get(), 0)),
                           static_cast<std::size_t>(sqlite3_column_bytes(pragma.get(), 0)));
    const bool rollback = mode == "delete" || mode == "truncate" || mode == "persist";
    return rollback && sqlite3_step(pragma.get()) == SQLITE_DONE;
}

bool invalidateExposureOutput(sqlite3* connection, const std::string& resultDatabasePath,
                              const std::string& tableName) {
    std::string exposurePath;
    // The two start values differ on purpose: without a catalog row exposureGeneration stays -2,
    // so the -1 exit below is not taken and the empty path makes the call fail.
    std::int64_t generation = -1;
    std::int64_t exposureGeneration = -2;
    {
        SqliteStatement catalog(connection,
                                "SELECT exposureDatabasePath,generation,exposureGeneration FROM tv_graph_tables "
                                "WHERE role='cut_result' AND tableName=?;");
        if (!catalog.ok() || !bindText(catalog.get(), 1, tableName)) return false;
        int rc = sqlite3_step(catalog.get());
        if (rc == SQLITE_ROW) {
            sqlite3_stmt* s = catalog.get();
            if (sqlite3_column_type(s, 0) != SQLITE_TEXT || sqlite3_column_type(s, 1) != SQLITE_INTEGER ||
                sqlite3_column_type(s, 2) != SQLITE_INTEGER) {
                return false;
            }
            // Copied before the next step, which invalidates the column pointer.
            exposurePath.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
            generation = sqlite3_column_int64(s, 1);
            exposureGeneration = sqlite3_column_int64(s, 2);
            // A second row for the same table makes this step answer SQLITE_ROW, which the check
            // below refuses.
            rc = sqlite3_step(s);
        }
        if (rc != SQLITE_DONE) return false;
    }
    // Comes before the journal and path checks, so a table without a valid output passes in any
    // journal mode and the exposure file is not opened.
    if (exposureGeneration == -1) return true;
    // The output must belong to the current cut: generation 4 with exposureGeneration 3 is
    // refused, 4 with 4 goes on.
    if (!journalModeIsRollback(connection, "PRAGMA main.journal_mode;") || exposurePath.empty() || generation <= 0 ||
        exposureGeneration < 0 || generation != exposureGeneration) {
        return false;
    }

    std::string schemaName;
    if (!attachExposureDatabase(connection, exposurePath, schemaName)) return false;
    const std::string schema = quotedIdentifier(schemaName);
    if (!journalModeIsRollback(connection, ("PRAGMA " + schema + ".journal_mode;").c_str())) return false;

    // Both statements on the generation table list their three key placeholders in this order; a
    // change to one WHERE clause must be made here and in the other.
    const auto bindKey = [&](sqlite3_stmt* s) {
        return bindText(s, 1, resultDatabasePath) && bindText(s, 2, tableName) &&
               sqlite3_bind_int64(s, 3, exposureGeneration) == SQLITE_OK;
    };
    std::int64_t valid = -1;
    {
        SqliteStatement select(connection, "SELECT valid FROM " + schema +
                                           ".t_exposure_result_generation WHERE resultDatabasePath=? AND "
                                           "resultTableName=? AND resultGeneration=?;");
        if (!select.ok() || !bindKey(select.get())) return false;
        int rc = sqlite3_step(select.get());
        if (rc != SQLITE_ROW || sqlite3_column_type(select.get(), 0) != SQLITE_INTEGER) return false;
        valid = sqlite3_column_int64(select.get(), 0);
        rc = sqlite3_step(select.get());
        if (rc != SQLITE_DONE) return false;
    }
    // A row already at 0 needs no write and only the catalog mark remains to be done. A missing
    // row was refused above, and a value other than 0 or 1 is refused below.
    if (valid == 1) {
        SqliteStatement update(connection, "UPDATE " + schema +
                                           ".t_exposure_result_generation SET valid=0 WHERE "
                                           "resultDatabasePath=? AND resultTableName=? AND "
                                           "resultGeneration=? AND valid=1;");
        // sqlite3_changes reports the latest completed write on the connection, so it must be read
        // before another statement writes.
        if (!update.ok() || !bindKey(update.get()) || sqlite3_step(update.get()) != SQLITE_DONE ||
            sqlite3_changes(connection) != 1) {
            return false;
        }
    } else if (valid != 0) {
        return false;
    }

    // The old generation is part of the condition, so the mark lands only on the row state read at
    // the start; if no row or several rows match, the count below is not 1 and the save fails.
    SqliteStatement mark(connection,
                         "UPDATE tv_graph_tables SET exposureGeneration=-1 WHERE role='cut_result' AND "
                         "tableName=? AND exposureGeneration=?;");
    if (!mark.ok() || !bindText(mark.get(), 1, tableName) ||
        sqlite3_bind_int64(mark.get(), 2, exposureGeneration) != SQLITE_OK || sqlite3_step(mark.get()) != SQLITE_DONE) {
        return false;
    }
    return sqlite3_changes(connection) == 1;
}
