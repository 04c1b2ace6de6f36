// Step 8's row work: every shape of mainfieldshapes_<t> cut into the cells of
// the sub-field grid, each piece a row of subfieldshapes_<t> with the orgID
// of its source row.
//
// By kind: an area gives one row per cell it touches (every part of it in
// the cell as one ring of a single POLYGON text, holes included, which the
// trapezoid step reads back even-odd); a line gives one row per segment piece
// per cell; a point is copied unchanged. Areas of a GEOMETRYCOLLECTION give
// one row per piece instead, and its lines gain a closing segment.
//
// Cells are half-open like the work area: a line lying on the edge between
// two cells is the cell's right of (above) it, one on the work area's near
// edge the first cell's, and one on its far edge nobody's. A line piece of
// no length is no piece of the line: a segment that only touches a cell at a
// point writes nothing there.
#include <sqlite3.h>

#include <algorithm>

#include "cutgeometry/RingInsideCell.h"
#include "cutgeometry/SubFieldGrid.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentInsertBatch.h"
#include "db/FragmentRows.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "geoformat/GeometryText.h"
#include "geoformat/PolygonWkb.h"
#include "geoformat/SpatialiteBlob.h"
#include "utils/PolygonPaths.h"

namespace {

// polygonBlob's bytes, written into a buffer the thread keeps: a piece costs
// no allocation of its own.
const std::vector<std::uint8_t>& piecePolygonBlob(const Paths64& rings) {
    thread_local std::vector<std::uint8_t> bytes;
    writePolygonBlob(rings, kCutSrid, bytes);
    return bytes;
}

// Whether every point lies on the work area's far edge in x or in y. The
// work area is half-open like its cells: a shape that only touches that
// edge from outside leaves a line or point there after step 1's closed clip,
// which lies in no part of the range. Where the last sub field is cut short
// of a whole cell, such a line falls inside it and was written as a piece of
// no width.
template <typename Points>
bool onlyOnFarEdge(const Points& points, const ShapeBox& area) {
    if (points.empty()) return false;
    bool onX = true;
    bool onY = true;
    for (const auto& p : points) {
        onX = onX && p.x == area.maxX;
        onY = onY && p.y == area.maxY;
    }
    return onX || onY;
}

}  // namespace

Paths64 TvDBLib::subFieldCellsForPaths(const Paths64& paths) const { return subFieldCellsCovering(cutParameters, paths); }

Paths64 TvDBLib::subFieldCellsForPath(const Path64& path) const {
    return subFieldCellsCovering(cutParameters, Paths64{path});
}

int TvDBLib::cutSubFieldPage(const std::string& t, const std::vector<std::vector<std::string>>& rows) {
    if (isCancelled()) return TvErrCancelled;
    for (const std::vector<std::string>& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        const std::string& geometry = row.size() > 1 ? row[1] : std::string();
        if (geometry.empty()) continue;  // a NULL geometry
        const int code = cutRowIntoSubFields(t, geometry, row.size() > 2 ? row[2] : std::string());
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::cutSubFieldPage(const std::string& t, const std::vector<CuttingBlobRow>& rows, CuttingPageReader& reader) {
    if (isCancelled()) return TvErrCancelled;
    BlobGeometry geometry;
    Paths64 rings;
    std::string text;
    for (const CuttingBlobRow& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        int code = TvErrSuccess;
        // Nearly every row is a polygon read without the general reader's
        // allocations; collections take the text.
        const StoredRowRead read = readStoredRow(row.geometry.data(), row.geometry.size(), readBlobs && row.isBlob,
                                                 true, false, rings, geometry);
        if (read == StoredRowRead::PlainPolygon) {
            code = cutAreaIntoSubFields(t, rings, row.orgID);
        } else if (read == StoredRowRead::Geometry) {
            code = cutGeometryIntoSubFields(t, geometry, row.orgID);
        } else {
            code = reader.text(row, text);
            if (code == TvErrSuccess && !text.empty()) code = cutRowIntoSubFields(t, text, row.orgID);
        }
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::cutSegmentsIntoSubFields(const std::string& t, const Paths64& segments, const std::string& orgID) {
    for (const Path64& segment : segments) {
        if (isCancelled()) return TvErrCancelled;
        const int code = cutSegmentIntoSubFields(t, segment, orgID);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::cutGeometryIntoSubFields(const std::string& t, const BlobGeometry& geometry, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    switch (geometry.kind) {
    case WktGeometryKind::Point: {
        const Point64 point = integerPaths(geometry.parts[0]).front().front();
        if (onlyOnFarEdge(Path64{point}, workArea())) return TvErrSuccess;
        return insertSubFieldShape(t, pointBlob(point, kCutSrid), orgID);
    }
    case WktGeometryKind::LineString:
        return cutSegmentsIntoSubFields(t, pathSegments(integerPaths(geometry.parts[0]).front()), orgID);
    case WktGeometryKind::Polygon: return cutAreaIntoSubFields(t, polygonRings(geometry.parts[0]), orgID);
    case WktGeometryKind::MultiLineString:
        for (const BlobPart& line : geometry.parts) {
            // Each segment of each line is cut as a line of its own.
            for (const Path64& segment : pathSegments(integerPaths(line).front())) {
                if (isCancelled()) return TvErrCancelled;
                const int code = cutSegmentsIntoSubFields(t, pathSegments(segment), orgID);
                if (code != TvErrSuccess) return code;
            }
        }
        return TvErrSuccess;
    case WktGeometryKind::MultiPolygon:
        for (const BlobPart& polygon : geometry.parts) {
            if (isCancelled()) return TvErrCancelled;
            const int code = cutAreaIntoSubFields(t, polygonRings(polygon), orgID);
            if (code != TvErrSuccess) return code;
        }
        return TvErrSuccess;
    default:
        return TvErrUnhandledGeometry;
    }
}

int TvDBLib::cutRowIntoSubFields(const std::string& t, const std::string& geometry, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    const auto cutSegments = [&](const Paths64& segments) { return cutSegmentsIntoSubFields(t, segments, orgID); };
    switch (wktGeometryType(geometry)) {
    case WktGeometryKind::Point:
        if (onlyOnFarEdge(parseWktCoordinates(geometry), workArea())) return TvErrSuccess;
        return insertSubFieldShape(t, geometry, orgID);
    case WktGeometryKind::LineString:
        return cutSegments(pathSegments(toPath64(parseWktCoordinates(geometry))));
    case WktGeometryKind::Polygon:
        return cutAreaIntoSubFields(t, polygonPathsFromWkt(geometry), orgID);
    case WktGeometryKind::MultiLineString:
        for (const Path64& segment : lineSegmentsFromWkt(geometry)) {
            if (isCancelled()) return TvErrCancelled;
            const int code = cutSegments(pathSegments(segment));
            if (code != TvErrSuccess) return code;
        }
        return TvErrSuccess;
    case WktGeometryKind::MultiPolygon: {
        // A member that cannot be fetched fails the row before anything of it
        // is written: cutting the members fetched so far would lose the rest
        // of the area without a trace.
        std::vector<std::string> polygons;
        const int split = splitMultiPolygonText(geometry, polygons);
        if (split != TvErrSuccess) return split;
        for (const std::string& polygon : polygons) {
            if (isCancelled()) return TvErrCancelled;
            const int code = cutAreaIntoSubFields(t, polygonPathsFromWkt(polygon), orgID);
            if (code != TvErrSuccess) return code;
        }
        return TvErrSuccess;
    }
    case WktGeometryKind::GeometryCollection: {
        Paths64 lines;
        const std::vector<Paths64> areas = parseCollectionWkt(geometry, lines);
        for (const Paths64& area : areas) {
            if (isCancelled()) return TvErrCancelled;
            const int code = cutCollectionAreaIntoSubFields(t, area, orgID);
            if (code != TvErrSuccess) return code;
        }
        for (const Path64& line : lines) {
            if (isCancelled()) return TvErrCancelled;
            const int code = cutSegments(pathSegments(closedCopy(line)));
            if (code != TvErrSuccess) return code;
        }
        return TvErrSuccess;
    }
    case WktGeometryKind::MultiPoint:
        // The work-area pass is not expected to write one; a row of this kind
        // ends the step like any other kind the split does not know.
    case WktGeometryKind::Other:
        break;
    }
    return TvErrUnhandledGeometry;
}

int TvDBLib::cutAreaIntoSubFields(const std::string& t, const Paths64& area, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    // Kept by the thread: a piece inside one cell allocates nothing. Nothing
    // below comes back here.
    thread_local Paths64 pieces;
    for (const Path64& cell : subFieldCellsForPaths(area)) {
        if (isCancelled()) return TvErrCancelled;
        // Most shapes lie inside one cell, where the clipper's piece is
        // often known without running it.
        pieces.resize(1);
        if (!ringInsideCellPiece(cell, area, pieces.front())) pieces = clipPolygonToRectangle(cell, area);
        if (pieces.empty()) continue;
        const int code = insertSubFieldShape(t, piecePolygonBlob(pieces), orgID);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::cutSegmentIntoSubFields(const std::string& t, const Path64& segment, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    if (onlyOnFarEdge(segment, workArea())) return TvErrSuccess;
    // Along an edge between cells no cell's rectangle clip tells which cell
    // owns the line: it covers none of them (its box has no width there).
    Paths64 onEdge;
    if (gridLineSegmentPieces(cutParameters, segment, onEdge)) return insertSubFieldPieces(t, onEdge, orgID, false);
    for (const Path64& cell : subFieldCellsForPath(segment)) {
        if (isCancelled()) return TvErrCancelled;
        const Paths64 pieces = clipPathToRectangle(cell, segment, true);
        if (pieces.empty()) continue;
        const int code = insertSubFieldPieces(t, pieces, orgID, false);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::cutCollectionAreaIntoSubFields(const std::string& t, const Paths64& area, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    for (const Path64& cell : subFieldCellsForPaths(area)) {
        if (isCancelled()) return TvErrCancelled;
        const Paths64 pieces = clipPolygonToRectangle(cell, area);
        if (pieces.empty()) continue;
        const int code = insertSubFieldPieces(t, pieces, orgID, true);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::insertSubFieldPieces(const std::string& t, const Paths64& pieces, const std::string& orgID,
                                  bool closed) {
    for (const Path64& given : pieces) {
        if (isCancelled()) return TvErrCancelled;
        Path64 piece = given;
        if (closed && !piece.empty() && !(piece.back() == piece.front())) piece.push_back(piece.front());
        if (piece.empty()) return TvErrUnhandledGeometry;
        if (onlyOnFarEdge(piece, workArea())) continue;
        // A line's piece that is a point (the line touches the cell at its
        // corner or edge) or has no length writes nothing.
        if (!closed && std::all_of(piece.begin(), piece.end(), [&](const Point64& p) { return p == piece.front(); })) {
            continue;
        }
        int code = TvErrSuccess;
        if (piece.size() == 1) {
            code = insertSubFieldShape(t, pointBlob(piece.front(), kCutSrid), orgID);
        } else if (!(piece.back() == piece.front())) {
            for (const Path64& segment : pieceSegments(piece)) {
                if (isCancelled()) return TvErrCancelled;
                if (segment.front() == segment.back()) continue;
                code = insertSubFieldShape(t, lineStringBlob(segment, kCutSrid), orgID);
                if (code != TvErrSuccess) break;
            }
        } else {
            code = insertSubFieldShape(t, piecePolygonBlob({piece}), orgID);
        }
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::insertSubFieldShape(const std::string& t, const std::string& geometry, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    // The driver prepared the statement for subfieldshapes_<t>; without it
    // nothing can be written.
    if (subFieldInsertStatement == nullptr) return TvErrSubFieldInsert;
    if (subFieldBatch != nullptr) return batchedSubFieldShape(subFieldBatch->add(geometry, false, orgID, std::nullopt));
    return runFragmentInsert(subFieldInsertStatement, geometry, orgID) ? TvErrSuccess : TvErrSubFieldInsert;
}

int TvDBLib::insertSubFieldShape(const std::string& t, const std::vector<std::uint8_t>& geometry,
                                 const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    if (subFieldInsertStatement == nullptr) return TvErrSubFieldInsert;
    if (subFieldBatch != nullptr) return batchedSubFieldShape(subFieldBatch->add(geometry, orgID, std::nullopt));
    return runFragmentInsert(subFieldInsertStatement, geometry, orgID) ? TvErrSuccess : TvErrSubFieldInsert;
}

int TvDBLib::batchedSubFieldShape(bool added) const {
    if (added) return TvErrSuccess;
    return subFieldBatch->stopped() ? TvErrCancelled : TvErrSubFieldInsert;
}
