#pragma once

// The column set a cut-result shape table must have for its schema version.
// The index, the small-shape run, the exposure writer and the display code all
// recognise a standard cut result by it, so there is one definition.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// id, type, dose, centerX, centerY, radius1, radius2, orgID, xNum, yNum,
// geometry; version 2, and only 2, adds groupID, angle1 and angle2.
std::set<std::string> expectedCutResultColumns(std::int64_t schemaVersion);

// The definitions of xNum and yNum as a final table's added columns, in
// the order they are added.
const std::vector<std::string>& finalTableNumberColumns();

// The statements that add xNum and yNum to a final table, both in one text:
// the table's stored definition is the one they leave, whichever step
// adds them.
std::string finalTableNumberColumnsSql(const std::string& table);
