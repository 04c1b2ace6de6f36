#pragma once

// The data root of a database benchmark run and the layouts it fills:
// 1 um squares on a 2 um grid, 1000 to a row, in picometres.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "platform/os/Process.h"

namespace dbbench {

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// A data root of the run's own, with a database file that has SpatiaLite's
// metadata, copied for every fresh database. Removed at exit.
class BenchRoot {
public:
    BenchRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvelo-bench-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        root_ = pattern;
        std::filesystem::create_directories(root_ / "db");
        tv::os::setExecutablePathOverride((root_ / "tarvelo").string());
        ScopedSpatialiteDb db;
        check(db.open(templatePath().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open template");
        check(initSpatialMetaData(db) == TvErrSuccess, "InitSpatialMetaData");
        check(db.close() == SQLITE_OK, "close template");
    }
    ~BenchRoot() {
        tv::os::setExecutablePathOverride(std::nullopt);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // "<name>.db" in the "db" folder, where a store of that database name looks.
    void freshDatabase(const std::string& name) const {
        std::filesystem::copy_file(templatePath(), root_ / "db" / (name + ".db"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

private:
    std::filesystem::path templatePath() const { return root_ / "template.db"; }
    std::filesystem::path root_;
};

inline BenchRoot& benchRoot() {
    static BenchRoot root;
    return root;
}

// A store of its own database "<prefix><rows>" per name and size, with a
// work area of area x area pm from the origin in cells of cell pm; never
// destroyed, like the other database stores of a benchmark. fresh tells the
// caller to fill it.
inline TvDBLib& cuttingStore(const std::string& prefix, std::int64_t rows, std::int64_t area, std::int64_t cell,
                             bool& fresh) {
    static auto* stores = new std::map<std::string, std::unique_ptr<TvDBLib>>();
    const std::string name = prefix + std::to_string(rows);
    std::unique_ptr<TvDBLib>& store = (*stores)[name];
    fresh = store == nullptr;
    if (!fresh) return *store;
    benchRoot().freshDatabase(name);
    store = std::make_unique<TvDBLib>(name, name + "_Layer_1");
    CutParameters& grid = store->cutParameters;
    grid.MainFieldStartX = 0;
    grid.MainFieldStartY = 0;
    grid.MainFieldWidth = area;
    grid.MainFieldHeight = area;
    grid.SubFieldWidth = cell;
    grid.SubFieldHeight = cell;
    return *store;
}

// Starts a new peak of the resident set (Linux: the high-water mark is reset).
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline ShapePoint squareCorner(std::int64_t i) { return {(i % 1000) * 2'000'000, (i / 1000) * 2'000'000}; }

inline std::string square(std::int64_t i) {
    const auto [x, y] = squareCorner(i);
    return polygonWktFromPoints(std::vector<ShapePoint>{
        {x, y}, {x + 1'000'000, y}, {x + 1'000'000, y + 1'000'000}, {x, y + 1'000'000}, {x, y}});
}

// Writes rows squares into the table of store in one transaction.
inline void fillSquares(TvDBLib& store, std::int64_t rows) {
    check(store.beginTransaction() == TvErrSuccess, "begin");
    for (std::int64_t i = 0; i < rows; ++i) {
        std::int64_t id = 0;
        check(store.insertPolygon(square(i), 1.0, "", id) == TvErrSuccess, "insert");
    }
    check(store.commit() == TvErrSuccess, "commit");
}

}  // namespace dbbench
