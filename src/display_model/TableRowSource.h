#pragma once

// The GDS source a row of a standard table may be bound to.

#include <string>

#include "display_model/DisplayRecords.h"

// Whether the source a row of a table of topCellName is bound to can be the
// one it was flattened from: a defining cell (the top cell or one placed
// below it), a placement path that is the top cell or lies below it, and a
// datatype of 0 or more. A row of a hierarchical layout names a placed cell
// and its path; a flat row names the top cell itself.
bool isTableRowSource(const ShapeRowBinding& binding, const std::string& topCellName);
