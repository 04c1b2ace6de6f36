#include "cutting/CutComparisonContext.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "db/SqlNames.h"
#include "db/TvDBUtils.h"
#include "geoformat/SpatialiteBlob.h"
#include "platform/os/Sha256.h"

namespace {

[[noreturn]] void throwSqliteError(sqlite3* connection) { throw std::runtime_error(sqlite3_errmsg(connection)); }

void stepToEnd(SqliteStatement& statement, sqlite3* connection) {
    if (statement.step() != SQLITE_DONE) throwSqliteError(connection);
}

// The stream is gathered in a buffer and hashed a block at a time: a call
// per field cost more than the hashing.
class FieldStream {
public:
    void add(std::string_view field) {
        addDecimal(field.size());
        buffer_ += ':';
        buffer_ += field;
        if (buffer_.size() >= kBlock) flush();
    }
    // A field that is the decimal text of value, as std::to_string writes it.
    template <typename Integer>
    void addDecimalField(Integer value) {
        char text[24];
        add(std::string_view(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text)));
    }
    // A field of value's lowercase hex digits without leading zeros.
    void addHexField(std::uint64_t value) {
        char text[16];
        add(std::string_view(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value, 16).ptr - text)));
    }
    std::string hexDigest() {
        flush();
        return hash_.hexDigest();
    }

private:
    static constexpr std::size_t kBlock = 1 << 16;
    void addDecimal(std::size_t value) {
        char text[24];
        buffer_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    }
    void flush() {
        hash_.add(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    tv::os::Sha256 hash_;
    std::string buffer_;
};

bool isInteger(const SqliteStatement& statement, int column) {
    return sqlite3_column_type(statement.get(), column) == SQLITE_INTEGER;
}

bool hasTable(sqlite3* connection, const std::string& name) {
    auto statement =
        prepareStatementOrThrow(connection, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;");
    if (!statement->bind(1, name)) throwSqliteError(connection);
    if (statement->step() != SQLITE_ROW) throwSqliteError(connection);
    return statement->int64(0) != 0;
}

// One row for tableName, or false; any failed step throws SQLite's text.
bool stepKeyedRow(SqliteStatement& statement, sqlite3* connection, const std::string& tableName) {
    if (!statement.bind(1, tableName)) throwSqliteError(connection);
    const int code = statement.step();
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    throwSqliteError(connection);
}

}  // namespace

bool CutComparisonContext::isCompleteForWriting() const {
    return !sourceTable.empty() && !sourceFingerprint.empty() && bounds.has_value() && reverseTone.has_value() &&
           bounds->maxX >= bounds->minX && bounds->maxY >= bounds->minY;
}

std::string checkedTableName(const std::string& tableName) {
    if (tableName.empty() || tableName.find('\0') != std::string::npos) {
        throw std::runtime_error("Invalid table name");
    }
    return quoteSqlIdentifier(tableName);
}

std::unique_ptr<SqliteStatement> prepareStatementOrThrow(sqlite3* connection, const std::string& sql) {
    auto statement = std::make_unique<SqliteStatement>(connection, sql);
    if (!statement->ok()) {
        throw std::runtime_error(connection != nullptr ? sqlite3_errmsg(connection) : "no database connection");
    }
    return statement;
}

namespace {

// AsBinary's bytes of a geometry that is no stored polygon, by SpatiaLite,
// the statement prepared on first use. False when they are no blob; a failed
// conversion throws SQLite's text.
bool convertedToWkb(sqlite3* connection, sqlite3_value* geometry, std::unique_ptr<SqliteStatement>& asBinary,
                    std::string& wkb) {
    if (!asBinary) asBinary = prepareStatementOrThrow(connection, "SELECT AsBinary(?1);");
    sqlite3_stmt* convert = asBinary->get();
    sqlite3_reset(convert);
    if (sqlite3_bind_value(convert, 1, geometry) != SQLITE_OK || sqlite3_step(convert) != SQLITE_ROW) {
        throwSqliteError(connection);
    }
    if (sqlite3_column_type(convert, 0) != SQLITE_BLOB) return false;
    wkb.assign(static_cast<const char*>(sqlite3_column_blob(convert, 0)),
               static_cast<std::size_t>(sqlite3_column_bytes(convert, 0)));
    return true;
}

// The WKB the fingerprint hashes of a function argument's geometry: a
// stored polygon's made here (storedPolygonAsWkb), everything else's by
// AsBinary. False when there is none.
bool geometryWkb(sqlite3* connection, sqlite3_value* geometry, std::unique_ptr<SqliteStatement>& asBinary,
                 std::string& wkb) {
    const void* stored = sqlite3_value_blob(geometry);
    const int storedSize = sqlite3_value_bytes(geometry);
    if (sqlite3_value_type(geometry) == SQLITE_BLOB && stored != nullptr &&
        storedPolygonAsWkb(stored, static_cast<std::size_t>(storedSize), wkb)) {
        return true;
    }
    return convertedToWkb(connection, geometry, asBinary, wkb);
}

void hashRow(FieldStream& hash, std::int64_t id, double dose, const std::string& wkb) {
    hash.addDecimalField(id);
    hash.addHexField(std::bit_cast<std::uint64_t>(dose));
    hash.add(wkb);
}

std::string prefixedDigest(const std::string& digest) {
    if (digest.empty()) throw std::runtime_error("Cannot fingerprint the source: SHA-256 failed");
    return kSourceFingerprintPrefix + digest;
}

// The walk inside SQLite: a function of the scan's WHERE clause hashes each
// row as the scan meets it and keeps every row out of the result, so that
// the rows never cross the interface one column call at a time.
struct ScanHash {
    sqlite3* connection;
    std::unique_ptr<SqliteStatement> asBinary;
    std::string wkb;
    FieldStream hash;
    std::int64_t lastId = 0;
    bool started = false;
};

void hashScannedRow(sqlite3_context* call, int, sqlite3_value** values) {
    ScanHash& scan = *static_cast<ScanHash*>(sqlite3_user_data(call));
    try {
        // The stream is in id order: a scan meeting the ids in any other
        // order (ids that are not the table's rowids) is given up.
        const bool inOrder = sqlite3_value_type(values[0]) == SQLITE_INTEGER &&
                             (!scan.started || sqlite3_value_int64(values[0]) > scan.lastId);
        if (inOrder) {
            // The row walk's reads, in its order, on the function's values.
            if (geometryWkb(scan.connection, values[2], scan.asBinary, scan.wkb) &&
                sqlite3_value_type(values[1]) != SQLITE_NULL) {
                scan.lastId = sqlite3_value_int64(values[0]);
                scan.started = true;
                hashRow(scan.hash, scan.lastId, sqlite3_value_double(values[1]), scan.wkb);
                return sqlite3_result_int(call, 0);
            }
        }
    } catch (const std::exception&) {
    }
    sqlite3_result_error(call, "not hashed in the scan", -1);
}

// The digest from one scan in id order, or nothing when the scan cannot
// give it; whatever went wrong is then met again by the row walk.
std::optional<std::string> scannedDigest(sqlite3* connection, const std::string& table) {
    static std::atomic<std::uint64_t> scans{0};
    const std::string function = "tv_fingerprint_row_" + std::to_string(scans.fetch_add(1));
    ScanHash scan{connection, {}, {}, {}};
    if (sqlite3_create_function_v2(connection, function.c_str(), 3, SQLITE_UTF8, &scan, &hashScannedRow, nullptr,
                                   nullptr, nullptr) != SQLITE_OK) {
        return std::nullopt;
    }
    // Taken away again however the scan ends, after its statements are
    // gone; failing that (a statement running on the connection), the name
    // stays unused. Registering a name the connection already has would
    // expire its prepared statements, hence a name of its own per scan.
    struct Unregister {
        sqlite3* connection;
        const std::string& name;
        ScanHash& scan;
        ~Unregister() {
            scan.asBinary.reset();
            sqlite3_create_function_v2(connection, name.c_str(), 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                       nullptr);
        }
    } const unregister{connection, function, scan};
    SqliteStatement statement(connection,
                              "SELECT 1 FROM " + table + " WHERE " + function + "(id,dose,geometry) ORDER BY id;");
    if (!statement.ok() || statement.step() != SQLITE_DONE) return std::nullopt;
    return scan.hash.hexDigest();
}

}  // namespace

std::string sourceFingerprint(sqlite3* connection, const std::string& tableName,
                              const std::function<void()>& rowHashed) {
    const std::string table = checkedTableName(tableName);
    if (std::optional<std::string> digest = scannedDigest(connection, table)) return prefixedDigest(*digest);
    // The geometry is hashed as AsBinary gives it. The stored blob is read and
    // a polygon's WKB made from it here (storedPolygonAsWkb); AsBinary makes
    // that of everything else.
    auto rows = prepareStatementOrThrow(connection, "SELECT id,dose,geometry FROM " + table + " ORDER BY id;");
    std::unique_ptr<SqliteStatement> asBinary;
    std::string wkb;
    FieldStream hash;
    int code = SQLITE_ROW;
    while ((code = rows->step()) == SQLITE_ROW) {
        sqlite3_stmt* row = rows->get();
        const void* stored = sqlite3_column_blob(row, 2);
        const int storedSize = sqlite3_column_bytes(row, 2);
        bool isWkb = sqlite3_column_type(row, 2) == SQLITE_BLOB && stored != nullptr &&
                     storedPolygonAsWkb(stored, static_cast<std::size_t>(storedSize), wkb);
        if (!isWkb) isWkb = convertedToWkb(connection, sqlite3_column_value(row, 2), asBinary, wkb);
        if (!isInteger(*rows, 0) || rows->isNull(1) || !isWkb) {
            throw std::runtime_error("Cannot fingerprint invalid source geometry");
        }
        hashRow(hash, rows->int64(0), rows->real(1), wkb);
        if (rowHashed) rowHashed();
    }
    if (code != SQLITE_DONE) throwSqliteError(connection);
    return prefixedDigest(hash.hexDigest());
}

void writeCutComparisonContext(sqlite3* connection, const std::string& tableName, const CutComparisonContext& context,
                               const std::string& schema) {
    if (!context.isCompleteForWriting()) throw std::runtime_error("Invalid cut comparison context");
    const std::string table = schema.empty() ? "tv_cut_comparison" : quoteSqlIdentifier(schema) + ".tv_cut_comparison";
    auto create = prepareStatementOrThrow(
        connection,
        "CREATE TABLE IF NOT EXISTS " + table + "(tableName TEXT PRIMARY KEY,version INTEGER NOT "
        "NULL,sourceTable TEXT NOT NULL,sourceCell TEXT NOT NULL,sourceFingerprint TEXT NOT NULL,minX INTEGER NOT "
        "NULL,minY INTEGER NOT NULL,maxX INTEGER NOT NULL,maxY INTEGER NOT NULL,reverseTone INTEGER NOT NULL);");
    stepToEnd(*create, connection);

    auto insert = prepareStatementOrThrow(connection, "INSERT INTO " + table + " VALUES(?,1,?,?,?,?,?,?,?,?);");
    const CutComparisonBounds& b = *context.bounds;
    const bool bound = insert->bind(1, tableName) && insert->bind(2, context.sourceTable) &&
                       insert->bind(3, context.sourceCell) && insert->bind(4, context.sourceFingerprint) &&
                       insert->bind(5, b.minX) && insert->bind(6, b.minY) && insert->bind(7, b.maxX) &&
                       insert->bind(8, b.maxY) && insert->bind(9, std::int64_t{*context.reverseTone ? 1 : 0});
    if (!bound) throwSqliteError(connection);
    stepToEnd(*insert, connection);
}

CutComparisonContext loadCutComparisonContext(const std::string& databasePath, const std::string& tableName) {
    ScopedSpatialiteDb db;
    if (!db.open(databasePath, SQLITE_OPEN_READONLY)) throw std::runtime_error("Cannot open cut result database");
    sqlite3* connection = db.handle;
    CutComparisonContext context;

    if (hasTable(connection, "tv_graph_tables")) {
        auto catalog = prepareStatementOrThrow(
            connection, "SELECT exposureDatabasePath FROM tv_graph_tables WHERE tableName=? AND role='cut_result';");
        if (!stepKeyedRow(*catalog, connection, tableName))
            throw std::runtime_error("Cut result catalog entry missing");
        context.sourceDatabasePath = catalog->text(0);
    }

    if (hasTable(connection, "tv_cut_comparison")) {
        auto row = prepareStatementOrThrow(connection,
                                           "SELECT version,sourceTable,sourceCell,sourceFingerprint,minX,minY,maxX,"
                                           "maxY,reverseTone FROM tv_cut_comparison WHERE tableName=?;");
        if (!stepKeyedRow(*row, connection, tableName) || !isInteger(*row, 0) || row->int64(0) != 1) {
            throw std::runtime_error("Invalid cut comparison metadata version");
        }
        context.sourceTable = row->text(1);
        context.sourceCell = row->text(2);
        context.sourceFingerprint = row->text(3);
        for (int column = 4; column <= 8; ++column) {
            if (!isInteger(*row, column)) throw std::runtime_error("Invalid cut comparison coordinates");
        }
        const CutComparisonBounds bounds{row->int64(4), row->int64(5), row->int64(6), row->int64(7)};
        context.bounds = bounds;
        const std::int64_t reverseTone = row->int64(8);
        const std::string prefix = kSourceFingerprintPrefix;
        if (context.sourceTable.empty() || context.sourceFingerprint.size() != 81 ||
            context.sourceFingerprint.compare(0, prefix.size(), prefix) != 0 || bounds.maxX < bounds.minX ||
            bounds.maxY < bounds.minY || (reverseTone != 0 && reverseTone != 1)) {
            throw std::runtime_error("Invalid cut comparison metadata");
        }
        context.reverseTone = reverseTone == 1;
        return context;
    }

    if (hasTable(connection, "tv_cut_export_metadata")) {
        auto grid = prepareStatementOrThrow(
            connection,
            "SELECT version,mainStartX,mainStartY,mainSizeX,mainSizeY FROM tv_cut_export_metadata WHERE tableName=?;");
        if (!stepKeyedRow(*grid, connection, tableName) || !isInteger(*grid, 0) || grid->int64(0) != 1) {
            throw std::runtime_error("Invalid legacy cut grid");
        }
        for (int column = 1; column <= 4; ++column) {
            if (!isInteger(*grid, column)) throw std::runtime_error("Invalid cut grid coordinates");
        }
        const std::int64_t startX = grid->int64(1), startY = grid->int64(2);
        const std::int64_t sizeX = grid->int64(3), sizeY = grid->int64(4);
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        // start + size - 1 <= max, written so that nothing overflows.
        if (sizeX < 1 || sizeY < 1 || startX > kMax - (sizeX - 1) || startY > kMax - (sizeY - 1)) {
            throw std::runtime_error("Invalid cut grid bounds");
        }
        context.bounds = CutComparisonBounds{startX, startY, startX + sizeX - 1, startY + sizeY - 1};
    }
    return context;
}
