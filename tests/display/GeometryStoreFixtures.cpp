/*
 * Builds shape tables in a SpatiaLite file with plain SQL, and hooks a connection to record or
 * refuse its statements. Both table builders keep one order: create the table with a blob geometry
 * column, insert the rows, then recover that column as a registered geometry. The trace and the
 * denial hand SQLite their own address as callback context and unhook in their destructors, so
 * each must be destroyed before its connection closes.
 */
#include "GeometryStoreFixtures.h"

#include <stdexcept>

#include "db/TvDBUtils.h"
#include "platform/clipper/Clipper64.h"

namespace storetest {

// The ring repeats its first corner because WKT polygons must be closed. It runs counterclockwise
// when x0 < x1 and y0 < y1: 0, 0, 5, 5 gives POLYGON((0 0, 5 0, 5 5, 0 5, 0 0)).
std::string rectangleWkt(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    const std::string a = std::to_string(x0), b = std::to_string(y0), c = std::to_string(x1), d = std::to_string(y1);
    return "POLYGON((" + a + " " + b + ", " + c + " " + b + ", " + c + " " + d + ", " + a + " " + d + ", " + a + " " +
           b + "))";
}

// Members initialise in declaration order: the folder, then the template copy in it, then the
// connection to that copy. Destruction runs in reverse, so the connection goes before the folder.
StoreDatabase::StoreDatabase()
    : path_(tvtest::copySpatialiteTemplate(dir_ / "store.db")),
      connection_(std::make_unique<tvtest::SqliteTestConnection>(path_)) {}

void StoreDatabase::addShapeTable(const std::string& table, const std::vector<ShapeRow>& rows) {
    if (createShapeTableWithBlob(db(), table) != 0) throw std::runtime_error("shape table " + table);
    // One transaction spans the inserts, which spares a separate commit to the file for each row.
    exec("BEGIN;");
    for (const ShapeRow& row : rows) {
        sqlite3_stmt* insert = nullptr;
        const char* sql =
            "INSERT INTO {t}(id, type, dose, extra, orgID, groupID, geometry) VALUES(?, ?, ?, ?, ?, ?, "
            "GeomFromText(?, 3857));";
        std::string text = sql;
        // A table name cannot be a bound parameter, so it is spliced in over the three characters
        // of the placeholder.
        text.replace(text.find("{t}"), 3, table);
        if (sqlite3_prepare_v2(db(), text.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db()));
        }
        // Parameter numbers start at 1 and follow the column list above; changing one means
        // changing the other.
        sqlite3_bind_int64(insert, 1, row.id);
        sqlite3_bind_text(insert, 2, row.type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 3, row.dose);
        sqlite3_bind_text(insert, 4, row.extra.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 5, row.orgID);
        sqlite3_bind_int64(insert, 6, row.groupID);
        sqlite3_bind_text(insert, 7, row.wkt.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(insert);
        // Finalized before the result is tested, so the throw below leaves no open statement
        // behind.
        sqlite3_finalize(insert);
        if (rc != SQLITE_DONE) throw std::runtime_error("insert into " + table);
    }
    exec("COMMIT;");
    if (recoverGeometryColumn(db(), table) != 0) throw std::runtime_error("geometry column " + table);
}

void StoreDatabase::addSquares(const std::string& table, std::int64_t n) {
    if (createShapeTableWithBlob(db(), table) != 0) throw std::runtime_error("shape table " + table);
    // The recursive query counts i from 1 to n. Square i spans x from 10i to 10i + 5 and y from 0
    // to 5, so i = 3 covers 30..35 and neighbours stay 5 apart. The seed row is unconditional: n
    // below 1 still inserts one square. Dose and orgID equal i, which lets a test predict them
    // from the id.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
         ") INSERT INTO " + table +
         "(id, type, dose, extra, orgID, groupID, geometry) SELECT i, 'Polygon', i, '', i, -1, "
         "BuildMbr(i * 10, 0, i * 10 + 5, 5, 3857) FROM k;");
    if (recoverGeometryColumn(db(), table) != 0) throw std::runtime_error("geometry column " + table);
}

void StoreDatabase::registerCutResult(const std::string& table, std::int64_t schemaVersion) {
    exec(
        "CREATE TABLE IF NOT EXISTS tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion "
        "INTEGER NOT NULL,cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation "
        "INTEGER NOT NULL,inputContractVersion INTEGER NOT NULL);");
    // The table name is the primary key, so registering a table again replaces its row. The values
    // are positional and must follow the column order above.
    exec("INSERT OR REPLACE INTO tv_graph_tables VALUES('" + table + "', 'cut_result', " +
         std::to_string(schemaVersion) + ", 'TOP', 1, 1000, 0, 1);");
}

std::string StoreDatabase::tableInfo(const std::string& table) {
    return connection_->text("SELECT group_concat(name || ':' || type, ',') FROM pragma_table_info('" + table + "');");
}

std::unique_ptr<tvtest::SqliteTestConnection> StoreDatabase::openReadOnly() const {
    return std::make_unique<tvtest::SqliteTestConnection>(path_, SQLITE_OPEN_READONLY);
}

StatementTrace::StatementTrace(sqlite3* db) : db_(db) {
    // SQLite keeps one trace callback per connection, so a second trace on the same connection
    // replaces this one.
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::callback, this);
}

StatementTrace::~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

int StatementTrace::callback(unsigned type, void* context, void*, void* sql) {
    // For this event SQLite passes the statement text as the last argument. The search from
    // position 0 below makes rfind a prefix test.
    const char* text = static_cast<const char*>(sql);
    // Statements run by triggers are reported as "-- comments"; only the
    // store's own statements count.
    if (type == SQLITE_TRACE_STMT && text != nullptr && std::string(text).rfind("--", 0) != 0) {
        static_cast<StatementTrace*>(context)->statements_.emplace_back(text);
    }
    return 0;
}

std::vector<std::string> StatementTrace::containing(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& statement : statements_) {
        if (statement.find(text) != std::string::npos) found.push_back(statement);
    }
    return found;
}

std::vector<int> StatementTrace::listSizes(const std::string& marker) const {
    std::vector<int> sizes;
    for (const std::string& statement : containing(marker)) {
        // Counting starts after the first occurrence of the marker and runs to the end of the
        // statement, so parameters behind the list count too. With marker "IN (", the text "id IN
        // (?,?,?)" gives 3.
        const std::string list = statement.substr(statement.find(marker) + marker.size());
        int n = 0;
        for (char c : list) n += c == '?' ? 1 : 0;
        sizes.push_back(n);
    }
    return sizes;
}

StatementDenial::StatementDenial(sqlite3* db, Refuse refuse) : db_(db), refuse_(std::move(refuse)) {
    // Registered after refuse_ is set, because the callback reads it as soon as a statement is
    // prepared. A connection holds one authorizer, so a later one replaces this.
    sqlite3_set_authorizer(db_, &StatementDenial::callback, this);
}

StatementDenial::~StatementDenial() { sqlite3_set_authorizer(db_, nullptr, nullptr); }

int StatementDenial::callback(void* context, int action, const char* first, const char* second, const char*,
                              const char*) {
    const auto* self = static_cast<StatementDenial*>(context);
    // SQLite passes null for details an action does not have; these become empty strings, since a
    // std::string cannot be built from null.
    return self->refuse_(action, first ? first : "", second ? second : "") ? SQLITE_DENY : SQLITE_OK;
}

// The row id comes first and the shape id last. Both are 64-bit integers, so swapped arguments
// still compile.
ShapeRowBinding rowBinding(std::int64_t rowId, std::uint8_t layer, std::int64_t shapeId) {
    ShapeRowBinding mapping;
    mapping.layer = layer;
    mapping.shapeId = shapeId;
    mapping.rowId = rowId;
    return mapping;
}

bool sameArea(const std::vector<ShapePoint>& a, const std::vector<ShapePoint>& b) {
    const auto path = [](const std::vector<ShapePoint>& ring) {
        Path64 p;
        for (const ShapePoint& point : ring) p.push_back({point.x, point.y});
        return p;
    };
    // Two empty rings would have an empty difference and pass as equal, so a missing outline is
    // ruled out first.
    if (a.empty() || b.empty()) return false;
    Clipper64 clipper;
    clipper.AddSubject({path(a)});
    clipper.AddClip({path(b)});
    Paths64 difference;
    // Xor keeps what one ring covers and the other does not, so start corner, direction and extra
    // points on an edge do not matter. Squares of side 5 and 6 at the same corner leave a strip
    // and give false.
    return clipper.Execute(ClipType::Xor, FillRule::NonZero, difference) && difference.empty();
}

}  // namespace storetest
