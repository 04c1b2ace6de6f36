#pragma once

// The summary of a parsed hierarchy that the import task offers for the
// choice of a top cell; passed by value to the GUI thread.

#include <QMetaType>

#include <cstdint>
#include <string>
#include <vector>

struct TopCellPreviewRow {
    std::string cellName;
    // Polygons of every distinct cell reachable from the top cell, each cell
    // counted once however often it is placed.
    std::int32_t shapeCount = 0;
    // Distinct layer numbers among those polygons; datatypes are ignored.
    std::int32_t layerCount = 0;
    // Distinct cell names reached, the top cell and names no cell carries included.
    std::int32_t childCellCount = 0;
};

struct TopCellPreviewInfo {
    std::vector<TopCellPreviewRow> rows;  // one per top cell, in top-cell order
    std::string defaultTopCellName;       // the first top cell
    bool valid = false;                   // only when the summary ran to its end
};

Q_DECLARE_METATYPE(TopCellPreviewInfo)
