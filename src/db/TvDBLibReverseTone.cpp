// Step 11 of a reverse-tone cut: the beam is to expose what is not a shape.
// Each sub field over the bounds of the pieces is stored as its rectangle
// less every piece that touches it. Every stored area has orgID 1, so step 15
// gives the reversed areas the attributes of org_<t>'s first row.
//
// The step reads every piece once from its blob, unites the areas touching a
// sub field in exact integers and writes the cell less that union, so its
// cost follows the layer (see the fast pass). A sub field it cannot
// answer as SpatiaLite would goes the reference's way, which the pass of
// before still is (ReverseTonePass.h). The passes have files of their own:
// ReverseToneFast.cpp and ReverseToneReference.cpp.
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "cutgeometry/SubFieldGrid.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentRows.h"
#include "db/ReverseTonePass.h"
#include "db/ReverseTonePasses.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "geoformat/TvDBText.h"
#include "utils/SqliteStatement.h"

namespace reversetone {

std::string touchBoxWkt(const ShapeBox& cell) {
    const bool thin =
        static_cast<__int128>(cell.maxX) - cell.minX < 2 || static_cast<__int128>(cell.maxY) - cell.minY < 2;
    return thin ? boxAreaPolygonWkt(cell) : boxPolygonWkt(cell);
}

void reportCells(TvDBLib& store, std::size_t done, std::size_t total) {
    if (store.progressCallback == nullptr) return;
    const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    store.progressCallback->progress(11, share * 100.0 / 17.0 + 1100.0 / 17.0);
}

}  // namespace reversetone

namespace {
std::atomic<bool> referenceSwitch{false};
}  // namespace

void setReverseToneReference(bool on) { referenceSwitch.store(on); }
bool reverseToneReference() { return referenceSwitch.load(); }

int TvDBLib::ReverseSubFieldShapes(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    ShapeBox bounds;
    subFieldBounds(t, bounds);
    const std::vector<ShapeBox> cells = subFieldCells(bounds);
    if (cells.empty()) return TvErrSuccess;
    if (reverseToneReference() || !readBlobs) return reversetone::referencePass(*this, t, cells);
    return reversetone::fastPass(*this, t, cells);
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
    std::int64_t i0 = (bounds.minX - x0) / w;
    std::int64_t j0 = (bounds.minY - y0) / h;
    // A shape ending exactly on an edge does not pull in the next cell.
    std::int64_t i1 = (bounds.maxX - x0) / w;
    if ((bounds.maxX - x0) % w == 0) --i1;
    std::int64_t j1 = (bounds.maxY - y0) / h;
    if ((bounds.maxY - y0) % h == 0) --j1;
    // No cell past the field's last: the field's last picometre, where the
    // field is one longer than whole sub fields wider than it (the range
    // drawn around a layout), is no sub field of its own. It is left
    // unexposed: nothing of the layout lies beyond its far edge, and the last
    // sub field's exposure cannot reach past its nominal size. Sub fields of
    // 1 pm have it as one of their own where it is the range's.
    const std::int64_t columns = subFieldColumns(cutParameters);
    const std::int64_t rows = subFieldRows(cutParameters);
    i0 = heldSubFieldIndex(i0, columns);
    i1 = heldSubFieldIndex(i1, columns);
    j0 = heldSubFieldIndex(j0, rows);
    j1 = heldSubFieldIndex(j1, rows);
    // The last cell of a field that the sub-field size does not divide ends
    // with the field: beyond it lies the next field, which exposes its own.
    // A field whose last picometre lies beyond the layout ends the cells at
    // the layout's far edge: exposed, that picometre would be a strip of its
    // own along the layout's edge, written as lines nobody asked for.
    ShapeBox area = workArea();
    if (cutParameters.emptyLastPmX && cutParameters.MainFieldWidth > 1) --area.maxX;
    if (cutParameters.emptyLastPmY && cutParameters.MainFieldHeight > 1) --area.maxY;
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
                       "select ST_AsText( geometry) from subfieldshapes_" + t +
                           " where ST_Intersects(geometry, GeomFromText('" + reversetone::touchBoxWkt(cell) +
                           "')) group by geometry;",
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
    return reversetone::flattenAreas(*this, answers, areas);
}

int TvDBLib::insertReversedAreas(const std::string& t, const std::vector<std::string>& areas,
                                 const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    if (areas.empty()) return TvErrSuccess;
    SqliteStatement statement;
    if (!statement.prepare(connection, "insert into reversefieldshapes_" + t +
                                           " (orgID, geometry)  VALUES (?,GeomFromText(?, 3857));")) {
        return TvErrFinalInsert;
    }
    for (const std::string& area : areas) {
        if (isCancelled()) return TvErrCancelled;
        if (!runFragmentInsert(statement.get(), area, orgID)) return TvErrFinalInsert;
    }
    return TvErrSuccess;
}
