#pragma once

// Staged GDS databases as staging leaves them in a task folder, with the
// record staging hands over, built from the graph-database fixture so that
// the file and its record agree row for row.

#include <filesystem>
#include <map>
#include <string>

#include "GDS/GdsStagedOutput.h"
#include "TestSupport.h"
#include "sidecar/SidecarFixture.h"

namespace wstest {

// The fixture's hierarchy (a top square and a 2 x 1 array of a two-layer
// child: rows with and without ":" in their instance paths) under the table
// base "Orig".
inline tvtest::GraphLayout stagedLayout() {
    tvtest::GraphLayout layout = tvtest::hierarchyLayout();
    layout.tableBase = "Orig";
    layout.sourcePath = "/data/in/chip.gds";
    return layout;
}

// The record staging would hand over for layout written at stagingPath.
inline GdsStagedOutput stagedRecord(const tvtest::GraphLayout& layout, const std::filesystem::path& stagingPath,
                                    const std::filesystem::path& finalPath, const std::string& databaseName) {
    GdsStagedOutput output;
    output.databaseName = databaseName;
    output.stagingPath = stagingPath.wstring();
    output.finalPath = finalPath.wstring();
    output.tableBaseName = layout.tableBase;
    output.topCellName = layout.topCellName;
    output.sourcePath = layout.sourcePath;
    output.sourceHash = layout.sourceHash;
    std::map<std::string, std::int64_t> counts;
    for (const tvtest::GraphOccurrence& o : tvtest::expandOccurrences(layout)) {
        ++counts[o.tableName];
        output.shapeSourceRows.push_back({o.localShapeId, o.tableName, o.rowId, o.sourceCellName, o.layer, o.datatype,
                                          o.instancePath, static_cast<std::uint64_t>(o.ordinal),
                                          static_cast<std::uint64_t>(o.displayId),
                                          o.sourceCellName + ":polygon:" + std::to_string(o.ordinal)});
    }
    for (const auto& [table, rows] : counts) output.tableRowCounts.push_back({table, rows});
    output.cellCount = static_cast<std::int64_t>(layout.cells.size());
    for (const tvtest::GraphCell& cell : layout.cells) output.localShapeCount += static_cast<std::int64_t>(cell.polygons.size());
    return output;
}

// Writes the graph database of stagedLayout() at path (parents made): a copy
// of one file written once per test process, or of the file named by
// TV_STAGED_TEMPLATE (a child process copies its parent's).
inline const std::filesystem::path& stagedTemplate() {
    static tvtest::TempDir cache;
    static const std::filesystem::path original = [] {
        if (const char* given = std::getenv("TV_STAGED_TEMPLATE")) return std::filesystem::path(given);
        const std::filesystem::path file = cache / "staged.db";
        tvtest::writeGraphDatabase(file, stagedLayout());
        return file;
    }();
    return original;
}

inline void writeStagedDatabase(const std::filesystem::path& path) {
    const std::filesystem::path& original = stagedTemplate();
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(original, path, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace wstest
