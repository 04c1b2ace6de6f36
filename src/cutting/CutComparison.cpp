#include "cutting/CutComparison.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "geoformat/SpatialiteBlob.h"
#include "platform/clipper/Clipper64.h"
#include "utils/FallbackCounts.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

constexpr int kProgressSteps = 1000;

[[noreturn]] void throwSqliteError(sqlite3* connection) { throw std::runtime_error(sqlite3_errmsg(connection)); }

// A cancel function that throws must not unwind through SQLite's frames: the
// throw counts as a cancel request.
bool cancelRequested(const CutComparisonCancel& cancel) noexcept {
    if (!cancel) return false;
    try {
        return cancel();
    } catch (...) {
        return true;
    }
}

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

std::string sourceExpression(const std::string& source, const CutComparisonContext& context) {
    if (!context.bounds) return source;
    const CutComparisonBounds& b = *context.bounds;
    if (b.maxX < b.minX || b.maxY < b.minY) throw std::runtime_error("Invalid comparison bounds");
    const std::string mbr = boundsMbr(b);
    return "(SELECT dose,clipped AS geometry FROM (SELECT dose,ST_Dimension(geometry) dimension,ST_Intersection("
           "geometry," +
           mbr + ") clipped FROM " + source + " WHERE ST_Intersects(geometry," + mbr +
           ")=1) WHERE clipped IS NOT NULL AND ST_IsEmpty(clipped)=0 AND ST_Dimension(clipped)=dimension)";
}

void bindDoseTwice(SqliteStatement& statement, sqlite3* connection, double dose) {
    if (!statement.bind(1, dose) || !statement.bind(2, dose)) throwSqliteError(connection);
}

// Missing and added measure of one dimension (1 lines, 2 areas) at one dose.
void measureDimension(sqlite3* connection, const std::string& source, const std::string& result, int dimension,
                      double dose, double& missing, double& added) {
    const std::string f = dimension == 1 ? "ST_Length" : "ST_Area";
    const std::string d = std::to_string(dimension);
    auto statement = prepareStatementOrThrow(
        connection,
        "WITH s AS (SELECT COUNT(*) n,ST_Union(geometry) g FROM " + source + " WHERE dose=? AND ST_Dimension(geometry)=" +
            d + "), r AS (SELECT COUNT(*) n,ST_Union(geometry) g FROM " + result +
            " WHERE dose=? AND ST_Dimension(geometry)=" + d + ") SELECT CASE WHEN s.g IS NULL THEN 0 WHEN r.g IS NULL THEN " +
            f + "(s.g) WHEN ST_Covers(r.g,s.g)=1 THEN 0 ELSE " + f +
            "(ST_Difference(s.g,r.g)) END, CASE WHEN r.g IS NULL THEN 0 WHEN s.g IS NULL THEN " + f +
            "(r.g) WHEN ST_Covers(s.g,r.g)=1 THEN 0 ELSE " + f +
            "(ST_Difference(r.g,s.g)) END, (s.n=0 OR COALESCE(ST_IsValid(s.g),0)=1),(r.n=0 OR "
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

// Coordinates beyond this many pm (about 1000 m) or with a fraction are
// measured by SpatiaLite instead; inside it every product of the exact
// arithmetic below fits 128 bits.
constexpr double kExactCoordinateLimit = 1125899906842624.0;  // 2^50
// Coordinates reach the integer clipper doubled, so that the crossing of two
// 45-degree edges of whole-pm vertices is a whole point too.
constexpr std::int64_t kScale = 2;
// Finely scaled coordinates stay within 2^kFineBits units: doubles still hold
// them whole, so the clipper's crossings are off by about one unit.
constexpr int kFineBits = 52;
// How far, in units, a rounded coordinate or crossing may stand from the
// exact one.
constexpr std::int64_t kRoundingUnits = 4;
// Independent groups of at most this many rows stop being split further, and
// groups are handed to the clipper together up to this size.
constexpr std::size_t kLeafRows = 32;
constexpr std::size_t kBatchRows = 64;
// Groups of at most this many axis-parallel rectangles are measured on the
// grid of their edges.
constexpr std::size_t kRectangleLeafRows = 16;
// A batch of at least this many points is united on threads of its own (see
// BatchUnions), and the cancel function is asked this often meanwhile.
constexpr std::size_t kUnionAsidePoints = 4096;
constexpr std::chrono::milliseconds kUnionCancelPoll{5};
// The measuring part of the progress counts work per area row in about the
// proportions of its time: rescaling a row is cheap, the divisions it passes
// through cost several times that, measuring its group eight times as much
// again. A step of the bar then takes about as long early as late.
constexpr std::size_t kRescaleWork = 1;
// The share of the progress the reading takes: reading a row of a slanted
// layer takes about a third as long as measuring it.
constexpr int kReadPercent = 30;
constexpr std::size_t kDivideWork = 4;
constexpr std::size_t kMeasureWork = 32;
constexpr std::size_t kFarApartRows = 65536;
// How many rows a division passes over between two questions to the cancel
// function.
constexpr std::size_t kTickRows = 32768;

using Int128 = __int128;

[[noreturn]] void throwInterrupted() { throw std::runtime_error(sqlite3_errstr(SQLITE_INTERRUPT)); }

using Vertex = BlobCoordinate;
using Ring = BlobPath;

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
    out.pointKey.assign(reinterpret_cast<const char*>(&out.type), sizeof out.type);
    if (out.type >= 4) {
        const auto members = static_cast<std::uint32_t>(geometry.parts.size());
        out.pointKey.append(reinterpret_cast<const char*>(&members), sizeof members);
    }
    for (BlobPart& part : geometry.parts) {
        if (part.kind == WktGeometryKind::Point) {
            const Vertex& v = part.paths[0][0];
            out.pointKey.append(reinterpret_cast<const char*>(&v.x), 8);
            out.pointKey.append(reinterpret_cast<const char*>(&v.y), 8);
            out.points.push_back(v);
        } else if (part.kind == WktGeometryKind::LineString) {
            out.lines.push_back(std::move(part.paths[0]));
        } else {
            out.polygons.push_back(std::move(part.paths));
        }
    }
    return true;
}

bool exactCoordinate(double value) {
    return std::fabs(value) <= kExactCoordinateLimit && std::trunc(value) == value;
}

bool exactRings(const std::vector<Ring>& rings) {
    for (const Ring& ring : rings) {
        for (const Vertex& v : ring) {
            if (!exactCoordinate(v.x) || !exactCoordinate(v.y)) return false;
        }
    }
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

// Finely scaled coordinates reach 2^52, where a partial sum may pass the
// 128-bit range though the ring's area never does: the sum wraps unsigned.
template <typename Ring>
Int128 doubledArea(const Ring& path) {
    using UInt128 = unsigned __int128;
    UInt128 sum = 0;
    const std::size_t n = path.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        sum += UInt128(Int128(path[j].x) * path[i].y) - UInt128(Int128(path[i].x) * path[j].y);
    }
    return static_cast<Int128>(sum);
}

Int128 doubledArea(const Paths64& paths) {
    Int128 sum = 0;
    for (const Path64& path : paths) sum += doubledArea(path);
    return sum;
}

// Edges along the axes or at 45 degrees meet a line at a whole coordinate in
// whole points, and two of them of even coordinates cross in whole points.
template <typename Rings>
bool alongGrid(const Rings& rings) {
    for (const auto& ring : rings) {
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const std::int64_t dx = ring[i].x - ring[j].x, dy = ring[i].y - ring[j].y;
            if (dx != 0 && dy != 0 && dx != dy && dx != -dy) return false;
        }
    }
    return true;
}

using RingSpan = std::span<Point64>;
using RingList = std::span<RingSpan>;

// The rings of a dose's area rows, for as long as the dose is measured. A
// layer's rows are millions of small rings: held one allocation each, they
// left the heap so scattered that every allocation of the clipper's cost
// several times its work. Here they take a few large blocks, and the parts
// a division replaces stay behind until the dose is done.
class RingStore {
public:
    RingSpan points(std::size_t count) { return take(points_, count); }
    RingList rings(std::size_t count) { return take(rings_, count); }

    RingList copy(const Paths64& paths) {
        const RingList out = rings(paths.size());
        for (std::size_t r = 0; r < paths.size(); ++r) {
            out[r] = points(paths[r].size());
            std::copy(paths[r].begin(), paths[r].end(), out[r].begin());
        }
        return out;
    }

private:
    template <typename T>
    struct Pool {
        std::vector<std::unique_ptr<T[]>> blocks;
        T* next = nullptr;
        std::size_t left = 0;
    };
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    template <typename T>
    static std::span<T> take(Pool<T>& pool, std::size_t count) {
        if (count == 0) return {};
        if (count > pool.left) {
            const std::size_t size = std::max(count, kBlockBytes / sizeof(T));
            pool.blocks.push_back(std::make_unique_for_overwrite<T[]>(size));
            pool.next = pool.blocks.back().get();
            pool.left = size;
        }
        const std::span<T> out(pool.next, count);
        pool.next += count;
        pool.left -= count;
        return out;
    }

    Pool<Point64> points_;
    Pool<RingSpan> rings_;
};

Paths64 toPaths(RingList rings) {
    Paths64 out;
    out.reserve(rings.size());
    for (const RingSpan ring : rings) out.emplace_back(ring.begin(), ring.end());
    return out;
}

// One area row of one side: its rings scaled, shells counter-clockwise and
// holes clockwise, so that the non-zero rule unites rows.
struct AreaItem {
    RingList rings;
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool source = false;
    bool rectangle = false;  // its one ring is its axis-parallel bounding box

    std::int64_t low(int axis) const { return axis == 0 ? minX : minY; }
    std::int64_t high(int axis) const { return axis == 0 ? maxX : maxY; }
};

// A dose's area rows in blocks of many: a row at a time, in nodes of a few
// rows each, the allocations cost more than reading the rows, and one array
// would be moved whole, out of the cancel function's reach, each time it
// outgrew its room.
class AreaItems {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    AreaItem& operator[](std::size_t i) { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
    const AreaItem& operator[](std::size_t i) const { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
    AreaItem& back() { return (*this)[size_ - 1]; }
    void push_back(const AreaItem& item) {
        if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique<AreaItem[]>(kBlock));
        blocks_.back()[size_ & (kBlock - 1)] = item;
        ++size_;
    }

private:
    static constexpr int kBlockBits = 13;
    static constexpr std::size_t kBlock = std::size_t{1} << kBlockBits;
    std::vector<std::unique_ptr<AreaItem[]>> blocks_;
    std::size_t size_ = 0;
};

void setBounds(AreaItem& item) {
    item.minX = item.minY = std::numeric_limits<std::int64_t>::max();
    item.maxX = item.maxY = std::numeric_limits<std::int64_t>::min();
    for (const RingSpan ring : item.rings) {
        for (const Point64& p : ring) {
            item.minX = std::min(item.minX, p.x);
            item.minY = std::min(item.minY, p.y);
            item.maxX = std::max(item.maxX, p.x);
            item.maxY = std::max(item.maxY, p.y);
        }
    }
    item.rectangle = false;
    if (item.rings.size() == 1 && item.rings[0].size() == 4) {
        const RingSpan r = item.rings[0];
        const bool startsAlongX = r[0].y == r[1].y && r[1].x == r[2].x && r[2].y == r[3].y && r[3].x == r[0].x;
        const bool startsAlongY = r[0].x == r[1].x && r[1].y == r[2].y && r[2].x == r[3].x && r[3].y == r[0].y;
        item.rectangle = (startsAlongX || startsAlongY) && item.minX < item.maxX && item.minY < item.maxY;
    }
}

AreaItem areaItem(const DecodedGeometry& geometry, bool source, RingStore& store) {
    AreaItem item;
    item.source = source;
    std::size_t count = 0;
    for (const std::vector<Ring>& polygon : geometry.polygons) count += polygon.size();
    item.rings = store.rings(count);
    std::size_t next = 0;
    for (const std::vector<Ring>& polygon : geometry.polygons) {
        for (std::size_t r = 0; r < polygon.size(); ++r) {
            const Ring& ring = polygon[r];
            std::size_t size = ring.size();
            if (size > 1 && ring.front().x == ring.back().x && ring.front().y == ring.back().y) --size;
            const RingSpan path = store.points(size);
            for (std::size_t i = 0; i < size; ++i) {
                path[i] = Point64{static_cast<std::int64_t>(ring[i].x) * kScale,
                                  static_cast<std::int64_t>(ring[i].y) * kScale};
            }
            const Int128 area = doubledArea(path);
            if ((r == 0) != (area > 0)) std::reverse(path.begin(), path.end());
            item.rings[next++] = path;
        }
    }
    setBounds(item);
    return item;
}

struct Segment {
    std::int64_t ux = 0, uy = 0;  // reduced direction, ux > 0 or ux == 0 < uy
    Int128 offset = 0;            // which parallel line
    Int128 from = 0, to = 0;      // positions along it, from < to
    bool source = false;
};

void appendSegments(const DecodedGeometry& geometry, bool source, std::vector<Segment>& out) {
    for (const Ring& line : geometry.lines) {
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            auto ax = static_cast<std::int64_t>(line[i].x), ay = static_cast<std::int64_t>(line[i].y);
            auto bx = static_cast<std::int64_t>(line[i + 1].x), by = static_cast<std::int64_t>(line[i + 1].y);
            std::int64_t dx = bx - ax, dy = by - ay;
            if (dx == 0 && dy == 0) continue;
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

Int128 unionArea(Clipper64& clipper, std::size_t& vertices, Paths64& solution) {
    if (!clipper.Execute(ClipType::Union, FillRule::NonZero, solution)) {
        throw std::runtime_error("Geometry comparison operation failed");
    }
    vertices = 0;
    for (const Path64& path : solution) vertices += path.size();
    return doubledArea(solution);
}

// The three unions of one batch: its source rows, its result rows, and both.
// A group that no line divides exactly (a shape at other angles over many
// fragments) is one batch, and the clipper cannot be interrupted inside a
// union that may run for seconds. Such a batch is united on threads of its
// own while this one asks the cancel function; a cancelled batch's threads
// run on alone and free their copies when done. Each union is the same call
// on the same paths either way.
class BatchUnions {
public:
    BatchUnions() {
        for (Clipper64& clipper : state_->clippers) clipper.PreserveCollinear(false);
    }

    void add(RingList rings, bool source) {
        Paths64& side = sides_[source ? kSources : kResults];
        for (const RingSpan ring : rings) {
            side.emplace_back(ring.begin(), ring.end());
            points_ += ring.size();
        }
        (source ? anySource_ : anyResult_) = true;
    }

    // The doubled areas of the sources' and the results' unions and of their
    // union; 0 for a side without rows.
    void measure(const CutComparisonCancel& cancel, Int128& sources, Int128& results, Int128& both) {
        std::vector<int> needed;
        if (anySource_) needed.push_back(kSources);
        if (anyResult_) needed.push_back(kResults);
        if (anySource_ && anyResult_) needed.push_back(kBoth);
        if (points_ < kUnionAsidePoints) {
            // Both sides' unions hold far fewer edges than their rows (the
            // edges fragments share are gone), so the union of both is taken
            // of them.
            Paths64 solutions[2];
            for (const int k : {kSources, kResults}) {
                Clipper64 clipper;
                clipper.PreserveCollinear(false);
                clipper.AddSubject(sides_[k]);
                state_->areas[k] = unionArea(clipper, state_->vertices[k], solutions[k]);
            }
            if (anySource_ && anyResult_) {
                Clipper64 clipper;
                clipper.PreserveCollinear(false);
                clipper.AddSubject(solutions[kSources]);
                clipper.AddSubject(solutions[kResults]);
                Paths64 solution;
                state_->areas[kBoth] = unionArea(clipper, state_->vertices[kBoth], solution);
            }
        } else {
            for (const int k : {kSources, kResults}) {
                state_->clippers[k].AddSubject(sides_[k]);
                state_->clippers[kBoth].AddSubject(sides_[k]);
            }
            unite(needed, cancel);
        }
        sources = state_->areas[kSources];
        results = state_->areas[kResults];
        both = anySource_ && anyResult_ ? state_->areas[kBoth] : (anySource_ ? sources : results);
    }

    // Every vertex added and every vertex of the three solutions: each may
    // stand a few units off the point it rounds.
    std::size_t vertices() const {
        return points_ + state_->vertices[kSources] + state_->vertices[kResults] + state_->vertices[kBoth];
    }

private:
    enum { kSources, kResults, kBoth };

    struct State {
        Clipper64 clippers[3];
        Int128 areas[3] = {0, 0, 0};
        std::size_t vertices[3] = {0, 0, 0};
        std::mutex mutex;
        std::condition_variable done;
        int pending = 0;
        bool failed = false;
    };

    static void uniteOne(const std::shared_ptr<State>& state, int k) noexcept {
        Int128 area = 0;
        std::size_t vertices = 0;
        bool ok = true;
        try {
            Paths64 solution;
            area = unionArea(state->clippers[k], vertices, solution);
        } catch (...) {
            ok = false;
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->areas[k] = area;
        state->vertices[k] = vertices;
        state->failed = state->failed || !ok;
        --state->pending;
        state->done.notify_all();
    }

    void unite(const std::vector<int>& needed, const CutComparisonCancel& cancel) {
        const std::shared_ptr<State> state = state_;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->pending = static_cast<int>(needed.size());
        }
        for (const int k : needed) {
            try {
                std::thread([state, k] { uniteOne(state, k); }).detach();
            } catch (const std::system_error&) {
                uniteOne(state, k);  // no thread to be had: here, without a cancel
            }
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        while (state->pending > 0) {
            lock.unlock();
            if (cancelRequested(cancel)) throwInterrupted();
            lock.lock();
            state->done.wait_for(lock, kUnionCancelPoll, [&state] { return state->pending == 0; });
        }
        if (state->failed) throw std::runtime_error("Geometry comparison operation failed");
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    Paths64 sides_[2];
    bool anySource_ = false;
    bool anyResult_ = false;
    std::size_t points_ = 0;
};

// Rows whose bounding boxes cannot share interior points never change each
// other's measure, so the rows are split at every gap of their projections,
// alternating the axes, and only each part's rows are clipped together.
class AreaComparison {
public:
    // The items' coordinates are pm times 2^shift. Rounded: some coordinate
    // or crossing of the items is off the grid of that scale.
    AreaComparison(AreaItems& items, RingStore& store, int shift, bool rounded,
                   const CutComparisonCancel& cancel, const std::function<void(std::size_t)>& advanced)
        : items_(items), store_(store), shift_(shift), rounded_(rounded), cancel_(cancel), advanced_(advanced) {}

    void run(double& missing, double& added) {
        // Room for every part a division appends, about as many as the rows,
        // and for the keys of the largest group: memory first touched costs
        // a fault per page, and growing by copies touches it twice. For the
        // same faults the order of millions of rows takes long to fill.
        rows_ = items_.size();
        std::vector<std::size_t> order;
        order.reserve(2 * rows_ + kLeafRows);
        for (std::size_t i = 0; i < rows_; ++i) {
            if ((i & (kTickRows - 1)) == kTickRows - 1 && cancelRequested(cancel_)) throwInterrupted();
            order.push_back(i);
        }
        keys_.reserve(rows_);
        for (std::size_t groups = rows_ / kLeafRows; groups > 1; groups /= 2) ++levels_;
        std::vector<Task> tasks;
        // A rounded dose is divided at once, as its parts are: sorting all its
        // rows for gaps would run long, out of the cancel function's reach.
        push(tasks, {0, order.size(), 0, false, rounded_});
        std::vector<std::size_t> batch;
        std::vector<std::size_t> groupStarts;
        while (!tasks.empty()) {
            const Task task = tasks.back();
            tasks.pop_back();
            // The parts a split appends to the order behind every pending
            // task are done with once the task on top is no further right.
            order.resize(task.keep);
            if (task.end - task.begin <= kLeafRows) {
                addLeaf(order, task.begin, task.end, batch);
                continue;
            }
            if (cancelRequested(cancel_)) throwInterrupted();
            if (task.dense && split(order, task.begin, task.end, tasks)) continue;
            const int axis = task.axis;
            sortByLow(order, task.begin, task.end, axis, false);
            groupStarts.clear();
            groupStarts.push_back(task.begin);
            std::int64_t reach = keys_[0].high;
            for (std::size_t i = task.begin + 1; i < task.end; ++i) {
                const Key& key = keys_[i - task.begin];
                if (reach <= key.low) groupStarts.push_back(i);
                reach = std::max(reach, key.high);
            }
            if (groupStarts.size() == 1) {
                if (task.otherTried) {
                    if (!split(order, task.begin, task.end, tasks)) addLeaf(order, task.begin, task.end, batch);
                } else {
                    push(tasks, {task.begin, task.end, 1 - axis, true});
                }
                continue;
            }
            groupStarts.push_back(task.end);
            for (std::size_t g = groupStarts.size() - 1; g > 0; --g) {
                push(tasks, {groupStarts[g - 1], groupStarts[g], 1 - axis, false});
            }
        }
        flush(batch);
        advanced_(kDivideWork * rows_ - std::min(divided_, kDivideWork * rows_));
        missing = std::ldexp(static_cast<double>(missing_), -(2 * shift_ + 1));
        added = std::ldexp(static_cast<double>(added_), -(2 * shift_ + 1));
    }

private:
    struct Task {
        std::size_t begin, end;
        int axis;
        bool otherTried;
        // A part of a divided group of a rounded dose: divided again at once,
        // without sorting it for gaps, which a group dense enough to need
        // dividing seldom has. Its gaps are sought only when no line divides it.
        bool dense = false;
        // How much of the order this task and every one below it on the
        // stack still read.
        std::size_t keep = 0;
    };

    static void push(std::vector<Task>& tasks, Task task) {
        task.keep = std::max(task.end, tasks.empty() ? std::size_t{0} : tasks.back().keep);
        tasks.push_back(task);
    }

    // Edges along the axes or at 45 degrees meet a line at a whole
    // coordinate in whole points, so the parts of such a row cut there add
    // up to the row exactly.
    static bool cutsExactly(const AreaItem& item) { return alongGrid(item.rings); }

    // A row's extent along one axis, and the row.
    struct Key {
        std::int64_t low, high;
        std::size_t index;
        bool operator<(const Key& other) const {
            return low != other.low ? low < other.low : index < other.index;
        }
    };

    // Orders the indices by their rows' low edge along axis, or only puts the
    // median in its place; keys_ then holds the range's extents in the new
    // order. The extents are copied out first: the rows lie far apart in
    // memory, and reading them through the order costs a miss each time.
    void sortByLow(std::vector<std::size_t>& order, std::size_t begin, std::size_t end, int axis, bool medianOnly) {
        keys_.clear();
        for (std::size_t i = begin; i < end; ++i) {
            if (((i - begin) & (kTickRows - 1)) == kTickRows - 1) tick();
            const AreaItem& item = items_[order[i]];
            keys_.push_back(Key{item.low(axis), item.high(axis), order[i]});
        }
        if (medianOnly) {
            std::nth_element(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>((end - begin) / 2), keys_.end());
        } else {
            std::sort(keys_.begin(), keys_.end());
        }
        for (std::size_t i = begin; i < end; ++i) order[i] = keys_[i - begin].index;
    }

    // The part of the row on one side of the line at cut across axis. Each
    // ring is clipped to the half plane on its own, which keeps the winding
    // number of every point on that side, so the non-zero rule unites the
    // parts as it did the row; a ring may come back with edges doubling back
    // along the line, which enclose nothing. A crossing is rounded to the
    // nearest unit, and lands exactly where the edge is at 0, 45 or 90 degrees.
    static Paths64 part(const AreaItem& item, int axis, std::int64_t cut, bool below) {
        const auto along = [axis](const Point64& p) { return axis == 0 ? p.x : p.y; };
        const auto across = [axis](const Point64& p) { return axis == 0 ? p.y : p.x; };
        const auto inside = [&](const Point64& p) { return below ? along(p) <= cut : along(p) >= cut; };
        const auto crossing = [&](const Point64& p, const Point64& q) {
            const Int128 numerator = Int128(cut - along(p)) * (across(q) - across(p));
            Int128 denominator = along(q) - along(p);
            Int128 n = numerator;
            if (denominator < 0) {
                denominator = -denominator;
                n = -n;
            }
            // Rounded to the nearest unit, halves away from zero.
            const Int128 quotient = n >= 0 ? (2 * n + denominator) / (2 * denominator)
                                           : -((-2 * n + denominator) / (2 * denominator));
            const auto offset = static_cast<std::int64_t>(across(p) + quotient);
            return axis == 0 ? Point64{cut, offset} : Point64{offset, cut};
        };
        Paths64 out;
        for (const RingSpan ring : item.rings) {
            Path64 clipped;
            const std::size_t n = ring.size();
            const auto push = [&clipped](const Point64& p) {
                if (clipped.empty() || !(clipped.back() == p)) clipped.push_back(p);
            };
            for (std::size_t i = 0; i < n; ++i) {
                const Point64& p = ring[i];
                const Point64& q = ring[(i + 1) % n];
                const bool inP = inside(p), inQ = inside(q);
                if (inP) push(p);
                if (inP != inQ && along(p) != cut && along(q) != cut) push(crossing(p, q));
            }
            while (clipped.size() > 1 && clipped.front() == clipped.back()) clipped.pop_back();
            if (clipped.size() < 3 || doubledArea(clipped) == 0) continue;
            out.push_back(std::move(clipped));
        }
        return out;
    }

    // A group that no gap divides (one large row over many small ones) would
    // be clipped whole, in one call that cannot be cancelled and grows faster
    // than its rows. It is cut in two instead, at the median row's low edge on
    // either axis: rows on one side stay as they are, the few across the line
    // are replaced by their two parts (the first part keeps the row's index,
    // so progress counts each row once). Only a line that leaves each side at
    // most three quarters of the rows, crosses at most an eighth of them and
    // only rows it cuts exactly is taken; false leaves the group whole. On a
    // rounded dose's fine grid any row may be cut: the crossing is rounded
    // by no more than the clipper rounds its own, and the parts' vertices
    // count in their batches' allowance.
    bool split(std::vector<std::size_t>& order, std::size_t begin, std::size_t end, std::vector<Task>& tasks) {
        const std::size_t n = end - begin;
        // Each row passes through about levels_ divisions before its group is
        // measured: the first divisions of a large dose run long before any
        // group is, and count toward the progress this way, paid out in steps
        // as the rows are passed over (see tick), for a division of millions
        // of rows runs for long. The rows of a large group lie far apart in
        // memory, and each costs several times as much to divide as in a
        // small one.
        const std::size_t weight = n > kFarApartRows ? 4 : 1;
        owed_ = std::min(kDivideWork * weight * n / levels_,
                         kDivideWork * rows_ - std::min(divided_, kDivideWork * rows_));
        // About four passes over the rows per axis tried.
        installment_ = owed_ * kTickRows / (4 * n) + 1;
        for (const int axis : {0, 1}) {
            sortByLow(order, begin, end, axis, true);
            const std::int64_t cut = keys_[n / 2].low;
            std::size_t below = 0, above = 0, across = 0;
            bool exact = true;
            for (auto it = keys_.begin(); it != keys_.end() && exact; ++it) {
                if (it->high <= cut) {
                    ++below;
                } else if (it->low >= cut) {
                    ++above;
                } else {
                    ++across;
                    exact = rounded_ || cutsExactly(items_[it->index]);
                }
            }
            if (!exact || across > n / 8 || 4 * (below + across) > 3 * n || 4 * (above + across) > 3 * n) continue;

            std::vector<std::size_t>& upper = upper_;
            std::vector<std::size_t>& crossing = crossing_;
            upper.clear();
            crossing.clear();
            std::size_t lower = begin;
            for (std::size_t i = begin; i < end; ++i) {
                if (((i - begin) & (kTickRows - 1)) == kTickRows - 1) tick();
                const Key& key = keys_[i - begin];
                const std::size_t index = key.index;
                if (key.high <= cut) {
                    order[lower++] = index;
                } else if (key.low >= cut) {
                    upper.push_back(index);
                } else {
                    crossing.push_back(index);
                }
            }
            for (std::size_t c = 0; c < crossing.size(); ++c) {
                if ((c & 4095) == 4095) tick();
                const std::size_t index = crossing[c];
                Paths64 low = part(items_[index], axis, cut, true);
                Paths64 high = part(items_[index], axis, cut, false);
                if (low.empty()) std::swap(low, high);
                if (low.empty()) continue;
                const bool source = items_[index].source;
                items_[index].rings = store_.copy(low);
                setBounds(items_[index]);
                (items_[index].high(axis) <= cut ? order[lower++] : upper.emplace_back()) = index;
                if (high.empty()) continue;
                AreaItem piece;
                piece.rings = store_.copy(high);
                piece.source = source;
                setBounds(piece);
                upper.push_back(items_.size());
                items_.push_back(piece);
            }
            const std::size_t upperBegin = order.size();
            order.insert(order.end(), upper.begin(), upper.end());
            pay(owed_);
            push(tasks, {begin, lower, axis, false, rounded_});
            push(tasks, {upperBegin, order.size(), axis, false, rounded_});
            return true;
        }
        owed_ = 0;
        return false;
    }

    // Called every kTickRows rows a division passes over: the division's
    // credit is paid in part, which asks the cancel function too.
    void tick() {
        if (owed_ > 0) {
            pay(std::min(installment_, owed_));
        } else if (cancelRequested(cancel_)) {
            throwInterrupted();
        }
    }

    void pay(std::size_t credit) {
        owed_ -= credit;
        divided_ += credit;
        advanced_(credit);
    }

    // How many of the rows counted in the progress the indices name: the
    // parts a split adds are not counted again.
    std::size_t rowsAmong(std::vector<std::size_t>::const_iterator first,
                          std::vector<std::size_t>::const_iterator last) const {
        return static_cast<std::size_t>(std::count_if(first, last, [this](std::size_t i) { return i < rows_; }));
    }

    void addLeaf(const std::vector<std::size_t>& order, std::size_t begin, std::size_t end,
                 std::vector<std::size_t>& batch) {
        if (begin == end) return;
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
        if (end - begin <= kRectangleLeafRows &&
            std::all_of(first, last, [this](std::size_t i) { return items_[i].rectangle; })) {
            measureRectangles(first, last);
            return;
        }
        batch.insert(batch.end(), first, last);
        if (batch.size() >= kBatchRows) flush(batch);
    }

    // A few axis-parallel rectangles, the commonest group of a cut, need no
    // clipper: the grid of their edges has cells wholly in or out of each.
    void measureRectangles(std::vector<std::size_t>::const_iterator first,
                           std::vector<std::size_t>::const_iterator last) {
        xs_.clear();
        ys_.clear();
        for (auto it = first; it != last; ++it) {
            const AreaItem& item = items_[*it];
            xs_.insert(xs_.end(), {item.minX, item.maxX});
            ys_.insert(ys_.end(), {item.minY, item.maxY});
        }
        std::sort(xs_.begin(), xs_.end());
        xs_.erase(std::unique(xs_.begin(), xs_.end()), xs_.end());
        std::sort(ys_.begin(), ys_.end());
        ys_.erase(std::unique(ys_.begin(), ys_.end()), ys_.end());
        const std::size_t columns = xs_.size() - 1, rows = ys_.size() - 1;
        cells_.assign(columns * rows, 0);
        const auto index = [](const std::vector<std::int64_t>& edges, std::int64_t value) {
            return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), value) - edges.begin());
        };
        for (auto it = first; it != last; ++it) {
            const AreaItem& item = items_[*it];
            const std::uint8_t side = item.source ? 1 : 2;
            const std::size_t x0 = index(xs_, item.minX), x1 = index(xs_, item.maxX);
            const std::size_t y0 = index(ys_, item.minY), y1 = index(ys_, item.maxY);
            for (std::size_t y = y0; y < y1; ++y) {
                for (std::size_t x = x0; x < x1; ++x) cells_[y * columns + x] |= side;
            }
        }
        for (std::size_t y = 0; y < rows; ++y) {
            for (std::size_t x = 0; x < columns; ++x) {
                const std::uint8_t in = cells_[y * columns + x];
                if (in != 1 && in != 2) continue;
                const Int128 doubled = 2 * Int128(xs_[x + 1] - xs_[x]) * (ys_[y + 1] - ys_[y]);
                (in == 1 ? missing_ : added_) += doubled;
            }
        }
        advanced_(kMeasureWork * rowsAmong(first, last));
    }

    void flush(std::vector<std::size_t>& batch) {
        if (batch.empty()) return;
        if (cancelRequested(cancel_)) throwInterrupted();
        BatchUnions unions;
        std::int64_t minX = std::numeric_limits<std::int64_t>::max(), minY = minX;
        std::int64_t maxX = std::numeric_limits<std::int64_t>::min(), maxY = maxX;
        for (std::size_t index : batch) {
            const AreaItem& item = items_[index];
            unions.add(item.rings, item.source);
            minX = std::min(minX, item.minX);
            minY = std::min(minY, item.minY);
            maxX = std::max(maxX, item.maxX);
            maxY = std::max(maxY, item.maxY);
        }
        Int128 s = 0, r = 0, u = 0;
        unions.measure(cancel_, s, r, u);
        // A vertex rounded by at most kRoundingUnits moves a ring's doubled
        // area by at most twice that times the batch's half perimeter. A difference within the
        // sum of those moves may be nothing but rounding, as where identical
        // slanted rows meet the work area's border, and counts as none; a
        // difference is never negative.
        Int128 allowance = 0;
        if (rounded_) {
            allowance = 2 * kRoundingUnits * Int128(unions.vertices()) * (Int128(maxX - minX) + (maxY - minY));
        }
        if (u - r > allowance) missing_ += u - r;
        if (u - s > allowance) added_ += u - s;
        advanced_(kMeasureWork * rowsAmong(batch.begin(), batch.end()));
        batch.clear();
    }

    AreaItems& items_;
    RingStore& store_;
    int shift_;
    bool rounded_;
    const CutComparisonCancel& cancel_;
    const std::function<void(std::size_t)>& advanced_;
    std::size_t rows_ = 0;
    std::size_t levels_ = 1;   // divisions a row passes through, about
    std::size_t divided_ = 0;  // work credited to divisions so far
    std::size_t owed_ = 0;         // of the current division's credit
    std::size_t installment_ = 0;  // paid per kTickRows rows
    Int128 missing_ = 0;
    Int128 added_ = 0;
    std::vector<std::int64_t> xs_, ys_;
    std::vector<std::uint8_t> cells_;
    std::vector<Key> keys_;
    std::vector<std::size_t> upper_, crossing_;
};


// The work area as the clip sees it: the bounds' far edges included.
struct ClipBox {
    std::int64_t minX, minY, maxX, maxY;
    std::string mbr;
};

// Area rows of coordinates with a fraction, and rows crossing the work
// area's border at other angles, as stored: they join the dose's items once
// the dose's scale is known.
struct PendingArea {
    std::vector<std::vector<Ring>> polygons;
    bool source = false;
    bool clip = false;
};

struct DoseGroup {
    AreaItems areas;  // pm times kScale until the dose is rescaled
    RingStore store;  // the areas' rings
    std::vector<PendingArea> pendingAreas;
    std::vector<Segment> lines;
    std::map<std::string, std::int64_t> points;  // +1 per source row, -1 per result row
    // Some area row has edges at other angles or coordinates with a fraction:
    // the dose is measured on a finer grid, where crossings are rounded.
    bool rounded = false;
    // A measure with rows the exact path does not take (coordinates out of
    // its range, lines with a fraction, points with Z or M) is left to
    // SpatiaLite.
    bool areasInSql = false;
    bool linesInSql = false;
    bool pointsInSql = false;
};

bool inRangeRings(const std::vector<Ring>& rings) {
    for (const Ring& ring : rings) {
        for (const Vertex& v : ring) {
            if (!(std::fabs(v.x) <= kExactCoordinateLimit) || !(std::fabs(v.y) <= kExactCoordinateLimit)) return false;
        }
    }
    return true;
}


// The scale of a rounded dose: the finest power of two that keeps its rows,
// and the part of the work area they can meet, within kFineBits. Its items
// are brought from kScale to it and its pending rows join them, clipped to
// the work area where needed.
int rescaleDose(DoseGroup& group, const std::optional<ClipBox>& box, const std::function<void(std::size_t)>& advanced) {
    double reach = 0;
    for (std::size_t i = 0; i < group.areas.size(); ++i) {
        const AreaItem& item = group.areas[i];
        for (const std::int64_t v : {item.minX, item.minY, item.maxX, item.maxY}) {
            reach = std::max(reach, std::fabs(static_cast<double>(v) / kScale));
        }
    }
    for (const PendingArea& pending : group.pendingAreas) {
        for (const std::vector<Ring>& polygon : pending.polygons) {
            for (const Ring& ring : polygon) {
                for (const Vertex& v : ring) reach = std::max({reach, std::fabs(v.x), std::fabs(v.y)});
            }
        }
    }
    reach = std::ceil(reach) + 2;  // the work area is clipped to just beyond the rows
    int shift = kFineBits - std::ilogb(reach) - 1;
    shift = std::max(shift, 1);
    const std::int64_t factor = std::int64_t(1) << (shift - 1);
    // A large dose's rows lie far apart in memory, and bringing them all to
    // scale takes long enough to show in the progress and to be cancelled.
    std::size_t sinceStep = 0;
    const auto step = [&] {
        if (++sinceStep == 4096) advanced(kRescaleWork * std::exchange(sinceStep, 0));
    };
    for (std::size_t i = 0; i < group.areas.size(); ++i) {
        AreaItem& item = group.areas[i];
        step();
        for (const RingSpan ring : item.rings) {
            for (Point64& p : ring) p = Point64{p.x * factor, p.y * factor};
        }
        item.minX *= factor;
        item.minY *= factor;
        item.maxX *= factor;
        item.maxY *= factor;
    }
    const auto scaled = [shift](double v) { return std::llround(std::ldexp(v, shift)); };
    const auto reachUnits = static_cast<std::int64_t>(std::ldexp(reach, shift));
    const auto boxUnits = [&](std::int64_t v) {
        const double clamped = std::clamp(static_cast<double>(v), -reach, reach);
        return std::clamp<std::int64_t>(scaled(clamped), -reachUnits, reachUnits);
    };
    for (PendingArea& pending : group.pendingAreas) {
        step();
        AreaItem item;
        item.source = pending.source;
        Paths64 rings;
        for (const std::vector<Ring>& polygon : pending.polygons) {
            for (std::size_t r = 0; r < polygon.size(); ++r) {
                Path64 path;
                path.reserve(polygon[r].size());
                for (const Vertex& v : polygon[r]) path.push_back(Point64{scaled(v.x), scaled(v.y)});
                if (path.size() > 1 && path.front() == path.back()) path.pop_back();
                if ((r == 0) != (doubledArea(path) > 0)) std::reverse(path.begin(), path.end());
                rings.push_back(std::move(path));
            }
        }
        if (pending.clip && box) {
            Clipper64 clipper;
            clipper.PreserveCollinear(false);
            clipper.AddSubject(rings);
            const std::int64_t x0 = boxUnits(box->minX), y0 = boxUnits(box->minY);
            const std::int64_t x1 = boxUnits(box->maxX), y1 = boxUnits(box->maxY);
            clipper.AddClip({{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}});
            Paths64 clipped;
            if (!clipper.Execute(ClipType::Intersection, FillRule::NonZero, clipped)) {
                throw std::runtime_error("Geometry comparison operation failed");
            }
            if (clipped.empty()) continue;
            rings = std::move(clipped);
        }
        item.rings = group.store.copy(rings);
        setBounds(item);
        group.areas.push_back(item);
    }
    group.pendingAreas.clear();
    group.pendingAreas.shrink_to_fit();
    advanced(kRescaleWork * sinceStep);
    return shift;
}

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
                item = areaItem(decoded_, true, group.store);
            }
            // Crossings of the border at other angles, or of coordinates with
            // a fraction, wait for the dose's fine scale.
            if (item.rings.empty() || !alongGrid(item.rings)) {
                group.pendingAreas.push_back({decoded_.polygons, true, true});
                group.rounded = true;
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
                    group.areas.push_back(areaItem(geometry, source, group.store));
                    if (!alongGrid(group.areas.back().rings)) group.rounded = true;
                } else if (std::all_of(geometry.polygons.begin(), geometry.polygons.end(), inRangeRings)) {
                    group.pendingAreas.push_back({geometry.polygons, source, false});
                    group.rounded = true;
                } else {
                    group.areasInSql = true;
                }
                break;
            case 1:
                if (exactRings(geometry.lines)) {
                    appendSegments(geometry, source, group.lines);
                } else {
                    group.linesInSql = true;
                }
                break;
            default:
                if (geometry.hasZorM) {
                    group.pointsInSql = true;
                } else {
                    group.points[geometry.pointKey] += source ? 1 : -1;
                }
                break;
        }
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

    // Each area row counts when measured, for the divisions before (see
    // AreaComparison) and, on a finer grid, when rescaled.
    std::size_t totalItems = 1, doneItems = 0;
    for (const auto& entry : collector.groups()) {
        const std::size_t rows = entry.second.areas.size() + entry.second.pendingAreas.size();
        const bool rescaled = entry.second.rounded && !entry.second.areasInSql;
        totalItems += (kMeasureWork + kDivideWork + (rescaled ? kRescaleWork : 0)) * rows;
    }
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
            advanced((kMeasureWork + kDivideWork) * (group.areas.size() + group.pendingAreas.size()));
        } else {
            const int shift = group.rounded ? rescaleDose(group, box, advanced) : 1;
            AreaComparison(group.areas, group.store, shift, group.rounded, cancel, advanced)
                .run(row.missingArea, row.addedArea);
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
