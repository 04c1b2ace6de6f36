#pragma once

// One shape of a tab's canvas that maps to a database row.

#include <cstdint>
#include <string>
#include <vector>

struct ShapeInstanceRow {
    std::string tableName;
    std::int64_t rowId = -1;
    std::uint64_t displayId = 0;

    friend bool operator==(const ShapeInstanceRow&, const ShapeInstanceRow&) = default;
};

// Every such shape of a tab's canvas as ShapeDrawDialog::lookupShapeInstances
// lists them, the table names held once.
struct SortedShapeInstances {
    struct Row {
        std::int64_t rowId = -1;
        std::uint32_t table = 0;  // into tables
        std::uint64_t displayId = 0;
    };
    std::vector<std::string> tables;
    std::vector<Row> rows;  // by row id, then table name, then display id
    // The shapes stamp of the document they are the rows of.
    std::uint64_t shapesStamp = 0;
    // Every shape of that document has its row here but the GDS shapes
    // placed more than once, which have none: no shape was refused its row.
    bool noShapeRefused = false;
};
