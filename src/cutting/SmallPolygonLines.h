#pragma once

// Thin cut fragments turned into centre lines: the strict reader of the WKB
// stored in cut-result rows, the rule that decides whether a fragment is
// small under a threshold and computes its line and width, and the cut-time
// conversion the cut-result writer calls for every Polygon row.
//
// A fragment is small when its bounding box is thinner than the threshold in
// X or in Y. Its line lies on the mid-line of the thin side (rounded toward
// the minimum), spans the integer part of the fragment's section on that
// mid-line, and carries the full extent across as its width.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cutting/ExposureGeometry.h"  // ExposurePoint

// Position in a WKB blob; every read checks the bytes left first.
struct ResultWkbCursor {
    const unsigned char* data = nullptr;
    std::int32_t remaining = 0;
};

inline constexpr std::uint32_t kResultWkbLineString = 2;
inline constexpr std::uint32_t kResultWkbPolygon = 3;

// The points of a line string (2) or of a single-ring polygon (3, the closing
// point dropped, 3 or 4 points left; a multi-polygon of exactly one polygon
// counts at top level). Coordinates must be exact integers below 2^53. The
// cursor ends after the geometry; trailing bytes are the caller's to refuse.
// Throws std::runtime_error with the reason.
std::vector<ExposurePoint> parseResultWkb(ResultWkbCursor& cursor, std::uint32_t expectedType, bool nested = false);

// False when the fragment is not small (outputs untouched). True with the
// line and its width (1..4294967295 pm) when it is; throws on a degenerate
// fragment or a line that rounds to nothing.
bool centreLineOfSmallPolygon(const std::vector<ExposurePoint>& polygon, std::int64_t thresholdPm, ExposurePoint& start,
                              ExposurePoint& end, std::int64_t& lineWidthPm);

// "LINESTRING(x1 y1,x2 y2)" in plain decimal.
std::string formatLineStringWkt(const ExposurePoint& start, const ExposurePoint& end);

// True with an empty lineWkb for a fragment that is not small; true with the
// line's WKB and width when it was converted, after SpatiaLite confirmed the
// fragment is valid and covers the line. False with the message on any
// failure, a cancellation included.
bool convertSmallPolygonToLine(sqlite3* connection, const std::string& polygonWkb, std::int64_t thresholdPm,
                               std::string& lineWkb, std::int64_t& lineWidthPm, std::string& errorText);
