#include "cutting/ExposureGeometryNormalizer.h"

#include <stdexcept>
#include <vector>

#include "cutting/CircleRefinement.h"
#include "cutting/ExposureDecomposition.h"
#include "cutting/NormalizerStatements.h"
#include "cutting/StoredPolygonBytes.h"
#include "db/CuttingThreadContext.h"
#include "db/SqlNames.h"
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
          refinementLog_(refinementLog) {}

    // Reads the stored blobs and makes AsBinary's bytes itself where it can
    // (storedPolygonAsWkb); SpatiaLite converts the rest, one prepared
    // statement for all of them.
    std::vector<std::int64_t> scan() {
        std::vector<std::int64_t> repair;
        Statement statement =
            prepareStatement(connection_, "SELECT id,geometry FROM " + table_ + " WHERE type='Polygon' ORDER BY id;");
        Statement asBinary;
        std::string wkb;
        ExposureRing ring;  // one buffer for every row
        while (stepStatement(statement)) {
            currentId_ = statement->int64(0);
            sqlite3_stmt* row = statement->get();
            const void* blob = sqlite3_column_blob(row, 1);
            const int size = sqlite3_column_bytes(row, 1);
            if (sqlite3_column_type(row, 1) == SQLITE_BLOB && blob != nullptr && size > 0 &&
                storedPolygonAsWkb(blob, static_cast<std::size_t>(size), wkb)) {
                WkbCursor cursor{reinterpret_cast<const unsigned char*>(wkb.data()), wkb.size()};
                readExposureRingInto(cursor, false, ring);
                if (cursor.remaining != 0) throw std::runtime_error(kWkbTrailingBytes);
            } else {
                Statement& convert = reuse(asBinary, "SELECT AsBinary(?1);");
                if (sqlite3_bind_value(convert->get(), 1, sqlite3_column_value(row, 1)) != SQLITE_OK) {
                    throw std::runtime_error(kBindGeometryFailed);
                }
                if (!stepStatement(convert)) throw std::runtime_error(sqlite3_errmsg(connection_));
                ring = readExposureRingColumn(convert->get(), 0);
            }
            if (!isExposurePiece(ring, minimumSpanPm_)) repair.push_back(currentId_);
            if (repair.size() > kMaxRepairIds) throw std::runtime_error("需修复片段数量超出本次局部整理上限");
        }
        finalizeStatement(asBinary);
        finalizeStatement(statement);
        return repair;
    }

    void repair(std::int64_t id) {
        checkNormalizeCancelled();
        currentId_ = id;
        Statement& select = reuse(select_, "SELECT AsBinary(geometry) FROM " + table_ + " WHERE id=?;");
        bindShapeId(select, 1, id);
        if (!stepStatement(select)) return;  // deleted as an earlier fragment's neighbour
        const ExposureRing ring = readExposureRingColumn(select->get(), 0);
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
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            writeGeometry(reuse(insert_, "INSERT INTO " + table_ + " (" + kCopiedColumns + ",geometry) SELECT " +
                                             kCopiedColumns + ",GeomFromText(?,ST_Srid(geometry)) FROM " + table_ +
                                             " WHERE id=?;"),
                          pieces[i], id, "插入重分解片段失败");
        }
        writeGeometry(reuse(update_, "UPDATE " + table_ + " SET geometry=GeomFromText(?,ST_Srid(geometry)) WHERE id=?;"),
                      pieces.front(), id, "更新重分解片段失败");
        if (mergedNeighbour != 0) {
            Statement& remove = reuse(delete_, "DELETE FROM " + table_ + " WHERE id=?;");
            bindShapeId(remove, 1, mergedNeighbour);
            stepStatement(remove);
            expectOneChange(connection_, "移除已合并片段失败");
        }
    }

private:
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
    Statement select_, neighbours_, contourUpdate_, insert_, update_, delete_;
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
