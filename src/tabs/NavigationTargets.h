#pragma once

// What the property panel and the Cell tree ask a tab to show.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "canvas/CanvasPmBox.h"
#include "display_model/DisplayRecords.h"

// A database row: the shape table and the row id inside it.
struct ShapeNavigationTarget {
    std::string tableName;
    std::int64_t rowId = -1;
};

// A Cell, or one placement of it when instance is set.
struct CellNavigationTarget {
    bool present = false;
    QString cellName;
    std::optional<DisplayInstance> instance;
};

// The view box navigation zooms to around a shape's box (pm): a margin of a
// fifth of the larger side, at least 1 000 000 pm, on every side, worked out
// in double and saturated to the int64 range.
CanvasPmBox navigationZoomBox(std::int64_t minX, std::int64_t minY, std::int64_t maxX, std::int64_t maxY);
