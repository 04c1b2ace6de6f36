// Reads arbitrary bytes as geometry text with every reader of well-known text
// (the database layer's and the display model's) and as well-known binary.
// Readers may refuse what they cannot read, each in its documented way; they
// must never crash, read out of bounds or hand back a result that breaks
// their own promises (closed rings, two-point segments, whole coordinates).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "display_model/GeometryDecoding.h"
#include "geoformat/GeometryText.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void checkClosed(const Paths64& rings) {
    for (const Path64& ring : rings) check(!ring.empty() && ring.front() == ring.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The one reader documented to throw, and only these two.
    try {
        parseWktCoordinates(text);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    wktGeometryType(text);

    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    if (parseWktPolygons(text, typeCode, polygons)) {
        check(typeCode == kWktPolygonTypeCode || typeCode == kWktMultiPolygonTypeCode);
        // Numbers are read as std::stod reads them, "nan" and "inf"
        // included; the readers that round them refuse those.
        for (const WktPolygon& polygon : polygons) {
            for (const WktRing& ring : polygon) check(ring.size() >= 4);
        }
    }
    const std::vector<ShapePoint> outer = outerRingFromWkt(text);
    check(outer.empty() || outer.front() == outer.back());
    checkClosed(polygonPathsFromWkt(text));
    for (const Path64& segment : lineSegmentsFromWkt(text)) check(segment.size() == 2 && segment[0] != segment[1]);
    Paths64 lines;
    for (const Paths64& area : parseCollectionWkt(text, lines)) checkClosed(area);

    for (const DisplayGeometryPart& part : parseWktGeometry(text)) check(part.kind >= 0 && part.kind <= 3);
    DisplayShapeGeometry geometry;
    if (parseWktToDisplayGeometry(1, text, geometry)) check(geometry.wkt == text);
    for (const DisplayGeometryPart& part : decodeWkbGeometry(data, size)) check(part.kind >= 0 && part.kind <= 3);
    return 0;
}
