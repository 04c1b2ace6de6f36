#pragma once

// SpatiaLite's spatial index of a bulk-written shape table, built in one pass.
//
// CreateSpatialIndex fills the R*Tree one row at a time, and every row
// rewrites its leaf (and often its parents) in the tree's node table: for a
// table written in bulk that fill costs more than writing the rows did. Here
// SpatiaLite still creates the index (its metadata, triggers and R*Tree
// table) but finds no row to index, and the tree is then written packed,
// node by node, from the same bounding boxes SpatiaLite would have taken.
// The index holds the same entries with the same stored coordinates; only
// the grouping of entries into nodes differs, which changes no query's set
// of rows.
//
// Falls back to SpatiaLite's own fill when the connection has no mutex to
// keep other threads out while the index is created (the read of the
// geometry column is hidden for that moment), and when the packed fill
// fails (it is rolled back first).

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A row's entry as the fill takes it from the box of its stored geometry
// (MbrMinX, MbrMinY, MbrMaxX and MbrMaxY): the float box the tree stores,
// no entry for a geometry without a box, or a box the tree refuses, which
// makes the packed fill give way to SpatiaLite's.
struct KnownBox {
    enum class State : std::uint8_t { Indexed, Skipped, Refused };
    std::array<float, 4> box{};  // xmin, xmax, ymin, ymax
    State state = State::Skipped;
};
// storedGeometryBox, which reads a stored header's box, is the blob reader's (geoformat/SpatialiteBlob.h).

// bounds: minX, minY, maxX, maxY; none for a NULL box.
KnownBox knownBox(const std::optional<std::array<double, 4>>& bounds);

// Returns TvErrSuccess or TvErrSpatialIndex, as createSpatialIndex does.
// `leading`, when given, holds the entries of the rows with ids 1 to its
// size, as the pass that wrote them knew their boxes: only the rows after
// them are read.
int createPackedSpatialIndex(sqlite3* db, const std::string& table, const std::vector<KnownBox>* leading = nullptr);
