#pragma once

// One tab's view settings as the view-settings table shows and edits them.
// Travels by value between the panels and the tab; no equality on purpose:
// every edit carries the whole record.

#include <QMetaType>

#include <cstdint>

struct BasePropertyData {
    bool valid = false;
    bool useWorkArea = false;
    std::int64_t mainFieldHeight = 100000000;  // pm
    std::int64_t mainFieldWidth = 100000000;   // pm
    std::int64_t mainFieldX = 0;               // pm, lower-left corner
    std::int64_t mainFieldY = 0;               // pm
    std::int64_t viewportWidth = 100000000;    // pm
    std::int64_t viewportHeight = 100000000;   // pm
    std::int64_t viewportX = 0;                // pm
    std::int64_t viewportY = 0;                // pm
    bool selectOrMagnifier = true;
    bool showCoord = true;
    bool showLegend = true;
    bool showGrid = true;
    bool showMousePoint = true;
    bool showId = false;
    bool showTime = false;
    // The tab draws on the persistent canvas, which keeps the four display
    // flags alone (coordinates, legend, grid, mouse point); the table then
    // offers nothing else for editing, since the tab would drop it.
    bool persistentCanvas = false;
};
Q_DECLARE_METATYPE(BasePropertyData)

// Registers the record under the name "BasePropertyData" (idempotent).
int registerBasePropertyDataMetaType();
