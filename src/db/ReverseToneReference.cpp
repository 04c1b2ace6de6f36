// The reference pass of step 11 (ReverseTonePass.h), which the pass of
// before still is, and which takes the cells the fast pass cannot answer as
// SpatiaLite would (ReverseToneFast.cpp).
//
// The reference asks SpatiaLite the same questions, in the same order, as one
// query per cell over every piece and one statement prepared per question
// did (reverseOneSubField still does, the reference the step is held to):
// the pieces' boxes go into a temporary R*Tree once, each cell's touch query
// looks only at the pieces whose boxes meet the cell, and the statements are
// prepared once for the step, which writes inside one savepoint. The
// geometry goes from one question to the next as blobs wherever its text
// would have read back to the same numbers (see Operand), so SpatiaLite
// neither writes nor parses it as text there, and sets of polygons are
// split without a query per member. An area with fractional coordinates
// (where slanted edges cross) goes on as the blob of the numbers its text
// reads back to (see areasThroughText). A difference whose answer the overlay's
// rule gives (a piece meeting no ring of the area, see knownDifference) is
// not asked; every other question is, in the same order. Each difference
// works on what all the pieces before it left, so where pieces overlap and
// share cells its cost grows with every piece.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cutgeometry/PointsBox.h"
#include "cutgeometry/RingValidation.h"
#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentRows.h"
#include "db/ReverseTonePasses.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "geoformat/SpatialiteBlob.h"
#include "platform/clipper/Paths64.h"
#include "utils/SqliteStatement.h"

namespace reversetone {

namespace {

// The boxes of subfieldshapes_<t> in a temporary R*Tree, dropped with the
// object. The R*Tree rounds its boxes outward, and a piece whose box cannot
// be read gets an endless one, so every piece the touch test takes is among
// those the R*Tree names.
class PieceBoxes {
public:
    PieceBoxes(sqlite3* connection, const std::string& t)
        : connection_(connection), name_("temp.\"reverse_boxes_" + t + "\"") {}
    ~PieceBoxes() {
        if (!made_) return;
        SharedCancelFlag flag = setThreadCancelFlag(nullptr);
        sqlite3_exec(connection_, ("DROP TABLE IF EXISTS " + name_ + ";").c_str(), nullptr, nullptr, nullptr);
        restoreThreadCancelFlag(std::move(flag));
    }
    PieceBoxes(const PieceBoxes&) = delete;
    PieceBoxes& operator=(const PieceBoxes&) = delete;

    bool build(const std::string& t) {
        const std::string sql = "DROP TABLE IF EXISTS " + name_ + ";CREATE VIRTUAL TABLE " + name_ +
                                " USING rtree(id, minX, maxX, minY, maxY);";
        if (sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        made_ = true;
        const std::string fill = "INSERT INTO " + name_ +
                                 " (id, minX, maxX, minY, maxY) SELECT id, min(x0, x1), max(x0, x1), min(y0, y1), max(y0, y1) FROM "
                                 "(SELECT id, coalesce(MbrMinX(geometry), -3e38) AS x0, coalesce(MbrMaxX(geometry), "
                                 "3e38) AS x1, coalesce(MbrMinY(geometry), -3e38) AS y0, coalesce(MbrMaxY(geometry), "
                                 "3e38) AS y1 FROM subfieldshapes_" + t + ");";
        return sqlite3_exec(connection_, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    const std::string& name() const { return name_; }

private:
    sqlite3* connection_;
    std::string name_;
    bool made_ = false;
};

// Steps a prepared statement through its rows as queryColumn read them: a
// NULL first column is marked "---" on standard output and skipped, every
// other row goes to each (which may end the reading with its code); the code
// of the end.
template <typename Each>
int readRows(SqliteStatement& statement, Each&& each) {
    int stepped = SQLITE_ROW;
    while ((stepped = statement.step()) == SQLITE_ROW) {
        if (statement.isNull(0)) {
            std::cout << "---" << std::flush;
            continue;
        }
        const int code = each(statement.get());
        if (code != TvErrSuccess) {
            sqlite3_reset(statement.get());
            return code;
        }
    }
    sqlite3_reset(statement.get());
    if (stepped == SQLITE_DONE) return TvErrSuccess;
    if (stepped == SQLITE_INTERRUPT && isCancelled()) return TvErrCancelled;
    return TvErrNoRow;
}

// Every non-NULL first column appended as text.
int readColumn(SqliteStatement& statement, std::vector<std::string>& list) {
    return readRows(statement, [&](sqlite3_stmt* row) -> int {
        list.push_back(columnText(row, 0));
        return TvErrSuccess;
    });
}

}  // namespace

int flattenAreas(TvDBLib& store, const std::vector<std::string>& answers, std::vector<std::string>& areas) {
    std::vector<std::string> flattened;
    for (const std::string& answer : answers) {
        if (isCancelled()) return TvErrCancelled;
        const WktGeometryKind kind = wktGeometryType(answer);
        if (kind == WktGeometryKind::Polygon) {
            flattened.push_back(answer);
        } else if (kind == WktGeometryKind::MultiPolygon) {
            // A member that cannot be fetched would silently lose part of
            // the area to be exposed.
            const int code = store.splitMultiPolygonText(answer, flattened);
            if (code != TvErrSuccess) return code;
        }
    }
    areas = std::move(flattened);
    return TvErrSuccess;
}

namespace {

// One geometry of the step's questions. The step used to hand SpatiaLite
// every geometry as the text of its last answer, to be parsed again. Where
// every coordinate is an integer within 2^46 (none of them -0), the operand
// is instead the blob of those points, built from the answer's blob without
// text: what GeomFromText(text, 3857) made of the text wherever the text
// wrote them whole. Above about 2^44 the text rounds to a hundredth
// (70368744175664 reads "70368744175663.99"); the blob keeps the point.
// A difference's areas with other coordinates are the blob of what their
// text reads back to (areasThroughText). Any other geometry keeps its text
// and is asked about as before.
struct Operand {
    std::vector<std::uint8_t> blob;  // empty: the text stands, or rings not yet written
    std::string text;
    // A plain polygon's closed rings, outer first, where they are known; an
    // area may hold only these until it is asked about or stored.
    Paths64 rings;
    // An area's rings checked for what the overlay needs to keep them as
    // they are (see keepsItsRings): 0 not yet, 1 yes, -1 no.
    int clean = 0;
};

Operand textOperand(std::string text) { return Operand{{}, std::move(text), {}, 0}; }

// The blob of an area known by its rings alone.
void writeBlob(Operand& operand) {
    if (operand.blob.empty() && !operand.rings.empty()) operand.blob = polygonBlob(operand.rings, kCutSrid);
}

}  // namespace

std::string operandSql(int index) {
    const std::string p = "?" + std::to_string(index);
    return "CASE WHEN typeof(" + p + ") = 'blob' THEN " + p + " ELSE GeomFromText(" + p + ", 3857) END";
}

namespace {

bool bindOperand(SqliteStatement& statement, int index, const Operand& operand) {
    if (operand.blob.empty()) return statement.bind(index, operand.text);
    return sqlite3_bind_blob(statement.get(), index, operand.blob.data(), static_cast<int>(operand.blob.size()),
                             SQLITE_STATIC) == SQLITE_OK;
}

bool hasNegativeZero(const BlobGeometry& geometry) {
    for (const BlobPart& part : geometry.parts) {
        for (const BlobPath& path : part.paths) {
            for (const BlobCoordinate& p : path) {
                if ((p.x == 0.0 && std::signbit(p.x)) || (p.y == 0.0 && std::signbit(p.y))) return true;
            }
        }
    }
    return false;
}

// The first column's blob decoded, when its text would read back exactly.
bool plainBlob(sqlite3_stmt* row, BlobGeometry& geometry) {
    if (sqlite3_column_type(row, 0) != SQLITE_BLOB) return false;
    const void* data = sqlite3_column_blob(row, 0);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 0));
    return decodeSpatialiteBlob(data, size, geometry) && plainIntegers(geometry) && !hasNegativeZero(geometry);
}

// The rings of a polygon part as its text gives them back; false where
// GeomFromText might read the text otherwise (no ring, a ring under four
// points or not closed), which then stands.
bool plainRings(const BlobPart& part, Paths64& rings) {
    if (part.kind != WktGeometryKind::Polygon || part.paths.empty()) return false;
    for (const BlobPath& ring : part.paths) {
        if (ring.size() < 4 || ring.front().x != ring.back().x || ring.front().y != ring.back().y) return false;
    }
    rings = integerPaths(part);
    return true;
}

// What GeomFromText(ST_AsText(g), 3857) stores for a plain line, polygon or
// set of polygons; false for any other geometry, whose text then stands.
bool blobThroughText(const BlobGeometry& geometry, std::vector<std::uint8_t>& blob) {
    if (geometry.kind == WktGeometryKind::LineString && geometry.parts.size() == 1 &&
        geometry.parts[0].paths.size() == 1 && geometry.parts[0].paths[0].size() >= 2) {
        blob = lineStringBlob(integerPaths(geometry.parts[0]).front(), kCutSrid);
        return true;
    }
    if (geometry.kind == WktGeometryKind::Polygon && geometry.parts.size() == 1) {
        Paths64 rings;
        if (!plainRings(geometry.parts[0], rings)) return false;
        blob = polygonBlob(rings, kCutSrid);
        return true;
    }
    if (geometry.kind == WktGeometryKind::MultiPolygon && !geometry.parts.empty()) {
        std::vector<Paths64> members;
        for (const BlobPart& part : geometry.parts) {
            if (!plainRings(part, members.emplace_back())) return false;
        }
        blob = multiPolygonBlob(members, kCutSrid);
        return true;
    }
    return false;
}

// What the difference answers where a piece meets no ring of the area.
// SpatiaLite hands the difference to GEOS's overlay, which rebuilds every ring
// it keeps: a ring that meets no other ring and does not touch itself is one
// edge of the overlay's graph, and the ring is written from that edge's
// second point on, closed there, in the direction that has the result on its
// right (outer rings clockwise, holes counter-clockwise). The kept rings come
// in the order their edges entered the graph: the area's outer ring, its
// holes in order, then the piece's ring. So where the piece meets no ring of
// the area, the answer is known without the call: the area rewritten that way,
// with the piece as its last hole when the piece lies in the area's inside.
// Every other case (rings that touch, a hole or the whole area inside the
// piece, lines, sets of polygons, fractional or text operands) is asked as
// before. Each step first checks the rule against a few real answers and asks
// every question when they differ (another GEOS).

// A closed ring the overlay takes as one edge: valid (no two edges meeting
// but neighbours at their shared point), no point repeated next to itself
// and no edge turning straight back, which the overlay would split or
// shorten. Coordinates are plain (|v| <= 2^46), so 128-bit products are exact.
bool oneEdgeRing(const Path64& ring) {
    if (validateRing(ring) != RingCheck::Valid || !ringOrientation(ring).ok) return false;
    const std::size_t n = ring.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& a = ring[(i + n - 1) % n];
        const Point64& b = ring[i];
        const Point64& c = ring[i + 1];
        if (a == b || b == c) return false;
        const __int128 abx = b.x - a.x;
        const __int128 aby = b.y - a.y;
        const __int128 bcx = c.x - b.x;
        const __int128 bcy = c.y - b.y;
        if (abx * bcy - aby * bcx == 0 && abx * bcx + aby * bcy < 0) return false;
    }
    return true;
}

// Every ring of the area one edge of the overlay's graph: each a one-edge
// ring, no two meeting.
bool keepsItsRings(const Paths64& rings) {
    std::vector<RingBox> boxes;
    for (const Path64& ring : rings) {
        if (!oneEdgeRing(ring)) return false;
        boxes.push_back(boxOf(ring));
    }
    for (std::size_t i = 0; i < rings.size(); ++i) {
        for (std::size_t j = i + 1; j < rings.size(); ++j) {
            if (boxesMeet(boxes[i], boxes[j]) && ringsTouch(rings[i], rings[j])) return false;
        }
    }
    return true;
}

// The ring as the overlay writes a one-edge ring it keeps.
Path64 rewrittenRing(const Path64& ring, bool clockwise) {
    const std::size_t n = ring.size() - 1;
    Path64 out;
    out.reserve(n + 1);
    if (ringOrientation(ring).counterClockwise != clockwise) {
        for (std::size_t i = 1; i <= n; ++i) out.push_back(ring[i]);
        out.push_back(ring[1]);
    } else {
        for (std::size_t i = n; i-- > 0;) out.push_back(ring[i]);
        out.push_back(ring[n - 1]);
    }
    return out;
}

enum class PiecePlace { Unknown, Apart, Inside };

// Where a one-edge piece lies against a kept area, when it meets none of
// its rings: apart (outside the outer ring, or in a hole) or inside.
PiecePlace placePiece(const Path64& piece, const Paths64& area) {
    const RingBox pieceBox = boxOf(piece);
    for (const Path64& ring : area) {
        if (boxesMeet(boxOf(ring), pieceBox) && ringsTouch(ring, piece)) return PiecePlace::Unknown;
    }
    // Nothing meets, so one point tells for each ring.
    if (!ringContainsStrictly(area.front(), piece.front())) {
        return ringContainsStrictly(piece, area.front().front()) ? PiecePlace::Unknown : PiecePlace::Apart;
    }
    for (std::size_t h = 1; h < area.size(); ++h) {
        const Path64& hole = area[h];
        if (boxHolds(boxOf(hole), piece.front()) && ringContainsStrictly(hole, piece.front())) return PiecePlace::Apart;
        if (boxHolds(pieceBox, hole.front()) && ringContainsStrictly(piece, hole.front())) return PiecePlace::Unknown;
    }
    return PiecePlace::Inside;
}

// The difference's answer for a kept area and a one-edge piece placed apart
// or inside.
void placedDifference(const Paths64& area, const Path64& piece, PiecePlace place, Paths64& answer) {
    answer.clear();
    answer.reserve(area.size() + 1);
    answer.push_back(rewrittenRing(area.front(), true));
    for (std::size_t h = 1; h < area.size(); ++h) answer.push_back(rewrittenRing(area[h], false));
    if (place == PiecePlace::Inside) answer.push_back(rewrittenRing(piece, false));
}

// The difference's answer for a kept area and a one-edge piece, when known.
bool knownDifference(const Paths64& area, const Path64& piece, Paths64& answer) {
    const PiecePlace place = placePiece(piece, area);
    if (place == PiecePlace::Unknown) return false;
    placedDifference(area, piece, place, answer);
    return true;
}

// An area SpatiaLite gave as text: the blob of its rings where the text
// reads back exactly, else the text.
Operand areaFromText(std::string text, bool blobs) {
    Operand area;
    if (blobs && plainPolygonText(text, area.rings)) {
        area.blob = polygonBlob(area.rings, kCutSrid);
        return area;
    }
    return textOperand(std::move(text));
}

// The statements of one step 11, prepared once.
struct ReverseToneStatements {
    bool blobs;  // TvDBLib::readBlobs: false keeps every operand as text
    bool known = false;  // differences the overlay's rule answers are not asked
    // Fractional areas go on as blobs (textReadsBack holds).
    bool throughText = false;
    // coordinateThroughText's answers by the coordinate's bits, for the
    // cell: an area's points come back in answer after answer.
    struct ReadBack {
        double value = 0.0;
        bool whole = false;
        bool ok = false;
    };
    std::unordered_map<std::uint64_t, ReadBack> readBack;
    SqliteStatement touching;
    SqliteStatement clip;
    SqliteStatement difference;
    SqliteStatement asText;
    SqliteStatement insert;

    ReverseToneStatements(sqlite3* connection, const std::string& t, const std::string& boxes, bool blobs_)
        : blobs(blobs_),
          touching(connection, "select geometry from subfieldshapes_" + t + " where id in (select id from " + boxes +
                                   " where minX <= ?2 and maxX >= ?3 and minY <= ?4 and maxY >= ?5) and "
                                   "ST_Intersects(geometry, GeomFromText(?1)) group by geometry;"),
          // clipToBox's question.
          clip(connection, "select ST_intersection(GeomFromText(?2), ST_Union(ST_MakeValid(" + operandSql(1) + ")));"),
          difference(connection, "select ST_Difference(" + operandSql(1) + ", " + operandSql(2) + ");"),
          asText(connection, "select ST_AsText(?1);"),
          insert(connection, "insert into reversefieldshapes_" + t + " (orgID, geometry)  VALUES (?," +
                                 operandSql(2) + ");") {}
};

// SpatiaLite's text of the row's first column, as a query selecting
// ST_AsText of it read it.
int textOf(ReverseToneStatements& statements, sqlite3_stmt* row, std::vector<std::string>& texts) {
    SqliteStatement& asText = statements.asText;
    if (!asText.ok()) return TvErrPrepare;
    sqlite3_reset(asText.get());
    if (sqlite3_bind_value(asText.get(), 1, sqlite3_column_value(row, 0)) != SQLITE_OK) return TvErrNoRow;
    return readColumn(asText, texts);
}

// SpatiaLite's text of an operand.
int operandText(ReverseToneStatements& statements, const Operand& operand, std::vector<std::string>& texts) {
    if (operand.blob.empty()) {
        texts.push_back(operand.text);
        return TvErrSuccess;
    }
    SqliteStatement& asText = statements.asText;
    if (!asText.ok()) return TvErrPrepare;
    sqlite3_reset(asText.get());
    if (!bindOperand(asText, 1, operand)) return TvErrNoRow;
    return readColumn(asText, texts);
}

// The difference of two plain polygons as SpatiaLite answers it, when that
// is one plain polygon.
bool askedDifference(ReverseToneStatements& statements, const Paths64& area, const Paths64& piece, Paths64& answer) {
    SqliteStatement& difference = statements.difference;
    if (!difference.ok()) return false;
    sqlite3_reset(difference.get());
    const Operand a{polygonBlob(area, kCutSrid), {}, {}, 0};
    const Operand b{polygonBlob(piece, kCutSrid), {}, {}, 0};
    if (!bindOperand(difference, 1, a) || !bindOperand(difference, 2, b)) return false;
    int rows = 0;
    bool polygon = false;
    int stepped = SQLITE_ROW;
    while ((stepped = difference.step()) == SQLITE_ROW) {
        ++rows;
        BlobGeometry geometry;
        polygon = plainBlob(difference.get(), geometry) && geometry.kind == WktGeometryKind::Polygon &&
                  geometry.parts.size() == 1 && plainRings(geometry.parts[0], answer);
    }
    sqlite3_reset(difference.get());
    return stepped == SQLITE_DONE && rows == 1 && polygon;
}

// The overlay's rule against real answers: pieces clockwise and
// counter-clockwise inside a counter-clockwise square, one in a hole, one
// apart and one beside the square's edge.
bool overlayRuleHolds(ReverseToneStatements& statements) {
    Paths64 area = {{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}}};
    const std::vector<Path64> pieces = {
        {{100, 100}, {100, 300}, {300, 300}, {300, 100}, {100, 100}},
        {{500, 500}, {800, 500}, {800, 650}, {650, 650}, {600, 800}, {500, 500}},
        {{150, 150}, {250, 150}, {250, 250}, {150, 250}, {150, 150}},
        {{2000, 0}, {2100, 0}, {2100, 100}, {2000, 0}},
        {{-50, 400}, {-10, 400}, {-10, 900}, {-50, 900}, {-50, 400}},
        {{900, 100}, {950, 100}, {950, 900}, {900, 900}, {900, 500}, {900, 100}},
    };
    for (const Path64& piece : pieces) {
        Paths64 asked;
        Paths64 known;
        if (!keepsItsRings(area) || !oneEdgeRing(piece) || !askedDifference(statements, area, {piece}, asked) ||
            !knownDifference(area, piece, known) || asked != known) {
            return false;
        }
        area = std::move(asked);
    }
    return true;
}

// A coordinate as GeomFromText reads back its text (coordinateThroughText),
// remembered for the cell.
bool readBackOf(ReverseToneStatements& statements, double x, double& value, bool& whole) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    auto [at, added] = statements.readBack.try_emplace(bits);
    ReverseToneStatements::ReadBack& known = at->second;
    if (added) known.ok = coordinateThroughText(x, known.value, known.whole);
    value = known.value;
    whole = known.whole;
    return known.ok;
}

// The areas the text way makes of a difference's answer, without the text:
// a polygon's text (ST_AsText) is read back by GeomFromText(text, 3857) when
// asked about or stored; a set of polygons' text is read back, and each
// member (ST_GeometryN) written and read back again. A member whose every
// coordinate reads back as a whole number within 2^46 also has its rings,
// as areaFromText gives them. False, nothing added, for any other answer
// (other kinds, rings under four points or not closed, a coordinate
// coordinateThroughText does not know), whose text then stands.
bool areasThroughText(ReverseToneStatements& statements, const BlobGeometry& geometry, std::vector<Operand>& areas) {
    int passes = 0;
    if (geometry.kind == WktGeometryKind::Polygon && geometry.parts.size() == 1) {
        passes = 1;
    } else if (geometry.kind == WktGeometryKind::MultiPolygon && !geometry.parts.empty()) {
        passes = 2;
    } else {
        return false;
    }
    std::vector<Operand> made;
    made.reserve(geometry.parts.size());
    std::vector<BlobPath> rings;
    for (const BlobPart& part : geometry.parts) {
        if (part.kind != WktGeometryKind::Polygon || part.paths.empty()) return false;
        rings.assign(part.paths.size(), {});
        bool whole = true;
        for (std::size_t r = 0; r < part.paths.size(); ++r) {
            const BlobPath& ring = part.paths[r];
            if (ring.size() < 4 || ring.front().x != ring.back().x || ring.front().y != ring.back().y) return false;
            rings[r].reserve(ring.size());
            for (BlobCoordinate p : ring) {
                bool wholeX = false;
                bool wholeY = false;
                for (int pass = 0; pass < passes; ++pass) {
                    if (!readBackOf(statements, p.x, p.x, wholeX) || !readBackOf(statements, p.y, p.y, wholeY)) {
                        return false;
                    }
                }
                whole = whole && wholeX && wholeY;
                rings[r].push_back(p);
            }
        }
        Operand& area = made.emplace_back();
        area.blob = doublePolygonBlob(rings, kCutSrid);
        if (whole) {
            for (const BlobPath& ring : rings) {
                Path64& path = area.rings.emplace_back();
                path.reserve(ring.size());
                for (const BlobCoordinate& p : ring) {
                    path.push_back({static_cast<std::int64_t>(p.x), static_cast<std::int64_t>(p.y)});
                }
            }
        }
    }
    for (Operand& area : made) areas.push_back(std::move(area));
    return true;
}

// coordinateThroughText against SpatiaLite: a polygon of coordinates that
// its text writes in every way the cut meets (fractions rounded up and
// down, halves of the last digit, whole numbers, negative ones, a hundredth
// off near 2^46), read back through ST_AsText and GeomFromText, must give
// the blob built from coordinateThroughText's values. Another SpatiaLite or
// SQLite, or a locale that reads another decimal point, keeps every
// fractional area as text.
bool textReadsBack(sqlite3* connection, ReverseToneStatements& statements) {
    std::vector<double> values = {0.1234565,       1.0 / 3.0,          -2.0 / 3.0,          12.5,
                                  -3.0000005,      1234567.0000004,    -987654.9999996,     42.0,
                                  -17.0,           0.000001,           -0.0000015,          70368744175663.7,
                                  -70368744175663.3, 70368744175600.0, 35184372088831.5,    17592186044415.25};
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 48; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
        values.push_back((unit - 0.5) * std::ldexp(1.0, i % 46));
    }
    if (values.size() % 2 != 0) values.push_back(0.5);
    BlobPath ring;
    BlobPath expected;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        BlobCoordinate p{values[i], values[i + 1]};
        BlobCoordinate q;
        bool wholeX = false;
        bool wholeY = false;
        if (!readBackOf(statements, p.x, q.x, wholeX) || !readBackOf(statements, p.y, q.y, wholeY)) continue;
        ring.push_back(p);
        expected.push_back(q);
    }
    ring.push_back(ring.front());
    expected.push_back(expected.front());
    statements.readBack.clear();
    const std::vector<std::uint8_t> asked = doublePolygonBlob(std::vector<BlobPath>{ring}, kCutSrid);
    SqliteStatement question(connection, "select GeomFromText(ST_AsText(?1), 3857);");
    if (!question.ok() || sqlite3_bind_blob(question.get(), 1, asked.data(), static_cast<int>(asked.size()),
                                            SQLITE_STATIC) != SQLITE_OK ||
        question.step() != SQLITE_ROW || sqlite3_column_type(question.get(), 0) != SQLITE_BLOB) {
        return false;
    }
    const std::vector<std::uint8_t> answer = doublePolygonBlob(std::vector<BlobPath>{expected}, kCutSrid);
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(question.get(), 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(question.get(), 0));
    return size == answer.size() && std::equal(answer.begin(), answer.end(), bytes);
}

// The pieces the touch query names for a cell, in its order.
int touchingShapes(ReverseToneStatements& statements, const ShapeBox& cell, std::vector<Operand>& shapes) {
    SqliteStatement& touching = statements.touching;
    if (!touching.ok()) return TvErrPrepare;
    sqlite3_reset(touching.get());
    // The touch test's polygon ends 1 pm before the cell's far edges but in
    // a cell under 2 pm across (touchBoxWkt); the R*Tree is asked for the
    // closed cell, which holds it.
    if (!touching.bind(1, touchBoxWkt(cell)) || !touching.bind(2, static_cast<double>(cell.maxX)) ||
        !touching.bind(3, static_cast<double>(cell.minX)) || !touching.bind(4, static_cast<double>(cell.maxY)) ||
        !touching.bind(5, static_cast<double>(cell.minY))) {
        return TvErrNoRow;
    }
    return readRows(touching, [&](sqlite3_stmt* row) -> int {
        BlobGeometry geometry;
        Operand shape;
        if (statements.blobs && plainBlob(row, geometry) && blobThroughText(geometry, shape.blob)) {
            shapes.push_back(std::move(shape));
            return TvErrSuccess;
        }
        std::vector<std::string> texts;
        const int code = textOf(statements, row, texts);
        for (std::string& text : texts) shapes.push_back(textOperand(std::move(text)));
        return code;
    });
}

// clipToBox's answer for one piece: the piece within the cell, lines as
// single segments.
int clipShape(TvDBLib& store, ReverseToneStatements& statements, const Operand& shape, const ShapeBox& cell,
              std::vector<Operand>& pieces) {
    std::vector<std::string> texts;
    const auto asBefore = [&](const std::string& text) {
        const int code = store.clipToBox(text, cell, texts);
        for (std::string& piece : texts) pieces.push_back(textOperand(std::move(piece)));
        return code;
    };
    if (shape.blob.empty()) return asBefore(shape.text);
    SqliteStatement& clip = statements.clip;
    if (!clip.ok()) return TvErrPrepare;
    sqlite3_reset(clip.get());
    if (!bindOperand(clip, 1, shape) || !clip.bind(2, boxAreaPolygonWkt(cell))) return TvErrNoRow;
    bool plain = true;
    int code = readRows(clip, [&](sqlite3_stmt* row) -> int {
        BlobGeometry geometry;
        Operand piece;
        if (!plainBlob(row, geometry)) {
            plain = false;
        } else if (geometry.kind == WktGeometryKind::LineString && geometry.parts.size() == 1) {
            for (const Path64& segment : pathSegments(integerPaths(geometry.parts[0]).front())) {
                pieces.push_back(Operand{lineStringBlob(segment, kCutSrid), {}, {}, 0});
            }
        } else if ((geometry.kind == WktGeometryKind::Polygon || geometry.kind == WktGeometryKind::MultiPolygon) &&
                   blobThroughText(geometry, piece.blob)) {
            if (geometry.kind == WktGeometryKind::Polygon) piece.rings = integerPaths(geometry.parts[0]);
            pieces.push_back(std::move(piece));
        } else {
            plain = false;
        }
        return TvErrSuccess;
    });
    if (code != TvErrSuccess || plain) return code;
    // Text that would not read back exactly, or a kind the text way treats
    // in its own manner: the question again on the piece's text.
    pieces.clear();
    std::vector<std::string> shapeText;
    code = operandText(statements, shape, shapeText);
    if (code != TvErrSuccess || shapeText.empty()) return code;
    return asBefore(shapeText.front());
}

// subtractFromAreas for one piece: each area less the piece, polygons kept
// and sets of polygons split into their members, in order; anything else
// the difference leaves (lines, points, collections) is dropped.
int subtractPiece(TvDBLib& store, ReverseToneStatements& statements, const Operand& piece,
                  std::vector<Operand>& areas) {
    std::vector<Operand> flattened;
    SqliteStatement& difference = statements.difference;
    const bool pieceKept = statements.known && piece.rings.size() == 1 && oneEdgeRing(piece.rings.front());
    for (Operand& area : areas) {
        if (isCancelled()) return TvErrCancelled;
        if (!difference.ok()) return TvErrPrepare;
        if (pieceKept && !area.rings.empty() && area.clean >= 0) {
            // A piece that meets a ring of the area is asked about whatever
            // the rings are, so only a piece apart or inside needs the
            // area's rings checked, which costs the square of their points.
            const PiecePlace place = placePiece(piece.rings.front(), area.rings);
            if (place != PiecePlace::Unknown && area.clean == 0) area.clean = keepsItsRings(area.rings) ? 1 : -1;
            if (place != PiecePlace::Unknown && area.clean > 0) {
                Operand answer;
                placedDifference(area.rings, piece.rings.front(), place, answer.rings);
                answer.clean = 1;
                flattened.push_back(std::move(answer));
                continue;
            }
        }
        writeBlob(area);
        sqlite3_reset(difference.get());
        if (!bindOperand(difference, 1, area) || !bindOperand(difference, 2, piece)) return TvErrNoRow;
        const int code = readRows(difference, [&](sqlite3_stmt* row) -> int {
            BlobGeometry geometry;
            const bool plain = statements.blobs && plainBlob(row, geometry);
            const bool areal = plain && (geometry.kind == WktGeometryKind::Polygon ||
                                         geometry.kind == WktGeometryKind::MultiPolygon);
            if (!plain && statements.throughText && sqlite3_column_type(row, 0) == SQLITE_BLOB &&
                decodeSpatialiteBlob(sqlite3_column_blob(row, 0), static_cast<std::size_t>(sqlite3_column_bytes(row, 0)),
                                     geometry) &&
                areasThroughText(statements, geometry, flattened)) {
                return TvErrSuccess;
            }
            if (areal) {
                // A set of polygons gives its members (ST_GeometryN's), each
                // as its text reads back.
                std::vector<Paths64> members;
                bool plainMembers = !geometry.parts.empty();
                for (const BlobPart& part : geometry.parts) {
                    plainMembers = plainMembers && plainRings(part, members.emplace_back());
                }
                if (plainMembers) {
                    for (Paths64& rings : members) {
                        std::vector<std::uint8_t> blob = polygonBlob(rings, kCutSrid);
                        flattened.push_back(Operand{std::move(blob), {}, std::move(rings), 0});
                    }
                    return TvErrSuccess;
                }
            }
            std::vector<std::string> answers;
            int answered = textOf(statements, row, answers);
            std::vector<std::string> polygons;
            if (answered == TvErrSuccess) answered = flattenAreas(store, answers, polygons);
            for (std::string& polygon : polygons) flattened.push_back(areaFromText(std::move(polygon), statements.blobs));
            return answered;
        });
        if (code != TvErrSuccess) return code;
    }
    areas = std::move(flattened);
    return TvErrSuccess;
}

// reverseOneSubField's answer for one cell. A statement that could not be
// prepared fails where the cell first needs it, as one prepared per question
// did.
int reverseSubField(TvDBLib& store, ReverseToneStatements& statements, const ShapeBox& cell) {
    std::vector<Operand> shapes;
    int code = touchingShapes(statements, cell, shapes);
    if (code != TvErrSuccess) return code;
    if (isCancelled()) return TvErrCancelled;
    std::vector<Operand> areas;
    const Path64 box = {{cell.minX, cell.minY}, {cell.maxX, cell.minY}, {cell.maxX, cell.maxY}, {cell.minX, cell.maxY},
                        {cell.minX, cell.minY}};
    BlobGeometry boxGeometry;
    std::vector<std::uint8_t> boxBlob = polygonBlob({box}, kCutSrid);
    if (statements.blobs && decodeSpatialiteBlob(boxBlob.data(), boxBlob.size(), boxGeometry) &&
        plainIntegers(boxGeometry)) {
        areas.push_back(Operand{std::move(boxBlob), {}, {box}, 0});
    } else {
        areas.push_back(textOperand(boxAreaPolygonWkt(cell)));
    }
    for (const Operand& shape : shapes) {
        if (isCancelled()) return TvErrCancelled;
        std::vector<Operand> pieces;
        code = clipShape(store, statements, shape, cell, pieces);
        if (code != TvErrSuccess) return code;
        for (const Operand& piece : pieces) {
            if (isCancelled()) return TvErrCancelled;
            code = subtractPiece(store, statements, piece, areas);
            if (code != TvErrSuccess) return code;
        }
    }
    if (isCancelled()) return TvErrCancelled;
    if (!areas.empty() && !statements.insert.ok()) return TvErrFinalInsert;
    for (Operand& area : areas) {
        if (isCancelled()) return TvErrCancelled;
        writeBlob(area);
        const bool inserted = area.blob.empty() ? runFragmentInsert(statements.insert.get(), area.text, "1")
                                                : runFragmentInsert(statements.insert.get(), area.blob, "1");
        if (!inserted) return TvErrFinalInsert;
    }
    return TvErrSuccess;
}

}  // namespace

struct ReferenceCells::Reference {
    Reference(TvDBLib& store_, const std::string& t_) : store(store_), t(t_), boxes(store_.connection, t_) {}

    int prepare() {
        if (statements) return TvErrSuccess;
        if (!boxes.build(t)) return isCancelled() ? TvErrCancelled : TvErrPrepare;
        statements = std::make_unique<ReverseToneStatements>(store.connection, t, boxes.name(), store.readBlobs);
        statements->known = store.readBlobs && overlayRuleHolds(*statements);
        statements->throughText = store.readBlobs && textReadsBack(store.connection, *statements);
        return TvErrSuccess;
    }

    int cell(const ShapeBox& cell) {
        const int code = prepare();
        if (code != TvErrSuccess) return code;
        statements->readBack.clear();
        return reverseSubField(store, *statements, cell);
    }

    TvDBLib& store;
    std::string t;
    PieceBoxes boxes;
    std::unique_ptr<ReverseToneStatements> statements;
};

ReferenceCells::ReferenceCells(TvDBLib& store, const std::string& t)
    : reference_(std::make_unique<Reference>(store, t)) {}

ReferenceCells::~ReferenceCells() = default;

int ReferenceCells::prepare() { return reference_->prepare(); }

int ReferenceCells::cell(const ShapeBox& cell) { return reference_->cell(cell); }

int referencePass(TvDBLib& store, const std::string& t, const std::vector<ShapeBox>& cells) {
    ReferenceCells reference(store, t);
    int code = reference.prepare();
    if (code != TvErrSuccess) return code;
    const StepTransaction transaction(store.connection);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (isCancelled()) return TvErrCancelled;
        code = reference.cell(cells[i]);
        if (code != TvErrSuccess) return code;
        reportCells(store, i + 1, cells.size());
    }
    return TvErrSuccess;
}

}  // namespace reversetone
