#pragma once

// Hierarchy rules over a parsed GDSII library that every ingestion step shares.

#include <string>
#include <vector>

#include "platform/gdsii/GdsLibrary.h"

// The name of the cell a reference places: the target's name for a reference
// to a cell or raw cell (empty when the target or its name is missing), the
// reference's own name text for a reference by name, empty for no reference.
std::string referenceTargetName(const tv::gdsii::Reference* reference);

// The cells no reference places, in file order: every non-empty name that no
// referenceTargetName of any cell names (a reference by name to a missing
// cell still counts), repeated when two such cells share it. When there is
// none (every cell placed, as in a cycle), the first cell alone, if it has a
// name.
std::vector<std::string> topCellNames(const tv::gdsii::Library& library);
