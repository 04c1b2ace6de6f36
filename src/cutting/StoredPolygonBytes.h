#pragma once

// A polygon's bytes in the two forms a cut moves it between, made without
// SpatiaLite: the blob SpatiaLite stores and the WKB AsBinary gives and
// GeomFromWKB takes. Only the form a cut's polygons have is made here, the
// rest is left to SpatiaLite: each function answers false for anything else,
// and the caller asks SpatiaLite then. Where they answer true, the bytes are
// SpatiaLite's own, byte for byte. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

// AsBinary(blob): a little-endian XY POLYGON blob whose rings each have at
// least 4 points, its length exactly what its counts take. The body of such
// a blob is the WKB body as it is.
bool storedPolygonAsWkb(const void* blob, std::size_t size, std::string& wkb);

// GeomFromWKB(wkb, srid): a little-endian WKB POLYGON of closed rings of at
// least 4 finite points each, its length exactly what its counts take. The
// box is the first ring's, taken as SpatiaLite takes it.
bool wkbPolygonAsStoredBlob(const void* wkb, std::size_t size, std::int32_t srid, std::string& blob);

// Whether wkbPolygonAsStoredBlob(storedPolygonAsWkb(blob), srid) would give
// the blob back as it is (both accept it, its SRID is srid and its box is
// the one GeomFromWKB would write), found without making either form.
bool storedPolygonIsItsOwnStoredForm(const void* blob, std::size_t size, std::int32_t srid);
