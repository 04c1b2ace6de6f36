// The connection wrapper, the backup copy, the shape-table schema and the
// text queries, on real SpatiaLite files read back through an independent
// connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "db/CuttingThreadContext.h"
#include "db/TvDBUtils.h"
#include "StepFaults.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

const std::vector<std::string> kShapeColumns = {"id",      "type",   "dose",  "centerX", "centerY",
                                                "radius1", "radius2", "angle1", "angle2", "orgID",
                                                "groupID", "extra",  "geometry"};

std::vector<std::string> columnNames(SqliteTestConnection& db, const std::string& table) {
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(), ("PRAGMA table_info(" + table + ");").c_str(), -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Field 1 of a table_info row is the column's name. The text belongs to SQLite and is
        // valid only until the next step, so it is copied into a string here.
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    return names;
}

TEST(ScopedSpatialiteDb, OpensWithSpatialiteAndClosesBoth) {
    tvtest::TempDir dir;
    ScopedSpatialiteDb db;
    ASSERT_TRUE(db.open((dir / "a.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    EXPECT_NE(db.cache, nullptr);
    std::string text;
    // The SQL uses SpatiaLite functions, so a plain SQLite connection would fail here with an
    // error code.
    EXPECT_EQ(querySqlOneResult(db.handle, "SELECT ST_AsText(GeomFromText('POINT(1 2)'));", text), 0);
    EXPECT_EQ(text, "POINT(1 2)");
    EXPECT_EQ(db.close(), SQLITE_OK);
    EXPECT_EQ(db.handle, nullptr);
    EXPECT_EQ(db.cache, nullptr);

    // Read-only open does not create a missing file.
    EXPECT_FALSE(db.open((dir / "missing.db").string(), SQLITE_OPEN_READONLY));
    // sqlite3_open_v2 usually hands out a handle even when it fails; the wrapper must not keep
    // that handle, or it would look open.
    EXPECT_EQ(db.handle, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(ScopedSpatialiteDb, ReopenKeepsAConnectionThatCannotClose) {
    ScopedSpatialiteDb db;
    ASSERT_TRUE(db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    sqlite3* old = db.handle;
    void* oldCache = db.cache;
    sqlite3_stmt* pending = nullptr;
    // A statement that is not finalized makes sqlite3_close refuse with SQLITE_BUSY, which is how
    // the test gets a connection that cannot close.
    ASSERT_EQ(sqlite3_prepare_v2(db.handle, "SELECT 1;", -1, &pending, nullptr), SQLITE_OK);

    // Opening a wrapper that is already open has to close the old connection first. As that fails
    // here, open returns false and keeps both the handle and the cache; replacing them would lose
    // the only pointers to a live connection.
    EXPECT_FALSE(db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    EXPECT_EQ(db.handle, old);
    EXPECT_EQ(db.cache, oldCache);
    EXPECT_EQ(db.close(), SQLITE_BUSY);
    EXPECT_EQ(db.handle, old);

    // Removes the last thing that held the connection, so the same close now succeeds.
    sqlite3_finalize(pending);
    EXPECT_EQ(db.close(), SQLITE_OK);
}

TEST(ScopedSpatialiteDb, DestroyedOwnerClosesOnceTheLastStatementIsFinalized) {
    tvtest::TempDir dir;
    const auto path = dir / "deferred.db";
    {
        // Its own scope closes this connection before the one under test asks for the exclusive
        // lock.
        SqliteTestConnection setup(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SqliteTestConnection::Spatialite::Skip);
        setup.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
    }
    // Declared outside the block below, because it has to outlive the wrapper whose connection it
    // belongs to.
    sqlite3_stmt* pending = nullptr;
    testing::internal::CaptureStdout();
    {
        ScopedSpatialiteDb db;
        ASSERT_TRUE(db.open(path.string(), SQLITE_OPEN_READWRITE));
        // Leaves the transaction open on purpose: its lock and its uncommitted fourth row are what
        // show later whether the connection is still alive.
        ASSERT_EQ(sqlite3_exec(db.handle, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (4);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(db.handle, "SELECT x FROM t ORDER BY x;", -1, &pending, nullptr), SQLITE_OK);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ScopedSpatialiteDb owner destroyed before SQLite child resources; deferred SQLite close and "
                       "intentionally leaked the SpatiaLite cache"),
              std::string::npos)
        << log;

    SqliteTestConnection other(path, SQLITE_OPEN_READWRITE, SqliteTestConnection::Spatialite::Skip);
    // The connection lives on for its statement, still holding its transaction.
    EXPECT_EQ(sqlite3_step(pending), SQLITE_ROW);
    // A second connection sees the lock from outside, which proves that the first one has not been
    // closed by the destructor of its wrapper.
    EXPECT_EQ(other.tryExec("BEGIN EXCLUSIVE;"), SQLITE_BUSY);
    sqlite3_finalize(pending);
    // Finalizing closed it and rolled its transaction back.
    EXPECT_EQ(other.tryExec("BEGIN EXCLUSIVE;"), SQLITE_OK);
    // 3 and not 4: the row inserted in the open transaction is gone.
    EXPECT_EQ(other.integer("SELECT count(*) FROM t;"), 3);
    // Ends the transaction that the successful BEGIN EXCLUSIVE above has started.
    other.exec("ROLLBACK;");
}

TEST(SpatialMetaData, InitialisesAFreshDatabaseAndToleratesASecondCall) {
    // Never opened, so it has no connection; the call must answer with its error code instead of
    // using the missing handle.
    ScopedSpatialiteDb none;
    EXPECT_EQ(initSpatialMetaData(none), 8);

    ScopedSpatialiteDb db;
    ASSERT_TRUE(db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    EXPECT_EQ(initSpatialMetaData(db), 0);
    std::string rows;
    // 3857 is the SRID that the shape tables in these tests use, so its definition has to be among
    // the installed ones.
    ASSERT_EQ(querySqlOneResult(db.handle, "SELECT count(*) FROM spatial_ref_sys WHERE srid = 3857;", rows), 0);
    EXPECT_EQ(rows, "1");
    // A database that already has its metadata counts as success, so callers need not check
    // beforehand.
    EXPECT_EQ(initSpatialMetaData(db), 0);
}

TEST(BackupDatabase, CopiesWholeDatabaseUnlessTheThreadIsCancelled) {
    struct Case {
        const char* name;
        bool cancelled;
    };
    for (const Case& c : {Case{"plain copy", false}, Case{"cancel flag raised", true}}) {
        SCOPED_TRACE(c.name);
        ScopedSpatialiteDb source;
        ScopedSpatialiteDb destination;
        ASSERT_TRUE(source.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        ASSERT_TRUE(destination.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        // 20000 rows of 100 random bytes make about 2 MB, spread over many pages, so the row count
        // at the end would show a copy that stopped partway.
        ASSERT_EQ(sqlite3_exec(source.handle,
                               "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 20000) INSERT INTO t SELECT randomblob(100) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);

        // The plain case installs a flag too, only not raised, so the two cases differ in nothing
        // but its value.
        const SharedCancelFlag previous =
            setThreadCancelFlag(std::make_shared<std::atomic<bool>>(c.cancelled));
        testing::internal::CaptureStderr();
        const bool copied = backupDatabase(source.handle, destination.handle);
        const std::string err = testing::internal::GetCapturedStderr();
        // Comes before the checks, so a failed expectation cannot leave this flag installed for
        // later tests.
        restoreThreadCancelFlag(previous);

        // querySqlOneResult leaves its output untouched when the query fails, so "none" survives
        // exactly when the destination has no table t.
        std::string rows = "none";
        querySqlOneResult(destination.handle, "SELECT count(*) FROM t;", rows);
        if (c.cancelled) {
            EXPECT_FALSE(copied);
            // rc=0 is SQLITE_OK: the copy was stopped by the flag and not by an SQLite error.
            // rfind with position 0 only tests whether the text starts this way, which leaves the
            // error text behind it open.
            EXPECT_EQ(err.rfind("Backup step failed rc=0 err=", 0), 0u) << err;
            EXPECT_EQ(rows, "none");  // nothing arrived: no table t
        } else {
            EXPECT_TRUE(copied);
            EXPECT_EQ(err, "");
            EXPECT_EQ(rows, "20000");
        }
    }
}

// Both variants end as the same registered, indexed shape table.
TEST(ShapeTable, CreatedPlainOrAsBlobThenRecoveredIsRegisteredAndIndexed) {
    struct Case {
        const char* name;
        bool blob;
    };
    for (const Case& c : {Case{"plain", false}, Case{"blob then RecoverGeometryColumn", true}}) {
        SCOPED_TRACE(c.name);
        tvtest::TempDir dir;
        const auto path = tvtest::copySpatialiteTemplate(dir / "shapes.db");
        {
            // The scope closes this connection before the checks open their own on the same file.
            ScopedSpatialiteDb db;
            ASSERT_TRUE(db.open(path.string(), SQLITE_OPEN_READWRITE));
            ASSERT_EQ(c.blob ? createShapeTableWithBlob(db.handle, "chip_Layer_1")
                             : createShapeTable(db.handle, "chip_Layer_1"),
                      0);
            if (c.blob) {
                std::string registered;
                // The copied template has no registered geometry of its own, so the count can be
                // compared with 0.
                querySqlOneResult(db.handle, "SELECT count(*) FROM geometry_columns;", registered);
                EXPECT_EQ(registered, "0") << "a blob table stays unregistered until recovered";
                EXPECT_FALSE(tableExists(db.handle, "idx_chip_Layer_1_geometry"));
            }
            // Runs at different stages of the two variants. The plain table is registered and
            // indexed by now, so each row enters the index as it is inserted; the blob table has
            // no index yet and gets all entries at once in the recovery below.
            ASSERT_EQ(sqlite3_exec(db.handle,
                                   "INSERT INTO chip_Layer_1 (type, dose, geometry) VALUES "
                                   "('Polygon', 1.5, GeomFromText('POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))', 3857)),"
                                   "('Polygon', 2.0, GeomFromText('POLYGON((20 20, 30 20, 30 30, 20 20))', 3857));",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            if (c.blob) {
                EXPECT_EQ(recoverGeometryColumn(db.handle, "chip_Layer_1"), 0);
            }
        }
        SqliteTestConnection check(path);
        EXPECT_EQ(columnNames(check, "chip_Layer_1"), kShapeColumns);
        // 0 is SpatiaLite's code for a column that takes geometries of any type, and 2 stands for
        // the two dimensions x and y. The name is looked up in lower case, the way
        // geometry_columns stores it.
        EXPECT_EQ(check.text("SELECT srid || ',' || geometry_type || ',' || coord_dimension || ',' || "
                             "spatial_index_enabled FROM geometry_columns WHERE f_table_name = 'chip_layer_1';"),
                  "3857,0,2,1");
        EXPECT_EQ(check.integer("SELECT count(*) FROM idx_chip_Layer_1_geometry;"), 2);
        // Compares the index with the table's geometries and gives 1 when they agree. The small
        // whole coordinates matter here, because the check refuses bounds that a float had to
        // round.
        EXPECT_EQ(check.integer("SELECT CheckSpatialIndex('chip_Layer_1', 'geometry');"), 1);
        // Registration guards the column: another SRID is refused.
        EXPECT_NE(check.tryExec("INSERT INTO chip_Layer_1 (type, geometry) VALUES "
                                "('Polygon', GeomFromText('POLYGON((0 0, 1 0, 1 1, 0 0))', 4326));"),
                  SQLITE_OK);
    }
}

// The ids of the entries of an R*Tree meeting a box, ascending, comma-separated.
std::string idsMeeting(SqliteTestConnection& db, const std::string& rtree, const std::string& box) {
    // The subquery sorts before group_concat joins, so two trees with the same entries give the
    // same text however their nodes are arranged. The box is a piece of SQL, a condition on xmin,
    // xmax, ymin and ymax.
    return db.text("SELECT group_concat(pkid) FROM (SELECT pkid FROM " + rtree + " WHERE " + box +
                   " ORDER BY pkid);");
}

// The index of a recovered table is written packed, not row by row: it must
// hold exactly the entries SpatiaLite's own fill would (same float bounds,
// rows without geometry left out), pass SQLite's and SpatiaLite's own checks,
// answer queries like an index filled row by row, and stay maintained by
// SpatiaLite's triggers afterwards.
TEST(ShapeTable, RecoveredIndexIsPackedWithTheEntriesSpatialiteWouldWrite) {
    tvtest::TempDir dir;
    const auto path = tvtest::copySpatialiteTemplate(dir / "shapes.db");
    // Has to equal the 6000 written into the SQL below, since the number of entries is worked out
    // from it. 7919 and 6000 have no common factor, so i * 7919 % 6000 takes each value from 0 to
    // 5999 once and scatters the rows in y instead of inserting them in order.
    constexpr std::int64_t kRows = 6000;
    {
        ScopedSpatialiteDb db;
        ASSERT_TRUE(db.open(path.string(), SQLITE_OPEN_READWRITE));
        ASSERT_EQ(createShapeTableWithBlob(db.handle, "chip_Layer_1"), 0);
        // Bounds that floats cannot hold exactly, on both sides of zero, and
        // every 97th row without geometry.
        ASSERT_EQ(sqlite3_exec(db.handle,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                               "INSERT INTO chip_Layer_1 (type, geometry) SELECT 'Polygon', CASE WHEN i % 97 = 0 "
                               "THEN NULL ELSE BuildMbr((i % 77) * 1234567.891 - 40000000.3, "
                               "(i * 7919 % 6000) * 98765.4321 - 1.7, (i % 77) * 1234567.891 - 40000000.3 + "
                               "(i % 13 + 1) * 333.33, (i * 7919 % 6000) * 98765.4321 + (i % 5) * 1000001.1, 3857) "
                               "END FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Geometries whose box is not read from a little-endian header: a
        // big-endian blob (a point at -12.5, 7.25) and a tiny point.
        std::string bigEndian(1, '\x00');
        // The second zero byte is what marks the numbers that follow as big-endian.
        bigEndian += '\x00';
        // Writes the lowest bytes of the value with the most significant one first, whatever the
        // byte order of the machine. append(3857, 4) gives 00 00 0F 11, as 3857 is 0x0F11.
        const auto append = [&bigEndian](std::uint64_t bits, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) bigEndian += static_cast<char>((bits >> (8 * i)) & 0xFF);
        };
        // Copies the bits of the double into an integer so that append can shift them; a cast
        // would convert the value instead.
        const auto doubleBits = [](double value) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        };
        append(3857, 4);
        // The bounding box of a point: both corners are the point itself, hence the repeated pair.
        for (const double v : {-12.5, 7.25, -12.5, 7.25}) append(doubleBits(v), 8);
        bigEndian += '\x7C';
        append(1, 4);
        append(doubleBits(-12.5), 8);
        append(doubleBits(7.25), 8);
        bigEndian += '\xFE';
        sqlite3_stmt* odd = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.handle, "INSERT INTO chip_Layer_1 (type, geometry) VALUES ('Point', ?);", -1,
                                     &odd, nullptr),
                  SQLITE_OK);
        // SQLITE_STATIC makes SQLite read the bytes straight from bigEndian, so the string must
        // stay unchanged until the step below has run. The size is passed explicitly because the
        // bytes contain zeros.
        ASSERT_EQ(sqlite3_bind_blob(odd, 1, bigEndian.data(), static_cast<int>(bigEndian.size()), SQLITE_STATIC),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(odd), SQLITE_DONE);
        sqlite3_finalize(odd);
        // The switch applies to this connection, so it is turned off again at once. It makes
        // MakePoint store the short form without a bounding box, and the bounds have to be taken
        // from the coordinates.
        ASSERT_EQ(sqlite3_exec(db.handle,
                               "SELECT EnableTinyPoint(); INSERT INTO chip_Layer_1 (type, geometry) VALUES "
                               "('Point', MakePoint(30000000.1, -2.2, 3857)); SELECT DisableTinyPoint();",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        SqliteTestConnection rows(path);
        // Makes sure that the row really is stored big-endian. Had it been stored in the usual
        // form, the index checks would still pass without covering this case.
        EXPECT_EQ(rows.integer("SELECT count(*) FROM chip_Layer_1 WHERE MbrMinX(geometry) = -12.5 AND "
                               "MbrMaxY(geometry) = 7.25 AND hex(substr(geometry, 1, 2)) = '0000';"),
                  1);
        // The same precaution for the tiny point: 24 bytes leave no room for a box of four doubles
        // beside the coordinates.
        EXPECT_EQ(rows.integer("SELECT count(*) FROM chip_Layer_1 WHERE length(geometry) = 24 AND "
                               "MbrMinX(geometry) = 30000000.1;"),
                  1);
        // Must come after the last insert of this block, as the packed index is built from the
        // rows present now.
        ASSERT_EQ(recoverGeometryColumn(db.handle, "chip_Layer_1"), 0);
        // SpatiaLite's CheckSpatialIndex refuses float-rounded bounds even in
        // an index it filled itself, so it is asked about a table whose
        // bounds floats hold exactly.
        ASSERT_EQ(createShapeTableWithBlob(db.handle, "exact_Layer_1"), 0);
        // Each bound is a multiple of 4 between -800 and 476, which a 32-bit float holds without
        // rounding.
        ASSERT_EQ(sqlite3_exec(db.handle,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                               "INSERT INTO exact_Layer_1 (type, geometry) SELECT 'Polygon', BuildMbr((i % 60) * 8, "
                               "(i / 60) * -16, (i % 60) * 8 + 4, (i / 60) * -16 + 12, 3857) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(recoverGeometryColumn(db.handle, "exact_Layer_1"), 0);
    }
    SqliteTestConnection check(path);
    // The name follows the pattern idx_<table>_<column>.
    const std::string index = "idx_chip_Layer_1_geometry";
    // 6000 / 97 is 61 in whole numbers, so 61 rows have no geometry. The two odd points add one
    // entry each: 6000 - 61 + 2 = 5941.
    const std::int64_t entries = kRows - kRows / 97 + 2;
    // A tree that SQLite fills row by row from the same bounds. It rounds to 32-bit floats just as
    // any R*Tree does, so the two can be compared for exact equality.
    check.exec("CREATE VIRTUAL TABLE reference USING rtree(pkid, xmin, xmax, ymin, ymax);"
               "INSERT INTO reference SELECT ROWID, MbrMinX(geometry), MbrMaxX(geometry), MbrMinY(geometry), "
               "MbrMaxY(geometry) FROM chip_Layer_1 WHERE MbrMinX(geometry) IS NOT NULL;");
    EXPECT_EQ(check.integer("SELECT count(*) FROM " + index + ";"), entries);
    // An entry counts only if its id and all four bounds agree. Together with the plain count
    // above this leaves room neither for a wrong entry nor for an extra one.
    EXPECT_EQ(check.integer("SELECT count(*) FROM " + index + " i JOIN reference r ON i.pkid = r.pkid AND "
                            "i.xmin = r.xmin AND i.xmax = r.xmax AND i.ymin = r.ymin AND i.ymax = r.ymax;"),
              entries);
    // SQLite's own consistency check of the tree; it answers "ok" or a description of the
    // problems.
    EXPECT_EQ(check.text("SELECT rtreecheck('" + index + "');"), "ok");
    EXPECT_EQ(check.integer("SELECT CheckSpatialIndex('exact_Layer_1', 'geometry');"), 1);
    EXPECT_EQ(check.text("SELECT rtreecheck('idx_exact_Layer_1_geometry');"), "ok");
    // Packed: every node but the root at least half full, so the fewest nodes.
    const std::int64_t capacity = (check.integer("SELECT length(data) FROM " + index + "_node WHERE nodeno = 1;") - 4) / 24;
    // Starts with the root and adds each level below it, rounding up. If a node held 51 entries,
    // 5941 entries would need 117 leaves, these 117 would need 3 nodes, and 3 fit into the root: 1
    // + 117 + 3 = 121. The capacity is read from a stored node: 4 bytes of header, then 24 for
    // each entry, an 8-byte id and four 4-byte bounds.
    std::int64_t nodes = 1;
    for (std::int64_t level = entries; level > capacity; level = (level + capacity - 1) / capacity) {
        nodes += (level + capacity - 1) / capacity;
    }
    EXPECT_EQ(check.integer("SELECT count(*) FROM " + index + "_node;"), nodes);

    // Asks both trees the same three questions. It is used before and after the changes below, so
    // it holds no fixed ids but takes the reference's answer as the expected one.
    const auto expectSameAnswers = [&check, &index](const char* when) {
        SCOPED_TRACE(when);
        for (const char* box : {"xmax >= -1e7 AND xmin <= 2e7 AND ymax >= 1e8 AND ymin <= 3e8",
                                "xmax >= -40000000.3 AND xmin <= -40000000.3 AND ymax >= -2 AND ymin <= 6e8",
                                "xmax >= 5e7 AND xmin <= 5.1e7 AND ymax >= 0 AND ymin <= 1e9"}) {
            const std::string expected = idsMeeting(check, "reference", box);
            // Two empty answers would agree as well, so a box that meets nothing must fail instead
            // of passing unnoticed.
            EXPECT_FALSE(expected.empty()) << box;
            EXPECT_EQ(idsMeeting(check, index, box), expected) << box;
        }
        // Goes through SpatiaLite's SpatialIndex table, the way an application would ask. BuildMbr
        // takes x1, y1, x2, y2, so this frame is the first box of the loop: x from -1e7 to 2e7 and
        // y from 1e8 to 3e8.
        EXPECT_EQ(check.text("SELECT group_concat(ROWID) FROM (SELECT ROWID FROM SpatialIndex WHERE "
                             "f_table_name = 'chip_Layer_1' AND search_frame = BuildMbr(-1e7, 1e8, 2e7, 3e8) "
                             "ORDER BY ROWID);"),
                  idsMeeting(check, "reference", "xmax >= -1e7 AND xmin <= 2e7 AND ymax >= 1e8 AND ymin <= 3e8"));
    };
    expectSameAnswers("packed");

    // SpatiaLite's triggers keep the packed tree up to date.
    check.exec("DELETE FROM chip_Layer_1 WHERE id % 3 = 0; DELETE FROM reference WHERE pkid % 3 = 0;"
               "UPDATE chip_Layer_1 SET geometry = BuildMbr(1, 2, 3, 4, 3857) WHERE id % 10 = 1;"
               "UPDATE reference SET xmin = 1, xmax = 3, ymin = 2, ymax = 4 WHERE pkid % 10 = 1;"
               "INSERT INTO chip_Layer_1 (type, geometry) VALUES ('Polygon', BuildMbr(-5, -5, 5, 5, 3857));"
               "INSERT INTO reference VALUES (last_insert_rowid(), -5, 5, -5, 5);");
    // Tree changes can split or merge nodes, so the structure is checked again. BuildMbr(1, 2, 3,
    // 4) means x from 1 to 3 and y from 2 to 4, which is why the reference sets its bounds in
    // another order.
    EXPECT_EQ(check.text("SELECT rtreecheck('" + index + "');"), "ok");
    // The updated rows now lie outside all three boxes, so an entry left at its old place would
    // show up as a surplus id.
    expectSameAnswers("after deletes, updates and an insert");
}

TEST(ShapeTable, ExistingTablesAreLeftAloneAndBadNamesOrRowsFail) {
    tvtest::TempDir dir;
    const auto path = tvtest::copySpatialiteTemplate(dir / "shapes.db");
    ScopedSpatialiteDb db;
    ASSERT_TRUE(db.open(path.string(), SQLITE_OPEN_READWRITE));
    // bare_Layer_1 lacks a geometry column. wrong_Layer_1 has one that was never registered, so
    // nothing stops the row with SRID 4326 from going in; the recovery has to refuse it later.
    ASSERT_EQ(sqlite3_exec(db.handle,
                           "CREATE TABLE bare_Layer_1 (a INTEGER);"
                           "CREATE TABLE wrong_Layer_1 (id INTEGER PRIMARY KEY, geometry BLOB);"
                           "INSERT INTO wrong_Layer_1 (geometry) VALUES "
                           "(GeomFromText('POLYGON((0 0, 1 0, 1 1, 0 0))', 4326));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(createShapeTable(db.handle, "twice_Layer_1"), 0);

    struct Case {
        const char* name;
        // The four functions under test share this signature, so one table can drive them: 0 is
        // success, another value the code of the failure.
        int (*operation)(sqlite3*, const std::string&);
        std::string table;
        int expected;
    };
    // The code tells which operation failed and not why: 9 comes from creating, 10 from recovering
    // and 11 from indexing, whether the name is bad, the table missing or the content wrong.
    // Creating a table that exists gives 0 whatever its columns are, so 0 does not promise a
    // usable shape table.
    const Case cases[] = {
        {"existing table is not inspected", &createShapeTable, "bare_Layer_1", 0},
        {"existing blob target is not inspected", &createShapeTableWithBlob, "bare_Layer_1", 0},
        {"second create of a shape table", &createShapeTable, "twice_Layer_1", 0},
        {"index already in place", &createSpatialIndex, "twice_Layer_1", 0},
        {"name with a quote", &createShapeTable, "x'); DROP TABLE twice_Layer_1; --", 9},
        {"blob name with a blank", &createShapeTableWithBlob, "a b", 9},
        {"recover a missing table", &recoverGeometryColumn, "missing_Layer_1", 10},
        {"recover rows of another SRID", &recoverGeometryColumn, "wrong_Layer_1", 10},
        {"recover with a bad name", &recoverGeometryColumn, "a-b", 10},
        {"index a table without geometry", &createSpatialIndex, "bare_Layer_1", 11},
        {"index with a bad name", &createSpatialIndex, "", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.operation(db.handle, c.table), c.expected);
    }
    // Would be gone if the quoted name had reached SQLite as part of a statement.
    EXPECT_TRUE(tableExists(db.handle, "twice_Layer_1"));
    // Shows that the existing table was left as it was, although both create functions reported
    // success for it.
    EXPECT_FALSE(hasColumn(db.handle, "bare_Layer_1", "geometry"));
    EXPECT_FALSE(tableExists(db.handle, "a b"));
}

TEST(TableExists, BindsTheNameInsteadOfSplicingIt) {
    ScopedSpatialiteDb db;
    ASSERT_TRUE(db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // The doubled quotes around it's make an identifier with an apostrophe legal in SQL. The view
    // is there to show that only real tables count.
    ASSERT_EQ(sqlite3_exec(db.handle, "CREATE TABLE chip_Layer_1(x); CREATE TABLE \"it's\"(x); CREATE VIEW v AS SELECT 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The last name would turn a spliced condition into one that is true for every table; bound as
    // a value it is merely a name that does not exist.
    const std::pair<const char*, bool> cases[] = {
        {"chip_Layer_1", true}, {"missing", false}, {"it's", true}, {"v", false}, {"x' OR '1'='1", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(tableExists(db.handle, name), expected) << name;
    }
}

TEST(QueryHelpers, SingleValueRowsAndColumns) {
    ScopedSpatialiteDb db;
    ASSERT_TRUE(db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    ASSERT_EQ(sqlite3_exec(db.handle, "CREATE TABLE t(a, b); INSERT INTO t VALUES ('x', 1), (NULL, 2), ('z', NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    struct OneResultCase {
        const char* sql;
        int expected;
        const char* out;
    };
    // Each way to get no value has its own code: 12 when the SQL cannot be prepared, 13 when there
    // is no row, 14 when the value is NULL. In these three cases the output keeps its old text. Of
    // a larger result only the first column of the first row is used.
    const OneResultCase oneResult[] = {
        {"SELECT 42;", 0, "42"},
        {"SELECT a, b FROM t;", 0, "x"},
        {"SELECT NULL;", 14, "unchanged"},
        {"SELECT 1 WHERE 0;", 13, "unchanged"},
        {"SELEC 1;", 12, "unchanged"},
    };
    // The failing queries write to standard output; capturing it keeps the test log clear and lets
    // the message be checked below.
    testing::internal::CaptureStdout();
    for (const OneResultCase& c : oneResult) {
        std::string out = "unchanged";
        EXPECT_EQ(querySqlOneResult(db.handle, c.sql, out), c.expected) << c.sql;
        EXPECT_EQ(out, c.out) << c.sql;
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("err\n"), std::string::npos);

    // The entry already present shows that rows are appended. Three columns are asked of a query
    // that has two: the surplus one comes back as an empty string and so does NULL, so a caller
    // cannot tell these apart from empty text.
    std::vector<std::vector<std::string>> rows{{"kept"}};
    EXPECT_EQ(queryRows(db.handle, "SELECT a, b FROM t ORDER BY rowid;", 3, rows), 0);
    const std::vector<std::vector<std::string>> expectedRows = {
        {"kept"}, {"x", "1", ""}, {"", "2", ""}, {"z", "", ""}};
    EXPECT_EQ(rows, expectedRows);
    // SQL that cannot be prepared adds nothing, so the rows of the earlier call are still intact.
    EXPECT_EQ(queryRows(db.handle, "SELECT nothing FROM nowhere;", 1, rows), 12);
    EXPECT_EQ(rows, expectedRows);

    std::vector<std::string> column{"kept"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(queryColumn(db.handle, "SELECT a FROM t ORDER BY rowid;", column), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "---");
    // Unlike queryRows, queryColumn leaves NULL out: three table rows give two values. Positions
    // in the result therefore do not match row numbers, and two columns read separately must not
    // be paired by index.
    EXPECT_EQ(column, (std::vector<std::string>{"kept", "x", "z"}));
    EXPECT_EQ(queryColumn(db.handle, "SELECT nothing FROM nowhere;", column), 12);
}

// A step that fails after the first rows must not pass for the end of the
// table: the rows read stay, the code says they are not all.
TEST(QueryHelpers, AFailedStepIsReportedWithTheRowsReadSoFar) {
    ScopedSpatialiteDb db;
    ASSERT_TRUE(db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    ASSERT_EQ(sqlite3_exec(db.handle,
                           "CREATE TABLE t(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 10) INSERT INTO t SELECT i FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    struct Case {
        const char* name;
        StepFault fault;
        bool cancelFlagRaised;
        int expected;
    };
    // Only an interrupt together with a raised flag is reported as a cancel, 36. An interrupt
    // alone or an ordinary error while the flag is up stays 13, so a real fault is not hidden
    // behind a cancelled job.
    const Case cases[] = {
        {"error at the fourth row", StepFault::Error, false, 13},
        {"interrupt while the job is cancelled", StepFault::Interrupt, true, 36},
        {"interrupt without a cancel", StepFault::Interrupt, false, 13},
        {"error while the job is cancelled", StepFault::Error, true, 13},
    };
    // The table holds 1 to 10 in order, and the fault is set for the value 4, so rows have already
    // been delivered when it strikes.
    const std::string sql = "SELECT step_fault(a, 4) FROM t;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SharedCancelFlag previous =
            setThreadCancelFlag(std::make_shared<std::atomic<bool>>(c.cancelFlagRaised));

        // Installed anew for each case, because the kind of fault changes from one to the next.
        installStepFault(db.handle, c.fault);
        std::vector<std::vector<std::string>> rows{{"kept"}};
        EXPECT_EQ(queryRows(db.handle, sql, 1, rows), c.expected);
        // The count includes "kept", so at least two rows were read. ASSERT, since the lines below
        // index into the vector. The upper bound of 5 means at most four rows read and proves that
        // the query did not run to its end.
        ASSERT_GE(rows.size(), 3u);
        EXPECT_LE(rows.size(), 5u);
        EXPECT_EQ(rows[1], std::vector<std::string>{"1"});
        EXPECT_EQ(rows[2], std::vector<std::string>{"2"});

        // Starts empty, so the bounds are one lower than for rows above.
        std::vector<std::string> column;
        EXPECT_EQ(queryColumn(db.handle, sql, column), c.expected);
        EXPECT_GE(column.size(), 2u);
        EXPECT_LE(column.size(), 4u);

        column.clear();
        // The overload with bound values must report a failed step in the same way. The 4 now
        // arrives as text through the parameter.
        EXPECT_EQ(queryColumn(db.handle, "SELECT step_fault(a, ?) FROM t WHERE a > 0;", {"4"}, column), c.expected);
        EXPECT_GE(column.size(), 2u);

        // Puts the earlier flag back before the next case, which installs its own.
        restoreThreadCancelFlag(previous);
    }
}

// Values that must not become SQL are bound; a quote is just text then.
TEST(QueryHelpers, BoundColumnQueries) {
    ScopedSpatialiteDb db;
    ASSERT_TRUE(db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    std::vector<std::string> column{"kept"};
    // The values fill the parameters from left to right: the first two join to "it's a", the third
    // gives "b". The NULL between them is left out, as in the overload without values.
    EXPECT_EQ(queryColumn(db.handle, "SELECT ? || ? UNION ALL SELECT NULL UNION ALL SELECT ?;", {"it's", " a", "b"},
                          column),
              0);
    EXPECT_EQ(column, (std::vector<std::string>{"kept", "it's a", "b"}));
    // The SQL itself is valid, so the failure comes from binding the second value, and the code is
    // 13, not 12.
    EXPECT_EQ(queryColumn(db.handle, "SELECT ?;", {"x", "surplus"}, column), 13) << "a parameter that is not there";
    EXPECT_EQ(queryColumn(db.handle, "SELEC ?;", {"x"}, column), 12);
    // Still the three values from the first query: neither failed call has added anything, not
    // even the "x" that SELECT ? could have returned.
    EXPECT_EQ(column.size(), 3u);
}

TEST(HiddenTables, InternalScratchAndExposureNames) {
    // The comparison is case-sensitive: org_ hides a table and Org_ does not, and the same holds
    // for layer_statistics and Layer_statistics. KNN3 shows that KNN2 is matched as a whole name
    // and not by its first letters.
    const std::pair<const char*, bool> cases[] = {
        {"sqlite_sequence", true},      {"spatial_ref_sys", true},     {"spatial_ref_sys_aux", true},
        {"geometry_columns_time", true}, {"SpatialIndex", true},       {"ElementaryGeometries", true},
        {"KNN2", true},                 {"KNN3", false},               {"data_licenses", true},
        {"idx_chip_Layer_1_geometry", true}, {"org_chip_Layer_1", true}, {"Org_chip_Layer_1", false},
        {"MultiTMP_x", true},           {"t_exposure_graphic", true},  {"layer_statistics", true},
        {"Layer_statistics", false},    {"chip_Layer_1", false},
    };
    for (const auto& [name, hidden] : cases) {
        EXPECT_EQ(isHiddenTable(name), hidden) << name;
    }
}

TEST(ShapeTables, ListedByNameSuffixOrSubFieldColumns) {
    struct Case {
        const char* name;
        const char* columns;
        bool listed;
    };
    // A table is listed if it has geometry, type and dose and its name ends in _Layer_ plus digits
    // with something in front, or else if it also has xNum and yNum. So chip_Layer_12a fails on
    // the name but gets in by its columns. Hidden names and names with a blank or a hyphen stay
    // out even when the rest fits.
    const Case cases[] = {
        {"chip_Layer_12", "geometry, type, dose", true},
        {"chip_Layer_", "geometry, type, dose", false},
        {"chip_Layer_12a", "geometry, type, dose, xNum, yNum", true},
        {"_Layer_3", "geometry, type, dose", false},
        {"_Layer_4", "geometry, type, dose, xNum, yNum", true},
        {"a_Layer_1_Layer_2", "geometry, type, dose", true},
        {"a_Layer_2_Layer_x", "geometry, type, dose", false},
        {"org_chip_Layer_1", "geometry, type, dose", false},
        {"Org_chip_Layer_2", "geometry, type, dose", true},
        {"idx_chip_Layer_1_geometry", "geometry, type, dose", false},
        {"nodose_Layer_5", "geometry, type", false},
        {"chip x_Layer_1", "geometry, type, dose", false},
        {"chip-x_Layer_1", "geometry, type, dose, xNum, yNum", false},
        {"t_exposure_Layer_1", "geometry, type, dose", false},
    };
    tvtest::TempDir dir;
    const auto path = dir / "list.db";
    // Filled in the order the tables are created, and compared in that order below, so tableNames
    // has to keep it too.
    std::vector<std::string> expected;
    {
        SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SqliteTestConnection::Spatialite::Skip);
        for (const Case& c : cases) {
            // The names are quoted because some contain a blank or a hyphen, which SQL does not
            // allow in a bare identifier.
            db.exec(std::string("CREATE TABLE \"") + c.name + "\" (" + c.columns + ");");
            if (c.listed) expected.emplace_back(c.name);
        }
        for (const Case& c : cases) {
            // Asks about each table by itself as well, so the single check and the list cannot
            // drift apart.
            EXPECT_EQ(isShapeTable(db.get(), c.name), c.listed) << c.name;
        }
    }
    // The old entry must disappear: tableNames replaces the content of its output, where queryRows
    // and queryColumn append.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(tableNames(path.string(), names), 0);
    EXPECT_EQ(names, expected);

    // The list is emptied on failure too, so a caller that ignores the code does not go on with
    // the names of the file before.
    EXPECT_EQ(tableNames((dir / "missing.db").string(), names), 12);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

}  // namespace
