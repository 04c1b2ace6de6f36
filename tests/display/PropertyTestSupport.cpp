/*
 * Builds the fixtures the property tests share: EBW-style extra JSON, catalog rows and cut
 * results. A cut record is made first, its WKT turned to WKB by a SpatiaLite connection, and then
 * handed in a list to the writer. Failures while making cut records or cut results throw, so a
 * broken fixture stops the test.
 */
#include "PropertyTestSupport.h"

#include <stdexcept>

namespace proptest {

std::string ebwExtra(std::int64_t handle, const std::string& instancePath, const std::string& entityType,
                     const std::string& lineExposure, std::int64_t lineWidthPm) {
    std::string ebw = "{\"ebw\":{\"handle\":" + std::to_string(handle) + ",\"instancePath\":\"" + instancePath + "\"";
    // The entity type is spliced in without quotes of its own, so 5 becomes a JSON number, while a
    // caller that passes the quotes along gets JSON text.
    if (!entityType.empty()) ebw += ",\"original\":{\"EntityType\":" + entityType + ",\"Name\":\"中\"}";
    ebw += ",\"part\":0";
    if (!lineExposure.empty()) {
        ebw += ",\"lineExposure\":" + lineExposure + ",\"lineWidthPm\":" + std::to_string(lineWidthPm);
    }
    return ebw + "}}";
}

void registerTable(storetest::StoreDatabase& db, const std::string& table, const std::string& role,
                   const std::string& cell, int layer) {
    // A second registration finds the catalog in place and only adds its row. The primary key
    // refuses a second row for the same table name.
    db.exec(
        "CREATE TABLE IF NOT EXISTS tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion "
        "INTEGER NOT NULL,cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation "
        "INTEGER NOT NULL,inputContractVersion INTEGER NOT NULL);");
    db.exec("INSERT INTO tv_graph_tables VALUES('" + table + "','" + role + "',1,'" + cell + "'," +
            std::to_string(layer) + ",1000,0,1);");
}

StandardCutResultShapeRecord cutRecord(sqlite3* spatialite, std::int64_t id, const std::string& type,
                                       const std::string& wkt, double dose) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(spatialite, "SELECT AsBinary(GeomFromText(?))", -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(spatialite));
    }
    sqlite3_bind_text(statement, 1, wkt.c_str(), -1, SQLITE_TRANSIENT);
    // WKT that does not parse still yields a row, holding NULL, so the column type is checked as
    // well as the step.
    if (sqlite3_step(statement) != SQLITE_ROW || sqlite3_column_type(statement, 0) != SQLITE_BLOB) {
        sqlite3_finalize(statement);
        throw std::runtime_error("no WKB for " + wkt);
    }
    StandardCutResultShapeRecord record;
    record.id = id;
    record.type = type;
    // SQLite owns the blob and frees it with the statement, so the bytes are copied before the
    // finalize.
    record.geometry.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    sqlite3_finalize(statement);
    record.dose = dose;
    return record;
}

void writeCutResult(const std::filesystem::path& path, const std::vector<StandardCutResultShapeRecord>& records) {
    StandardCutResultRequest request;
    request.targetPath = path.string();
    request.sourceDatabasePath = "/data/source.db";
    request.tableName = "cut";
    request.cellName = "TOP";
    request.layer = 1;
    request.generation = 4;
    request.records = records;
    const StandardCutResultWriteResult result = StandardCutResultWriter::write(request);
    if (result.code != 0) throw std::runtime_error("cut result: " + result.message);
}

ShapePropertyEdit doseEdit(sqlite3* db, const ShapeRowKey& key, double dose) {
    ShapePropertyEdit edit;
    // The baseline is the row at this call; later changes to the row do not reach it.
    edit.baseline = readShapeProperties(db, key, false);
    edit.dose = dose;
    return edit;
}

}  // namespace proptest
