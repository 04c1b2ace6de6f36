// The single-row binding of the fragment inserts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "db/FragmentRows.h"

namespace {

// One connection and one insert statement serve all the cases, so values bound for one row could
// show up in the next. The table has to exist before the insert is prepared.
struct MemoryDb {
    MemoryDb() {
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "CREATE TABLE f (orgID INTEGER, geometry TEXT, type TEXT);", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO f (orgID, geometry, type) VALUES (?, ?, ?);", -1, &insert, nullptr);
    }
    ~MemoryDb() {
        // The statement goes first, since sqlite3_close refuses to close a connection that still
        // has unfinalized statements.
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    std::string lastRow() {
        sqlite3_stmt* s = nullptr;
        // quote() writes a missing value as NULL and text in quotes, so a NULL type cannot be
        // mistaken for the text 'NULL'.
        sqlite3_prepare_v2(db, "SELECT quote(orgID) || '|' || geometry || '|' || quote(type) FROM f "
                               "ORDER BY rowid DESC LIMIT 1;", -1, &s, nullptr);
        std::string row = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
        sqlite3_finalize(s);
        return row;
    }
    int rows() {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM f;", -1, &s, nullptr);
        sqlite3_step(s);
        const int n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return n;
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
};

TEST(FragmentRows, FragmentInsertBindsOrgIdStrictly) {
    struct Case {
        const char* orgID;
        bool inserted;
        const char* row;
    };
    // Empty text and exactly "NULL" bind NULL. Otherwise the whole text must be a 64-bit integer:
    // a leading space or sign passes, trailing characters do not, and 9223372036854775808 is
    // refused for being one past the maximum.
    const Case cases[] = {
        {"NULL", true, "NULL|G|'Polygon'"},
        {"", true, "NULL|G|'Polygon'"},
        {"12", true, "12|G|'Polygon'"},
        {" -7", true, "-7|G|'Polygon'"},
        {"+9223372036854775807", true, "9223372036854775807|G|'Polygon'"},
        {"null", false, nullptr},
        {"12x", false, nullptr},
        {"12 ", false, nullptr},
        {"1.5", false, nullptr},
        {"9223372036854775808", false, nullptr},
        {" ", false, nullptr},
    };
    MemoryDb db;
    for (const Case& c : cases) {
        // Counting before and after shows that a refused orgID adds no row, beyond the call
        // returning false.
        const int before = db.rows();
        EXPECT_EQ(runFragmentInsert(db.insert, "G", c.orgID, std::string("Polygon")), c.inserted) << c.orgID;
        EXPECT_EQ(db.rows(), before + (c.inserted ? 1 : 0)) << c.orgID;
        if (c.inserted) {
            EXPECT_EQ(db.lastRow(), c.row) << c.orgID;
        }
    }
    // Without a type the third parameter stays NULL, even after a typed row.
    EXPECT_TRUE(runFragmentInsert(db.insert, "H", "3"));
    EXPECT_EQ(db.lastRow(), "3|H|NULL");
}

}  // namespace
