#include "display_model/DisplayRecords.h"

#include "utils/DefaultCellName.h"

std::string normalizeCellName(const std::string& name) { return name.empty() ? defaultCellName() : name; }

void DisplayShapeGeometry::updatePointStatistics() {
    std::int64_t total = 0;
    for (const DisplayGeometryPart& part : parts) {
        total += static_cast<std::int64_t>(part.outline.size());
        for (const auto& hole : part.holes) total += static_cast<std::int64_t>(hole.size());
    }
    pointCount = total;
    triangleEstimate = total < 3 ? 0 : total - 2;
    sizeClass = total <= 8 ? 1 : 2;
}
