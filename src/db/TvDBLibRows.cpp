// Shape rows back into shape objects, and the store's spatial questions.
//
// Every reader selects the same fifteen columns and decodes them here. A row
// is read whole before it becomes a shape: a column its kind needs that does
// not read as a number (a NULL geometry gives empty envelope texts) makes the
// row unreadable, never an exception for the caller, because the cursors run
// under the paint calls of the GUI thread.
#include <cstdlib>
#include <stdexcept>

#include "db/TableBounds.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/TvDBText.h"
#include "shapes/TvCurves.h"
#include "utils/Logger.h"

// Turns text rows of a shape table into shape objects and answers which shapes lie in or touch a
// rectangle. Readers append a table name and condition to this query head; the row then goes
// through decodeShapeRow to makeShape, which picks columns by position, so the select list and the
// indexes there must change together. A row that fails to decode goes to noteUnreadableRow, which
// logs one row per store while its flag stays set. The rectangle questions skip decoding: the
// database does the geometry test and only ids come back.
const char* const kShapeRowQueryHead =
    "SELECT id, type, dose,centerX, centerY, radius1, radius2, angle1, angle2, extra, ST_AsText(geometry),  "
    "ST_MinX(ST_Envelope(geometry)),ST_MinY(ST_Envelope(geometry)), ST_MaxX(ST_Envelope(geometry)),"
    "ST_MaxY(ST_Envelope(geometry))  FROM ";

namespace {

// std::stoll's reading: leading blanks, a sign, digits, stop at anything
// else ("1250.0" gives 1250).
std::int64_t integerOf(const std::string& text) { return std::stoll(text); }

// Throws when a number it needs cannot be read, and returns null without throwing for an unknown
// type; decodeShapeRow turns both into null.
std::unique_ptr<TvShapeInterface> makeShape(const std::vector<std::string>& row) {
    const std::int64_t id = integerOf(row[0]);
    // Only the dose may be empty, and then counts as 0; an empty id or envelope text throws.
    const double dose = row[2].empty() ? 0.0 : textToDouble(row[2]);
    const std::string& extra = row[9];
    const std::string& text = row[10];
    // The envelope is read before the type is known, so a Circle with a NULL geometry is
    // unreadable even if its centre and radius are present.
    const std::int64_t minX = integerOf(row[11]);
    const std::int64_t minY = integerOf(row[12]);
    const std::int64_t maxX = integerOf(row[13]);
    const std::int64_t maxY = integerOf(row[14]);

    const std::string& type = row[1];
    // Both lambdas run only in the branches that call them, so a Polygon row may leave its centre,
    // radius and angle columns empty.
    const auto centre = [&row] { return ShapePoint{textToTruncatedInt64(row[3]), textToTruncatedInt64(row[4])}; };
    const auto number = [&row](int column) { return textToDouble(row[static_cast<std::size_t>(column)]); };
    std::unique_ptr<TvShapeInterface> shape;
    if (type == "Polygon") {
        shape = std::make_unique<TvPolygon>(outerRingFromWkt(text), dose);
    } else if (type == "Point") {
        shape = std::make_unique<TvPoint>(pointFromWkt(text), dose);
    } else if (type == "PolygonLine") {
        shape = std::make_unique<TvPolygonLine>(parseWktCoordinates(text), dose);
    } else if (type == "Circle") {
        shape = std::make_unique<TvCircle>(centre(), number(5), dose);
    } else if (type == "Ellipse") {
        shape = std::make_unique<TvEllipse>(centre(), number(5), number(6), number(7), dose);
    } else if (type == "Ring") {
        shape = std::make_unique<TvRing>(centre(), number(5), number(6), dose);
    } else if (type == "RingArc") {
        shape = std::make_unique<TvRingArc>(centre(), number(5), number(6), number(7), number(8), dose);
    } else if (type == "Sector") {
        // A sector has a single radius, so column 6 (radius2) is passed over and the angles come
        // from 7 and 8.
        shape = std::make_unique<TvSector>(centre(), number(5), number(7), number(8), dose);
    } else {
        return nullptr;
    }
    shape->setId(id);
    shape->setExtra(extra);
    shape->setBoundingBox(minX, minY, maxX, maxY);
    return shape;
}

// The condition is glued straight onto the table name, so it must begin with a space. A failed
// query gives an empty set, which the caller cannot tell from no match.
std::set<std::int64_t> idsWhere(TvDBLib& store, const std::string& condition) {
    std::set<std::int64_t> ids;
    std::vector<std::string> column;
    if (queryColumn(store.connection, "Select id from " + store.tableName + condition, column) != TvErrSuccess) {
        return ids;
    }
    for (const std::string& text : column) {
        if (!text.empty()) ids.insert(std::strtoll(text.c_str(), nullptr, 10));
    }
    return ids;
}

}  // namespace

// Null has two meanings: with a reason written the row was malformed, with the reason untouched
// its type is unknown. Callers therefore pass in an empty string and log only when it has been
// filled.
std::unique_ptr<TvShapeInterface> decodeShapeRow(const std::vector<std::string>& row, std::string* reason) {
    try {
        // Must come before makeShape, which indexes the row without bounds checks.
        if (row.size() < kShapeRowColumns) throw std::invalid_argument("short row");
        return makeShape(row);
    } catch (const std::logic_error& failure) {  // invalid_argument, out_of_range
        if (reason != nullptr) *reason = failure.what();
        return nullptr;
    }
}

void decodeShapeRowIntoPage(TvDBLib& store, const std::vector<std::string>& row) {
    std::string reason;
    std::unique_ptr<TvShapeInterface> shape = decodeShapeRow(row, &reason);
    if (shape == nullptr) {
        if (!reason.empty()) store.noteUnreadableRow(row, reason);
        return;
    }
    const std::int64_t id = shape->id();
    // The first shape with an id stays in the page. Testing before release() leaves a duplicate
    // with its unique_ptr, which frees it on return.
    if (store.page.count(id) == 0) store.page.emplace(id, shape.release());
}

void TvDBLib::noteUnreadableRow(const std::vector<std::string>& row, const std::string& reason) {
    if (unreadableRowLogged) return;
    unreadableRowLogged = true;
    TV_LOG(LogLevel::ERROR, "unreadable shape row id=" << (row.empty() ? std::string("?") : row.front()) << " in "
                                                         << databaseName << "." << tableName << " (" << reason
                                                         << "); such rows are skipped");
}

// Null covers a failed query, an absent id, an unreadable row and an unknown type alike; only the
// unreadable row can reach the log.
std::unique_ptr<TvShapeInterface> TvDBLib::shapeById(std::int64_t id) {
    std::vector<std::vector<std::string>> rows;
    const std::string sql = kShapeRowQueryHead + tableName + " where id == " + std::to_string(id) + " ;";
    if (queryRows(connection, sql, kShapeRowColumns, rows) != TvErrSuccess || rows.empty()) return nullptr;
    std::string reason;
    std::unique_ptr<TvShapeInterface> shape = decodeShapeRow(rows.front(), &reason);
    if (shape == nullptr && !reason.empty()) noteUnreadableRow(rows.front(), reason);
    return shape;
}

// The rectangle is the first argument, so the shape must lie within it; one that crosses its
// border is found by idsIntersecting but not here.
std::set<std::int64_t> TvDBLib::idsContainedIn(const ShapeRect& rect) {
    return idsWhere(*this, " where ST_Contains(" + geomFromTextSql(rect) + ", geometry);");
}

std::set<std::int64_t> TvDBLib::idsIntersecting(const ShapeRect& rect) {
    return idsWhere(*this, " where ST_Intersects(geometry, " + geomFromTextSql(rect) + ");");
}

void TvDBLib::bounds(ShapeRect& out) {
    // The work area goes in first so that out is set whatever the query does: a start of 100 and a
    // width of 500 give 100 to 600.
    out.minX = cutParameters.MainFieldStartX;
    out.minY = cutParameters.MainFieldStartY;
    out.maxX = cutParameters.MainFieldStartX + cutParameters.MainFieldWidth;
    out.maxY = cutParameters.MainFieldStartY + cutParameters.MainFieldHeight;
    // A failed query, like an empty table's NULL, leaves the work area.
    readTableBounds(connection, tableName, out);
}
