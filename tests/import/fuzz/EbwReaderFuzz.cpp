// Reads arbitrary bytes as an EBW pattern file and checks what a passing read
// promises the later stages; the same bytes are also read as a "PointArray"
// text and compared with a C-locale stream, the reference of its number rules.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "import/EbwFieldReaders.h"
#include "import/EbwPatternReader.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void checkPattern(const EbwPattern& pattern, const EbwImportResult& result) {
    check(!pattern.cells.empty());
    check(pattern.document.is_object() && pattern.document.at("CellList").is_array());
    for (const auto& item : pattern.document.at("CellList")) check(!item.is_object());
    std::uint64_t entities = 0;
    for (const EbwCell& cell : pattern.cells) {
        check(cell.handle != 0 && !cell.name.empty());
        check(pattern.cellIndexByHandle.at(cell.handle) < pattern.cells.size());
        for (const EbwEntity& entity : cell.entities) {
            ++entities;
            check(entity.entityType >= 1 && entity.entityType <= 11 && entity.handle != 0);
            check(pattern.layers.contains(entity.layer));
            check(entity.dose >= 0.0 && entity.dose <= 1.0);
            check(std::fabs(entity.centerX) < kEbwCoordinateLimitPm && std::fabs(entity.centerY) < kEbwCoordinateLimitPm);
            for (const EbwPoint& point : entity.points) {
                check(std::fabs(point.x) < kEbwCoordinateLimitPm && std::fabs(point.y) < kEbwCoordinateLimitPm);
            }
            if (entity.entityType == 11) check(pattern.cellIndexByHandle.contains(entity.cellHandle));
            // The trace is the same object, compact and sorted.
            const nlohmann::json original = nlohmann::json::parse(entity.original);
            check(original.is_object() && original.dump() == entity.original);
        }
    }
    check(entities == result.entityCount);
    for (const std::size_t top : pattern.topCells) check(top < pattern.cells.size());
}

// The point rules read literally: a C-locale stream, x, one non-blank
// character that must be a comma, y.
bool streamPoints(const std::string& text, std::vector<EbwPoint>& points) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    for (;;) {
        in >> std::ws;
        if (in.eof()) return true;
        double x = 0;
        double y = 0;
        char comma = 0;
        if (!(in >> x >> comma >> y) || comma != ',') return false;
        points.push_back({x * kEbwPmPerNm, y * kEbwPmPerNm});
        const auto outside = [](double v) { return !std::isfinite(v) || !(std::fabs(v) < kEbwCoordinateLimitPm); };
        if (outside(points.back().x) || outside(points.back().y)) return false;
    }
}

void comparePointArray(const std::string& text) {
    std::vector<EbwPoint> expected;
    const bool streamOk = streamPoints(text, expected);
    try {
        const std::vector<EbwPoint> points = parseEbwPointArray(nlohmann::json{{"PointArray", text}});
        check(streamOk && points == expected);
    } catch (const std::runtime_error&) {
        check(!streamOk);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes);
    EbwImportResult result;
    try {
        const EbwPattern pattern = readEbwPattern(in, EbwImportOptions{}, result);
        checkPattern(pattern, result);
    } catch (const std::exception&) {
        check(result.entityCount == 0);  // a failed read hands nothing on
    }
    if (size < 4096) comparePointArray(bytes);
    return 0;
}
