#pragma once

// A cut-result database of n 400 nm squares on a 1 um grid (table "cut",
// ids 1..n, dose 1.0), written once per run by the cut-result writer, and a
// shown layout tab that opened it: the input of the benchmarks that drive
// tabs and panels over a stored layer.

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "cutting/StandardCutResultWriter.h"
#include "geoformat/PolygonWkb.h"
#include "tabs/ShapeDrawDialog.h"

inline std::filesystem::path benchCutResult(std::int64_t n) {
    static BenchFolder folder;
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(n); it != made.end()) return it->second;
    StandardCutResultRequest write;
    write.targetPath = (folder.path() / ("layer_" + std::to_string(n) + "_cut_result.db")).string();
    write.sourceDatabasePath = (folder.path() / "source.db").string();
    write.tableName = "cut";
    write.cellName = "TOP";
    write.layer = 1;
    write.generation = 1;
    std::int64_t side = 1;
    while (side * side < n) ++side;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string x0 = std::to_string((i % side) * 1000), x1 = std::to_string((i % side) * 1000 + 400);
        const std::string y0 = std::to_string((i / side) * 1000), y1 = std::to_string((i / side) * 1000 + 400);
        std::vector<std::uint8_t> wkb;
        if (!encodePolygonWkb("POLYGON((" + x0 + " " + y0 + ", " + x1 + " " + y0 + ", " + x1 + " " + y1 + ", " + x0 +
                                  " " + y1 + ", " + x0 + " " + y0 + "))",
                              wkb)) {
            throw std::runtime_error("square WKB");
        }
        StandardCutResultShapeRecord record;
        record.id = i + 1;
        record.geometry.assign(wkb.begin(), wkb.end());
        record.dose = 1.0;
        write.records.push_back(std::move(record));
    }
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(write);
    if (written.code != 0) throw std::runtime_error(written.message);
    made[n] = write.targetPath;
    return write.targetPath;
}

// The index entry of the cut result's one layer table.
inline DBIndexEntry benchCutResultEntry(const std::filesystem::path& path) {
    DBIndexEntry entry;
    entry.sourceKind = "cut_result";
    entry.sourcePath = path.string();
    entry.sourceCellName = "TOP";
    entry.tableName = "cut";
    entry.layer = 1;
    entry.coordinateUnitPm = 1000;
    return entry;
}

// A shown persistent-canvas tab on the cut result, opened (open-now, waited
// for); name keeps the document keys of several tabs apart.
inline std::unique_ptr<ShapeDrawDialog> benchCutResultTab(const std::filesystem::path& path, const QString& name) {
    auto tab = std::make_unique<ShapeDrawDialog>(benchCutResultEntry(path), nullptr, "layer", name, 0, nullptr);
    tab->resize(400, 300);
    tab->show();
    bool ended = false;
    tab->openDisplaySourceNow(nullptr, [&ended] { ended = true; });
    while (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return tab;
}
