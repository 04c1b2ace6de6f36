/*
 * Turns a polygon, line or point into a geometry blob or, where the blob writer declines the
 * shape, into its text, then binds the insert's two parameters from whichever was made last. For
 * each row a set method comes first, then bind().
 */
#include "import/ImportGeometry.h"

#include <sqlite3.h>

#include "geoformat/GeometryText.h"
#include "geoformat/SpatialiteBlob.h"
#include "utils/FallbackCounts.h"

namespace {

constexpr std::int32_t kImportSrid = 3857;

}  // namespace

void ImportGeometry::setPolygon(const Paths64& rings) {
    isBlob_ = polygonGeometryBlob(rings, kImportSrid, blob_);
    // A blob leaves an earlier row's text in text_, so isBlob_ alone says which member is current.
    if (isBlob_) return;
    countFallback(Fallback::ImportShapeAsText);
    text_ = polygonWktFromPaths(rings);
}

void ImportGeometry::setPolygon(const Path64& ring) {
    isBlob_ = polygonGeometryBlob(ring, kImportSrid, blob_);
    if (isBlob_) return;
    countFallback(Fallback::ImportShapeAsText);
    text_ = polygonWktFromPoints(ring, kWktCompactSeparator);
}

void ImportGeometry::setLine(const Path64& path) {
    isBlob_ = writeLineStringGeometryBlob(path, kImportSrid, blob_);
    if (isBlob_) return;
    countFallback(Fallback::ImportShapeAsText);
    text_ = lineStringWkt(path, kWktCompactSeparator);
}

void ImportGeometry::setPoint(const Point64& point) {
    isBlob_ = writePointGeometryBlob(point, kImportSrid, blob_);
    if (isBlob_) return;
    countFallback(Fallback::ImportShapeAsText);
    text_ = pointWkt(Path64{point});
}

bool ImportGeometry::bind(sqlite3_stmt* statement, int blobIndex) const {
    // Both parameters are set each time because SQLite keeps bindings across a reset: an earlier
    // row's blob would otherwise win over this row's text in COALESCE.
    if (isBlob_) {
        return sqlite3_bind_blob(statement, blobIndex, blob_.data(), static_cast<int>(blob_.size()), SQLITE_STATIC) ==
                   SQLITE_OK &&
               sqlite3_bind_null(statement, blobIndex + 1) == SQLITE_OK;
    }
    return sqlite3_bind_null(statement, blobIndex) == SQLITE_OK &&
           sqlite3_bind_text(statement, blobIndex + 1, text_.data(), static_cast<int>(text_.size()), SQLITE_STATIC) ==
               SQLITE_OK;
}
