// The passes that read SpatiaLite's blob themselves (steps 1, 8, 11 and 13),
// and steps 15 and 16 with their one look-up per row and boxes read from the
// blob's header, write exactly what they wrote when every row went through
// SpatiaLite's text and queries: the same tables, row for row and byte for
// byte, in normal and reverse tone, over the cutting fixture plus the rows
// the direct copy of step 1 must tell apart (rings in either turn, collinear
// vertices, rings and lines touching or crossing the clip box, fractional
// coordinates).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CutFragmentGeometry.h"
#include "RingSets.h"
#include "CutSequence.h"
#include "cutgeometry/PointsBox.h"
#include "cutgeometry/SlabClip.h"
#include "db/FragmentInsertBatch.h"
#include "db/RequestSourceFacts.h"
#include "db/TvDBUtils.h"
#include "geoformat/SpatialiteBlob.h"
#include "utils/FallbackCounts.h"

namespace {

using cutsequence::kArea;
using cutsequence::nm;

std::vector<SourceRow> edgeRows() {
    const auto ring = [](std::vector<std::pair<std::int64_t, std::int64_t>> points) {
        std::vector<ShapePoint> ring;
        for (const auto& [x, y] : points) ring.push_back({x, y});
        ring.push_back(ring.front());
        return polygonWktFromPoints(ring);
    };
    const std::int64_t last = kArea - 1;  // 1 pm inside the clip box's right and top edge (kArea)
    return {
        {"Polygon", ring({{100 * nm, 7100 * nm}, {100 * nm, 7600 * nm}, {900 * nm, 7600 * nm}, {900 * nm, 7100 * nm}})},
        {"Polygon", ring({{1100 * nm, 7100 * nm}, {1500 * nm, 7100 * nm}, {1900 * nm, 7100 * nm}, {1900 * nm, 7700 * nm},
                          {1100 * nm, 7700 * nm}})},
        {"Polygon", ring({{0, 200 * nm}, {300 * nm, 200 * nm}, {300 * nm, 600 * nm}, {0, 600 * nm}})},
        {"Polygon", ring({{9700 * nm, 600 * nm}, {last, 600 * nm}, {last, 900 * nm}, {9700 * nm, 900 * nm}})},
        {"Polygon", ring({{9800 * nm, 1200 * nm}, {kArea, 1200 * nm}, {kArea, 1500 * nm}, {9800 * nm, 1500 * nm}})},
        {"Polygon", ring({{kArea, 2000 * nm}, {kArea + 500 * nm, 2000 * nm}, {kArea + 500 * nm, 2500 * nm}, {kArea, 2500 * nm}})},
        {"Polygon", ring({{kArea + 100, 3000 * nm}, {kArea + 900, 3000 * nm}, {kArea + 900, 3500 * nm}})},
        {"Polygon", "POLYGON((4100.5 7100, 4900 7100, 4900 7600, 4100.5 7100))"},
        {"Polygon", "MULTIPOLYGON(((5100000 7100000, 5900000 7100000, 5900000 7600000, 5100000 7100000)), "
                    "((6100000 7100000, 6900000 7100000, 6900000 7600000, 6100000 7100000)))"},
        {"PolygonLine", "LINESTRING(" + std::to_string(9500 * nm) + " " + std::to_string(last) + ", " +
                            std::to_string(9900 * nm) + " " + std::to_string(last) + ")"},
        {"PolygonLine", "LINESTRING(" + std::to_string(9500 * nm) + " 100000, " + std::to_string(kArea + 400 * nm) +
                            " 300000)"},
        {"Point", "POINT(" + std::to_string(last) + " 5000)"},
        {"Point", "POINT(" + std::to_string(kArea) + " 5000)"},
        {"Ellipse", "POINT(0 0)", "1", std::to_string(8500 * nm), std::to_string(8500 * nm), std::to_string(300 * nm),
         std::to_string(150 * nm), "0.5"},
        {"Sector", "POINT(0 0)", "1", std::to_string(8500 * nm), std::to_string(7500 * nm), std::to_string(400 * nm), {},
         "0.2", "2.1"},
    };
}

// A geometry blob as the text of its rings, each from its least point.
std::string ringsFromLeastPoints(const void* blob, int bytes) {
    BlobGeometry geometry;
    EXPECT_TRUE(decodeSpatialiteBlob(blob, static_cast<std::size_t>(bytes), geometry));
    std::string text = std::to_string(static_cast<int>(geometry.kind)) + ":" + std::to_string(geometry.srid);
    for (const BlobPart& part : geometry.parts) {
        for (const BlobPath& path : part.paths) {
            Path64 ring;
            for (const BlobCoordinate& q : path) ring.push_back({std::llround(q.x), std::llround(q.y)});
            text += "(";
            for (const Point64& q : tvtest::fromLeastPoint(ring)) text += std::to_string(q.x) + " " + std::to_string(q.y) + ",";
            text += ")";
        }
    }
    return text;
}

// Every column of every row of a table, blobs in hex, in rowid order. As a
// set, for a final table whose slabs may give their pieces in another order,
// each from another first point: every column but the row's id, the
// geometry as its rings from their least points, sorted (so sub field by
// sub field: xNum and yNum are columns of each row).
std::vector<std::string> rowsOf(sqlite3* db, const std::string& table, bool asSet = false) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT * FROM " + table + " ORDER BY rowid;";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            if (asSet && std::string(sqlite3_column_name(statement, c)) == "id") continue;
            if (sqlite3_column_type(statement, c) == SQLITE_BLOB && asSet) {
                row += ringsFromLeastPoints(sqlite3_column_blob(statement, c), sqlite3_column_bytes(statement, c));
            } else if (sqlite3_column_type(statement, c) == SQLITE_BLOB) {
                const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(statement, c));
                static const char* hex = "0123456789ABCDEF";
                for (int k = 0; k < sqlite3_column_bytes(statement, c); ++k) row += {hex[b[k] >> 4], hex[b[k] & 15]};
            } else {
                const unsigned char* text = sqlite3_column_text(statement, c);
                row += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
            }
            row += '|';
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    if (asSet) std::sort(rows.begin(), rows.end());
    return rows;
}

// The texts of a table's triggers, its name written as "T", sorted.
std::vector<std::string> triggersOf(sqlite3* db, const std::string& table) {
    std::vector<std::string> texts;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type='trigger' AND tbl_name=?1;", -1, &statement,
                       nullptr);
    sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        for (std::size_t at = text.find(table); at != std::string::npos; at = text.find(table, at + 1)) {
            text.replace(at, table.size(), "T");
        }
        texts.push_back(text);
    }
    sqlite3_finalize(statement);
    std::sort(texts.begin(), texts.end());
    EXPECT_FALSE(texts.empty()) << table;
    return texts;
}

// Step 11 on blobs is held here as the reference pass; its fast pass is held
// to that one geometrically (ReverseTone below).
TEST(BlobReading, StepsWriteWhatTheTextWayWrites) {
    const cutsequence::ReferenceReverseTone reference;
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse tone" : "normal tone");
        CuttingStore c;
        cutsequence::prepareFixtureStore(c, reverse);
        writeSource(c.store.connection, c.store.tableName, edgeRows());
        // A ring stored open, well inside the clip box, which no text parse
        // makes: read as it is stored, it is not the closed ring the direct
        // copy takes.
        const std::vector<std::uint8_t> open = polygonBlob(
            {{{3100 * nm, 7100 * nm}, {3900 * nm, 7100 * nm}, {3900 * nm, 7600 * nm}, {3100 * nm, 7600 * nm}}},
            kCutSrid);
        const std::string insertOpen =
            "INSERT INTO " + c.store.tableName + " (type, dose, geometry) VALUES ('Polygon', 1, ?1);";
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(c.store.connection, insertOpen.c_str(), -1, &insert, nullptr), SQLITE_OK);
        sqlite3_bind_blob(insert, 1, open.data(), static_cast<int>(open.size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        int step = 0;
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "blobcut", nullptr, step), TvErrSuccess) << "step " << step;
        c.store.readBlobs = false;
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "textcut", nullptr, step), TvErrSuccess) << "step " << step;

        std::vector<std::string> prefixes = {"org_", "independent_", "mainfieldshapes_", "subfieldshapes_", ""};
        if (reverse) prefixes.push_back("reversefieldshapes_");
        for (const std::string& prefix : prefixes) {
            const std::vector<std::string> direct = rowsOf(c.store.connection, prefix + "blobcut");
            EXPECT_FALSE(direct.empty()) << prefix;
            EXPECT_EQ(direct, rowsOf(c.store.connection, prefix + "textcut")) << prefix;
        }
        // The final table's index, whose boxes step 13 hands on under blobs
        // and step 16 reads from the rows under text.
        for (const char* part : {"_node", "_rowid", "_parent", ""}) {
            const std::vector<std::string> direct = rowsOf(c.store.connection, std::string("idx_blobcut_geometry") + part);
            EXPECT_FALSE(direct.empty()) << part;
            EXPECT_EQ(direct, rowsOf(c.store.connection, std::string("idx_textcut_geometry") + part)) << part;
        }
        // Steps 8 and 13 on blobs write whole statements of rows and the
        // rest one by one: their tables need more than a statement's worth.
        const auto sequence = [&](const std::string& table) {
            return rowsOf(c.store.connection, "(SELECT seq FROM sqlite_sequence WHERE name = '" + table + "')");
        };
        EXPECT_GT(rowsOf(c.store.connection, "blobcut").size(), std::size_t{FragmentInsertBatch::kRows});
        EXPECT_GT(rowsOf(c.store.connection, "subfieldshapes_blobcut").size(), std::size_t{FragmentInsertBatch::kRows});
        EXPECT_EQ(sequence("subfieldshapes_blobcut"), sequence("subfieldshapes_textcut"));
        EXPECT_EQ(sequence("blobcut"), sequence("textcut"));
        EXPECT_EQ(sequence("blobcut").size(), 1U);
        // The steps that set the final table's per-row triggers aside put
        // them back: the same triggers as a shape table made afresh.
        ASSERT_EQ(createShapeTable(c.store.connection, "fresh"), TvErrSuccess);
        EXPECT_EQ(triggersOf(c.store.connection, "blobcut"), triggersOf(c.store.connection, "fresh"));
        EXPECT_EQ(triggersOf(c.store.connection, "textcut"), triggersOf(c.store.connection, "fresh"));
    }
}

// Step 1 reads only the rows the source's R*Tree puts in the work area when
// no row can end the pass; every later table is what a walk of every row
// (the index disabled) gives, also for a main field away from the origin that
// cuts through rows and leaves others wholly outside.
TEST(BlobReading, RowsTheIndexNamesCutAsAWalkOfEveryRow) {
    struct Case {
        const char* name;
        bool reverse;
        std::int64_t startX, startY;
    };
    for (const Case& k : {Case{"normal tone, field at the origin", false, 0, 0},
                          Case{"reverse tone, field across the rows", true, 4 * cutsequence::kCell, 3 * cutsequence::kCell}}) {
        SCOPED_TRACE(k.name);
        CuttingStore c;
        cutsequence::prepareFixtureStore(c, k.reverse);
        c.store.cutParameters.MainFieldStartX = k.startX;
        c.store.cutParameters.MainFieldStartY = k.startY;
        std::vector<SourceRow> rows;
        for (const SourceRow& row : edgeRows()) {
            if (row.type != "Sector") rows.push_back(row);  // a sector sends the pass through every row
        }
        rows.push_back({"Polygon", cutsequence::box(-900 * nm, -900 * nm, -100 * nm, -100 * nm)});
        rows.push_back({"Polygon", cutsequence::box(20000 * nm, 20000 * nm, 21000 * nm, 21000 * nm)});
        writeSource(c.store.connection, c.store.tableName, rows);
        int step = 0;
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "indexed", nullptr, step), TvErrSuccess) << "step " << step;
        const std::string disable = "SELECT DisableSpatialIndex('" + c.store.tableName + "', 'geometry');";
        ASSERT_EQ(sqlite3_exec(c.store.connection, disable.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "walked", nullptr, step), TvErrSuccess) << "step " << step;

        std::vector<std::string> prefixes = {"org_", "independent_", "mainfieldshapes_", "subfieldshapes_", ""};
        if (k.reverse) prefixes.push_back("reversefieldshapes_");
        for (const std::string& prefix : prefixes) {
            const std::vector<std::string> indexed = rowsOf(c.store.connection, prefix + "indexed");
            EXPECT_FALSE(indexed.empty()) << prefix;
            EXPECT_EQ(indexed, rowsOf(c.store.connection, prefix + "walked")) << prefix;
        }
    }
}

// An index whose triggers are in place can still lack entries: a bulk
// writer that set the triggers aside for its own rows, while another writer
// of the same table wrote rows without entries. Such rows meet the work area
// as much as any and are cut; so is every row when the index names a row the
// table no longer holds.
TEST(BlobReading, RowsMissingFromTheIndexAreCutToo) {
    for (const char* fault : {"missing entry", "stale entry"}) {
        SCOPED_TRACE(fault);
        CuttingStore c;
        cutsequence::prepareFixtureStore(c, false);
        sqlite3* db = c.store.connection;
        const std::string table = c.store.tableName;
        const std::string index = "\"idx_" + table + "_geometry\"";
        std::string sql = "DELETE FROM " + index + " WHERE pkid = (SELECT max(id) FROM " + table + ");";
        if (std::string(fault) == "stale entry") {
            // The entry of the last row moved to an id no row has: counts agree.
            sql = "UPDATE " + index + " SET pkid = 1000000 WHERE pkid = (SELECT max(id) FROM " + table + ");";
        }
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        int step = 0;
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "indexed", nullptr, step), TvErrSuccess) << "step " << step;
        const std::string disable = "SELECT DisableSpatialIndex('" + table + "', 'geometry');";
        ASSERT_EQ(sqlite3_exec(db, disable.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "walked", nullptr, step), TvErrSuccess) << "step " << step;
        for (const std::string prefix : {"org_", ""}) {
            const std::vector<std::string> indexed = rowsOf(db, prefix + "indexed");
            EXPECT_FALSE(indexed.empty()) << prefix;
            EXPECT_EQ(indexed, rowsOf(db, prefix + "walked")) << prefix;
        }
    }
}

// The rows the index names for a main field that holds a quarter of the
// layer come scattered over the ids (rows written in no order of place) and
// in runs (rows written line by line), and curves whose stored geometry lies
// apart from the field are read by their ids: asked alone or as one task of
// a request sharing the whole table's answers (the rows' checks and curves
// found in rowid ranges), step 1 and the final table are what a walk of every
// row gives.
TEST(BlobReading, ScatteredRowsAndCurvesCutAsAWalkOfEveryRow) {
    CuttingStore c;
    cutsequence::prepareFixtureStore(c, false);
    sqlite3* db = c.store.connection;
    const std::string table = c.store.tableName;
    const std::int64_t pitch = 700 * nm;  // 30 x 30 places over 2 x 2 main fields
    const auto square = [&](std::int64_t place) {
        const std::int64_t x = place % 30 * pitch + 100 * nm;
        const std::int64_t y = place / 30 * pitch + 100 * nm;
        return SourceRow{"Polygon", cutsequence::box(x, y, x + 300 * nm, y + 300 * nm)};
    };
    std::vector<SourceRow> rows;
    for (std::int64_t k = 0; k < 1800; ++k) {
        rows.push_back(square(k < 900 ? k * 7919 % 900 : k - 900));
        if (k % 120 == 7) {
            // A ring inside the field, its placeholder point outside it.
            rows.push_back({"Ring", "POINT(-50000000 -50000000)", "1", std::to_string((k % 9 + 1) * cutsequence::kCell),
                            std::to_string((k % 7 + 2) * cutsequence::kCell), std::to_string(100 * nm),
                            std::to_string(300 * nm)});
        }
    }
    writeSource(db, table, rows);
    c.store.save();

    int step = 0;
    {
        ScopedSpatialiteDb source;
        ASSERT_TRUE(source.open(c.file.path, SQLITE_OPEN_READWRITE));
        ASSERT_EQ(sqlite3_exec(source.handle, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
        c.store.requestSourceFacts = std::make_shared<RequestSourceFacts>();
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "shared", source.handle, step), TvErrSuccess) << "step " << step;
        c.store.requestSourceFacts.reset();
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "alone", source.handle, step), TvErrSuccess) << "step " << step;
        sqlite3_exec(source.handle, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    const std::string disable = "SELECT DisableSpatialIndex('" + table + "', 'geometry');";
    ASSERT_EQ(sqlite3_exec(db, disable.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(cutsequence::runCutSteps(c.store, "walked", nullptr, step), TvErrSuccess) << "step " << step;
    for (const std::string prefix : {"org_", ""}) {
        const std::vector<std::string> walked = rowsOf(db, prefix + "walked");
        EXPECT_GT(walked.size(), 400U) << prefix;
        EXPECT_EQ(rowsOf(db, prefix + "shared"), walked) << prefix;
        EXPECT_EQ(rowsOf(db, prefix + "alone"), walked) << prefix;
    }
}

// The fixture layer and two plain rows far outside the main field, which
// keep the index's extent beyond the field; the last row is the odd one a
// test changes (setOddRow). A writer of its own may store what SpatiaLite's
// checks would refuse.
void writeFarRows(CuttingStore& c) {
    cutsequence::prepareFixtureStore(c, false);
    const SourceRow plain{"Polygon", cutsequence::box(20000 * nm, 20000 * nm, 21000 * nm, 21000 * nm)};
    writeSource(c.store.connection, c.store.tableName, {plain, plain});
    exec(c.store.connection, "DROP TRIGGER IF EXISTS \"ggu_" + c.store.tableName + "_geometry\";");
}

void setOddRow(CuttingStore& c, const std::string& set) {
    const std::string& table = c.store.tableName;
    exec(c.store.connection, "UPDATE " + table + " SET " + set + " WHERE id = (SELECT max(id) FROM " + table + ");");
}

// Step 1 over the saved store read through a connection of its own, asked by
// a task alone and then by one sharing its request's answers: for each, the
// step's code or what it threw, the progress it reported, then org_ row by
// row.
void stepOneAloneAndShared(CuttingStore& c, std::vector<std::string>& alone, std::vector<std::string>& shared) {
    c.store.save();
    ScopedSpatialiteDb source;
    ASSERT_TRUE(source.open(c.file.path, SQLITE_OPEN_READWRITE));
    ASSERT_EQ(sqlite3_exec(source.handle, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    struct Reports : ProgressCallback {
        void progress(std::uint32_t step, double percent) override {
            lines->push_back("progress " + std::to_string(step) + " " + std::to_string(percent));
        }
        void stage(std::uint32_t) override {}
        void message(const std::string&) override {}
        std::vector<std::string>* lines = nullptr;
    } reports;
    const auto stepOne = [&](const std::string& t, std::shared_ptr<RequestSourceFacts> facts) {
        c.store.requestSourceFacts = std::move(facts);
        std::vector<std::string> outcome;
        reports.lines = &outcome;
        c.store.setProgressCallback(&reports);
        try {
            outcome.push_back("code " + std::to_string(c.store.InterSectionWithMainField(t, source.handle)));
        } catch (const std::exception& e) {
            outcome.push_back(std::string("threw ") + e.what());
        }
        c.store.setProgressCallback(nullptr);
        c.store.requestSourceFacts.reset();
        for (const std::string& row : rowsOf(c.store.connection, "org_" + t)) outcome.push_back(row);
        return outcome;
    };
    alone = stepOne("alone", nullptr);
    shared = stepOne("shared", std::make_shared<RequestSourceFacts>());
    sqlite3_exec(source.handle, "ROLLBACK;", nullptr, nullptr, nullptr);
}

bool isProgress(const std::string& line) { return line.rfind("progress ", 0) == 0; }

// The line of an outcome that gives step 1's code or what it threw.
std::string codeOf(const std::vector<std::string>& outcome) {
    const auto code = std::find_if_not(outcome.begin(), outcome.end(), isProgress);
    return code != outcome.end() ? *code : "no code";
}

// A task sharing its request's answers goes through every row when some row
// could end step 1 on its own, and reads every curve by its id, exactly as a
// task asking alone: one odd row far outside the main field, beside the
// fixture layer and a plain row out there that keeps the index's extent
// beyond the field. Step 1 ends, or copies its rows, alike.
TEST(BlobReading, RowsThatMayEndStepOneSendATaskSharingItsRequestThroughEveryRow) {
    const std::string far = std::to_string(20500 * nm);
    const std::string inside = std::to_string(5000 * nm);
    struct Case {
        const char* name;
        std::string set;  // applied to the odd row, a plain polygon before
        bool ends;        // step 1 ends at the row
    };
    const std::string circleFar = "type = 'Circle', centerX = " + far + ", centerY = " + far;
    const std::vector<Case> cases = {
        {"plain polygon", "dose = 1", false},
        {"dose missing", "dose = NULL", true},
        {"dose a text", "dose = 'heavy'", true},
        {"dose a blob", "dose = x'01'", true},
        {"dose below zero", "dose = -1", true},
        {"dose above the limit", "dose = 100.5", true},
        {"dose at the limit", "dose = 100", false},
        {"geometry missing", "geometry = NULL", true},
        {"geometry a text", "geometry = 'POLYGON((0 0, 1 0, 1 1, 0 0))'", true},
        {"geometry cut short before its class", "geometry = substr(geometry, 1, 42)", true},
        {"line stored as a polygon",
         "geometry = GeomFromText('LINESTRING(" + far + " " + far + ", 20600000 20600000)', 3857)", true},
        {"multipolygon", "geometry = CastToMultiPolygon(geometry)", false},
        {"circle", circleFar + ", radius1 = 1000", false},
        {"circle with a real radius", circleFar + ", radius1 = 1000.5", false},
        {"circle with a real centre", "type = 'Circle', centerX = 20500000.5, centerY = " + far + ", radius1 = 1000",
         false},
        {"circle with a text radius", circleFar + ", radius1 = 'wide'", true},
        {"circle without a centre", "type = 'Circle', centerY = " + far + ", radius1 = 1000", true},
        {"sector", "type = 'Sector', centerX = " + far + ", centerY = " + far + ", radius1 = 1000, angle2 = 1", false},
        {"polyline of one point",
         "type = 'PolygonLine', geometry = GeomFromText('LINESTRING(" + far + " " + far + ", " + far + " " + far +
             ")', 3857)",
         true},
        {"polygon of vertices on one line",
         "geometry = GeomFromText('POLYGON((" + far + " " + far + ", 20600000 " + far + ", 20700000 " + far + ", " +
             far + " " + far + "))', 3857)",
         true},
        {"type missing", "type = NULL", false},
        {"type in lower case", "type = 'circle', centerX = " + inside + ", centerY = " + inside + ", radius1 = 1000",
         false},
        {"type a blob", "type = CAST('Sector' AS BLOB)", false},
        {"ellipse inside by its centre",
         "type = 'Ellipse', centerX = " + inside + ", centerY = " + inside +
             ", radius1 = 300000, radius2 = 150000, angle1 = 0.5, "
             "geometry = GeomFromText('POINT(-50000000 -50000000)', 3857)",
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CuttingStore c;
        writeFarRows(c);
        setOddRow(c, k.set);
        std::vector<std::string> alone;
        std::vector<std::string> shared;
        stepOneAloneAndShared(c, alone, shared);
        EXPECT_EQ(shared, alone);
        EXPECT_EQ(codeOf(alone) != "code 0", k.ends) << codeOf(alone);
    }
}

// The statements a connection runs, while the trace is set.
struct StatementTrace {
    explicit StatementTrace(sqlite3* db) : db(db) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, [](unsigned, void* self, void* statement, void*) {
            char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
            if (text != nullptr) static_cast<StatementTrace*>(self)->texts.push_back(text);
            sqlite3_free(text);
            return 0;
        }, this);
    }
    ~StatementTrace() { sqlite3_trace_v2(db, 0, nullptr, nullptr); }
    bool ran(const std::string& part) const {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    sqlite3* db;
    std::vector<std::string> texts;
};

// The figures a log names after " count:", in order.
std::vector<std::string> loggedCounts(const std::string& log) {
    std::vector<std::string> counts;
    const std::string key = " count:";
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        counts.push_back(log.substr(from, log.find_first_not_of("0123456789", from) - from));
    }
    return counts;
}

// A polyline whose only segment has no length and a polygon whose vertices
// lie on one line give step 1 nothing to clip, which ends it, wherever they
// lie: step 1 answers with the source's whole R*Tree what it answers with the
// index disabled, the row outside the main field (only an index that is
// asked could pass it by), inside it or across its edge. Its log line names
// the table's rows either way.
TEST(BlobReading, RowsWithoutGeometryToClipEndStepOneWithOrWithoutTheIndex) {
    const auto pm = [](std::int64_t v) { return std::to_string(v); };
    const auto line = [&](std::int64_t x, std::int64_t y) {
        return "type = 'PolygonLine', geometry = GeomFromText('LINESTRING(" + pm(x) + " " + pm(y) + ", " + pm(x) + " " +
               pm(y) + ")', 3857)";
    };
    const auto flat = [&](std::int64_t x0, std::int64_t x1, std::int64_t y) {
        return "type = 'Polygon', geometry = GeomFromText('POLYGON((" + pm(x0) + " " + pm(y) + ", " + pm((x0 + x1) / 2) +
               " " + pm(y) + ", " + pm(x1) + " " + pm(y) + ", " + pm(x0) + " " + pm(y) + "))', 3857)";
    };
    const std::int64_t far = 20500 * nm;
    const std::int64_t inside = 5000 * nm;
    struct Case {
        std::string name;
        std::string set;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"plain polygon outside", "dose = 1", false},
        {"point-long polyline outside", line(far, far), true},
        {"point-long polyline inside", line(inside, inside), true},
        {"point-long polyline on the far edge", line(cutsequence::kArea, inside), true},
        {"flat polygon outside", flat(far, far + 200 * nm, far), true},
        {"flat polygon inside", flat(inside, inside + 200 * nm, inside), true},
        {"flat polygon across the edge", flat(cutsequence::kArea - 300 * nm, cutsequence::kArea + 300 * nm, inside), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CuttingStore c;
        writeFarRows(c);
        setOddRow(c, k.set);
        sqlite3* db = c.store.connection;
        const auto stepOne = [&](const std::string& t) {
            testing::internal::CaptureStdout();
            const int code = c.store.InterSectionWithMainField(t, nullptr);
            const std::vector<std::string> counts = loggedCounts(testing::internal::GetCapturedStdout());
            std::vector<std::string> outcome = {"code " + std::to_string(code)};
            if (code == TvErrSuccess) {
                EXPECT_FALSE(counts.empty());
                outcome.push_back("logged count " + (counts.empty() ? std::string("none") : counts.back()));
            }
            for (const std::string& row : rowsOf(db, "org_" + t)) outcome.push_back(row);
            return outcome;
        };
        std::vector<std::string> indexed;
        {
            const StatementTrace trace(db);
            indexed = stepOne("indexed");
            // The plain row outside leaves the index to name the rows.
            if (!k.ends) {
                EXPECT_TRUE(trace.ran("SELECT pkid FROM")) << "the index was not asked";
            }
        }
        exec(db, "SELECT DisableSpatialIndex('" + c.store.tableName + "', 'geometry');");
        const std::vector<std::string> walked = stepOne("walked");
        EXPECT_EQ(indexed, walked);
        EXPECT_EQ(walked.front() != "code 0", k.ends) << walked.front();
    }
}

// Under a type column that compares without case ("type = 'Circle'" holds
// for 'circle'), or a dose column declared TEXT (a number stored there is
// compared with the limit as text: 50 lies above "100.0"), step 1 judges the
// rows as its SQL tests read them, and a task sharing its request's answers
// as one asking alone: the same rows read (a progress report a row), the same
// code, the same org_ rows. The declaration is changed after the rows are
// written, as another writer may leave it: doses written before stay numbers
// under TEXT, those written after are text.
TEST(BlobReading, TablesDeclaredOtherwiseSendATaskSharingItsRequestWhereTheirSqlSends) {
    const std::string far = std::to_string(20500 * nm);
    const std::string inside = std::to_string(5000 * nm);
    const std::pair<const char*, const char*> noCase{"type TEXT", "type TEXT COLLATE NOCASE"};
    const std::pair<const char*, const char*> doseText{"dose REAL", "dose TEXT"};
    // Reads the rows the index names and the curves, or every row, or ends.
    enum class StepOne { ReadsIndexedRows, ReadsEveryRow, Ends };
    struct Case {
        const char* name;
        std::pair<const char*, const char*> declared;  // as written, then as the table is left
        std::string set;                               // applied to the odd row, a far one
        bool setBefore;                                // under the declaration as written
        StepOne alone;                                 // what step 1 does, asked alone
    };
    const std::string farCentre = "centerX = " + far + ", centerY = " + far;
    const std::vector<Case> cases = {
        {"circle in lower case with a text radius", noCase, "type = 'circle', " + farCentre + ", radius1 = 'wide'",
         false, StepOne::ReadsEveryRow},
        {"circle with a text radius", noCase, "type = 'Circle', " + farCentre + ", radius1 = 'wide'", false,
         StepOne::Ends},
        {"sector in lower case", noCase, "type = 'sector', " + farCentre + ", radius1 = 1000", false,
         StepOne::ReadsEveryRow},
        {"polygon in lower case holding a line", noCase,
         "type = 'polygon', geometry = GeomFromText('LINESTRING(" + far + " " + far + ", 20600000 20600000)', 3857)",
         false, StepOne::ReadsEveryRow},
        // A curve to SQL, read by its id beside the rows the index names.
        {"circle in lower case inside by its centre", noCase,
         "type = 'circle', centerX = " + inside + ", centerY = " + inside + ", radius1 = 1000", false,
         StepOne::ReadsIndexedRows},
        {"dose a number under the limit, above it as text", doseText, "dose = 50", true, StepOne::ReadsEveryRow},
        {"dose a number at the limit", doseText, "dose = 100", true, StepOne::ReadsIndexedRows},
        {"dose a number above the limit", doseText, "dose = 100.5", true, StepOne::Ends},
        {"dose a number written as its digits", doseText, "dose = 50", false, StepOne::ReadsEveryRow},
        {"dose digits above the limit", doseText, "dose = '100.5'", false, StepOne::Ends},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CuttingStore c;
        sqlite3* db = c.store.connection;
        const std::string& table = c.store.tableName;
        c.store.batchSize = 1;  // a page, and a progress report, a row
        writeFarRows(c);
        if (k.setBefore) setOddRow(c, k.set);
        const std::string version = one(db, "PRAGMA schema_version;");
        exec(db, "PRAGMA writable_schema = ON;");
        exec(db, "UPDATE sqlite_master SET sql = replace(sql, '" + std::string(k.declared.first) + "', '" +
                     k.declared.second + "') WHERE type = 'table' AND name = '" + table + "';");
        exec(db, "PRAGMA writable_schema = OFF;");
        // A new schema version has every connection read the schema again.
        exec(db, "PRAGMA schema_version = " + std::to_string(std::stoll(version) + 1) + ";");
        ASSERT_NE(one(db, "SELECT sql FROM sqlite_master WHERE name = '" + table + "';").find(k.declared.second),
                  std::string::npos);
        if (!k.setBefore) setOddRow(c, k.set);
        std::vector<std::string> alone;
        std::vector<std::string> shared;
        stepOneAloneAndShared(c, alone, shared);
        EXPECT_EQ(shared, alone);
        const auto reports = std::count_if(alone.begin(), alone.end(), isProgress);
        const StepOne seen = codeOf(alone) != "code 0"     ? StepOne::Ends
                             : reports == count(db, table) ? StepOne::ReadsEveryRow
                                                           : StepOne::ReadsIndexedRows;
        EXPECT_EQ(seen, k.alone) << codeOf(alone) << " after " << reports << " progress reports";
    }
}

}  // namespace

namespace {

// Layouts of step 11's tests, flat and as a hierarchy's placements leave
// them (see the test below).
struct ReverseLayout {
    const char* name;
    std::vector<SourceRow> rows;
};

std::vector<ReverseLayout> reverseToneLayouts() {
    // A ring of local points turned by quarter turns and mirrored first, as a
    // placement flattens it, at (x, y).
    const auto placedRing = [](std::int64_t x, std::int64_t y, int turn, bool mirror,
                               std::vector<std::pair<std::int64_t, std::int64_t>> points) {
        std::vector<ShapePoint> out;
        for (auto [u, v] : points) {
            if (mirror) v = -v;
            for (int k = 0; k < turn; ++k) std::tie(u, v) = std::make_pair(-v, u);
            out.push_back({x + u * nm, y + v * nm});
        }
        out.push_back(out.front());
        return SourceRow{"Polygon", polygonWktFromPoints(out)};
    };
    const auto lShape = [&](std::int64_t x, std::int64_t y, int turn, bool mirror) {
        return placedRing(x, y, turn, mirror, {{0, 0}, {700, 0}, {700, 200}, {200, 200}, {200, 900}, {0, 900}});
    };
    std::vector<SourceRow> placed;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) placed.push_back(lShape(300 * nm + i * 1700 * nm, 6300 * nm + j * 1100 * nm, 0, false));
    }
    placed.push_back(lShape(8800 * nm, 1500 * nm, 1, false));
    placed.push_back(lShape(7300 * nm, 5200 * nm, 0, true));
    placed.push_back(lShape(7300 * nm, 5200 * nm, 0, true));
    placed.push_back(lShape(9700 * nm, 9600 * nm, 3, false));

    const auto ring = [](std::int64_t x, std::int64_t y, std::vector<std::pair<std::int64_t, std::int64_t>> points) {
        std::vector<ShapePoint> out;
        for (const auto& [u, v] : points) out.push_back({x + u * nm, y + v * nm});
        out.push_back(out.front());
        return SourceRow{"Polygon", polygonWktFromPoints(out)};
    };
    std::vector<SourceRow> crossing;
    for (std::int64_t i = 0; i < 30; ++i) {
        const std::int64_t x = 150 + (i % 6) * 700 + i * 37 % 150;
        const std::int64_t y = 150 + (i / 6) * 700 + i * 53 % 130;
        const std::int64_t w = 520 + i * 71 % 400;
        const std::int64_t h = 480 + i * 29 % 420;
        const std::int64_t c = std::min(w, h) / 4;
        crossing.push_back(i % 2 == 0 ? ring(x * nm, y * nm, {{0, h / 5}, {w * 4 / 5, 0}, {w, h * 3 / 4}, {w / 7, h}})
                                      : ring(x * nm, y * nm,
                                             {{c, 0}, {w - c, 0}, {w, c}, {w, h - c}, {w - c, h}, {c, h}, {0, h - c}, {0, c}}));
    }
    crossing.push_back(ring(5900 * nm, 5900 * nm, {{0, 0}, {2200, 0}, {2200, 2200}, {0, 2200}}));
    crossing.push_back(ring(600 * nm, 5100 * nm, {{0, 0}, {800, 0}, {800, 200}, {200, 200}, {200, 600}, {800, 600},
                                                   {800, 800}, {0, 800}}));

    // An array of a two-shape cell (an L shape, a slanted quadrilateral)
    // turned by 90 and 270 degrees and mirrored, as its placements flatten,
    // on a pitch that crosses cell edges; frames whose holes hold a shape, a
    // shape in a shape's notch, shapes sharing an edge or a corner, a shape
    // touching the cell edge from inside, a ring that meets another ring, and
    // rows of small shapes, several to a cell.
    std::vector<SourceRow> arrayed;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            const int turn = (i + j) % 2 == 0 ? 1 : 3;
            const bool mirror = j % 2 == 1;
            const std::int64_t x = 1100 + i * 1370;
            const std::int64_t y = 1200 + j * 1930;
            arrayed.push_back(placedRing(x * nm, y * nm, turn, mirror, {{0, 0}, {600, 0}, {600, 150}, {150, 150}, {150, 700}, {0, 700}}));
            arrayed.push_back(placedRing(x * nm, y * nm, turn, mirror, {{250, 250}, {530, 310}, {470, 613}, {277, 540}}));
        }
    }
    const auto frame = [](std::int64_t x, std::int64_t y, std::int64_t outer, std::int64_t inner) {
        const std::int64_t a = (outer - inner) / 2;
        return SourceRow{"Polygon", "POLYGON((" + std::to_string(x) + " " + std::to_string(y) + "," +
                                        std::to_string(x + outer) + " " + std::to_string(y) + "," +
                                        std::to_string(x + outer) + " " + std::to_string(y + outer) + "," +
                                        std::to_string(x) + " " + std::to_string(y + outer) + "," + std::to_string(x) +
                                        " " + std::to_string(y) + "),(" + std::to_string(x + a) + " " +
                                        std::to_string(y + a) + "," + std::to_string(x + a) + " " +
                                        std::to_string(y + a + inner) + "," + std::to_string(x + a + inner) + " " +
                                        std::to_string(y + a + inner) + "," + std::to_string(x + a + inner) + " " +
                                        std::to_string(y + a) + "," + std::to_string(x + a) + " " + std::to_string(y + a) +
                                        "))"};
    };
    const auto rect = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        return ring(x0 * nm, y0 * nm, {{0, 0}, {x1 - x0, 0}, {x1 - x0, y1 - y0}, {0, y1 - y0}});
    };
    arrayed.push_back(frame(7600 * nm, 200 * nm, 2000 * nm, 1200 * nm));
    arrayed.push_back(rect(8300, 700, 8700, 1100));
    arrayed.push_back(frame(7600 * nm, 3000 * nm, 1000 * nm, 600 * nm));
    arrayed.push_back(rect(7900, 3300, 8000, 3350));
    arrayed.push_back(rect(7500, 4500, 8000, 5000));
    arrayed.push_back(rect(8000, 4700, 8300, 4900));
    arrayed.push_back(rect(8300, 4900, 8500, 5100));
    arrayed.push_back(rect(9000, 4000, 9600, 4600));
    arrayed.push_back(rect(8600, 6000, 9000, 6300));
    arrayed.push_back(rect(9200, 7000, 9500, 7300));
    arrayed.push_back(rect(9500, 7300, 9800, 7600));
    arrayed.push_back(ring(7600 * nm, 8000 * nm, {{0, 0}, {600, 0}, {600, 500}, {300, 250}, {0, 500}}));
    arrayed.push_back(rect(7850, 8150, 7950, 8200));
    arrayed.push_back(ring(8500 * nm, 8000 * nm, {{0, 0}, {400, 0}, {400, 400}, {200, 400}, {200, 200}, {0, 200}}));
    arrayed.push_back(rect(8700, 8200, 9000, 8500));
    // Several pieces in one cell, some across its edges, some clockwise.
    for (std::int64_t i = 0; i < 22; ++i) {
        for (std::int64_t j = 0; j < 6; ++j) {
            const std::int64_t x = 40 + i * 330 + j * 17 % 60;
            const std::int64_t y = 8000 + j * 330 + i * 23 % 50;
            const std::int64_t w = 150 + (i * 7 + j * 13) % 110;
            const std::int64_t c = w / 4;
            switch ((i + j) % 4) {
                case 0: arrayed.push_back(ring(x * nm, y * nm, {{0, 0}, {0, w}, {w, w}, {w, 0}})); break;
                case 1: arrayed.push_back(ring(x * nm, y * nm, {{c, 0}, {w - c, 0}, {w, c}, {w, w - c}, {w - c, w}, {c, w}, {0, w - c}, {0, c}})); break;
                case 2: arrayed.push_back(ring(x * nm, y * nm, {{0, w / 5}, {w * 4 / 5, 0}, {w, w * 3 / 4}, {w / 7, w}})); break;
                default: arrayed.push_back(ring(x * nm, y * nm, {{0, 0}, {w, 0}, {w, w / 3}, {w / 3, w / 3}, {w / 3, w}, {0, w}})); break;
            }
        }
    }

    // Slanted bars across several cells, crossing one another, several to a
    // cell: a bar across a cell cuts its area in two (a set of polygons), and
    // the areas carry fractional vertices from one piece's difference to the
    // next; beside them slanted quadrilaterals that overlap the bars.
    std::vector<SourceRow> bars;
    for (std::int64_t i = 0; i < 14; ++i) {
        const std::int64_t a = 150 + i * 260;
        const std::int64_t b = a + 700 - (i % 3) * 450;
        const std::int64_t w = 60 + (i % 4) * 25;
        bars.push_back(ring(a * nm, 200 * nm, {{0, 0}, {w, 0}, {b - a + w, 3600}, {b - a, 3600}}));
    }
    for (std::int64_t j = 0; j < 9; ++j) {
        const std::int64_t c = 300 + j * 370;
        const std::int64_t d = c + 520 - (j % 4) * 310;
        const std::int64_t w = 45 + (j % 3) * 40;
        bars.push_back(ring(250 * nm, c * nm, {{0, 0}, {3500, d - c}, {3500, d - c + w}, {0, w}}));
    }
    for (std::int64_t i = 0; i < 12; ++i) {
        const std::int64_t x = 330 + (i % 4) * 880 + i * 41 % 97;
        const std::int64_t y = 420 + (i / 4) * 1010 + i * 67 % 89;
        bars.push_back(ring(x * nm, y * nm, {{0, 90}, {410, 0}, {530, 377}, {61, 463}}));
    }

    return {{"flat rows", edgeRows()}, {"placed rows", placed},
            {"overlapping slants, covered and empty cells", crossing},
            {"an arrayed cell turned and mirrored, frames, shapes that meet", arrayed},
            {"slanted bars crossing cells and one another", bars}};
}

}  // namespace

// Step 11 asks only the pieces the R*Tree puts near a cell, with statements
// prepared once, handing SpatiaLite blobs where the text would read back the
// same; it writes what one touch query over every piece per cell and one
// statement per question on text (reverseOneSubField) wrote, row for row.
// Flat rows; rows as a hierarchy's placements leave them: one L shape
// repeated on a lattice, turned by 90 degrees, mirrored, and placed twice at
// the same spot (two pieces with equal geometry, which the touch query takes
// once); and overlapping slanted quadrilaterals and 45-degree octagons across
// cell edges, whose crossings leave fractional vertices that only text
// carries, beside a rectangle covering whole cells (nothing left to expose),
// a C shape whose piece meets the next cell's edge twice, and empty cells;
// and slanted bars that cut cells in two, whose areas go from one question
// to the next with fractional vertices.
TEST(BlobReading, ReverseToneWritesWhatAQueryPerCellWrote) {
    const cutsequence::ReferenceReverseTone reference;
    for (const ReverseLayout& k : reverseToneLayouts()) {
        SCOPED_TRACE(k.name);
        CuttingStore c;
        cutsequence::prepareFixtureStore(c, true);
        writeSource(c.store.connection, c.store.tableName, k.rows);
        int step = 0;
        ASSERT_EQ(cutsequence::runCutSteps(c.store, "indexed", nullptr, step), TvErrSuccess) << "step " << step;
        // The same steps up to 10, then step 11 the way it was.
        TvDBLib& s = c.store;
        const std::string t = "perquery";
        ASSERT_EQ(cutsequence::runStepsBeforeReverseTone(s, t), TvErrSuccess);
        ShapeBox bounds;
        s.subFieldBounds(t, bounds);
        for (const ShapeBox& cell : s.subFieldCells(bounds)) ASSERT_EQ(s.reverseOneSubField(t, cell), TvErrSuccess);

        const std::vector<std::string> indexed = rowsOf(s.connection, "reversefieldshapes_indexed");
        EXPECT_GT(indexed.size(), 100U);
        EXPECT_EQ(indexed, rowsOf(s.connection, "reversefieldshapes_perquery"));
        // Nothing of the step's index stays behind.
        EXPECT_EQ(rowsOf(s.connection, "temp.sqlite_schema"), std::vector<std::string>{});
    }
}

namespace {

namespace pg = piecegeometry;

// Rectilinear and 45-degree shapes only, every vertex on whole nanometres:
// overlapping octagons and diamonds, frames whose holes hold shapes, shapes
// on sub-field edges and corners, an L shape placed turned, mirrored and
// magnified twofold as a hierarchy flattens it, and a comb across a cell
// edge.
std::vector<SourceRow> reverseExactLayout() {
    const auto ring = [](std::vector<std::pair<std::int64_t, std::int64_t>> points) {
        std::vector<ShapePoint> out;
        for (const auto& [u, v] : points) out.push_back({u * nm, v * nm});
        out.push_back(out.front());
        return SourceRow{"Polygon", polygonWktFromPoints(out)};
    };
    const auto octagon = [&](std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t c) {
        return ring({{x + c, y}, {x + w - c, y}, {x + w, y + c}, {x + w, y + w - c}, {x + w - c, y + w}, {x + c, y + w},
                     {x, y + w - c}, {x, y + c}});
    };
    const auto diamond = [&](std::int64_t x, std::int64_t y, std::int64_t r) {
        return ring({{x, y - r}, {x + r, y}, {x, y + r}, {x - r, y}});
    };
    const auto rect = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        return ring({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
    };
    const auto placedL = [&](std::int64_t x, std::int64_t y, int turn, bool mirror, std::int64_t scale) {
        std::vector<std::pair<std::int64_t, std::int64_t>> points;
        for (auto [u, v] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                 {0, 0}, {300, 0}, {300, 100}, {100, 100}, {100, 400}, {0, 400}}) {
            if (mirror) v = -v;
            for (int k = 0; k < turn; ++k) std::tie(u, v) = std::make_pair(-v, u);
            points.push_back({x + u * scale, y + v * scale});
        }
        return ring(points);
    };
    std::vector<SourceRow> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(octagon(300 + i * 450, 300 + (i % 2) * 350, 900, 250));
    rows.push_back(diamond(1000, 3000, 400));  // on a sub-field corner
    rows.push_back(diamond(1000, 3000, 250));  // inside the one before
    rows.push_back(diamond(3000, 2500, 500));  // across a sub-field edge
    rows.push_back({"Polygon", "POLYGON((4100000 100000, 5900000 100000, 5900000 1900000, 4100000 1900000, "
                               "4100000 100000), (4600000 600000, 4600000 1400000, 5400000 1400000, 5400000 600000, "
                               "4600000 600000))"});
    rows.push_back(rect(4800, 800, 5200, 1200));  // in the frame's hole
    rows.push_back(octagon(5200, 1200, 600, 150));  // over the hole's edge and the frame
    rows.push_back(rect(6000, 0, 7000, 1000));      // a whole sub field
    rows.push_back(rect(7000, 1000, 7500, 1500));   // meeting it at a corner
    rows.push_back(rect(6500, 2000, 7000, 2500));   // ending on a sub-field edge
    rows.push_back(rect(7000, 2500, 7300, 2800));   // beginning on it
    rows.push_back(diamond(8000, 3000, 1));         // 1 nm, on a sub-field corner
    rows.push_back(ring({{8400, 2000}, {9000, 2000}, {8400, 2600}}));  // 45-degree edge through a corner
    for (int k = 0; k < 8; ++k) rows.push_back(rect(1500 + k * 100, 4500, 1550 + k * 100, 5600));  // a comb
    rows.push_back(rect(1500, 5600, 2300, 5700));
    rows.push_back(placedL(4200, 4200, 0, false, 1));
    rows.push_back(placedL(5800, 4200, 1, false, 1));
    rows.push_back(placedL(6200, 4700, 2, true, 2));
    rows.push_back(placedL(7300, 4300, 3, true, 2));
    rows.push_back(placedL(7300, 4300, 3, true, 2));  // placed twice at the same spot
    rows.push_back(rect(100, 7000, 9900, 7050));      // a bar across a row of sub fields
    rows.push_back({"PolygonLine", "LINESTRING(" + std::to_string(500 * nm) + " " + std::to_string(8500 * nm) + ", " +
                                       std::to_string(2500 * nm) + " " + std::to_string(8500 * nm) + ")"});
    rows.push_back({"Point", "POINT(" + std::to_string(3500 * nm) + " " + std::to_string(8500 * nm) + ")"});
    return rows;
}

// The grid a layout is cut on: the fixture's 10 x 10 sub fields from the
// origin; or far away (the layout and the field 150 mm off), a typed range
// whose sub fields do not divide it; or the proposed range, one picometre
// longer than the layout's bounds, with that picometre beyond the layout.
enum class ReverseGrid { Fixture, FarTypedUneven, ProposedUneven };

void cutReverseOnGrid(CuttingStore& c, const std::vector<SourceRow>& rows, ReverseGrid grid) {
    CutParameters& p = c.store.cutParameters;
    p.MainFieldStartX = p.MainFieldStartY = 0;
    p.MainFieldWidth = p.MainFieldHeight = kArea;
    p.SubFieldWidth = p.SubFieldHeight = cutsequence::kCell;
    p.m_bReverseTone = true;
    writeSource(c.store.connection, c.store.tableName, rows);
    if (grid == ReverseGrid::FarTypedUneven) {
        const std::string far = std::to_string(std::int64_t{150'000'000'000});
        // ShiftCoords reads an integer argument in 32 bits: the shift goes
        // in as a double, which holds it exactly.
        const std::string shift = "ShiftCoords(geometry, CAST(" + far + " AS REAL), CAST(" + far + " AS REAL))";
        exec(c.store.connection, "UPDATE " + c.store.tableName + " SET geometry = " + shift + ", centerX = centerX + " +
                                     far + ", centerY = centerY + " + far + " WHERE centerX IS NOT NULL;");
        exec(c.store.connection, "UPDATE " + c.store.tableName + " SET geometry = " + shift + " WHERE centerX IS NULL;");
        EXPECT_EQ(rowsOf(c.store.connection, "(SELECT 1 FROM " + c.store.tableName +
                                                 " WHERE MbrMinX(geometry) < 149000000000 OR MbrMinY(geometry) < 149000000000)"),
                  std::vector<std::string>{});
        p.MainFieldStartX = p.MainFieldStartY = 150'000'000'000 + 300 * nm;
        p.MainFieldWidth = 9400 * nm;
        p.MainFieldHeight = 9100 * nm;
        p.SubFieldWidth = 700 * nm;
        p.SubFieldHeight = 1300 * nm;
    } else if (grid == ReverseGrid::ProposedUneven) {
        p.MainFieldWidth = p.MainFieldHeight = kArea + 1;
        p.emptyLastPmX = p.emptyLastPmY = true;
        p.SubFieldWidth = 1500 * nm;
        p.SubFieldHeight = 800 * nm;
    }
}

struct ReversedArea {
    std::string kind;
    RingBox box;         // of the stored doubles, outward
    Paths64 rings;       // rounded to whole picometres
    double outline = 0;  // length of its rings
};

std::vector<ReversedArea> reversedAreas(sqlite3* db, const std::string& table) {
    std::vector<ReversedArea> out;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT GeometryType(geometry), geometry FROM " + table + " ORDER BY id;";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ReversedArea area;
        area.kind = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        BlobGeometry geometry;
        EXPECT_TRUE(decodeSpatialiteBlob(sqlite3_column_blob(statement, 1),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)), geometry));
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const BlobPart& part : geometry.parts) {
            for (const BlobPath& path : part.paths) {
                Path64& ring = area.rings.emplace_back();
                for (std::size_t i = 0; i < path.size(); ++i) {
                    const BlobCoordinate& q = path[i];
                    x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
                    ring.push_back({std::llround(q.x), std::llround(q.y)});
                    if (i > 0) area.outline += std::hypot(q.x - path[i - 1].x, q.y - path[i - 1].y);
                }
            }
        }
        area.box = {static_cast<std::int64_t>(std::floor(x0)), static_cast<std::int64_t>(std::floor(y0)),
                    static_cast<std::int64_t>(std::ceil(x1)), static_cast<std::int64_t>(std::ceil(y1))};
        out.push_back(std::move(area));
    }
    sqlite3_finalize(statement);
    return out;
}

// Hundreds of shapes piled on each other over a few sub fields, as placements
// of one cell at a few nanometres apart leave them: boxes, or 45-degree
// octagons and slanted quadrilaterals.
std::vector<SourceRow> reversePile(bool rectilinear) {
    std::vector<SourceRow> rows;
    for (std::int64_t i = 0; i < 300; ++i) {
        const std::int64_t x = 2100 + i * 37 % 900, y = 3100 + i * 53 % 900, w = 500 + i * 7 % 300;
        std::vector<std::pair<std::int64_t, std::int64_t>> points;
        if (rectilinear || i % 3 == 0) {
            points = {{0, 0}, {w, 0}, {w, w / 2}, {0, w / 2}};
        } else if (i % 3 == 1) {
            const std::int64_t c = w / 4;
            points = {{c, 0}, {w - c, 0}, {w, c}, {w, w - c}, {w - c, w}, {c, w}, {0, w - c}, {0, c}};
        } else {
            points = {{0, w / 5}, {w * 4 / 5, 0}, {w, w * 3 / 4}, {w / 7, w}};
        }
        std::vector<ShapePoint> ring;
        for (const auto& [u, v] : points) ring.push_back({(x + u) * nm, (y + v) * nm});
        ring.push_back(ring.front());
        rows.push_back({"Polygon", polygonWktFromPoints(ring)});
    }
    return rows;
}

// A hundred dots and more to a sub field of the fixture's grid, most of
// them alone in their cell, which the fast pass does not hand the clipper:
// the dots of the first row and column lie on the cells' lower and left
// edges, every seventh meets a smaller dot at its corner, and one row
// crosses a cell edge.
std::vector<SourceRow> denseDots() {
    std::vector<SourceRow> rows;
    const auto square = [&](std::int64_t x, std::int64_t y, std::int64_t side) {
        const std::vector<ShapePoint> ring = {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}, {x, y}};
        rows.push_back({"Polygon", polygonWktFromPoints(ring)});
    };
    for (std::int64_t i = 0; i < 20; ++i) {
        for (std::int64_t j = 0; j < 20; ++j) {
            const std::int64_t x = i * 100 * nm, y = j * 100 * nm + (j == 14 ? 70 * nm : 0);
            square(x, y, 50 * nm);
            if ((i * 20 + j) % 7 == 3) square(x + 50 * nm, y + 50 * nm, 20 * nm);
        }
    }
    return rows;
}

}  // namespace

// The fast reverse-tone pass against the reference, steps 1 to 10 alike: per
// sub field the union of its rows is the same, exactly where the layout's
// edges are axis-parallel or at 45 degrees and within 2 pm of the outline
// where slanted edges cross; no row lies outside its sub field, and every
// row is a polygon, as the reference writes only polygons. Piles of hundreds
// of shapes, which the fast pass unites a few at a time, and dense dots,
// most of which it cuts out of their cell without the clipper, hold to the
// same.
// Steps 1 to 10 leave pieces the fast pass reads as SpatiaLite does: no sub
// field goes to the reference.
TEST(ReverseTone, TheFastPassExposesWhatTheReferenceExposes) {
    const std::vector<ReverseLayout> layouts = reverseToneLayouts();
    std::vector<SourceRow> fixture;
    for (const cutsequence::LayerRow& r : cutsequence::fixtureLayer()) fixture.push_back(r.row);
    struct Case {
        std::string name;
        std::vector<SourceRow> rows;
        ReverseGrid grid;
        bool exact;
        std::uint64_t fallbacks;  // sub fields left to the reference
        bool valid = false;       // every row a valid polygon
    };
    const std::vector<Case> cases = {
        {"45-degree and rectilinear", reverseExactLayout(), ReverseGrid::Fixture, true, 0},
        {"45-degree and rectilinear, far, typed, uneven", reverseExactLayout(), ReverseGrid::FarTypedUneven, true, 0},
        {"45-degree and rectilinear, proposed, uneven", reverseExactLayout(), ReverseGrid::ProposedUneven, true, 0},
        {"placed rows, far, typed, uneven", layouts[1].rows, ReverseGrid::FarTypedUneven, true, 0},
        {"the fixture layer: circles, rings, lines, points", fixture, ReverseGrid::Fixture, false, 0},
        {"flat rows", layouts[0].rows, ReverseGrid::Fixture, false, 0},
        {"overlapping slants, proposed, uneven", layouts[2].rows, ReverseGrid::ProposedUneven, false, 0},
        {"arrayed cell, frames, shapes that meet", layouts[3].rows, ReverseGrid::Fixture, false, 0},
        {"slanted bars, far, typed, uneven", layouts[4].rows, ReverseGrid::FarTypedUneven, false, 0},
        {"a pile of boxes", reversePile(true), ReverseGrid::Fixture, true, 0},
        {"dense dots, some meeting the cell edges or one another", denseDots(), ReverseGrid::Fixture, true, 0, true},
        {"dense dots, some meeting the cell edges or one another, far, typed, uneven", denseDots(),
         ReverseGrid::FarTypedUneven, true, 0, true},
        {"a pile of boxes, octagons and slanted shapes, proposed, uneven", reversePile(false),
         ReverseGrid::ProposedUneven, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CuttingStore c;
        cutReverseOnGrid(c, k.rows, k.grid);
        TvDBLib& s = c.store;
        for (const std::string t : {"fast", "reference"}) {
            ASSERT_EQ(cutsequence::runStepsBeforeReverseTone(s, t), TvErrSuccess);
        }
        const FallbackSnapshot before = fallbackSnapshot();
        ASSERT_EQ(s.ReverseSubFieldShapes("fast"), TvErrSuccess);
        EXPECT_EQ(fallbackSnapshot()[static_cast<std::size_t>(Fallback::ReverseCellByReference)] -
                      before[static_cast<std::size_t>(Fallback::ReverseCellByReference)],
                  k.fallbacks);
        {
            const cutsequence::ReferenceReverseTone reference;
            ASSERT_EQ(s.ReverseSubFieldShapes("reference"), TvErrSuccess);
        }
        // Dots cut out of their cell without the clipper leave valid
        // polygons, as SpatiaLite judges them: no hole on the cell's edge.
        if (k.valid) {
            EXPECT_EQ(rowsOf(s.connection, "(SELECT id FROM reversefieldshapes_fast WHERE NOT ST_IsValid(geometry))"),
                      std::vector<std::string>{});
        }
        ShapeBox bounds;
        s.subFieldBounds("fast", bounds);
        const std::vector<ShapeBox> cells = s.subFieldCells(bounds);
        ASSERT_FALSE(cells.empty());
        std::vector<Paths64> fast(cells.size()), reference(cells.size());
        std::vector<double> outline(cells.size(), 0.0);
        for (const auto& [table, into] : {std::pair{"reversefieldshapes_fast", &fast},
                                          std::pair{"reversefieldshapes_reference", &reference}}) {
            const std::vector<ReversedArea> areas = reversedAreas(s.connection, table);
            EXPECT_FALSE(areas.empty());
            for (const ReversedArea& area : areas) {
                EXPECT_EQ(area.kind, "POLYGON") << table;
                const auto in = std::find_if(cells.begin(), cells.end(), [&](const ShapeBox& cell) {
                    return cell.minX <= area.box.minX && area.box.maxX <= cell.maxX && cell.minY <= area.box.minY &&
                           area.box.maxY <= cell.maxY;
                });
                if (in == cells.end()) {
                    ADD_FAILURE() << table << ": a row outside every sub field at " << area.box.minX << " "
                                  << area.box.minY;
                    continue;
                }
                const auto at = static_cast<std::size_t>(in - cells.begin());
                (*into)[at].insert((*into)[at].end(), area.rings.begin(), area.rings.end());
                if (into == &reference) outline[at] += area.outline;
            }
        }
        for (std::size_t i = 0; i < cells.size(); ++i) {
            SCOPED_TRACE("sub field at " + std::to_string(cells[i].minX) + " " + std::to_string(cells[i].minY));
            const Paths64 apart = pg::symmetricDifference(fast[i], reference[i]);
            if (k.exact) {
                EXPECT_TRUE(apart.empty());
                continue;
            }
            __int128 doubled = 0;
            for (const Path64& ring : apart) {
                doubled += pg::doubledArea(ring) < 0 ? -pg::doubledArea(ring) : pg::doubledArea(ring);
                for (const Point64& p : ring) EXPECT_LE(pg::distanceToOutline(p, reference[i]), 2.0);
            }
            EXPECT_LE(static_cast<double>(doubled), 2.0 * 2.0 * outline[i]);
        }
    }
}

namespace {

// Dense arrays of small dots over 3 x 3 of the fixture's sub fields, each a
// sub field less about a hundred holes under reverse tone: a regular array
// from the range's corner, a staggered one, dots meeting smaller ones at a
// corner, and diamonds on a lattice at 45 degrees.
std::vector<std::pair<std::string, std::vector<SourceRow>>> denseArrays() {
    const auto ring = [](std::vector<std::pair<std::int64_t, std::int64_t>> points) {
        std::vector<ShapePoint> out;
        for (const auto& [u, v] : points) out.push_back({u, v});
        out.push_back(out.front());
        return SourceRow{"Polygon", polygonWktFromPoints(out)};
    };
    const auto square = [&](std::int64_t x, std::int64_t y, std::int64_t side) {
        return ring({{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}});
    };
    const std::int64_t pitch = 100 * nm;
    std::vector<SourceRow> regular, staggered, corners, diamonds;
    for (std::int64_t i = 0; i < 30; ++i) {
        for (std::int64_t j = 0; j < 30; ++j) {
            const std::int64_t x = i * pitch, y = j * pitch;
            regular.push_back(square(x, y, pitch / 2));
            staggered.push_back(square(x + (j % 2) * pitch / 2, y + 10 * nm, pitch / 2));
            corners.push_back(square(x + 5 * nm, y + 5 * nm, pitch / 2));
            corners.push_back(square(x + 5 * nm + pitch / 2, y + 5 * nm + pitch / 2, pitch / 4));
            const std::int64_t cx = x + (j % 2) * pitch / 2 + pitch / 4, cy = y + pitch / 4, r = pitch / 5;
            diamonds.push_back(ring({{cx, cy - r}, {cx + r, cy}, {cx, cy + r}, {cx - r, cy}}));
        }
    }
    return {{"a regular array of dots", regular},
            {"a staggered array of dots", staggered},
            {"dots meeting smaller dots at their corners", corners},
            {"diamonds on a lattice at 45 degrees", diamonds}};
}

}  // namespace

// Step 13 reads most slabs of an area off the sides that span them instead
// of clipping each. In both tones, the layouts of the tests above (flat rows;
// a hierarchy's placements turned, mirrored, arrayed and placed twice;
// overlapping slants; 45-degree and rectilinear shapes on sub-field edges; a
// pile of hundreds of shapes) and dense arrays of dots (regular, staggered,
// meeting at corners, at 45 degrees), each on the fixture grid, 150 mm off in
// a typed range whose sub fields do not divide it, and on the proposed range
// with its last picometre, give the final table that clipping every slab
// gave: the same rows, every column alike but the row's id, sub field by sub
// field, each piece's ring from any first point. Under reverse tone most
// slabs of the dense arrays are read off their sides.
TEST(BlobReading, TheTrapezoidPassWritesWhatClippingEverySlabWrote) {
    struct SlabsClipped {
        SlabsClipped() { setSlabSweep(false); }
        ~SlabsClipped() { setSlabSweep(true); }
    };
    const auto clippedSlabs = [] {
        return fallbackSnapshot()[static_cast<std::size_t>(Fallback::TrapezoidSlabClipped)];
    };
    std::vector<std::pair<std::string, std::vector<SourceRow>>> layouts;
    for (const ReverseLayout& k : reverseToneLayouts()) layouts.emplace_back(k.name, k.rows);
    layouts.emplace_back("45-degree and rectilinear", reverseExactLayout());
    layouts.emplace_back("a pile of boxes, octagons and slanted shapes", reversePile(false));
    const std::size_t dense = layouts.size();
    for (auto& layout : denseArrays()) layouts.push_back(std::move(layout));
    std::uint64_t slabs = 0, clipped = 0, denseSlabs = 0, denseClipped = 0;
    std::size_t rows = 0, reordered = 0;
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        const auto& [name, layout] = layouts[k];
        for (const ReverseGrid grid : {ReverseGrid::Fixture, ReverseGrid::FarTypedUneven, ReverseGrid::ProposedUneven}) {
            for (const bool reverse : {false, true}) {
                // A dense array in normal tone is a square per slab.
                if (k >= dense && !reverse) continue;
                SCOPED_TRACE(name + ", grid " + std::to_string(static_cast<int>(grid)) + (reverse ? ", reverse" : ""));
                CuttingStore c;
                cutReverseOnGrid(c, layout, grid);
                c.store.cutParameters.m_bReverseTone = reverse;
                int step = 0;
                const std::uint64_t before = clippedSlabs();
                ASSERT_EQ(cutsequence::runCutSteps(c.store, "swept", nullptr, step), TvErrSuccess) << "step " << step;
                const std::uint64_t between = clippedSlabs();
                {
                    const SlabsClipped everySlab;
                    ASSERT_EQ(cutsequence::runCutSteps(c.store, "clipped", nullptr, step), TvErrSuccess)
                        << "step " << step;
                }
                clipped += between - before;
                slabs += clippedSlabs() - between;
                if (k >= dense && reverse) {
                    denseClipped += between - before;
                    denseSlabs += clippedSlabs() - between;
                }
                const std::vector<std::string> swept = rowsOf(c.store.connection, "swept", true);
                rows += swept.size();
                EXPECT_EQ(swept, rowsOf(c.store.connection, "clipped", true));
                if (rowsOf(c.store.connection, "swept") != rowsOf(c.store.connection, "clipped")) ++reordered;
            }
        }
    }
    EXPECT_GT(rows, 10000U);
    // Small cells less many small shapes: most slabs' tops are some hole's
    // top, and those are read off their sides too.
    EXPECT_GT(slabs, 1000U);
    EXPECT_GT(slabs - clipped, slabs / 2);
    // Every slab through a row of dots is read off its sides.
    EXPECT_GT(denseSlabs, 1000U);
    EXPECT_GT(denseSlabs - denseClipped, denseSlabs / 2);
    // The pieces of slabs through rows of holes come in another order than
    // the clipper's.
    EXPECT_GT(reordered, 0U);
    std::cout << rows << " fragments; " << slabs << " slabs, " << clipped << " clipped; dense arrays in reverse tone "
              << denseSlabs << " slabs, " << denseClipped << " clipped\n";
}
