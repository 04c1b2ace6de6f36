// The database row behind a displayed shape: the search of one shape, the
// resolver of many shapes of one connection, and the shape source keys that
// let a few shapes of a layout of millions of source rows be looked up
// instead of read with every row of their cell.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/TvDBUtils.h"
#include "display/ColumnComparison.h"
#include "display/ShapeProperties.h"
#include "display/ShapeRowLookup.h"

using shapeprop::bindTextOrThrow;
using shapeprop::prepareOrThrow;

namespace {

// The text is fetched before its length, because sqlite3_column_bytes then counts the bytes of
// that same UTF-8 form. Embedded zero bytes are kept. NULL becomes an empty string, so code that
// must tell the two apart has to read the column's type as well.
std::string columnString(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

QString messageOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// A graph table's shape carries its row and needs no query; a sidecar shape is searched by its
// source occurrence and must meet exactly one row. Errors of either route are thrown and turned
// into the returned false and the text in error.
bool resolveShapeDatabaseRow(sqlite3* connection, const DisplayShapeId& shape, ShapeRowKey& out, QString& error) {
    try {
        if (shape.syncState != ShapeSyncState::Synced || shape.binding.rowId < 0) {
            throw std::runtime_error("图形尚未入库或有未保存修改");
        }
        if (shape.source == "db" || shape.source == "cut_result") {
            out = ShapeRowKey{shape.binding.tableName, shape.dbRowId};
            // The quoted name is not used, so the call counts only through what it may throw. As
            // out is already set at this point, callers have to go by the return value and not by
            // out.
            quotedTableName(out.tableName);
            return true;
        }
        if (shape.source != "sidecar" || shape.occurrences.size() != 1) {
            throw std::runtime_error("此图形没有唯一的数据库身份");
        }
        // The size check above guarantees the element that front() needs.
        const SourceOccurrence& occurrence = shape.occurrences.front();
        // The three path conditions treat a missing path and the cell's own name as the same
        // place. For cell "INV" a row with NULL, '' or "INV" is met by a shape whose path is '' or
        // "INV", while "TOP/INV" meets only a row that holds exactly that text.
        auto statement = prepareOrThrow(
            connection,
            "SELECT tableName,rowId FROM GDSShapeSources WHERE topCellName=? AND sourceCellName=? AND sourceLayer=? "
            "AND sourceDataType=? AND sourceShapeOrdinal=? AND (COALESCE(instancePath,'')=? OR "
            "(COALESCE(instancePath,'')='' AND ?=sourceCellName) OR (instancePath=sourceCellName AND ?=''))");
        sqlite3_stmt* s = statement.get();
        // A binding without a top cell falls back to the shape's own cell. topOf and the in-memory
        // matches below use the same rule, and they have to stay alike or they would look for
        // different rows.
        bindTextOrThrow(s, 1, shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName);
        bindTextOrThrow(s, 2, occurrence.sourceCellName);
        sqlite3_bind_int(s, 3, occurrence.layer);
        sqlite3_bind_int(s, 4, occurrence.datatype);
        sqlite3_bind_int64(s, 5, occurrence.sourceShapeOrdinal);
        for (int index = 6; index <= 8; ++index) bindTextOrThrow(s, index, occurrence.instancePath);
        if (sqlite3_step(s) != SQLITE_ROW) throw std::runtime_error("未找到标准源图形");
        // Copied out before the next step, which invalidates the column texts of this row.
        ShapeRowKey key{columnString(s, 0), sqlite3_column_int64(s, 1)};
        // A second row means the identity is ambiguous, and the shape is refused instead of being
        // given whichever row came first.
        if (sqlite3_step(s) == SQLITE_ROW) throw std::runtime_error("标准源图形映射不唯一");
        out = std::move(key);
        return true;
    } catch (const std::exception& e) {
        error = messageOf(e);
        return false;
    }
}

namespace {

// A number column as the search compares it with a bound integer: integers
// and reals by value, anything else never equal.
struct SqlNumber {
    // Says which of the two values below was read; the other keeps its zero and must not be looked
    // at. NULL, text and blob set neither.
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0.0;

    static SqlNumber read(sqlite3_stmt* statement, int column) {
        SqlNumber n;
        n.type = sqlite3_column_type(statement, column);
        if (n.type == SQLITE_INTEGER) n.integer = sqlite3_column_int64(statement, column);
        if (n.type == SQLITE_FLOAT) n.real = sqlite3_column_double(statement, column);
        return n;
    }
    bool equals(std::int64_t v) const {
        if (type == SQLITE_INTEGER) return integer == v;
        if (type != SQLITE_FLOAT) return false;
        // The upper bound is exclusive because 2^63 is a double but not an int64, and converting
        // it would be undefined. Written as a negated range, the test also refuses NaN. So 3.0
        // equals 3, while 3.5 equals no integer.
        if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0) || std::trunc(real) != real) return false;
        return static_cast<std::int64_t>(real) == v;
    }
};

struct SourceRow {
    std::string tableName;
    std::int64_t rowId = 0;
    // Kept beside the text because columnString turns NULL into "", which would otherwise equal an
    // empty top cell name.
    bool topIsText = false;
    std::string top;
    SqlNumber layer;
    SqlNumber datatype;
    SqlNumber ordinal;
    int pathType = SQLITE_NULL;
    std::string path;
};

// The search's instance-path condition for a row of cell `cell`:
// COALESCE(instancePath,'')=P OR (COALESCE(instancePath,'')='' AND P=cell)
// OR (instancePath=cell AND P='').
bool pathMatches(const SourceRow& row, const std::string& cell, const std::string& p) {
    // A path stored as a blob or a number is neither of the two and matches no shape.
    const bool null = row.pathType == SQLITE_NULL;
    const bool text = row.pathType == SQLITE_TEXT;
    if ((null && p.empty()) || (text && row.path == p)) return true;
    if ((null || (text && row.path.empty())) && p == cell) return true;
    return text && row.path == cell && p.empty();
}

// The in-memory match gives the search's answers only where the columns
// compare as assumed: text columns of text affinity and binary collation,
// number columns of integer affinity.
bool columnsCompareAsSearch(sqlite3* connection) {
    // One column that compares differently is enough to answer false. The row lookups then fall
    // back to the SQL search, and the reading of keys gives NotPlain.
    const auto column = [connection](const char* name, bool text) {
        return columnComparesPlainly(connection, "GDSShapeSources", name, text);
    };
    return column("topCellName", true) && column("sourceCellName", true) && column("instancePath", true) &&
           column("sourceLayer", false) && column("sourceDataType", false) && column("sourceShapeOrdinal", false);
}

}  // namespace

// The rows of one source cell, read once and indexed by position in rows. Rows whose ordinal is
// neither integer nor real stay in rows but in neither index, so no shape meets them.
struct ShapeRowResolver::Cell {
    std::vector<SourceRow> rows;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> byOrdinal;  // integer ordinals
    // A real cannot be filed under an integer key without converting it first, so these positions
    // are tried one by one on each lookup, where SqlNumber::equals decides.
    std::vector<std::size_t> realOrdinals;
};

ShapeRowResolver::ShapeRowResolver(sqlite3* connection) : connection_(connection) {}

// Defined here, where Cell is a complete type, because destroying the cached cells needs its
// destructor.
ShapeRowResolver::~ShapeRowResolver() = default;

// The first shape of a source cell reads all rows of that cell, and later shapes of the cell are
// matched in memory. The cache is not refreshed, so changes to the table after that read are not
// seen by this resolver.
bool ShapeRowResolver::resolve(const DisplayShapeId& shape, ShapeRowKey& out, QString& error) {
    // Anything but a sidecar shape that reaches the search is answered
    // without one.
    if (shape.syncState != ShapeSyncState::Synced || shape.binding.rowId < 0 || shape.source != "sidecar" ||
        shape.occurrences.size() != 1) {
        return resolveShapeDatabaseRow(connection_, shape, out, error);
    }
    // Asked once for each resolver and remembered; a false answer sends its sidecar shapes to the
    // SQL search from then on.
    if (!binaryText_) binaryText_ = columnsCompareAsSearch(connection_);
    if (!*binaryText_) return resolveShapeDatabaseRow(connection_, shape, out, error);

    const SourceOccurrence& occurrence = shape.occurrences.front();
    auto found = cells_.find(occurrence.sourceCellName);
    if (found == cells_.end()) {
        // Read in the order the search names its columns, so that a missing
        // column is reported alike. A failed read leaves the cell to the
        // search.
        std::unique_ptr<Cell> cell;
        SqliteStatement statement(connection_,
                                  "SELECT tableName,rowId,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                  "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE sourceCellName=?");
        sqlite3_stmt* raw = statement.get();
        if (statement.ok() && statement.bind(1, occurrence.sourceCellName)) {
            cell = std::make_unique<Cell>();
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                SourceRow row;
                row.tableName = columnString(raw, 0);
                row.rowId = sqlite3_column_int64(raw, 1);
                row.topIsText = sqlite3_column_type(raw, 2) == SQLITE_TEXT;
                row.top = columnString(raw, 2);
                row.layer = SqlNumber::read(raw, 4);
                row.datatype = SqlNumber::read(raw, 5);
                row.ordinal = SqlNumber::read(raw, 6);
                row.pathType = sqlite3_column_type(raw, 7);
                row.path = columnString(raw, 7);
                // The position the row will have after the push_back below; taking it later would
                // point one too far.
                const std::size_t index = cell->rows.size();
                if (row.ordinal.type == SQLITE_INTEGER) {
                    cell->byOrdinal[row.ordinal.integer].push_back(index);
                } else if (row.ordinal.type == SQLITE_FLOAT) {
                    cell->realOrdinals.push_back(index);
                }
                cell->rows.push_back(std::move(row));
            }
            // A read that broke off is dropped whole. Half the rows could miss the match, or hide
            // the second one and make an ambiguous shape look unique.
            if (step != SQLITE_DONE) cell.reset();
        }
        // A null cell is stored too. It marks the failed read, so later shapes of this cell go
        // straight to the search without trying to read it again.
        found = cells_.emplace(occurrence.sourceCellName, std::move(cell)).first;
    }
    const Cell* cell = found->second.get();
    if (cell == nullptr) return resolveShapeDatabaseRow(connection_, shape, out, error);

    const std::string& top = shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName;
    const SourceRow* match = nullptr;
    bool twice = false;
    // Applies the conditions of the search's WHERE clause to one row. The source cell is not
    // compared, because the query already selected on it.
    const auto consider = [&](std::size_t index) {
        const SourceRow& row = cell->rows[index];
        if (!row.topIsText || row.top != top || !row.layer.equals(occurrence.layer) ||
            !row.datatype.equals(occurrence.datatype) || !row.ordinal.equals(occurrence.sourceShapeOrdinal) ||
            !pathMatches(row, occurrence.sourceCellName, occurrence.instancePath)) {
            return;
        }
        if (match != nullptr) twice = true;
        // Subtracting the start of rows gives the position of the match so far, and the earlier
        // row is kept. Should there be two, twice refuses the shape, so the order of the two
        // passes below cannot change the answer.
        if (match == nullptr || index < static_cast<std::size_t>(match - cell->rows.data())) match = &row;
    };
    if (const auto it = cell->byOrdinal.find(occurrence.sourceShapeOrdinal); it != cell->byOrdinal.end()) {
        for (const std::size_t index : it->second) consider(index);
    }
    for (const std::size_t index : cell->realOrdinals) consider(index);
    if (match == nullptr) {
        error = QStringLiteral("未找到标准源图形");
        return false;
    }
    if (twice) {
        error = QStringLiteral("标准源图形映射不唯一");
        return false;
    }
    out = ShapeRowKey{match->tableName, match->rowId};
    return true;
}

namespace {

// The view points into SQLite's own memory and ends with the next step, reset or finalize of the
// statement. Whatever has to outlive the row is copied with columnString.
std::string_view columnView(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// pathMatches over a row still under the statement.
bool pathMatchesColumn(int pathType, std::string_view path, const std::string& cell, const std::string& p) {
    const bool null = pathType == SQLITE_NULL;
    const bool text = pathType == SQLITE_TEXT;
    if ((null && p.empty()) || (text && path == p)) return true;
    if ((null || (text && path.empty())) && p == cell) return true;
    return text && path == cell && p.empty();
}

// The same test as at the start of ShapeRowResolver::resolve. Shapes that get past it have exactly
// one occurrence, which the code after it relies on when it calls front().
bool searchedOnItsOwn(const DisplayShapeId& shape) {
    return shape.syncState != ShapeSyncState::Synced || shape.binding.rowId < 0 || shape.source != "sidecar" ||
           shape.occurrences.size() != 1;
}

// A number column's value as the search's equality sees it: the int64 it
// equals, none when it equals no integer.
std::optional<std::int64_t> wholeNumber(const SqlNumber& n) {
    if (n.type == SQLITE_INTEGER) return n.integer;
    if (n.type != SQLITE_FLOAT) return std::nullopt;
    // The same range and whole-number rule as SqlNumber::equals. If the two differed, a row could
    // be filed under another hash than the shape it equals, or under none.
    if (!(n.real >= -9223372036854775808.0 && n.real < 9223372036854775808.0) || std::trunc(n.real) != n.real) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(n.real);
}

// Folds one value into the running hash. The result depends on the order of the calls, so layer 1
// with datatype 2 is not by design the same as layer 2 with datatype 1.
std::uint64_t mixed(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
}

// The hash of a key as the search compares it: the instance path as the
// cell's name where it is NULL or '' (the search's three rules then meet
// exactly the keys of equal hash input).
std::uint32_t keyHash(std::string_view top, std::string_view cell, std::int64_t layer, std::int64_t datatype,
                      std::int64_t ordinal, std::string_view path) {
    // std::hash may give other values in another run of the program, so these hashes are for use
    // in memory and not for storing in a file.
    const std::hash<std::string_view> text;
    std::uint64_t h = mixed(0, text(top));
    h = mixed(h, top.size());
    h = mixed(h, text(cell));
    h = mixed(h, cell.size());
    h = mixed(h, static_cast<std::uint64_t>(layer));
    h = mixed(h, static_cast<std::uint64_t>(datatype));
    h = mixed(h, static_cast<std::uint64_t>(ordinal));
    // For cell "INV" the paths '' and "INV" both go in as "INV" and give one hash, and NULL
    // arrives here as an empty view. "TOP/INV" goes in as it is.
    const std::string_view canonical = path.empty() ? cell : path;
    h = mixed(h, text(canonical));
    h = mixed(h, canonical.size());
    // Only the upper half is returned, which leaves 32 bits free for a row id in a packed entry.
    // Different keys can share a hash, so a hit is a candidate and still has to be compared in
    // full.
    return static_cast<std::uint32_t>(h >> 32);
}

// Counts the shapes that need a search. 4096 of them are still looked up by key, row by row; 4097
// are answered by reading their cells whole.
constexpr std::size_t kKeyedShapesAtMost = 4096;

// Guards the hook below, which may be replaced on one thread while a read starts on another.
std::mutex keysRowHookMutex;
ShapeSourceKeysRowHook keysRowHookInForce;

// Returns a copy, so the hook runs outside the lock and may itself set another one without a
// deadlock.
ShapeSourceKeysRowHook currentKeysRowHook() {
    const std::lock_guard<std::mutex> lock(keysRowHookMutex);
    return keysRowHookInForce;
}

// Files the row under a statement on _rowid_ and the key columns (top, cell,
// layer, datatype, ordinal, path), unless no search can meet it.
void fileRow(sqlite3_stmt* raw, std::vector<std::uint64_t>& entries) {
    const std::int64_t rowid = sqlite3_column_int64(raw, 0);
    const int pathType = sqlite3_column_type(raw, 6);
    // Equality with a bound text needs a text column, so other types are left out here. A NULL
    // path stays in, because the search treats it like an empty one.
    if (sqlite3_column_type(raw, 1) != SQLITE_TEXT || sqlite3_column_type(raw, 2) != SQLITE_TEXT ||
        (pathType != SQLITE_TEXT && pathType != SQLITE_NULL)) {
        return;
    }
    const std::optional<std::int64_t> layer = wholeNumber(SqlNumber::read(raw, 3));
    const std::optional<std::int64_t> datatype = wholeNumber(SqlNumber::read(raw, 4));
    const std::optional<std::int64_t> ordinal = wholeNumber(SqlNumber::read(raw, 5));
    if (!layer || !datatype || !ordinal) return;
    const std::uint32_t hash =
        keyHash(columnView(raw, 1), columnView(raw, 2), *layer, *datatype, *ordinal, columnView(raw, 6));
    // The hash fills the upper 32 bits and the row id the lower: hash 2 and row id 5 give 2 *
    // 4294967296 + 5 = 8589934597. The caller has already refused row ids that do not fit, which
    // would otherwise spill into the hash.
    entries.push_back(static_cast<std::uint64_t>(hash) << 32 | static_cast<std::uint64_t>(rowid));
}

}  // namespace

// One uninterrupted read. No pause flag is passed, so the outcome cannot be Paused here.
std::shared_ptr<const ShapeSourceKeys> ShapeSourceKeys::read(sqlite3* connection, const std::atomic<bool>* cancelled,
                                                             Read& outcome) {
    Reading reading(connection);
    outcome = reading.run(cancelled, nullptr);
    return reading.keys();
}

// A read that is already running keeps the copy it took at its start; the new hook is seen by the
// next call of run.
void setShapeSourceKeysRowHook(ShapeSourceKeysRowHook hook) {
    const std::lock_guard<std::mutex> lock(keysRowHookMutex);
    keysRowHookInForce = std::move(hook);
}

ShapeSourceKeys::Reading::Reading(sqlite3* connection) : connection_(connection) {}

ShapeSourceKeys::Reading::~Reading() = default;

// Can be called again after Paused and goes on behind the last row handled. Any other outcome is
// final: keys_ is empty afterwards and a further call gives Failed.
ShapeSourceKeys::Read ShapeSourceKeys::Reading::run(const std::atomic<bool>* cancelled, const std::atomic<bool>* pause) {
    if (!begun_) {
        // Set before the checks, so a start that failed is not tried again by a later call.
        begun_ = true;
        if (!tableExists(connection_, "GDSShapeSources")) return Read::Failed;
        if (!columnsCompareAsSearch(connection_)) return Read::NotPlain;
        // In rowid order, from a rowid on: the statement can be reset, which
        // lets go of the read lock, and go on after the last row filed.
        rows_ = SqliteStatement(connection_,
                                "SELECT _rowid_,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE _rowid_>?1 "
                                "ORDER BY _rowid_");
        if (!rows_.ok()) return Read::Failed;
        keys_ = std::make_shared<ShapeSourceKeys>();
    }
    if (!keys_) return Read::Failed;
    // Ends the reading for good. Replacing the statement finalizes it, which also ends its read
    // lock, and a partly filled key list is dropped so that nobody can take it for a complete one.
    const auto end = [this](Read outcome) {
        rows_ = SqliteStatement();
        if (outcome != Read::Ready) keys_.reset();
        return outcome;
    };
    const auto stopRequested = [cancelled] {
        // Relaxed order is enough, since the flag passes no other data between the threads.
        return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
    };
    // Taken once for each call, so the loop does not lock the mutex for each row.
    const ShapeSourceKeysRowHook hook = currentKeysRowHook();
    sqlite3_stmt* raw = rows_.get();
    std::vector<std::uint64_t>& entries = keys_->entries_;
    // A database on a rollback journal refuses every writer's COMMIT while
    // a reader holds it: a read of millions of rows lets go of it often.
    constexpr std::size_t kRowsPerLock = 4096;
    std::size_t underLock = 0;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes first here and at the later restart.
    sqlite3_reset(raw);
    sqlite3_bind_int64(raw, 1, after_);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const std::int64_t rowid = sqlite3_column_int64(raw, 0);
        // An entry has 32 bits for the row id. The whole read fails instead of skipping the row,
        // because a skipped row would later be reported as a shape without a source.
        if (rowid < 0 || rowid > static_cast<std::int64_t>(UINT32_MAX)) return end(Read::Failed);
        fileRow(raw, entries);
        // Moves on for rows that fileRow left out as well, so a restart does not read them again.
        after_ = rowid;
        if (hook) hook(stopRequested);
        if (stopRequested()) return end(Read::Stopped);
        // Looked at after the row is filed and after_ has moved past it, so the next call neither
        // repeats nor loses a row. The reset gives up the read lock, while the statement and the
        // entries are kept.
        if (pause != nullptr && pause->load(std::memory_order_relaxed)) {
            sqlite3_reset(raw);
            return Read::Paused;
        }
        // With 10000 rows the lock is let go after rows 4096 and 8192. The next step then runs the
        // query anew from after_, so the rows may come from different states of the database. That
        // is one reason why a candidate is compared again before it is used.
        if (++underLock == kRowsPerLock) {
            underLock = 0;
            sqlite3_reset(raw);
            sqlite3_bind_int64(raw, 1, after_);
        }
    }
    if (step != SQLITE_DONE) return end(Read::Failed);
    // Sorts by hash first and by row id within a hash, which the binary search in candidates
    // needs.
    std::sort(entries.begin(), entries.end());
    entries.shrink_to_fit();
    // Moved out before end is called, so the finished list is held by done_ alone and a further
    // run finds keys_ empty.
    done_ = std::move(keys_);
    end(Read::Ready);
    return Read::Ready;
}

// Gives the row ids filed under the key's hash, in ascending order. They may include rows of
// another key with the same hash and rows changed or deleted since the read, so the caller has to
// compare each one.
std::vector<std::int64_t> ShapeSourceKeys::candidates(const std::string& top, const SourceOccurrence& occurrence) const {
    const std::uint64_t hash = keyHash(top, std::string_view(occurrence.sourceCellName), occurrence.layer,
                                       occurrence.datatype, occurrence.sourceShapeOrdinal,
                                       std::string_view(occurrence.instancePath));
    std::vector<std::int64_t> rowids;
    // The shifted hash with row id 0 is the smallest entry this hash can have. For hash 2 the scan
    // starts at 8589934592 and stops at the first entry whose upper half is 3 or more. The hash is
    // held in 64 bits so that the shift loses nothing.
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), hash << 32);
         it != entries_.end() && (*it >> 32) == hash; ++it) {
        rowids.push_back(static_cast<std::int64_t>(*it & 0xffffffffULL));
    }
    return rowids;
}

// Answers shapes that need no cell read on their own, then a small number of others through the
// keys, and the rest cell by cell with one query each. False means cancelled, with out empty; a
// shape without a row is not a failure of the call but an error in its own entry. shapeAt is asked
// several times for the same index and has to give the same shape each time.
bool resolveShapeDatabaseRows(sqlite3* connection, std::size_t count,
                              const std::function<const DisplayShapeId&(std::size_t)>& shapeAt,
                              std::vector<ResolvedShapeRow>& out, const std::atomic<bool>* cancelled,
                              const ShapeSourceKeys* keys, const std::function<void(std::size_t, std::size_t)>& progress) {
    const auto stop = [&] {
        if (cancelled == nullptr || !cancelled->load()) return false;
        out.clear();
        return true;
    };
    const auto searchOne = [&](std::size_t i) {
        ResolvedShapeRow& row = out[i];
        row.resolved = resolveShapeDatabaseRow(connection, shapeAt(i), row.key, row.error);
        // A failed search can leave a key behind, because a graph table's key is set before its
        // name is checked.
        if (!row.resolved) row.key = ShapeRowKey{};
    };
    out.clear();
    out.resize(count);
    // Cell name to the (ordinal, shape) pairs asking, sorted once gathered.
    std::map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> wanted;
    std::optional<bool> binaryText;
    for (std::size_t i = 0; i < count; ++i) {
        // Looks at the flag for shapes 0, 4096, 8192 and so on, which keeps the atomic read out of
        // the common path.
        if ((i & 4095U) == 0 && stop()) return false;
        const DisplayShapeId& shape = shapeAt(i);
        if (searchedOnItsOwn(shape)) {
            searchOne(i);
            continue;
        }
        // Asked at the first shape that needs it, so a document of graph table shapes alone does
        // not inspect the source table.
        if (!binaryText) binaryText = columnsCompareAsSearch(connection);
        if (!*binaryText) {
            searchOne(i);
            continue;
        }
        const SourceOccurrence& occurrence = shape.occurrences.front();
        wanted[occurrence.sourceCellName].emplace_back(occurrence.sourceShapeOrdinal, i);
    }
    // askingFor further down searches these lists with equal_range, which needs them in ordinal
    // order.
    for (auto& [cellName, asking] : wanted) std::sort(asking.begin(), asking.end());

    // A few shapes are looked up by their keys: only the rows filed under a
    // shape's key are read, and each is compared as the cell's read would
    // compare it (in rowid order, the order of that read). A shape whose row
    // is gone since the keys were read is left to the cell's read.
    std::size_t asked = 0;
    for (const auto& cellWanted : wanted) asked += cellWanted.second.size();
    if (keys != nullptr && asked <= kKeyedShapesAtMost) {
        SqliteStatement byRowid(connection,
                                "SELECT tableName,rowId,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE _rowid_=?");
        // If the statement cannot be prepared the loop ends at once and the shapes stay in wanted
        // for the cell reads. The iterator is advanced at the end of the body, because a cell may
        // be erased there.
        for (auto cellWanted = wanted.begin(); byRowid.ok() && cellWanted != wanted.end();) {
            auto& asking = cellWanted->second;
            // True removes the shape from the list because its entry in out is final; false keeps
            // it for the cell's read. Nothing is written to out before a false.
            std::erase_if(asking, [&](const std::pair<std::int64_t, std::size_t>& ask) {
                const std::size_t i = ask.second;
                const DisplayShapeId& shape = shapeAt(i);
                const SourceOccurrence& occurrence = shape.occurrences.front();
                const std::string& wantedTop = shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName;
                sqlite3_stmt* raw = byRowid.get();
                std::optional<ShapeRowKey> found;
                bool twice = false;
                for (const std::int64_t rowid : keys->candidates(wantedTop, occurrence)) {
                    sqlite3_reset(raw);
                    if (!byRowid.bind(1, rowid) || sqlite3_step(raw) != SQLITE_ROW) return false;
                    // The row is read as it is now, so it is compared in all its key columns. This
                    // drops rows that share just the hash as well as rows edited since the keys
                    // were read.
                    if (sqlite3_column_type(raw, 3) != SQLITE_TEXT ||
                        columnView(raw, 3) != std::string_view(occurrence.sourceCellName) ||
                        sqlite3_column_type(raw, 2) != SQLITE_TEXT || columnView(raw, 2) != std::string_view(wantedTop) ||
                        !SqlNumber::read(raw, 4).equals(occurrence.layer) ||
                        !SqlNumber::read(raw, 5).equals(occurrence.datatype) ||
                        !SqlNumber::read(raw, 6).equals(occurrence.sourceShapeOrdinal) ||
                        !pathMatchesColumn(sqlite3_column_type(raw, 7), columnView(raw, 7), occurrence.sourceCellName,
                                           occurrence.instancePath)) {
                        continue;
                    }
                    if (found) {
                        twice = true;
                        break;
                    }
                    // Copied, because the loop goes on to step to the next candidate in search of
                    // a second match.
                    found = ShapeRowKey{columnString(raw, 0), sqlite3_column_int64(raw, 1)};
                }
                // Ends the read on the last candidate, so the statement holds no lock between two
                // shapes.
                sqlite3_reset(raw);
                ResolvedShapeRow& row = out[i];
                // Also reached when there are no candidates at all, and then without a look at the
                // table. The keys therefore have to cover the rows as they stand, or a row added
                // since they were read is reported as not found.
                if (!found) {
                    row.error = QStringLiteral("未找到标准源图形");
                } else if (twice) {
                    row.error = QStringLiteral("标准源图形映射不唯一");
                } else {
                    row.resolved = true;
                    row.key = std::move(*found);
                }
                return true;
            });
            // A cell with no shapes left is taken out, which saves reading all its rows below.
            cellWanted = asking.empty() ? wanted.erase(cellWanted) : std::next(cellWanted);
        }
    }

    struct Match {
        const std::string* table = nullptr;  // in tables, stable; null while none matched
        std::int64_t rowId = 0;
        bool twice = false;
    };
    // Indexed by the shape's place in the request, like out, and left empty when no cell has to be
    // read.
    std::vector<Match> matches(wanted.empty() ? 0 : count);
    // Holds each table name once, however many shapes point to it. Elements of a std::set do not
    // move when others are inserted, which is what lets Match keep a plain pointer.
    std::set<std::string> tables;
    // Starts with the shapes already settled: of 10 shapes with 4 still wanted it is 6. The report
    // comes before each cell is read, so the last one stays below count.
    std::size_t answered = count;
    for (const auto& cellWanted : wanted) answered -= cellWanted.second.size();
    for (const auto& cellWanted : wanted) {
        // Looked at before each cell too: ten thousand cells of a hundred
        // rows each never reach a cell's own look.
        if (stop()) return false;
        if (progress) progress(answered, count);
        answered += cellWanted.second.size();
        const std::string& cellName = cellWanted.first;
        const auto& byOrdinal = cellWanted.second;
        // Compares the ordinal alone, so the 0 in the probe has no effect. In (3,8), (5,1), (5,4)
        // the ordinal 5 gives the last two pairs, that is shapes 1 and 4.
        const auto askingFor = [&byOrdinal](std::int64_t ordinal) {
            return std::equal_range(byOrdinal.begin(), byOrdinal.end(), std::pair<std::int64_t, std::size_t>(ordinal, 0),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
        };
        bool read = false;
        // The same read as the resolver's, in the order the search names its
        // columns. A failed read leaves the cell's shapes to the search.
        SqliteStatement statement(connection,
                                  "SELECT tableName,rowId,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                                  "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE sourceCellName=?");
        sqlite3_stmt* raw = statement.get();
        if (statement.ok() && statement.bind(1, cellName)) {
            int step = SQLITE_ROW;
            std::size_t rows = 0;
            while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                if ((++rows & 4095U) == 0 && stop()) return false;
                // An ordinal equals a shape's only as an integer or as a
                // whole real in the int64 range.
                const SqlNumber ordinal = SqlNumber::read(raw, 6);
                std::int64_t value = 0;
                // The ordinal is tested first, so that rows nobody asks for are passed over
                // without reading their texts.
                if (ordinal.type == SQLITE_INTEGER) {
                    value = ordinal.integer;
                } else if (ordinal.type == SQLITE_FLOAT) {
                    if (!(ordinal.real >= -9223372036854775808.0 && ordinal.real < 9223372036854775808.0) ||
                        std::trunc(ordinal.real) != ordinal.real) {
                        continue;
                    }
                    value = static_cast<std::int64_t>(ordinal.real);
                } else {
                    continue;
                }
                const auto [from, to] = askingFor(value);
                if (from == to) continue;
                // The views stay valid through the loop over the asking shapes, because the
                // statement is not stepped inside it.
                const bool topIsText = sqlite3_column_type(raw, 2) == SQLITE_TEXT;
                const std::string_view top = columnView(raw, 2);
                const SqlNumber layer = SqlNumber::read(raw, 4);
                const SqlNumber datatype = SqlNumber::read(raw, 5);
                const int pathType = sqlite3_column_type(raw, 7);
                const std::string_view path = columnView(raw, 7);
                // Several shapes can ask for one ordinal, for example on different layers or in
                // different instances, so the row is compared with each of them on its own.
                for (auto asking = from; asking != to; ++asking) {
                    const std::size_t i = asking->second;
                    const DisplayShapeId& shape = shapeAt(i);
                    const SourceOccurrence& occurrence = shape.occurrences.front();
                    const std::string& wantedTop =
                        shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName;
                    if (!topIsText || top != wantedTop || !layer.equals(occurrence.layer) ||
                        !datatype.equals(occurrence.datatype) ||
                        !pathMatchesColumn(pathType, path, occurrence.sourceCellName, occurrence.instancePath)) {
                        continue;
                    }
                    Match& match = matches[i];
                    // The first row is kept and a later one just marks the shape as ambiguous. The
                    // read cannot stop there, as other shapes of the cell may still wait for their
                    // rows.
                    if (match.table != nullptr) {
                        match.twice = true;
                        continue;
                    }
                    // insert returns the element that is already there for a known name, so the
                    // pointer is good in either case.
                    match.table = &*tables.insert(columnString(raw, 0)).first;
                    match.rowId = sqlite3_column_int64(raw, 1);
                }
            }
            // Any other end, such as a busy or damaged database, leaves read false, and the
            // matches found so far are then ignored.
            read = step == SQLITE_DONE;
        }
        // The search of a failed read runs statements of its own.
        statement = SqliteStatement();
        for (const auto& [ordinal, i] : byOrdinal) {
            if (!read) {
                searchOne(i);
                continue;
            }
            ResolvedShapeRow& row = out[i];
            const Match& match = matches[i];
            if (match.table == nullptr) {
                row.error = QStringLiteral("未找到标准源图形");
            } else if (match.twice) {
                row.error = QStringLiteral("标准源图形映射不唯一");
            } else {
                row.resolved = true;
                row.key = ShapeRowKey{*match.table, match.rowId};
            }
        }
    }
    // A cancel that arrives during the last cell still empties out and gives false, so the caller
    // does not receive the answers of a request it has given up.
    return !stop();
}

// ------------------------------------------------ from a row to its shapes

struct ShapeRowIndexReader {
    static const auto& byRowId(const ShapeRowIndex& index) { return index.byRowId_; }
    static const auto& byKey(const ShapeRowIndex& index) { return index.byKey_; }
};

namespace {

const std::string& topOf(const DisplayShapeId& shape) {
    return shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName;
}

// The shapes resolveShapeDatabaseRow answers for: in sync and bound, and a
// graph table's or a GDS shape placed once.
enum class RowKind { None, ByRowId, ByKey };

// Has to accept the same shapes as resolveShapeDatabaseRow: a kind it left out could not be found
// from its row, and one it added would only fail when resolved.
RowKind rowKindOf(const DisplayShapeId& shape) {
    if (shape.syncState != ShapeSyncState::Synced || shape.binding.rowId < 0) return RowKind::None;
    if (shape.source == "db" || shape.source == "cut_result") return RowKind::ByRowId;
    if (shape.source == "sidecar" && shape.occurrences.size() == 1) return RowKind::ByKey;
    return RowKind::None;
}

// The answers of resolveShapeDatabaseRows for the given shapes, those that
// resolved, in the order given.
bool resolveShapes(sqlite3* connection, const std::vector<const DisplayShapeId*>& shapes, const ShapeSourceKeys* keys,
                   const std::atomic<bool>* cancelled, const std::function<void(std::size_t, std::size_t)>& progress,
                   std::vector<ShapeRowOfShape>& out) {
    // The answers are gathered apart and added to out at the end, so a cancelled call leaves out
    // as it was. The keys are moved out of the list, which is not read afterwards.
    std::vector<ResolvedShapeRow> resolved;
    if (!resolveShapeDatabaseRows(
            connection, shapes.size(), [&](std::size_t i) -> const DisplayShapeId& { return *shapes[i]; }, resolved,
            cancelled, keys, progress)) {
        return false;
    }
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (resolved[i].resolved) out.push_back({std::move(resolved[i].key), shapes[i]->displayId});
    }
    return true;
}

}  // namespace

// Needs no database: the index is built from the document alone and answers which shapes might
// belong to a row. A cancelled build gives a null pointer and no partial index.
std::shared_ptr<const ShapeRowIndex> ShapeRowIndex::build(const DisplayDocument& document,
                                                          const std::atomic<bool>* cancelled) {
    auto index = std::make_shared<ShapeRowIndex>();
    // Ties the index to the state of the shapes it was built from.
    index->shapesStamp_ = document.shapesStamp();
    std::size_t seen = 0;
    for (const auto& [id, shape] : document.shapeMap()) {
        if ((++seen & 4095U) == 0 && cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) return nullptr;
        switch (rowKindOf(shape)) {
            case RowKind::None:
                // A shape placed several times has no single row, so it is counted and left out.
                // The continue goes on with the next shape of the outer loop and so also skips the
                // shapes_ entry below.
                if (shape.source == "sidecar" && shape.occurrences.size() > 1) ++index->placedSeveralTimes_;
                continue;
            case RowKind::ByRowId:
                // The table is not part of this entry, so row 12 of two tables is found under the
                // same number; findShapesOfRow sorts that out when it resolves the shapes.
                index->byRowId_.emplace_back(shape.dbRowId, id);
                break;
            case RowKind::ByKey: {
                const SourceOccurrence& o = shape.occurrences.front();
                // Hashed with the same function and the same order of fields as the rows of the
                // source table, which is what allows a row to be looked up here.
                index->byKey_.emplace_back(keyHash(topOf(shape), std::string_view(o.sourceCellName), o.layer,
                                                   o.datatype, o.sourceShapeOrdinal, std::string_view(o.instancePath)),
                                           id);
                break;
            }
        }
        index->shapes_.push_back(id);
    }
    // Both lists are searched with lower_bound by their first member, so they must be sorted
    // before the index is handed out.
    std::sort(index->byRowId_.begin(), index->byRowId_.end());
    std::sort(index->byKey_.begin(), index->byKey_.end());
    return index;
}

// Works in two steps: it gathers every shape that could belong to the row, then resolves each of
// them and keeps those whose answer is this row in one of the given tables. NotPlain and Failed
// are returned with out empty.
ShapeRowsFound findShapesOfRow(sqlite3* connection, const DisplayDocument& document, const ShapeRowIndex& index,
                               const std::vector<std::string>& tables, std::int64_t rowId, const ShapeSourceKeys* keys,
                               std::vector<ShapeRowOfShape>& out) {
    out.clear();
    const std::set<std::string> wanted(tables.begin(), tables.end());
    const auto& shapeMap = document.shapeMap();
    std::vector<std::uint64_t> ids;
    const auto& byRowId = ShapeRowIndexReader::byRowId(index);
    // The id 0 in the probe sorts before the other ids of that row, so the scan starts at the
    // first of them.
    for (auto it = std::lower_bound(byRowId.begin(), byRowId.end(), std::pair<std::int64_t, std::uint64_t>(rowId, 0));
         it != byRowId.end() && it->first == rowId; ++it) {
        ids.push_back(it->second);
    }
    const auto& byKey = ShapeRowIndexReader::byKey(index);
    // Without sidecar shapes in the index, without a table asked for or without the source table
    // there is nothing to gather here, and the shapes found by row id still go on to be resolved.
    if (!byKey.empty() && !wanted.empty() && tableExists(connection, "GDSShapeSources")) {
        if (!columnsCompareAsSearch(connection)) return ShapeRowsFound::NotPlain;
        // The rows of (table, rowId) in every layout, by the primary key; a
        // row id stored as a real is the integer the search's read gives.
        SqliteStatement first(connection, "SELECT layoutId FROM GDSShapeSources ORDER BY layoutId LIMIT 1");
        SqliteStatement next(connection,
                             "SELECT layoutId FROM GDSShapeSources WHERE layoutId>?1 ORDER BY layoutId LIMIT 1");
        // The open range lets stored reals through. For row id 7 it admits values above 6 and
        // below 8; the check below reads them as integers, so 7.5 counts as 7 and stays while 6.5
        // counts as 6 and is dropped.
        SqliteStatement rows(connection,
                             "SELECT tableName,rowId,topCellName,sourceCellName,sourceLayer,sourceDataType,"
                             "sourceShapeOrdinal,instancePath FROM GDSShapeSources WHERE layoutId=?1 AND tableName=?2 "
                             "AND rowId>?3-1 AND rowId<?3+1");
        if (!first.ok() || !next.ok() || !rows.ok()) return ShapeRowsFound::Failed;
        sqlite3_stmt* layout = first.get();
        std::unique_ptr<sqlite3_value, decltype(&sqlite3_value_free)> layoutId(nullptr, &sqlite3_value_free);
        while (sqlite3_step(layout) == SQLITE_ROW) {
            // The column's value is gone once the statement is reset, so an owned copy is taken.
            // Binding the copy keeps the stored type, whatever kind of value the layout id is.
            layoutId.reset(sqlite3_value_dup(sqlite3_column_value(layout, 0)));
            if (!layoutId) return ShapeRowsFound::Failed;
            sqlite3_reset(layout);
            sqlite3_stmt* raw = rows.get();
            for (const std::string& table : wanted) {
                sqlite3_reset(raw);
                if (sqlite3_bind_value(raw, 1, layoutId.get()) != SQLITE_OK || !rows.bind(2, table) ||
                    sqlite3_bind_int64(raw, 3, rowId) != SQLITE_OK) {
                    return ShapeRowsFound::Failed;
                }
                int step = SQLITE_ROW;
                while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                    // Compares the table name byte for byte, whatever collation the column has,
                    // and leaves out the neighbours the open range let in.
                    if (columnView(raw, 0) != std::string_view(table) || sqlite3_column_int64(raw, 1) != rowId) continue;
                    // A row no search can meet names no shape.
                    const int pathType = sqlite3_column_type(raw, 7);
                    if (sqlite3_column_type(raw, 2) != SQLITE_TEXT || sqlite3_column_type(raw, 3) != SQLITE_TEXT ||
                        (pathType != SQLITE_TEXT && pathType != SQLITE_NULL)) {
                        continue;
                    }
                    const SqlNumber layer = SqlNumber::read(raw, 4);
                    const SqlNumber datatype = SqlNumber::read(raw, 5);
                    const SqlNumber ordinal = SqlNumber::read(raw, 6);
                    const std::optional<std::int64_t> l = wholeNumber(layer);
                    const std::optional<std::int64_t> d = wholeNumber(datatype);
                    const std::optional<std::int64_t> o = wholeNumber(ordinal);
                    if (!l || !d || !o) continue;
                    const std::string_view top = columnView(raw, 2);
                    const std::string_view cell = columnView(raw, 3);
                    const std::string_view path = columnView(raw, 7);
                    const std::uint32_t hash = keyHash(top, cell, *l, *d, *o, path);
                    for (auto it = std::lower_bound(byKey.begin(), byKey.end(),
                                                    std::pair<std::uint32_t, std::uint64_t>(hash, 0));
                         it != byKey.end() && it->first == hash; ++it) {
                        // Ids that have left the document are passed over. The front() below
                        // expects the occurrence the shape had when it was indexed, so the index
                        // has to belong to this document.
                        const auto shape = shapeMap.find(it->second);
                        if (shape == shapeMap.end()) continue;
                        const SourceOccurrence& occurrence = shape->second.occurrences.front();
                        // Equal hashes are only a hint, so the row and the shape are compared
                        // field by field under the rules of the search.
                        if (top != std::string_view(topOf(shape->second)) ||
                            cell != std::string_view(occurrence.sourceCellName) || !layer.equals(occurrence.layer) ||
                            !datatype.equals(occurrence.datatype) || !ordinal.equals(occurrence.sourceShapeOrdinal) ||
                            !pathMatchesColumn(pathType, path, occurrence.sourceCellName, occurrence.instancePath)) {
                            continue;
                        }
                        ids.push_back(it->second);
                    }
                }
                if (step != SQLITE_DONE) return ShapeRowsFound::Failed;
            }
            sqlite3_reset(rows.get());
            // From here on the loop steps the statement for the next larger layout id, bound to
            // the one just handled; the first statement is not used again.
            layout = next.get();
            sqlite3_reset(layout);
            if (sqlite3_bind_value(layout, 1, layoutId.get()) != SQLITE_OK) return ShapeRowsFound::Failed;
        }
    }
    // One shape can be gathered more than once, for instance from the same source row in two
    // layouts, and should be resolved and listed once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<const DisplayShapeId*> shapes;
    for (const std::uint64_t id : ids) {
        if (const auto shape = shapeMap.find(id); shape != shapeMap.end()) shapes.push_back(&shape->second);
    }
    // Each shape's own row, as the panel finds it: a shape whose key another
    // row shares too has none.
    std::vector<ShapeRowOfShape> resolved;
    // The result can be ignored, because resolveShapes gives false only when cancelled and no
    // cancel flag is passed. An ambiguous shape is simply missing from resolved.
    resolveShapes(connection, shapes, keys, nullptr, {}, resolved);
    for (ShapeRowOfShape& row : resolved) {
        // Drops shapes gathered by row number alone that belong to a table not asked for, and
        // shapes whose own answer is another row.
        if (row.key.rowId == rowId && wanted.contains(row.key.tableName)) out.push_back(std::move(row));
    }
    // The shapes arrive in ascending order of id, and the stable sort keeps that order within each
    // table.
    std::stable_sort(out.begin(), out.end(), [](const ShapeRowOfShape& a, const ShapeRowOfShape& b) {
        return a.key.tableName < b.key.tableName;
    });
    return ShapeRowsFound::Found;
}

// Finds the row of each indexed shape still in the document, in the order of the index. Shapes
// without a unique row are left out silently, so out can be shorter than the index. After a cancel
// it returns false and out is empty.
bool resolveIndexedShapes(sqlite3* connection, const DisplayDocument& document, const ShapeRowIndex& index,
                          const ShapeSourceKeys* keys, const std::atomic<bool>* cancelled,
                          const std::function<void(std::size_t, std::size_t)>& progress,
                          std::vector<ShapeRowOfShape>& out) {
    out.clear();
    const auto& shapeMap = document.shapeMap();
    std::vector<const DisplayShapeId*> shapes;
    shapes.reserve(index.shapes().size());
    for (const std::uint64_t id : index.shapes()) {
        if (const auto shape = shapeMap.find(id); shape != shapeMap.end()) shapes.push_back(&shape->second);
    }
    return resolveShapes(connection, shapes, keys, cancelled, progress, out);
}
