// SpatiaLite questions the cutting passes ask about geometry text. The text
// comes from shape rows and is bound as a parameter: pasted into the SQL, a
// quote in it would end the literal.
#include <cstdlib>

#include "db/CuttingThreadContext.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "utils/Logger.h"

int TvDBLib::CheckContains(const ShapeBox& box, const std::string& text, bool& contained) {
    if (isCancelled()) return TvErrCancelled;
    std::string sql = "Select ST_Contains(BuildMbr(";
    for (const std::int64_t value : {box.minX, box.minY, box.maxX, box.maxY}) {
        appendSqlRealCoordinate(sql, value);
        sql += ',';
    }
    sql += "3857),GeomFromText(?,3857));";
    std::string answer;
    const int code = querySqlOneResult(connection, sql, {text}, answer);
    if (code != TvErrSuccess) {
        TV_LOG(LogLevel::ERROR, "CheckContains:querySqlOneResult:failed:err:" << code);
        return code;
    }
    // atoll's reading: blanks, a sign, digits; no digits read as 0.
    contained = std::strtoll(answer.c_str(), nullptr, 10) != 0;
    return TvErrSuccess;
}

int TvDBLib::geometryDifference(const std::string& a, const std::string& b, std::vector<std::string>& out) {
    if (isCancelled()) return TvErrCancelled;
    return queryColumn(connection, "select ST_AsText( ST_Difference( GeomFromText(?, 3857), GeomFromText(?, 3857) ) );",
                       {a, b}, out);
}
