#include "cutting/CutComparison.h"

#include <QUrl>
#include <QUrlQuery>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "db/GeometryText.h"
#include "db/TvDBUtils.h"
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

void requireValid(sqlite3* connection, const std::string& table, const std::string& maxDose) {
    auto count = prepareStatementOrThrow(
        connection, "SELECT COUNT(*) FROM " + table +
                        " WHERE geometry IS NULL OR COALESCE(ST_IsValid(geometry),0)!=1 OR "
                        "COALESCE(ST_IsEmpty(geometry),1)!=0 OR COALESCE(ST_Dimension(geometry),-1) NOT IN (0,1,2) "
                        "OR dose IS NULL OR typeof(dose) NOT IN ('integer','real') OR NOT(dose BETWEEN 0 AND " +
                        maxDose + ");");
    if (count->step() != SQLITE_ROW) throwSqliteError(connection);
    if (count->int64(0) != 0) throw std::runtime_error("Cannot compare invalid geometry/dose");
}

std::string sourceExpression(const std::string& source, const CutComparisonContext& context) {
    if (!context.bounds) return source;
    const CutComparisonBounds& b = *context.bounds;
    if (b.maxX < b.minX || b.maxY < b.minY) throw std::runtime_error("Invalid comparison bounds");
    // The bounds name the last pm inside on each side; the area they cover
    // reaches that pm's far edge, where the next main field begins.
    // A stored bound at the int64 limit (no cut makes one) keeps its value
    // rather than overflowing.
    const auto farEdge = [](std::int64_t last) {
        return last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
    };
    std::string mbr = "BuildMbr(";
    for (const std::int64_t value : {b.minX, b.minY, farEdge(b.maxX), farEdge(b.maxY)}) {
        appendSqlRealCoordinate(mbr, value);
        mbr += ',';
    }
    mbr += "3857)";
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

void compare(const std::string& sourceDatabasePath, const std::string& sourceTable,
             const std::string& cutResultDatabasePath, const std::string& resultTable,
             const CutComparisonContext& context, const CutComparisonCancel& cancel, CutComparisonResult& out) {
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

    if (!context.sourceFingerprint.empty()) {
        out.sourceChanged = sourceFingerprint(connection, sourceTable) != context.sourceFingerprint;
    }

    const std::string maxDose = hasGdsShapeSources(connection) ? "65535" : "100";
    requireValid(connection, source, maxDose);
    requireValid(connection, result, maxDose);

    const std::string sourceRows = sourceExpression(source, context);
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
    }
    if (code != SQLITE_DONE) throwSqliteError(connection);
    out.ok = true;
}

}  // namespace

CutComparisonResult compareCutResult(const std::string& sourceDatabasePath, const std::string& sourceTable,
                                     const std::string& cutResultDatabasePath, const std::string& resultTable,
                                     const CutComparisonContext& context, const CutComparisonCancel& cancel) {
    CutComparisonResult out;
    try {
        compare(sourceDatabasePath, sourceTable, cutResultDatabasePath, resultTable, context, cancel, out);
    } catch (const std::exception& error) {
        out.ok = false;
        out.message = error.what();
    }
    return out;
}
