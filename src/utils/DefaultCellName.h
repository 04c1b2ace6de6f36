#pragma once

#include <string>

// The cell name used wherever a layer set or a graph table has no cell of its
// own. It lives this low because the display document, which sits below the
// database layer, names its top cell with it too.
inline std::string defaultCellName() { return "top"; }
