// Step 1 of a cut: the source table copied into org_<t>, each shape brought
// into the form the later passes expect and clipped to the work area.
//
// The row's texts come from outside (EBW and CIF imports, user edits), so
// none of them becomes part of the SQL: the insert is prepared once per pass
// and every value is bound. Texts are bound as texts, so the column affinity
// stores them exactly as a pasted literal would have been stored.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "cutgeometry/PointsBox.h"
#include "cutgeometry/RingInsideCell.h"
#include "db/AreaGeometryRepair.h"
#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentInsertBatch.h"
#include "db/HeldRowsTable.h"
#include "db/RequestSourceFacts.h"
#include "db/RowBatch.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "geoformat/PolygonWkb.h"
#include "geoformat/SpatialiteBlob.h"
#include "geoformat/TvDBText.h"
#include "shapes/TvCurves.h"
#include "utils/FallbackCounts.h"
#include "utils/Logger.h"
#include "utils/PolygonPaths.h"
#include "utils/SqliteStatement.h"

namespace {

// Positions of a source row.
enum SourceColumn {
    kId = 0,
    kType,
    kDose,
    kCenterX,
    kCenterY,
    kRadius1,
    kRadius2,
    kAngle1,
    kAngle2,
    kExtra,
    kGeometry,
    kSourceColumns
};

constexpr double kDoseLimit = 100.0;
constexpr double kGdsDoseLimit = 65535.0;

// The whole text is one finite number within [0, limit], leading white
// space allowed.
bool isAcceptedDose(const std::string& text, double limit) {
    const char* cursor = text.c_str();
    const char* end = cursor + text.size();
    double value = 0.0;
    if (readNumber(cursor, end, value) != NumberRead::Ok || cursor != end) return false;
    return std::isfinite(value) && value >= 0.0 && value <= limit;
}

// A whole base-10 integer and nothing else.
bool wholeInt64(const std::string& text, std::int64_t& value) {
    try {
        std::size_t consumed = 0;
        value = textToInt64(text, &consumed);
        return consumed == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

// The lenient readings of the outline generator: no number reads as 0.
std::int64_t leadingInteger(const std::string& text) {
    try {
        return textToInt64(text);
    } catch (const std::exception&) {
        return 0;
    }
}

double leadingDouble(const std::string& text) {
    try {
        return textToDouble(text);
    } catch (const std::exception&) {
        return 0.0;
    }
}

// A circle row's centre and radius, read strictly: a text without a number
// throws out of the pass.
bool circleFits(const CutParameters& parameters, const std::vector<std::string>& row, bool insideSubField) {
    const double radius = textToDouble(row[kRadius1]);
    const std::int64_t centerY = textToInt64(row[kCenterY]);
    const std::int64_t centerX = textToInt64(row[kCenterX]);
    return parameters.containsCircle(centerX, centerY, radius, insideSubField);
}

}  // namespace

ShapeBox TvDBLib::workArea() const {
    ShapeBox box;
    box.minX = cutParameters.MainFieldStartX;
    box.minY = cutParameters.MainFieldStartY;
    box.maxX = cutParameters.MainFieldStartX + cutParameters.MainFieldWidth;
    box.maxY = cutParameters.MainFieldStartY + cutParameters.MainFieldHeight;
    return box;
}

namespace {

// The outline of a curve row as points; false for a ring (two outlines) and
// for the kinds that are no curve.
bool curveContourPoints(const std::string& type, const std::string& centerX, const std::string& centerY,
                        const std::string& radius1, const std::string& radius2, const std::string& angle1,
                        const std::string& angle2, std::vector<ShapePoint>& points) {
    const ShapePoint centre{leadingInteger(centerX), leadingInteger(centerY)};
    const auto r1 = static_cast<double>(leadingInteger(radius1));
    const auto r2 = static_cast<double>(leadingInteger(radius2));
    const double a1 = leadingDouble(angle1);
    const double a2 = leadingDouble(angle2);
    if (type == "Circle") {
        TvCircle(centre, r1, 0.0).contour(points);
    } else if (type == "Ellipse") {
        TvEllipse(centre, r1, r2, a1, 0.0).contour(points);
    } else if (type == "RingArc") {
        TvRingArc(centre, r1, r2, a1, a2, 0.0).contour(points);
    } else if (type == "Sector") {
        TvSector(centre, r1, a1, a2, 0.0).contour(points);
    } else {
        return false;
    }
    return true;
}

bool isCurveType(const std::string& type) {
    return type == "Circle" || type == "Ellipse" || type == "Ring" || type == "RingArc" || type == "Sector";
}

}  // namespace

std::string curveContourWkt(const std::string& type, const std::string& centerX, const std::string& centerY,
                            const std::string& radius1, const std::string& radius2, const std::string& angle1,
                            const std::string& angle2) {
    if (type == "Ring") return ringWkt({leadingInteger(centerX), leadingInteger(centerY)},
                                       static_cast<double>(leadingInteger(radius1)),
                                       static_cast<double>(leadingInteger(radius2)));
    std::vector<ShapePoint> points;
    if (!curveContourPoints(type, centerX, centerY, radius1, radius2, angle1, angle2, points)) return {};
    return polygonWktFromPoints(points);
}

namespace {

constexpr const char* kSourceSelect =
    "SELECT id, type, dose,centerX, centerY, radius1, radius2, CASE WHEN angle1 IS NULL THEN NULL ELSE "
    "printf('%!.17g', angle1) END, CASE WHEN angle2 IS NULL THEN NULL ELSE printf('%!.17g', angle2) END, extra, "
    "geometry FROM ";

// Twice the area of a ring of integer points, exactly.
__int128 doubledRingArea(const Path64& ring) {
    __int128 sum = 0;
    for (std::size_t k = 0; k < ring.size(); ++k) {
        const Point64& a = ring[k];
        const Point64& b = ring[(k + 1) % ring.size()];
        sum += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
    }
    return sum;
}

// Whether repair could leave nothing of a polygon row's area, which ends the
// walk with "no polygon": a member whose outer ring encloses nothing (its
// vertices on one line) or no more than its holes take away. A blob this
// cannot read exactly is taken as such a row.
bool areaMayVanish(const void* blob, std::size_t size) {
    thread_local Paths64 rings;
    std::vector<Paths64> members;
    if (plainPolygonRings(blob, size, rings)) {
        members.push_back(rings);
    } else {
        BlobGeometry geometry;
        if (!decodeSpatialiteBlob(blob, size, geometry) || !plainIntegers(geometry)) return true;
        for (const BlobPart& part : geometry.parts) {
            if (part.kind != WktGeometryKind::Polygon) return true;
            members.push_back(integerPaths(part));
        }
    }
    if (members.empty()) return true;
    for (const Paths64& member : members) {
        if (member.empty()) return true;
        const auto magnitude = [](__int128 v) { return v < 0 ? -v : v; };
        const __int128 outer = magnitude(doubledRingArea(member.front()));
        __int128 holes = 0;
        for (std::size_t k = 1; k < member.size(); ++k) holes += magnitude(doubledRingArea(member[k]));
        if (outer == 0 || outer <= holes) return true;
    }
    return false;
}

// Whether a polyline row's line gives no segment of non-zero length, which
// ends the walk as a polyline without a segment. Only a line string is cut
// into segments; any other geometry is copied as it is.
// A line of fractional points is taken as one: its text's points are read
// as integers, which may fall together.
bool lineWithoutSegment(const void* blob, std::size_t size) {
    BlobGeometry geometry;
    if (!decodeSpatialiteBlob(blob, size, geometry)) return true;
    if (geometry.kind != WktGeometryKind::LineString) return false;
    if (!plainIntegers(geometry) || geometry.parts.empty() || geometry.parts.front().paths.empty()) return true;
    const BlobPath& line = geometry.parts.front().paths.front();
    for (std::size_t k = 1; k < line.size(); ++k) {
        if (line[k].x != line[0].x || line[k].y != line[0].y) return false;
    }
    return true;
}

// The two tests above as SQL functions of the geometry alone, for the SQL
// test of a row that could end the pass: 1 for anything but a blob.
void sqlAreaMayVanish(sqlite3_context* context, int, sqlite3_value** values) {
    const bool blob = sqlite3_value_type(values[0]) == SQLITE_BLOB;
    sqlite3_result_int(context, !blob || areaMayVanish(sqlite3_value_blob(values[0]),
                                                       static_cast<std::size_t>(sqlite3_value_bytes(values[0]))));
}

void sqlLineWithoutSegment(sqlite3_context* context, int, sqlite3_value** values) {
    const bool blob = sqlite3_value_type(values[0]) == SQLITE_BLOB;
    sqlite3_result_int(context, !blob || lineWithoutSegment(sqlite3_value_blob(values[0]),
                                                            static_cast<std::size_t>(sqlite3_value_bytes(values[0]))));
}

// What a row asks of step 1 before any of its geometry is clipped, as
// WorkAreaSource's SQL tests tell it (mayFailTest with doses checked, and
// kCurveTypesTest): 2 when the row could end the pass, else 1 for a curve,
// else 0. Arguments: type, dose, centerX, centerY, radius1, geometry, the
// dose limit. Only for a table whose type column compares as bytes and whose
// dose column keeps numbers as numbers (rowKindApplies): there "type =
// 'Circle'" is true exactly for that text, and a number in dose is compared
// as a number. The SQL tests cost a walk of every row several evaluations
// per row; this is one call.
void workAreaRowKind(sqlite3_context* context, int, sqlite3_value** values) {
    std::string_view type;
    if (sqlite3_value_type(values[0]) == SQLITE_TEXT) {
        const unsigned char* bytes = sqlite3_value_text(values[0]);
        if (bytes != nullptr) {
            type = {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(values[0]))};
        }
    }
    const auto numeric = [](sqlite3_value* value) {
        const int kind = sqlite3_value_type(value);
        return kind == SQLITE_INTEGER || kind == SQLITE_FLOAT;
    };
    sqlite3_value* const dose = values[1];
    sqlite3_value* const geometry = values[5];
    const double limit = sqlite3_value_double(values[6]);
    bool doseFits = false;
    if (sqlite3_value_type(dose) == SQLITE_INTEGER) {
        // SQLite compares an integer with a real exactly.
        const std::int64_t whole = sqlite3_value_int64(dose);
        const bool underLimit =
            limit >= 9223372036854775808.0 ||
            (limit >= -9223372036854775808.0 && whole <= static_cast<std::int64_t>(std::floor(limit)));
        doseFits = whole >= 0 && underLimit;
    } else if (sqlite3_value_type(dose) == SQLITE_FLOAT) {
        const double number = sqlite3_value_double(dose);
        doseFits = number >= 0.0 && number <= limit;
    }
    const bool curve = type == "Circle" || type == "Ellipse" || type == "Ring" || type == "RingArc" || type == "Sector";
    bool mayFail = sqlite3_value_type(geometry) != SQLITE_BLOB || !doseFits || type == "Sector";
    if (!mayFail && type == "Circle") {
        mayFail = !(sqlite3_value_type(values[2]) == SQLITE_INTEGER &&
                    sqlite3_value_type(values[3]) == SQLITE_INTEGER && numeric(values[4]));
    }
    if (!mayFail && type == "Polygon") {
        // The geometry class, bytes 40 to 43: a polygon or a multipolygon.
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(geometry));
        const bool area = sqlite3_value_bytes(geometry) >= 43 && bytes != nullptr && bytes[40] == 0 &&
                          bytes[41] == 0 && bytes[42] == 0 && (bytes[39] == 3 || bytes[39] == 6);
        mayFail = !area || areaMayVanish(bytes, static_cast<std::size_t>(sqlite3_value_bytes(geometry)));
    }
    if (!mayFail && type == "PolygonLine") {
        mayFail = lineWithoutSegment(sqlite3_value_blob(geometry),
                                     static_cast<std::size_t>(sqlite3_value_bytes(geometry)));
    }
    sqlite3_result_int(context, mayFail ? 2 : curve ? 1 : 0);
}

}  // namespace

// A source row as step 1 reads it: the leading columns as text, as a text
// page gives them, and the geometry as stored; its text slot is filled only
// for the rows that go through SpatiaLite's text.
struct WorkAreaRow {
    std::vector<std::string> texts;
    std::vector<std::uint8_t> blob;
    bool isBlob = false;
};

// The source table as step 1 reads it, each statement prepared once: rows
// in id pages or one by one, the ids whose boxes meet the work area from the
// table's R*Tree, and the text SpatiaLite writes for a row's geometry.
class WorkAreaSource {
public:
    WorkAreaSource(sqlite3* connection, std::string table) : connection_(connection), table_(std::move(table)) {}
    WorkAreaSource(const WorkAreaSource&) = delete;
    WorkAreaSource& operator=(const WorkAreaSource&) = delete;

    // The page after lastId (the first page when first), as readSourcePage
    // reads it but with the geometry as stored.
    int page(std::int64_t lastId, bool first, int size, std::vector<WorkAreaRow>& rows) {
        recycle(rows);
        sqlite3_stmt* statement = prepare(first ? first_ : next_, kSourceSelect + table_ +
                                                                      (first ? "" : " WHERE id > ?2") +
                                                                      " ORDER BY id LIMIT ?1;");
        if (statement == nullptr) return TvErrPrepare;
        sqlite3_bind_int(statement, 1, size);
        if (!first) sqlite3_bind_int64(statement, 2, lastId);
        int stepped = SQLITE_ROW;
        {
            const ConnectionLockHeld held(connection_);
            while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) take(statement, added(rows));
        }
        sqlite3_reset(statement);
        return endOfRows(stepped);
    }

    // The rows of the `count` ids at wanted (ascending), appended in id
    // order, as row() of each id in turn gives them, in one walk of the key
    // from the first id to the last instead of a look-up per id.
    int rowsAmong(const std::int64_t* wanted, std::size_t count, std::vector<WorkAreaRow>& rows) {
        if (count == 0) return TvErrSuccess;
        if (!prepare(range_, kSourceSelect + table_ + " WHERE id BETWEEN ?1 AND ?2 ORDER BY id;")) return TvErrPrepare;
        sqlite3_bind_int64(range_.get(), 1, wanted[0]);
        sqlite3_bind_int64(range_.get(), 2, wanted[count - 1]);
        std::size_t next = 0;
        int stepped = SQLITE_ROW;
        const ConnectionLockHeld held(connection_);
        while ((stepped = range_.step()) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(range_.get(), kId);
            while (next < count && wanted[next] < id) ++next;
            if (next < count && wanted[next] == id) {
                take(range_.get(), added(rows));
                ++next;
            }
        }
        range_.reset();
        return endOfRows(stepped);
    }

    // The row of one id; none when it is gone.
    int row(std::int64_t id, std::vector<WorkAreaRow>& rows) {
        if (!prepare(byId_, kSourceSelect + table_ + " WHERE id = ?1;")) return TvErrPrepare;
        sqlite3_bind_int64(byId_.get(), 1, id);
        int stepped = SQLITE_ROW;
        while ((stepped = byId_.step()) == SQLITE_ROW) take(byId_.get(), added(rows));
        byId_.reset();
        return endOfRows(stepped);
    }

    // Empties rows, keeping their storage for the rows read next.
    void recycle(std::vector<WorkAreaRow>& rows) {
        for (WorkAreaRow& row : rows) spare_.push_back(std::move(row));
        rows.clear();
    }

    // The geometry column as ST_AsText gives it: the text every row had before
    // blobs were read directly.
    int text(WorkAreaRow& row) {
        std::string& out = row.texts[kGeometry];
        out.clear();
        if (!row.isBlob) return TvErrSuccess;  // ST_AsText answers NULL
        if (!prepare(asText_, "SELECT ST_AsText(?1);")) return TvErrPrepare;
        sqlite3_bind_blob(asText_.get(), 1, row.blob.data(), static_cast<int>(row.blob.size()), SQLITE_STATIC);
        int stepped = asText_.step();
        if (stepped == SQLITE_ROW) {
            out = columnText(asText_.get(), 0);
            stepped = asText_.step();
        }
        asText_.reset();
        return endOfRows(stepped);
    }

    // Up to `parts` ranges of rowids, in order, that together hold every
    // row; none when the table is empty or its rowids cannot be asked.
    std::vector<std::pair<std::int64_t, std::int64_t>> rowidRanges(int parts) {
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        // Each end asked on its own: SQLite reads one end of the table for a
        // lone min() or max(), but walks every row for the two together.
        SqliteStatement ends(connection_, "SELECT (SELECT min(rowid) FROM " + table_ + "), (SELECT max(rowid) FROM " +
                                              table_ + ");");
        if (!ends.ok() || ends.step() != SQLITE_ROW || ends.isNull(0) || ends.isNull(1)) return ranges;
        const std::int64_t first = ends.int64(0);
        const std::int64_t last = ends.int64(1);
        // In unsigned arithmetic: the span of any two int64 values fits.
        const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
        const std::uint64_t step = span / static_cast<std::uint64_t>(parts) + 1;
        std::uint64_t at = 0;
        while (true) {
            const std::uint64_t end = span - at < step ? span : at + step - 1;
            ranges.emplace_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + at),
                                static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + end));
            if (end == span) break;
            at = end + 1;
        }
        return ranges;
    }

    // Whether the table's R*Tree answers for every row of it (below), so
    // that the rows it does not name for a box lie apart from the box.
    bool indexWhole() {
        const std::string index = "idx_" + table_ + "_geometry";
        return spatialIndexEnabled(connection_, table_) && tableExists(connection_, index) && indexFollowsTable() &&
               indexHoldsEveryRow(index);
    }

    // The ids, ascending, of the curve rows. A curve is cut along the outline
    // its centre and radii draw, which its stored geometry (a placeholder
    // point, say) need not cover: every curve row is read.
    bool curveIds(std::vector<std::int64_t>& ids) {
        ids.clear();
        SqliteStatement curves(connection_, "SELECT id FROM " + table_ + " WHERE " + kCurveTypesTest + " ORDER BY id;");
        if (!curves.ok()) return false;
        int stepped = SQLITE_ROW;
        while ((stepped = curves.step()) == SQLITE_ROW) ids.push_back(curves.int64(0));
        return stepped == SQLITE_DONE;
    }

    // The ids, ascending, of the rows whose boxes in the table's whole R*Tree
    // (indexWhole) meet the closed box, and the curves'. False when the
    // index cannot be asked.
    bool idsMeeting(const ShapeBox& closed, const std::vector<std::int64_t>& curves, std::vector<std::int64_t>& ids) {
        ids.clear();
        const std::string index = "idx_" + table_ + "_geometry";
        SqliteStatement owner;
        // Bound as doubles: exact for every coordinate a layout can hold.
        const std::string sql = "SELECT pkid FROM \"" + index + "\" WHERE xmin <= ?1 AND xmax >= ?2 AND ymin <= ?3 AND ymax >= ?4;";
        if (!owner.prepare(connection_, sql)) return false;
        sqlite3_stmt* statement = owner.get();
        sqlite3_bind_double(statement, 1, static_cast<double>(closed.maxX));
        sqlite3_bind_double(statement, 2, static_cast<double>(closed.minX));
        sqlite3_bind_double(statement, 3, static_cast<double>(closed.maxY));
        sqlite3_bind_double(statement, 4, static_cast<double>(closed.minY));
        int stepped = SQLITE_ROW;
        {
            // Held for the walk, the connection's lock is found held by each
            // step and column call instead of being taken and given back.
            const ConnectionLockHeld held(connection_);
            while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
        }
        owner.finalize();
        if (stepped != SQLITE_DONE) return false;
        ids.insert(ids.end(), curves.begin(), curves.end());
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return true;
    }

    // Whether some row could end the pass before any of its geometry is
    // clipped (a NULL or foreign geometry, a dose out of range when doses are
    // checked, circle values that are no numbers, a sector, an area row
    // without an area): such a table is walked whole, as every row may end
    // the pass. 0 and the answer, or the code of the failed query.
    // Only the rows whose rowids lie in [range->first, range->second] when a
    // range is given.
    int anyRowMayFail(bool checkDose, double doseLimit, bool& found,
                      const std::optional<std::pair<std::int64_t, std::int64_t>>& range = std::nullopt) {
        found = true;
        if (!geometryTestsReady()) return TvErrSuccess;  // every row walked
        const std::string sql = "SELECT EXISTS (SELECT 1 FROM " + table_ + " WHERE " +
                                (range ? "rowid BETWEEN ?2 AND ?3 AND " : "") + mayFailTest(checkDose) + ");";
        SqliteStatement owner;
        if (!owner.prepare(connection_, sql)) return TvErrPrepare;
        sqlite3_stmt* statement = owner.get();
        if (checkDose) sqlite3_bind_double(statement, 1, doseLimit);
        if (range) {
            sqlite3_bind_int64(statement, 2, range->first);
            sqlite3_bind_int64(statement, 3, range->second);
        }
        const int stepped = sqlite3_step(statement);
        if (stepped == SQLITE_ROW) found = sqlite3_column_int(statement, 0) != 0;
        owner.finalize();
        return stepped == SQLITE_ROW ? TvErrSuccess : endOfRows(stepped);
    }

    // anyRowMayFail with doses checked and curveIds in one walk of the rows
    // in the range (all rows without one): the curves' ids are found only
    // when no row may fail.
    int mayFailOrCurves(double doseLimit, const std::optional<std::pair<std::int64_t, std::int64_t>>& range,
                        bool& found, std::vector<std::int64_t>& curves) {
        found = true;
        curves.clear();
        const std::string where = range ? "rowid BETWEEN ?2 AND ?3 AND " : "";
        std::string sql;
        if (rowKindReady()) {
            const std::string kind = "tv_work_area_row_kind(type, dose, centerX, centerY, radius1, geometry, ?1)";
            sql = "SELECT id, " + kind + " = 2 FROM " + table_ + " WHERE " + where + kind + " <> 0 ORDER BY rowid;";
        } else {
            if (!geometryTestsReady()) return TvErrSuccess;  // found: every row walked
            const std::string test = mayFailTest(true);
            sql = "SELECT id, " + test + " FROM " + table_ + " WHERE " + where + "(" + kCurveTypesTest + " OR " + test +
                  ") ORDER BY rowid;";
        }
        SqliteStatement owner;
        if (!owner.prepare(connection_, sql)) return TvErrPrepare;
        sqlite3_stmt* statement = owner.get();
        sqlite3_bind_double(statement, 1, doseLimit);
        if (range) {
            sqlite3_bind_int64(statement, 2, range->first);
            sqlite3_bind_int64(statement, 3, range->second);
        }
        int stepped = SQLITE_ROW;
        bool failing = false;
        while (!failing && (stepped = sqlite3_step(statement)) == SQLITE_ROW) {
            failing = sqlite3_column_int(statement, 1) != 0;
            curves.push_back(sqlite3_column_int64(statement, 0));
        }
        owner.finalize();
        if (failing) {
            curves.clear();
            return TvErrSuccess;
        }
        if (stepped != SQLITE_DONE) return endOfRows(stepped);
        found = false;
        return TvErrSuccess;
    }

    // Whether every entry of the table's R*Tree lies in the closed box, as
    // the cells of its root node tell: their bounds hold every entry below
    // them, rounded outward to 32-bit floats. False when it cannot tell (no
    // index, an empty or unreadable root).
    bool indexExtentWithin(const ShapeBox& closed) {
        SqliteStatement root(connection_, "SELECT data FROM \"idx_" + table_ + "_geometry_node\" WHERE nodeno = 1;");
        if (!root.ok() || root.step() != SQLITE_ROW || sqlite3_column_type(root.get(), 0) != SQLITE_BLOB) return false;
        const auto* node = static_cast<const std::uint8_t*>(sqlite3_column_blob(root.get(), 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(root.get(), 0));
        // Big-endian: depth (2 bytes), cell count (2), then per cell the id
        // (8) and xmin, xmax, ymin, ymax as floats (4 each).
        constexpr std::size_t kCell = 8 + 4 * 4;
        const auto word = [&](std::size_t at) {
            std::uint32_t bits = 0;
            for (std::size_t k = 0; k < 4; ++k) bits = bits << 8U | node[at + k];
            float value = 0.0F;
            std::memcpy(&value, &bits, sizeof value);
            return static_cast<double>(value);
        };
        if (node == nullptr || size < 4) return false;
        const std::size_t cells = static_cast<std::size_t>(node[2]) << 8U | node[3];
        if (cells == 0 || size < 4 + cells * kCell) return false;
        for (std::size_t c = 0; c < cells; ++c) {
            const std::size_t at = 4 + c * kCell + 8;
            // Negated, so that a NaN tells nothing.
            if (!(word(at) >= static_cast<double>(closed.minX) && word(at + 4) <= static_cast<double>(closed.maxX) &&
                  word(at + 8) >= static_cast<double>(closed.minY) && word(at + 12) <= static_cast<double>(closed.maxY))) {
                return false;
            }
        }
        return true;
    }

private:
    static constexpr const char* kCurveTypesTest = "type IN ('Circle','Ellipse','Ring','RingArc','Sector')";

    // The condition of a row that could end the pass (anyRowMayFail), the
    // dose limit at ?1. The geometry class is compared as bytes: the same
    // test as its hex text, without making a text of every row.
    static std::string mayFailTest(bool checkDose) {
        std::string test =
            "(typeof(geometry) <> 'blob' OR (type = 'Circle' AND NOT (typeof(centerX) = 'integer' AND "
            "typeof(centerY) = 'integer' AND typeof(radius1) IN ('integer','real'))) OR type = 'Sector' OR "
            "(type = 'Polygon' AND substr(geometry, 40, 4) NOT IN (x'03000000',x'06000000'))";
        if (checkDose) test += " OR NOT (typeof(dose) IN ('integer','real') AND dose >= 0 AND dose <= ?1)";
        test += " OR (type = 'Polygon' AND tv_area_may_vanish(geometry)) OR (type = 'PolygonLine' AND "
                "tv_line_without_segment(geometry))";
        return test + ")";
    }

    // The functions mayFailTest calls, registered on the connection once;
    // false when they cannot be.
    bool geometryTestsReady() {
        if (geometryTests_ == 0) {
            const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
            geometryTests_ = sqlite3_create_function_v2(connection_, "tv_area_may_vanish", 1, flags, nullptr,
                                                        &sqlAreaMayVanish, nullptr, nullptr, nullptr) == SQLITE_OK &&
                                     sqlite3_create_function_v2(connection_, "tv_line_without_segment", 1, flags,
                                                                nullptr, &sqlLineWithoutSegment, nullptr, nullptr,
                                                                nullptr) == SQLITE_OK
                                 ? 1
                                 : -1;
        }
        return geometryTests_ > 0;
    }

    // The index answers for the table only while SpatiaLite's triggers keep
    // it in step with the table's rowid, which id must be: a table made
    // again under the name keeps the old index but not the triggers.
    bool indexFollowsTable() {
        SqliteStatement key(connection_, "PRAGMA table_info(" + table_ + ");");
        int keys = 0;
        bool idIsRowid = false;
        while (key.ok() && key.step() == SQLITE_ROW) {
            if (key.int64(5) <= 0) continue;
            ++keys;
            idIsRowid = key.text(1) == "id" && (key.text(2) == "INTEGER" || key.text(2) == "integer");
        }
        if (keys != 1 || !idIsRowid) return false;
        SqliteStatement triggers(connection_,
                                 "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND tbl_name=?1 AND name IN "
                                 "('gii_'||?1||'_geometry','giu_'||?1||'_geometry','gid_'||?1||'_geometry');");
        return triggers.ok() && triggers.bind(1, table_) && triggers.step() == SQLITE_ROW && triggers.int64(0) == 3;
    }

    // Triggers in place say nothing of the rows written while they were set
    // aside (a bulk load that enters index entries itself, or a writer that
    // skipped them): a row without its entry would be lost to the work area.
    // Every row here has a blob geometry (anyRowMayFail), so a whole index
    // holds one entry per row and none for a row that is gone: as many
    // entries as rows, and an entry for every row (ids and entry rowids are
    // both unique, so the two sets are then the same). The table is walked
    // once, each row's entry sought in the entries, which are far fewer
    // pages.
    bool indexHoldsEveryRow(const std::string& index) {
        const std::string entries = "\"" + index + "_rowid\"";
        if (!tableExists(connection_, index + "_rowid")) return false;
        SqliteStatement whole(connection_, "SELECT count(*) = (SELECT count(*) FROM " + entries +
                                               ") AND count(e.rowid) = count(*) FROM " + table_ + " t LEFT JOIN " +
                                               entries + " e ON e.rowid = t.id;");
        return whole.ok() && whole.step() == SQLITE_ROW && whole.int64(0) == 1;
    }

    // Whether the table lets workAreaRowKind answer for its SQL tests (see
    // there), the function then registered on the connection; asked once.
    bool rowKindReady() {
        if (rowKind_ == 0) {
            const bool applies = rowKindApplies();
            rowKind_ = applies && sqlite3_create_function_v2(connection_, "tv_work_area_row_kind", 7,
                                                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                                             nullptr, &workAreaRowKind, nullptr, nullptr,
                                                             nullptr) == SQLITE_OK
                           ? 1
                           : -1;
        }
        return rowKind_ > 0;
    }

    // The type column compares with the binary collation, and the dose
    // column's affinity is not text (under which SQLite would compare a
    // number with the limit as text).
    bool rowKindApplies() {
        const char* declared = nullptr;
        const char* collation = nullptr;
        if (sqlite3_table_column_metadata(connection_, nullptr, table_.c_str(), "type", nullptr, &collation, nullptr,
                                          nullptr, nullptr) != SQLITE_OK ||
            collation == nullptr || sqlite3_stricmp(collation, "BINARY") != 0) {
            return false;
        }
        if (sqlite3_table_column_metadata(connection_, nullptr, table_.c_str(), "dose", &declared, nullptr, nullptr,
                                          nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
        std::string type = declared != nullptr ? declared : "";
        for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
        return has("INT") || !(has("CHAR") || has("CLOB") || has("TEXT"));
    }

    // The statement, prepared the first time and reset with its bindings
    // cleared after; null when it cannot be had.
    sqlite3_stmt* prepare(SqliteStatement& statement, const std::string& sql) {
        if (statement.ok()) {
            statement.reset();
            statement.clearBindings();
            return statement.get();
        }
        statement.prepare(connection_, sql);
        return statement.get();
    }

    // The value as sqlite3_value_text gives it, written here for integers and
    // whole reals, the texts SQLite writes for them ("%lld", and the whole
    // number's digits with ".0" below 1e15), without its formatter.
    static void valueInto(sqlite3_value* value, std::string& out) {
        char digits[32];
        switch (sqlite3_value_type(value)) {
            case SQLITE_NULL: out.clear(); return;
            case SQLITE_INTEGER: {
                const auto written = std::to_chars(digits, digits + sizeof digits, sqlite3_value_int64(value));
                out.assign(digits, written.ptr);
                return;
            }
            case SQLITE_FLOAT: {
                const double number = sqlite3_value_double(value);
                if (std::fabs(number) < 1e15 && number == std::trunc(number) && !(number == 0.0 && std::signbit(number))) {
                    const auto written =
                        std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(number));
                    out.assign(digits, written.ptr);
                    out += ".0";
                    return;
                }
                break;
            }
            default: break;
        }
        const unsigned char* text = sqlite3_value_text(value);
        if (text == nullptr) {
            out.clear();
            return;
        }
        out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(value)));
    }

    // A row appended to rows, made of spare storage where there is some.
    WorkAreaRow& added(std::vector<WorkAreaRow>& rows) {
        if (spare_.empty()) return rows.emplace_back();
        rows.push_back(std::move(spare_.back()));
        spare_.pop_back();
        return rows.back();
    }

    // Each column call takes and gives back the connection's lock, several
    // times a column; held for the row, the row's values are read through it
    // (the values sqlite3_column_value gives may be read only under it).
    static void take(sqlite3_stmt* statement, WorkAreaRow& row) {
        sqlite3_mutex* lock = sqlite3_db_mutex(sqlite3_db_handle(statement));
        sqlite3_mutex_enter(lock);
        row.texts.resize(kSourceColumns);
        for (int column = 0; column < kGeometry; ++column) {
            valueInto(sqlite3_column_value(statement, column), row.texts[column]);
        }
        row.texts[kGeometry].clear();
        row.blob.clear();
        sqlite3_value* geometry = sqlite3_column_value(statement, kGeometry);
        row.isBlob = sqlite3_value_type(geometry) == SQLITE_BLOB;
        if (row.isBlob) {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(geometry));
            row.blob.assign(bytes, bytes + sqlite3_value_bytes(geometry));
        }
        sqlite3_mutex_leave(lock);
    }

    static int endOfRows(int stepped) {
        if (stepped == SQLITE_DONE) return TvErrSuccess;
        if (stepped == SQLITE_INTERRUPT && isCancelled()) return TvErrCancelled;
        return TvErrNoRow;
    }

    sqlite3* connection_;
    std::string table_;
    SqliteStatement first_;
    SqliteStatement next_;
    SqliteStatement byId_;
    SqliteStatement range_;
    SqliteStatement asText_;
    int rowKind_ = 0;  // 1 workAreaRowKind registered, -1 not usable, 0 not asked
    int geometryTests_ = 0;  // as rowKind_, for the functions of mayFailTest
    std::vector<WorkAreaRow> spare_;
};

namespace {

// One org_<t> row bound at parameters first + 1 to first + 11 of an insert
// that takes, in that order, orgID, type, the source row's dose to extra and
// the geometry (a stored blob, else text for GeomFromText). An empty text
// stays NULL, as a NULL read back is the empty text: the statement's
// bindings must have been cleared, which leaves every parameter NULL (most
// of a shape's columns are NULL, and a bind costs a lock of the connection).
// The values are bound without a copy: they must outlive the statement's run.
bool bindOrgRow(sqlite3_stmt* statement, int first, std::int64_t orgID, const std::string& type,
                const std::string* values, const std::string& geometry, bool blob) {
    const auto text = [&](int index, const std::string& value) {
        return value.empty() || sqlite3_bind_text(statement, first + index, value.data(), static_cast<int>(value.size()),
                                                  SQLITE_STATIC) == SQLITE_OK;
    };
    bool bound = sqlite3_bind_int64(statement, first + 1, orgID) == SQLITE_OK && text(2, type);
    for (int column = kDose; bound && column <= kExtra; ++column) bound = text(column + 1, values[column - kDose]);
    if (!bound) return false;
    if (!blob) return text(11, geometry);
    return geometry.empty() || sqlite3_bind_blob(statement, first + 11, geometry.data(),
                                                 static_cast<int>(geometry.size()), SQLITE_STATIC) == SQLITE_OK;
}

// The row through the single-row insert, its bindings cleared first; true
// when its step completed.
bool insertOrgRowSingly(sqlite3_stmt* statement, std::int64_t orgID, const std::string& type, const std::string* values,
                        const std::string& geometry, bool blob) {
    const bool bound = sqlite3_reset(statement) == SQLITE_OK && sqlite3_clear_bindings(statement) == SQLITE_OK &&
                       bindOrgRow(statement, 0, orgID, type, values, geometry, blob);
    const bool inserted = bound && sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return inserted;
}

constexpr int kOrgParameters = 11;
constexpr int kOrgValues = kExtra - kDose + 1;

// One org_ row's values: a geometry bound as a blob is the stored blob,
// text is read as WKT.
constexpr const char* kOrgInsertRow =
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,CASE WHEN typeof(?11)='blob' THEN ?11 ELSE GeomFromText(?11,3857) END)";

std::string orgInsertHead(const std::string& table) {
    return "INSERT INTO " + table +
           " (orgID, type, dose, centerX, centerY, radius1, radius2,angle1, angle2, extra, geometry) VALUES ";
}

}  // namespace

namespace {

// One org_ row as the single-row insert binds it.
struct OrgRow {
    std::int64_t orgID = 0;
    std::string type;
    std::array<std::string, kOrgValues> values;
    std::string geometry;
    bool blob = false;
};

// The rows a batch holds, as a table its statement selects from:
// tv_org_rows(?1), ?1 the rows as a pointer. Each value is what the row's
// binding would be: an empty text NULL, a geometry its blob or its text.
struct OrgRowsTable {
    struct Rows {
        const OrgRow* first = nullptr;
        std::size_t count = 0;
    };
    using Source = Rows;
    static constexpr const char* kName = "tv_org_rows";
    static constexpr const char* kSchema =
        "CREATE TABLE x(orgID, type, dose, centerX, centerY, radius1, radius2, angle1, angle2, extra, geometry, "
        "source HIDDEN)";
    static constexpr int kSourceColumn = 11;
    static constexpr int kGeometryColumn = 10;
    static constexpr int kEstimatedRows = 512;

    static std::size_t rowCount(const Rows& rows) { return rows.count; }
    static bool endsAt(const Rows&, std::size_t) { return false; }
    static void text(sqlite3_context* context, const std::string& value) {
        if (value.empty()) {
            sqlite3_result_null(context);
        } else {
            sqlite3_result_text(context, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        }
    }
    static void column(const Rows& rows, std::size_t at, sqlite3_context* context, int column) {
        const OrgRow& row = rows.first[at];
        if (column == 0) {
            sqlite3_result_int64(context, row.orgID);
        } else if (column == 1) {
            text(context, row.type);
        } else if (column > 1 && column < kGeometryColumn) {
            text(context, row.values[static_cast<std::size_t>(column - 2)]);
        } else if (column == kGeometryColumn && row.blob && !row.geometry.empty()) {
            sqlite3_result_blob(context, row.geometry.data(), static_cast<int>(row.geometry.size()), SQLITE_STATIC);
        } else if (column == kGeometryColumn) {
            text(context, row.geometry);
        } else {
            sqlite3_result_null(context);
        }
    }

    // The insert into `table` of the rows, their geometry taken as
    // `geometry` makes it of the column; null when it cannot be had.
    static SqliteStatement prepareInsert(sqlite3* connection, const std::string& table,
                                         const std::string& geometry) {
        return HeldRowsTable<OrgRowsTable>::prepare(
            connection, "INSERT INTO " + table +
                            " (orgID, type, dose, centerX, centerY, radius1, radius2,angle1, angle2, extra, "
                            "geometry) SELECT orgID, type, dose, centerX, centerY, radius1, radius2, angle1, "
                            "angle2, extra, " +
                            geometry + " FROM " + kName + "(?1);");
    }
};

}  // namespace

// org_<t>'s rows written many to one INSERT of the single-row insert's
// values: SQLite numbers the rows of one statement as it numbers them one by
// one, in order, and updates the AUTOINCREMENT sequence row once per
// statement instead of once per row. The statement reads kTableRows rows
// from the batch's own table (OrgRowsTable) instead of binding their eleven
// values each, every bind a hold of the connection's lock; where that table
// cannot be had, kRows rows are bound to a VALUES list. The rows held when
// the pass ends go in at finish, which also runs on every way out of the
// pass, exceptions included, so that the rows taken before a failure stay
// written as when each was written at once. A statement that fails sends
// its rows through the single-row insert, in order, up to the one that
// fails. The thread's cancel flag is set aside while rows are written: the
// rows were taken before any cancel the pass saw, and an interrupted
// statement would lose them all.
class OrgRowBatch {
public:
    static constexpr int kRows = 64;
    static constexpr int kTableRows = 512;

    OrgRowBatch(sqlite3* connection, sqlite3_stmt* single, const std::string& table)
        : connection_(connection), table_(table), single_(single),
          fromRows_(OrgRowsTable::prepareInsert(connection, table, "geometry")), rows_(kRows) {
        if (fromRows_.ok() && !rows_.savepoint.prepare(connection_, "tv_org_batch")) fromRows_.finalize();
        if (!fromRows_.ok()) {
            many_ = prepareManyRows(connection, orgInsertHead(table), kOrgInsertRow, kOrgParameters, kRows);
        }
        rows_.resize(fromRows_.ok() ? kTableRows : kRows);
    }
    ~OrgRowBatch() { finish(); }
    OrgRowBatch(const OrgRowBatch&) = delete;
    OrgRowBatch& operator=(const OrgRowBatch&) = delete;

    // A row of orgID and type with the source row's dose to extra (values,
    // kOrgValues of them) and its geometry; false when a row could not be
    // written, the rows before it written.
    bool add(std::int64_t orgID, const std::string& type, const std::string* values, const std::uint8_t* geometry,
             std::size_t bytes, bool blob) {
        OrgRow& row = rows_.take(!blob);
        row.orgID = orgID;
        row.type.assign(type);
        for (int k = 0; k < kOrgValues; ++k) row.values[k].assign(values[k]);
        row.geometry.assign(reinterpret_cast<const char*>(geometry), bytes);
        row.blob = blob;
        if (!many_.ok() && !fromRows_.ok()) return finish();
        return !rows_.full() || finish();
    }

    // Writes the rows still held; true when there were none or all went in.
    bool finish() {
        if (rows_.held() == 0) return true;
        const ScopedThreadCancelFlag detached(nullptr);
        const bool texts = rows_.anyText();
        const bool whole = rows_.full();
        const std::size_t held = rows_.release();
        // Read from the table, the rows short of a whole statement cost no
        // more than a whole one's; bound, they go one by one.
        if (fromRows_.ok()) return writeFromRows(held, texts);
        if (whole) return writeMany();
        return writeSingly(held);
    }

private:
    bool writeFromRows(std::size_t count, bool texts) {
        if (texts && !fromRowsText_.ok() && !textPrepared_) {
            textPrepared_ = true;
            fromRowsText_ = OrgRowsTable::prepareInsert(
                connection_, table_,
                "CASE WHEN typeof(geometry)='blob' THEN geometry ELSE GeomFromText(geometry,3857) END");
        }
        SqliteStatement& statement = texts ? fromRowsText_ : fromRows_;
        if (!statement.ok()) return writeSingly(count);
        const OrgRowsTable::Rows rows{rows_.data(), count};
        if (statement.reset() != SQLITE_OK ||
            sqlite3_bind_pointer(statement.get(), 1, const_cast<OrgRowsTable::Rows*>(&rows), OrgRowsTable::kName,
                                 nullptr) != SQLITE_OK) {
            statement.reset();
            return writeSingly(count);
        }
        switch (rows_.savepoint.run(connection_, [&statement] {
            const bool done = statement.step() == SQLITE_DONE;
            statement.reset();
            // The pointer is gone with this call.
            statement.clearBindings();
            return done;
        })) {
        case BatchSavepoint::Outcome::Written: return true;
        case BatchSavepoint::Outcome::Lost: return false;
        case BatchSavepoint::Outcome::NotBegun: statement.clearBindings(); return writeSingly(count);
        case BatchSavepoint::Outcome::Failed: return writeSingly(count);
        }
        return false;
    }

    bool writeMany() {
        if (many_.reset() != SQLITE_OK || many_.clearBindings() != SQLITE_OK) return writeSingly(rows_.size());
        // Every bind takes and gives back the connection's lock; held for the
        // statement's hundreds of binds, they find it held.
        sqlite3_mutex* lock = sqlite3_db_mutex(connection_);
        sqlite3_mutex_enter(lock);
        bool bound = true;
        for (std::size_t k = 0; bound && k < rows_.size(); ++k) {
            const OrgRow& row = rows_[k];
            bound = bindOrgRow(many_.get(), static_cast<int>(k) * kOrgParameters, row.orgID, row.type,
                               row.values.data(), row.geometry, row.blob);
        }
        sqlite3_mutex_leave(lock);
        if (!bound) return writeSingly(rows_.size());
        const bool done = many_.step() == SQLITE_DONE;
        many_.reset();
        // A failed statement wrote none of its rows.
        return done || writeSingly(rows_.size());
    }

    bool writeSingly(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            const OrgRow& row = rows_[k];
            if (!insertOrgRowSingly(single_, row.orgID, row.type, row.values.data(), row.geometry, row.blob)) {
                return false;
            }
        }
        return true;
    }

    sqlite3* connection_;
    std::string table_;
    sqlite3_stmt* single_;
    SqliteStatement fromRows_;
    // Prepared when a row with a text geometry comes (most rows are blobs).
    SqliteStatement fromRowsText_;
    bool textPrepared_ = false;
    SqliteStatement many_;
    RowBatch<OrgRow> rows_;
};

int TvDBLib::insertOrgRow(std::int64_t orgID, const std::string& type, const std::vector<std::string>& row,
                          const std::uint8_t* geometry, std::size_t bytes, bool blob) {
    if (orgBatch != nullptr) {
        return orgBatch->add(orgID, type, row.data() + kDose, geometry, bytes, blob) ? TvErrSuccess : TvErrOrgTable;
    }
    const std::string value(reinterpret_cast<const char*>(geometry), bytes);
    return insertOrgRowSingly(orgInsertStatement, orgID, type, row.data() + kDose, value, blob) ? TvErrSuccess
                                                                                                : TvErrOrgTable;
}

ShapeBox TvDBLib::clipBox() const {
    // clipToBox draws the work area's whole half-open box, its far edges at
    // maxX and maxY (boxAreaPolygonWkt); as a closed box it is the same numbers.
    return workArea();
}

int TvDBLib::InterSectionWithMainField(const std::string& t, sqlite3* source) {
    if (isCancelled()) return TvErrCancelled;
    const std::string create = std::string("CREATE TABLE org_") + t + " (id INTEGER PRIMARY KEY AUTOINCREMENT," +
                               "orgID INTEGER," + "type TEXT," + "dose REAL," + "centerX INTEGER," +
                               "centerY INTEGER," + "radius1 INTEGER," + "radius2 INTEGER," + "angle1 REAL," +
                               "angle2 REAL," + "extra TEXT," + "geometry BLOB" + ");";
    if (sqlite3_exec(connection, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return TvErrOrgTable;

    StatementSlotGuard slot(orgInsertStatement);
    if (!slot.prepare(connection, orgInsertHead("org_" + t) + kOrgInsertRow + ";")) {
        return TvErrOrgTable;
    }
    const StepTransaction transaction(connection);
    // Declared after the transaction: the rows it holds are written before
    // the transaction ends, on every way out.
    OrgRowBatch batch(connection, orgInsertStatement, "org_" + t);
    const struct BatchSlot {
        OrgRowBatch*& slot;
        ~BatchSlot() { slot = nullptr; }
    } batchSlot{orgBatch = &batch};
    const auto finished = [&batch](int code) {
        return !batch.finish() && code == TvErrSuccess ? static_cast<int>(TvErrOrgTable) : code;
    };

    const double doseLimit =
        source != nullptr && hasColumn(source, "GDSShapeSources", "sourceShapeOrdinal") ? kGdsDoseLimit : kDoseLimit;
    sqlite3* reader = source != nullptr ? source : connection;
    WorkAreaSource rows(reader, tableName);

    // Only the rows whose boxes meet the work area can leave a piece in it;
    // the R*Tree names them unless some row of the table could end the pass
    // on its own, which only a walk of every row finds as before. What the
    // whole table answers is asked once per request when the request keeps
    // the source unchanged for all its tasks.
    const auto wholeTable = [&](RequestSourceFacts::WorkArea& answer) {
        bool mayFail = true;
        const int code = rows.anyRowMayFail(source != nullptr, doseLimit, mayFail);
        if (code != TvErrSuccess) return code;
        answer.mayFail = mayFail;
        answer.indexWhole = !mayFail && rows.indexWhole();
        if (answer.indexWhole && !rows.curveIds(answer.curveIds)) answer.indexWhole = false;
        // A question the cancel interrupted answered nothing.
        return isCancelled() ? static_cast<int>(TvErrCancelled) : static_cast<int>(TvErrSuccess);
    };
    // Shared by a request, the question is asked in parts, which the tasks
    // asking at once make side by side: the rows' checks with their curves in
    // rowid ranges, and the index's. The index's part a table that may fail
    // never needed is made too, and then ignored.
    const auto inParts = [&](RequestSourceFacts::WorkArea& answer) {
        using Make = std::function<int(RequestSourceFacts::WorkArea&)>;
        const auto answered = [](int code) {
            return isCancelled() ? static_cast<int>(TvErrCancelled) : code;
        };
        const std::string key = tableName + "|" + std::to_string(doseLimit);
        std::vector<std::string> keys;
        std::vector<Make> makes;
        constexpr int kRowParts = 4;
        std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> ranges;
        for (const auto& range : rows.rowidRanges(kRowParts)) ranges.emplace_back(range);
        if (ranges.empty()) ranges.emplace_back(std::nullopt);  // the whole table in one part
        for (const auto& range : ranges) {
            keys.push_back(key + "|rows " +
                           (range ? std::to_string(range->first) + " " + std::to_string(range->second) : "all"));
            makes.push_back([&rows, range, doseLimit, &answered](RequestSourceFacts::WorkArea& part) {
                bool mayFail = true;
                const int code = rows.mayFailOrCurves(doseLimit, range, mayFail, part.curveIds);
                part.mayFail = mayFail;
                return answered(code);
            });
        }
        keys.push_back(key + "|index");
        makes.push_back([&rows, &answered](RequestSourceFacts::WorkArea& part) {
            part.indexWhole = rows.indexWhole();
            return answered(TvErrSuccess);
        });
        std::vector<RequestSourceFacts::WorkArea> parts;
        const int code = requestSourceFacts->workAreaParts(keys, makes, parts);
        if (code != TvErrSuccess) return code;
        answer.mayFail = false;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) answer.mayFail = answer.mayFail || parts[i].mayFail;
        answer.indexWhole = !answer.mayFail && parts.back().indexWhole;
        if (answer.indexWhole) {
            // The ranges follow each other, so their curves come in id order.
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                answer.curveIds.insert(answer.curveIds.end(), parts[i].curveIds.begin(), parts[i].curveIds.end());
            }
        }
        return code;
    };
    // Where the index holds nothing outside the work area, it would name
    // every row it holds: the walk of every row, which the index only
    // shortens, is then taken without asking the questions.
    if (!rows.indexExtentWithin(clipBox())) {
        RequestSourceFacts::WorkArea facts;
        const int asked = source != nullptr && requestSourceFacts != nullptr ? inParts(facts) : wholeTable(facts);
        if (asked == TvErrCancelled) return asked;
        std::vector<std::int64_t> ids;
        const bool indexAnswers = asked == TvErrSuccess && !facts.mayFail && facts.indexWhole;
        if (indexAnswers && rows.idsMeeting(clipBox(), facts.curveIds, ids)) {
            return finished(copyRowsMeetingWorkArea(t, ids, rows, source, doseLimit));
        }
        countFallback(indexAnswers || asked != TvErrSuccess ? Fallback::WorkAreaIndexUnread
                                                            : Fallback::WorkAreaIndexNotWhole);
    }

    std::vector<std::vector<std::string>> countRows;
    const int counted = queryRows(reader, "SELECT COUNT(*) FROM " + tableName + ";", 1, countRows);
    if (counted != TvErrSuccess) return counted;
    std::int64_t signedCount = 0;
    if (countRows.size() != 1 || countRows.front().front().empty() ||
        countRows.front().front().find_first_not_of("0123456789") != std::string::npos ||
        !wholeInt64(countRows.front().front(), signedCount)) {
        return TvErrRefused;
    }
    const auto count = static_cast<std::uint64_t>(signedCount);

    std::uint64_t done = 0;
    std::int64_t afterId = 0;
    std::vector<WorkAreaRow> rowsPage;
    while (done < count) {
        if (isCancelled()) return TvErrCancelled;
        const int read = rows.page(afterId, done == 0, batchSize, rowsPage);
        if (read != TvErrSuccess) return read;
        if (rowsPage.empty()) return TvErrRefused;  // fewer rows than counted
        for (const WorkAreaRow& row : rowsPage) {
            if (isCancelled()) return TvErrCancelled;
            if (source != nullptr && !isAcceptedDose(row.texts[kDose], doseLimit)) return TvErrRefused;
        }
        std::int64_t pageLastId = 0;
        // Only ids that move forward keep the keyset walk from repeating rows.
        if (!wholeInt64(rowsPage.back().texts[kId], pageLastId) || (done != 0 && pageLastId <= afterId)) {
            return TvErrRefused;
        }
        afterId = pageLastId;

        const int copied = copySourceRows(t, rowsPage, rows);
        if (copied != TvErrSuccess) return copied;
        reportWorkAreaProgress(done, rowsPage.size(), count, count);
        done += rowsPage.size();
    }
    return finished(TvErrSuccess);
}

void TvDBLib::reportWorkAreaProgress(std::uint64_t done, std::uint64_t pageRows, std::uint64_t count,
                                     std::uint64_t tableRows) {
    const double percent =
        static_cast<double>(done) / static_cast<double>(count) * 100.0 / 17.0 + 5.882352941176471;
    if (progressCallback != nullptr) progressCallback->progress(1, percent);
    TV_LOG(LogLevel::INFO, "InterSectionWithMainField prgress:" << formatFixed(percent) << " offset:" << done + pageRows
                                                                << " count:" << tableRows);
}

namespace {

// The widest step between two ids read in one walk: stepping over the few
// rows between them costs less than seeking the next id from the root.
constexpr std::uint64_t kRunGap = 4;

}  // namespace

int TvDBLib::copyRowsMeetingWorkArea(const std::string& t, const std::vector<std::int64_t>& ids, WorkAreaSource& rows,
                                     sqlite3* source, double doseLimit) {
    const std::uint64_t count = ids.size();
    // The log names the table's rows, as a walk of every row does.
    std::vector<std::vector<std::string>> countRows;
    const int counted = queryRows(source != nullptr ? source : connection, "SELECT COUNT(*) FROM " + tableName + ";", 1,
                                  countRows);
    if (counted != TvErrSuccess) return counted;
    std::int64_t tableRows = 0;
    if (countRows.size() != 1 || !wholeInt64(countRows.front().front(), tableRows) || tableRows < 0) {
        return TvErrRefused;
    }
    std::vector<WorkAreaRow> rowsPage;
    for (std::uint64_t done = 0; done < count; done += rowsPage.size()) {
        if (isCancelled()) return TvErrCancelled;
        rows.recycle(rowsPage);
        const std::uint64_t end = std::min<std::uint64_t>(count, done + static_cast<std::uint64_t>(batchSize));
        // Ids close together (most of the table meets the work area) are read
        // in one walk of their id range; scattered ones one by one.
        const std::uint64_t wanted = end - done;
        const auto span = static_cast<std::uint64_t>(ids[end - 1]) - static_cast<std::uint64_t>(ids[done]);
        if (span < 2 * wanted) {
            const int read = rows.rowsAmong(ids.data() + done, wanted, rowsPage);
            if (read != TvErrSuccess) return read;
        } else {
            // Scattered as a whole, the ids still come in runs (the rows of
            // one line of the layout across the main field): each run is
            // one walk, a lone id a look-up.
            for (std::uint64_t k = done; k < end;) {
                std::uint64_t last = k;
                while (last + 1 < end &&
                       static_cast<std::uint64_t>(ids[last + 1]) - static_cast<std::uint64_t>(ids[last]) <= kRunGap) {
                    ++last;
                }
                const int read = last == k ? rows.row(ids[k], rowsPage)
                                           : rows.rowsAmong(ids.data() + k, last - k + 1, rowsPage);
                if (read != TvErrSuccess) return read;
                k = last + 1;
            }
        }
        // An id the index names but the table lacks: the index is not the table's.
        if (rowsPage.size() != end - done) return TvErrRefused;
        for (const WorkAreaRow& row : rowsPage) {
            if (isCancelled()) return TvErrCancelled;
            if (source != nullptr && !isAcceptedDose(row.texts[kDose], doseLimit)) return TvErrRefused;
        }
        const int copied = copySourceRows(t, rowsPage, rows);
        if (copied != TvErrSuccess) return copied;
        reportWorkAreaProgress(done, rowsPage.size(), count, static_cast<std::uint64_t>(tableRows));
    }
    return TvErrSuccess;
}

int TvDBLib::copySourceRows(const std::string& t, std::vector<WorkAreaRow>& rows, WorkAreaSource& reader) {
    if (isCancelled()) return TvErrCancelled;
    for (WorkAreaRow& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        int code = TvErrSuccess;
        if (readBlobs && copySourceRowDirectly(t, row, code)) {
            if (code != TvErrSuccess) return code;
            continue;
        }
        code = reader.text(row);
        if (code == TvErrSuccess) code = copySourceRowToOrg(t, row.texts);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

namespace {

// Both boxes closed.
bool within(const RingBox& inner, const ShapeBox& outer) {
    return inner.minX >= outer.minX && inner.maxX <= outer.maxX && inner.minY >= outer.minY && inner.maxY <= outer.maxY;
}

bool strictlyWithin(const RingBox& inner, const ShapeBox& outer) {
    return inner.minX > outer.minX && inner.maxX < outer.maxX && inner.minY > outer.minY && inner.maxY < outer.maxY;
}

// A simple closed ring as SpatiaLite's clip gives it back when it lies
// inside the clip box without touching its edges: clockwise, from the
// clockwise ring's second vertex (counted from the first vertex as stored),
// so that org_<t> holds the bytes the clip query stored.
// The ring has at least three distinct vertices.
void clippedRingOrder(const std::vector<ShapePoint>& ring, Path64& out) {
    const std::size_t n = ring.size() - 1;  // distinct vertices; the last repeats the first
    __int128 twiceArea = 0;
    for (std::size_t i = 0; i < n; ++i) {
        twiceArea += static_cast<__int128>(ring[i].x) * ring[i + 1].y - static_cast<__int128>(ring[i + 1].x) * ring[i].y;
    }
    // Clockwise, the stored ring is its first vertex followed by the others
    // backwards; from the second vertex of that on, the first comes last.
    out.clear();
    if (twiceArea > 0) {
        for (std::size_t k = n - 1; k >= 1; --k) out.push_back({ring[k].x, ring[k].y});
    } else {
        for (std::size_t k = 1; k < n; ++k) out.push_back({ring[k].x, ring[k].y});
    }
    out.push_back({ring[0].x, ring[0].y});
    out.push_back(out.front());
}

// A ring of whole coordinates (plainIntegers) as points, in storage the
// caller keeps.
const std::vector<ShapePoint>& ringPoints(const BlobPath& path, std::vector<ShapePoint>& points) {
    points.clear();
    for (const BlobCoordinate& p : path) points.push_back({static_cast<std::int64_t>(p.x), static_cast<std::int64_t>(p.y)});
    return points;
}

bool apart(const RingBox& a, const ShapeBox& b) {
    return a.maxX < b.minX || a.minX > b.maxX || a.maxY < b.minY || a.minY > b.maxY;
}

}  // namespace

bool TvDBLib::copySourceRowDirectly(const std::string& t, const WorkAreaRow& row, int& code) {
    code = TvErrSuccess;
    std::int64_t orgID = 0;
    if (orgInsertStatement == nullptr || row.texts.size() != kSourceColumns || !row.isBlob ||
        !wholeInt64(row.texts[kId], orgID)) {
        return false;
    }
    const std::string& type = row.texts[kType];
    // Most rows are plain polygons of one ring: read straight into the
    // thread's storage, their blob costs no allocation. The ring must be
    // stored closed, as the general reader would give it to the ring tests.
    thread_local Paths64 polygonRing;
    BlobGeometry geometry;
    const StoredRowRead read =
        readStoredRow(row.blob.data(), row.blob.size(), true, type == "Polygon", true, polygonRing, geometry);
    if (read == StoredRowRead::Text) return false;
    const bool plainPolygon = read == StoredRowRead::PlainPolygon;
    const ShapeBox clip = clipBox();
    // Every piece is decided before the first insert: a row is copied here
    // whole, or whole by the queries. The pieces' storage is the thread's,
    // kept from row to row.
    struct Piece {
        std::string type;
        std::vector<std::uint8_t> bytes;
    };
    thread_local std::vector<Piece> storage;
    std::size_t pieceCount = 0;
    const auto nextPiece = [&](const std::string& pieceType) -> std::vector<std::uint8_t>& {
        if (pieceCount == storage.size()) storage.emplace_back();
        Piece& piece = storage[pieceCount++];
        piece.type.assign(pieceType);
        return piece.bytes;
    };

    // A simple ring is valid as it is, so repair keeps it, and SpatiaLite's
    // clip gives the ring itself (clippedRingOrder) strictly inside the clip
    // box and nothing apart from it; the ring then lies in the work area's
    // box too, so the containment question keeps the type. A ring reaching
    // the clip box's edge is left to the queries.
    const auto takeRing = [&](const std::vector<ShapePoint>& ring, const std::string& pieceType) {
        if (!convexSimpleRing(ring) && !isSimpleRing(ring)) return false;
        const RingBox box = boxOf(ring);
        if (apart(box, clip)) return true;
        if (!strictlyWithin(box, clip)) return false;
        thread_local Path64 clipped;
        clippedRingOrder(ring, clipped);
        std::vector<std::uint8_t>& bytes = nextPiece(pieceType);
        writePolygonBlob(clipped, kCutSrid, bytes);
        return true;
    };
    thread_local std::vector<ShapePoint> points;
    static const BlobPart noPart;
    const BlobPart& part = plainPolygon ? noPart : geometry.parts.front();

    // Most rows are plain polygons: their type is asked first.
    if (type == "Polygon") {
        // A blob of one polygon ring holds its header, class, ring count,
        // point count and end marker besides 16 bytes a point.
        constexpr std::size_t kOneRingBytes = 39 + 4 + 4 + 4 + 1;
        if (!plainPolygon || polygonRing.size() != 1 ||
            polygonRing.front().size() != (row.blob.size() - kOneRingBytes) / 16) {
            return false;
        }
        points.clear();
        for (const Point64& p : polygonRing.front()) points.push_back({p.x, p.y});
        if (!takeRing(points, "Polygon")) return false;
    } else if (isCurveType(type)) {
        if (type == "Circle" && circleFits(cutParameters, row.texts, true)) {
            // A circle kept whole is its stored outline.
            if (geometry.kind != WktGeometryKind::Polygon || part.paths.size() != 1) return false;
            const std::string pieceType = circleFits(cutParameters, row.texts, false) ? "Circle" : "Polygon";
            if (!takeRing(ringPoints(part.paths.front(), points), pieceType)) return false;
        } else {
            std::vector<ShapePoint> outline;
            if (!curveContourPoints(type, row.texts[kCenterX], row.texts[kCenterY], row.texts[kRadius1],
                                    row.texts[kRadius2], row.texts[kAngle1], row.texts[kAngle2], outline) ||
                outline.empty()) {
                return false;
            }
            std::string pieceType = type;
            if (type == "Circle" && !circleFits(cutParameters, row.texts, false)) pieceType = "Polygon";
            if (!takeRing(outline, pieceType)) return false;
        }
    } else if (type == "PolygonLine" && geometry.kind == WktGeometryKind::LineString) {
        const Paths64 segments = pathSegments(integerPaths(part).front());
        if (segments.empty()) return false;
        for (const Path64& segment : segments) {
            const RingBox box = boxOf(segment);
            if (apart(box, clip)) continue;
            if (!within(box, clip)) return false;
            nextPiece(type) = lineStringBlob(segment, kCutSrid);
        }
    } else if (type == "Point" && geometry.kind == WktGeometryKind::Point) {
        const Path64 point = integerPaths(part).front();
        const RingBox box = boxOf(point);
        if (!apart(box, clip)) nextPiece(type) = pointBlob(point.front(), kCutSrid);
    } else {
        return false;
    }

    for (std::size_t k = 0; k < pieceCount; ++k) {
        if (isCancelled()) {
            code = TvErrCancelled;
            return true;
        }
        const Piece& piece = storage[k];
        code = insertOrgRow(orgID, piece.type, row.texts, piece.bytes.data(), piece.bytes.size(), true);
        if (code != TvErrSuccess) return true;
    }
    return true;
}

int TvDBLib::readSourcePage(std::int64_t afterId, std::vector<std::vector<std::string>>& rows, sqlite3* source,
                            bool first) {
    std::string sql =
        "SELECT id, type, dose,centerX, centerY, radius1, radius2, CASE WHEN angle1 IS NULL THEN NULL ELSE "
        "printf('%!.17g', angle1) END, CASE WHEN angle2 IS NULL THEN NULL ELSE printf('%!.17g', angle2) END, extra, "
        "ST_AsText(geometry) FROM " +
        tableName;
    if (!first) sql += " WHERE id > " + std::to_string(afterId);
    sql += " ORDER BY id LIMIT " + std::to_string(batchSize) + ";";
    return queryRows(source != nullptr ? source : connection, sql, kSourceColumns, rows);
}

int TvDBLib::insertOrgRows(const std::string& t, const std::vector<std::vector<std::string>>& rows) {
    if (isCancelled()) return TvErrCancelled;
    for (const std::vector<std::string>& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        const int code = copySourceRowToOrg(t, row);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

namespace {

// 0 for points, 1 for lines, 2 for areas; -1 for a collection and anything
// else, whose parts may be of any kind.
int kindDimension(WktGeometryKind kind) {
    switch (kind) {
    case WktGeometryKind::Point:
    case WktGeometryKind::MultiPoint: return 0;
    case WktGeometryKind::LineString:
    case WktGeometryKind::MultiLineString: return 1;
    case WktGeometryKind::Polygon:
    case WktGeometryKind::MultiPolygon: return 2;
    default: return -1;
    }
}

}  // namespace

int TvDBLib::copySourceRowToOrg(const std::string& t, const std::vector<std::string>& row) {
    if (isCancelled()) return TvErrCancelled;
    if (row.size() != kSourceColumns) return TvErrRefused;
    if (orgInsertStatement == nullptr) return TvErrPrepare;
    const std::string& type = row[kType];
    const std::string& geometry = row[kGeometry];

    std::string outline;
    if (type != "Circle" || !circleFits(cutParameters, row, true)) {
        outline = curveContourWkt(type, row[kCenterX], row[kCenterY], row[kRadius1], row[kRadius2], row[kAngle1],
                                  row[kAngle2]);
    }

    std::vector<std::string> texts;
    if (!outline.empty()) {
        texts.push_back(outline);
    } else if (type == "PolygonLine" && wktGeometryType(geometry) == WktGeometryKind::LineString) {
        for (const std::vector<ShapePoint>& segment : pathSegments(parseWktCoordinates(geometry))) {
            texts.push_back(lineStringWkt(segment));
        }
    } else if (type == "Polygon") {
        const int repaired = normalizeAreaGeometry(geometry, texts);
        if (repaired != TvErrSuccess) return repaired;
    } else {
        texts.push_back(geometry);
    }
    if (texts.empty()) return TvErrUnhandledGeometry;

    std::int64_t orgID = 0;
    if (!wholeInt64(row[kId], orgID)) return TvErrOrgTable;
    const ShapeBox area = workArea();
    for (const std::string& text : texts) {
        if (isCancelled()) return TvErrCancelled;
        std::string pieceType = type;
        if (type == "Circle" && !circleFits(cutParameters, row, false)) pieceType = "Polygon";
        if (isCancelled()) return TvErrCancelled;
        if (pieceType != "Point" && pieceType != "PolygonLine") {
            bool contained = false;
            const int checked = CheckContains(area, text, contained);
            if (checked != TvErrSuccess) return checked;
            if (!contained) pieceType = "Polygon";
        }
        std::vector<std::string> clipped;
        const int clip = clipToBox(text, area, clipped);
        if (clip != TvErrSuccess) return clip;
        const int dimension = kindDimension(wktGeometryType(text));
        for (std::string& piece : clipped) {
            if (isCancelled()) return TvErrCancelled;
            const int kept = keepOwnDimension(dimension, piece);
            if (kept != TvErrSuccess) return kept;
            if (piece.empty()) continue;
            const int inserted = insertOrgRow(orgID, pieceType, row,
                                              reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), false);
            if (inserted != TvErrSuccess) return inserted;
        }
    }
    return TvErrSuccess;
}

int TvDBLib::keepOwnDimension(int dimension, std::string& piece) {
    // The work area is clipped as a closed box, so a shape that merely
    // touches one of its edges (or crosses it where it also touches it
    // elsewhere) comes back with a point or line where it touches: no part
    // of the shape, which only has the area (length) it has. Such a remnant
    // of an area would be written as a stray point or a line of no width.
    if (dimension < 0) return TvErrSuccess;
    const WktGeometryKind kind = wktGeometryType(piece);
    const int own = kindDimension(kind);
    if (own == dimension) return TvErrSuccess;
    if (own >= 0 || kind != WktGeometryKind::GeometryCollection) {
        piece.clear();
        return TvErrSuccess;
    }
    // A collection: its parts of the shape's own kind, NULL when none.
    std::vector<std::string> answers;
    const int code = queryColumn(connection,
                                 "select ST_AsText(CollectionExtract(GeomFromText(?, 3857), " +
                                     std::to_string(dimension + 1) + "));",
                                 {piece}, answers);
    piece = answers.empty() ? std::string() : answers.front();
    return code;
}

int TvDBLib::clipToBox(const std::string& text, const ShapeBox& box, std::vector<std::string>& list) {
    if (isCancelled()) return TvErrCancelled;
    std::vector<std::string> answers;
    const int code = queryColumn(connection,
                                 "select ST_AsText( ST_intersection(" + boxAreaGeomSql(box) +
                                     ",     ST_Union(ST_MakeValid(GeomFromText(?, 3857) ) ) ) );",
                                 {text}, answers);
    for (const std::string& answer : answers) {
        if (isCancelled()) return TvErrCancelled;
        Paths64 segments;
        const WktGeometryKind kind = wktGeometryType(answer);
        if (kind == WktGeometryKind::LineString) {
            for (const std::vector<ShapePoint>& segment : pathSegments(parseWktCoordinates(answer))) {
                segments.push_back({{segment[0].x, segment[0].y}, {segment[1].x, segment[1].y}});
            }
        } else if (kind == WktGeometryKind::MultiLineString) {
            segments = lineSegmentsFromWkt(answer);
        } else {
            list = answers;
            return code;
        }
        for (const Path64& segment : segments) {
            if (isCancelled()) return TvErrCancelled;
            list.push_back(lineStringWkt(segment));
        }
    }
    return code;
}
