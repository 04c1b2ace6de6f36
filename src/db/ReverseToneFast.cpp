// The fast pass of step 11 (ReverseTonePass.h): each sub field's pieces read
// once from their blobs and united in exact integers, the cell less their
// union written once; a cell it cannot answer as SpatiaLite would goes to
// the reference (ReverseToneReference.cpp).
//
// Which pieces a cell takes is the reference's touch test: a piece meeting
// the closed box that ends 1 pm before the cell's far edges (boxPolygonWkt).
// Each taken piece is clipped to the whole cell and subtracted, and a piece
// meeting only the cell's edge takes no area, so the reference stores the
// cell, to its far edges, less the union of its taken pieces. A polygon
// piece is taken as SpatiaLite's ST_MakeValid reads it: its rings even-odd,
// as step 8 writes a cell's parts and holes as rings of one polygon. Lines
// and points take no area.
//
// The union and the difference are exact where edges are axis-parallel or
// at 45 degrees; where slanted edges cross, the crossing is rounded to the
// picometre where SpatiaLite keeps its fraction. A cell goes the reference's
// way, counted, when a piece touching it is one this cannot read as
// SpatiaLite does: a ring that crosses itself or is not closed, coordinates
// beyond 2^46 or not whole, a collection, or a blob the reader does not take;
// and when the cell is under 2 pm wide or high, whose touch box is the whole
// cell (touchBoxWkt).
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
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
#include "geoformat/GeometryText.h"
#include "geoformat/SpatialiteBlob.h"
#include "platform/clipper/Clipper64.h"
#include "utils/FallbackCounts.h"
#include "utils/SqliteStatement.h"

namespace reversetone {

namespace {

enum class PieceUse { Area, Nothing, Reference };

struct FastPiece {
    PieceUse use = PieceUse::Nothing;
    RingBox box;
    Paths64 rings;  // Area: outer rings counter-clockwise, holes clockwise, not closed
};

// The ring without points repeated next to each other, closed.
Path64 withoutRepeats(const Path64& ring) {
    Path64 out;
    out.reserve(ring.size());
    for (const Point64& p : ring) {
        if (out.empty() || !(out.back() == p)) out.push_back(p);
    }
    if (out.size() > 1 && !(out.back() == out.front())) out.push_back(out.front());
    return out;
}

// The box of every coordinate, widened to whole picometres.
bool blobBox(const BlobGeometry& geometry, RingBox& box) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const BlobPart& part : geometry.parts) {
        for (const BlobPath& path : part.paths) {
            for (const BlobCoordinate& p : path) {
                x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
                x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
            }
        }
    }
    constexpr double limit = 9.0e18;
    if (!(x0 <= x1 && y0 <= y1)) return false;
    box = {static_cast<std::int64_t>(std::max(std::floor(x0), -limit)),
           static_cast<std::int64_t>(std::max(std::floor(y0), -limit)),
           static_cast<std::int64_t>(std::min(std::ceil(x1), limit)),
           static_cast<std::int64_t>(std::min(std::ceil(y1), limit))};
    return true;
}

// The area of one polygon part, its rings even-odd; false where a ring is
// not one this can read as SpatiaLite does.
bool polygonArea(const BlobPart& part, Paths64& area) {
    Paths64 rings;
    for (const Path64& ring : integerPaths(part)) {
        if (ring.size() < 4 || !(ring.front() == ring.back())) return false;
        Path64 plain = withoutRepeats(ring);
        const RingCheck check = validateRing(plain);
        if (check == RingCheck::Degenerate) continue;  // no area
        if (check != RingCheck::Valid) return false;
        rings.push_back(std::move(plain));
    }
    if (rings.size() == 1) {
        Path64& ring = rings.front();
        const bool counterClockwise = ringOrientation(ring).counterClockwise;
        ring.pop_back();
        if (!counterClockwise) std::reverse(ring.begin(), ring.end());
        area.push_back(std::move(ring));
        return true;
    }
    if (rings.empty()) return true;
    Clipper64 clipper;
    clipper.AddSubject(rings);
    Paths64 united;
    if (!clipper.Execute(ClipType::Union, FillRule::EvenOdd, united)) return false;
    for (Path64& ring : united) area.push_back(std::move(ring));
    return true;
}

FastPiece readPiece(const void* data, std::size_t size) {
    FastPiece piece;
    BlobGeometry geometry;
    if (!decodeSpatialiteBlob(data, size, geometry)) {
        piece.use = PieceUse::Reference;
        piece.box = {INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX};
        return piece;
    }
    if (!blobBox(geometry, piece.box)) return piece;  // empty: touches nothing
    switch (geometry.kind) {
        case WktGeometryKind::Polygon:
        case WktGeometryKind::MultiPolygon:
            break;
        case WktGeometryKind::Point:
        case WktGeometryKind::LineString:
        case WktGeometryKind::MultiPoint:
        case WktGeometryKind::MultiLineString:
            return piece;
        default:
            piece.use = PieceUse::Reference;
            return piece;
    }
    if (!plainIntegers(geometry)) {
        piece.use = PieceUse::Reference;
        return piece;
    }
    for (const BlobPart& part : geometry.parts) {
        if (part.kind != WktGeometryKind::Polygon || !polygonArea(part, piece.rings)) {
            piece.use = PieceUse::Reference;
            piece.rings.clear();
            return piece;
        }
    }
    piece.use = piece.rings.empty() ? PieceUse::Nothing : PieceUse::Area;
    return piece;
}

// The piece's area, edges included, meets the closed box.
bool pieceMeets(const FastPiece& piece, const RingBox& touch) {
    if (!boxesMeet(piece.box, touch)) return false;
    if (touch.minX <= piece.box.minX && piece.box.maxX <= touch.maxX && touch.minY <= piece.box.minY &&
        piece.box.maxY <= touch.maxY) {
        return true;
    }
    const Point64 corners[] = {{touch.minX, touch.minY},
                               {touch.maxX, touch.minY},
                               {touch.maxX, touch.maxY},
                               {touch.minX, touch.maxY}};
    for (const Path64& ring : piece.rings) {
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Point64& a = ring[i];
            const Point64& b = ring[(i + 1) % n];
            if (boxHolds(touch, a)) return true;
            const RingBox edge{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
            if (!boxesMeet(edge, touch)) continue;
            for (int k = 0; k < 4; ++k) {
                if (segmentsIntersectClosed(a, b, corners[k], corners[(k + 1) % 4])) return true;
            }
        }
    }
    // No edge meets the box's edges and no vertex lies in it: the box lies
    // wholly inside the area or wholly outside.
    int around = 0;
    for (const Path64& ring : piece.rings) {
        if (ringContainsStrictly(ring, corners[0])) ++around;
    }
    return around % 2 == 1;
}

// Where a point lies against a ring (not closed): 1 inside, 0 on an edge,
// -1 outside. Exact: coordinates are plain (|v| <= 2^46).
int placeAgainst(const Path64& ring, const Point64& p) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[(i + 1) % n];
        const __int128 cross = static_cast<__int128>(b.x - a.x) * (p.y - a.y) -
                               static_cast<__int128>(p.x - a.x) * (b.y - a.y);
        if (cross == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
            p.y <= std::max(a.y, b.y)) {
            return 0;
        }
        // The edge crosses the ray from p towards +x.
        if ((a.y > p.y) != (b.y > p.y) && (b.y > a.y ? cross > 0 : cross < 0)) inside = !inside;
    }
    return inside ? 1 : -1;
}

__int128 doubledArea(const Path64& ring) {
    __int128 sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[(i + 1) % ring.size()];
        sum += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
    }
    return sum;
}

bool boxHoldsBox(const RingBox& outer, const RingBox& inner) {
    return outer.minX <= inner.minX && inner.maxX <= outer.maxX && outer.minY <= inner.minY && inner.maxY <= outer.maxY;
}

// The polygons of the adapter's flat answer (outer rings counter-clockwise,
// holes clockwise), each hole with the smallest outer ring that holds it, as
// the overlay writes them: closed, outer rings clockwise and holes
// counter-clockwise. The tree answer would nest them for us, but the engine
// then checks every ring it splits off against every other, which for a
// cell with thousands of holes costs minutes. False when a hole finds no
// outer ring.
bool polygonsOf(const Paths64& rings, std::vector<Paths64>& polygons) {
    const auto written = [](const Path64& ring) {
        Path64 out(ring.rbegin(), ring.rend());
        out.push_back(out.front());
        return out;
    };
    struct Outer {
        std::size_t ring;
        __int128 area;
        RingBox box;
        std::size_t polygon;
    };
    std::vector<Outer> outers;
    std::vector<std::size_t> holes;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (rings[i].size() < 3) continue;
        const __int128 area = doubledArea(rings[i]);
        if (area > 0) {
            outers.push_back({i, area, boxOf(rings[i]), 0});
        } else if (area < 0) {
            holes.push_back(i);
        }
    }
    std::sort(outers.begin(), outers.end(), [](const Outer& a, const Outer& b) { return a.area < b.area; });
    const std::size_t first = polygons.size();
    for (Outer& outer : outers) {
        outer.polygon = polygons.size();
        polygons.push_back({written(rings[outer.ring])});
    }
    for (const std::size_t h : holes) {
        const Path64& hole = rings[h];
        const RingBox box = boxOf(hole);
        const Outer* holder = nullptr;
        for (const Outer& outer : outers) {
            if (!boxHoldsBox(outer.box, box)) continue;
            if (outers.size() == 1) {
                holder = &outer;
                break;
            }
            // Rings of the answer touch at points at most: the first point of
            // the hole off the outer ring tells.
            int place = 0;
            for (std::size_t k = 0; k < hole.size() && place == 0; ++k) place = placeAgainst(rings[outer.ring], hole[k]);
            if (place >= 0) {
                holder = &outer;
                break;
            }
        }
        if (holder == nullptr) {
            polygons.resize(first);
            return false;
        }
        polygons[holder->polygon].push_back(written(hole));
    }
    return true;
}

// The union of many pieces, a few at a time and then the unions two by two,
// whose rings have lost the edges the pieces hid from each other. One sweep
// over all of them pays for every edge alive at every level it stops at,
// which where hundreds of pieces pile up on each other costs minutes a cell.
// Each union rounds where slanted edges cross, so the next one works on
// edges up to half a picometre off: it is taken only for such piles.
bool unitedPieces(const std::vector<const FastPiece*>& pieces, Paths64& united) {
    constexpr std::size_t kGroup = 16;
    std::vector<Paths64> level;
    Clipper64 clipper;
    clipper.PreserveCollinear(false);
    for (std::size_t i = 0; i < pieces.size(); i += kGroup) {
        clipper.Clear();
        for (std::size_t k = i; k < std::min(pieces.size(), i + kGroup); ++k) clipper.AddSubject(pieces[k]->rings);
        if (!clipper.Execute(ClipType::Union, FillRule::NonZero, level.emplace_back())) return false;
    }
    while (level.size() > 1) {
        std::vector<Paths64> next;
        for (std::size_t i = 0; i < level.size(); i += 2) {
            if (i + 1 == level.size()) {
                next.push_back(std::move(level[i]));
                continue;
            }
            clipper.Clear();
            clipper.AddSubject(level[i]);
            clipper.AddSubject(level[i + 1]);
            if (!clipper.Execute(ClipType::Union, FillRule::NonZero, next.emplace_back())) return false;
        }
        level = std::move(next);
    }
    if (!level.empty()) united = std::move(level.front());
    return true;
}

// Pieces whose boxes cover the cell many times over.
constexpr double kPiledCover = 16.0;

bool piledUp(const ShapeBox& cell, const std::vector<const FastPiece*>& pieces) {
    if (pieces.size() <= 64) return false;
    double covered = 0;
    for (const FastPiece* piece : pieces) {
        const double w = static_cast<double>(std::min(piece->box.maxX, cell.maxX) - std::max(piece->box.minX, cell.minX));
        const double h = static_cast<double>(std::min(piece->box.maxY, cell.maxY) - std::max(piece->box.minY, cell.minY));
        if (w > 0 && h > 0) covered += w * h;
    }
    return covered > kPiledCover * static_cast<double>(cell.maxX - cell.minX) * static_cast<double>(cell.maxY - cell.minY);
}

// Pieces alone in the cell: one ring whose box lies strictly inside the
// cell and meets no other piece's box. The cell less such a piece is the
// cell with its ring as a hole: the clipper need not see it. A dense array
// leaves thousands of them to a cell, and every pass of the clipper costs
// their number times the rings side by side at one height. Found through a
// grid of the cell's boxes; where the boxes would fill the grid many times
// over (large or piled pieces), none is taken as alone.
std::vector<bool> piecesAlone(const ShapeBox& cell, const std::vector<const FastPiece*>& pieces) {
    constexpr std::size_t kFewest = 64;
    constexpr std::size_t kEntriesPerPiece = 8;
    const std::size_t n = pieces.size();
    std::vector<bool> alone(n, false);
    if (n < kFewest) return alone;
    const auto side = static_cast<std::int64_t>(std::min<double>(std::ceil(std::sqrt(static_cast<double>(n))), 2048.0));
    const std::int64_t w = (cell.maxX - cell.minX) / side + 1;
    const std::int64_t h = (cell.maxY - cell.minY) / side + 1;
    const auto column = [&](std::int64_t x) { return (std::clamp(x, cell.minX, cell.maxX) - cell.minX) / w; };
    const auto row = [&](std::int64_t y) { return (std::clamp(y, cell.minY, cell.maxY) - cell.minY) / h; };
    // The buckets each box covers, as offsets into one list per bucket.
    std::vector<std::uint32_t> first(static_cast<std::size_t>(side * side) + 1, 0);
    std::size_t entries = 0;
    const auto eachBucket = [&](const RingBox& box, auto&& each) {
        for (std::int64_t i = column(box.minX); i <= column(box.maxX); ++i) {
            for (std::int64_t j = row(box.minY); j <= row(box.maxY); ++j) each(static_cast<std::size_t>(i * side + j));
        }
    };
    for (const FastPiece* piece : pieces) {
        entries += static_cast<std::size_t>((column(piece->box.maxX) - column(piece->box.minX) + 1) *
                                            (row(piece->box.maxY) - row(piece->box.minY) + 1));
        if (entries > kEntriesPerPiece * n) return alone;
        eachBucket(piece->box, [&](std::size_t b) { ++first[b + 1]; });
    }
    for (std::size_t b = 1; b < first.size(); ++b) first[b] += first[b - 1];
    std::vector<std::uint32_t> bucketed(entries);
    std::vector<std::uint32_t> filled(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
        eachBucket(pieces[k]->box, [&](std::size_t b) { bucketed[filled[b]++] = static_cast<std::uint32_t>(k); });
    }
    for (std::size_t k = 0; k < n; ++k) {
        const RingBox& box = pieces[k]->box;
        if (pieces[k]->rings.size() != 1 || box.minX <= cell.minX || box.maxX >= cell.maxX || box.minY <= cell.minY ||
            box.maxY >= cell.maxY) {
            continue;
        }
        bool meets = false;
        eachBucket(box, [&](std::size_t b) {
            for (std::uint32_t e = first[b]; e < first[b + 1] && !meets; ++e) {
                meets = bucketed[e] != k && boxesMeet(box, pieces[bucketed[e]]->box);
            }
        });
        alone[k] = !meets;
    }
    return alone;
}

// The cell, to its far edges, less the pieces' areas; false when the
// adapter fails.
bool cellLessPieces(const ShapeBox& cell, const std::vector<const FastPiece*>& pieces, std::vector<Paths64>& polygons) {
    const Path64 whole = {{cell.minX, cell.minY}, {cell.maxX, cell.minY}, {cell.maxX, cell.maxY}, {cell.minX, cell.maxY}};
    const std::vector<bool> alone = piecesAlone(cell, pieces);
    std::vector<const FastPiece*> others;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (!alone[k]) others.push_back(pieces[k]);
    }
    Paths64 left;
    if (others.empty()) {
        left.push_back(whole);
    } else {
        Clipper64 clipper;
        if (piledUp(cell, others)) {
            Paths64 united;
            if (!unitedPieces(others, united)) return false;
            clipper.AddSubject(united);
        } else {
            for (const FastPiece* piece : others) clipper.AddSubject(piece->rings);
        }
        clipper.AddClip({whole});
        Paths64 covered;
        if (!clipper.Execute(ClipType::Intersection, FillRule::NonZero, covered)) return false;
        // The adapter offers no difference; within the cell it is the XOR.
        clipper.Clear();
        clipper.AddSubject({whole});
        clipper.AddClip(covered);
        if (!clipper.Execute(ClipType::Xor, FillRule::NonZero, left)) return false;
    }
    // A piece alone, counter-clockwise, as a hole of the answer: clockwise.
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (alone[k]) left.emplace_back(pieces[k]->rings.front().rbegin(), pieces[k]->rings.front().rend());
    }
    return polygonsOf(left, polygons);
}

// The cells in subFieldCells's order (columns, each bottom to top), as runs
// along x and y for finding the cells a box meets.
struct CellGrid {
    explicit CellGrid(const std::vector<ShapeBox>& cells) {
        std::size_t rows = 0;
        while (rows < cells.size() && cells[rows].minX == cells.front().minX) ++rows;
        for (std::size_t j = 0; j < rows; ++j) ys.push_back({cells[j].minY, cells[j].maxY});
        for (std::size_t i = 0; i < cells.size(); i += rows) xs.push_back({cells[i].minX, cells[i].maxX});
    }

    // The cells whose touch boxes ([min, max - 1] both ways) the closed box
    // meets.
    template <typename Each>
    void meeting(const RingBox& box, Each&& each) const {
        const auto first = [](const std::vector<std::pair<std::int64_t, std::int64_t>>& runs, std::int64_t from) {
            return std::partition_point(runs.begin(), runs.end(), [from](const auto& run) { return run.second - 1 < from; }) -
                   runs.begin();
        };
        for (std::size_t i = first(xs, box.minX); i < xs.size() && xs[i].first <= box.maxX; ++i) {
            for (std::size_t j = first(ys, box.minY); j < ys.size() && ys[j].first <= box.maxY; ++j) {
                each(i * ys.size() + j);
            }
        }
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> xs;
    std::vector<std::pair<std::int64_t, std::int64_t>> ys;
};

}  // namespace

int fastPass(TvDBLib& store, const std::string& t, const std::vector<ShapeBox>& cells) {
    const CellGrid grid(cells);
    std::vector<FastPiece> pieces;
    std::vector<std::vector<std::uint32_t>> cellPieces(cells.size());
    std::vector<bool> byReference(cells.size(), false);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        byReference[c] = cells[c].maxX - cells[c].minX < 2 || cells[c].maxY - cells[c].minY < 2;
    }
    {
        SqliteStatement read(store.connection, "select geometry from subfieldshapes_" + t + ";");
        if (!read.ok()) return isCancelled() ? TvErrCancelled : TvErrPrepare;
        int stepped = SQLITE_ROW;
        while ((stepped = read.step()) == SQLITE_ROW) {
            if (isCancelled()) return TvErrCancelled;
            const int type = sqlite3_column_type(read.get(), 0);
            if (type == SQLITE_NULL) continue;  // touches no cell
            FastPiece piece;
            if (type == SQLITE_BLOB) {
                piece = readPiece(sqlite3_column_blob(read.get(), 0),
                                  static_cast<std::size_t>(sqlite3_column_bytes(read.get(), 0)));
            } else {
                piece.use = PieceUse::Reference;
                piece.box = {INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX};
            }
            if (piece.use == PieceUse::Nothing) continue;
            const auto index = static_cast<std::uint32_t>(pieces.size());
            const bool area = piece.use == PieceUse::Area;
            grid.meeting(piece.box, [&](std::size_t c) {
                if (area) {
                    cellPieces[c].push_back(index);
                } else {
                    byReference[c] = true;
                }
            });
            if (area) pieces.push_back(std::move(piece));
        }
        if (stepped != SQLITE_DONE) return stepped == SQLITE_INTERRUPT && isCancelled() ? TvErrCancelled : TvErrNoRow;
    }

    ReferenceCells reference(store, t);
    SqliteStatement insert(store.connection, "insert into reversefieldshapes_" + t + " (orgID, geometry)  VALUES (?," +
                                                 operandSql(2) + ");");
    const StepTransaction transaction(store.connection);
    std::vector<std::uint8_t> blob;
    std::vector<const FastPiece*> taken;
    std::vector<Paths64> polygons;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (isCancelled()) return TvErrCancelled;
        const ShapeBox& cell = cells[c];
        int code = TvErrSuccess;
        taken.clear();
        polygons.clear();
        const RingBox touch{cell.minX, cell.minY, cell.maxX - 1, cell.maxY - 1};
        bool fast = !byReference[c];
        if (fast) {
            for (const std::uint32_t p : cellPieces[c]) {
                if (pieceMeets(pieces[p], touch)) taken.push_back(&pieces[p]);
            }
            if (taken.empty()) {
                polygons.push_back({{{cell.minX, cell.minY}, {cell.maxX, cell.minY}, {cell.maxX, cell.maxY},
                                     {cell.minX, cell.maxY}, {cell.minX, cell.minY}}});
            } else {
                fast = cellLessPieces(cell, taken, polygons);
            }
        }
        if (fast) {
            if (!polygons.empty() && !insert.ok()) return TvErrFinalInsert;
            for (const Paths64& polygon : polygons) {
                writePolygonBlob(polygon, kCutSrid, blob);
                if (!runFragmentInsert(insert.get(), blob, "1")) return TvErrFinalInsert;
            }
        } else {
            countFallback(Fallback::ReverseCellByReference);
            code = reference.cell(cell);
            if (code != TvErrSuccess) return code;
        }
        reportCells(store, c + 1, cells.size());
    }
    return TvErrSuccess;
}

}  // namespace reversetone
