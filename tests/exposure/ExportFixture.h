#pragma once

// Cut results made by the real cut-result writer for the export tests, and
// the checks every published exposure database must pass.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cutting/StandardCutResultWriter.h"

namespace edbtest {

using Points = std::vector<std::pair<double, double>>;

std::string polygonWkb(Points points);  // closed here
std::string lineWkb(double x1, double y1, double x2, double y2);
std::string pointWkb(double x, double y);

StandardCutResultShapeRecord polygonRecord(std::int64_t id, std::int64_t xNum, std::int64_t yNum, const Points& points,
                                           double dose = 1.0);

// Main field 2500 x 1000 pm at (-1200, -300), sub fields 1000 x 1000 in one
// row of three columns (the third 500 wide), layer 5, table "cut".
StandardCutResultRequest cutRequest(const std::filesystem::path& target);

// Writes the request (failing the test when the writer refuses it).
void writeCutResult(const StandardCutResultRequest& request);

// n squares of 10 x 10 pm spread over the sub fields of columns 0 and 1.
std::vector<StandardCutResultShapeRecord> squares(std::int64_t n);

// The failures of the six invariants of a file of this system, empty when it
// passes them and its integrity check.
std::vector<std::string> edbInvariantFailures(const std::filesystem::path& edb);

}  // namespace edbtest
