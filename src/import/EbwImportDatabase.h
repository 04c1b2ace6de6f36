#pragma once

// What an EBW import writes into its prepared source: the catalog, the four
// EBW source tables, one shape table per top cell and layer, and the rows of
// every entity occurrence. Also the geometry of one occurrence: rectangle
// corners, tessellated curves, wide lines offset into areas, areas unioned
// even-odd. Rows bind their geometry as the blob GeomFromText would store
// (ImportGeometry.h). Everything runs inside the driver's one transaction;
// every failure throws std::runtime_error with its message.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/EbwEntity.h"
#include "import/EbwImport.h"
#include "import/ImportGeometry.h"
#include "platform/clipper/Paths64.h"

struct sqlite3;
class SqliteStatement;

// The placement of one occurrence: (x, y) in pm maps to
// (m00·x + m01·y + tx, m10·x + m11·y + ty).
struct Transform {
    double m00 = 1.0;
    double m01 = 0.0;
    double m10 = 0.0;
    double m11 = 1.0;
    double tx = 0.0;
    double ty = 0.0;

    double scale() const;
    bool mirrored() const;
    double rotation() const;
    EbwPoint apply(double x, double y) const { return {m00 * x + m01 * y + tx, m10 * x + m11 * y + ty}; }
};

// Largest coordinate magnitude (exclusive) a row may carry, in pm.
inline constexpr double kEbwCoordinateLimit = 2147483000000.0;

// Round half away from zero; "Transformed coordinate out of range" unless
// finite and below the limit.
std::int64_t checkedRound(double value);
Path64 transformToPath64(const std::vector<EbwPoint>& points, const Transform& transform);
// "x y,x y,..."; a closed ring gets its first point appended when the last
// differs from it.
std::string formatWktRing(const Path64& path, bool closed);
// The ring as formatWktRing(path, true) writes it.
void closeEbwRing(const Path64& path, Path64& ring);
// n + 1 points of an elliptic arc around the entity's centre.
std::vector<EbwPoint> sampleEbwArc(const EbwEntity& entity, std::int64_t segments, double start, double sweep,
                                   double radiusX, double radiusY, double rotation, bool reverse);
// The outline paths of a line, rectangle, polygon or curve in pm.
Paths64 buildEbwContour(const EbwEntity& entity, const Transform& transform, double curveTolerancePm);

// One import's writing state on the prepared connection.
class EbwImportWriter {
public:
    EbwImportWriter(sqlite3* db, const EbwImportOptions& options, EbwImportResult& result);
    ~EbwImportWriter();
    EbwImportWriter(const EbwImportWriter&) = delete;
    EbwImportWriter& operator=(const EbwImportWriter&) = delete;

    // "BEGIN IMMEDIATE;" and "COMMIT;" of the driver's one transaction.
    void begin();
    void commit();

    // Creates every table and fills the three source tables; drops the point
    // lists from the kept originals of polylines and polygons afterwards.
    void writeSourceTables(std::vector<EbwCell>& cells, const nlohmann::json& remainingDocument);

    void setCells(const std::vector<EbwCell>* cells) { cells_ = cells; }
    void setExpectedTotal(std::uint64_t total) { expectedTotal_ = total; }

    std::size_t outputTableFor(std::size_t topCell, std::int32_t layer);
    void writeOccurrence(const EbwEntity& entity, std::size_t cell, std::size_t topCell, const Transform& transform,
                         double doseFactor, const std::string& instancePath);
    // Finalises the statements, validates and indexes every table, writes the counts.
    void close();

private:
    struct RowContext;
    // Writes geometry_ as the row's geometry.
    void writeRow(RowContext& context, const char* type);
    void checkCancel() const;
    const nlohmann::json& parsedOriginal(const EbwEntity& entity);

    sqlite3* db_;
    const EbwImportOptions& options_;
    EbwImportResult& result_;
    const std::vector<EbwCell>* cells_ = nullptr;
    std::uint64_t expectedTotal_ = 0;
    std::map<std::pair<std::size_t, std::int32_t>, std::size_t> tableIndex_;
    std::vector<std::unique_ptr<SqliteStatement>> statements_;
    const EbwEntity* cachedEntity_ = nullptr;
    nlohmann::json cachedOriginal_;
    ImportGeometry geometry_;  // the row's geometry, its storage kept from row to row
    Paths64 rings_;            // likewise, a polygon's closed rings
};
