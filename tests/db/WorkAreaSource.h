/*
 * Builds source rows as plain text, inserts them with one prepared statement and reads the
 * resulting org_cut rows back as lines of text. A test fills SourceRow values, by hand or through
 * circleRow, and hands them to writeSource, which turns empty fields into NULL. After the pass has
 * run on the store, orgRows gives its output in id order for comparison.
 */
#pragma once

// Source rows for the work-area pass: rows written into the store's own
// table (or a file connection) with every column bound as the text given, so
// that a test states exactly what the pass reads back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "CuttingFixture.h"
#include "StoreFiles.h"

struct SourceRow {
    // The parameter order is the order of the braced lists in the tests. Trailing fields may be
    // left out and are then stored as NULL, except the dose, which becomes "1".
    SourceRow(std::string type_, std::string geometry_, std::string dose_ = "1", std::string centerX_ = {},
              std::string centerY_ = {}, std::string radius1_ = {}, std::string radius2_ = {},
              std::string angle1_ = {}, std::string angle2_ = {}, std::string extra_ = {})
        : type(std::move(type_)), geometry(std::move(geometry_)), dose(std::move(dose_)), centerX(std::move(centerX_)),
          centerY(std::move(centerY_)), radius1(std::move(radius1_)), radius2(std::move(radius2_)),
          angle1(std::move(angle1_)), angle2(std::move(angle2_)), extra(std::move(extra_)) {}

    std::string type;
    std::string geometry;
    std::string dose = "1";
    std::string centerX;
    std::string centerY;
    std::string radius1;
    std::string radius2;
    std::string angle1;
    std::string angle2;
    std::string extra;
};

// The table must already exist and the connection must know GeomFromText. The ASSERT_ below leaves
// only this function, so a caller carries on after a failed prepare.
inline void writeSource(sqlite3* db, const std::string& table, const std::vector<SourceRow>& rows) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "INSERT INTO " + table +
                            " (type, dose, centerX, centerY, radius1, radius2, angle1, angle2, extra, geometry) "
                            "VALUES (?,?,?,?,?,?,?,?,?,GeomFromText(?,3857));";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (const SourceRow& row : rows) {
        // The order must match the column list of the INSERT, with the geometry last because its
        // placeholder sits inside GeomFromText.
        const std::vector<const std::string*> values = {&row.type,    &row.dose,    &row.centerX, &row.centerY,
                                                        &row.radius1, &row.radius2, &row.angle1,  &row.angle2,
                                                        &row.extra,   &row.geometry};
        for (int i = 0; i < static_cast<int>(values.size()); ++i) {
            if (values[i]->empty()) {
                // Parameters are numbered from 1, hence i + 1. Bindings survive sqlite3_reset, so
                // an empty field has to be bound to NULL or it would keep the previous row's
                // value.
                sqlite3_bind_null(statement, i + 1);
            } else {
                sqlite3_bind_text(statement, i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
            }
        }
        // A refused row is reported with its geometry, and the remaining rows are still written.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << row.geometry << ": " << sqlite3_errmsg(db);
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
}

// A circle row with its stored contour, as the shape store writes it.
inline SourceRow circleRow(std::int64_t x, std::int64_t y, std::int64_t radius) {
    std::vector<ShapePoint> points;
    // The contour is worked out from the same centre and radius that go into the columns, so
    // outline and numbers agree.
    TvCircle({x, y}, static_cast<double>(radius), 0.0).contour(points);
    return {"Circle", polygonWktFromPoints(points), "1", std::to_string(x), std::to_string(y), std::to_string(radius)};
}

// Every row of org_cut in id order as "<orgID> <type> <description>".
inline std::vector<std::string> orgRows(CuttingStore& c) {
    std::vector<std::string> lines;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c.store.connection,
                                 "SELECT orgID, type, ST_AsText(geometry) FROM org_cut ORDER BY id;", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto text = [&](int column) {
            // A NULL column gives a null pointer, from which no std::string may be built.
            const unsigned char* value = sqlite3_column_text(statement, column);
            return value == nullptr ? std::string("NULL") : std::string(reinterpret_cast<const char*>(value));
        };
        lines.push_back(text(0) + " " + text(1) + " " + CuttingStore::describeGeometry(text(2)));
    }
    sqlite3_finalize(statement);
    return lines;
}
