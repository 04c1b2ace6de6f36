// Fragments of a cut step written many rows to one INSERT statement.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cutgeometry/CutParameters.h"
#include "db/RowBatch.h"
#include "db/SpatialIndexFill.h"
#include "utils/SqliteStatement.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

// One value as SQLite held it, storage class and all, bound back as it was.
struct HeldValue {
    int type = 5;  // SQLITE_NULL, whatever the other members hold
    std::int64_t integer = 0;
    double real = 0.0;
    std::string bytes;  // text or blob
    // Under the connection's lock: the value is one of a statement's
    // columns, which SQLite hands out unprotected.
    void read(sqlite3_value* value);
    // As bind does, as a function's or a table's result.
    void result(sqlite3_context* context) const;
    // The bytes are bound without a copy.
    bool bind(sqlite3_stmt* statement, int index) const;
};

// A work-area row's dose, extra text and source id.
struct SourceRowValues {
    void clear() { dose.type = extra.type = orgID.type = 5; }
    HeldValue dose;
    HeldValue extra;
    HeldValue orgID;
};

// What steps 15 and 16 would write into a fragment's row, written with it;
// the source's values are copied when the row is taken.
struct FinishedFragment {
    const SourceRowValues* source = nullptr;
    // The fragment's own orgID can be bound (NULL or a whole number): a
    // row whose orgID cannot fails at its insert, as it always did.
    bool orgIDBindable = true;
    std::optional<std::int64_t> xNum;
    std::optional<std::int64_t> yNum;
};

// Steps 15 and 16's values for the fragments step 13 makes, worked out as
// those steps' statements work them out: the dose, extra text and orgID of
// the work-area row a fragment's orgID names (all NULL without one, or with
// a NULL orgID), and the sub-field numbers of the lower-left corner of the
// box SpatiaLite stores with the geometry.
class FinishedFragmentValues {
public:
    FinishedFragmentValues(sqlite3* connection, const std::string& orgTable, const CutParameters& grid);
    FinishedFragmentValues(const FinishedFragmentValues&) = delete;
    FinishedFragmentValues& operator=(const FinishedFragmentValues&) = delete;

    bool prepared() const { return lookup_.ok() && textBox_.ok(); }
    // Leaves no statement running (the source's rows are read by a cursor
    // kept between fragments).
    void release();
    // The index entries of the fragments given so far, in their order.
    std::vector<KnownBox> takeBoxes() { return std::move(boxes_); }
    // False when a look-up fails. The geometry as the fragment insert takes
    // it: SpatiaLite's blob, or text for GeomFromText.
    bool forBlob(const std::vector<std::uint8_t>& geometry, const std::string& orgID, FinishedFragment& out);
    bool forText(const std::string& geometry, const std::string& orgID, FinishedFragment& out);

private:
    bool source(const std::string& orgID, FinishedFragment& out);
    // The work-area row of the id into current_; false when a read fails.
    bool find(std::int64_t id);
    // The next rows of the running look-up into ahead_; false when its first
    // step fails. A later step that fails keeps the rows read and stalls
    // the look-up after them.
    bool readAhead();
    void number(const std::optional<std::array<double, 4>>& box, FinishedFragment& out);

    SqliteStatement lookup_;
    SqliteStatement textBox_;
    CutParameters grid_;
    // Fragments come in runs of one orgID, and the runs mostly in the order
    // of the work-area rows: a run's values are read once. The look-up reads
    // the rows from the first one a seek finds a few at a time, in one go
    // while its pages are at hand, walks on while the ids grow a little and
    // seeks again when they do not.
    std::optional<std::string> lastOrgID_;
    bool lastBindable_ = true;
    std::vector<KnownBox> boxes_;
    struct AheadRow {
        std::int64_t id = 0;
        SourceRowValues values;
    };
    static constexpr std::size_t kAhead = 32;
    // Consecutive rows of the table, ids ascending: an id between two of
    // them that is not among them has no row.
    std::vector<AheadRow> ahead_;
    std::size_t aheadCount_ = 0;
    bool running_ = false;  // the look-up goes on from the last row held
    std::int64_t coveredFrom_ = 0;
    bool atEnd_ = false;    // no row follows the last row held
    bool stalled_ = false;  // the row after the last row held could not be read
    SourceRowValues none_;  // every value NULL
    const SourceRowValues* current_ = &none_;
};

// Collects the rows a prepared single-row fragment insert would write and
// writes them kRows to one multi-row INSERT of the same values (kTableRows
// when the statement reads them from the batch's own table): SQLite gives
// the rows of one statement the ids it gives them one by one, in order, and
// updates an AUTOINCREMENT table's sequence row once per statement instead
// of once per row. The rows short of a whole statement go through the
// single-row statement at finish, which the pass calls on every way out, so
// that what it made before a failure stays written. A row that cannot be
// bound, or a multi-row statement that fails, sends the statement's rows
// through the single-row statement in order, so that the rows before the one
// that fails are written as they would have been one by one. Inside a
// transaction a statement that fails part-way may keep the rows it wrote
// (SQLite keeps no statement journal for an insert of plain values): each
// statement runs in a savepoint of its own, rolled back before the rows go
// one by one.
//
// A gated batch writes a row only while the thread's cancel flag is down
// when its turn comes, as a pass testing the flag before each single-row
// insert does: the statement reads its rows from the batch's table, which
// ends where it finds the flag up (or, without that table, from a VALUES
// list through a filter asked row by row: SQLite runs such a list lazily,
// one row per insert). The flag is taken off the thread while the statement runs, so
// that a cancel does not interrupt it and roll back the rows it wrote
// before; stopped() then tells that rows were held back.
class FragmentInsertBatch {
public:
    static constexpr int kRows = 64;
    // The rows of a statement that reads them from the batch's table.
    static constexpr int kTableRows = 512;
    // A row's parameters when it carries a FinishedFragment: ?1 takes the
    // source's orgID in place of the fragment's own (which is still checked
    // as it would be bound), then ?4 dose, ?5 extra, ?6 xNum and ?7 yNum.
    static constexpr int kFinishedParameters = 7;

    // `single` takes ?1 orgID, ?2 geometry and, when `parameters` is 3, ?3
    // type; `head` is "INSERT INTO t (columns) VALUES " and `row` one row's
    // values in ?1 to ?parameters, as `single` has them. `blobRow`, when
    // given, is the same row for a geometry bound as a blob, without what
    // `row` does only for text: a statement whose rows are all blobs takes
    // it.
    FragmentInsertBatch(sqlite3* connection, sqlite3_stmt* single, const std::string& head, const std::string& row,
                        int parameters, const std::string& blobRow = {});
    // The gated form: `table` and `columns` ("orgID,geometry"), each row's
    // values ?1 orgID and ?2 geometry, the geometry as kFragmentGeometrySql
    // makes it.
    FragmentInsertBatch(sqlite3* connection, sqlite3_stmt* single, const std::string& table,
                        const std::string& columns);
    FragmentInsertBatch(const FragmentInsertBatch&) = delete;
    FragmentInsertBatch& operator=(const FragmentInsertBatch&) = delete;

    bool prepared() const { return many_.ok() || fromRows_.ok(); }
    // `finished` is needed, and read, only with kFinishedParameters.
    bool add(const std::string& geometry, bool blob, const std::string& orgID, const std::optional<std::string>& type,
             const FinishedFragment* finished = nullptr);
    bool add(const std::vector<std::uint8_t>& geometry, const std::string& orgID,
             const std::optional<std::string>& type, const FinishedFragment* finished = nullptr);
    // Writes the rows still held; true when there were none or all went in.
    bool finish();
    // The last add that failed did so because the cancel came while its
    // statement ran (gated batches only): the rows before it are written,
    // the rest are not.
    bool stopped() const { return stopped_; }

private:
    friend struct FragmentRowsTable;
    struct Row {
        std::string geometry;
        bool blob = false;
        std::string orgID;
        std::optional<std::string> type;
        SourceRowValues source;
        bool orgIDBindable = true;
        std::optional<std::int64_t> xNum;
        std::optional<std::int64_t> yNum;
    };
    static void take(Row& row, const FinishedFragment* finished);
    // A gated row read from the table: its own orgID as the single-row
    // insert binds it, into source.orgID and orgIDBindable.
    static void takeOwnOrgID(Row& row);
    // fromRows_ for `into` ("INSERT INTO t (columns) "), its rows' orgID and
    // geometry and the columns `rest` (", type, ..." or none) selected;
    // false when it cannot be had.
    bool prepareFromRows(sqlite3* connection, const std::string& into, const std::string& rest);
    bool bindRow(sqlite3_stmt* statement, int first, const Row& row) const;
    bool writeMany();
    // Rows [0, count) through the single-row statement; false at the first
    // that fails.
    bool writeSingly(std::size_t count);

    sqlite3_stmt* single_;
    SqliteStatement many_;
    SqliteStatement manyBlobs_;
    // Finished rows, read by the statement from rows_ through a table of
    // their own instead of bound value by value: seven bindings a row, each
    // taking the connection's lock, cost more than the insert's own work on
    // them. fromRows_ stores blobs as they are; fromRowsText_ parses the
    // text geometries as `row` does, for a statement that holds one.
    SqliteStatement fromRows_;
    SqliteStatement fromRowsText_;
    // Prepares fromRowsText_ the first time a statement needs it; empty once
    // it is prepared or tried.
    std::function<void()> prepareMany_;
    int parameters_;
    bool gated_ = false;
    bool stopped_ = false;
    RowBatch<Row> rows_;
};

// Points a pass's batch slot at its batch for as long as it lives.
struct BatchInUse {
    FragmentInsertBatch*& slot;
    ~BatchInUse() { slot = nullptr; }
};
