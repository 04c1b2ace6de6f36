// The store's reading side: two cursors over one page of rows, the view
// bound, the single-row dose edits and the copy of a shape object.
//
// Cursor protocol (page and lastId are shared by both cursors):
// 1. first serves the smallest id of the page in hand, fetching one only
//    when the page is empty; it never resets lastId.
// 2. next serves the entry after lastId from the page, else fetches the rows
//    above lastId; an empty fetch ends the iteration and sets lastId to -1,
//    so the following call starts over at the smallest id.
// 3. Pages are keyed on the primary key (id > lastId ORDER BY id LIMIT n), so
//    every page is one range query wherever it lies in the table.
#include <sqlite3.h>

#include <cstdlib>
#include <exception>

#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "shapes/TvCurves.h"
#include "db/SqlNames.h"
#include "utils/Logger.h"
#include "utils/SqlIdentifier.h"
#include "utils/SqliteStatement.h"

namespace {

// The view page's head differs from kShapeRowQueryHead by one blank.
const char* const kViewRowQueryHead =
    "SELECT id, type, dose,centerX, centerY, radius1, radius2, angle1, angle2, extra, ST_AsText(geometry), "
    "ST_MinX(ST_Envelope(geometry)),ST_MinY(ST_Envelope(geometry)), ST_MaxX(ST_Envelope(geometry)),"
    "ST_MaxY(ST_Envelope(geometry))  FROM ";

TvShapeInterface* endMarker() { return TvInvalid::instance(); }

TvShapeInterface* first(TvDBLib& store, void (TvDBLib::*fetch)()) {
    if (store.page.empty()) (store.*fetch)();
    if (store.page.empty()) return endMarker();
    const auto smallest = store.page.begin();
    store.lastId = smallest->first;
    return smallest->second;
}

TvShapeInterface* next(TvDBLib& store, void (TvDBLib::*fetch)()) {
    const auto current = store.page.find(store.lastId);
    if (current != store.page.end()) {
        const auto later = std::next(current);
        if (later != store.page.end()) {
            store.lastId = later->first;
            return later->second;
        }
    }
    (store.*fetch)();
    if (store.page.empty()) {
        store.lastId = -1;
        return endMarker();
    }
    const auto smallest = store.page.begin();
    store.lastId = smallest->first;
    return smallest->second;
}

}  // namespace

void TvDBLib::fetchRows(const char* head, const std::string& condition) {
    std::int64_t after = lastId;
    for (;;) {
        clearPage();
        std::vector<std::vector<std::string>> rows;
        const std::string sql = head + tableName + condition + " id > " + std::to_string(after) +
                                " ORDER BY id LIMIT " + std::to_string(batchSize) + ";";
        if (queryRows(connection, sql, kShapeRowColumns, rows) != TvErrSuccess || rows.empty()) return;
        for (const std::vector<std::string>& row : rows) decodeShapeRowIntoPage(*this, row);
        if (!page.empty()) return;
        // Nothing of this page could be decoded; the rows after it still count.
        char* end = nullptr;
        const std::int64_t lastRow = std::strtoll(rows.back().front().c_str(), &end, 10);
        if (end == rows.back().front().c_str() || lastRow <= after) return;
        after = lastRow;
    }
}

void TvDBLib::fetchPage() { fetchRows(kShapeRowQueryHead, " where"); }

void TvDBLib::fetchViewPage() {
    const std::string view = geomFromTextSql(viewBound);
    std::string condition = " where ";
    // Rows whose box misses the view's cannot meet it; the index narrows the
    // page to them so that a small view costs in proportion to its rows, not
    // to the table's. ST_Intersects still decides, and ids keep the order.
    if (isValidSqlIdentifier(tableName) && spatialIndexEnabled(connection, tableName)) {
        condition += "id IN (SELECT pkid FROM " + quoteSqlIdentifier("idx_" + tableName + "_geometry") +
                     " WHERE xmin <= MbrMaxX(" + view + ") AND xmax >= MbrMinX(" + view + ") AND ymin <= MbrMaxY(" +
                     view + ") AND ymax >= MbrMinY(" + view + ")) and ";
    }
    fetchRows(kViewRowQueryHead, condition + "ST_Intersects(geometry, " + view + ") and");
}

TvShapeInterface* TvDBLib::firstShape() { return first(*this, &TvDBLib::fetchPage); }

TvShapeInterface* TvDBLib::nextShape() { return next(*this, &TvDBLib::fetchPage); }

TvShapeInterface* TvDBLib::firstShapeInView() { return first(*this, &TvDBLib::fetchViewPage); }

TvShapeInterface* TvDBLib::nextShapeInView() { return next(*this, &TvDBLib::fetchViewPage); }

void TvDBLib::setViewBound(const ShapeBox& box) {
    clearPage();
    lastId = -1;
    viewBound = box;
}

int TvDBLib::trySave() {
    int code = TvErrSuccess;
    try {
        save();
        return TvErrSuccess;
    } catch (TarveloErr thrown) {
        code = thrown;
    } catch (int thrown) {
        code = thrown;
    }
    TV_LOG(LogLevel::ERROR, "save of " << databasePath << " failed, code " << code);
    return code;
}

bool TvDBLib::updateRow(std::int64_t id, double dose, const std::string* extra) {
    if (connection == nullptr || id < 0 || !isValidSqlIdentifier(tableName)) return false;
    const std::string sql = extra != nullptr ? "UPDATE " + tableName + " SET dose = ?, extra = ? WHERE id = ?;"
                                             : "UPDATE " + tableName + " SET dose = ? WHERE id = ?;";
    SqliteStatement statement;
    if (!statement.prepare(connection, sql)) return false;
    int parameter = 1;
    bool bound = statement.bind(parameter++, dose);
    if (bound && extra != nullptr) bound = statement.bind(parameter++, *extra);
    bound = bound && statement.bind(parameter, id);
    if (!bound || statement.step() != SQLITE_DONE) return false;
    const int changed = sqlite3_changes(connection);
    statement.finalize();
    if (changed != 1) return false;
    // The edit is in the shared copy either way; only a finished save puts
    // it on disk, and the caller must not be told it is saved otherwise.
    try {
        return trySave() == TvErrSuccess;
    } catch (const std::exception& failure) {
        TV_LOG(LogLevel::ERROR, "save after a dose edit failed: " << failure.what());
    } catch (...) {
        TV_LOG(LogLevel::ERROR, "save after a dose edit failed");
    }
    return false;
}

void TvDBLib::updateDose(std::int64_t id, double dose) { updateRow(id, dose, nullptr); }

bool TvDBLib::updateDoseAndExtra(std::int64_t id, double dose, const std::string& extra) {
    return updateRow(id, dose, &extra);
}

std::unique_ptr<TvShapeInterface> cloneShape(const TvShapeInterface& shape) {
    std::unique_ptr<TvShapeInterface> copy;
    const double dose = shape.dose();
    const auto r = [](std::uint64_t radius) { return static_cast<double>(radius); };
    switch (static_cast<ShapeType>(shape.type())) {
    case ShapeType::Point: {
        std::vector<ShapePoint> points;
        shape.contour(points);
        copy = std::make_unique<TvPoint>(points.empty() ? ShapePoint{} : points.front(), dose);
        break;
    }
    case ShapeType::PolygonLine:
    case ShapeType::Polygon: {
        std::vector<ShapePoint> points;
        shape.contour(points);
        if (shape.type() == static_cast<int>(ShapeType::Polygon)) {
            copy = std::make_unique<TvPolygon>(points, dose);
        } else {
            copy = std::make_unique<TvPolygonLine>(points, dose);
        }
        break;
    }
    case ShapeType::Circle:
        if (const auto* s = dynamic_cast<const TvCircleInterface*>(&shape)) {
            copy = std::make_unique<TvCircle>(s->center(), r(s->radius()), dose);
        }
        break;
    case ShapeType::Ellipse:
        if (const auto* s = dynamic_cast<const TvEllipseInterface*>(&shape)) {
            copy = std::make_unique<TvEllipse>(s->center(), r(s->radius1()), r(s->radius2()), s->angle(), dose);
        }
        break;
    case ShapeType::Ring:
        if (const auto* s = dynamic_cast<const TvRingInterface*>(&shape)) {
            copy = std::make_unique<TvRing>(s->center(), r(s->radius1()), r(s->radius2()), dose);
        }
        break;
    case ShapeType::RingArc:
        if (const auto* s = dynamic_cast<const TvRingArcInterface*>(&shape)) {
            copy = std::make_unique<TvRingArc>(s->center(), r(s->radius1()), r(s->radius2()), s->angle1(),
                                               s->angle2(), dose);
        }
        break;
    case ShapeType::Sector:
        if (const auto* s = dynamic_cast<const TvSectorInterface*>(&shape)) {
            copy = std::make_unique<TvSector>(s->center(), r(s->radius()), s->angle1(), s->angle2(), dose);
        }
        break;
    case ShapeType::Invalid: break;
    }
    if (copy == nullptr) return nullptr;
    copy->setId(shape.id());
    copy->setLayer(shape.layer());
    copy->setExtra(shape.extra());
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    shape.boundingBox(minX, minY, maxX, maxY);
    copy->setBoundingBox(minX, minY, maxX, maxY);
    return copy;
}
