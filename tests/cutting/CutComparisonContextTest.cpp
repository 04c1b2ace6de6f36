// The source fingerprint and the comparison context of a cut result: what
// changes the fingerprint and what does not, the writer's refusal of an
// incomplete context, and every refusal of the loader.
#include <gtest/gtest.h>

#include <bit>

#include <QByteArray>
#include <QCryptographicHash>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cutting/CutComparisonContext.h"
#include "db/TvDBUtils.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// Gives the refusal's text, or a fixed text if the call returns, so a missing refusal shows up as
// a plain string mismatch. Exceptions not derived from std::runtime_error pass through and fail
// the test, which makes the exception type part of what is checked.
std::string thrownMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "nothing thrown";
}

// A source table whose dose column keeps what is stored (1 stays an integer)
// and whose rows lie in the order they were inserted.
class SourceFingerprint : public testing::Test {
protected:
    // The template has to be in place first, because db_ opens the file without the flag that
    // would create it. Tables are written through test_ and fingerprinted through db_, so the
    // fingerprint sees what is stored in the file and not the state of the writing connection.
    void SetUp() override {
        tvtest::copySpatialiteTemplate(path());
        test_ = std::make_unique<SqliteTestConnection>(path());
        ASSERT_TRUE(db_.open(path().string(), SQLITE_OPEN_READWRITE));
    }
    std::filesystem::path path() const { return folder_ / "source.db"; }
    // The fields are pasted into the INSERT as SQL: "'1'" stores a text id and "NULL" a missing
    // dose. For wkt the word NULL is singled out, and anything else is quoted as WKT.
    struct Row {
        std::string id, dose, wkt;
    };
    // Columns are declared without a type so that SQLite does not convert the values. The table
    // name is quoted and may contain spaces, but a double quote in it would have to be doubled by
    // the caller. idColumn can carry a key declaration, which makes the id the rowid.
    void makeTable(const std::string& name, const std::vector<Row>& rows, const std::string& idColumn = "id") {
        test_->exec("CREATE TABLE \"" + name + "\"(" + idColumn + ", dose, geometry);");
        for (const Row& row : rows) {
            test_->exec("INSERT INTO \"" + name + "\" VALUES(" + row.id + "," + row.dose + "," +
                        (row.wkt == "NULL" ? "NULL" : "GeomFromText('" + row.wkt + "',3857)") + ");");
        }
    }
    std::string fingerprint(const std::string& name) { return sourceFingerprint(db_.handle, name); }

    // Declared before the connections and therefore destroyed after them, so both are closed
    // before the folder goes.
    tvtest::TempDir folder_;
    std::unique_ptr<SqliteTestConnection> test_;
    ScopedSpatialiteDb db_;
};

const char* kSquare = "POLYGON((0 0,100 0,100 100,0 100,0 0))";
const char* kTriangle = "POLYGON((0 0,50 0,0 70,0 0))";

TEST_F(SourceFingerprint, FingerprintFollowsIdsDosesAndGeometryOnly) {
    makeTable("base", {{"1", "1.0", kSquare}, {"2", "0.5", kTriangle}});
    const std::string base = fingerprint("base");
    // The prefix has 17 characters and a SHA-256 in hex has 64, which makes 81.
    ASSERT_EQ(base.size(), 81U);
    EXPECT_EQ(base.rfind("geometry-dose-v1:", 0), 0U);

    // The rows of a variant, and whether its fingerprint must equal that of the base table.
    struct Case {
        const char* name;
        std::vector<Row> rows;
        bool same;
        const char* idColumn = "id";
    };
    // The variants that must match change the storage alone: the order of insertion, the id as a
    // key, or dose 1 kept as an integer. The others change one value by a small step;
    // 1.0000000000000002 is the next double after 1, so doses are told apart to the last bit.
    const Case cases[] = {
        {"other physical order", {{"2", "0.5", kTriangle}, {"1", "1.0", kSquare}}, true},
        {"ids as the rowids", {{"1", "1.0", kSquare}, {"2", "0.5", kTriangle}}, true, "id INTEGER PRIMARY KEY"},
        {"ids as the rowids, stored backwards",
         {{"2", "0.5", kTriangle}, {"1", "1.0", kSquare}},
         true,
         "id INTEGER PRIMARY KEY"},
        {"dose 1 as an integer", {{"1", "1", kSquare}, {"2", "0.5", kTriangle}}, true},
        {"dose one ulp off", {{"1", "1.0000000000000002", kSquare}, {"2", "0.5", kTriangle}}, false},
        {"one coordinate (WKB byte) off",
         {{"1", "1.0", "POLYGON((0 0,100 0,100 100,0 101,0 0))"}, {"2", "0.5", kTriangle}},
         false},
        {"another id", {{"1", "1.0", kSquare}, {"3", "0.5", kTriangle}}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Every variant gets a table of its own, so the matching cases also show that the table
        // name does not enter the fingerprint.
        const std::string table = "case" + std::to_string(++index);
        makeTable(table, c.rows, c.idColumn);
        EXPECT_EQ(fingerprint(table) == base, c.same) << c.name;
    }
}

TEST_F(SourceFingerprint, FingerprintStreamIsLengthPrefixedFields) {
    makeTable("one", {{"-7", "1.0", kTriangle}});
    const QByteArray wkb =
        QByteArray::fromHex(QByteArray::fromStdString(test_->text("SELECT hex(AsBinary(geometry)) FROM one;")));
    // A row contributes id, dose and WKB in that order, each as its length in decimal, a colon and
    // the bytes. Id -7 becomes 2:-7, and dose 1.0 becomes the 16 hex digits of its IEEE 754 bits.
    // The lengths keep neighbouring fields from running into each other, so two different rows
    // cannot give the same stream.
    const QByteArray stream = "2:-7" + QByteArray("16:3ff0000000000000") + QByteArray::number(wkb.size()) + ":" + wkb;
    EXPECT_EQ(fingerprint("one"),
              "geometry-dose-v1:" + QCryptographicHash::hash(stream, QCryptographicHash::Sha256).toHex().toStdString());

    makeTable("zero dose", {{"1", "0.0", kTriangle}});
    // The bits of 0.0 are all zero, and the hex number is written without leading zeros, so the
    // dose field shrinks to one digit with length 1. The WKB is reused because the triangle is the
    // same.
    const QByteArray zeroStream = "1:1" + QByteArray("1:0") + QByteArray::number(wkb.size()) + ":" + wkb;
    EXPECT_EQ(
        fingerprint("zero dose"),
        "geometry-dose-v1:" + QCryptographicHash::hash(zeroStream, QCryptographicHash::Sha256).toHex().toStdString())
        << "a quoted name, and 0.0 written as \"0\"";

    // Polygons are hashed from their stored bytes, other geometry through
    // AsBinary: the stream is AsBinary's for every kind.
    makeTable("kinds", {{"1", "1.0", "POLYGON((0 0,30 0,30 30,0 30,0 0),(10 10,20 10,20 20,10 10))"},
                        {"2", "1.0", "MULTIPOLYGON(((0 0,10 0,0 10,0 0)),((20 0,30 0,20 10,20 0)))"},
                        {"3", "1.0", "LINESTRING(0 0,5 5)"},
                        {"4", "1.0", "POINT(-0.5 7)"},
                        {"5", "1.0", kTriangle}});
    QByteArray kindsStream;
    // The ids have one digit, which is why their length can be written as a constant 1 here.
    for (int id = 1; id <= 5; ++id) {
        const QByteArray geometry = QByteArray::fromHex(QByteArray::fromStdString(
            test_->text("SELECT hex(AsBinary(geometry)) FROM kinds WHERE id=" + std::to_string(id) + ";")));
        kindsStream += "1:" + QByteArray::number(id) + "16:3ff0000000000000" + QByteArray::number(geometry.size()) +
                       ":" + geometry;
    }
    EXPECT_EQ(fingerprint("kinds"), "geometry-dose-v1:" +
                                        QCryptographicHash::hash(kindsStream, QCryptographicHash::Sha256).toHex().toStdString());

    // A stream longer than the blocks it is hashed in (64 KiB): 1,500 rows.
    test_->exec("CREATE TABLE many(id, dose, geometry);");
    // A rectangle's WKB takes 93 bytes, and with id, dose and lengths a row comes to about 120, so
    // 1,500 rows make roughly 180,000 bytes.
    test_->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1500) INSERT INTO many "
                "SELECT i, i*0.5, BuildMbr(i, 0, i+10, 7, 3857) FROM n;");
    QByteArray manyStream;
    // The expected stream follows the ids as numbers, 2 before 10; an ordering by text would give
    // another hash from the tenth row on.
    for (int id = 1; id <= 1500; ++id) {
        const QByteArray geometry = QByteArray::fromHex(QByteArray::fromStdString(
            test_->text("SELECT hex(AsBinary(geometry)) FROM many WHERE id=" + std::to_string(id) + ";")));
        const double dose = id * 0.5;
        // No padding is needed to reach the form the fingerprint uses: number() leaves out leading
        // zeros just as for dose 0.0, and these doses from 0.5 to 750 have 16 digits anyway.
        const QByteArray doseHex = QByteArray::number(std::bit_cast<qulonglong>(dose), 16);
        manyStream += QByteArray::number(QByteArray::number(id).size()) + ":" + QByteArray::number(id) +
                      QByteArray::number(doseHex.size()) + ":" + doseHex + QByteArray::number(geometry.size()) + ":" +
                      geometry;
    }
    // Guards the case itself: if the rows became smaller, the stream might no longer span more
    // than two blocks and the check would lose its point.
    ASSERT_GT(manyStream.size(), 2 * 65536);
    EXPECT_EQ(fingerprint("many"), "geometry-dose-v1:" +
                                       QCryptographicHash::hash(manyStream, QCryptographicHash::Sha256).toHex().toStdString());

    // A table without rows is accepted and adds nothing to the stream, so the expected value is
    // the SHA-256 of no bytes at all.
    makeTable("empty", {});
    EXPECT_EQ(fingerprint("empty"),
              "geometry-dose-v1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Bad rows of different kinds share one message, while a bad name and a missing table have their
// own. No partial fingerprint may come back once a later row turns out to be unusable.
TEST_F(SourceFingerprint, FingerprintRefusesWhatItCannotHash) {
    makeTable("no geometry", {{"1", "1.0", "NULL"}});
    makeTable("no dose", {{"1", "NULL", kSquare}});
    makeTable("text id", {{"'1'", "1.0", kSquare}});
    // Refused after rows that were hashed, and where the ids come in order.
    makeTable("last without geometry", {{"1", "1.0", kSquare}, {"2", "1.0", "NULL"}}, "id INTEGER PRIMARY KEY");
    // The id column has no key here, so 1 can be stored twice ahead of the row without a geometry.
    makeTable("id repeated", {{"1", "1.0", kSquare}, {"1", "1.0", kSquare}, {"2", "1.0", "NULL"}});
    EXPECT_EQ(thrownMessage([&] { fingerprint(""); }), "Invalid table name");
    // The length is passed because a plain literal would end at the zero byte and arrive as the
    // valid name a.
    EXPECT_EQ(thrownMessage([&] { fingerprint(std::string("a\0b", 3)); }), "Invalid table name");
    for (const char* table : {"no geometry", "no dose", "text id", "last without geometry", "id repeated"}) {
        EXPECT_EQ(thrownMessage([&] { fingerprint(table); }), "Cannot fingerprint invalid source geometry") << table;
    }
    // The text is SQLite's own error, passed on unchanged.
    EXPECT_EQ(thrownMessage([&] { fingerprint("missing"); }), "no such table: missing");
    EXPECT_EQ(checkedTableName("a\"b"), "\"a\"\"b\"");
}

// A context that passes the writer's checks, with the same values as the row in withComparison;
// LoaderReadsContextsAndLegacyGrids compares the two, so they have to be changed together. The
// bounds are inclusive: -100 to 899 is 1,000 pm.
CutComparisonContext completeContext() {
    CutComparisonContext context;
    context.sourceDatabasePath = "/work/db/source.db";
    context.sourceTable = "chip_Layer_1";
    context.sourceCell = "TOP";
    context.sourceFingerprint = std::string("geometry-dose-v1:") + std::string(64, 'a');
    context.bounds = CutComparisonBounds{-100, -200, 899, 799};
    context.reverseTone = true;
    return context;
}

// A plain in-memory database without SpatiaLite is enough, since the context consists of text and
// integers.
TEST(CutComparisonContextWrite, IncompleteContextIsRefused) {
    auto db = std::make_unique<SqliteTestConnection>(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                     SqliteTestConnection::Spatialite::Skip);
    struct Case {
        const char* name;
        std::function<void(CutComparisonContext&)> change;
    };
    // Each case breaks one field of an otherwise complete context, so a refusal can be put down to
    // that field. The two range cases go just one below the minimum.
    const Case cases[] = {
        {"no source table", [](CutComparisonContext& c) { c.sourceTable.clear(); }},
        {"no fingerprint", [](CutComparisonContext& c) { c.sourceFingerprint.clear(); }},
        {"no bounds", [](CutComparisonContext& c) { c.bounds.reset(); }},
        {"no reverse tone", [](CutComparisonContext& c) { c.reverseTone.reset(); }},
        {"maxX below minX", [](CutComparisonContext& c) { c.bounds->maxX = c.bounds->minX - 1; }},
        {"maxY below minY", [](CutComparisonContext& c) { c.bounds->maxY = c.bounds->minY - 1; }},
    };
    for (const Case& c : cases) {
        CutComparisonContext context = completeContext();
        c.change(context);
        EXPECT_EQ(thrownMessage([&] { writeCutComparisonContext(db->get(), "cut", context); }),
                  "Invalid cut comparison context")
            << c.name;
    }
    // A refused context must leave no trace, not even an empty table, so the checks have to come
    // before the table is created.
    EXPECT_EQ(db->integer("SELECT count(*) FROM sqlite_master;"), 0);
    CutComparisonContext noCell = completeContext();
    noCell.sourceCell.clear();
    EXPECT_NO_THROW(writeCutComparisonContext(db->get(), "cut", noCell)) << "the cell may be empty";
    // The second write gets past creating the table and fails on the key: an existing context is
    // neither replaced nor silently kept.
    EXPECT_EQ(thrownMessage([&] { writeCutComparisonContext(db->get(), "cut", noCell); }),
              "UNIQUE constraint failed: tv_cut_comparison.tableName");
}

// A cut result file built by hand: catalog, comparison row, legacy grid.
class CutResultFiles : public testing::Test {
protected:
    // A counter in the name gives each call a fresh file, and the connection closes on return,
    // before the loader opens the path.
    std::filesystem::path make(const std::string& sql) {
        const std::filesystem::path path = folder_ / ("result" + std::to_string(++count_) + ".db");
        SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                SqliteTestConnection::Spatialite::Skip);
        db.exec(sql);
        return path;
    }
    // Builds a valid result file and runs the given SQL last, so a refusal case differs from a
    // loadable file by one statement. The source path stands in the catalog table and everything
    // else in the comparison row, and the loader joins the two.
    static std::string withComparison(const std::string& changes) {
        return "CREATE TABLE tv_graph_tables(tableName TEXT, role TEXT, exposureDatabasePath TEXT);"
               "INSERT INTO tv_graph_tables VALUES('cut','cut_result','/work/db/source.db');"
               "CREATE TABLE tv_cut_comparison(tableName TEXT PRIMARY KEY,version INTEGER NOT NULL,sourceTable TEXT "
               "NOT NULL,sourceCell TEXT NOT NULL,sourceFingerprint TEXT NOT NULL,minX INTEGER NOT NULL,minY INTEGER "
               "NOT NULL,maxX INTEGER NOT NULL,maxY INTEGER NOT NULL,reverseTone INTEGER NOT NULL);"
               "INSERT INTO tv_cut_comparison VALUES('cut',1,'chip_Layer_1','TOP','geometry-dose-v1:" +
               std::string(64, 'a') + "',-100,-200,899,799,1);" + changes;
    }
    // Holds nothing but the older grid table: no catalog and no comparison row. The values are the
    // table name, the version, the start in x and y, and the size in x and y.
    static std::string legacyGrid(const std::string& values) {
        return "CREATE TABLE tv_cut_export_metadata(tableName TEXT PRIMARY KEY,version INTEGER NOT NULL,mainStartX "
               "INTEGER,mainStartY INTEGER,mainSizeX INTEGER,mainSizeY INTEGER);"
               "INSERT INTO tv_cut_export_metadata VALUES(" +
               values + ");";
    }
    tvtest::TempDir folder_;
    int count_ = 0;
};

TEST_F(CutResultFiles, LoaderReadsContextsAndLegacyGrids) {
    const CutComparisonContext full = loadCutComparisonContext(make(withComparison("")).string(), "cut");
    const CutComparisonContext expected = completeContext();
    EXPECT_EQ(full.sourceDatabasePath, expected.sourceDatabasePath);
    EXPECT_EQ(full.sourceTable, expected.sourceTable);
    EXPECT_EQ(full.sourceCell, expected.sourceCell);
    EXPECT_EQ(full.sourceFingerprint, expected.sourceFingerprint);
    EXPECT_EQ(full.bounds, expected.bounds);
    EXPECT_EQ(full.reverseTone, expected.reverseTone);

    const CutComparisonContext legacy =
        loadCutComparisonContext(make(legacyGrid("'cut',1,100,-20,50,1")).string(), "cut");
    // Start and size become inclusive bounds: 100 + 50 - 1 = 149, and a size of 1 in y gives -20 +
    // 1 - 1 = -20, so minimum and maximum may be equal. Source and tone stay unset because the old
    // table does not have them.
    EXPECT_EQ(legacy.bounds, (CutComparisonBounds{100, -20, 149, -20}));
    EXPECT_TRUE(legacy.sourceTable.empty());
    EXPECT_TRUE(legacy.sourceFingerprint.empty());
    EXPECT_FALSE(legacy.reverseTone.has_value());

    // A file with neither table is not an error: the context comes back empty, and it is left to
    // the caller to notice.
    const CutComparisonContext empty = loadCutComparisonContext(make("CREATE TABLE other(x);").string(), "cut");
    EXPECT_FALSE(empty.bounds.has_value());
    EXPECT_FALSE(empty.reverseTone.has_value());
    EXPECT_TRUE(empty.sourceDatabasePath.empty() && empty.sourceTable.empty());
}

TEST_F(CutResultFiles, LoaderRefusals) {
    // The UPDATE needs no WHERE, as the table holds a single row.
    const auto update = [](const std::string& set) {
        return withComparison("UPDATE tv_cut_comparison SET " + set + ";");
    };
    struct Case {
        const char* name;
        std::string sql;
        const char* message;
    };
    // INTEGER columns in SQLite keep 'a' as text and 0.5 as a real, so the loader has to check the
    // stored type itself. The other prefix is joined to the 64 digits from position 18 on, which
    // keeps the length at 81 and leaves the prefix as the one fault. In the last case
    // 9223372036854775807 + 2 - 1 does not fit into 64 bits, so the sum must be checked before it
    // is used.
    const Case cases[] = {
        {"no catalog row", withComparison("UPDATE tv_graph_tables SET role='source';"),
         "Cut result catalog entry missing"},
        {"version 2", update("version=2"), "Invalid cut comparison metadata version"},
        {"no comparison row", update("tableName='other'"), "Invalid cut comparison metadata version"},
        {"coordinate as text", update("minX='a'"), "Invalid cut comparison coordinates"},
        {"reverse tone as a real", update("reverseTone=0.5"), "Invalid cut comparison coordinates"},
        {"80 characters", update("sourceFingerprint=substr(sourceFingerprint,1,80)"),
         "Invalid cut comparison metadata"},
        {"another prefix", update("sourceFingerprint='geometry-dose-v2:'||substr(sourceFingerprint,18)"),
         "Invalid cut comparison metadata"},
        {"reverse tone 2", update("reverseTone=2"), "Invalid cut comparison metadata"},
        {"empty source table", update("sourceTable=''"), "Invalid cut comparison metadata"},
        {"maxY below minY", update("maxY=-201"), "Invalid cut comparison metadata"},
        {"legacy version 2", legacyGrid("'cut',2,100,0,50,50"), "Invalid legacy cut grid"},
        {"legacy row missing", legacyGrid("'other',1,100,0,50,50"), "Invalid legacy cut grid"},
        {"legacy coordinate as text", legacyGrid("'cut',1,'x',0,50,50"), "Invalid cut grid coordinates"},
        {"legacy mainSizeX 0", legacyGrid("'cut',1,100,0,0,50"), "Invalid cut grid bounds"},
        {"legacy grid beyond int64", legacyGrid("'cut',1,9223372036854775807,0,2,50"), "Invalid cut grid bounds"},
    };
    for (const Case& c : cases) {
        const std::string path = make(c.sql).string();
        EXPECT_EQ(thrownMessage([&] { loadCutComparisonContext(path, "cut"); }), c.message) << c.name;
    }
    EXPECT_EQ(thrownMessage([&] { loadCutComparisonContext((folder_ / "missing.db").string(), "cut"); }),
              "Cannot open cut result database");
    // Opening a missing path with SQLite's create flag could leave a new file behind; asking for
    // the context of a result that is not there must not do that.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "missing.db")) << "opened read-only";
}

}  // namespace
