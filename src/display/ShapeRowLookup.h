#pragma once

// From a database row to the displayed shapes that stand for it, without a
// pass over every shape of the document: the way back of
// resolveShapeDatabaseRow, for find by ID.
//
// A shape can have a row of its own only when it is in sync, bound to a row,
// and either a graph table's shape (its row is its row id) or a GDS shape
// placed once (its row is the one GDSShapeSources row whose key matches its
// one occurrence). ShapeRowIndex files those shapes once per content of the
// document's shapes: the first by row id, the second by the hash of the key
// the search compares, as ShapeSourceKeys files the source rows. A row's
// shapes are then those filed under its id or its key, each resolved as
// the panel resolves it, so every answer is resolveShapeDatabaseRow's.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "display/ShapeProperties.h"
#include "display_model/DisplayDocument.h"

class ShapeRowIndex {
public:
    // Null once cancelled is raised (looked at every few thousand shapes).
    static std::shared_ptr<const ShapeRowIndex> build(const DisplayDocument& document,
                                                      const std::atomic<bool>* cancelled = nullptr);
    // The shapes stamp of the document it was built from.
    std::uint64_t shapesStamp() const { return shapesStamp_; }
    // Every shape that can have a row of its own, ascending display id.
    const std::vector<std::uint64_t>& shapes() const { return shapes_; }
    // GDS shapes placed more than once (which have no row of their own).
    std::size_t placedSeveralTimes() const { return placedSeveralTimes_; }

private:
    friend struct ShapeRowIndexReader;
    std::uint64_t shapesStamp_ = 0;
    std::vector<std::uint64_t> shapes_;
    std::size_t placedSeveralTimes_ = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> byRowId_;  // graph-table shapes, sorted
    std::vector<std::pair<std::uint32_t, std::uint64_t>> byKey_;  // GDS shapes placed once, sorted
};

struct ShapeRowOfShape {
    ShapeRowKey key;
    std::uint64_t displayId = 0;

    friend bool operator==(const ShapeRowOfShape&, const ShapeRowOfShape&) = default;
};

enum class ShapeRowsFound { Found, NotPlain, Failed };

// The shapes of document (which index was built from) whose row is rowId of
// one of tables, ordered by table name, then display id. NotPlain when the
// source rows' columns would not compare as the search's (the caller then
// asks every shape); Failed when the source rows could not be read.
ShapeRowsFound findShapesOfRow(sqlite3* connection, const DisplayDocument& document, const ShapeRowIndex& index,
                               const std::vector<std::string>& tables, std::int64_t rowId, const ShapeSourceKeys* keys,
                               std::vector<ShapeRowOfShape>& out);

// The row of every shape of index.shapes() that has one, in display-id
// order: what asking every shape of the document gives, since no other
// shape has a row. False, with out emptied, once cancelled is raised.
bool resolveIndexedShapes(sqlite3* connection, const DisplayDocument& document, const ShapeRowIndex& index,
                          const ShapeSourceKeys* keys, const std::atomic<bool>* cancelled,
                          const std::function<void(std::size_t, std::size_t)>& progress,
                          std::vector<ShapeRowOfShape>& out);
