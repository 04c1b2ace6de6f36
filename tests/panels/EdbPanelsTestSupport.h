/*
 * Turns an in-memory description of one layer into an SQLite database, and opens such a database
 * in a visible tab. writeEdbFile first counts the graphics per sub field, then inserts the layer,
 * main field, sub field and graphic rows in one transaction, so that totals and sub field ids
 * agree with the graphics. openEdbTab takes a path or a finished load result; the path form loads
 * and hands over to the other. app() has to run before a tab is made, because widgets need a
 * QApplication.
 */
#pragma once

// EDB files written row by row for the EDB panel tests and benchmarks, and
// tabs that open them as the database manager panel does: the real loader,
// the five-argument tab constructor, openEdbViewerResult.

#include <sqlite3.h>

#include <QApplication>
#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exposure/ExposureDatabaseFormat.h"
#include "exposure_view/EdbViewerOpen.h"
#include "tabs/ShapeDrawDialog.h"
#include "workspace/DBIndexEntry.h"

namespace edbpanelstest {

// Creates the application on the first call and returns the same one afterwards. QApplication
// keeps references to argc and argv, so they are static as well.
inline QApplication* app() {
    static int argc = 1;
    static char name[] = "test_panels";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

// One row of t_exposure_graphic; parameters are sub-field-local pm.
struct EdbGraphicRow {
    std::int64_t subRow = 0;
    std::int64_t subCol = 0;
    ExposurePrimitiveType type = ExposurePrimitiveType::Rectangle;
    std::int64_t dose = 1;
    std::int64_t X = 0, Y = 0, insideRadius = 0, outsideRadius = 0, X1 = 0, Y1 = 0, X2 = 0, Y2 = 0, lineWidth = 0;
};

// Width and height go into X2 and Y2 as they are, not as a second corner: rectangle(0, 1, 10, 20,
// 30, 40) gives X1 = 10, Y1 = 20, X2 = 30, Y2 = 40.
inline EdbGraphicRow rectangle(std::int64_t subRow, std::int64_t subCol, std::int64_t x, std::int64_t y,
                               std::int64_t w, std::int64_t h, std::int64_t dose = 1) {
    EdbGraphicRow g{subRow, subCol, ExposurePrimitiveType::Rectangle, dose};
    g.X1 = x;
    g.Y1 = y;
    g.X2 = w;
    g.Y2 = h;
    return g;
}

// rows and cols serve to size the main field; with the defaults it is 2 * 1000000 = 2000000 on
// each side.
struct EdbFileSpec {
    std::int64_t layerId = 5;
    std::string layerName = "metal";
    std::int64_t mainStartX = 0;
    std::int64_t mainStartY = 0;
    std::int64_t subSize = 1000000;
    std::int64_t rows = 2;
    std::int64_t cols = 2;
    std::vector<EdbGraphicRow> graphics;  // ids 1, 2, ... in this order
};

inline void edbExec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied before sqlite3_free releases the message, which may also be null.
        const std::string text = error != nullptr ? error : "";
        sqlite3_free(error);
        throw std::runtime_error(sql + ": " + text);
    }
}

// A complete EDB of one layer and one main field; only the sub fields that
// hold graphics get a row, as the writer makes them.
inline void writeEdbFile(const std::filesystem::path& path, const EdbFileSpec& spec) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
    // Closes the connection on return. sqlite3_close refuses while a statement is unfinalized, so
    // both prepared statements are finalized before that point.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    for (const char* statement : kEdbSchemaStatements) edbExec(db, statement);
    const auto s = [](std::int64_t v) { return std::to_string(v); };
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> counts;
    // A missing key starts at 0. Graphics in (0,1), (0,0) and (0,1) give a count of 1 for (0,0)
    // and 2 for (0,1), hence subNum 2 and graphicNum 3.
    for (const EdbGraphicRow& g : spec.graphics) ++counts[{g.subRow, g.subCol}];
    const std::int64_t mainX = spec.cols * spec.subSize, mainY = spec.rows * spec.subSize;
    const auto total = static_cast<std::int64_t>(spec.graphics.size());
    edbExec(db, "BEGIN");
    edbExec(db, "INSERT INTO tv_edb_manifest VALUES(2,'cut',1,'PM','PM2')");
    sqlite3_stmt* layer = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO t_exposure_layer(layerId,layerName,dataUnit,mainSizeX,mainSizeY,subSizeX,subSizeY,"
                       "mainNum,subNum,graphicNum) VALUES(?,?,'PM',?,?,?,?,1,?,?)",
                       -1, &layer, nullptr);
    sqlite3_bind_int64(layer, 1, spec.layerId);
    sqlite3_bind_text(layer, 2, spec.layerName.c_str(), -1, SQLITE_TRANSIENT);
    // In the order of placeholders 3 to 8; 'PM' and mainNum are literals in the SQL and take no
    // index.
    const std::int64_t layerValues[] = {mainX, mainY, spec.subSize, spec.subSize,
                                        static_cast<std::int64_t>(counts.size()), total};
    for (int i = 0; i < 6; ++i) sqlite3_bind_int64(layer, 3 + i, layerValues[i]);
    // Kept in a variable so that the statement is finalized before a failure throws.
    const int layerStep = sqlite3_step(layer);
    sqlite3_finalize(layer);
    if (layerStep != SQLITE_DONE) throw std::runtime_error("layer row");
    edbExec(db, "INSERT INTO t_exposure_mainfield(id,layerId,rowIndex,colIndex,startX,startY,sizeX,sizeY,graphicNum) "
                "VALUES(1," + s(spec.layerId) + ",0,0," + s(spec.mainStartX) + "," + s(spec.mainStartY) + "," +
                    s(mainX) + "," + s(mainY) + "," + s(total) + ")");
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> subIds;
    for (const auto& [cell, count] : counts) {
        // Taken before the insertion, so ids run from 1 in map order, row first: (0,0), (0,1),
        // (1,0) become 1, 2, 3.
        const std::int64_t id = static_cast<std::int64_t>(subIds.size()) + 1;
        subIds[cell] = id;
        // The column gives X and the row gives Y, relative to the main field, since mainStartX and
        // mainStartY are not added. Cell (1,0) with the default size starts at X 0, Y 1000000.
        edbExec(db, "INSERT INTO t_exposure_subfield(id,layerId,mainId,rowIndex,colIndex,startX,startY,sizeX,sizeY,"
                    "graphicNum) VALUES(" + s(id) + "," + s(spec.layerId) + ",1," + s(cell.first) + "," +
                        s(cell.second) + "," + s(cell.second * spec.subSize) + "," + s(cell.first * spec.subSize) +
                        "," + s(spec.subSize) + "," + s(spec.subSize) + "," + s(count) + ")");
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO t_exposure_graphic(id,layerId,mainId,mainRow,mainCol,subId,subRow,subCol,type,dose,"
                       "X,Y,insideRadius,outsideRadius,X1,Y1,X2,Y2,lineWidth) VALUES(?,?,1,0,0,?,?,?,?,?,?,?,?,?,?,?,?,"
                       "?,?)",
                       -1, &insert, nullptr);
    std::int64_t id = 0;
    for (const EdbGraphicRow& g : spec.graphics) {
        // Must match the sixteen placeholders in order; mainId, mainRow and mainCol are literals
        // in the SQL.
        const std::int64_t v[] = {++id, spec.layerId, subIds[{g.subRow, g.subCol}], g.subRow, g.subCol,
                                  static_cast<std::int64_t>(g.type), g.dose, g.X, g.Y, g.insideRadius,
                                  g.outsideRadius, g.X1, g.Y1, g.X2, g.Y2, g.lineWidth};
        for (int i = 0; i < 16; ++i) sqlite3_bind_int64(insert, i + 1, v[i]);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("graphic row");
        // A stepped statement has to be reset before its parameters can be bound again.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    edbExec(db, "COMMIT");
}

// The tab the database manager panel makes for a loaded EDB, shown, with the
// whole load handed over; null when the load failed (error tells why).
// The application object must exist.
inline std::unique_ptr<ShapeDrawDialog> openEdbTab(EdbViewerLoadResult loaded, QString* error = nullptr) {
    if (!loaded.document) {
        if (error != nullptr) *error = loaded.error;
        return nullptr;
    }
    // Filled while loaded is still intact; its contents are moved into the tab at the end.
    DBIndexEntry entry;
    entry.sourceKind = "edb";
    entry.sourcePath = loaded.document->path;
    entry.sourceCellName = loaded.displayDocument.topCellName();
    entry.layer = loaded.document->layerId;
    entry.coordinateUnitPm = loaded.document->displayGrid;
    const QString fileName = QFileInfo(QString::fromStdString(loaded.document->path)).fileName();
    auto tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, fileName, QString(), nullptr);
    tab->resize(400, 300);
    tab->show();
    tab->openEdbViewerResult(std::move(loaded));
    return tab;
}

inline std::unique_ptr<ShapeDrawDialog> openEdbTab(const std::filesystem::path& path, QString* error = nullptr) {
    return openEdbTab(openEdbViewerDocument(QString::fromStdString(path.string()), nullptr), error);
}

}  // namespace edbpanelstest
