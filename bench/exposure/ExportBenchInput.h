#pragma once

// The input of the exposure-export benchmarks: a published cut result with
// the given number of graphics spread over 1000 sub fields (100 columns x 10
// rows of 1000 pm), written once per run and size.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "cutting/StandardCutResultWriter.h"
#include "tests/cutting/ExposureTestSupport.h"

namespace exportbench {

constexpr std::int64_t kSubfields = 1000;  // 100 columns x 10 rows of 1000 pm

// A right triangle for odd i (an XTrapezoid), a rectangle otherwise.
inline std::string shapeWkb(std::int64_t i, double x, double y) {
    std::vector<std::pair<double, double>> points = {{x, y}, {x + 40, y}, {x + 40, y + 30}};
    if (i % 2 == 0) points.push_back({x, y + 30});
    points.push_back({x, y});
    return exposuretest::polygonWkb(points);
}

inline const std::filesystem::path& cutResult(std::int64_t graphics) {
    static BenchFolder folder;
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(graphics); it != made.end()) return it->second;
    const std::filesystem::path path = folder.path() / ("cut-" + std::to_string(graphics) + ".db");
    StandardCutResultRequest request;
    request.targetPath = path.string();
    request.sourceDatabasePath = "/bench/source.db";
    request.tableName = "cut";
    request.cellName = "TOP";
    request.layer = 1;
    request.generation = 1;
    request.exportGrid = CutExportGrid{100000, 10000, 0, 0, 0, 0, 100000, 10000, 1000, 1000, 100, 10, 20, 16};
    request.hasExportGrid = true;
    for (std::int64_t i = 0; i < graphics; ++i) {
        StandardCutResultShapeRecord record;
        record.id = i + 1;
        const std::int64_t sub = i % kSubfields;
        const std::int64_t slot = (i / kSubfields) % 400;
        record.xNum = sub % 100;
        record.yNum = sub / 100;
        record.geometry = shapeWkb(i, double(record.xNum * 1000 + (slot % 20) * 50),
                                   double(record.yNum * 1000 + (slot / 20) * 50));
        record.dose = 1.0 + double(i % 5);
        request.records.push_back(std::move(record));
    }
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(request);
    if (written.code != 0) throw std::runtime_error(written.message);
    return made[graphics] = path;
}

}  // namespace exportbench
