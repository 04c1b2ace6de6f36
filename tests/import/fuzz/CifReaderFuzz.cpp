// Reads arbitrary bytes as a CIF file and, when the file is small, converts
// it: the conversion must either throw a runtime error or leave a committed
// source whose catalog accounts for every shape, each geometry valid.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "import/CifImport.h"
#include "import/PreparedSourceImport.h"

namespace {

// Traps instead of using assert, so a broken rule also stops the process in builds that define
// NDEBUG.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

const std::filesystem::path& scratchFile() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "cif-fuzz-XXXXXX").string();
        // mkstemp replaces the X's in place, so pattern then holds the real name; the descriptor
        // is closed because each input reopens the file by path.
        const int fd = mkstemp(pattern.data());
        check(fd >= 0);
        close(fd);
        std::atexit([] { std::filesystem::remove(scratchFile()); });
        return std::filesystem::path(pattern);
    }();
    return path;
}

// Reads the first column of the first row; a statement that fails or gives no row traps.
std::int64_t queryInt(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK);
    check(sqlite3_step(statement) == SQLITE_ROW);
    const std::int64_t value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        // The inner block closes the stream, so the bytes are flushed before the reader opens the
        // file; trunc drops what a longer earlier input left.
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CifDocument document;
    check(readCifFile(document, scratchFile()));
    std::size_t shapes = 0;
    for (const auto& [name, cell] : document) {
        check(cell.name == name && !name.empty());
        for (const CifPolygon& polygon : cell.polygons) {
            // A pair takes at least four bytes, a digit and a separator for each number, so 40
            // bytes allow at most 10 points.
            check(polygon.points.size() * 4 <= size);  // never more pairs than the text could hold
            // The copy is dropped; the call is there to show that closing the ring does not throw.
            closeRingCopy(polygon);
        }
        for (const CifWire& wire : cell.wires) {
            for (const auto& [x, y] : wire.points) {
                check(x >= std::numeric_limits<std::int32_t>::min() && x <= std::numeric_limits<std::int32_t>::max());
                check(y >= std::numeric_limits<std::int32_t>::min() && y <= std::numeric_limits<std::int32_t>::max());
            }
        }
        for (const CifBox& box : cell.boxes) {
            // A box may be refused with a runtime error, but a ring that is returned must lie
            // within the limit.
            try {
                for (const auto& [x, y] : cifBoxToRing(box)) {
                    check(x >= -kCifCoordinateLimit && x <= kCifCoordinateLimit);
                    check(y >= -kCifCoordinateLimit && y <= kCifCoordinateLimit);
                }
            } catch (const std::runtime_error&) {
            }
        }
        shapes += cell.polygons.size() + cell.boxes.size() + cell.wires.size();
    }
    if (shapes == 0 || shapes > 64) return 0;

    std::shared_ptr<PreparedSourceImport> source;
    try {
        source = importCifToPreparedSource(scratchFile().string(), {});
    } catch (const std::runtime_error&) {
        return 0;
    }
    // Autocommit 1 means that no transaction is still open on the connection.
    check(source != nullptr && sqlite3_get_autocommit(source->connection()) == 1);
    std::int64_t rows = 0;
    for (const PreparedCatalogRow& row : source->readCatalog()) {
        check(row.shapeCount > 0 && row.layer >= 0 && row.layer <= 127);
        check(queryInt(source->connection(),
                       "SELECT COUNT(*) FROM " + row.tableName + " WHERE ST_IsValid(geometry)!=1") == 0);
        rows += row.shapeCount;
    }
    // Three boxes and one wire must give a total of 4: no shape lost and none counted twice.
    check(rows == static_cast<std::int64_t>(shapes));
    return 0;
}
