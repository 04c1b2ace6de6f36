#pragma once

// What every paged cutting pass shares: the keyset page reader of a cutting
// table, the page loop of a step driver and the guard of a store's statement
// slot.
//
// A step driver:
// 1. tests the cancel flag and makes its output table;
// 2. takes the store's slot with a StatementSlotGuard and prepares its insert
//    into it (the slot's previous statement comes back when the guard goes,
//    on every exit, exceptions included);
// 3. runs forEachCuttingPage over its input table, the page handler writing
//    through the slot; the first code other than 0 ends the step.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <cstddef>

#include "utils/SqliteStatement.h"

struct sqlite3;
struct sqlite3_stmt;

// One row of a cutting page: id (decimal), geometry as ST_AsText gives it,
// orgID (decimal); NULL arrives as the empty text.
using CuttingRow = std::vector<std::string>;

// Reads "SELECT id,ST_AsText(geometry),orgID FROM <table>[ WHERE id > <lastId>]
// ORDER BY id LIMIT <pageSize>;" into rows (appended) and moves lastId to the
// id of the last row. 0; the code of queryRows (12, 13, 36) unchanged; 13
// when the last id is not a whole decimal number or does not exceed lastId.
// An empty page leaves lastId alone. An id text without digits, or beyond
// the signed 64-bit range, throws what textToInt64 throws. The table name
// goes into the SQL unquoted: callers pass their own scratch-table names.
int readCuttingPage(sqlite3* connection, const std::string& table, int pageSize, std::optional<std::int64_t>& lastId,
                    std::vector<CuttingRow>& rows);

// The page loop of a step driver: from no last id, the cancel test (36), a
// page of readCuttingPage, then handlePage with it, until a page comes back
// shorter than pageSize (an empty one included: 0) or a call gives a code
// other than 0, which is returned. One page is in memory at a time.
int forEachCuttingPage(sqlite3* connection, const std::string& table, int pageSize,
                       const std::function<int(const std::vector<CuttingRow>&)>& handlePage);

// One row of a cutting page with its geometry as stored: the keyset reader
// below hands the bytes over, so that a pass reads SpatiaLite's blob itself
// and asks for text only where the blob holds what it cannot read exactly.
struct CuttingBlobRow {
    std::int64_t id = 0;
    std::string orgID;  // decimal; NULL arrives as the empty text
    std::vector<std::uint8_t> geometry;
    bool isBlob = false;  // false: NULL or a value of another type
};

// The pages of readCuttingPage, same order, same codes, with one statement
// prepared for the whole walk.
class CuttingPageReader {
public:
    CuttingPageReader(sqlite3* connection, const std::string& table, int pageSize);
    CuttingPageReader(const CuttingPageReader&) = delete;
    CuttingPageReader& operator=(const CuttingPageReader&) = delete;

    // Replaces rows with the next page; 0, 12 when a statement does not
    // prepare, 13 or 36 when a step fails.
    int next(std::vector<CuttingBlobRow>& rows);
    // The row's geometry as ST_AsText gives it, "" for NULL: the text the
    // passes read before blobs were read directly. 0, 12, 13, 36.
    int text(const CuttingBlobRow& row, std::string& out);

private:
    sqlite3* connection_;
    int pageSize_;
    std::string table_;
    SqliteStatement first_;
    SqliteStatement page_;
    SqliteStatement asText_;
    std::optional<std::int64_t> lastId_;
};

// forEachCuttingPage over CuttingPageReader pages.
int forEachCuttingBlobPage(sqlite3* connection, const std::string& table, int pageSize,
                           const std::function<int(const std::vector<CuttingBlobRow>&, CuttingPageReader&)>& handlePage);

// Holds the writes of one pass in one transaction (a savepoint, so that it
// nests in a caller's), instead of a transaction per statement. Every row
// written stays when the pass fails or throws: the end releases, never rolls
// back, as the statements' own transactions did. The release runs with the
// thread's cancel flag detached, so that no cancellation interrupts it.
class StepTransaction {
public:
    explicit StepTransaction(sqlite3* connection);
    ~StepTransaction();
    StepTransaction(const StepTransaction&) = delete;
    StepTransaction& operator=(const StepTransaction&) = delete;

private:
    sqlite3* connection_;
    bool open_ = false;
};

// Sets SpatiaLite's per-row time-stamp triggers of a shape table aside for
// one pass that writes many rows (each would run an UPDATE of
// geometry_columns_time per row), and puts them back from their own text at
// the end, stamping the time once when the pass wrote a row. The geometry
// check of an insert ("ggi_") goes with "tmi_" when asked: the passes insert
// only XY geometries of SRID 3857, which the GEOMETRY column takes. Declared
// after the pass's StepTransaction, so that the triggers are back before it
// is released; with the thread's cancel flag detached, as for the release.
class PerRowTriggersAside {
public:
    // which: "tmi_", "tmu_", "ggi_" (SpatiaLite's prefixes).
    PerRowTriggersAside(sqlite3* connection, const std::string& table, const std::vector<std::string>& which);
    ~PerRowTriggersAside();
    PerRowTriggersAside(const PerRowTriggersAside&) = delete;
    PerRowTriggersAside& operator=(const PerRowTriggersAside&) = delete;

private:
    sqlite3* connection_;
    std::string table_;
    std::vector<std::pair<std::string, std::string>> aside_;  // prefix, text
    std::int64_t changesBefore_ = 0;
};

// Binds text to the parameter, the empty text (a NULL read back) as NULL.
int bindTextOrNull(sqlite3_stmt* statement, int index, const std::string& text);

// Holds a store's statement slot for one pass: takes the statement in it
// aside and empties it; when the guard goes, whatever the pass left in the
// slot is finalized and the statement taken aside is put back.
class StatementSlotGuard {
public:
    explicit StatementSlotGuard(sqlite3_stmt*& slot);
    ~StatementSlotGuard();
    StatementSlotGuard(const StatementSlotGuard&) = delete;
    StatementSlotGuard& operator=(const StatementSlotGuard&) = delete;

    // Prepares sql into the slot (length -1); false, with the slot empty,
    // when SQLite refuses it.
    bool prepare(sqlite3* connection, const std::string& sql);

private:
    sqlite3_stmt*& slot_;
    sqlite3_stmt* saved_;
};
