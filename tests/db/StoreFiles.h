#pragma once

// Shape-store fixtures of the database tests: a SpatiaLite file of the test's
// own, and one-value reads on any connection (the store's own while the copy
// is in memory).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "db/ProgressCallback.h"
#include "db/TvDBLib.h"
#include "shapes/TvCurves.h"
#include "spatialite/SpatialiteFixture.h"

// A database file prepared from the SpatiaLite template, in a folder of its own.
struct StoreFile {
    StoreFile() { tvtest::copySpatialiteTemplate(dir / "chip.db"); }
    TvDBLibOptions options() const { return {path}; }

    tvtest::TempDir dir;
    std::string path = (dir / "chip.db").string();
};

// First column of the first row as text ("" for NULL or no row).
inline std::string one(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        return {};
    }
    std::string text;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
}

inline std::int64_t count(sqlite3* db, const std::string& table) {
    return std::stoll(one(db, "SELECT count(*) FROM " + table + ";"));
}

// Runs SQL that must succeed on the store's connection.
inline void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "");
    }
    sqlite3_free(message);
}

// Everything a decoded or copied shape carries, in one line: kind, defining
// values, dose, id, extra, box and layer. Outlines of the simple kinds are
// listed vertex by vertex; curve kinds give their getters.
inline std::string describeShape(const TvShapeInterface& shape) {
    std::ostringstream out;
    out << shapeTypeName(shape.type());
    const auto centre = [&out](ShapePoint c) { out << " c=" << c.x << "," << c.y; };
    if (const auto* s = dynamic_cast<const TvCircleInterface*>(&shape)) {
        centre(s->center());
        out << " r=" << s->radius();
    } else if (const auto* s = dynamic_cast<const TvEllipseInterface*>(&shape)) {
        centre(s->center());
        out << " r=" << s->radius1() << "," << s->radius2() << " a=" << s->angle();
    } else if (const auto* s = dynamic_cast<const TvRingInterface*>(&shape)) {
        centre(s->center());
        out << " r=" << s->radius1() << "," << s->radius2();
    } else if (const auto* s = dynamic_cast<const TvRingArcInterface*>(&shape)) {
        centre(s->center());
        out << " r=" << s->radius1() << "," << s->radius2() << " a=" << s->angle1() << "," << s->angle2();
    } else if (const auto* s = dynamic_cast<const TvSectorInterface*>(&shape)) {
        centre(s->center());
        out << " r=" << s->radius() << " a=" << s->angle1() << "," << s->angle2();
    } else if (shape.type() >= 0 && shape.type() <= 2) {
        std::vector<ShapePoint> points;
        shape.contour(points);
        out << " [";
        for (std::size_t i = 0; i < points.size(); ++i) out << (i ? ", " : "") << points[i].x << " " << points[i].y;
        out << "]";
    }
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    shape.boundingBox(minX, minY, maxX, maxY);
    out << " dose=" << shape.dose() << " id=" << shape.id() << " extra=" << shape.extra() << " box=" << minX << ","
        << minY << "," << maxX << "," << maxY << " layer=" << static_cast<int>(shape.layer());
    return out.str();
}

// Every percentage a load reports.
struct ProgressLog : ProgressCallbackPercents {
    std::vector<double> values;
    void percent(double value) override { values.push_back(value); }
    void stage(int) override {}
    bool isCancelled() override { return false; }
    void detail(const std::string&) override {}
};
