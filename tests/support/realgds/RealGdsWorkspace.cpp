/*
 * Imports a GDSII file into the test's data root and then learns the outcome from the files on
 * disk, not from the importer's objects. publish only builds the path and hands over to
 * publishFile, which runs the reader, publishes, looks up the database name in DBIndex.db and
 * finally lists that database's source tables. Each step needs the one before it, so the first
 * failure is reported through ADD_FAILURE and ends the call with nullopt.
 */
#include "RealGdsWorkspace.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <memory>

#include "GDS/GDSReader.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/SqliteStatement.h"
#include "workspace/DBIndexStore.h"

namespace tvtest {

// log_ is built from root_.path(), so root_ must stay declared before log_ in the class.
RealGdsWorkspace::RealGdsWorkspace() : log_("TARVELO_IMPORT_LOG_FILE", (root_.path() / "import.log").string()) {
    std::filesystem::create_directories(dbFolder());
}

std::optional<PublishedRealGds> RealGdsWorkspace::publish(const std::string& fileName) {
    return publishFile(realTestDataDir() / "gds" / fileName);
}

std::optional<PublishedRealGds> RealGdsWorkspace::publishFile(const std::filesystem::path& source) {
    const std::string fileName = source.filename().string();
    const std::unique_ptr<GDSReader> reader = GDSReader::create(source.wstring().c_str(), nullptr, {});
    if (reader == nullptr) {
        ADD_FAILURE() << fileName << ": the reader was not created";
        return std::nullopt;
    }
    reader->buildTopCellPreviewInfo();
    // A store of the test's own on this data root: the process-wide one stays
    // bound to whichever root first asked for it.
    DBIndexStore store;
    const ImportProgressState state = store.publishGdsImport(source.wstring(), *reader, nullptr, nullptr);
    if (state.stage != ImportStage::Completed) {
        ADD_FAILURE() << fileName << " was not published: " << state.resultText;
        return std::nullopt;
    }

    PublishedRealGds published;
    {
        // Read-only, and closed at the end of this block before the published database is opened.
        SqliteTestConnection index(dbFolder() / "DBIndex.db", SQLITE_OPEN_READONLY,
                                   SqliteTestConnection::Spatialite::Skip);
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(
            index.get(),
            "SELECT DISTINCT Name, sourceCellName FROM DBIndex WHERE sourcePath = ? AND sourceKind = 'gds';", -1, &row,
            nullptr);
        sqlite3_bind_text(row, 1, source.string().c_str(), -1, SQLITE_TRANSIENT);
        int rows = 0;
        while (sqlite3_step(row) == SQLITE_ROW) {
            published.name = columnText(row, 0);
            published.topCell = columnText(row, 1);
            ++rows;
        }
        sqlite3_finalize(row);
        // DISTINCT folds index rows that agree in name and top cell, so one import counts as 1
        // however many rows it has; 0 or 2 differing pairs fail.
        if (rows != 1) {
            ADD_FAILURE() << fileName << ": " << rows << " index rows name the published database";
            return std::nullopt;
        }
    }
    published.database = dbFolder() / (published.name + ".db");

    SqliteTestConnection db(published.database, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    sqlite3_stmt* tables = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT layer, tableName FROM tv_graph_tables WHERE role = 'source' ORDER BY layer;",
                       -1, &tables, nullptr);
    while (sqlite3_step(tables) == SQLITE_ROW) {
        published.layers[sqlite3_column_int(tables, 0)] = columnText(tables, 1);
    }
    sqlite3_finalize(tables);
    if (published.layers.empty()) {
        ADD_FAILURE() << fileName << ": the published database lists no source table";
        return std::nullopt;
    }
    return published;
}

std::string realFileTestName(const std::string& fileName) {
    std::string name = std::filesystem::path(fileName).stem().string();
    for (char& c : name) {
        // The cast matters because isalnum is undefined for negative char values. Names differing
        // only in replaced characters coincide: "a-b.gds" and "a_b.gds" both give "a_b".
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

}  // namespace tvtest
