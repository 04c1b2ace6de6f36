// Step 11 of a reverse-tone cut: the beam is to expose what is not a shape.
// Each sub field over the bounds of the pieces is stored as its rectangle
// less every piece that touches it. Every stored area has orgID 1, so step 15
// gives the reversed areas the attributes of org_<t>'s first row.
//
// The step asks SpatiaLite the same questions, in the same order, as one
// query per cell over every piece and one statement prepared per question
// did (reverseOneSubField still does, the reference the step is held to):
// the pieces' boxes go into a temporary R*Tree once, each cell's touch query
// looks only at the pieces whose boxes meet the cell, and the touch,
// difference and insert statements are prepared once for the step, which
// writes inside one savepoint.
#include <sqlite3.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/GeometryText.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBText.h"
#include "db/TvDBUtils.h"
#include "utils/SqliteStatement.h"

namespace {

// The boxes of subfieldshapes_<t> in a temporary R*Tree, dropped with the
// object. The R*Tree rounds its boxes outward, and a piece whose box cannot
// be read gets an endless one, so every piece the touch test takes is among
// those the R*Tree names.
class PieceBoxes {
public:
    PieceBoxes(sqlite3* connection, const std::string& t)
        : connection_(connection), name_("temp.\"reverse_boxes_" + t + "\"") {}
    ~PieceBoxes() {
        if (!made_) return;
        SharedCancelFlag flag = setThreadCancelFlag(nullptr);
        sqlite3_exec(connection_, ("DROP TABLE IF EXISTS " + name_ + ";").c_str(), nullptr, nullptr, nullptr);
        restoreThreadCancelFlag(std::move(flag));
    }
    PieceBoxes(const PieceBoxes&) = delete;
    PieceBoxes& operator=(const PieceBoxes&) = delete;

    bool build(const std::string& t) {
        const std::string sql = "DROP TABLE IF EXISTS " + name_ + ";CREATE VIRTUAL TABLE " + name_ +
                                " USING rtree(id, minX, maxX, minY, maxY);";
        if (sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        made_ = true;
        const std::string fill = "INSERT INTO " + name_ +
                                 " (id, minX, maxX, minY, maxY) SELECT id, min(x0, x1), max(x0, x1), min(y0, y1), max(y0, y1) FROM "
                                 "(SELECT id, coalesce(MbrMinX(geometry), -3e38) AS x0, coalesce(MbrMaxX(geometry), "
                                 "3e38) AS x1, coalesce(MbrMinY(geometry), -3e38) AS y0, coalesce(MbrMaxY(geometry), "
                                 "3e38) AS y1 FROM subfieldshapes_" + t + ");";
        return sqlite3_exec(connection_, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    const std::string& name() const { return name_; }

private:
    sqlite3* connection_;
    std::string name_;
    bool made_ = false;
};

// queryColumn's reading of a prepared statement: every non-NULL first column
// appended, a NULL one marked "---" on standard output, the code of the end.
int readColumn(SqliteStatement& statement, std::vector<std::string>& list) {
    int stepped = SQLITE_ROW;
    while ((stepped = statement.step()) == SQLITE_ROW) {
        if (statement.isNull(0)) {
            std::cout << "---" << std::flush;
            continue;
        }
        list.push_back(statement.text(0));
    }
    sqlite3_reset(statement.get());
    if (stepped == SQLITE_DONE) return TvErrSuccess;
    if (stepped == SQLITE_INTERRUPT && isCancelled()) return TvErrCancelled;
    return TvErrNoRow;
}

// The statements of one step 11, prepared once.
struct ReverseToneStatements {
    SqliteStatement touching;
    SqliteStatement difference;
    SqliteStatement insert;

    ReverseToneStatements(sqlite3* connection, const std::string& t, const std::string& boxes)
        : touching(connection, "select ST_AsText( geometry) from subfieldshapes_" + t + " where id in (select id from " +
                                   boxes + " where minX <= ?2 and maxX >= ?3 and minY <= ?4 and maxY >= ?5) and "
                                   "ST_Intersects(geometry, GeomFromText(?1)) group by geometry;"),
          difference(connection, "select ST_AsText( ST_Difference( GeomFromText(?, 3857), GeomFromText(?, 3857) ) );"),
          insert(connection, "insert into reversefieldshapes_" + t +
                                 " (orgID, geometry)  VALUES (?,GeomFromText(?, 3857));") {}
};

int flattenAreas(TvDBLib& store, const std::vector<std::string>& answers, std::vector<std::string>& areas) {
    std::vector<std::string> flattened;
    for (const std::string& answer : answers) {
        if (isCancelled()) return TvErrCancelled;
        const WktGeometryKind kind = wktGeometryType(answer);
        if (kind == WktGeometryKind::Polygon) {
            flattened.push_back(answer);
        } else if (kind == WktGeometryKind::MultiPolygon) {
            // A member that cannot be fetched would silently lose part of
            // the area to be exposed.
            const int code = store.splitMultiPolygonText(answer, flattened);
            if (code != TvErrSuccess) return code;
        }
    }
    areas = std::move(flattened);
    return TvErrSuccess;
}

// reverseOneSubField's answer for one cell. A statement that could not be
// prepared fails where the cell first needs it, as one prepared per question
// did.
int reverseSubField(TvDBLib& store, ReverseToneStatements& statements, const ShapeBox& cell) {
    std::vector<std::string> shapes;
    SqliteStatement& touching = statements.touching;
    if (!touching.ok()) return TvErrPrepare;
    sqlite3_reset(touching.get());
    // The touch test's polygon ends 1 pm before the cell's far edges; the
    // R*Tree is asked for the closed cell, which holds it.
    if (!touching.bind(1, boxPolygonWkt(cell)) || !touching.bind(2, static_cast<double>(cell.maxX)) ||
        !touching.bind(3, static_cast<double>(cell.minX)) || !touching.bind(4, static_cast<double>(cell.maxY)) ||
        !touching.bind(5, static_cast<double>(cell.minY))) {
        return TvErrNoRow;
    }
    int code = readColumn(touching, shapes);
    if (code != TvErrSuccess) return code;
    if (isCancelled()) return TvErrCancelled;
    std::vector<std::string> areas = {boxAreaPolygonWkt(cell)};
    SqliteStatement& difference = statements.difference;
    for (const std::string& shape : shapes) {
        if (isCancelled()) return TvErrCancelled;
        std::vector<std::string> pieces;
        code = store.clipToBox(shape, cell, pieces);
        if (code != TvErrSuccess) return code;
        for (const std::string& piece : pieces) {
            if (isCancelled()) return TvErrCancelled;
            std::vector<std::string> answers;
            for (const std::string& area : areas) {
                if (isCancelled()) return TvErrCancelled;
                if (!difference.ok()) return TvErrPrepare;
                sqlite3_reset(difference.get());
                if (!difference.bind(1, area) || !difference.bind(2, piece)) return TvErrNoRow;
                code = readColumn(difference, answers);
                if (code != TvErrSuccess) return code;
            }
            code = flattenAreas(store, answers, areas);
            if (code != TvErrSuccess) return code;
        }
    }
    if (isCancelled()) return TvErrCancelled;
    if (!areas.empty() && !statements.insert.ok()) return TvErrFinalInsert;
    for (const std::string& area : areas) {
        if (isCancelled()) return TvErrCancelled;
        if (!runFragmentInsert(statements.insert.get(), area, "1")) return TvErrFinalInsert;
    }
    return TvErrSuccess;
}

}  // namespace

int TvDBLib::ReverseSubFieldShapes(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    ShapeBox bounds;
    subFieldBounds(t, bounds);
    const std::vector<ShapeBox> cells = subFieldCells(bounds);
    if (cells.empty()) return TvErrSuccess;
    PieceBoxes boxes(connection, t);
    if (!boxes.build(t)) return isCancelled() ? TvErrCancelled : TvErrPrepare;
    ReverseToneStatements statements(connection, t, boxes.name());
    const StepTransaction transaction(connection);
    for (const ShapeBox& cell : cells) {
        if (isCancelled()) return TvErrCancelled;
        const int code = reverseSubField(*this, statements, cell);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

void TvDBLib::subFieldBounds(const std::string& t, ShapeBox& bounds) {
    bounds = workArea();
    std::vector<std::vector<std::string>> rows;
    const int code = queryRows(connection,
                               "SELECT  MIN(ST_MinX(geom)) AS global_min_x,    MIN(ST_MinY(geom)) AS global_min_y,    "
                               "MAX(ST_MaxX(geom)) AS global_max_x,    MAX(ST_MaxY(geom)) AS global_max_y FROM (    "
                               "SELECT ST_Envelope(geometry) AS geom     FROM subfieldshapes_" +
                                   t + ");",
                               4, rows);
    if (code != TvErrSuccess || rows.empty()) return;
    std::int64_t* targets[] = {&bounds.minX, &bounds.minY, &bounds.maxX, &bounds.maxY};
    for (std::size_t i = 0; i < 4; ++i) {
        try {
            std::int64_t value = 0;
            if (!truncateToInt64(textToDouble(rows.front()[i]), value)) return;
            *targets[i] = value;
        } catch (const std::exception&) {
            return;  // no number (NULL) or out of range: this and the rest keep the work area
        }
    }
}

std::vector<ShapeBox> TvDBLib::subFieldCells(const ShapeBox& bounds) const {
    const std::int64_t x0 = cutParameters.MainFieldStartX;
    const std::int64_t y0 = cutParameters.MainFieldStartY;
    const std::int64_t w = cutParameters.SubFieldWidth;
    const std::int64_t h = cutParameters.SubFieldHeight;
    std::vector<ShapeBox> cells;
    if (w < 1 || h < 1) return cells;
    const std::int64_t i0 = (bounds.minX - x0) / w;
    const std::int64_t j0 = (bounds.minY - y0) / h;
    // A shape ending exactly on an edge does not pull in the next cell.
    std::int64_t i1 = (bounds.maxX - x0) / w;
    if ((bounds.maxX - x0) % w == 0) --i1;
    std::int64_t j1 = (bounds.maxY - y0) / h;
    if ((bounds.maxY - y0) % h == 0) --j1;
    // The last cell of a field that the sub-field size does not divide ends
    // with the field: beyond it lies the next field, which exposes its own.
    const ShapeBox area = workArea();
    for (std::int64_t i = i0; i <= i1; ++i) {
        for (std::int64_t j = j0; j <= j1; ++j) {
            cells.push_back({x0 + i * w, y0 + j * h, std::min(x0 + (i + 1) * w, area.maxX),
                             std::min(y0 + (j + 1) * h, area.maxY)});
        }
    }
    return cells;
}

int TvDBLib::reverseOneSubField(const std::string& t, const ShapeBox& cell) {
    if (isCancelled()) return TvErrCancelled;
    std::vector<std::string> shapes;
    int code = subFieldShapeTexts(t, cell, shapes);
    if (code != TvErrSuccess) return code;
    if (isCancelled()) return TvErrCancelled;
    std::vector<std::string> areas = {boxAreaPolygonWkt(cell)};
    for (const std::string& shape : shapes) {
        if (isCancelled()) return TvErrCancelled;
        std::vector<std::string> pieces;
        code = clipToBox(shape, cell, pieces);
        if (code != TvErrSuccess) return code;
        for (const std::string& piece : pieces) {
            if (isCancelled()) return TvErrCancelled;
            code = subtractFromAreas(t, cell, piece, areas);
            if (code != TvErrSuccess) return code;
        }
    }
    return insertReversedAreas(t, areas, "1");
}

int TvDBLib::subFieldShapeTexts(const std::string& t, const ShapeBox& cell, std::vector<std::string>& list) {
    if (isCancelled()) return TvErrCancelled;
    return queryColumn(connection,
                       "select ST_AsText( geometry) from subfieldshapes_" + t + " where ST_Intersects(geometry, " +
                           geomFromTextSql(cell) + ") group by geometry;",
                       list);
}

int TvDBLib::subtractFromAreas(const std::string& t, const ShapeBox& cell, const std::string& piece,
                               std::vector<std::string>& areas) {
    if (isCancelled()) return TvErrCancelled;
    std::vector<std::string> answers;
    for (const std::string& area : areas) {
        if (isCancelled()) return TvErrCancelled;
        const int code = geometryDifference(area, piece, answers);
        if (code != TvErrSuccess) return code;
    }
    return flattenAreas(*this, answers, areas);
}

int TvDBLib::insertReversedAreas(const std::string& t, const std::vector<std::string>& areas,
                                 const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    if (areas.empty()) return TvErrSuccess;
    sqlite3_stmt* statement = nullptr;
    StatementSlotGuard slot(statement);
    if (!slot.prepare(connection,
                      "insert into reversefieldshapes_" + t + " (orgID, geometry)  VALUES (?,GeomFromText(?, 3857));")) {
        return TvErrFinalInsert;
    }
    for (const std::string& area : areas) {
        if (isCancelled()) return TvErrCancelled;
        if (!runFragmentInsert(statement, area, orgID)) return TvErrFinalInsert;
    }
    return TvErrSuccess;
}
