// Changes of single index rows: renames, description and main-field edits,
// and the publication's mark of a published GDS row.
#include <sqlite3.h>

#include <array>
#include <cstdlib>

#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"
#include "utils/Base64.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"
#include "workspace/DBIndexStore.h"

namespace {

// The only columns an edit may name: the name goes into the statement text.
constexpr std::array<const char*, 5> kEditableColumns = {"useWorkArea", "MainFieldHeight", "MainFieldWidth",
                                                         "MainFieldStartX", "MainFieldStartY"};

// The match is exact and case-sensitive, although SQLite ignores case in column names:
// "mainfieldwidth" is refused here.
bool isEditableColumn(const std::string& name) {
    for (const char* column : kEditableColumns) {
        if (name == column) return true;
    }
    return false;
}

// Both publication functions below bind this type text, so the mark and its check look at the same
// row.
constexpr const char* kPublishedType = "MultilayersTypeOrg";

}  // namespace

// True means that the statement ran, not that it changed anything: an UPDATE whose WHERE matches
// no row succeeds too. A caller that must know reads sqlite3_changes afterwards, as renameLayerSet
// does.
bool DBIndexStore::runUpdate(const std::string& sql, const char* what) {
    if (execute(sql)) return true;
    TV_LOG(LogLevel::ERROR, "DBIndex " << what << " failed: " << lastError());
    return false;
}

// Returns 0 once at least one row was renamed, 1 when the new name is taken in this database or no
// row had the old one, TvErrRefused for an empty argument and TvErrNoRow when the UPDATE itself
// fails. The WHERE leaves the type out, so rows of different types under the old name are renamed
// together.
int DBIndexStore::renameLayerSet(const std::string& Name, const std::string& oldBaseName,
                                 const std::string& newBaseName) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (Name.empty() || oldBaseName.empty() || newBaseName.empty()) return TvErrRefused;
    std::string count;
    // Renaming "A" to "A" counts its own row here and returns 1 without writing.
    if (querySqlOneResult(db_,
                          "SELECT COUNT(*) FROM DBIndex WHERE baseName = " + sqlQuote(newBaseName) +
                              " AND Name = " + sqlQuote(Name) + ";",
                          count) == TvErrSuccess &&
        !count.empty() && std::atoll(count.c_str()) >= 1) {
        return 1;
    }
    if (!runUpdate("UPDATE DBIndex SET baseName = " + sqlQuote(newBaseName) + " WHERE baseName = " +
                       sqlQuote(oldBaseName) + " AND Name = " + sqlQuote(Name) + ";",
                   "rename")) {
        return TvErrNoRow;
    }
    // sqlite3_changes tells of the connection's latest finished change, so no other write may come
    // between the UPDATE and this line.
    return sqlite3_changes(db_) >= 1 ? 0 : 1;
}

// The WHERE takes the type from the new description, so an edit can't move a row to another type:
// a desc with a different mType doesn't match the old row.
void DBIndexStore::updateDesc(const std::string& Name, const std::string& baseName, const MultilayersDesc& desc) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (baseName.empty() || Name.empty()) return;
    const std::string encoded = base64Encode(desc.toJson());
    runUpdate("update DBIndex  set desc = " + sqlQuote(encoded) + " where baseName = " + sqlQuote(baseName) +
                  " and" + sqlQuote(Name) + " = Name and " + sqlQuote(typeText(desc.mType)) + " = type;",
              "description edit");
}

bool DBIndexStore::validFieldEdit(const std::string& Name, const std::string& baseName,
                                  const std::string& columnName) const {
    return !baseName.empty() && !Name.empty() && isEditableColumn(columnName);
}

// The column name enters the text unquoted, so it must come from a fixed list: updateField checks
// it first, updateMainField passes its own literals. With "MainFieldWidth" and 500 the text starts
// "update DBIndex  set MainFieldWidth = 500".
std::string DBIndexStore::fieldUpdateSql(const std::string& Name, const std::string& baseName, int descriptionType,
                                         const std::string& columnName, std::int64_t value) const {
    return "update DBIndex  set " + columnName + " = " + std::to_string(value) + " where baseName = " +
           sqlQuote(baseName) + " and" + sqlQuote(Name) + " = Name and " + sqlQuote(typeText(descriptionType)) +
           " = type;";
}

void DBIndexStore::updateField(const std::string& Name, const std::string& baseName, int descriptionType,
                               const std::string& columnName, std::int64_t value) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!validFieldEdit(Name, baseName, columnName)) {
        // Logged when the column is the reason for the refusal; an empty name is dropped silently,
        // as in the other edits.
        if (!baseName.empty() && !Name.empty()) {
            TV_LOG(LogLevel::ERROR, "DBIndex field edit refused for column " << columnName);
        }
        return;
    }
    runUpdate(fieldUpdateSql(Name, baseName, descriptionType, columnName, value), "field edit");
}

void DBIndexStore::updateMainField(const std::string& Name, const std::string& baseName, int descriptionType,
                                   std::int64_t height, std::int64_t width, std::int64_t startX,
                                   std::int64_t startY) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (baseName.empty() || Name.empty()) return;
    // One transaction: the four values are one setting.
    if (!runUpdate("BEGIN IMMEDIATE;", "main-field edit begin")) return;
    const std::pair<const char*, std::int64_t> values[] = {
        {"MainFieldHeight", height}, {"MainFieldWidth", width}, {"MainFieldStartX", startX}, {"MainFieldStartY", startY}};
    for (const auto& [column, value] : values) {
        if (!runUpdate(fieldUpdateSql(Name, baseName, descriptionType, column, value), "main-field edit")) {
            // Undoes the values already written: when the width fails, the new height goes back as
            // well.
            execute("ROLLBACK;");
            return;
        }
    }
    // A COMMIT that fails, for example on a busy database, can leave the transaction open, and the
    // next BEGIN on this connection would then fail.
    if (!runUpdate("COMMIT;", "main-field edit commit")) execute("ROLLBACK;");
}

// Works on the connection passed in and takes no lock and opens no transaction itself. Success
// needs exactly one changed row; SQLite also counts a row whose values stay the same, so marking
// it again still succeeds.
bool DBIndexStore::updatePublishedSource(sqlite3* db, const GdsStagedOutput& output,
                                         const std::string& gdsSourcePath) {
    SqliteStatement update(db,
                           "UPDATE DBIndex SET sourceKind = 'gds', sourcePath = ?, sourceCellName = ? WHERE Name = ? "
                           "AND baseName = ? AND type = ?;");
    if (!update.ok()) return false;
    if (!update.bind(1, gdsSourcePath) || !update.bind(2, output.topCellName) || !update.bind(3, output.databaseName) ||
        !update.bind(4, output.tableBaseName) || !update.bind(5, std::string(kPublishedType))) {
        return false;
    }
    return update.step() == SQLITE_DONE && sqlite3_changes(db) == 1;
}

// Reads the mark back with the source values in the WHERE, so a row with another path or cell
// isn't counted. The bind order differs from the update: baseName comes before Name here.
bool DBIndexStore::verifyPublishedSource(sqlite3* db, const GdsStagedOutput& output,
                                         const std::string& gdsSourcePath) {
    SqliteStatement count(db,
                          "SELECT COUNT(*) FROM DBIndex WHERE baseName = ? AND Name = ? AND type = ? AND sourceKind = "
                          "'gds' AND sourcePath = ? AND sourceCellName = ?;");
    if (!count.ok()) return false;
    if (!count.bind(1, output.tableBaseName) || !count.bind(2, output.databaseName) ||
        !count.bind(3, std::string(kPublishedType)) || !count.bind(4, gdsSourcePath) ||
        !count.bind(5, output.topCellName)) {
        return false;
    }
    // COUNT(*) yields a row even when nothing matches, so the number decides, not the step result.
    return count.step() == SQLITE_ROW && count.int64(0) == 1;
}
