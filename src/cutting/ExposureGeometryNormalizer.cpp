#include "cutting/ExposureGeometryNormalizer.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include "cutting/CircleRefinement.h"
#include "cutting/ExposureDecomposition.h"
#include "cutting/NormalizerStatements.h"
#include "db/CuttingThreadContext.h"
#include "db/SqlNames.h"
#include "geoformat/SpatialiteBlob.h"
#include "utils/FallbackCounts.h"
#include "utils/Logger.h"

using namespace exposure_normalizer_detail;

namespace {

constexpr std::size_t kMaxRepairIds = 100000;
const char* const kSavepoint = "SAVEPOINT exposure_geometry_normalize;";
const char* const kRelease = "RELEASE exposure_geometry_normalize;";
const char* const kRollback = "ROLLBACK TO exposure_geometry_normalize; RELEASE exposure_geometry_normalize;";
const char* const kCopiedColumns = "type,dose,centerX,centerY,radius1,radius2,angle1,angle2,orgID,groupID,extra,xNum,yNum";

// Puts the thread's cancel flag back however the rollback ends.
class DetachedCancelFlag {
public:
    DetachedCancelFlag() : saved_(setThreadCancelFlag({})) {}
    ~DetachedCancelFlag() { restoreThreadCancelFlag(saved_); }
    DetachedCancelFlag(const DetachedCancelFlag&) = delete;
    DetachedCancelFlag& operator=(const DetachedCancelFlag&) = delete;

private:
    SharedCancelFlag saved_;
};

void expectOneChange(sqlite3* connection, const char* failure) {
    if (sqlite3_changes64(connection) != 1) throw std::runtime_error(failure);
}

// What the scan's function needs: the run's connection and span, where the
// current id goes, and buffers reused for every row.
struct ScanJudge {
    sqlite3* connection;
    std::int64_t minimumSpanPm;
    std::int64_t& currentId;
    Statement asBinary;
    std::string wkb;
    ExposureRing ring;
};

// (id, geometry): 1 when the row is no exposure piece, 0 when it is; an
// error carrying the reader's text when it cannot be read.
void judgeRow(sqlite3_context* call, int, sqlite3_value** values) {
    ScanJudge& judge = *static_cast<ScanJudge*>(sqlite3_user_data(call));
    try {
        checkNormalizeCancelled();
        judge.currentId = sqlite3_value_int64(values[0]);
        sqlite3_value* geometry = values[1];
        const void* blob = sqlite3_value_blob(geometry);
        const int size = sqlite3_value_bytes(geometry);
        if (sqlite3_value_type(geometry) == SQLITE_BLOB && blob != nullptr && size > 0 &&
            storedPolygonAsWkb(blob, static_cast<std::size_t>(size), judge.wkb)) {
            WkbCursor cursor{reinterpret_cast<const unsigned char*>(judge.wkb.data()), judge.wkb.size()};
            readExposureRingInto(cursor, false, judge.ring);
            if (cursor.remaining != 0) throw std::runtime_error(kWkbTrailingBytes);
        } else {
            if (!judge.asBinary) {
                judge.asBinary = prepareStatement(judge.connection, "SELECT AsBinary(?1);");
            } else {
                sqlite3_reset(judge.asBinary->get());
                sqlite3_clear_bindings(judge.asBinary->get());
            }
            if (sqlite3_bind_value(judge.asBinary->get(), 1, geometry) != SQLITE_OK) {
                throw std::runtime_error(kBindGeometryFailed);
            }
            if (!stepStatement(judge.asBinary)) throw std::runtime_error(sqlite3_errmsg(judge.connection));
            judge.ring = readExposureRingColumn(judge.asBinary->get(), 0);
        }
        sqlite3_result_int(call, isExposurePiece(judge.ring, judge.minimumSpanPm) ? 0 : 1);
    } catch (const std::exception& error) {
        sqlite3_result_error(call, error.what(), -1);
    }
}

// One run over the table. Each statement is prepared once and reused; the
// run object goes away, finalizing them, before the savepoint is released or
// rolled back.
class NormalizeRun {
public:
    NormalizeRun(sqlite3* connection, const std::string& tableName, std::int64_t minimumSpanPm,
                 const CircleRefinementContext* context, std::int64_t& currentId, std::vector<std::string>& refinementLog)
        : connection_(connection),
          tableName_(tableName),
          table_(quoteSqlIdentifier(tableName)),
          minimumSpanPm_(minimumSpanPm),
          context_(context),
          currentId_(currentId),
          refinementLog_(refinementLog) {
        const std::string copy = "INSERT INTO " + table_ + " (" + kCopiedColumns + ",geometry) SELECT " +
                                 kCopiedColumns + ",";
        const std::string from = " FROM " + table_ + " WHERE id=?;";
        insert_.blobSql = copy + "?" + from;
        insert_.textSql = copy + "GeomFromText(?,ST_Srid(geometry))" + from;
        update_.blobSql = "UPDATE " + table_ + " SET geometry=? WHERE id=?;";
        update_.textSql = "UPDATE " + table_ + " SET geometry=GeomFromText(?,ST_Srid(geometry)) WHERE id=?;";
    }

    // The rows are judged inside SQLite by a function of this run, so that
    // only the ids of those that are no exposure piece come out: a row that
    // is one never crosses SQLite's interface. The function reads the stored
    // blob and makes AsBinary's bytes itself where it can
    // (storedPolygonAsWkb); SpatiaLite converts the rest, one prepared
    // statement for all of them. A row that cannot be read fails the scan
    // with the reader's text, its id the current one.
    std::vector<std::int64_t> scan() {
        std::vector<std::int64_t> repair;
        // A name of its own for each scan: registering a name the connection
        // already has would expire its prepared statements.
        static std::atomic<std::uint64_t> scans{0};
        const std::string function = "tv_exposure_piece_refused_" + std::to_string(scans.fetch_add(1));
        // Taken away again however the scan ends, after the statements are
        // gone; failing that (a statement still running on the connection),
        // the name stays unused.
        struct Unregister {
            sqlite3* connection;
            const std::string& name;
            ~Unregister() {
                sqlite3_create_function_v2(connection, name.c_str(), 2, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
            }
        } const unregister{connection_, function};
        ScanJudge judge{connection_, minimumSpanPm_, currentId_, {}, {}, {}};
        if (sqlite3_create_function_v2(connection_, function.c_str(), 2, SQLITE_UTF8, &judge, &judgeRow, nullptr,
                                       nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(connection_));
        }
        Statement statement = prepareStatement(connection_, "SELECT id FROM " + table_ + " WHERE type='Polygon' AND " +
                                                                function + "(id,geometry) ORDER BY id;");
        for (;;) {
            checkNormalizeCancelled();
            const int rc = statement->step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                // The connection's own cancel handler may have ended the step.
                checkNormalizeCancelled();
                throw std::runtime_error(sqlite3_errmsg(connection_));
            }
            currentId_ = statement->int64(0);
            repair.push_back(currentId_);
            if (repair.size() > kMaxRepairIds) throw std::runtime_error("需修复片段数量超出本次局部整理上限");
        }
        finalizeStatement(judge.asBinary);
        finalizeStatement(statement);
        return repair;
    }

    void repair(std::int64_t id) {
        checkNormalizeCancelled();
        currentId_ = id;
        Statement& select =
            reuse(select_, "SELECT AsBinary(geometry),ST_Srid(geometry) FROM " + table_ + " WHERE id=?;");
        bindShapeId(select, 1, id);
        if (!stepStatement(select)) return;  // deleted as an earlier fragment's neighbour
        const ExposureRing ring = readExposureRingColumn(select->get(), 0);
        const std::int32_t srid = sqlite3_column_int(select->get(), 1);
        sqlite3_reset(select->get());

        std::vector<ExposureRing> pieces;
        std::int64_t mergedNeighbour = 0;
        CircleRefinementResult refinement;
        bool decomposed = decomposeExposureRing(ring, minimumSpanPm_, pieces);
        std::vector<MergeCandidate> candidates;
        if (!decomposed) decomposed = mergeWithNeighbour(id, ring, pieces, mergedNeighbour, candidates);
        if (!decomposed && context_ != nullptr) {
            for (const MergeCandidate& candidate : candidates) {
                if (refineCircleFragments(connection_, tableName_, id, candidate.mergedRing, minimumSpanPm_, *context_,
                                          pieces, refinement)) {
                    mergedNeighbour = candidate.neighbourId;
                    decomposed = true;
                    break;
                }
            }
        }
        if (!decomposed) {
            throw std::runtime_error("无法在整数 pm、最小尺寸及子场边界内精确重分解；minimumSpanPm=" +
                                     std::to_string(minimumSpanPm_) + "; geometry=" + ringToPolygonWkt(ring));
        }

        if (refinement.contourRowId != 0) {
            writeGeometry(reuse(contourUpdate_, "UPDATE " + quoteSqlIdentifier("subfieldshapes_" + tableName_) +
                                                    " SET geometry=GeomFromText(?,ST_Srid(geometry)) WHERE id=?;"),
                          refinement.contour, refinement.contourRowId, "更新曲线离散轮廓失败");
            refinementLog_.push_back(refinement.logText);
        }
        for (std::size_t i = 1; i < pieces.size(); ++i) writePiece(insert_, pieces[i], srid, id, "插入重分解片段失败");
        writePiece(update_, pieces.front(), srid, id, "更新重分解片段失败");
        if (mergedNeighbour != 0) {
            Statement& remove = reuse(delete_, "DELETE FROM " + table_ + " WHERE id=?;");
            bindShapeId(remove, 1, mergedNeighbour);
            stepStatement(remove);
            expectOneChange(connection_, "移除已合并片段失败");
        }
    }

private:
    // The split row's update, or the inserts of its other pieces: as a blob,
    // or as text for a ring the blob writer does not take.
    struct PieceWrite {
        std::string blobSql, textSql;
        Statement blob, text;
    };

    Statement& reuse(Statement& slot, const std::string& sql) {
        if (!slot) {
            slot = prepareStatement(connection_, sql);
        } else {
            sqlite3_reset(slot->get());
            sqlite3_clear_bindings(slot->get());
        }
        return slot;
    }

    // Runs one of the writing statements with a WKT text and an id.
    void writeGeometry(Statement& statement, const ExposureRing& ring, std::int64_t id, const char* failure) {
        bindGeometryText(statement, 1, ringToPolygonWkt(ring));
        bindShapeId(statement, 2, id);
        stepStatement(statement);
        expectOneChange(connection_, failure);
    }

    // A piece of the row `id` goes in as the very blob GeomFromText would
    // store for its text under the row's SRID, so that SpatiaLite parses no
    // text per piece; a ring the blob writer does not take goes in as text.
    void writePiece(PieceWrite& write, const ExposureRing& ring, std::int32_t srid, std::int64_t id,
                    const char* failure) {
        closedRing_.clear();
        for (const ExposurePoint& point : ring) closedRing_.push_back({point.x, point.y});
        if (!ring.empty()) closedRing_.push_back({ring.front().x, ring.front().y});
        if (!polygonGeometryBlob(closedRing_, srid, blob_)) {
            countFallback(Fallback::NormalizePieceAsText);
            writeGeometry(reuse(write.text, write.textSql), ring, id, failure);
            return;
        }
        Statement& statement = reuse(write.blob, write.blobSql);
        if (!statement->bindStaticBlob(1, blob_.data(), blob_.size())) throw std::runtime_error(kBindGeometryFailed);
        bindShapeId(statement, 2, id);
        stepStatement(statement);
        expectOneChange(connection_, failure);
    }

    // The first neighbour whose union decomposes; the unions that merged but
    // did not decompose are kept for the circle refinement.
    bool mergeWithNeighbour(std::int64_t id, const ExposureRing& ring, std::vector<ExposureRing>& pieces,
                            std::int64_t& mergedNeighbour, std::vector<MergeCandidate>& candidates) {
        Statement& statement = reuse(
            neighbours_,
            "SELECT b.id,AsBinary(b.geometry) FROM " + table_ + " a JOIN " + table_ +
                " b ON b.id<>a.id AND b.type='Polygon' AND b.orgID IS a.orgID AND b.groupID IS a.groupID AND b.dose IS "
                "a.dose AND b.extra IS a.extra AND b.xNum IS a.xNum AND b.yNum IS a.yNum AND "
                "MbrMinX(b.geometry)<=MbrMaxX(a.geometry) AND MbrMaxX(b.geometry)>=MbrMinX(a.geometry) AND "
                "MbrMinY(b.geometry)<=MbrMaxY(a.geometry) AND MbrMaxY(b.geometry)>=MbrMinY(a.geometry) WHERE a.id=? "
                "ORDER BY b.id LIMIT 64;");
        bindShapeId(statement, 1, id);
        bool found = false;
        while (!found && stepStatement(statement)) {
            const ExposureRing neighbour = readExposureRingColumn(statement->get(), 1);
            ExposureRing merged;
            if (!mergeAdjacentRings(ring, neighbour, merged)) continue;
            if (decomposeExposureRing(merged, minimumSpanPm_, pieces)) {
                mergedNeighbour = statement->int64(0);
                found = true;
            } else {
                candidates.push_back({statement->int64(0), std::move(merged)});
            }
        }
        sqlite3_reset(statement->get());
        return found;
    }

    sqlite3* connection_;
    const std::string& tableName_;
    const std::string table_;
    const std::int64_t minimumSpanPm_;
    const CircleRefinementContext* context_;
    std::int64_t& currentId_;
    std::vector<std::string>& refinementLog_;
    Statement select_, neighbours_, contourUpdate_, delete_;
    PieceWrite insert_, update_;
    Path64 closedRing_;
    std::vector<std::uint8_t> blob_;
};

}  // namespace

bool ExposureGeometryNormalizer::normalize(sqlite3* connection, const std::string& tableName,
                                           std::int64_t minimumSpanPm, std::string& errorText,
                                           const CircleRefinementContext* refinementContext) {
    std::int64_t currentId = 0;
    std::vector<std::string> refinementLog;
    bool savepointOpen = false;
    try {
        if (connection == nullptr || minimumSpanPm < 0) throw std::runtime_error("曝光整理参数无效");
        checkNormalizeCancelled();
        execStatement(connection, kSavepoint);
        savepointOpen = true;
        {
            NormalizeRun run(connection, tableName, minimumSpanPm, refinementContext, currentId, refinementLog);
            const std::vector<std::int64_t> repairIds = run.scan();
            for (const std::int64_t id : repairIds) run.repair(id);
        }
        checkNormalizeCancelled();
        execStatement(connection, kRelease);
        savepointOpen = false;
    } catch (const std::exception& error) {
        errorText = "曝光几何整理失败（table=" + tableName + ", id=" + std::to_string(currentId) + "）：" + error.what();
        if (savepointOpen) {
            // Neither the cancellation checks nor the cut's progress handler may
            // interrupt the rollback; both watch this flag.
            const DetachedCancelFlag detached;
            // An interrupted write makes SQLite roll the whole transaction back
            // itself; the savepoint is then gone and there is nothing to undo.
            const bool transactionLeft = sqlite3_get_autocommit(connection) == 0;
            if (transactionLeft && sqlite3_exec(connection, kRollback, nullptr, nullptr, nullptr) != SQLITE_OK) {
                errorText += "；回滚失败：";
                errorText += sqlite3_errmsg(connection);
            }
        }
        return false;
    }
    for (const std::string& line : refinementLog) TV_LOG(LogLevel::INFO, line);
    errorText.clear();
    return true;
}
