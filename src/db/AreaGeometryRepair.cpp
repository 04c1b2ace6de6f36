/*
 * Breaks an area given as WKT into polygon texts and appends them to the caller's list, with the
 * geometry work done by SpatiaLite SQL on the given connection. normalizeAreaGeometry checks the
 * text, repairs it when it is invalid, and hands it to collectPolygons, which picks a path by
 * geometry type and calls itself for the members of a collection. Multipolygons are split through
 * one prepared statement and measured for the profiler. Failures come back as codes, and polygons
 * appended before a failure stay in the list.
 */
#include "db/AreaGeometryRepair.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "db/CuttingThreadContext.h"
#include "db/SqlNames.h"
#include "db/TarveloErr.h"
#include "db/TvDBMetrics.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "platform/os/Process.h"
#include "shapes/ShapePoint.h"
#include "utils/BaselineProfiler.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

// Whole milliseconds, rounded down: 1,999,999 ns counts as 1.
std::int64_t elapsedMs(std::int64_t startNs) {
    return (tv::os::monotonicNanoseconds() - startNs) / kNanosecondsPerMillisecond;
}

// The index is 1-based, as ST_GeometryN counts, and becomes part of the SQL; the geometry text
// stays a bound parameter.
std::string memberQuery(std::int32_t index) {
    return "SELECT ST_AsText(ST_GeometryN(GeomFromText(?, 3857), " + std::to_string(index) + "));";
}

}  // namespace

AreaGeometryRepair::AreaGeometryRepair(sqlite3* connection, std::string databaseName, std::string tableName)
    : connection_(connection), databaseName_(std::move(databaseName)), tableName_(std::move(tableName)) {}

int AreaGeometryRepair::normalizeAreaGeometry(const std::string& text, std::vector<std::string>& list,
                                              bool knownValid) const {
    if (isCancelled()) return TvErrCancelled;
    if (text.empty()) return TvErrNullValue;
    // Starting from "1" lets knownValid skip both the validity query and the repair.
    std::string valid = "1";
    if (!knownValid) {
        const int checked = querySqlOneResult(connection_, "SELECT ST_IsValid(GeomFromText(?, 3857));", {text}, valid);
        if (checked != TvErrSuccess) return checked;
    }

    std::string area = text;
    // Only an answer that reads as 0 leads to a repair; any other number, negative ones included,
    // leaves the text as it came.
    if (std::strtoll(valid.c_str(), nullptr, 10) == 0) {
        std::string repaired;
        const int made = querySqlOneResult(connection_, "SELECT ST_AsText(ST_MakeValid(GeomFromText(?, 3857)));",
                                           {text}, repaired);
        if (made != TvErrSuccess) {
            TV_LOG(LogLevel::ERROR, "normalizeAreaGeometry ST_MakeValid failed");
            return made;
        }
        area = std::move(repaired);
    }

    // The list may already hold polygons of earlier areas, so success is judged by growth: 3
    // entries before and 3 after give TvErrNoPolygon.
    const std::size_t before = list.size();
    const int collected = collectPolygons(area, list);
    if (collected != TvErrSuccess) return collected;
    return list.size() == before ? TvErrNoPolygon : TvErrSuccess;
}

int AreaGeometryRepair::collectPolygons(const std::string& text, std::vector<std::string>& list) const {
    if (isCancelled()) return TvErrCancelled;
    switch (wktGeometryType(text)) {
    case WktGeometryKind::Polygon:
        list.push_back(text);
        return TvErrSuccess;
    case WktGeometryKind::MultiPolygon:
        return splitMultiPolygonText(text, list);
    // Members can be collections themselves, hence the recursion. The first member that fails ends
    // the whole walk with its code.
    case WktGeometryKind::GeometryCollection: {
        std::int32_t count = 0;
        const int counted = countMembers(text, count);
        if (counted != TvErrSuccess) return counted;
        for (std::int32_t i = 1; i <= count; ++i) {
            if (isCancelled()) return TvErrCancelled;
            std::string member;
            const int fetched = querySqlOneResult(connection_, memberQuery(i), {text}, member);
            if (fetched != TvErrSuccess) return fetched;
            const int nested = collectPolygons(member, list);
            if (nested != TvErrSuccess) return nested;
        }
        return TvErrSuccess;
    }
    // Points and lines cover no area, so they are passed over without an error. A collection of
    // one polygon and one line yields just the polygon; a lone line adds nothing, which
    // normalizeAreaGeometry then reports as TvErrNoPolygon.
    case WktGeometryKind::Point:
    case WktGeometryKind::LineString:
    case WktGeometryKind::MultiPoint:
    case WktGeometryKind::MultiLineString:
        return TvErrSuccess;
    case WktGeometryKind::Other:
        break;
    }
    return TvErrNoPolygon;
}

int AreaGeometryRepair::splitMultiPolygonText(const std::string& text, std::vector<std::string>& list) const {
    const bool enabled = BaselineProfiler::enabled();
    const std::int64_t startNs = enabled ? tv::os::monotonicNanoseconds() : 0;
    std::int32_t count = 0;
    const int counted = countMembers(text, count);
    const std::int64_t numberQueryMs = enabled ? elapsedMs(startNs) : 0;
    const std::uint64_t members = count > 0 ? static_cast<std::uint64_t>(count) : 0;

    std::uint64_t resultCount = 0;
    std::uint64_t resultBytes = 0;
    std::int64_t geometryQueryMs = 0;
    // Every exit goes through here, so the metrics call also sees failed and empty splits, with
    // the counts reached so far.
    const auto finish = [&](int code) {
        recordMultipolygonMetrics(enabled, databaseName_, tableName_, text.size(), members, resultCount, resultBytes,
                                  code == TvErrSuccess, numberQueryMs, geometryQueryMs,
                                  enabled ? elapsedMs(startNs) : 0);
        return code;
    };
    if (counted != TvErrSuccess) return finish(counted);
    if (count < 1) return finish(TvErrSuccess);

    // One statement for every member; the text is bound once.
    SqliteStatement statement;
    const std::string sql = "SELECT ST_AsText(ST_GeometryN(GeomFromText(?, 3857), ?));";
    if (!statement.prepare(connection_, sql) || !statement.bind(1, text)) {
        statement.finalize();
        TV_LOG(LogLevel::ERROR, sql << " sqlite3_prepare_v2 failed");
        return finish(TvErrPrepare);
    }
    int code = TvErrSuccess;
    for (std::int32_t i = 1; i <= count && code == TvErrSuccess; ++i) {
        const std::int64_t queryStartNs = enabled ? tv::os::monotonicNanoseconds() : 0;
        // A member that does not come back as text would silently drop part
        // of the area, so it ends the split with a code the passes must read.
        if (sqlite3_bind_int(statement.get(), 2, i) != SQLITE_OK || statement.step() != SQLITE_ROW ||
            statement.isNull(0)) {
            code = TvErrNullValue;
        } else {
            std::string member = statement.text(0);
            ++resultCount;
            resultBytes += member.size();
            list.push_back(std::move(member));
        }
        // SQLite refuses a new binding on a statement that was stepped and not reset, so this must
        // come before the next index is bound.
        statement.reset();
        if (enabled) geometryQueryMs += elapsedMs(queryStartNs);
    }
    statement.finalize();
    return finish(code);
}

std::int32_t AreaGeometryRepair::numGeometries(const std::string& text) const {
    std::int32_t count = 0;
    countMembers(text, count);
    return count;
}

// Only a failed prepare is returned as an error. Any other failure leaves count at 0 with
// TvErrSuccess, so callers treat the text as having no members.
int AreaGeometryRepair::countMembers(const std::string& text, std::int32_t& count) const {
    count = 0;
    std::string answer;
    const int code = querySqlOneResult(connection_, "SELECT ST_NumGeometries(GeomFromText(?, 3857));", {text}, answer);
    if (code == TvErrPrepare) return code;
    if (code == TvErrSuccess) count = std::stoi(answer);
    return TvErrSuccess;
}
