// Step 13 of a cut: every sub-field piece (or, under reverse tone, every
// reversed area) becomes fragments of the final table that the writer can
// expose: points, two-point segments, and triangles and strictly convex
// quadrilaterals, most of them trapezoids with horizontal bases.
//
// An area goes through three levels until its pieces are simple: horizontal
// slabs between its vertex heights, vertical strips between a piece's own x
// values, and the grid of its own x and y values, whose pieces are written
// whatever they are (logged when still not simple).
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "cutgeometry/SlabClip.h"
#include "cutgeometry/SubFieldGrid.h"
#include "cutgeometry/TrapezoidDecomposition.h"
#include "db/AddedColumns.h"
#include "db/CutResultColumns.h"
#include "db/CuttingPages.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentInsertBatch.h"
#include "db/FragmentRows.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "geoformat/PolygonWkb.h"
#include "geoformat/SpatialiteBlob.h"
#include "utils/Logger.h"
#include "utils/PolygonPaths.h"
#include "utils/SqliteStatement.h"

namespace {

// querySqlOneResult's code; on 0 the leading decimal digits of the answer
// (0 when there are none).
int countTable(sqlite3* connection, const std::string& table, std::uint64_t& count) {
    if (isCancelled()) return TvErrCancelled;
    std::string answer;
    const int code = querySqlOneResult(connection, "select count(*) from " + table + ";", answer);
    if (code == TvErrSuccess) count = std::strtoull(answer.c_str(), nullptr, 10);
    return code;
}

bool isSimplePiece(const Path64& closed) { return IsTriangle(closed) || IsQuadrilateral(closed); }

const std::string kPolygonType = "Polygon";

// The stored blob of one closed ring, made in a buffer the thread keeps: a
// fragment costs no allocation of its own.
const std::vector<std::uint8_t>& ringBlob(const Path64& closed) {
    thread_local std::vector<std::uint8_t> bytes;
    writePolygonBlob(closed, kCutSrid, bytes);
    return bytes;
}

// The path closed, without a copy where it is closed already.
const Path64& closedView(const Path64& path, Path64& copy) {
    if (path.size() < 3 || path.back() == path.front()) return path;
    copy = path;
    closePath(copy);
    return copy;
}

bool run(sqlite3* connection, const std::string& sql) {
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Steps 15 and 16 rewrite every row of the final table, and each rewrite
// grows the row and splits the pages that hold it. A table step 12 has just
// made is therefore given step 16's two columns now, by the same
// statements, and step 13 writes each row with what the two steps would
// write into it. Null when the table holds rows already or the values
// cannot be had: the rows are then written as they always were.
std::unique_ptr<FinishedFragmentValues> finishedValuesFor(sqlite3* connection, const std::string& t,
                                                          const CutParameters& grid) {
    {
        SqliteStatement rows(connection, "SELECT 1 FROM " + t + " LIMIT 1;");
        if (!rows.ok() || rows.step() != SQLITE_DONE) return nullptr;
    }
    auto values = std::make_unique<FinishedFragmentValues>(connection, "org_" + t, grid);
    if (!values->prepared()) return nullptr;
    if (!run(connection, "SAVEPOINT tv_finished_rows;")) return nullptr;
    const auto rollBack = [&](bool release) {
        const SharedCancelFlag flag = setThreadCancelFlag(nullptr);
        run(connection, "ROLLBACK TO tv_finished_rows;");
        if (release) run(connection, "RELEASE tv_finished_rows;");
        restoreThreadCancelFlag(flag);
    };
    // Both columns with one reading of the schema instead of one per ALTER
    // TABLE (AddGeometryColumn's ALTER TABLE made the table, so the schema
    // format is 3 or more); the statements themselves where that cannot be
    // done.
    if (!addColumnsWithOneSchemaRead(connection, t, finalTableNumberColumns())) {
        rollBack(false);
        if (!run(connection, finalTableNumberColumnsSql(t))) {
            rollBack(true);
            return nullptr;
        }
    }
    run(connection, "RELEASE tv_finished_rows;");
    return values;
}

}  // namespace

int TvDBLib::TrapezoidalCutting(const std::string& t) {
    if (isCancelled()) return TvErrCancelled;
    finalTableFinished.clear();
    std::vector<KnownBox>().swap(finalTableFinishedBoxes);
    std::unique_ptr<FinishedFragmentValues> finished;
    if (readBlobs && finalTableAwaitingIndex == t && !t.empty()) {
        finished = finishedValuesFor(connection, t, cutParameters);
    }
    const std::string columns = finished ? "orgID,geometry,type,dose,extra,xNum,yNum" : "orgID,geometry,type";
    const std::string rest = finished ? ",?3,?4,?5,?6,?7)" : ",?3)";
    StatementSlotGuard slot(fragmentInsertStatement);
    if (!slot.prepare(connection, "INSERT INTO " + t + " (" + columns + ") VALUES (?1," + kFragmentGeometrySql + rest +
                                      ";")) {
        return TvErrFinalInsert;
    }
    const StepTransaction transaction(connection);
    const PerRowTriggersAside triggers(connection, t, {"ggi_", "tmi_"});
    // Declared after the transaction: its statement is gone before the
    // transaction ends.
    std::optional<FragmentInsertBatch> batch;
    const BatchInUse inUse{fragmentBatch};
    // Ends before the triggers come back: no statement of it is running
    // then.
    const struct FinishedInUse {
        FinishedFragmentValues*& slot;
        FinishedFragmentValues* values;
        ~FinishedInUse() {
            slot = nullptr;
            if (values != nullptr) values->release();
        }
    } finishedInUse{finishedValues, finished.get()};
    if (readBlobs) {
        // Every fragment of a blob the pass reads is written as a blob.
        batch.emplace(connection, fragmentInsertStatement, "INSERT INTO " + t + " (" + columns + ") VALUES ",
                      std::string("(?1,") + kFragmentGeometrySql + rest,
                      finished ? FragmentInsertBatch::kFinishedParameters : 3,
                      finished ? "(?1,?2,?3,?4,?5,?6,?7)" : "(?1,?2,?3)");
        if (!batch->prepared()) return TvErrFinalInsert;
        fragmentBatch = &*batch;
        finishedValues = finished.get();
    }
    const bool reverse = cutParameters.m_bReverseTone;
    const std::string names =
        " pOrgShapes->dbName:" + databaseName + " pOrgShapes->tbName:" + tableName + " newName:" + t + " End err:";

    std::uint64_t total = 0;
    const int counted = reverse ? countReverseFieldShapes(t, total) : countSubFieldShapes(t, total);
    TV_LOG(LogLevel::INFO, (reverse ? "ReverseFieldShapesCount:" : "SubFieldShapesCount:") << names << counted);
    // Without a count the progress of the step has no scale: it stays at the
    // step's start.
    if (counted != TvErrSuccess) total = 0;

    CuttingPageReader reader(connection, (reverse ? "reversefieldshapes_" : "subfieldshapes_") + t, batchSize);
    const auto cutPages = [&] {
        std::vector<CuttingBlobRow> rows;
        std::uint64_t done = 0;
        for (;;) {
            if (isCancelled()) return static_cast<int>(TvErrCancelled);
            int code = isCancelled() ? TvErrCancelled : reader.next(rows);
            TV_LOG(LogLevel::INFO,
                   (reverse ? "ListMoreReverseFieldShapes:" : "ListMoreSubFieldShapes:") << names << code);
            if (code != TvErrSuccess) return code;
            code = cutShapePage(t, rows, reader, done, total);
            if (code != TvErrSuccess) return code;
            if (rows.size() < static_cast<std::size_t>(batchSize)) return static_cast<int>(TvErrSuccess);
            done += static_cast<std::uint64_t>(batchSize);
        }
    };
    int code = cutPages();
    // The fragments made before a failure or a cancel stay written, as they
    // do when each is written at once.
    if (batch && !batch->finish() && code == TvErrSuccess) code = TvErrFinalInsert;
    if (finished) {
        SqliteStatement last(connection, "SELECT ifnull((SELECT max(rowid) FROM " + t +
                                             "), 0), (SELECT min(rowid) FROM " + t + ");");
        if (last.ok() && last.step() == SQLITE_ROW) {
            finalTableFinished = t;
            finalTableFinishedThrough = last.int64(0);
            // The rows took the ids 1 to N in the order they were given.
            std::vector<KnownBox> boxes = finished->takeBoxes();
            if (code == TvErrSuccess && !boxes.empty() && last.int64(1) == 1 &&
                static_cast<std::int64_t>(boxes.size()) == finalTableFinishedThrough) {
                finalTableFinishedBoxes = std::move(boxes);
            }
        }
    }
    return code;
}

int TvDBLib::cutShapePage(const std::string& t, const std::vector<CuttingBlobRow>& rows, CuttingPageReader& reader,
                          std::uint64_t done, std::uint64_t total) {
    if (isCancelled()) return TvErrCancelled;
    BlobGeometry geometry;
    Paths64 rings;
    std::string text;
    for (const CuttingBlobRow& row : rows) {
        if (isCancelled()) return TvErrCancelled;
        int code = TvErrSuccess;
        // Nearly every row is a polygon read without the general reader's
        // allocations.
        const StoredRowRead read = readStoredRow(row.geometry.data(), row.geometry.size(), readBlobs && row.isBlob,
                                                 true, true, rings, geometry);
        if (read == StoredRowRead::PlainPolygon) {
            code = cutPolygonIntoStrips(t, rings, {}, row.orgID);
        } else if (read == StoredRowRead::Geometry) {
            code = cutShapeGeometry(t, geometry, row.orgID);
        } else {
            code = reader.text(row, text);
            if (code == TvErrSuccess) code = cutShapeRow(t, text, row.orgID);
        }
        if (code != TvErrSuccess) return code;
        ++done;
        if (progressCallback != nullptr) {
            const double share = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
            progressCallback->progress(13, share * 100.0 / 17.0 + 1300.0 / 17.0);
        }
    }
    return TvErrSuccess;
}

int TvDBLib::writeSegmentFragments(const std::string& t, const Paths64& segments, const std::string& orgID) {
    for (const Path64& segment : segments) {
        if (isCancelled()) return TvErrCancelled;
        const int code = insertTypedShape(t, lineStringBlob(segment, kCutSrid), orgID, "PolygonLine");
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::cutShapeRow(const std::string& t, const std::string& text, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    switch (wktGeometryType(text)) {
    case WktGeometryKind::Point: return insertTypedShape(t, text, orgID, "Point");
    case WktGeometryKind::LineString: {
        Paths64 segments;
        for (const std::vector<ShapePoint>& s : pathSegments(parseWktCoordinates(text))) {
            segments.push_back({{s[0].x, s[0].y}, {s[1].x, s[1].y}});
        }
        return writeSegmentFragments(t, segments, orgID);
    }
    case WktGeometryKind::MultiLineString: return writeSegmentFragments(t, lineSegmentsFromWkt(text), orgID);
    case WktGeometryKind::Polygon: return cutPolygonIntoStrips(t, polygonPathsFromWkt(text), text, orgID);
    default:
        // MULTIPOLYGON, MULTIPOINT, GEOMETRYCOLLECTION and unknown text: the
        // passes before never write them; a row of one ends the step.
        return TvErrUnhandledGeometry;
    }
}

int TvDBLib::cutShapeGeometry(const std::string& t, const BlobGeometry& geometry, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    switch (geometry.kind) {
    case WktGeometryKind::Point:
        return insertTypedShape(t, pointBlob(integerPaths(geometry.parts[0]).front().front(), kCutSrid), orgID, "Point");
    case WktGeometryKind::LineString:
        return writeSegmentFragments(t, pathSegments(integerPaths(geometry.parts[0]).front()), orgID);
    case WktGeometryKind::MultiLineString: {
        Paths64 segments;
        for (const BlobPart& line : geometry.parts) {
            for (Path64& segment : pathSegments(integerPaths(line).front())) segments.push_back(std::move(segment));
        }
        return writeSegmentFragments(t, segments, orgID);
    }
    case WktGeometryKind::Polygon: return cutPolygonIntoStrips(t, polygonRings(geometry.parts[0]), {}, orgID);
    default: return TvErrUnhandledGeometry;
    }
}

int TvDBLib::cutPolygonIntoStrips(const std::string& t, const Paths64& rings, const std::string& text,
                                  const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    // Kept by the thread: a piece allocates none of them. Nothing below
    // comes back here.
    thread_local std::vector<std::int64_t> xs;
    thread_local std::vector<std::int64_t> ys;
    thread_local Paths64 pieces;
    distinctXs(rings, xs);
    if (xs.empty()) return TvErrSuccess;
    // Most slabs of a simple ring are one trapezoid, known without a clip.
    const bool simple = rings.size() == 1 && simpleRing(rings.front());
    SlabClip slabs(rings);
    distinctYs(rings, ys);
    for (std::size_t level = 1; level < ys.size(); ++level) {
        const std::int64_t y0 = ys[level - 1];
        const std::int64_t y1 = ys[level];
        if (isCancelled()) return TvErrCancelled;
        pieces.resize(1);
        if (!simple || !slabTrapezoid(rings.front(), y0, y1, pieces.front())) {
            const Path64 slab = {{xs.front(), y0}, {xs.front(), y1}, {xs.back(), y1}, {xs.back(), y0}, {xs.front(), y0}};
            pieces = slabs.clip(slab, y0, y1);
        }
        if (pieces.empty()) continue;
        const int code = decomposeSlabPieces(t, pieces, orgID);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::decomposeSlabPieces(const std::string& t, const Paths64& pieces, const std::string& orgID) {
    Path64 copy;
    for (const Path64& piece : pieces) {
        if (isCancelled()) return TvErrCancelled;
        const Path64& closed = closedView(piece, copy);
        if (closed.empty()) return TvErrUnhandledGeometry;
        if (closed.size() == 1 || isDegenerateRing(closed)) continue;
        const int code = isSimplePiece(closed) ? insertTypedShape(t, ringBlob(closed), orgID, kPolygonType)
                                               : decomposeStripPieces(t, piece, orgID);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::decomposeStripPieces(const std::string& t, const Path64& piece, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    // A piece of many vertices takes a clip per column: the cancel is asked
    // before each.
    const Paths64 strips = splitIntoColumns(piece, isCancelled);
    if (isCancelled()) return TvErrCancelled;
    Path64 copy;
    for (const Path64& strip : strips) {
        if (isCancelled()) return TvErrCancelled;
        const Path64& closed = closedView(strip, copy);
        if (closed.size() <= 1 || isDegenerateRing(closed)) continue;
        const int code = isSimplePiece(closed) ? insertTypedShape(t, ringBlob(closed), orgID, kPolygonType)
                                               : trapezoidDecompose(t, strip, orgID);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::trapezoidDecompose(const std::string& t, const Path64& piece, const std::string& orgID) {
    if (isCancelled()) return TvErrCancelled;
    const Paths64 cells = splitIntoCells(piece, isCancelled);
    if (isCancelled()) return TvErrCancelled;
    for (const Path64& cleaned : cleanPolygonPaths(cells)) {
        if (isCancelled()) return TvErrCancelled;
        const Path64 closed = closedCopy(cleaned);
        if (closed.size() <= 1 || isDegenerateRing(closed)) continue;
        if (!isSimplePiece(closed)) TV_LOG(LogLevel::ERROR, "!IsTriangle(solution) && !IsQuadrilateral(solution)");
        const int code = insertTypedShape(t, ringBlob(closed), orgID, kPolygonType);
        if (code != TvErrSuccess) return code;
    }
    return TvErrSuccess;
}

int TvDBLib::insertTypedShape(const std::string& t, const std::string& geometry, const std::string& orgID,
                              const std::string& type) {
    if (isCancelled()) return TvErrCancelled;
    if (fragmentInsertStatement == nullptr) return TvErrFinalInsert;
    if (fragmentBatch != nullptr && finishedValues != nullptr) {
        FinishedFragment finished;
        if (!finishedValues->forText(geometry, orgID, finished)) return TvErrFinalInsert;
        return fragmentBatch->add(geometry, false, orgID, type, &finished) ? TvErrSuccess : TvErrFinalInsert;
    }
    if (fragmentBatch != nullptr) return fragmentBatch->add(geometry, false, orgID, type) ? TvErrSuccess : TvErrFinalInsert;
    return runFragmentInsert(fragmentInsertStatement, geometry, orgID, type) ? TvErrSuccess : TvErrFinalInsert;
}

int TvDBLib::insertTypedShape(const std::string& t, const std::vector<std::uint8_t>& geometry, const std::string& orgID,
                              const std::string& type) {
    if (isCancelled()) return TvErrCancelled;
    if (fragmentInsertStatement == nullptr) return TvErrFinalInsert;
    if (fragmentBatch != nullptr && finishedValues != nullptr) {
        FinishedFragment finished;
        if (!finishedValues->forBlob(geometry, orgID, finished)) return TvErrFinalInsert;
        return fragmentBatch->add(geometry, orgID, type, &finished) ? TvErrSuccess : TvErrFinalInsert;
    }
    if (fragmentBatch != nullptr) return fragmentBatch->add(geometry, orgID, type) ? TvErrSuccess : TvErrFinalInsert;
    return runFragmentInsert(fragmentInsertStatement, geometry, orgID, type) ? TvErrSuccess : TvErrFinalInsert;
}

int TvDBLib::readSubFieldPage(const std::string& t, std::optional<std::int64_t>& afterId,
                              std::vector<std::vector<std::string>>& rows) {
    if (isCancelled()) return TvErrCancelled;
    return readCuttingPage(connection, "subfieldshapes_" + t, batchSize, afterId, rows);
}

int TvDBLib::countSubFieldShapes(const std::string& t, std::uint64_t& count) {
    return countTable(connection, "subfieldshapes_" + t, count);
}

int TvDBLib::countReverseFieldShapes(const std::string& t, std::uint64_t& count) {
    return countTable(connection, "reversefieldshapes_" + t, count);
}
