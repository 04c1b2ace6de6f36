/*
 * Builds the data the comparison benchmarks start from and stops with an exception at the first
 * step that fails. A source comes either from a generated lattice of rectangles or from publishing
 * a GDS file, which the two hierarchy writers can produce. Both routes end in the same Source
 * value, and the cut step needs only that value to run a job and read back its result entry. The
 * databases go below the data root, so a caller has to set that root before generating, publishing
 * or cutting.
 */
#pragma once

// The inputs of the comparison benchmarks: a source database (generated
// rectangles, or a GDS file imported and published) and its cut result,
// written into the data root in force.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "GdsTestWriter.h"
#include "Converter/TarveloConverter.h"
#include "db/TvDBUtils.h"
#include "publish/PublishedGds.h"
#include "utils/DataPaths.h"
#include "utils/SqliteStatement.h"
#include "workflow/CutJobRunner.h"
#include "workspace/WorkspaceScan.h"

namespace comparison_bench {

namespace fs = std::filesystem;

inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// Carries what cut() needs to find and describe the table. A non-empty topCell also makes cut()
// fill in the scope and the database path of its task.
struct Source {
    std::string databaseName;
    fs::path database;
    std::string table;
    std::int32_t layer = 1;
    std::string topCell;  // empty: unscoped
};

// A database `name` with one table "<name>_Layer_1" of N rectangles on a
// 200-column lattice.
inline Source generate(std::int64_t shapes, const std::string& name = "chip") {
    Source s{name, dataFilePath("db", name + ".db"), name + "_Layer_1", 1, {}};
    ScopedSpatialiteDb db;
    check(db.open(s.database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
    check(createShapeTable(db.handle, s.table) == 0, "createShapeTable");
    {
        // The recursive query counts i from 0 to shapes - 1; its seed row is unconditional, so a
        // count below 1 still inserts one rectangle. For i = 201 the column is 1 and the row is 1,
        // giving (5000, 5000) to (8500, 7500). The 5000 pitch leaves gaps of 1500 in x and 2500 in
        // y, so no rectangles touch.
        SqliteStatement insert(db.handle, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                                              std::to_string(shapes - 1) + ") INSERT INTO " + s.table +
                                              "(type,dose,geometry) SELECT 'Polygon',1.0,BuildMbr((i % 200) * 5000, "
                                              "(i / 200) * 5000, (i % 200) * 5000 + 3500, (i / 200) * 5000 + 2500, "
                                              "3857) FROM k;");
        check(insert.ok() && insert.step() == SQLITE_DONE, "rectangles");
    }
    // The insert statement's scope has ended by now: SQLite's plain close reports busy while a
    // statement is still open.
    check(db.close() == SQLITE_OK, "close");
    return s;
}

inline Source publish(const fs::path& gds) {
    const tvtest::PublishedGds published = tvtest::publishGds(gds);
    check(published.published(), "publication of " + gds.string() + ": " + published.state.resultText);
    // Table and layer are placeholders until the loop below picks the largest source table.
    Source s{published.name, published.database, {}, 0, published.root};
    ScopedSpatialiteDb db;
    check(db.open(s.database.string(), SQLITE_OPEN_READONLY), "open " + s.database.string());
    // Starts below zero so that even an empty table can be chosen.
    std::int64_t most = -1;
    SqliteStatement tables(db.handle, "SELECT tableName,layer FROM tv_graph_tables WHERE role='source';");
    check(tables.ok(), "catalog");
    while (tables.step() == SQLITE_ROW) {
        const std::string table = tables.text(0);
        SqliteStatement count(db.handle, "SELECT count(*) FROM \"" + table + "\";");
        // A table that can't be counted is passed over, and on a tie the table met first stays.
        if (!count.ok() || count.step() != SQLITE_ROW || count.int64(0) <= most) continue;
        most = count.int64(0);
        s.table = table;
        s.layer = static_cast<std::int32_t>(tables.int64(1));
    }
    check(!s.table.empty(), "no source layer");
    std::cout << "largest layer " << s.layer << " (" << s.table << "), " << most << " rows\n";
    return s;
}

// The cut-result entry of the source's table cut over its extent.
inline DBIndexEntry cut(const Source& s) {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    {
        ScopedSpatialiteDb db;
        check(db.open(s.database.string(), SQLITE_OPEN_READONLY), "open");
        SqliteStatement extent(db.handle, "SELECT CAST(min(MbrMinX(geometry)) AS INTEGER),CAST(min(MbrMinY(geometry)) "
                                          "AS INTEGER),CAST(max(MbrMaxX(geometry)) AS INTEGER),"
                                          "CAST(max(MbrMaxY(geometry)) AS INTEGER) FROM \"" + s.table + "\";");
        // An aggregate without GROUP BY returns one row even for an empty table, so this catches
        // failing SQL, not a lack of shapes.
        check(extent.ok() && extent.step() == SQLITE_ROW, "extent");
        x0 = extent.int64(0), y0 = extent.int64(1), x1 = extent.int64(2), y1 = extent.int64(3);
    }
    // A tenth of the longer side, rounded down, plus one, so ten sub fields always exceed the
    // extent. 20000 generated shapes span 998500 by 497500: sub is 99851 and the field 998510.
    const std::int64_t sub = std::max<std::int64_t>((std::max(x1 - x0, y1 - y0) + 10) / 10, 1);
    CutTask t;
    t.sourceTable = s.table;
    t.targetTable = "Cut_" + s.table;
    t.parameters.MainFieldStartX = x0;
    t.parameters.MainFieldStartY = y0;
    t.parameters.MainFieldWidth = sub * 10;
    t.parameters.MainFieldHeight = sub * 10;
    t.parameters.SubFieldWidth = sub;
    t.parameters.SubFieldHeight = sub;
    t.parameters.m_iSubFieldCountX = 10;
    t.parameters.m_iSubFieldCountY = 10;
    t.parameters.layer = s.layer;
    // The chip is exactly as large as the main field, so one main field covers it.
    t.chipSizeX = sub * 10;
    t.chipSizeY = sub * 10;
    t.layerSetName = s.databaseName;
    t.databaseName = s.databaseName;
    if (!s.topCell.empty()) {
        t.scopePresent = true;
        t.scope = CutSourceScope{s.databaseName, 1, s.topCell, {}};
        t.databasePath = s.database.string();
    }
    // Discards progress and never asks to cancel. The runner gets a pointer to this local, which
    // is declared first and so outlives it.
    struct Quiet : ProgressCallbackPercents {
        void percent(double) override {}
        void stage(int) override {}
        bool isCancelled() override { return false; }
        void detail(const std::string&) override {}
    } quiet;
    CutJobRunner runner({t}, &quiet, s.databaseName, std::make_shared<std::atomic<bool>>(false));
    const ConversionResult result = runner.run();
    check(result.errorCode == 0, "cut: " + result.toMessage());
    DBIndexEntry entry;
    check(readCutResultEntry(cutResultDatabasePath(s.databaseName, t.targetTable), entry), "cut-result entry");
    return entry;
}

// N occurrences (a multiple of 10) of CHILD below TOP, through an array of
// arrays.
inline fs::path writeHierarchy(const fs::path& folder, std::int64_t occurrences) {
    const std::int64_t mids = std::max<std::int64_t>(occurrences / 10, 1);
    const auto columns = static_cast<int>(std::min<std::int64_t>(mids, 1000));
    // Rounds up to whole rows, and the array is always full: 25000 occurrences need 2500 MIDs,
    // which become 1000 columns by 3 rows, or 30000 occurrences.
    const auto rows = static_cast<int>((mids + columns - 1) / columns);
    tvtest::GdsTestWriter writer;
    writer.beginStructure("CHILD")
        .boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}})
        .boundary(1, 1, {{0, 1500}, {1000, 1500}, {0, 2500}})
        .endStructure();
    // An array's vectors span all its columns or rows, not one step: 20000 over 10 columns is a
    // pitch of 2000, twice the width of CHILD.
    writer.beginStructure("MID").aref("CHILD", 10, 1, {0, 0}, {20000, 0}, {0, 3000}).endStructure();
    writer.beginStructure("TOP")
        .aref("MID", columns, rows, {0, 0}, {columns * 21000, 0}, {0, rows * 3000})
        .endStructure();
    const fs::path file = folder / "hierarchy.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// About `rows` rows on layer 1, every one an occurrence below TOP: CHILD
// holds a rectangle (datatype 0) and a triangle (datatype 1); MID places it
// in the eight orientations (four rotations, mirrored or not) at
// magnifications 1, 2 and 0.5, 16 rows; TOP places MID on an array.
inline fs::path writeTurnedHierarchy(const fs::path& folder, std::int64_t rows) {
    const std::int64_t mids = std::max<std::int64_t>(rows / 16, 1);
    const auto columns = static_cast<int>(std::min<std::int64_t>(mids, 200));
    // 100000 rows give 6250 MIDs, hence 200 columns by 32 lines: 6400 MIDs and 102400 rows.
    const auto lines = static_cast<int>((mids + columns - 1) / columns);
    tvtest::GdsTestWriter writer;
    writer.beginStructure("CHILD")
        .boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 600}, {0, 600}})
        .boundary(1, 1, {{0, 900}, {1000, 900}, {0, 1700}})
        .endStructure();
    writer.beginStructure("MID");
    const double magnifications[] = {1.0, 2.0, 0.5};
    int placed = 0;
    for (const bool reflect : {false, true}) {
        for (const double angle : {0.0, 90.0, 180.0, 270.0}) {
            // Magnification cycles by three while orientation runs through eight, so not every
            // pair occurs; placement 5 is mirrored, at 90 degrees and 0.5. At magnification 2
            // CHILD reaches at most 3400 along either axis from its origin, so the 8000 pitch
            // keeps neighbours apart whatever their rotation.
            writer.sref("CHILD", {static_cast<std::int32_t>(placed * 8000), 0},
                        tvtest::GdsPlacement{reflect, magnifications[placed % 3], angle});
            ++placed;
        }
    }
    writer.endStructure();
    writer.beginStructure("TOP")
        .aref("MID", columns, lines, {0, 0}, {columns * 70000, 0}, {0, lines * 8000})
        .endStructure();
    // The row count in the name keeps inputs of different sizes apart in one folder.
    const fs::path file = folder / ("turned-" + std::to_string(rows) + ".gds");
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

}  // namespace comparison_bench
