#pragma once

// A final cut table and its two scratch tables, built with the columns the
// cutting passes give them, in a SpatiaLite database of the test's own:
//   <t>                 the standard shape table plus xNum and yNum
//   org_<t>             the work-area rows (circles keep centre and radius)
//   subfieldshapes_<t>  the per-sub-field contours of the work-area rows
// plus what the tests read back: a dump of both tables, the rings of the
// Polygon rows and a trace of the statements run on the connection.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cutting/ExposureGeometry.h"
#include "spatialite/SpatialiteFixture.h"

namespace exposuretest {

struct FragmentAttributes {
    std::string type = "Polygon";
    std::optional<double> dose = 1.0;
    std::optional<std::int64_t> orgID = 1;
    std::optional<std::int64_t> groupID = std::nullopt;
    std::optional<std::string> extra = std::nullopt;
    std::optional<std::int64_t> xNum = 0;
    std::optional<std::int64_t> yNum = 0;
    std::optional<std::int64_t> centerX = std::nullopt;
    std::optional<std::int64_t> centerY = std::nullopt;
    std::optional<std::int64_t> radius1 = std::nullopt;
};

struct PolygonRow {
    std::int64_t id = 0;
    std::int64_t orgID = 0;
    ExposureRing ring;
};

class CutTables {
public:
    // A table name that is no plain identifier gets tables without a spatial
    // index (the schema helpers refuse such names); so does spatialIndex false.
    explicit CutTables(std::string table = "cut", bool spatialIndex = true);
    ~CutTables();
    CutTables(const CutTables&) = delete;
    CutTables& operator=(const CutTables&) = delete;

    sqlite3* db() const { return connection_->get(); }
    const std::string& table() const { return table_; }
    tvtest::SqliteTestConnection& connection() { return *connection_; }

    std::int64_t addFragment(const std::string& wkt, const FragmentAttributes& attributes = {});
    // A work-area row of type 'Circle' (or another type) with its centre and radius.
    std::int64_t addOrgRow(std::int64_t orgID, std::int64_t centerX, std::int64_t centerY, std::int64_t radius,
                           const std::string& type = "Circle", std::optional<double> dose = 1.0,
                           std::optional<std::string> extra = std::nullopt);
    std::int64_t addContour(std::int64_t orgID, const std::string& wkt);

    // Every row of the final table and the contour table, geometry in hex.
    std::string snapshot();
    std::vector<PolygonRow> polygonRows();
    std::int64_t count(const std::string& where = "1=1");

    // Statements the connection starts while tracing is on (trigger bodies
    // excluded), in order.
    void startTrace();
    std::vector<std::string> stopTrace();

private:
    tvtest::TempDir folder_;
    std::string table_;
    std::string quoted_;
    std::unique_ptr<tvtest::SqliteTestConnection> connection_;
    std::vector<std::string> traced_;
};

// Doubled area of the Polygon rows per orgID.
std::map<std::int64_t, __int128> area2ByOrg(const std::vector<PolygonRow>& rows);
// The symmetric difference of the two sets of rings, per orgID, is empty.
bool sameRegionsByOrg(const std::vector<PolygonRow>& before, const std::vector<PolygonRow>& after);

}  // namespace exposuretest
