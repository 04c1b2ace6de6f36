// Step 1 of a cut: the source table copied into org_<t>, each shape brought
// into the form the later passes expect and clipped to the work area.
//
// The row's texts come from outside (EBW and CIF imports, user edits), so
// none of them becomes part of the SQL: the insert is prepared once per pass
// and every value is bound. Texts are bound as texts, so the column affinity
// stores them exactly as a pasted literal would have been stored.
#include <sqlite3.h>

#include <cmath>
#include <stdexcept>

#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/GeometryText.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBText.h"
#include "db/TvDBUtils.h"
#include "shapes/TvCurves.h"
#include "utils/Logger.h"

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

std::string curveContourWkt(const std::string& type, const std::string& centerX, const std::string& centerY,
                            const std::string& radius1, const std::string& radius2, const std::string& angle1,
                            const std::string& angle2) {
    const ShapePoint centre{leadingInteger(centerX), leadingInteger(centerY)};
    const auto r1 = static_cast<double>(leadingInteger(radius1));
    const auto r2 = static_cast<double>(leadingInteger(radius2));
    const double a1 = leadingDouble(angle1);
    const double a2 = leadingDouble(angle2);
    std::vector<ShapePoint> points;
    if (type == "Circle") {
        TvCircle(centre, r1, 0.0).contour(points);
    } else if (type == "Ellipse") {
        TvEllipse(centre, r1, r2, a1, 0.0).contour(points);
    } else if (type == "Ring") {
        return ringWkt(centre, r1, r2);
    } else if (type == "RingArc") {
        TvRingArc(centre, r1, r2, a1, a2, 0.0).contour(points);
    } else if (type == "Sector") {
        TvSector(centre, r1, a1, a2, 0.0).contour(points);
    } else {
        return {};
    }
    return polygonWktFromPoints(points);
}

int TvDBLib::InterSectionWithMainField(const std::string& t, sqlite3* source) {
    if (isCancelled()) return TvErrCancelled;
    const std::string create = std::string("CREATE TABLE org_") + t + " (id INTEGER PRIMARY KEY AUTOINCREMENT," +
                               "orgID INTEGER," + "type TEXT," + "dose REAL," + "centerX INTEGER," +
                               "centerY INTEGER," + "radius1 INTEGER," + "radius2 INTEGER," + "angle1 REAL," +
                               "angle2 REAL," + "extra TEXT," + "geometry BLOB" + ");";
    if (sqlite3_exec(connection, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return TvErrOrgTable;

    StatementSlotGuard slot(orgInsertStatement);
    if (!slot.prepare(connection, "INSERT INTO org_" + t +
                                      " (orgID, type, dose, centerX, centerY, radius1, radius2,angle1, angle2, extra, "
                                      "geometry) VALUES (?,?,?,?,?,?,?,?,?,?,GeomFromText(?,3857));")) {
        return TvErrOrgTable;
    }

    const double doseLimit =
        source != nullptr && hasColumn(source, "GDSShapeSources", "sourceShapeOrdinal") ? kGdsDoseLimit : kDoseLimit;
    sqlite3* reader = source != nullptr ? source : connection;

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
    std::int64_t lastId = 0;
    while (done < count) {
        if (isCancelled()) return TvErrCancelled;
        std::vector<std::vector<std::string>> rows;
        const int read = readSourcePage(lastId, rows, source, done == 0);
        if (read != TvErrSuccess) return read;
        if (rows.empty()) return TvErrRefused;  // fewer rows than counted
        for (const std::vector<std::string>& row : rows) {
            if (isCancelled()) return TvErrCancelled;
            if (row.size() != kSourceColumns) return TvErrRefused;
            if (source != nullptr && !isAcceptedDose(row[kDose], doseLimit)) return TvErrRefused;
        }
        std::int64_t pageLastId = 0;
        // Only ids that move forward keep the keyset walk from repeating rows.
        if (!wholeInt64(rows.back()[kId], pageLastId) || (done != 0 && pageLastId <= lastId)) return TvErrRefused;
        lastId = pageLastId;

        const int copied = insertOrgRows(t, rows);
        if (copied != TvErrSuccess) return copied;

        const double percent = static_cast<double>(done) / static_cast<double>(count) * 100.0 / 17.0 +
                               5.882352941176471;
        if (progressCallback != nullptr) progressCallback->progress(1, percent);
        done += rows.size();
        TV_LOG(LogLevel::INFO, "InterSectionWithMainField prgress:" << formatFixed(percent) << " offset:" << done
                                                                    << " count:" << count);
    }
    return TvErrSuccess;
}

int TvDBLib::readSourcePage(std::int64_t lastId, std::vector<std::vector<std::string>>& rows, sqlite3* source,
                            bool first) {
    std::string sql =
        "SELECT id, type, dose,centerX, centerY, radius1, radius2, CASE WHEN angle1 IS NULL THEN NULL ELSE "
        "printf('%!.17g', angle1) END, CASE WHEN angle2 IS NULL THEN NULL ELSE printf('%!.17g', angle2) END, extra, "
        "ST_AsText(geometry) FROM " +
        tableName;
    if (!first) sql += " WHERE id > " + std::to_string(lastId);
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
        for (const std::string& piece : clipped) {
            if (isCancelled()) return TvErrCancelled;
            sqlite3_stmt* statement = orgInsertStatement;
            bool bound = sqlite3_reset(statement) == SQLITE_OK && sqlite3_clear_bindings(statement) == SQLITE_OK &&
                         sqlite3_bind_int64(statement, 1, orgID) == SQLITE_OK &&
                         bindTextOrNull(statement, 2, pieceType) == SQLITE_OK;
            for (int column = kDose; bound && column <= kExtra; ++column) {
                bound = bindTextOrNull(statement, column + 1, row[column]) == SQLITE_OK;
            }
            bound = bound && bindTextOrNull(statement, 11, piece) == SQLITE_OK;
            if (!bound || sqlite3_step(statement) != SQLITE_DONE) {
                sqlite3_reset(statement);
                return TvErrOrgTable;
            }
            sqlite3_reset(statement);
        }
    }
    return TvErrSuccess;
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
