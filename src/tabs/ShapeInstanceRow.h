#pragma once

// One shape of a tab's canvas that maps to a database row.

#include <cstdint>
#include <string>

struct ShapeInstanceRow {
    std::string tableName;
    std::int64_t rowId = -1;
    std::uint64_t displayId = 0;

    friend bool operator==(const ShapeInstanceRow&, const ShapeInstanceRow&) = default;
};
