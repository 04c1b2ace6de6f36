#include "cutting/CutComparison.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cutting/CutComparisonAreas.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "geoformat/SpatialiteBlob.h"
#include "platform/clipper/Clipper64.h"
#include "utils/FallbackCounts.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

using namespace cutcompare;

constexpr int kProgressSteps = 1000;

[[noreturn]] void throwSqliteError(sqlite3* connection) { throw std::runtime_error(sqlite3_errmsg(connection)); }

int progressHandler(void* data) noexcept {
    return cancelRequested(*static_cast<const CutComparisonCancel*>(data)) ? 1 : 0;
}

void execOrThrow(sqlite3* connection, const std::string& sql) {
    auto statement = prepareStatementOrThrow(connection, sql);
    if (statement->step() != SQLITE_DONE) throwSqliteError(connection);
}

// The attached file's name: a local file URL whose path is fully
// percent-encoded, so "#", "?", "%" and spaces stay part of the path and
// nothing in the name can add URI parameters.
std::string readOnlyFileUri(const std::string& path) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    url.setQuery(QStringLiteral("mode=ro"));
    const QByteArray encoded = url.toEncoded(QUrl::FullyEncoded);
    return std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

bool hasGdsShapeSources(sqlite3* connection) {
    auto statement = prepareStatementOrThrow(
        connection, "SELECT count(*) FROM main.sqlite_master WHERE type='table' AND name='GDSShapeSources';");
    if (statement->step() != SQLITE_ROW) throwSqliteError(connection);
    return statement->int64(0) != 0;
}

// The bounds name the last pm inside on each side; the area they cover
// reaches that pm's far edge, where the next main field begins. A stored
// bound at the int64 limit (no cut makes one) keeps its value rather than
// overflowing.
std::int64_t farEdge(std::int64_t last) { return last == std::numeric_limits<std::int64_t>::max() ? last : last + 1; }

std::string boundsMbr(const CutComparisonBounds& b) {
    std::string mbr = "BuildMbr(";
    for (const std::int64_t value : {b.minX, b.minY, farEdge(b.maxX), farEdge(b.maxY)}) {
        appendSqlRealCoordinate(mbr, value);
        mbr += ',';
    }
    return mbr + "3857)";
}

// The bounds' far edges as one geometry: source lines and points lying on
// them belong to the next field, or on the range's own far edges to none.
std::string farEdgesGeometry(const CutComparisonBounds& b) {
    std::string x0, y0, x1, y1;
    appendSqlRealCoordinate(x0, b.minX);
    appendSqlRealCoordinate(y0, b.minY);
    appendSqlRealCoordinate(x1, farEdge(b.maxX));
    appendSqlRealCoordinate(y1, farEdge(b.maxY));
    return "GeomFromText('MULTILINESTRING((" + x0 + " " + y1 + "," + x1 + " " + y1 + "),(" + x1 + " " + y0 + "," +
           x1 + " " + y1 + "))',3857)";
}

std::string sourceExpression(const std::string& source, const CutComparisonContext& context) {
    if (!context.bounds) return source;
    const CutComparisonBounds& b = *context.bounds;
    if (b.maxX < b.minX || b.maxY < b.minY) throw std::runtime_error("Invalid comparison bounds");
    const std::string mbr = boundsMbr(b);
    const std::string far = farEdgesGeometry(b);
    // Only a row that meets the far edges is taken apart there, so every
    // other row keeps the form the closed clip gives it.
    return "(SELECT dose,geometry FROM (SELECT dose,CASE WHEN dimension<2 AND ST_Intersects(closed," + far +
           ")=1 THEN ST_Difference(closed," + far +
           ") ELSE closed END geometry FROM (SELECT dose,ST_Dimension(geometry) dimension,ST_Intersection(geometry," +
           mbr + ") closed FROM " + source + " WHERE ST_Intersects(geometry," + mbr +
           ")=1) WHERE closed IS NOT NULL AND ST_IsEmpty(closed)=0 AND ST_Dimension(closed)=dimension) WHERE "
           "geometry IS NOT NULL AND ST_IsEmpty(geometry)=0)";
}

void bindDoseTwice(SqliteStatement& statement, sqlite3* connection, double dose) {
    if (!statement.bind(1, dose) || !statement.bind(2, dose)) throwSqliteError(connection);
}

// Missing and added measure of one dimension (1 lines, 2 areas) at one dose.
// Where ST_Covers finds the one side not covered but the difference is empty
// (a crossing rounded off the other side's edge), SpatiaLite gives NULL for
// it: that is nothing, not a failure.
void measureDimension(sqlite3* connection, const std::string& source, const std::string& result, int dimension,
                      double dose, double& missing, double& added) {
    const std::string f = dimension == 1 ? "ST_Length" : "ST_Area";
    const std::string d = std::to_string(dimension);
    auto statement = prepareStatementOrThrow(
        connection,
        "WITH s AS (SELECT COUNT(*) n,ST_Union(geometry) g FROM " + source + " WHERE dose=? AND ST_Dimension(geometry)=" +
            d + "), r AS (SELECT COUNT(*) n,ST_Union(geometry) g FROM " + result +
            " WHERE dose=? AND ST_Dimension(geometry)=" + d + ") SELECT CASE WHEN s.g IS NULL THEN 0 WHEN r.g IS NULL THEN " +
            f + "(s.g) WHEN ST_Covers(r.g,s.g)=1 THEN 0 ELSE COALESCE(" + f +
            "(ST_Difference(s.g,r.g)),0) END, CASE WHEN r.g IS NULL THEN 0 WHEN s.g IS NULL THEN " + f +
            "(r.g) WHEN ST_Covers(s.g,r.g)=1 THEN 0 ELSE COALESCE(" + f +
            "(ST_Difference(r.g,s.g)),0) END, (s.n=0 OR COALESCE(ST_IsValid(s.g),0)=1),(r.n=0 OR "
            "COALESCE(ST_IsValid(r.g),0)=1) FROM s,r;");
    bindDoseTwice(*statement, connection, dose);
    if (statement->step() != SQLITE_ROW) throwSqliteError(connection);
    if (statement->isNull(0) || statement->isNull(1) || statement->isNull(2) || statement->isNull(3) ||
        statement->int64(2) != 1 || statement->int64(3) != 1) {
        throw std::runtime_error("Geometry comparison operation failed");
    }
    missing = statement->real(0);
    added = statement->real(1);
}

void countPoints(sqlite3* connection, const std::string& source, const std::string& result, double dose,
                 CutComparisonDoseRow& row) {
    auto statement = prepareStatementOrThrow(
        connection, "WITH p AS (SELECT AsBinary(geometry) g,1 delta FROM " + source +
                        " WHERE dose=? AND ST_Dimension(geometry)=0 UNION ALL SELECT AsBinary(geometry),-1 FROM " +
                        result +
                        " WHERE dose=? AND ST_Dimension(geometry)=0), n AS (SELECT SUM(delta) d FROM p GROUP BY g) "
                        "SELECT COALESCE(SUM(MAX(d,0)),0),COALESCE(SUM(MAX(-d,0)),0) FROM n;");
    bindDoseTwice(*statement, connection, dose);
    if (statement->step() != SQLITE_ROW) throwSqliteError(connection);
    row.missingPoints = statement->int64(0);
    row.addedPoints = statement->int64(1);
}


// Geometry of the rows, read once as SpatiaLite blobs and measured in exact
// integer geometry. SpatiaLite's own relate operations on merged whole layers
// grow with the square of the layer; here rows only meet the rows whose
// bounding boxes can touch theirs.

// The share of the progress the reading takes: reading a row of a slanted
// layer takes about a third as long as measuring it.
constexpr int kReadPercent = 30;

// One row's geometry as the blob holds it, XY only.
struct DecodedGeometry {
    std::uint32_t type = 0;  // 1 point .. 6 multipolygon
    bool hasZorM = false;
    std::vector<std::vector<Ring>> polygons;  // first ring the shell
    std::vector<Ring> lines;
    std::vector<Vertex> points;
    std::string pointKey;  // type and the coordinates' bits, as AsBinary would tell them apart

    int dimension() const { return type == 1 || type == 4 ? 0 : (type == 2 || type == 5 ? 1 : 2); }
};

void setPointKey(DecodedGeometry& geometry) {
    std::string& key = geometry.pointKey;
    key.assign(reinterpret_cast<const char*>(&geometry.type), sizeof geometry.type);
    if (geometry.type >= 4) {
        const auto members = static_cast<std::uint32_t>(geometry.points.size());
        key.append(reinterpret_cast<const char*>(&members), sizeof members);
    }
    for (const Vertex& v : geometry.points) {
        key.append(reinterpret_cast<const char*>(&v.x), 8);
        key.append(reinterpret_cast<const char*>(&v.y), 8);
    }
}

// A row's blob as the one blob reader takes it apart, in any byte order and
// with Z or M values, which SpatiaLite's functions accept from tables anyone
// may have written.
bool decodeBlob(const unsigned char* data, std::size_t size, DecodedGeometry& out) {
    BlobGeometry geometry;
    if (!decodeSpatialiteBlob(data, size, geometry, BlobForms{.bigEndian = true, .zm = true}) ||
        geometry.kind == WktGeometryKind::GeometryCollection) {
        return false;
    }
    out.type = static_cast<std::uint32_t>(geometry.kind) + 1;
    out.hasZorM = geometry.hasZorM;
    for (BlobPart& part : geometry.parts) {
        if (part.kind == WktGeometryKind::Point) {
            out.points.push_back(part.paths[0][0]);
        } else if (part.kind == WktGeometryKind::LineString) {
            out.lines.push_back(std::move(part.paths[0]));
        } else {
            out.polygons.push_back(std::move(part.paths));
        }
    }
    if (out.dimension() == 0) setPointKey(out);
    return true;
}


Int128 cross(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by) {
    return Int128(ax) * by - Int128(ay) * bx;
}

// True only when SpatiaLite would certainly call the row valid, non-empty
// and of dimension 2: one closed, strictly convex ring of whole coordinates.
// False means "ask SpatiaLite".
bool provenValidArea(const DecodedGeometry& geometry) {
    if (geometry.hasZorM || geometry.polygons.size() != 1 || geometry.polygons[0].size() != 1) return false;
    const Ring& ring = geometry.polygons[0][0];
    const std::size_t n = ring.size();
    if (n < 4 || ring.front().x != ring.back().x || ring.front().y != ring.back().y) return false;
    if (!exactRings(geometry.polygons[0])) return false;
    const std::size_t corners = n - 1;
    int turn = 0;
    int xFlips = 0, yFlips = 0, lastDx = 0, lastDy = 0, firstDx = 0, firstDy = 0;
    for (std::size_t i = 0; i < corners; ++i) {
        const Vertex& a = ring[i];
        const Vertex& b = ring[(i + 1) % corners];
        const Vertex& c = ring[(i + 2) % corners];
        const auto dx1 = static_cast<std::int64_t>(b.x - a.x), dy1 = static_cast<std::int64_t>(b.y - a.y);
        const auto dx2 = static_cast<std::int64_t>(c.x - b.x), dy2 = static_cast<std::int64_t>(c.y - b.y);
        const Int128 z = cross(dx1, dy1, dx2, dy2);
        if (z == 0) return false;
        const int sign = z > 0 ? 1 : -1;
        if (turn != 0 && sign != turn) return false;
        turn = sign;
        const int sx = dx1 > 0 ? 1 : (dx1 < 0 ? -1 : 0), sy = dy1 > 0 ? 1 : (dy1 < 0 ? -1 : 0);
        if (sx != 0) {
            if (lastDx != 0 && sx != lastDx) ++xFlips;
            if (firstDx == 0) firstDx = sx;
            lastDx = sx;
        }
        if (sy != 0) {
            if (lastDy != 0 && sy != lastDy) ++yFlips;
            if (firstDy == 0) firstDy = sy;
            lastDy = sy;
        }
    }
    if (lastDx != 0 && firstDx != lastDx) ++xFlips;
    if (lastDy != 0 && firstDy != lastDy) ++yFlips;
    return xFlips <= 2 && yFlips <= 2;
}



struct Segment {
    std::int64_t ux = 0, uy = 0;  // reduced direction, ux > 0 or ux == 0 < uy
    Int128 offset = 0;            // which parallel line
    Int128 from = 0, to = 0;      // positions along it, from < to
    bool source = false;
};

// The work area's far edges, x = x and y = y: the next field owns what lies
// on them, or nobody on the range's own far edges, so a source line or
// point there is not this field's.
struct FarEdges {
    std::int64_t x, y;
    bool hold(const Vertex& v) const { return v.x == static_cast<double>(x) || v.y == static_cast<double>(y); }
};

void appendSegments(const DecodedGeometry& geometry, bool source, std::vector<Segment>& out,
                    const std::optional<FarEdges>& far) {
    for (const Ring& line : geometry.lines) {
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            auto ax = static_cast<std::int64_t>(line[i].x), ay = static_cast<std::int64_t>(line[i].y);
            auto bx = static_cast<std::int64_t>(line[i + 1].x), by = static_cast<std::int64_t>(line[i + 1].y);
            std::int64_t dx = bx - ax, dy = by - ay;
            if (dx == 0 && dy == 0) continue;
            if (far && ((dx == 0 && ax == far->x) || (dy == 0 && ay == far->y))) continue;
            const std::int64_t g = std::gcd(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
            dx /= g;
            dy /= g;
            if (dx < 0 || (dx == 0 && dy < 0)) {
                dx = -dx;
                dy = -dy;
            }
            Segment s;
            s.ux = dx;
            s.uy = dy;
            s.offset = Int128(dy) * ax - Int128(dx) * ay;
            const Int128 ta = Int128(dx) * ax + Int128(dy) * ay, tb = Int128(dx) * bx + Int128(dy) * by;
            s.from = std::min(ta, tb);
            s.to = std::max(ta, tb);
            s.source = source;
            out.push_back(s);
        }
    }
}

// The length of source lines no result line covers, and the reverse: only
// collinear overlaps cover length, so each supporting line is a 1-D union.
// Every run starts and ends at a vertex, a whole multiple of the reduced
// direction away, and is measured as SpatiaLite measures a segment.
void measureLines(std::vector<Segment>& segments, double& missing, double& added, const CutComparisonCancel& cancel) {
    std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
        if (a.ux != b.ux) return a.ux < b.ux;
        if (a.uy != b.uy) return a.uy < b.uy;
        if (a.offset != b.offset) return a.offset < b.offset;
        return a.from < b.from;
    });
    missing = added = 0;
    std::vector<std::pair<Int128, int>> events;  // position, +-1 source / +-2 result
    for (std::size_t begin = 0; begin < segments.size();) {
        if (cancelRequested(cancel)) throwInterrupted();
        std::size_t end = begin;
        events.clear();
        while (end < segments.size() && segments[end].ux == segments[begin].ux &&
               segments[end].uy == segments[begin].uy && segments[end].offset == segments[begin].offset) {
            const int kind = segments[end].source ? 1 : 2;
            events.emplace_back(segments[end].from, kind);
            events.emplace_back(segments[end].to, -kind);
            ++end;
        }
        std::sort(events.begin(), events.end());
        const std::int64_t ux = segments[begin].ux, uy = segments[begin].uy;
        const Int128 unitSquared = Int128(ux) * ux + Int128(uy) * uy;
        const auto length = [&](Int128 span) {
            const Int128 steps = span / unitSquared;
            const auto dx = static_cast<double>(steps * ux), dy = static_cast<double>(steps * uy);
            return std::sqrt(dx * dx + dy * dy);
        };
        Int128 sourceRun = 0, resultRun = 0;
        std::int64_t sourceDepth = 0, resultDepth = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (i > 0 && events[i].first != events[i - 1].first) {
                const Int128 span = events[i].first - events[i - 1].first;
                const bool onlySource = sourceDepth > 0 && resultDepth == 0;
                const bool onlyResult = resultDepth > 0 && sourceDepth == 0;
                if (onlySource) sourceRun += span;
                if (!onlySource && sourceRun != 0) missing += length(std::exchange(sourceRun, 0));
                if (onlyResult) resultRun += span;
                if (!onlyResult && resultRun != 0) added += length(std::exchange(resultRun, 0));
            }
            const int kind = events[i].second;
            if (kind == 1 || kind == -1) {
                sourceDepth += kind;
            } else {
                resultDepth += kind / 2;
            }
        }
        if (sourceRun != 0) missing += length(sourceRun);
        if (resultRun != 0) added += length(resultRun);
        begin = end;
    }
}


// The work area as the clip sees it: the bounds' far edges included.
struct ClipBox {
    std::int64_t minX, minY, maxX, maxY;
    std::string mbr;
};

struct DoseGroup : DoseAreas {
    std::vector<Segment> lines;
    std::map<std::string, std::int64_t> points;  // +1 per source row, -1 per result row
    // A measure with rows the exact path does not take (coordinates out of
    // its range, lines with a fraction, points with Z or M) is left to
    // SpatiaLite.
    bool areasInSql = false;
    bool linesInSql = false;
    bool pointsInSql = false;
};


class RowCollector {
public:
    RowCollector(sqlite3* connection, double maxDose, std::optional<ClipBox> box, const CutComparisonCancel& cancel,
                 const CutComparisonProgress& progress)
        : connection_(connection), maxDose_(maxDose), box_(std::move(box)), cancel_(cancel), progress_(progress) {
        validity_ = prepareStatementOrThrow(
            connection_, "SELECT COALESCE(ST_IsValid(?1),0)!=1 OR COALESCE(ST_IsEmpty(?1),1)!=0 OR "
                         "COALESCE(ST_Dimension(?1),-1) NOT IN (0,1,2);");
        if (box_) {
            clip_ = prepareStatementOrThrow(
                connection_, "SELECT clipped FROM (SELECT ST_Dimension(?1) dimension,ST_Intersection(?1," + box_->mbr +
                                 ") clipped WHERE ST_Intersects(?1," + box_->mbr +
                                 ")=1) WHERE clipped IS NOT NULL AND ST_IsEmpty(clipped)=0 AND "
                                 "ST_Dimension(clipped)=dimension;");
        }
    }

    // A comparison that ends early, cancelled above all, may leave every row
    // of a large layer to free, for longer than a cancel may take: that is
    // done on a thread of its own.
    ~RowCollector() {
        const bool rowsLeft = std::any_of(groups_.begin(), groups_.end(), [](const auto& entry) {
            return !entry.second.areas.empty() || !entry.second.pendingAreas.empty();
        });
        if (!rowsLeft) return;
        try {
            std::thread([left = std::move(groups_)]() mutable { left.clear(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the rows are freed here.
        }
    }
    RowCollector(const RowCollector&) = delete;
    RowCollector& operator=(const RowCollector&) = delete;

    void setTotalRows(std::int64_t total) { totalRows_ = std::max<std::int64_t>(total, 1); }
    // Rows hashed for the fingerprint and rows read count alike toward the
    // reading's share of the progress.
    void rowRead() {
        if ((++readRows_ & 255) == 0) {
            report(static_cast<int>(std::min<std::int64_t>(kReadPercent * readRows_ / totalRows_, kReadPercent)));
        }
    }

    // Every row is checked as the whole-table validity rule says; the first
    // row that fails it ends the comparison.
    void read(const std::string& table, bool source) {
        auto rows = prepareStatementOrThrow(connection_, "SELECT dose,geometry FROM " + table + ";");
        sqlite3_stmt* statement = rows->get();
        int code = SQLITE_ROW;
        while ((code = rows->step()) == SQLITE_ROW) {
            if (cancelRequested(cancel_)) throwInterrupted();
            rowRead();
            if (!validDose(statement)) throw std::runtime_error("Cannot compare invalid geometry/dose");
            decoded_ = DecodedGeometry{};
            const bool decoded = decodeColumn(statement, 1, decoded_);
            sqlite3_value* geometry = sqlite3_column_value(statement, 1);
            if (!(decoded && provenValidArea(decoded_)) && !validInSql(geometry)) {
                throw std::runtime_error("Cannot compare invalid geometry/dose");
            }
            if (!decoded) {
                countFallback(Fallback::ComparisonRowNotDecoded);
                sqlOnly_ = true;
            }
            if (sqlOnly_) continue;
            const double dose = sqlite3_column_double(statement, 0);
            if (source && box_) {
                collectClipped(dose, geometry);
            } else {
                add(groups_[dose], decoded_, source);
            }
        }
        if (code != SQLITE_DONE) throwSqliteError(connection_);
    }

    bool sqlOnly() const { return sqlOnly_; }
    std::map<double, DoseGroup>& groups() { return groups_; }
    void report(int percent) {
        if (progress_ && percent > lastPercent_) {
            lastPercent_ = percent;
            progress_(percent);
        }
    }

private:
    bool validDose(sqlite3_stmt* statement) const {
        switch (sqlite3_column_type(statement, 0)) {
            case SQLITE_INTEGER: {
                const std::int64_t value = sqlite3_column_int64(statement, 0);
                return value >= 0 && static_cast<double>(value) <= maxDose_;
            }
            case SQLITE_FLOAT: {
                const double value = sqlite3_column_double(statement, 0);
                return value >= 0 && value <= maxDose_;
            }
            default:
                return false;
        }
    }

    static bool decodeColumn(sqlite3_stmt* statement, int column, DecodedGeometry& out) {
        if (sqlite3_column_type(statement, column) != SQLITE_BLOB) return false;
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
        const int size = sqlite3_column_bytes(statement, column);
        return bytes != nullptr && decodeBlob(bytes, static_cast<std::size_t>(size), out);
    }

    bool validInSql(sqlite3_value* geometry) {
        countFallback(Fallback::ComparisonValidatedInSql);
        sqlite3_reset(validity_->get());
        if (sqlite3_bind_value(validity_->get(), 1, geometry) != SQLITE_OK) throwSqliteError(connection_);
        if (validity_->step() != SQLITE_ROW) throwSqliteError(connection_);
        const bool invalid = validity_->int64(0) != 0;
        sqlite3_reset(validity_->get());
        return !invalid;
    }

    // Where the row lies against the work area: 1 wholly inside, -1 nothing
    // of its own dimension inside, 0 to be clipped.
    int place(const DecodedGeometry& geometry) const {
        double minX = std::numeric_limits<double>::infinity(), minY = minX, maxX = -minX, maxY = -minX;
        const auto widen = [&](const Vertex& v) {
            minX = std::min(minX, v.x);
            minY = std::min(minY, v.y);
            maxX = std::max(maxX, v.x);
            maxY = std::max(maxY, v.y);
        };
        for (const auto& polygon : geometry.polygons) {
            for (const Ring& ring : polygon) std::for_each(ring.begin(), ring.end(), widen);
        }
        for (const Ring& line : geometry.lines) std::for_each(line.begin(), line.end(), widen);
        std::for_each(geometry.points.begin(), geometry.points.end(), widen);
        const auto bx0 = static_cast<double>(box_->minX), by0 = static_cast<double>(box_->minY);
        const auto bx1 = static_cast<double>(box_->maxX), by1 = static_cast<double>(box_->maxY);
        if (minX >= bx0 && maxX <= bx1 && minY >= by0 && maxY <= by1) return 1;
        if (geometry.dimension() == 2) {
            if (maxX <= bx0 || minX >= bx1 || maxY <= by0 || minY >= by1) return -1;
        } else if (maxX < bx0 || minX > bx1 || maxY < by0 || minY > by1) {
            return -1;
        }
        return 0;
    }

    void collectClipped(double dose, sqlite3_value* geometry) {
        const int placement = place(decoded_);
        if (placement < 0) return;
        if (placement > 0) {
            add(groups_[dose], decoded_, true);
            return;
        }
        if (decoded_.dimension() == 2 && std::all_of(decoded_.polygons.begin(), decoded_.polygons.end(), inRangeRings)) {
            DoseGroup& group = groups_[dose];
            AreaItem item;
            if (std::all_of(decoded_.polygons.begin(), decoded_.polygons.end(), exactRings)) {
                item = areaItem(decoded_.polygons, true, group.store);
            }
            // Crossings of the border at other angles, or of coordinates with
            // a fraction, are left to the exact sweep, which measures the
            // row whole inside the work area only.
            if (item.rings.empty() || !alongGrid(item.rings)) {
                group.pendingAreas.push_back({decoded_.polygons, true});
                group.swept = true;
                return;
            }
            Clipper64 clipper;
            clipper.PreserveCollinear(false);
            clipper.AddSubject(toPaths(item.rings));
            // Rows lie within the exact range, so a box reaching beyond it
            // clips them as the unbounded box would.
            static constexpr std::int64_t reach = static_cast<std::int64_t>(kExactCoordinateLimit) * 2;
            const auto limit = [](std::int64_t v) { return std::clamp<std::int64_t>(v, -reach, reach) * kScale; };
            clipper.AddClip({{{limit(box_->minX), limit(box_->minY)},
                              {limit(box_->maxX), limit(box_->minY)},
                              {limit(box_->maxX), limit(box_->maxY)},
                              {limit(box_->minX), limit(box_->maxY)}}});
            Paths64 clipped;
            if (!clipper.Execute(ClipType::Intersection, FillRule::NonZero, clipped)) {
                throw std::runtime_error("Geometry comparison operation failed");
            }
            if (clipped.empty()) return;
            item.rings = group.store.copy(clipped);
            setBounds(item);
            group.areas.push_back(item);
            return;
        }
        // Lines and points crossing the border, and areas beyond the exact
        // range, are clipped by SpatiaLite, row by row.
        countFallback(Fallback::ComparisonClippedInSql);
        sqlite3_reset(clip_->get());
        if (sqlite3_bind_value(clip_->get(), 1, geometry) != SQLITE_OK) throwSqliteError(connection_);
        const int code = clip_->step();
        if (code == SQLITE_DONE) return;
        if (code != SQLITE_ROW) throwSqliteError(connection_);
        DecodedGeometry clipped;
        if (!decodeColumn(clip_->get(), 0, clipped)) {
            countFallback(Fallback::ComparisonRowNotDecoded);
            sqlOnly_ = true;
        } else {
            add(groups_[dose], clipped, true);
        }
        sqlite3_reset(clip_->get());
    }

    void add(DoseGroup& group, const DecodedGeometry& geometry, bool source) {
        switch (geometry.dimension()) {
            case 2:
                if (std::all_of(geometry.polygons.begin(), geometry.polygons.end(), exactRings)) {
                    group.areas.push_back(areaItem(geometry.polygons, source, group.store));
                    if (!alongGrid(group.areas.back().rings)) group.swept = true;
                } else if (std::all_of(geometry.polygons.begin(), geometry.polygons.end(), inRangeRings)) {
                    group.pendingAreas.push_back({geometry.polygons, source});
                    group.swept = true;
                } else {
                    group.areasInSql = true;
                }
                break;
            case 1:
                if (exactRings(geometry.lines)) {
                    appendSegments(geometry, source, group.lines, ownerEdges(source));
                } else {
                    group.linesInSql = true;
                }
                break;
            default:
                if (geometry.hasZorM) {
                    group.pointsInSql = true;
                } else if (const std::optional<FarEdges> far = ownerEdges(source);
                           far && std::any_of(geometry.points.begin(), geometry.points.end(),
                                              [&](const Vertex& v) { return far->hold(v); })) {
                    DecodedGeometry owned = geometry;
                    std::erase_if(owned.points, [&](const Vertex& v) { return far->hold(v); });
                    if (owned.points.empty()) break;
                    setPointKey(owned);
                    group.points[owned.pointKey] += 1;
                } else {
                    group.points[geometry.pointKey] += source ? 1 : -1;
                }
                break;
        }
    }

    // Source lines and points count where the field owns them: not on its
    // far edges.
    std::optional<FarEdges> ownerEdges(bool source) const {
        if (!source || !box_) return std::nullopt;
        return FarEdges{box_->maxX, box_->maxY};
    }

    sqlite3* connection_;
    double maxDose_;
    std::optional<ClipBox> box_;
    const CutComparisonCancel& cancel_;
    const CutComparisonProgress& progress_;
    std::unique_ptr<SqliteStatement> validity_;
    std::unique_ptr<SqliteStatement> clip_;
    DecodedGeometry decoded_;
    std::map<double, DoseGroup> groups_;
    bool sqlOnly_ = false;
    std::int64_t totalRows_ = 1;
    std::int64_t readRows_ = 0;
    int lastPercent_ = -1;
};

std::int64_t countRows(sqlite3* connection, const std::string& table) {
    auto statement = prepareStatementOrThrow(connection, "SELECT COUNT(*) FROM " + table + ";");
    if (statement->step() != SQLITE_ROW) throwSqliteError(connection);
    return statement->int64(0);
}

// Every measure in SpatiaLite: the way for rows the exact path cannot read.
void compareInSql(sqlite3* connection, const std::string& sourceRows, const std::string& result,
                  CutComparisonResult& out, RowCollector& collector) {
    auto doses = prepareStatementOrThrow(
        connection, "SELECT dose FROM " + sourceRows + " UNION SELECT dose FROM " + result + " ORDER BY dose;");
    int code = SQLITE_ROW;
    while ((code = doses->step()) == SQLITE_ROW) {
        CutComparisonDoseRow row;
        row.dose = doses->real(0);
        measureDimension(connection, sourceRows, result, 1, row.dose, row.missingLength, row.addedLength);
        measureDimension(connection, sourceRows, result, 2, row.dose, row.missingArea, row.addedArea);
        countPoints(connection, sourceRows, result, row.dose, row);
        out.rows.push_back(row);
        collector.report(kReadPercent + static_cast<int>(std::min<std::size_t>(out.rows.size(), 99 - kReadPercent)));
    }
    if (code != SQLITE_DONE) throwSqliteError(connection);
}

void compare(const std::string& sourceDatabasePath, const std::string& sourceTable,
             const std::string& cutResultDatabasePath, const std::string& resultTable,
             const CutComparisonContext& context, const CutComparisonCancel& cancel,
             const CutComparisonProgress& progress, CutComparisonResult& out) {
    if (cancelRequested(cancel)) throw std::runtime_error("Comparison cancelled");

    ScopedSpatialiteDb db;
    if (!db.open(sourceDatabasePath, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)) {
        throw std::runtime_error("Cannot open original database");
    }
    sqlite3* connection = db.handle;
    // The handler reads the caller's function in place; it is removed before
    // this frame returns, on every path.
    struct HandlerGuard {
        sqlite3* connection;
        ~HandlerGuard() { sqlite3_progress_handler(connection, 0, nullptr, nullptr); }
    } guard{connection};
    sqlite3_progress_handler(connection, kProgressSteps, &progressHandler,
                             const_cast<CutComparisonCancel*>(&cancel));

    {
        auto attach = prepareStatementOrThrow(connection, "ATTACH DATABASE ? AS comparison;");
        if (!attach->bind(1, readOnlyFileUri(cutResultDatabasePath))) throwSqliteError(connection);
        if (attach->step() != SQLITE_DONE) throwSqliteError(connection);
    }

    const std::string source = "main." + checkedTableName(sourceTable);
    const std::string result = "comparison." + checkedTableName(resultTable);

    execOrThrow(connection, "BEGIN;");
    struct ReadTransaction {
        sqlite3* connection;
        ~ReadTransaction() { sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr); }
    } transaction{connection};

    const double maxDose = hasGdsShapeSources(connection) ? 65535 : 100;
    // Inverted bounds are refused once both tables proved valid.
    std::optional<ClipBox> box;
    bool invertedBounds = false;
    if (context.bounds) {
        const CutComparisonBounds& b = *context.bounds;
        invertedBounds = b.maxX < b.minX || b.maxY < b.minY;
        if (!invertedBounds) box = ClipBox{b.minX, b.minY, farEdge(b.maxX), farEdge(b.maxY), boundsMbr(b)};
    }
    RowCollector collector(connection, maxDose, box, cancel, progress);
    const bool fingerprinted = !context.sourceFingerprint.empty();
    // A table that cannot be counted fails the fingerprint or the reading
    // below with its own text.
    try {
        const std::int64_t sourceRows = countRows(connection, source);
        collector.setTotalRows((fingerprinted ? 2 : 1) * sourceRows + countRows(connection, result));
    } catch (const std::runtime_error&) {
    }
    collector.report(0);
    if (fingerprinted) {
        out.sourceChanged =
            sourceFingerprint(connection, sourceTable, [&collector] { collector.rowRead(); }) != context.sourceFingerprint;
    }
    collector.read(source, true);
    collector.read(result, false);
    if (invertedBounds) throw std::runtime_error("Invalid comparison bounds");

    if (collector.sqlOnly()) {
        compareInSql(connection, sourceExpression(source, context), result, out, collector);
        out.ok = true;
        return;
    }

    // Each area row counts when measured, for the divisions before and, on
    // a finer grid, when rescaled (see areaWork).
    std::size_t totalItems = 1, doneItems = 0;
    for (const auto& entry : collector.groups()) totalItems += areaWork(entry.second);
    // Called after every group measured, so the cancel function is asked
    // between any two reports.
    const std::function<void(std::size_t)> advanced = [&](std::size_t items) {
        if (cancelRequested(cancel)) throwInterrupted();
        doneItems += items;
        collector.report(kReadPercent + static_cast<int>((100 - kReadPercent) * doneItems / totalItems));
    };
    std::string sourceRows;  // the SpatiaLite form, built when a measure needs it
    const auto sqlSource = [&]() -> const std::string& {
        if (sourceRows.empty()) sourceRows = sourceExpression(source, context);
        return sourceRows;
    };
    for (auto& [dose, group] : collector.groups()) {
        CutComparisonDoseRow row;
        row.dose = dose;
        if (group.linesInSql) {
            countFallback(Fallback::ComparisonLinesInSql);
            measureDimension(connection, sqlSource(), result, 1, dose, row.missingLength, row.addedLength);
        } else {
            measureLines(group.lines, row.missingLength, row.addedLength, cancel);
        }
        if (group.areasInSql) {
            countFallback(Fallback::ComparisonAreasInSql);
            measureDimension(connection, sqlSource(), result, 2, dose, row.missingArea, row.addedArea);
            advanced(areaWork(group));
        } else {
            std::optional<WorkArea> area;
            if (box) area = WorkArea{box->minX, box->minY, box->maxX, box->maxY};
            measureAreas(group, area, cancel, advanced, row.missingArea, row.addedArea);
        }
        if (group.pointsInSql) {
            countFallback(Fallback::ComparisonPointsInSql);
            countPoints(connection, sqlSource(), result, dose, row);
        } else {
            for (const auto& [key, delta] : group.points) {
                if (delta > 0) row.missingPoints += delta;
                if (delta < 0) row.addedPoints -= delta;
            }
        }
        group = DoseGroup{};
        out.rows.push_back(row);
    }
    collector.report(100);
    out.ok = true;
}

}  // namespace

CutComparisonResult compareCutResult(const std::string& sourceDatabasePath, const std::string& sourceTable,
                                     const std::string& cutResultDatabasePath, const std::string& resultTable,
                                     const CutComparisonContext& context, const CutComparisonCancel& cancel,
                                     const CutComparisonProgress& progress) {
    CutComparisonResult out;
    const FallbackSnapshot fallbacksBefore = fallbackSnapshot();
    try {
        compare(sourceDatabasePath, sourceTable, cutResultDatabasePath, resultTable, context, cancel, progress, out);
    } catch (const std::exception& error) {
        out.ok = false;
        out.message = error.what();
    }
    TV_LOG(LogLevel::DEBUG, "comparison fallbacks: " << fallbackSummary(fallbacksBefore));
    return out;
}
