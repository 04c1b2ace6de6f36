/*
 * Checks a row's binding against its table's top cell, comparing names and path as plain text.
 */
#include "display_model/TableRowSource.h"

bool isTableRowSource(const ShapeRowBinding& binding, const std::string& topCellName) {
    const std::string& path = binding.instancePath;
    // The '/' test keeps out names that merely share a prefix: under TOP, the path TOP/A passes
    // and TOPX/A does not.
    const bool belowTop = path == topCellName || (path.size() > topCellName.size() &&
                                                  path.compare(0, topCellName.size(), topCellName) == 0 &&
                                                  path[topCellName.size()] == '/');
    return binding.sourceDataType >= 0 && !binding.sourceCellName.empty() && binding.topCellName == topCellName &&
           belowTop;
}
