// The SQL building blocks under the geometry store: column probes (and their refusal
// of names that would change the SQL), the choice of bounding-box and
// geometry expressions, the type texts and the baseline metric.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "GeometryStoreFixtures.h"
#include "display/GeometryStoreSql.h"
#include "display/SqliteGeometryStore.h"
#include "tests/db/BaselineLines.h"

using namespace geometry_store;
using storetest::StatementTrace;
using storetest::StoreDatabase;

namespace {

// The two probes have to agree: hasColumn is true exactly where columnDeclaredType gives a
// non-empty text. A column declared without a type (a) and a name in another letter case (B for b)
// therefore both count as missing, although SQLite itself would accept B for b.
TEST(GeometryStoreSql, ColumnProbesMatchNamesExactlyAndSkipTypelessColumns) {
    StoreDatabase store;
    store.exec("CREATE TABLE u (a, b TEXT, geometry VARCHAR(64));");
    struct Case {
        const char* column;
        const char* type;
    } cases[] = {{"b", "TEXT"}, {"B", ""}, {"a", ""}, {"geometry", "VARCHAR(64)"}, {"missing", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(columnDeclaredType(store.db(), "u", c.column), c.type) << c.column;
        // An empty type text stands both for "no such column" and for "column without type". The
        // comparison goes through std::string because two const char* would be compared by
        // address.
        EXPECT_EQ(hasColumn(store.db(), "u", c.column), std::string(c.type) != "") << c.column;
    }
    // A missing table gives the same empty text as a missing column, so a caller cannot tell the
    // two apart from this answer.
    EXPECT_EQ(columnDeclaredType(store.db(), "nope", "b"), "");
    // Not asked of a missing type: a column named like a bbox column but
    // declared without type does not count, so the table has no bbox columns.
    store.exec("CREATE TABLE v (minx DOUBLE, miny DOUBLE, maxx DOUBLE, maxy);");
    EXPECT_FALSE(hasBboxColumns(store.db(), "v"));
    // w differs from v only in the type of maxy, so that one declaration decides between the two
    // answers.
    store.exec("CREATE TABLE w (minx DOUBLE, miny DOUBLE, maxx DOUBLE, maxy DOUBLE);");
    EXPECT_TRUE(hasBboxColumns(store.db(), "w"));
}

// A refused name has to be answered before a statement reaches SQLite. The trace checks that no
// SQL ran, and the table info taken before and after checks that t kept its columns.
TEST(GeometryStoreSql, NamesThatAreNotIdentifiersAreAnsweredAsMissingWithoutSql) {
    StoreDatabase store;
    // t exists with rows, so the answer "missing" for pairs such as t with "min x" comes from the
    // name and not from an absent table.
    store.addSquares("t", 2);
    // Read before the trace starts, so that statements run for this snapshot are not counted
    // against the probes.
    const std::string before = store.tableInfo("t");
    struct Case {
        const char* table;
        const char* column;
    } cases[] = {{"t); DROP TABLE t; --", "id"},
                 {"t", "x DOUBLE; DROP TABLE t; --"},
                 {"", "id"},
                 {"t", ""},
                 {"\"t\"", "id"},
                 {"t", "min x"}};
    // Listens on the connection the probes are given. It has to start after the setup, whose
    // CREATE and INSERT would otherwise show up in the list.
    StatementTrace trace(store.db());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " / " + c.column);
        EXPECT_EQ(columnDeclaredType(store.db(), c.table, c.column), "");
        EXPECT_FALSE(hasColumn(store.db(), c.table, c.column));
        // The adding function is held to the same rule as the probes: it reports false and runs no
        // ALTER TABLE for a name it does not accept.
        EXPECT_FALSE(addDoubleColumnIfMissing(store.db(), c.table, c.column));
    }
    for (const char* table : {"t); DROP TABLE t; --", "", "t t"}) {
        EXPECT_FALSE(hasBboxColumns(store.db(), table)) << table;
        EXPECT_FALSE(geometryEnvelopeUsable(store.db(), table)) << table;
        EXPECT_FALSE(addBboxColumns(store.db(), table)) << table;
    }
    // The text after << is evaluated only when the expectation fails, that is when the list has an
    // entry, so front() is not called on an empty list.
    EXPECT_TRUE(trace.statements().empty()) << trace.statements().front();
    EXPECT_EQ(store.tableInfo("t"), before);
}

// Text columns are read as they are, whatever the letter case of the declared type (varchar(64),
// Clob). The SpatiaLite column goes through AsBinary and is marked binary. A table without a
// geometry column and a table that does not exist both give an empty expression.
TEST(GeometryStoreSql, GeometryColumnIsReadAsTextAsWkbOrNotAtAll) {
    StoreDatabase store;
    store.exec("CREATE TABLE wkt (id INTEGER PRIMARY KEY, geometry varchar(64));");
    store.exec("CREATE TABLE clob (id INTEGER PRIMARY KEY, geometry Clob);");
    store.exec("CREATE TABLE spatial (id INTEGER PRIMARY KEY);");
    // AddGeometryColumn adds the column to an existing table, so spatial has to be created first
    // and without a geometry column of its own.
    ASSERT_TRUE(store.connection().spatialiteCall(
        "SELECT AddGeometryColumn('spatial', 'geometry', 3857, 'POLYGON', 'XY');"));
    store.exec("CREATE TABLE bare (id INTEGER PRIMARY KEY, dose REAL);");
    struct Case {
        const char* table;
        const char* expression;
        bool binary;
    } cases[] = {{"wkt", "geometry", false},
                 {"clob", "geometry", false},
                 {"spatial", "AsBinary(geometry)", true},
                 {"bare", "", false},
                 {"missing", "", false}};
    for (const Case& c : cases) {
        const GeometryColumnRead read = resolveGeometryColumn(store.db(), c.table);
        EXPECT_EQ(read.expression, c.expression) << c.table;
        EXPECT_EQ(read.isBinary, c.binary) << c.table;
    }
    EXPECT_EQ(columnDeclaredType(store.db(), "spatial", "geometry"), "POLYGON");
}

// The stored blob, decoded here or handed to AsBinary, gives each row the
// parts the WKB read gives it: the forms the decoder takes and those it
// leaves to SpatiaLite (other classes, Z, compressed, not a geometry).
TEST(GeometryStoreSql, StoredBlobReadGivesThePartsOfTheWkbRead) {
    StoreDatabase store;
    // The INSERTs below give their values by position and rely on this column order. BLOB affinity
    // converts nothing, so the text value among the cases stays text instead of becoming a
    // geometry.
    store.exec("CREATE TABLE g (id INTEGER PRIMARY KEY, dose REAL, extra TEXT, orgID INTEGER, groupID INTEGER, "
               "minx DOUBLE, miny DOUBLE, maxx DOUBLE, maxy DOUBLE, geometry BLOB, type TEXT);");
    struct Case {
        const char* value;  // SQL of the stored value
        std::size_t parts;  // parts both reads give
    } cases[] = {
        {"GeomFromText('POLYGON((0 0, 100 0, 100 50, 0 50, 0 0))', 3857)", 1},
        {"GeomFromText('POLYGON((0 0, 90 0, 90 90, 0 90, 0 0), (10 10, 10 20, 20 20, 10 10))', 3857)", 1},
        {"GeomFromText('MULTIPOLYGON(((0 0, 5 0, 5 5, 0 0)), ((-9 -9, -7 -9, -7 -7, -9 -9)))', 3857)", 2},
        {"GeomFromText('POINT(-3 4)', 3857)", 1},
        {"GeomFromText('LINESTRING(0 0, 10 10, 20 0)', 3857)", 1},
        {"GeomFromText('POLYGON((0 0, 0.5 0, 1 1, 0 0))', 3857)", 0},
        {"GeomFromText('GEOMETRYCOLLECTION(POLYGON((0 0, 4 0, 4 4, 0 0)))', 3857)", 0},
        {"GeomFromText('MULTILINESTRING((0 0, 1 1), (2 2, 3 3))', 3857)", 0},
        {"CastToXYZ(GeomFromText('POLYGON((0 0, 7 0, 7 7, 0 0))', 3857))", 0},
        {"CompressGeometry(GeomFromText('POLYGON((0 0, 8 0, 8 8, 0 0))', 3857))", 1},
        {"x'0001FE'", 0},
        {"'POLYGON((0 0, 1 0, 1 1, 0 0))'", 0},
        {"NULL", 0},
    };
    // Entry i holds the parts of cases[i] when read alone, as the reference for the joint read at
    // the end.
    std::vector<std::vector<DisplayGeometryPart>> alone;
    for (const Case& c : cases) {
        store.exec("DELETE FROM g;");
        // Only the geometry value changes from case to case. The box columns stay 0 and the type
        // text stays 'Polygon' even for points and lines, so a difference in parts can come only
        // from the stored value.
        store.exec(std::string("INSERT INTO g VALUES (1, 1.0, '', 0, 0, 0, 0, 0, 0, ") + c.value + ", 'Polygon');");
        const GeometryColumnRead wkb{"AsBinary(geometry)", true};
        // The WKB read is the reference. The stored read is derived from it: the expression
        // becomes the bare column, and its storedBlob flag tells readSummaryRow that the column
        // holds SpatiaLite's blob and not WKB.
        const GeometryColumnRead stored = storedGeometryRead(wkb);
        EXPECT_EQ(stored.expression, "geometry");
        std::vector<DisplayGeometryPart> parts[2];
        const GeometryColumnRead* reads[2] = {&wkb, &stored};
        for (int i = 0; i < 2; ++i) {
            const BboxExpressions columns;
            SqliteStatement statement(store.db(),
                                      "SELECT " + buildSummaryColumnList(columns, *reads[i], true) + " FROM g;");
            ASSERT_TRUE(statement.ok());
            ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
            ShapeSummary summary;
            // Reads the row the statement stands on, so the step above must have returned
            // SQLITE_ROW. The flags have to match those the column list was built with, or the
            // values would be taken from the wrong positions.
            readSummaryRow(statement.get(), summary, true, true, reads[i]->storedBlob);
            parts[i] = summary.parts;
        }
        EXPECT_EQ(parts[1], parts[0]) << c.value;
        // Equality alone would also hold if both reads came back empty. The count rules that out:
        // a polygon with a hole is one part, a multipolygon of two polygons gives two.
        EXPECT_EQ(parts[1].size(), c.parts) << c.value;
        alone.push_back(parts[1]);
    }
    // All of them in one read, whose one AsBinary statement serves every row
    // the decoder leaves to SpatiaLite: each row as it was read alone.
    store.exec("DELETE FROM g;");
    // Ids run from 1 in case order, so ORDER BY id makes rows[i] the row of cases[i].
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        store.exec("INSERT INTO g VALUES (" + std::to_string(i + 1) + ", 1.0, '', 0, 0, 0, 0, 0, 0, " + cases[i].value +
                   ", 'Polygon');");
    }
    const GeometryColumnRead stored = storedGeometryRead({"AsBinary(geometry)", true});
    SqliteStatement statement(store.db(),
                              "SELECT " + buildSummaryColumnList(BboxExpressions{}, stored, true) + " FROM g ORDER BY id;");
    ASSERT_TRUE(statement.ok());
    std::vector<ShapeSummary> rows;
    // The status has to be Ok although some rows hold no readable geometry: such a row comes back
    // with no parts and does not end the read.
    ASSERT_EQ(readSummaries(statement.get(), rows, true, true, true).status, GeometryStoreStatus::Ok);
    ASSERT_EQ(rows.size(), alone.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].parts, alone[i]) << cases[i].value;
}

// t starts with a geometry column only and is resolved to the envelope functions; once the bbox
// columns are added, the same table is resolved to them. plain has neither source.
TEST(GeometryStoreSql, BoundingBoxesComeFromColumnsThenEnvelopesThenNothingThatPrepares) {
    StoreDatabase store;
    store.addSquares("t", 1);
    store.exec("CREATE TABLE plain (id INTEGER PRIMARY KEY, dose REAL);");
    const BboxExpressions envelope = resolveBboxExpressions(store.db(), "t");
    EXPECT_FALSE(envelope.usesBboxColumns);
    EXPECT_EQ(envelope.minX, "MbrMinX(geometry)");
    EXPECT_EQ(envelope.maxY, "MbrMaxY(geometry)");
    // Two boxes meet when each starts no later than the other ends, so the values to bind are the
    // window's maxX, minX, maxY and minY, in that order. A box from 0 to 10 meets a window from 5
    // to 20 because 0 <= 20 and 10 >= 5.
    EXPECT_EQ(buildBoundWhereClause(envelope),
              " WHERE MbrMinX(geometry) <= ? AND MbrMaxX(geometry) >= ? AND "
              "MbrMinY(geometry) <= ? AND MbrMaxY(geometry) >= ?");

    // plain has no column minx, so a statement built from these expressions fails to prepare
    // instead of returning boxes nobody computed.
    const BboxExpressions none = resolveBboxExpressions(store.db(), "plain");
    EXPECT_TRUE(none.usesBboxColumns);
    EXPECT_EQ(none.minX, "minx");

    ASSERT_TRUE(addBboxColumns(store.db(), "t"));
    const BboxExpressions columns = resolveBboxExpressions(store.db(), "t");
    EXPECT_TRUE(columns.usesBboxColumns);
    // With a geometry expression the type is column 10, counted from 0.
    EXPECT_EQ(buildSummaryColumnList(columns, {"AsBinary(geometry)", true}, true),
              "id, dose, extra, orgID, groupID, minx, miny, maxx, maxy, AsBinary(geometry), type");
    // An empty geometry expression drops its column, so the type moves to column 9. With the last
    // argument false it is the constant 'Polygon', which also serves tables without a type column.
    EXPECT_EQ(buildSummaryColumnList(columns, {}, false),
              "id, dose, extra, orgID, groupID, minx, miny, maxx, maxy, 'Polygon' AS type");
    // The weights keep the four bounds apart: minx 10, miny 0, maxx 15 and maxy 5 give 10 + 0 +
    // 1500 + 5000 = 6510. With maxx and maxy swapped the sum would be 15510. It also shows that
    // addBboxColumns filled the columns it added.
    EXPECT_EQ(store.integer("SELECT minx + 10 * miny + 100 * maxx + 1000 * maxy FROM t;"), 10 + 0 + 1500 + 5000);
}

// Only whitespace at the ends is dropped, including tabs and line ends. A space inside the text
// stays, so "Ring Arc" is invalid while "RingArc" is a type. "line" and "LineString" are further
// names of PolygonLine.
TEST(GeometryStoreSql, TypeTextsAreTrimmedAndMatchedWithoutLetterCase) {
    struct Case {
        const char* text;
        ShapeType type;
    } cases[] = {{"Point", ShapeType::Point},     {" polygonline ", ShapeType::PolygonLine},
                 {"line", ShapeType::PolygonLine}, {"LineString\r\n", ShapeType::PolygonLine},
                 {"\tPolygon", ShapeType::Polygon}, {"circle", ShapeType::Circle},
                 {"Ellipse", ShapeType::Ellipse}, {"RING", ShapeType::Ring},
                 {"RingArc", ShapeType::RingArc}, {"Sector", ShapeType::Sector},
                 {"Arc", ShapeType::Invalid},     {"Ring Arc", ShapeType::Invalid},
                 {"", ShapeType::Invalid}};
    for (const Case& c : cases) EXPECT_EQ(shapeTypeFromText(c.text), c.type) << '"' << c.text << '"';
}

TEST(GeometryStoreSql, RepeatedIdsAreQueriedOnceInOrderOfFirstAppearance) {
    // The second 5 and the second 3 are dropped and the rest is not sorted, which gives 5, 3, 1.
    EXPECT_EQ(uniqueRowIds({5, 3, 5, 1, 3}), (std::vector<std::int64_t>{5, 3, 1}));
    EXPECT_EQ(uniqueRowIds({}), std::vector<std::int64_t>{});
}

// Runs in a child process that the test below starts with the baseline log variables set, so the
// profiler is on here without affecting other tests.
TV_CHILD_TEST(StorageMetricsWithProfilerOn) {
    testing::internal::CaptureStdout();
    // The last two arguments are start and end in nanoseconds: 3,700,000 - 1,000,000 = 2,700,000
    // ns, which is cut down to 2 ms and not rounded to 3.
    recordStorageMetricAt(true, "storage.query.test_five", "t", 5, 1'000'000, 3'700'000);
    // A negative count is recorded as 0. The time is one nanosecond short of a millisecond and is
    // recorded as 0 ms.
    recordStorageMetricAt(true, "storage.query.test_negative", "t", -4, 0, 999'999);
    // The first argument alone decides here: with false there is no record even though the
    // profiler of this process is on.
    recordStorageMetricAt(false, "storage.query.test_off", "t", 1, 0, 0);
    // A real operation records its stage with the rows it counted.
    StoreDatabase store;
    store.addSquares("t", 3);
    SqliteGeometryStore geometry(store.db(), "t", true, true);
    GeometryStoreBound bound;
    ASSERT_EQ(geometry.databaseBound(bound).status, GeometryStoreStatus::Ok);
    std::vector<std::int64_t> ids;
    // The window meets two of the three squares, so the count recorded for this stage differs from
    // the table's row count and the two cannot be mistaken for each other.
    ASSERT_EQ(geometry.rowidsInBound({0, 0, 25, 5}, ids).count, 2);
    const std::string output = testing::internal::GetCapturedStdout();

    const auto five = baselineLines(output, "storage.query.test_five");
    ASSERT_EQ(five.size(), 1u) << output;
    // The space after the 2 is part of the match; without it a value such as 20 would pass too.
    EXPECT_NE(five[0].find("elapsed_ms=2 "), std::string::npos) << five[0];
    EXPECT_NE(five[0].find(" scope=\"sqlite\" item=\"t\" count=5"), std::string::npos) << five[0];
    const auto negative = baselineLines(output, "storage.query.test_negative");
    ASSERT_EQ(negative.size(), 1u);
    EXPECT_NE(negative[0].find("elapsed_ms=0 "), std::string::npos) << negative[0];
    EXPECT_NE(negative[0].find(" count=0"), std::string::npos) << negative[0];
    EXPECT_TRUE(baselineLines(output, "storage.query.test_off").empty());
    const auto bounds = baselineLines(output, "storage.query.database_bound");
    ASSERT_EQ(bounds.size(), 1u);
    EXPECT_NE(bounds[0].find(" item=\"t\" count=3"), std::string::npos) << bounds[0];
    const auto rowids = baselineLines(output, "storage.query.rowids_bound");
    ASSERT_EQ(rowids.size(), 1u);
    EXPECT_NE(rowids[0].find(" count=2"), std::string::npos) << rowids[0];
}

// The switch is tested in two processes: the child has the log variables, while the second half
// relies on the profiler being off in this one.
TEST(GeometryStoreSql, StorageMetricsAreRecordedOnlyWhileTheProfilerIsOn) {
    tvtest::TempDir dir;
    // The log file goes into the temporary directory, which has to live until the child has ended.
    // The child checks its records itself, so only its result matters here.
    tvtest::expectChildPassed(tvtest::runChild(
        "StorageMetricsWithProfilerOn",
        {{"TARVELO_BASELINE_LOG", "1"}, {"TARVELO_BASELINE_LOG_FILE", (dir / "baseline.log").string()}}));
    // Without the profiler the operations write no record.
    testing::internal::CaptureStdout();
    StoreDatabase store;
    store.addSquares("t", 1);
    SqliteGeometryStore geometry(store.db(), "t", true, true);
    GeometryStoreBound bound;
    EXPECT_EQ(geometry.databaseBound(bound).status, GeometryStoreStatus::Ok);
    // The prefix covers each storage stage, so a record under another storage name than the bound
    // query's would fail this too.
    EXPECT_TRUE(baselineStages(testing::internal::GetCapturedStdout(), "storage.").empty());
}

}  // namespace
