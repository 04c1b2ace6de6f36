// The cut-result writer: the file it makes, the requests it refuses, and a
// write that fails or is cancelled anywhere committing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ExposureTestSupport.h"
#include "TestSupport.h"
#include "cutting/SmallShapeTables.h"
#include "cutting/StandardCutResultWriter.h"
#include "db/CuttingThreadContext.h"
#include "db/SpatialMetaDataTemplate.h"
#include "db/TvDBUtils.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/SqliteStatement.h"

namespace {

using exposuretest::polygonWkb;
using tvtest::SqliteTestConnection;

// Gives two uppercase digits per byte, the form SQLite's hex() returns, so the two can be compared
// as text. The loop variable is unsigned because a byte such as 0xF0 held in a signed char would
// widen to a negative int and print as FFFFFFF0. The width is set again for each byte since a
// stream drops it after one output.
std::string hex(const std::string& bytes) {
    std::ostringstream out;
    for (unsigned char c : bytes) out << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << int(c);
    return out.str();
}

// The first corner is repeated as the fifth point because a WKB polygon ring must be closed.
std::string rectangleWkb(double x0, double y0, double x1, double y1) {
    return polygonWkb({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
}

// Places the shape by its id so that neighbours stay apart as long as the size is under 1000: id 1
// covers x from 1000 to 1500, id 2 from 2000 to 2500. The organisation number is the id plus 100,
// which keeps a mix-up of the two columns visible in the expected text.
StandardCutResultShapeRecord square(std::int64_t id, double size = 500) {
    StandardCutResultShapeRecord record;
    record.id = id;
    record.geometry = rectangleWkb(id * 1000.0, 0, id * 1000.0 + size, size);
    record.dose = 1.5;
    record.orgID = id + 100;
    record.xNum = id;
    record.yNum = 2;
    return record;
}

// Ids run without a gap from firstId to firstId + count - 1, so squares(4, 8) gives 8, 9, 10 and
// 11. Suppliers that deliver several batches choose firstId so that the batches don't share an id,
// which the table would refuse.
std::vector<StandardCutResultShapeRecord> squares(std::int64_t count, std::int64_t firstId = 1) {
    std::vector<StandardCutResultShapeRecord> records;
    for (std::int64_t id = firstId; id < firstId + count; ++id) records.push_back(square(id));
    return records;
}

// The numbers fit together: 10 sub-fields of 1000 make up the main field of 10000 in each
// direction. The start lies below zero on both axes, so a plain write with this grid also covers
// negative starts. Tests that need a bad grid change one field of it.
CutExportGrid validGrid() {
    CutExportGrid grid;
    grid.chipSizeX = grid.chipSizeY = 100000;
    grid.mainRow = grid.mainCol = 0;
    grid.mainStartX = -5000;
    grid.mainStartY = -7000;
    grid.mainSizeX = grid.mainSizeY = 10000;
    grid.subSizeX = grid.subSizeY = 1000;
    grid.numSubX = grid.numSubY = 10;
    grid.mainBitNum = 20;
    grid.subBitNum = 16;
    return grid;
}

// Our own tables and index in the file, committed or not visible at all.
const std::set<std::string> kOwnObjects = {"tv_graph_tables",        "cut",
                                           "tv_cut_export_metadata", "tv_cut_comparison",
                                           "tv_line_widths",         "tv_small_shape_processing",
                                           "tv_cut_export_order"};

// Gives each test a temporary folder of its own and one target path inside it. Since the writer
// refuses a target that exists, a test that writes several times to this path has to call
// removeTarget() between the writes or ask for replacement.
class Writer : public testing::Test {
protected:
    std::filesystem::path target() const { return folder_ / "src_cut_cut_result.db"; }
    // The smallest request the writer accepts: without records, supplier or grid it produces an
    // empty table. Tests add to it or spoil one field, so a refusal can be traced to that field.
    StandardCutResultRequest request() const {
        StandardCutResultRequest r;
        r.targetPath = target().string();
        r.sourceDatabasePath = "/work/db/src.db";
        r.tableName = "cut";
        r.cellName = "cut";
        r.layer = 3;
        r.coordinateUnitPm = 1000;
        r.generation = 1;
        return r;
    }
    // Looks the names up through a separate read-only connection, which sees committed data and
    // not what another connection still has in an open transaction. The result is the subset of
    // kOwnObjects present in the file.
    std::set<std::string> ownObjects() const {
        SqliteTestConnection db(target(), SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
        std::set<std::string> found;
        for (const std::string& name : kOwnObjects) {
            if (db.integer("SELECT count(*) FROM sqlite_master WHERE name='" + name + "';") != 0) found.insert(name);
        }
        return found;
    }
    // A failed write: nothing of ours committed, the file can go.
    void expectNothingCommitted(const std::string& name) {
        // The file itself must still be there, since the checks below open it; call this before
        // removeTarget(). BEGIN IMMEDIATE asks for SQLite's write lock at once, so it would return
        // a busy code instead of SQLITE_OK if the failed write had left a connection holding a
        // lock.
        ASSERT_TRUE(std::filesystem::exists(target())) << name;
        EXPECT_EQ(ownObjects(), std::set<std::string>{}) << name;
        SqliteTestConnection db(target(), SQLITE_OPEN_READWRITE, SqliteTestConnection::Spatialite::Skip);
        EXPECT_EQ(db.text("PRAGMA integrity_check;"), "ok") << name;
        EXPECT_EQ(db.tryExec("BEGIN IMMEDIATE; ROLLBACK;"), SQLITE_OK) << name << ": no lock left behind";
    }
    // Removing a file that isn't there sets no error code, so this can also be called before the
    // first write. A real failure, such as a file that is still held open on Windows, is reported
    // as a test failure without an exception.
    void removeTarget() {
        std::error_code ec;
        std::filesystem::remove(target(), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    tvtest::TempDir folder_;
};

TEST_F(Writer, WritesOneTableWithItsCatalogGridAndContext) {
    StandardCutResultRequest r = request();
    r.records = {square(1)};
    StandardCutResultShapeRecord circle = square(2);
    circle.type = "Circle";
    circle.centerX = 2250;
    circle.centerY = -250;
    circle.radius1 = 249.5;
    circle.radius2 = 0.25;
    // Minus one is also what a record holds when nobody sets the field: the point below leaves it
    // alone, and both rows are expected to store -1.
    circle.orgID = -1;
    r.records.push_back(circle);
    StandardCutResultShapeRecord point;
    point.id = 9;
    point.type = "Point";
    // Byte order, geometry type 1 for a point, then the two coordinates, as WKB lays them out.
    point.geometry = exposuretest::WkbWriter().order().u32(1).f64(-3).f64(4).bytes();
    point.dose = 0.0;
    r.records.push_back(point);
    r.exportGrid = validGrid();
    r.hasExportGrid = true;
    r.comparisonContext.sourceTable = "src_Layer_3";
    r.comparisonContext.sourceFingerprint = "geometry-dose-v1:" + std::string(64, '0');
    // The bounds are inclusive and cover the main field of the grid: -5000 + 10000 - 1 is 4999,
    // and -7000 + 10000 - 1 is 2999.
    r.comparisonContext.bounds = CutComparisonBounds{-5000, -7000, 4999, 2999};
    r.comparisonContext.reverseTone = false;
    r.hasComparisonContext = true;

    const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
    ASSERT_EQ(written.code, 0) << written.message;
    EXPECT_EQ(written.message, "");
    EXPECT_EQ(written.writtenCount, 3);

    SqliteTestConnection db(target());
    EXPECT_EQ(db.text("SELECT group_concat(tableName||','||role||','||schemaVersion||','||cellName||','||layer||','||"
                      "coordinateUnitPm||','||generation||','||exposureDatabasePath||','||exposureGeneration) "
                      "FROM tv_graph_tables;"),
              "cut,cut_result,3,cut,3,1000,1,/work/db/src.db,-1");
    // Probing a list of names finds expected columns and a few that must be absent, but it can't
    // notice a column nobody thought of. The count of 11 after the comparison closes that gap.
    std::set<std::string> columns;
    for (const char* name : {"id", "type", "dose", "centerX", "centerY", "radius1", "radius2", "orgID", "xNum", "yNum",
                             "geometry", "groupID", "angle1", "angle2", "extra"}) {
        if (db.integer("SELECT count(*) FROM pragma_table_info('cut') WHERE name='" + std::string(name) + "';") != 0) {
            columns.insert(name);
        }
    }
    EXPECT_EQ(columns, expectedCutResultColumns(3));
    EXPECT_EQ(db.integer("SELECT count(*) FROM pragma_table_info('cut');"), 11);
    EXPECT_EQ(
        db.text("SELECT group_concat(id||','||type||','||dose||','||centerX||','||centerY||','||radius1||','||"
                "radius2||','||orgID||','||xNum||','||yNum, ';') FROM (SELECT * FROM cut ORDER BY id);"),
        "1,Polygon,1.5,0,0,0.0,0.0,101,1,2;2,Circle,1.5,2250,-250,249.5,0.25,-1,2,2;9,Point,0.0,0,0,0.0,0.0,-1,0,0");
    // AsBinary turns the stored geometry back into WKB. Comparing hex digits shows that the exact
    // bytes of the request survive the round trip, not just an equal shape.
    for (const StandardCutResultShapeRecord& record : r.records) {
        EXPECT_EQ(db.text("SELECT hex(AsBinary(geometry)) FROM cut WHERE id=" + std::to_string(record.id) + ";"),
                  hex(record.geometry))
            << record.id;
    }
    EXPECT_EQ(
        db.text("SELECT group_concat(v) FROM (SELECT tableName||','||version||','||chipSizeX||','||chipSizeY||','||"
                "mainRow||','||mainCol||','||mainStartX||','||mainStartY||','||mainSizeX||','||mainSizeY||','||"
                "subSizeX||','||subSizeY||','||numSubX||','||numSubY||','||mainBitNum||','||subBitNum AS v "
                "FROM tv_cut_export_metadata);"),
        "cut,1,100000,100000,0,0,-5000,-7000,10000,10000,1000,1000,10,10,20,16");
    // The column order matters: the index sorts by row number, then column number, and uses the id
    // to settle ties. The text is compared whole, so a change of order or quoting in the writer
    // shows up here.
    EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name='tv_cut_export_order';"),
              "CREATE INDEX tv_cut_export_order ON \"cut\"(yNum,xNum,id)");
    EXPECT_EQ(db.integer("SELECT count(*) FROM tv_cut_comparison WHERE tableName='cut' AND version=1;"), 1);
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name IN ('tv_line_widths',"
                         "'tv_small_shape_processing');"),
              0)
        << "threshold 0: no small-shape tables";
}

// Polygons go to the table many rows to a statement; a point between them,
// the rows left at the end of a page and the last short run go one by one.
// Every row keeps its values, its order and the bytes SpatiaLite stores.
TEST_F(Writer, RowsWrittenManyToAStatementAreWhatSpatiaLiteStores) {
    std::vector<StandardCutResultShapeRecord> records;
    for (std::int64_t id = 1; id <= 90; ++id) {
        StandardCutResultShapeRecord record = square(id, 100 + static_cast<double>(id));
        // Doses are multiples of one half, which a double holds exactly and std::to_string prints
        // without loss in its six decimals. The expected text built further down depends on that,
        // as does the radius of 12.5.
        record.dose = 0.5 * static_cast<double>(id % 7);
        record.orgID = id % 5 == 0 ? -1 : 1000 - id;
        record.xNum = id % 9;
        record.yNum = id / 9;
        if (id == 40) {
            record.type = "Point";
            record.geometry = exposuretest::WkbWriter().order().u32(1).f64(-3).f64(4).bytes();
        }
        if (id == 41) {
            record.type = "Circle";
            record.centerX = 41000;
            record.radius1 = 12.5;
        }
        records.push_back(std::move(record));
    }
    // The pages hold 70 and 20 rows, so the special rows 40 and 41 fall inside the first page and
    // a short page ends the run. They sit behind a shared pointer because std::function may copy
    // the lambda, and the copies must go on consuming the same list.
    auto pages = std::make_shared<std::vector<std::vector<StandardCutResultShapeRecord>>>(
        std::vector<std::vector<StandardCutResultShapeRecord>>{{records.begin(), records.begin() + 70},
                                                               {records.begin() + 70, records.end()}});
    StandardCutResultRequest r = request();
    r.declaredTotal = 90;
    // Once the pages are used up the supplier returns true and leaves the batch as it came. A call
    // that succeeds without delivering rows means the end of the data, while false would mean an
    // error.
    r.recordSupplier = [pages](std::vector<StandardCutResultShapeRecord>& batch, std::string&) {
        if (!pages->empty()) {
            batch = pages->front();
            pages->erase(pages->begin());
        }
        return true;
    };
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
    ASSERT_EQ(written.code, 0) << written.message;

    SqliteTestConnection db(target());
    EXPECT_EQ(db.integer("SELECT count(*) FROM cut;"), 90);
    for (const StandardCutResultShapeRecord& record : records) {
        // Floating-point values pass through SQLite so that both sides use its number format:
        // std::to_string gives 0.500000 where SQLite prints 0.5. The expected geometry is likewise
        // made by SpatiaLite from the record's WKB with reference system 3857, so the comparison
        // covers the complete stored blob.
        const std::string values = std::to_string(record.id) + "," + record.type + "," +
                                   db.text("SELECT " + std::to_string(record.dose) + "+0.0;") + "," +
                                   std::to_string(record.centerX) + ",0," + db.text("SELECT " + std::to_string(record.radius1) + "+0.0;") +
                                   ",0.0," + std::to_string(record.orgID) + "," + std::to_string(record.xNum) + "," +
                                   std::to_string(record.yNum) + "," +
                                   db.text("SELECT hex(GeomFromWKB(x'" + hex(record.geometry) + "',3857));");
        EXPECT_EQ(db.text("SELECT id||','||type||','||dose||','||centerX||','||centerY||','||radius1||','||radius2||','||"
                          "orgID||','||xNum||','||yNum||','||hex(geometry) FROM cut WHERE id=" +
                          std::to_string(record.id) + ";"),
                  values);
    }
    // The recursive query produces the text 1,2,3 and so on up to 90, which the ids must match
    // when read in rowid order.
    EXPECT_EQ(db.text("SELECT group_concat(id) FROM (SELECT id FROM cut ORDER BY rowid);"),
              db.text("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<90) SELECT group_concat(i) "
                      "FROM n;"));
}

// Reads the table's rows in pages of 4096 as the cut's publication does: a
// NULL dose 0, a NULL orgID -1, other NULL numbers 0, SpatiaLite's AsBinary.
CutResultRecordSupplier tableSupplier(sqlite3* db, const std::string& table) {
    // The last id delivered is shared by the copies std::function may make of the lambda. It
    // starts at -1, so a row with id 0 would still be included in the first page.
    auto lastId = std::make_shared<std::int64_t>(-1);
    return [db, table, lastId](std::vector<StandardCutResultShapeRecord>& batch, std::string& error) {
        // Each page is a new query that starts after the last id seen, so no row is skipped or
        // repeated and no statement stays open between pages. The supplier keeps the raw
        // connection pointer, which must outlive it.
        SqliteStatement page(db, "SELECT id,type,dose,orgID,centerX,centerY,radius1,radius2,xNum,yNum,AsBinary("
                                 "geometry) FROM " + table + " WHERE id > ? ORDER BY id LIMIT 4096;");
        if (!page.ok() || !page.bind(1, *lastId)) {
            error = sqlite3_errmsg(db);
            return false;
        }
        int code = SQLITE_ROW;
        while ((code = page.step()) == SQLITE_ROW) {
            StandardCutResultShapeRecord record;
            record.id = page.int64(0);
            record.type = page.text(1);
            record.dose = page.isNull(2) ? 0.0 : page.real(2);
            record.orgID = page.isNull(3) ? -1 : page.int64(3);
            record.centerX = page.int64(4);
            record.centerY = page.int64(5);
            record.radius1 = page.real(6);
            record.radius2 = page.real(7);
            record.xNum = page.int64(8);
            record.yNum = page.int64(9);
            record.geometry = page.text(10);
            // AsBinary gives NULL for a stored value that is no geometry, and that arrives here as
            // empty bytes. The page ends with an error, so the writer fails instead of skipping
            // the row.
            if (record.geometry.empty()) {
                error = "cut-result row contains empty geometry";
                return false;
            }
            *lastId = record.id;
            batch.push_back(std::move(record));
        }
        // Leaving the loop with anything but SQLITE_DONE is a read error. An empty last page also
        // ends in SQLITE_DONE and returns true, which tells the writer that the rows are finished.
        if (code != SQLITE_DONE) error = sqlite3_errmsg(db);
        return code == SQLITE_DONE;
    };
}

// A database file's bytes with `more` commits added to the change counter of
// its header and to the number its version stamp is valid for.
std::string withMoreCommits(std::string bytes, std::uint32_t more) {
    // Both header fields are four bytes, most significant first, so they are decoded and encoded
    // by hand regardless of the machine's byte order. Adding 2 to 00 00 00 FF gives 00 00 01 01.
    // Input too short to contain a field comes back unchanged, which the cases without a file
    // below depend on.
    for (const std::size_t at : {std::size_t{24}, std::size_t{92}}) {
        if (bytes.size() < at + 4) return bytes;
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < 4; ++i) count = count << 8 | static_cast<unsigned char>(bytes[at + i]);
        count += more;
        for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(count >> (8 * (3 - i)) & 0xff);
    }
    return bytes;
}

// Rows copied from a table by SQLite itself are what their records write:
// every value with its storage class, the stored geometry, the order, the
// file's pages and the progress; a row the records refuse fails the copy with
// the same text. The table's connection is left as it was, whatever the
// outcome.
TEST_F(Writer, RowsCopiedFromATableAreWhatTheirRecordsWrite) {
    SqliteTestConnection work(folder_ / "work.db");
    // Columns without a type keep whatever storage class a row gives them.
    work.exec("CREATE TABLE fin(id INTEGER PRIMARY KEY, type, dose, centerX, centerY, radius1, radius2, angle1, orgID, "
              "extra, geometry, xNum, yNum);");
    // The 5000 rows are more than one page of 4096, so the copy has to continue across a page
    // border. Every seventh row has a NULL organisation number, which must come out as -1.
    work.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) INSERT INTO fin(id,type,dose,"
              "orgID,xNum,yNum,geometry) SELECT i,'Polygon',(i%3)*0.5,CASE WHEN i%7=0 THEN NULL ELSE i END,i%50,i/50,"
              "GeomFromText(printf('POLYGON((%d 0,%d 0,%d 700,%d 0))',i*1000,i*1000+500,i*1000+500,i*1000),3857) "
              "FROM n;");
    // These rows hold values whose type doesn't match the target column: numbers as text, a type
    // name as a blob, fractions and 1e30 where integers are wanted, and NULLs. The geometries vary
    // too, with another reference system, a ring with a hole, a point and a line. The jump from id
    // 5000 to 6001 keeps the ids from being a plain count.
    work.exec("INSERT INTO fin(id,type,dose,centerX,centerY,radius1,radius2,orgID,xNum,yNum,geometry) VALUES"
              "(6001,'Circle',NULL,12.7,'-3','2.5',1,'17','7',2.9,GeomFromText('POLYGON((0 0,9 0,9 9,0 0))',3857)),"
              "(6002,CAST('Polygon' AS BLOB),'abc',NULL,NULL,NULL,NULL,NULL,NULL,NULL,"
              "GeomFromText('POLYGON((0 0,9 0,9 9,0 9,0 0))',4326)),"
              "(6003,'Ring',-1,1e30,-1e30,'x',NULL,3.5,NULL,NULL,"
              "GeomFromText('POLYGON((0 0,90 0,90 90,0 90,0 0),(10 10,10 20,20 20,20 10,10 10))',3857)),"
              "(6004,'Point',2,NULL,NULL,NULL,NULL,NULL,NULL,NULL,MakePoint(-3,4,3857)),"
              "(6006,'PolygonLine',1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,"
              "GeomFromText('LINESTRING(0 0,5 5)',3857));");
    {
        // A polygon whose stored box is not its ring's.
        std::string blob = tvtest::rowsAsText(work.get(), "SELECT GeomFromText('POLYGON((1 1,8 1,8 8,1 1))',3857);")
                               .front();
        // The row text ends every column with a bar, which has to go before the hex digits are
        // read in pairs.
        blob.pop_back();
        std::string bytes;
        for (std::size_t i = 0; i < blob.size(); i += 2) bytes += static_cast<char>(std::stoi(blob.substr(i, 2), nullptr, 16));
        // In SpatiaLite's blob the bounding box follows six leading bytes as four doubles, so it
        // fills bytes 6 to 37. Zeroing it leaves the ring intact, and the test then shows whether
        // both ways of writing store the same box for such a row.
        std::fill(bytes.begin() + 6, bytes.begin() + 38, '\0');
        SqliteStatement insert(work.get(), "INSERT INTO fin(id,type,dose,geometry) VALUES(6005,'Polygon',1,?);");
        ASSERT_TRUE(sqlite3_bind_blob(insert.get(), 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) ==
                        SQLITE_OK &&
                    insert.step() == SQLITE_DONE);
    }
    const std::int64_t rows = work.integer("SELECT count(*) FROM fin;");
    // Each value is read together with its storage class, because 1, 1.0 and '1' could otherwise
    // pass for one another after conversion to text. Reading by rowid also pins the order of the
    // rows.
    const std::string columns =
        "SELECT id,type,typeof(type),dose,typeof(dose),centerX,typeof(centerX),centerY,typeof(centerY),radius1,"
        "typeof(radius1),radius2,typeof(radius2),orgID,typeof(orgID),xNum,typeof(xNum),yNum,typeof(yNum),"
        "hex(geometry) FROM cut ORDER BY rowid;";
    struct Outcome {
        StandardCutResultWriteResult written;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        std::vector<std::string> rows;
        std::string bytes;  // the file's, its history's timestamps made one
    };
    // Publishes the table once and collects everything the two ways of writing are compared by.
    // The supplier is set in both cases and only the row table differs, so any difference in the
    // outcome comes from copying. The previous file is removed first because both publications use
    // the same target.
    const auto publish = [&](bool fromTable) {
        removeTarget();
        Outcome outcome;
        StandardCutResultRequest r = request();
        r.syncedByCaller = true;
        r.exportGrid = validGrid();
        r.hasExportGrid = true;
        r.declaredTotal = rows;
        r.progress = [&](std::uint64_t written, std::uint64_t total) { outcome.progress.emplace_back(written, total); };
        r.recordSupplier = tableSupplier(work.get(), "fin");
        if (fromTable) r.rowTable = CutResultRowTable{work.get(), "fin"};
        outcome.written = StandardCutResultWriter::write(r);
        if (outcome.written.code == 0) {
            SqliteTestConnection result(target(), SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
            outcome.rows = tvtest::rowsAsText(result.get(), columns);
            EXPECT_EQ(result.text("PRAGMA integrity_check;"), "ok");
            // INDEXED BY makes SQLite use the named index or fail, so this counts index entries.
            // An index that is missing, or that lacks some rows, can't be covered by a plain table
            // scan.
            EXPECT_EQ(result.integer("SELECT count(*) FROM cut INDEXED BY tv_cut_export_order;"), rows);
        }
        if (outcome.written.code == 0) {
            {
                // The inner block closes the connection before the file is read, so the update is
                // complete on disk. The fixed time has the same 24 characters as a real stamp and
                // doesn't shift the page content. It costs one commit in either file, so the
                // difference between their commit counters stays the same.
                SqliteTestConnection stamped(target(), SQLITE_OPEN_READWRITE, SqliteTestConnection::Spatialite::Skip);
                stamped.exec("UPDATE spatialite_history SET timestamp = '2011-11-11T11:11:11.111Z';");
            }
            std::ifstream in(target(), std::ios::binary);
            outcome.bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // The table's connection: nothing attached, no transaction left.
        EXPECT_EQ(tvtest::rowsAsText(work.get(), "SELECT name FROM pragma_database_list ORDER BY seq;"),
                  std::vector<std::string>{"main|"});
        EXPECT_NE(sqlite3_get_autocommit(work.get()), 0);
        return outcome;
    };
    // Each change must be exactly reversed by its undo, since all cases share one table. Taking
    // 1000 from the ids above 6000 turns 6001 to 6006 into 5001 to 5006, which closes the gap. Id
    // 4097 is the first row of the second page, so that failure comes after a full page was
    // handled, while id 20 fails within the first.
    const struct {
        const char* name;
        const char* change;  // made to the table before both publications
        const char* undo;
    } cases[] = {
        {"every kind of value", "", ""},
        // Ids 1 to n without a gap are left to SQLite, which must give the same.
        {"ids from 1 without a gap", "UPDATE fin SET id=id-1000 WHERE id>6000;",
         "UPDATE fin SET id=id+1000 WHERE id>5000;"},
        {"an unsupported type", "UPDATE fin SET type='Trapezoid' WHERE id=4097;", "UPDATE fin SET type='Polygon' WHERE id=4097;"},
        {"a geometry that is no geometry", "UPDATE fin SET geometry='none' WHERE id=20;",
         "UPDATE fin SET geometry=GeomFromText('POLYGON((20000 0,20500 0,20500 700,20000 0))',3857) WHERE id=20;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        work.exec(c.change);
        const Outcome records = publish(false);
        const Outcome copied = publish(true);
        // Undone before the checks, because an ASSERT below can leave the test early.
        work.exec(c.undo);
        EXPECT_EQ(copied.written.code, records.written.code);
        EXPECT_EQ(copied.written.message, records.written.message);
        EXPECT_EQ(copied.written.writtenCount, records.written.writtenCount);
        EXPECT_EQ(copied.rows, records.rows);
        // Byte for byte the same pages. The header counts the commits: the
        // copy's file takes two more (its tables, and its rows, go in
        // transactions of their own).
        EXPECT_TRUE(copied.bytes == withMoreCommits(records.bytes, 2));
        if (std::string(c.change).empty() || std::string(c.name) == "ids from 1 without a gap") {
            ASSERT_EQ(copied.written.code, 0) << copied.written.message;
            EXPECT_EQ(copied.rows.size(), static_cast<std::size_t>(rows));
            EXPECT_EQ(copied.progress, records.progress);
            // The table has 5000 generated rows and 6 special ones, so the last report is 5006 of
            // 5006.
            EXPECT_EQ(copied.progress.back(), std::make_pair(std::uint64_t(rows), std::uint64_t(rows)));
        } else {
            EXPECT_EQ(copied.written.code, 2);
        }
    }

    // Cancelled between two pages, or a progress function that throws: the
    // copy stops there and the connection comes back as it was.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "progress throws" : "cancelled");
        removeTarget();
        StandardCutResultRequest r = request();
        r.syncedByCaller = true;
        r.declaredTotal = rows;
        r.cancelFlag = std::make_shared<std::atomic<bool>>(false);
        // The table has more than 4096 rows, so the first report comes while rows are still
        // outstanding. No supplier is set in this request, which leaves the row table as the
        // single source of rows.
        r.progress = [&](std::uint64_t, std::uint64_t) {
            if (throws) throw std::runtime_error("progress failed");
            r.cancelFlag->store(true);
        };
        r.rowTable = CutResultRowTable{work.get(), "fin"};
        if (throws) {
            EXPECT_THROW(StandardCutResultWriter::write(r), std::runtime_error);
        } else {
            const StandardCutResultWriteResult cancelled = StandardCutResultWriter::write(r);
            EXPECT_EQ(cancelled.code, 2);
            EXPECT_EQ(cancelled.message, "cancelled");
        }
        EXPECT_EQ(tvtest::rowsAsText(work.get(), "SELECT name FROM pragma_database_list ORDER BY seq;"),
                  std::vector<std::string>{"main|"});
        EXPECT_NE(sqlite3_get_autocommit(work.get()), 0);
        // The source table must be whole as well: a copy that stops halfway may not take rows from
        // it or leave it inside a transaction.
        EXPECT_EQ(work.integer("SELECT count(*) FROM fin;"), rows);
    }
}

// Past 2^18 rows the export order is made by a connection of the file's own,
// after the table's connection copied the rows: the file is still the one
// the records write, page for page.
TEST_F(Writer, ManyRowsCopiedFromATableAreWhatTheirRecordsWrite) {
    SqliteTestConnection work(folder_ / "work.db");
    work.exec("CREATE TABLE fin(id INTEGER PRIMARY KEY, type, dose, centerX, centerY, radius1, radius2, orgID, xNum, "
              "yNum, geometry);");
    // One row more than 2^18, that is 262145, the smallest count past the limit named above.
    const std::int64_t rows = (std::int64_t{1} << 18) + 1;
    // The geometry comes from a subquery that doesn't depend on the row, so SQLite evaluates it
    // once instead of parsing the text 262145 times. The pair of xNum and yNum repeats after 97 *
    // 89 = 8633 rows, so each pair occurs about 30 times and the id has to decide the order within
    // the index.
    work.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
              ") INSERT INTO fin(id,type,dose,orgID,xNum,yNum,geometry) SELECT i,'Polygon',0.5,i,i%97,i%89,(SELECT "
              "GeomFromText('POLYGON((0 0,500 0,500 700,0 0))',3857)) FROM n;");
    const auto publish = [&](bool fromTable) {
        removeTarget();
        StandardCutResultRequest r = request();
        r.syncedByCaller = true;
        r.exportGrid = validGrid();
        r.hasExportGrid = true;
        r.declaredTotal = rows;
        r.recordSupplier = tableSupplier(work.get(), "fin");
        if (fromTable) r.rowTable = CutResultRowTable{work.get(), "fin"};
        const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
        EXPECT_EQ(written.code, 0) << written.message;
        EXPECT_EQ(written.writtenCount, rows);
        {
            SqliteTestConnection stamped(target(), SQLITE_OPEN_READWRITE, SqliteTestConnection::Spatialite::Skip);
            stamped.exec("UPDATE spatialite_history SET timestamp = '2011-11-11T11:11:11.111Z';");
        }
        std::ifstream in(target(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string records = publish(false);
    const std::string copied = publish(true);
    // Guards the comparison that follows, which two empty or nearly empty files would also
    // satisfy. The limit is 2000 pages of 4096 bytes.
    ASSERT_GT(records.size(), 4096U * 2000);
    // A plain boolean keeps a mismatch from printing two files of several megabytes.
    EXPECT_TRUE(copied == withMoreCommits(records, 2));
    EXPECT_EQ(tvtest::rowsAsText(work.get(), "SELECT name FROM pragma_database_list ORDER BY seq;"),
              std::vector<std::string>{"main|"});
}

// Every SpatiaLite object a file made by InitSpatialMetaData(1) holds and
// the rows of its tables (virtual ones are SpatiaLite's code), the history
// without its timestamps; those alone, in order.
struct SpatialMetaData {
    std::vector<std::string> rows;
    // Kept apart from the rows because the times differ from file to file. The rows are compared
    // for equality, the stamps against the time span of the write.
    std::vector<std::string> stamps;
};

// Opened without SpatiaLite, so its virtual tables can't be queried here; the second query leaves
// them out, and they are compared by their definition alone. The writer's own objects are excluded
// by name and also by the table they belong to, which covers indexes SQLite adds to those tables
// by itself.
SpatialMetaData spatialMetaData(const std::filesystem::path& file) {
    SqliteTestConnection db(file, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    SpatialMetaData found;
    const std::string own = "('tv_graph_tables','cut','tv_cut_export_metadata','tv_cut_comparison','tv_line_widths',"
                            "'tv_small_shape_processing','tv_cut_export_order')";
    found.rows = tvtest::rowsAsText(db.get(), "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT IN " +
                                                  own + " AND tbl_name NOT IN " + own + " ORDER BY name;");
    for (const std::string& table :
         tvtest::rowsAsText(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                                          "AND name NOT IN " + own + " ORDER BY name;")) {
        // Cuts off the bar that rowsAsText puts after the column, leaving the bare table name for
        // the next query.
        const std::string name = table.substr(0, table.size() - 1);
        const std::string columns =
            name == "spatialite_history" ? "event_id, table_name, geometry_column, event, ver_sqlite, ver_splite" : "*";
        for (const std::string& row : tvtest::rowsAsText(db.get(), "SELECT " + columns + " FROM " + name + ";")) {
            found.rows.push_back(name + ":" + row);
        }
    }
    found.stamps = tvtest::rowsAsText(db.get(), "SELECT timestamp FROM spatialite_history ORDER BY event_id;");
    return found;
}

// Every field has a fixed width and the largest unit comes first, so comparing two of these
// strings as text compares the times. The clock is SQLite's, with milliseconds.
std::string utcNow(sqlite3* db) {
    return tvtest::rowsAsText(db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now');").front();
}

TEST_F(Writer, SpatialMetaDataIsWhatInitSpatialMetaDataWrites) {
    const std::filesystem::path reference = folder_ / "reference.db";
    {
        // The reference is made by SpatiaLite directly, without the writer or a kept image. The
        // block closes it before its bytes are read for the damaged images.
        SqliteTestConnection db(reference, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db.spatialiteCall("SELECT InitSpatialMetaData(1);"));
    }
    const SpatialMetaData expected = spatialMetaData(reference);
    ASSERT_GT(expected.rows.size(), 6000U) << "the reference systems are filled";

    // Written one after another, the first with no image kept yet, then on
    // two threads at once, then from damaged images: one that is no file,
    // one whose pages are found zeroed only when its copy is stamped. Rows
    // copied from a table as well, whose connection then makes the file.
    replaceSpatialMetaDataImageForTest({});
    std::string image;
    {
        std::ifstream file(reference, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(file), {});
    }
    ASSERT_GT(image.size(), 4096U * 100);
    const std::string damaged[] = {std::string(image.size(), '\x5a'),
                                   image.substr(0, 4096) + std::string(image.size() - 4096, '\0')};
    SqliteTestConnection clock(":memory:", SQLITE_OPEN_READWRITE, SqliteTestConnection::Spatialite::Skip);
    std::vector<std::filesystem::path> files;
    // This runs on two threads at once further down. Each call builds its own request and reads
    // nothing but the fixture's folder, so the calls share no data that changes.
    const auto write = [&](const std::filesystem::path& file) {
        StandardCutResultRequest r = request();
        r.targetPath = file.string();
        r.records = squares(2);
        return StandardCutResultWriter::write(r).code;
    };
    SqliteTestConnection work(folder_ / "work.db");
    work.exec("CREATE TABLE fin(id INTEGER PRIMARY KEY,type,dose,centerX,centerY,radius1,radius2,orgID,xNum,yNum,"
              "geometry);");
    work.exec("INSERT INTO fin(id,type,dose,geometry) VALUES(1,'Polygon',1,GeomFromText('POLYGON((0 0,9 0,9 9,0 9,0 "
              "0))',3857)),(2,'Polygon',1,GeomFromText('POLYGON((20 0,29 0,29 9,20 9,20 0))',3857));");
    // Carries no records and no supplier, so both rows must come through the work connection. That
    // connection is not shared between threads: this function is called after both have been
    // joined.
    const auto writeFromTable = [&](const std::filesystem::path& file) {
        StandardCutResultRequest r = request();
        r.targetPath = file.string();
        r.syncedByCaller = true;
        r.declaredTotal = 2;
        r.rowTable = CutResultRowTable{work.get(), "fin"};
        return StandardCutResultWriter::write(r).code;
    };
    // The time just before each file's write: the second file's metadata
    // was made before it, during the first write.
    std::vector<std::string> before;
    for (int i = 0; i < 2; ++i) {
        files.push_back(folder_ / ("sequential" + std::to_string(i) + ".db"));
        before.push_back(utcNow(clock.get()));
        ASSERT_EQ(write(files.back()), 0);
    }
    // Both paths are added before the threads start. The threads refer to elements of the vector,
    // and adding one while they run could move its storage.
    files.push_back(folder_ / "thread0.db");
    files.push_back(folder_ / "thread1.db");
    before.push_back(utcNow(clock.get()));
    // Both threads share one lower limit, taken before either starts, since it isn't known which
    // of them writes first.
    before.push_back(before.back());
    // Starts at -1 so that a thread that doesn't finish its write can't be taken for a success.
    // Each thread sets its own element, and the values are read after both joins.
    std::int32_t codes[2] = {-1, -1};
    {
        std::thread first([&] { codes[0] = write(files[2]); });
        std::thread second([&] { codes[1] = write(files[3]); });
        first.join();
        second.join();
    }
    files.push_back(folder_ / "table.db");
    before.push_back(utcNow(clock.get()));
    EXPECT_EQ(writeFromTable(files.back()), 0);
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        // The damaged image is put in once per round, ahead of the write from records. The write
        // from the table then works with whatever image that first write left. Both must succeed,
        // so a bad image may cost time but not the result.
        replaceSpatialMetaDataImageForTest(damaged[i]);
        files.push_back(folder_ / ("damaged" + std::to_string(i) + ".db"));
        before.push_back(utcNow(clock.get()));
        EXPECT_EQ(write(files.back()), 0) << files.back();
        files.push_back(folder_ / ("damaged" + std::to_string(i) + "-table.db"));
        before.push_back(utcNow(clock.get()));
        EXPECT_EQ(writeFromTable(files.back()), 0) << files.back();
    }
    // Clears the image again so that later tests in the same process don't start from a damaged
    // one.
    replaceSpatialMetaDataImageForTest({});
    const std::string after = utcNow(clock.get());
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    // The lists of files and of start times run in parallel: each file needs one entry in before,
    // or the limits below would belong to another file.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::filesystem::path& file = files[i];
        const SpatialMetaData written = spatialMetaData(file);
        EXPECT_EQ(written.rows, expected.rows) << file;
        ASSERT_EQ(written.stamps.size(), expected.stamps.size()) << file;
        for (const std::string& stamp : written.stamps) {
            // Stamped at the write, in InitSpatialMetaData's own format.
            EXPECT_GE(stamp, before[i]) << file;
            EXPECT_LE(stamp, after) << file;
            EXPECT_EQ(stamp.size(), after.size()) << file;
        }
        SqliteTestConnection db(file, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
        EXPECT_EQ(db.integer("SELECT count(*) FROM cut;"), 2) << file;
        EXPECT_EQ(db.text("PRAGMA integrity_check;"), "ok") << file;
    }
}

// The image the build embeds must give every file the bytes an image built
// in the process gives it: result files written from either, and databases
// given the metadata through SQLite's backup, are the same page by page once
// their histories carry the same time.
TEST_F(Writer, FilesFromTheEmbeddedMetaDataImageAreThoseFromOneBuiltAtRunTime) {
    ASSERT_FALSE(embeddedSpatialMetaDataImage().empty()) << "the tests run on the libraries of the build";
    // Sets the history to a fixed time and cuts the file into SQLite pages of 4096 bytes, so that
    // a difference can be reported by page. It changes the file it is given, and the inner block
    // closes the connection before the bytes are read.
    const auto pages = [](const std::filesystem::path& file) {
        {
            SqliteTestConnection db(file, SQLITE_OPEN_READWRITE, SqliteTestConnection::Spatialite::Skip);
            db.exec("UPDATE spatialite_history SET timestamp = '2011-11-11T11:11:11.111Z';");
        }
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::vector<std::string> split;
        for (std::size_t at = 0; at < bytes.size(); at += 4096) split.push_back(bytes.substr(at, 4096));
        return split;
    };
    // Produces one result file through the writer and one database through the backup, as both
    // take their metadata from the same image. The backup's connection is closed before the pages
    // are read, because that step opens the file again for writing.
    const auto write = [&](const std::string& name) {
        StandardCutResultRequest r = request();
        r.targetPath = (folder_ / (name + "-result.db")).string();
        r.records = squares(40);
        EXPECT_EQ(StandardCutResultWriter::write(r).code, 0) << name;
        const std::filesystem::path copied = folder_ / (name + "-backup.db");
        ScopedSpatialiteDb db;
        EXPECT_TRUE(db.open(copied.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) << name;
        EXPECT_EQ(copyFreshSpatialMetaData(db), TvErrSuccess) << name;
        EXPECT_EQ(db.close(), SQLITE_OK);
        return std::vector<std::vector<std::string>>{pages(r.targetPath), pages(copied)};
    };
    // The switch comes first and the kept image is dropped second, so that the next write has to
    // obtain a new image by the way just chosen. Without the second reset below, the image built
    // in the first pass could serve the second as well, and the test would compare it with itself.
    // The switch also ends in the position that allows the embedded image.
    allowEmbeddedSpatialMetaDataImageForTest(false);
    replaceSpatialMetaDataImageForTest({});
    const auto built = write("built");
    allowEmbeddedSpatialMetaDataImageForTest(true);
    replaceSpatialMetaDataImageForTest({});
    const auto embedded = write("embedded");
    ASSERT_EQ(built.size(), embedded.size());
    for (std::size_t file = 0; file < built.size(); ++file) {
        ASSERT_GT(built[file].size(), 1000U) << "the reference systems are there";
        ASSERT_EQ(built[file].size(), embedded[file].size()) << "file " << file;
        for (std::size_t page = 0; page < built[file].size(); ++page) {
            // Pages are numbered from 1, as SQLite does. The loop stops at the first difference,
            // since one wrong page is often followed by many more.
            ASSERT_TRUE(built[file][page] == embedded[file][page]) << "file " << file << ", page " << page + 1;
        }
    }
}

TEST_F(Writer, RefusedRequestsCreateNoFile) {
    struct Case {
        const char* name;
        std::function<void(StandardCutResultRequest&)> change;
    };
    const Case cases[] = {
        {"layer 128", [](StandardCutResultRequest& r) { r.layer = 128; }},
        {"layer -1", [](StandardCutResultRequest& r) { r.layer = -1; }},
        {"unit 0", [](StandardCutResultRequest& r) { r.coordinateUnitPm = 0; }},
        {"generation -1", [](StandardCutResultRequest& r) { r.generation = -1; }},
        {"table name starting with a digit", [](StandardCutResultRequest& r) { r.tableName = "1cut"; }},
        {"table name with a quote", [](StandardCutResultRequest& r) { r.tableName = "cut\";DROP"; }},
        {"threshold 2^32", [](StandardCutResultRequest& r) { r.smallShapeThresholdPm = 4294967296LL; }},
        {"negative threshold", [](StandardCutResultRequest& r) { r.smallShapeThresholdPm = -1; }},
        {"no cell", [](StandardCutResultRequest& r) { r.cellName.clear(); }},
        {"no source", [](StandardCutResultRequest& r) { r.sourceDatabasePath.clear(); }},
    };
    // No case removes the target: a refused request mustn't create it, so a file left by one case
    // would show up in its own check. Code 1 stands for a request that was turned down, in
    // contrast to code 2 for a write that failed on the way.
    for (const Case& c : cases) {
        StandardCutResultRequest r = request();
        c.change(r);
        const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
        EXPECT_EQ(written.code, 1) << c.name;
        EXPECT_EQ(written.message, "invalid standard cut-result writer request") << c.name;
        EXPECT_FALSE(std::filesystem::exists(target())) << c.name;
    }
    // The values right at the limits must pass: 4294967295 is one below the refused threshold, 127
    // one below the refused layer, and 0 one above the refused generation.
    StandardCutResultRequest largest = request();
    largest.smallShapeThresholdPm = 4294967295LL;
    largest.layer = 127;
    largest.generation = 0;
    EXPECT_EQ(StandardCutResultWriter::write(largest).code, 0);
}

TEST_F(Writer, ExistingTargetIsKeptUnlessReplaced) {
    tvtest::writeFile(target(), "not a database");
    StandardCutResultRequest r = request();
    r.records = squares(2);
    const StandardCutResultWriteResult refused = StandardCutResultWriter::write(r);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.message, "standard cut-result database already exists");
    // The refusal must leave the old content alone, so the bytes are compared and not just the
    // existence of the file.
    EXPECT_EQ(tvtest::readFile(target()), "not a database");

    std::filesystem::remove(target());
    // The link points to nothing, so std::filesystem::exists, which follows links, would report
    // that no entry is there. The expected refusal requires looking at the link itself.
    std::filesystem::create_directory_symlink(folder_ / "nowhere", target());
    EXPECT_EQ(StandardCutResultWriter::write(r).code, 1) << "a dangling link is an existing entry";
    std::filesystem::remove(target());

    tvtest::writeFile(target(), "not a database");
    // The replaced file isn't a database, which shows that replacement doesn't depend on SQLite
    // being able to read the old content.
    r.replaceExisting = true;
    const StandardCutResultWriteResult replaced = StandardCutResultWriter::write(r);
    EXPECT_EQ(replaced.code, 0) << replaced.message;
    EXPECT_EQ(replaced.writtenCount, 2);
}

TEST_F(Writer, GridIsCheckedAndOptional) {
    struct Case {
        const char* name;
        std::function<void(CutExportGrid&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"mainBitNum 0", [](CutExportGrid& g) { g.mainBitNum = 0; }, false},
        {"mainBitNum 33", [](CutExportGrid& g) { g.mainBitNum = 33; }, false},
        {"subBitNum 33", [](CutExportGrid& g) { g.subBitNum = 33; }, false},
        {"numSubX 0", [](CutExportGrid& g) { g.numSubX = 0; }, false},
        {"chipSizeY 0", [](CutExportGrid& g) { g.chipSizeY = 0; }, false},
        {"mainRow -1", [](CutExportGrid& g) { g.mainRow = -1; }, false},
        {"bit counts 1 and 32", [](CutExportGrid& g) { g.mainBitNum = 1, g.subBitNum = 32; }, true},
        {"negative starts", [](CutExportGrid& g) { g.mainStartX = g.mainStartY = -1; }, true},
    };
    // A bad grid gives code 1 like a refused request, but it is found later: the file already
    // exists by then, and the helper checks that nothing of the writer's own was committed to it.
    // Bit counts from 1 to 32 are accepted, so the cases take 0 and 33 as the nearest bad values.
    for (const Case& c : cases) {
        StandardCutResultRequest r = request();
        r.records = squares(3);
        r.exportGrid = validGrid();
        c.change(r.exportGrid);
        r.hasExportGrid = true;
        const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
        if (c.accepted) {
            EXPECT_EQ(written.code, 0) << c.name << ": " << written.message;
        } else {
            EXPECT_EQ(written.code, 1) << c.name;
            EXPECT_EQ(written.message, "invalid cut-result exposure grid") << c.name;
            expectNothingCommitted(c.name);
        }
        removeTarget();
    }

    const StandardCutResultWriteResult plain = StandardCutResultWriter::write(request());
    ASSERT_EQ(plain.code, 0) << plain.message;
    EXPECT_EQ(plain.writtenCount, 0) << "no records: an empty table";
    // Without a grid there is neither export metadata nor the export index, and without a
    // comparison context no comparison table. The catalog and the cut table remain.
    EXPECT_EQ(ownObjects(), (std::set<std::string>{"tv_graph_tables", "cut"}));
}

TEST_F(Writer, FailedWritesCommitNothing) {
    // Hands out the given batches one per call and then succeeds without adding rows, which ends
    // the data. The list is shared so that copies of the returned function continue where the last
    // call stopped.
    const auto supplierOf = [](std::vector<std::vector<StandardCutResultShapeRecord>> batches) {
        auto remaining = std::make_shared<std::vector<std::vector<StandardCutResultShapeRecord>>>(std::move(batches));
        return [remaining](std::vector<StandardCutResultShapeRecord>& batch, std::string&) {
            if (!remaining->empty()) {
                batch = remaining->front();
                remaining->erase(remaining->begin());
            }
            return true;
        };
    };
    struct Case {
        const char* name;
        std::function<void(StandardCutResultRequest&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"supplier short of the total",
         [&](StandardCutResultRequest& r) {
             // Two batches of 4 make 8 rows with ids 4 to 11, well short of 20. The supplier
             // itself reports no error, so the shortfall can only be noticed by counting.
             r.declaredTotal = 20;
             r.recordSupplier = supplierOf({squares(4, 4), squares(4, 8)});
         },
         "written shape count does not match declared total"},
        {"declared total 0 with a supplier",
         [&](StandardCutResultRequest& r) { r.recordSupplier = supplierOf({squares(1, 4)}); },
         "written shape count does not match declared total"},
        {"an Ellipse", [](StandardCutResultRequest& r) { r.records[1].type = "Ellipse"; },
         "图形 2: unsupported cut-result shape type \"Ellipse\""},
        {"an empty WKB",
         [](StandardCutResultRequest& r) { r.records[1].type = "Point", r.records[1].geometry.clear(); },
         "图形 2: cut-result geometry is empty or too large"},
        {"a WKB SpatiaLite cannot read",
         [](StandardCutResultRequest& r) { r.records[1].type = "Point", r.records[1].geometry = "xyz"; },
         "NOT NULL constraint failed: cut.geometry"},
        {"a duplicate id", [](StandardCutResultRequest& r) { r.records[1].id = 1; },
         "UNIQUE constraint failed: cut.id"},
        {"supplier returning false",
         [](StandardCutResultRequest& r) {
             // The supplier's own error text must reach the caller unchanged, as this is where the
             // reason for a failed read is known.
             r.recordSupplier = [](std::vector<StandardCutResultShapeRecord>&, std::string& error) {
                 error = "cut-result row contains empty geometry";
                 return false;
             };
         },
         "cut-result row contains empty geometry"},
        {"incomplete comparison context",
         [](StandardCutResultRequest& r) {
             r.hasComparisonContext = true;
             r.comparisonContext.sourceTable = "src";
         },
         "Invalid cut comparison context"},
    };
    for (const Case& c : cases) {
        // Grid and threshold are set in every case, so the export and small-shape tables are part
        // of the work that has to disappear. The squares are 500 wide, above the threshold of 100,
        // and stay polygons. A case with a supplier gets its rows from there, although the request
        // still carries these records.
        StandardCutResultRequest r = request();
        r.records = squares(3);
        r.exportGrid = validGrid();
        r.hasExportGrid = true;
        r.smallShapeThresholdPm = 100;
        c.change(r);
        const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
        EXPECT_EQ(written.code, 2) << c.name;
        EXPECT_EQ(written.message, c.message) << c.name;
        expectNothingCommitted(c.name);
        removeTarget();
    }
}

TEST_F(Writer, ProgressEvery4096RowsAndAtTheEnd) {
    StandardCutResultRequest r = request();
    r.records = squares(5000);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    r.progress = [&](std::uint64_t written, std::uint64_t total) { calls.emplace_back(written, total); };
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
    ASSERT_EQ(written.code, 0) << written.message;
    // With 5000 records the first report comes at the full 4096 and the second at the end. The
    // total is the number of records, although declaredTotal isn't set.
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4096, 5000}, {5000, 5000}}));
}

TEST_F(Writer, CancelAnywhereCommitsNothing) {
    // Stands for a flag the thread had before the write. It stays false throughout, so each
    // cancellation below comes from the request's flag, and finding this one in place afterwards
    // shows that the writer put it back.
    const SharedCancelFlag outer = std::make_shared<std::atomic<bool>>(false);
    ScopedThreadCancelFlag outerScope(outer);

    StandardCutResultRequest atEntry = request();
    // Set before the call, so the write must stop before it creates the file. The later
    // cancellations do leave a file behind.
    atEntry.cancelFlag = std::make_shared<std::atomic<bool>>(true);
    const StandardCutResultWriteResult entry = StandardCutResultWriter::write(atEntry);
    EXPECT_EQ(entry.code, 2);
    EXPECT_EQ(entry.message, "cancelled");
    EXPECT_FALSE(std::filesystem::exists(target()));

    enum class When { BetweenBatches, InTheRowLoop, BeforeCommit };
    for (When when : {When::BetweenBatches, When::InTheRowLoop, When::BeforeCommit}) {
        SCOPED_TRACE(static_cast<int>(when));
        StandardCutResultRequest r = request();
        r.cancelFlag = std::make_shared<std::atomic<bool>>(false);
        int supplierCalls = 0;
        std::uint64_t lastWritten = 0;
        switch (when) {
            case When::BetweenBatches:
                r.declaredTotal = 8192;
                r.recordSupplier = [&](std::vector<StandardCutResultShapeRecord>& batch, std::string&) {
                    // The counter moves on with each call: the first batch has ids 1 to 4096 and a
                    // second would have 4097 to 8192. The cancellation after 4096 rows must keep
                    // that second call from happening.
                    batch = squares(4096, 1 + 4096 * supplierCalls++);
                    return true;
                };
                r.progress = [&](std::uint64_t written, std::uint64_t) {
                    if (written == 4096) r.cancelFlag->store(true);
                };
                break;
            case When::InTheRowLoop:
                r.records = squares(5000);
                r.progress = [&](std::uint64_t written, std::uint64_t) {
                    lastWritten = written;
                    // All 5000 records are already in memory here, so the flag has to be noticed
                    // while the rows are being written. The last report stays at 4096 because the
                    // final one at 5000 is not reached.
                    if (written == 4096) r.cancelFlag->store(true);
                };
                break;
            case When::BeforeCommit:
                r.records = squares(10);
                r.progress = [&](std::uint64_t written, std::uint64_t total) {
                    // Ten rows are too few for a report along the way, so the one report comes
                    // when all rows are written. Cancelling there tests the last moment at which
                    // the write can still be undone.
                    if (written == total) r.cancelFlag->store(true);
                };
                break;
        }
        const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
        EXPECT_EQ(written.code, 2);
        EXPECT_EQ(written.message, "cancelled");
        expectNothingCommitted("cancelled write");
        EXPECT_EQ(CuttingThreadContext::current().cancelFlag, outer) << "the thread's own flag is back";
        if (when == When::BetweenBatches) {
            EXPECT_EQ(supplierCalls, 1);
        }
        if (when == When::InTheRowLoop) {
            EXPECT_EQ(lastWritten, 4096U);
        }
        removeTarget();
    }
}

// Exceptions of the caller's functions leave the writer; the thread must not
// keep the request's flag, and the file must hold nothing and stay removable.
TEST_F(Writer, ThrowingCallbacksRestoreTheThreadAndCommitNothing) {
    const SharedCancelFlag outer = std::make_shared<std::atomic<bool>>(false);
    ScopedThreadCancelFlag outerScope(outer);
    for (bool fromSupplier : {true, false}) {
        SCOPED_TRACE(fromSupplier ? "supplier" : "progress");
        StandardCutResultRequest r = request();
        r.cancelFlag = std::make_shared<std::atomic<bool>>(false);
        r.records = squares(2);
        r.exportGrid = validGrid();
        r.hasExportGrid = true;
        // The records set above serve the progress case. In the supplier case the rows would come
        // from the supplier, which throws on its first call, before it delivers anything.
        if (fromSupplier) {
            r.declaredTotal = 2;
            // The return type has to be written out: a body that only throws would deduce void,
            // which doesn't convert to a function returning bool.
            r.recordSupplier = [](std::vector<StandardCutResultShapeRecord>&, std::string&) -> bool {
                throw std::runtime_error("supplier failed");
            };
        } else {
            r.progress = [](std::uint64_t, std::uint64_t) { throw std::runtime_error("progress failed"); };
        }
        try {
            StandardCutResultWriter::write(r);
            ADD_FAILURE() << "the exception must reach the caller";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), fromSupplier ? "supplier failed" : "progress failed");
        }
        EXPECT_EQ(CuttingThreadContext::current().cancelFlag, outer);
        // The exception has left the writer by now, so its connection must have been closed and
        // its transaction rolled back on the way out. A connection left open would show here as a
        // lock, or as a failure to remove the file on some platforms.
        expectNothingCommitted("thrown");
        removeTarget();
        EXPECT_FALSE(std::filesystem::exists(target()));
    }
}

TEST_F(Writer, SmallPolygonsBecomeCentreLinesAtTheThreshold) {
    std::vector<StandardCutResultShapeRecord> records = {square(1, 500)};
    StandardCutResultShapeRecord thin = square(2);
    // The rectangle is 10 wide and 1000 high. Halfway between 2000 and 2010 lies 2005, so its
    // centre line runs from (2005, 0) to (2005, 1000) and its recorded width is 10.
    thin.geometry = rectangleWkb(2000, 0, 2010, 1000);
    thin.centerX = 77;  // a converted row loses centre and radii
    thin.radius1 = 5;
    records.push_back(thin);
    // The outline is 20 wide, well under the threshold of 100, so the type alone decides that this
    // row stays as it is.
    StandardCutResultShapeRecord smallCircle = square(3, 20);
    smallCircle.type = "Circle";
    smallCircle.radius1 = 10;
    records.push_back(smallCircle);

    // Threshold 0 turns the conversion off. The same records are then written unchanged, centre
    // and radius included, which gives the baseline for the pass with 100.
    for (std::int64_t threshold : {std::int64_t{0}, std::int64_t{100}}) {
        SCOPED_TRACE(threshold);
        StandardCutResultRequest r = request();
        r.records = records;
        r.smallShapeThresholdPm = threshold;
        const StandardCutResultWriteResult written = StandardCutResultWriter::write(r);
        ASSERT_EQ(written.code, 0) << written.message;

        SqliteTestConnection db(target());
        EXPECT_EQ(db.text("SELECT group_concat(type||','||centerX||','||radius1||','||ST_AsText(GeomFromWKB("
                          "AsBinary(geometry))), ';') FROM (SELECT * FROM cut WHERE id=2);"),
                  threshold == 0 ? "Polygon,77,5.0,POLYGON((2000 0, 2010 0, 2010 1000, 2000 1000, 2000 0))"
                                 : "PolygonLine,0,0.0,LINESTRING(2005 0, 2005 1000)");
        EXPECT_EQ(db.text("SELECT type FROM cut WHERE id=3;"), "Circle") << "only polygons are converted";
        EXPECT_EQ(db.text("SELECT hex(AsBinary(geometry)) FROM cut WHERE id=1;"), hex(records[0].geometry));

        ScopedSpatialiteDb reader;
        ASSERT_TRUE(reader.open(target().string(), SQLITE_OPEN_READONLY));
        std::map<std::int64_t, std::int64_t> widths;
        std::uint64_t displayWidth = 7;
        std::string error;
        // The width is read back through the reader the rest of the program can use, so this also
        // shows that the writer's tables pass the checks the reader makes. With threshold 0 the
        // tables are absent, and the read still succeeds with no widths.
        ASSERT_TRUE(readLineWidthMetadata(reader.handle, "cut", widths, displayWidth, error)) << error;
        using Widths = std::map<std::int64_t, std::int64_t>;
        EXPECT_EQ(widths, threshold == 0 ? Widths() : Widths({{2, 10}}));
        if (threshold != 0) {
            EXPECT_EQ(db.text("SELECT sourceResultPath||','||thresholdPm||','||convertedPolygons||','||splitPolylines||"
                              "','||skippedZeroSegments FROM tv_small_shape_processing WHERE tableName='cut';"),
                      "/work/db/src.db,100,1,0,0");
        } else {
            EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name LIKE 'tv_%width%' OR name LIKE "
                                 "'tv_small%';"),
                      0);
        }
        removeTarget();
    }

    StandardCutResultRequest refused = request();
    refused.records = records;
    // The outline is 1000 long and 10 high, so it is thin enough to be converted, but its two long
    // edges cross at (500, 5). With no valid outline to hold the centre line, the complete write
    // fails instead of keeping this one row as a polygon.
    refused.records[0].geometry = polygonWkb({{0, 0}, {1000, 10}, {1000, 0}, {0, 10}, {0, 0}});  // a bow-tie
    refused.smallShapeThresholdPm = 100;
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(refused);
    EXPECT_EQ(written.code, 2);
    EXPECT_EQ(written.message, "图形 1: 中心线不在有效原图形内，停止发布");
    expectNothingCommitted("refused conversion");
}

}  // namespace
