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
#include <vector>

#include "PieceGeometry.h"
#include "StoreFiles.h"
#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/GeometryText.h"
#include "db/TvDBLib.h"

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
                                  "INSERT INTO subfieldshapes_cut (orgID,geometry) VALUES (?,GeomFromText(?,3857));"));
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
// row has gone into a table, through a trigger, so a pass meets the raised
// flag at its next test. The flag is the thread's for the object's life.
class CancelAfterInserts {
public:
    CancelAfterInserts(sqlite3* db, const std::string& table, int n)
        : flag_(std::make_shared<std::atomic<bool>>(false)), previous_(setThreadCancelFlag(flag_)) {
        const auto raise = [](sqlite3_context* context, int, sqlite3_value**) {
            static_cast<std::atomic<bool>*>(sqlite3_user_data(context))->store(true);
            sqlite3_result_null(context);
        };
        EXPECT_EQ(sqlite3_create_function(db, "raise_cancel", 0, SQLITE_UTF8, flag_.get(), raise, nullptr, nullptr),
                  SQLITE_OK);
        exec(db, "CREATE TEMP TRIGGER cancel_after AFTER INSERT ON " + table + " WHEN (SELECT count(*) FROM " + table +
                     ") >= " + std::to_string(n) + " BEGIN SELECT raise_cancel(); END;");
    }
    ~CancelAfterInserts() { restoreThreadCancelFlag(previous_); }
    CancelAfterInserts(const CancelAfterInserts&) = delete;
    CancelAfterInserts& operator=(const CancelAfterInserts&) = delete;

private:
    SharedCancelFlag flag_;
    SharedCancelFlag previous_;
};
