// The containment and difference queries of the cutting passes on a store's
// real SpatiaLite connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "StoreFiles.h"
#include "db/CuttingThreadContext.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"

namespace {

using Texts = std::vector<std::string>;

const std::string kTriangle = "POLYGON((10 10, 20 10, 20 20, 10 10))";

// Refuses every use of one SQL function, so statements naming it do not
// prepare.
void refuseFunction(sqlite3* db, const char* name) {
    // SQLite asks the authorizer while a statement is being prepared, and SQLITE_DENY makes that
    // preparation fail. Only the pointer to the name is kept, so the string has to outlive the
    // authorizer; the callers here pass literals.
    sqlite3_set_authorizer(
        db,
        [](void* refused, int action, const char*, const char* function, const char*, const char*) {
            // For SQLITE_FUNCTION this argument is the function's name; for other actions it means
            // something else, so the action is tested first. The comparison ignores case, as SQL
            // function names do.
            return action == SQLITE_FUNCTION && sqlite3_stricmp(function, static_cast<const char*>(refused)) == 0
                       ? SQLITE_DENY
                       : SQLITE_OK;
        },
        const_cast<char*>(name));
}

// Replaces ST_Contains on the connection with one that answers NULL.
void containsAnswersNull(sqlite3* db) {
    // Registering the same name with the same number of arguments takes the place of SpatiaLite's
    // function, on this connection only.
    ASSERT_EQ(sqlite3_create_function(
                  db, "ST_Contains", 2, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }, nullptr,
                  nullptr),
              SQLITE_OK);
}

TEST(CheckContains, AnswersAndFailures) {
    struct Case {
        const char* name;
        ShapeBox box;
        std::string text;
        int code;
        bool contained;
    };
    const Case cases[] = {
        {"inside", {0, 0, 100, 100}, kTriangle, 0, true},
        {"reaching beyond the box", {0, 0, 100, 100}, "POLYGON((10 10, 120 10, 20 20, 10 10))", 0, false},
        {"box edges used as given", {10, 10, 20, 20}, kTriangle, 0, true},
        {"negative box", {-100, -100, -5, -5}, "POINT(-50 -50)", 0, true},
        {"disjoint", {0, 0, 5, 5}, kTriangle, 0, false},
        // SpatiaLite answers -1 for a text it cannot read as a geometry.
        {"unreadable text counts as contained", {0, 0, 100, 100}, "POLYGON((0 0, 1 0))", 0, true},
        {"a quote is only text", {0, 0, 100, 100}, kTriangle + "'); DROP TABLE chip_Layer_1; --", 0, true},
        // Beyond 2^31 pm a coordinate read as a 32-bit integer would wrap
        // (2603902000 to -1691065296): the box must arrive whole.
        {"a 20 mm chip's box", {-10'000'000'000, -10'000'000'000, 10'000'000'000, 10'000'000'000},
         "POLYGON((-9900000000 -9900000000, 9900000000 -9900000000, 9900000000 9900000000, -9900000000 -9900000000))",
         0, true},
        {"a box past 2^31 pm", {0, 0, 2'603'902'000, 10}, "POLYGON((2600000000 1, 2603000000 1, 2603000000 9, 2600000000 1))",
         0, true},
        {"a shape just past a box's far edge", {0, 0, 10'000'000'000, 10},
         "POLYGON((9999999000 1, 10000000001 1, 10000000001 9, 9999999000 1))", 0, false},
        {"a box below -2^31 pm", {-10'000'000'000, -10'000'000'000, -9'000'000'000, -9'000'000'000},
         "POINT(-9500000000 -9500000000)", 0, true},
    };
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both starting values show that the flag is written either way: a contained shape turns
        // false into true, one that is not contained turns true into false.
        for (const bool before : {false, true}) {
            bool contained = before;
            EXPECT_EQ(store.CheckContains(c.box, c.text, contained), c.code);
            EXPECT_EQ(contained, c.contained);
        }
    }
    EXPECT_EQ(one(store.connection, "SELECT count(*) FROM chip_Layer_1;"), "0") << "the table is still there";
}

TEST(CheckContains, AFailedQueryIsLoggedAndLeavesTheFlag) {
    struct Case {
        const char* name;
        void (*inject)(sqlite3*);
        int code;
    };
    const Case cases[] = {
        {"statement refused", [](sqlite3* db) { refuseFunction(db, "BuildMbr"); }, 12},
        {"NULL answer", &containsAnswersNull, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own store, since the replaced ST_Contains stays on its connection.
        // The fault goes in only after the store is open, so the opening itself is not disturbed.
        StoreFile file;
        TvDBLib store("chip", "chip_Layer_1", file.options());
        c.inject(store.connection);
        bool contained = true;
        testing::internal::CaptureStdout();
        EXPECT_EQ(store.CheckContains({0, 0, 100, 100}, kTriangle, contained), c.code);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(contained);
        // The newline closes the pattern, so the code is matched whole: 12 cannot pass for the
        // start of 120.
        const std::string line = "] CheckContains:querySqlOneResult:failed:err:" + std::to_string(c.code) + "\n";
        EXPECT_NE(log.find("[ERROR] ["), std::string::npos) << log;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // Lifts the refusal before the store is destroyed at the end of the loop body; where no
        // authorizer was set this changes nothing.
        sqlite3_set_authorizer(store.connection, nullptr, nullptr);
    }
}

TEST(GeometryDifference, AppendsTheDifferenceOrNothing) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    const std::string square = "POLYGON((0 0, 30 0, 30 10, 0 10, 0 0))";
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        const char* kind;  // of the one text appended; nullptr: nothing appended
        double area;
    };
    // The first b covers x from 20 on and leaves 20 by 10, area 200. The second cuts x 10 to 20
    // out of the middle and leaves two pieces of 10 by 10, again 200, which come back as one
    // MULTIPOLYGON text.
    const Case cases[] = {
        {"one part left", square, "POLYGON((20 0, 40 0, 40 10, 20 10, 20 0))", "POLYGON", 200},
        {"two parts left", square, "POLYGON((10 -5, 20 -5, 20 15, 10 15, 10 -5))", "MULTIPOLYGON", 200},
        {"unreadable text: NULL answer", square, "POLYGON((0 0, 1 0))", nullptr, 0},
        {"a quote in the text", square + "'", square, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Texts out{"kept"};
        testing::internal::CaptureStdout();
        // A NULL answer also returns TvErrSuccess, so the size of out is what tells whether a
        // difference was appended.
        EXPECT_EQ(store.geometryDifference(c.a, c.b, out), TvErrSuccess);
        // Ends the capture and drops the text; gtest allows one stdout capture at a time, so the
        // next case could not start its own otherwise.
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(out.size(), c.kind != nullptr ? 2u : 1u);
        EXPECT_EQ(out.front(), "kept");
        if (c.kind == nullptr) continue;
        // Read back by SpatiaLite instead of compared as text, since the corner where a ring
        // starts and its direction do not matter.
        EXPECT_EQ(one(store.connection, "SELECT GeometryType(GeomFromText('" + out[1] + "'));"), c.kind);
        EXPECT_DOUBLE_EQ(std::stod(one(store.connection, "SELECT ST_Area(GeomFromText('" + out[1] + "'));")), c.area);
    }

    const SharedCancelFlag previous = setThreadCancelFlag(std::make_shared<std::atomic<bool>>(true));
    Texts out;
    // The square lies inside the box, so a query that ran would set the flag; its staying false
    // shows the cancelled call left it alone.
    bool contained = false;
    EXPECT_EQ(store.geometryDifference(square, square, out), TvErrCancelled);
    EXPECT_EQ(store.CheckContains({0, 0, 100, 100}, square, contained), TvErrCancelled);
    // With the raised flag still set, the last call could end as cancelled and never reach the
    // refused statement.
    restoreThreadCancelFlag(previous);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(contained);

    refuseFunction(store.connection, "ST_Difference");
    EXPECT_EQ(store.geometryDifference(square, square, out), TvErrPrepare);
    sqlite3_set_authorizer(store.connection, nullptr, nullptr);
}

}  // namespace
