#pragma once

// A table store set up for the cutting passes of one cut named "cut": a
// 1000 x 1000 pm sub-field grid at the origin, and helpers that describe the
// rows of a scratch table geometrically (kind, rings, doubled area, box), so
// that expectations do not depend on where the clipper starts a ring.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CutFragmentGeometry.h"
#include "StoreFiles.h"
#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentRows.h"
#include "db/TvDBLib.h"
#include "geoformat/GeometryText.h"

struct CuttingStore {
    CuttingStore() {
        store.cutParameters.MainFieldStartX = 0;
        store.cutParameters.MainFieldStartY = 0;
        store.cutParameters.SubFieldWidth = 1000;
        store.cutParameters.SubFieldHeight = 1000;
        store.cutParameters.MainFieldWidth = 10000;
        store.cutParameters.MainFieldHeight = 10000;
    }

    // subfieldshapes_cut and its insert in the store's slot, as step 8 has
    // them while it runs.
    void prepareSubFieldInsert() {
        ASSERT_EQ(store.createSubFieldShapesTable(t), 0);
        slot = std::make_unique<StatementSlotGuard>(store.subFieldInsertStatement);
        ASSERT_TRUE(slot->prepare(store.connection,
                                  std::string("INSERT INTO subfieldshapes_cut (orgID,geometry) VALUES (?1,") + kFragmentGeometrySql + ");"));
    }

    // org_cut with the columns of the work-area pass, one row per
    // (type, geometry text), ids from 1.
    void writeOrg(const std::vector<std::pair<std::string, std::string>>& rows) {
        exec(store.connection,
             "CREATE TABLE org_cut (id INTEGER PRIMARY KEY AUTOINCREMENT,orgID INTEGER,type TEXT,dose REAL,"
             "centerX INTEGER,centerY INTEGER,radius1 INTEGER,radius2 INTEGER,angle1 REAL,angle2 REAL,extra TEXT,"
             "geometry BLOB);");
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(store.connection,
                                     "INSERT INTO org_cut (orgID, type, dose, geometry) VALUES "
                                     "(?, ?, 1.0, GeomFromText(?, 3857));",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        std::int64_t orgID = 1000;
        for (const auto& [type, geometry] : rows) {
            sqlite3_bind_int64(statement, 1, ++orgID);
            sqlite3_bind_text(statement, 2, type.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 3, geometry.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << geometry;
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
    }

    // Steps 3, 6's column and 7 in order.
    void buildMainFieldTable() {
        ASSERT_EQ(store.CreateTableIndependent(t), 0);
        ASSERT_EQ(store.addSmallCircleColumn(t), 0);
        ASSERT_EQ(store.CreateTableMainFieldShapes(t), 0);
    }

    // "<orgID> <description>" of every row of a table with orgID and
    // geometry, in id order.
    std::vector<std::string> describe(const std::string& table) {
        std::vector<std::string> lines;
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "SELECT ifnull(orgID, 'NULL'), ST_AsText(geometry) FROM " + table + " ORDER BY id;";
        if (sqlite3_prepare_v2(store.connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(store.connection);
            return lines;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto text = [&](int column) {
                const unsigned char* value = sqlite3_column_text(statement, column);
                return value == nullptr ? std::string("<no geometry>") : std::string(reinterpret_cast<const char*>(value));
            };
            lines.push_back(text(0) + " " + describeGeometry(text(1)));
        }
        sqlite3_finalize(statement);
        return lines;
    }

    // Polygons as "POLYGON rings=<n> area2=<doubled even-odd area>
    // box=<minX>,<minY>,<maxX>,<maxY>"; everything else as its text.
    static std::string describeGeometry(const std::string& text) {
        if (wktGeometryType(text) != WktGeometryKind::Polygon) return text;
        const Paths64 rings = polygonPathsFromWkt(text);
        if (rings.empty() || rings.front().empty()) return "unreadable " + text;
        Point64 low = rings.front().front();
        Point64 high = low;
        for (const Path64& ring : rings) {
            for (const Point64& p : ring) {
                low = {std::min(low.x, p.x), std::min(low.y, p.y)};
                high = {std::max(high.x, p.x), std::max(high.y, p.y)};
            }
        }
        const __int128 area = piecegeometry::doubledEvenOddArea(rings);
        return "POLYGON rings=" + std::to_string(rings.size()) + " area2=" + std::to_string(static_cast<long long>(area)) +
               " box=" + std::to_string(low.x) + "," + std::to_string(low.y) + "," + std::to_string(high.x) + "," +
               std::to_string(high.y);
    }

    StoreFile file;
    TvDBLib store{"chip", "chip_Layer_1", file.options()};
    std::string t = "cut";
    std::unique_ptr<StatementSlotGuard> slot;
};

// Raises the calling thread's cancel flag from inside SQLite once the n-th
// row has gone into a table (made before or during the pass), so a pass
// meets the raised flag at its next test. The flag is the thread's, and the
// connection's update hook is taken, for the object's life.
class CancelAfterInserts {
public:
    CancelAfterInserts(sqlite3* db, std::string table, int n)
        : db_(db), table_(std::move(table)), left_(n), flag_(std::make_shared<std::atomic<bool>>(false)),
          previous_(setThreadCancelFlag(flag_)) {
        sqlite3_update_hook(
            db,
            [](void* self, int operation, const char*, const char* table, sqlite3_int64) {
                auto* watch = static_cast<CancelAfterInserts*>(self);
                if (operation == SQLITE_INSERT && watch->table_ == table && --watch->left_ == 0) watch->flag_->store(true);
            },
            this);
    }
    ~CancelAfterInserts() {
        sqlite3_update_hook(db_, nullptr, nullptr);
        restoreThreadCancelFlag(previous_);
    }
    CancelAfterInserts(const CancelAfterInserts&) = delete;
    CancelAfterInserts& operator=(const CancelAfterInserts&) = delete;

private:
    sqlite3* db_;
    std::string table_;
    int left_;
    SharedCancelFlag flag_;
    SharedCancelFlag previous_;
};
