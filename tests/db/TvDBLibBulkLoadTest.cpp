// Bulk loading of a shape table and the direct hold of a private file: the
// file must come out as SpatiaLite's row triggers make it, row for row and
// index node for index node, only faster.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "StoreFiles.h"
#include "db/TarveloShapes.h"

namespace {

using tvtest::SqliteTestConnection;

constexpr auto kPlain = SqliteTestConnection::Spatialite::Skip;
const char* const kTable = "Orig_Layer_1";

std::vector<ShapePoint> rectangle(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}};
}

// Every kind of row the GDS writer makes: simple rings (the blob way) far
// enough from the origin that the index's rounding of their bounds shows,
// enough of them for a tree of several levels, a self-crossing ring that
// SpatiaLite repairs into two polygons, a point and a line. The bulk load
// holds simple rings' index entries back and enters them in batches of a few
// thousand, so the larger count crosses a batch's end more than once.
void writeRows(TarveloShapes& shapes, std::int64_t rings) {
    for (std::int64_t i = 0; i < rings; ++i) {
        const std::int64_t x = (i * 7919) % 100000 * 1000 + 3;
        const std::int64_t y = (i * 104729) % 99991 * 1000 + 7;
        ASSERT_GT(shapes.addPolygon(rectangle(x, y, 1000 + i, 1500), 1.0 + static_cast<double>(i % 3), ""), 0);
    }
    ASSERT_GT(shapes.addPolygon({{0, 0}, {4000, 4000}, {4000, 0}, {0, 4000}, {0, 0}}, 2.0, ""), 0);
    ASSERT_GT(shapes.addPoint({-5000, 25000000}, 1.0, ""), 0);
    ASSERT_GT(shapes.addPolygonLine({{10, 10}, {20000000, 30}}, 1.0, ""), 0);
}

// The file's content that the triggers decide: rows with their geometry
// bytes, the index's own tables byte for byte, the insert triggers.
std::vector<std::string> contentOf(const std::string& path, const std::string& table = kTable) {
    SqliteTestConnection db(path, SQLITE_OPEN_READONLY, kPlain);
    std::vector<std::string> content;
    const auto collect = [&](const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row += (text != nullptr ? reinterpret_cast<const char*>(text) : "NULL") + std::string("|");
            }
            content.push_back(row);
        }
        sqlite3_finalize(statement);
    };
    collect("SELECT id, type, dose, extra, hex(geometry) FROM " + table + " ORDER BY id;");
    collect("SELECT nodeno, hex(data) FROM idx_" + table + "_geometry_node ORDER BY nodeno;");
    collect("SELECT * FROM idx_" + table + "_geometry_parent ORDER BY nodeno;");
    collect("SELECT * FROM idx_" + table + "_geometry_rowid ORDER BY rowid;");
    collect("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" + table + "' ORDER BY name;");
    return content;
}

std::string lastInsert(const std::string& path) {
    SqliteTestConnection db(path, SQLITE_OPEN_READONLY, kPlain);
    return db.text("SELECT last_insert FROM geometry_columns_time WHERE f_table_name = lower('Orig_Layer_1');");
}

TEST(TvDBLibBulkLoad, WritesTheFileTheRowTriggersWrite) {
    for (const std::int64_t rings : {std::int64_t{400}, std::int64_t{9000}}) {
        SCOPED_TRACE(rings);
        StoreFile rowByRow;
        StoreFile bulk;
        {
            TarveloShapes shapes("chip", kTable, rowByRow.options());
            ASSERT_EQ(shapes.beginTransaction(), 0);
            writeRows(shapes, rings);
            ASSERT_EQ(shapes.commit(), 0);
            ASSERT_EQ(shapes.save(), 0);
        }
        {
            TvDBLibOptions options = bulk.options();
            options.directFile = true;
            TarveloShapes shapes("chip", kTable, options);
            ASSERT_EQ(shapes.beginTransaction(), 0);
            ASSERT_EQ(shapes.beginBulkLoad(), 0);
            writeRows(shapes, rings);
            ASSERT_EQ(shapes.finishBulkLoad(), 0);
            ASSERT_EQ(shapes.commit(), 0);
            // Held directly: the commit is in the file before any save.
            SqliteTestConnection db(bulk.path, SQLITE_OPEN_READONLY, kPlain);
            EXPECT_EQ(db.integer(std::string("SELECT count(*) FROM ") + kTable + ";"), rings + 4);
        }
        const std::vector<std::string> expected = contentOf(rowByRow.path);
        ASSERT_GT(expected.size(), 2 * static_cast<std::size_t>(rings + 4) + 8u)
            << "rows, index nodes and entries, the eight triggers";
        EXPECT_EQ(contentOf(bulk.path), expected);
        EXPECT_NE(lastInsert(bulk.path), "0000-01-01T00:00:00.000Z") << "the insert time is stamped once at the end";
        SqliteTestConnection check(bulk.path, SQLITE_OPEN_READONLY, kPlain);
        EXPECT_EQ(check.text("PRAGMA integrity_check;"), "ok");
    }
}

// The GDS import makes one writer per layer and datatype, so two writers
// may fill one table inside the same transaction: the second must enter its
// rows into the index too, and the triggers come back only when the last
// writer is done.
TEST(TvDBLibBulkLoad, TwoWritersOfOneTableWriteTheFileTheRowTriggersWrite) {
    const auto writeBoth = [](TarveloShapes& first, TarveloShapes& second) {
        for (std::int64_t i = 0; i < 300; ++i) {
            TarveloShapes& shapes = i % 3 == 0 ? first : second;
            const std::int64_t x = (i * 7919) % 100000 * 1000 + 3;
            const std::int64_t y = (i * 104729) % 99991 * 1000 + 7;
            ASSERT_GT(shapes.addPolygon(rectangle(x, y, 1000 + i, 1500), 1.0, ""), 0);
        }
        ASSERT_GT(second.addPolygon({{0, 0}, {4000, 4000}, {4000, 0}, {0, 4000}, {0, 0}}, 2.0, ""), 0);
        ASSERT_GT(second.addPoint({-5000, 25000000}, 1.0, ""), 0);
    };
    StoreFile rowByRow;
    {
        TarveloShapes first("chip", kTable, rowByRow.options());
        ASSERT_EQ(first.save(), 0);
        ASSERT_EQ(first.beginTransaction(), 0);
        TarveloShapes second("chip", kTable, rowByRow.options());
        writeBoth(first, second);
        ASSERT_EQ(first.commit(), 0);
        ASSERT_EQ(first.save(), 0);
    }
    const std::vector<std::string> expected = contentOf(rowByRow.path);
    ASSERT_GT(expected.size(), 2 * 302u + 8u) << "rows, index nodes and entries, the eight triggers";
    // The writers may finish in either order: the last one puts the triggers back.
    for (const bool firstFinishesFirst : {true, false}) {
        SCOPED_TRACE(firstFinishesFirst ? "first writer finishes first" : "second writer finishes first");
        StoreFile bulk;
        {
            TvDBLibOptions options = bulk.options();
            options.directFile = true;
            TarveloShapes first("chip", kTable, options);
            ASSERT_EQ(first.beginTransaction(), 0);
            ASSERT_EQ(first.beginBulkLoad(), 0);
            TarveloShapes second("chip", kTable, options);
            ASSERT_EQ(second.beginBulkLoad(), 0);
            writeBoth(first, second);
            ASSERT_EQ((firstFinishesFirst ? first : second).finishBulkLoad(), 0);
            ASSERT_EQ((firstFinishesFirst ? second : first).finishBulkLoad(), 0);
            ASSERT_EQ(first.commit(), 0);
        }
        EXPECT_EQ(contentOf(bulk.path), expected);
        SqliteTestConnection db(bulk.path, SQLITE_OPEN_READONLY, kPlain);
        const auto rows = db.integer(std::string("SELECT count(*) FROM ") + kTable + ";");
        EXPECT_GE(rows, 302);
        // Every row has exactly one index entry (its bounds: the index
        // equals the row triggers' node for node).
        EXPECT_EQ(db.integer(std::string("SELECT count(*) FROM ") + kTable + " t JOIN idx_" + kTable +
                             "_geometry r ON r.pkid = t.id;"),
                  rows);
        EXPECT_EQ(db.integer(std::string("SELECT count(*) FROM idx_") + kTable + "_geometry;"), rows);
    }
}

// The entries still held back at the end go into indexes built aside, on a
// thread, when a table's index is still empty; otherwise the table keeps
// them for its own finish. Either way every table comes out as the row
// triggers make it: tables held whole (two of them), a table whose index
// took a batch already, and one whose index took a point's entry first.
TEST(TvDBLibBulkLoad, IndexesBuiltAsideAreTheIndexesTheRowTriggersMake) {
    const auto rings = [](TarveloShapes& shapes, std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t x = (i * 7919) % 100000 * 1000 + 3;
            const std::int64_t y = (i * 104729) % 99991 * 1000 + 7;
            ASSERT_GT(shapes.addPolygon(rectangle(x, y, 1000 + i, 1500), 1.0, ""), 0);
        }
    };
    struct Case {
        const char* name;
        std::int64_t rings;
        bool pointFirst;
        int asideTables;
    };
    for (const Case& c : {Case{"held whole", 700, false, 2}, Case{"a batch entered before", 5000, false, 1},
                          Case{"a point entered first", 300, true, 1}}) {
        SCOPED_TRACE(c.name);
        const char* const second = "Orig_Layer_2";
        const auto write = [&](TarveloShapes& first, TarveloShapes& other) {
            if (c.pointFirst) {
                ASSERT_GT(first.addPoint({-5000, 25000000}, 1.0, ""), 0);
            }
            rings(first, c.rings);
            rings(other, 200);
        };
        StoreFile rowByRow;
        {
            TarveloShapes first("chip", kTable, rowByRow.options());
            TarveloShapes other("chip", second, rowByRow.options());
            ASSERT_EQ(first.save(), 0);
            ASSERT_EQ(first.beginTransaction(), 0);
            write(first, other);
            ASSERT_EQ(first.commit(), 0);
            ASSERT_EQ(first.save(), 0);
        }
        StoreFile bulk;
        std::shared_ptr<HeldIndexesAside> aside;
        {
            TvDBLibOptions options = bulk.options();
            options.directFile = true;
            TarveloShapes first("chip", kTable, options);
            TarveloShapes other("chip", second, options);
            ASSERT_EQ(first.beginTransaction(), 0);
            ASSERT_EQ(first.beginBulkLoad(), 0);
            ASSERT_EQ(other.beginBulkLoad(), 0);
            write(first, other);
            aside = TarveloShapes::takeHeldIndexesAside({&first, &other});
            ASSERT_EQ(first.finishBulkLoad(), 0);
            ASSERT_EQ(other.finishBulkLoad(), 0);
            ASSERT_EQ(first.commit(), 0);
        }
        // As the import does: the nodes go in on another connection's
        // transaction after the writers' commit.
        ASSERT_EQ(aside != nullptr, c.asideTables > 0);
        if (aside != nullptr) {
            SqliteTestConnection db(bulk.path, SQLITE_OPEN_READWRITE, kPlain);
            db.exec("BEGIN;");
            ASSERT_TRUE(aside->write(db.get()));
            db.exec("COMMIT;");
            aside.reset();
        }
        for (const std::string table : {kTable, second}) {
            SCOPED_TRACE(table);
            const std::vector<std::string> expected = contentOf(rowByRow.path, table);
            ASSERT_GT(expected.size(), 2 * 200u + 8u) << "rows, index nodes and entries, the eight triggers";
            EXPECT_EQ(contentOf(bulk.path, table), expected);
        }
        SqliteTestConnection check(bulk.path, SQLITE_OPEN_READONLY, kPlain);
        EXPECT_EQ(check.text("PRAGMA integrity_check;"), "ok");
    }
}

TEST(TvDBLibBulkLoad, ARollbackPutsTheTriggersBackAndKeepsNoRow) {
    StoreFile file;
    const std::vector<std::string> before = contentOf([&] {
        TarveloShapes shapes("chip", kTable, file.options());
        EXPECT_EQ(shapes.save(), 0);
        return file.path;
    }());
    TvDBLibOptions options = file.options();
    options.directFile = true;
    TarveloShapes shapes("chip", kTable, options);
    ASSERT_EQ(shapes.beginTransaction(), 0);
    ASSERT_EQ(shapes.beginBulkLoad(), 0);
    writeRows(shapes, 400);
    ASSERT_EQ(shapes.rollback(), 0);
    EXPECT_EQ(contentOf(file.path), before);
    // The table takes rows the ordinary way again, index entry included.
    ASSERT_GT(shapes.addPolygon(rectangle(0, 0, 10, 10), 1.0, ""), 0);
    SqliteTestConnection db(file.path, SQLITE_OPEN_READONLY, kPlain);
    EXPECT_EQ(db.integer("SELECT count(*) FROM idx_Orig_Layer_1_geometry;"), 1);
}

TEST(TvDBLibBulkLoad, ABlobTableIsLeftAsItIs) {
    StoreFile file;
    TvDBLibOptions options = file.options();
    options.blobGeometry = true;
    options.directFile = true;
    TarveloShapes shapes("chip", kTable, options);
    ASSERT_EQ(shapes.beginTransaction(), 0);
    ASSERT_EQ(shapes.beginBulkLoad(), 0);
    ASSERT_GT(shapes.addPolygon(rectangle(0, 0, 10, 10), 1.0, ""), 0);
    ASSERT_EQ(shapes.finishBulkLoad(), 0);
    ASSERT_EQ(shapes.commit(), 0);
    ASSERT_EQ(shapes.recoverGeometry(), 0);
    SqliteTestConnection db(file.path, SQLITE_OPEN_READONLY, kPlain);
    EXPECT_EQ(db.integer("SELECT count(*) FROM idx_Orig_Layer_1_geometry;"), 1);
}

}  // namespace
