#pragma once

// Shape tables for the geometry-store tests, written with plain SQL through a
// connection of the test's own, and the probes the tests watch the store
// with: a statement trace, an authorizer that refuses chosen statements and a
// geometric comparison of outlines.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "spatialite/SpatialiteFixture.h"
#include "TestSupport.h"
#include "display_model/DisplayRecords.h"
#include "shapes/ShapePoint.h"

namespace storetest {

struct ShapeRow {
    ShapeRow(std::int64_t id_, std::string wkt_, std::string type_ = "Polygon", double dose_ = 1.0,
             std::string extra_ = "", std::int64_t orgID_ = -1, std::int64_t groupID_ = -1)
        : id(id_), wkt(std::move(wkt_)), type(std::move(type_)), dose(dose_), extra(std::move(extra_)), orgID(orgID_),
          groupID(groupID_) {}

    std::int64_t id = 0;
    std::string wkt;
    std::string type = "Polygon";
    double dose = 1.0;
    std::string extra;
    std::int64_t orgID = -1;
    std::int64_t groupID = -1;
};

// "POLYGON((x0 y0, x1 y0, x1 y1, x0 y1, x0 y0))".
std::string rectangleWkt(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);

// A SpatiaLite database file in a temporary folder with an open connection.
class StoreDatabase {
public:
    StoreDatabase();

    sqlite3* db() const { return connection_->get(); }
    tvtest::SqliteTestConnection& connection() { return *connection_; }
    const std::filesystem::path& path() const { return path_; }
    void exec(const std::string& sql) { connection_->exec(sql); }
    std::int64_t integer(const std::string& sql) { return connection_->integer(sql); }
    std::string text(const std::string& sql) { return connection_->text(sql); }

    // A shape table as the database layer writes it (registered GEOMETRY
    // column with its spatial index), holding the rows.
    void addShapeTable(const std::string& table, const std::vector<ShapeRow>& rows);
    // n rows with ids 1..n, unit squares along x, in one statement.
    void addSquares(const std::string& table, std::int64_t n);
    // The catalog table of graph databases, with one cut-result row.
    void registerCutResult(const std::string& table, std::int64_t schemaVersion);
    // "PRAGMA table_info" as one text, for before/after comparisons.
    std::string tableInfo(const std::string& table);
    // A second connection on the same file, read-only, with SpatiaLite.
    std::unique_ptr<tvtest::SqliteTestConnection> openReadOnly() const;

private:
    tvtest::TempDir dir_;
    std::filesystem::path path_;
    std::unique_ptr<tvtest::SqliteTestConnection> connection_;
};

// Every statement the connection runs while the trace lives (the SQL as
// written, parameters unexpanded).
class StatementTrace {
public:
    explicit StatementTrace(sqlite3* db);
    ~StatementTrace();
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    const std::vector<std::string>& statements() const { return statements_; }
    // The statements that contain the text.
    std::vector<std::string> containing(const std::string& text) const;
    // How many "?" follow marker in each statement that contains it.
    std::vector<int> listSizes(const std::string& marker) const;
    void clear() { statements_.clear(); }

private:
    static int callback(unsigned type, void* context, void* statement, void* sql);
    sqlite3* db_;
    std::vector<std::string> statements_;
};

// While it lives, the connection refuses (SQLITE_DENY at prepare time) every
// statement for which refuse(action, first, second) is true.
class StatementDenial {
public:
    using Refuse = std::function<bool(int action, const std::string& first, const std::string& second)>;
    StatementDenial(sqlite3* db, Refuse refuse);
    ~StatementDenial();
    StatementDenial(const StatementDenial&) = delete;
    StatementDenial& operator=(const StatementDenial&) = delete;

private:
    static int callback(void* context, int action, const char* first, const char* second, const char*, const char*);
    sqlite3* db_;
    Refuse refuse_;
};

// A row mapping of the property operations (layer 0..127 and ids not
// negative are valid).
ShapeRowBinding rowBinding(std::int64_t rowId, std::uint8_t layer = 1, std::int64_t shapeId = 0);

// The two rings cover the same area (symmetric difference empty).
bool sameArea(const std::vector<ShapePoint>& a, const std::vector<ShapePoint>& b);

}  // namespace storetest
