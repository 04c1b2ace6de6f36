#pragma once

// The geometry of one shape row that an import writes in bulk. SpatiaLite's
// text parser maps and unmaps some 16 MB per call, so a shape per
// GeomFromText costs far more than the rest of its row: a row binds the very
// blob GeomFromText(text, 3857) would store for the shape's text instead,
// built without SpatiaLite. Where the blob writer does not take a shape (a
// ring of fewer than four points, a hole reaching beyond the outer ring's
// box, a coordinate beyond 2^53) the row binds the text, which SpatiaLite
// parses as before; each such row is counted (Fallback::ImportShapeAsText).
//
// The insert's geometry column reads kImportGeometryValue with the blob as
// its first parameter and the text as its second: bind() sets one of them
// and NULL on the other. The object keeps its storage from row to row.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clipper/Paths64.h"

struct sqlite3_stmt;

// The SQL of the geometry value: the blob when one is bound, else the text
// parsed in SRID 3857 (GeomFromText is not called when the blob is there).
inline constexpr const char* kImportGeometryValue = "COALESCE(?,GeomFromText(?,3857))";

class ImportGeometry {
public:
    // Rings as the shape's text holds them, the outer one first, each
    // closed by the caller.
    void setPolygon(const Paths64& rings);
    void setPolygon(const Path64& ring);
    void setLine(const Path64& path);
    void setPoint(const Point64& point);

    // Binds parameter blobIndex and blobIndex + 1 of kImportGeometryValue.
    // The bytes must stay untouched until the statement has run.
    bool bind(sqlite3_stmt* statement, int blobIndex) const;

    bool isBlob() const { return isBlob_; }
    const std::vector<std::uint8_t>& blob() const { return blob_; }
    // The shape's text when it is not a blob.
    const std::string& text() const { return text_; }

private:
    std::vector<std::uint8_t> blob_;
    std::string text_;
    bool isBlob_ = false;
};
