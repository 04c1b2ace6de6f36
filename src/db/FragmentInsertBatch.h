// Fragments of a cut step written many rows to one INSERT statement.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// `head` ("INSERT INTO t (columns) VALUES ") followed by `rows` copies of
// `row`, one row's values in ?1 to ?parameters, each copy's parameters
// numbered on from the last; null when SQLite refuses it.
sqlite3_stmt* prepareManyRows(sqlite3* connection, const std::string& head, const std::string& row, int parameters,
                              int rows);

// Collects the rows a prepared single-row fragment insert would write and
// writes them kRows to one multi-row INSERT of the same values: SQLite gives
// the rows of one statement the ids it gives them one by one, in order, and
// updates an AUTOINCREMENT table's sequence row once per statement instead
// of once per row. The rows short of a whole statement go through the
// single-row statement at finish, which the pass calls on every way out, so
// that what it made before a failure stays written. A row that cannot be
// bound, or a multi-row statement that fails, sends the statement's rows
// through the single-row statement in order, so that the rows before the one
// that fails are written as they would have been one by one.
//
// A gated batch writes a row only while the thread's cancel flag is down
// when its turn comes, as a pass testing the flag before each single-row
// insert does: the statement reads its rows from a VALUES list through a
// filter asked row by row (SQLite runs such a list lazily, one row per
// insert). The flag is taken off the thread while the statement runs, so
// that a cancel does not interrupt it and roll back the rows it wrote
// before; stopped() then tells that rows were held back.
class FragmentInsertBatch {
public:
    static constexpr int kRows = 64;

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
    ~FragmentInsertBatch();
    FragmentInsertBatch(const FragmentInsertBatch&) = delete;
    FragmentInsertBatch& operator=(const FragmentInsertBatch&) = delete;

    bool prepared() const { return many_ != nullptr; }
    bool add(const std::string& geometry, bool blob, const std::string& orgID, const std::optional<std::string>& type);
    bool add(const std::vector<std::uint8_t>& geometry, const std::string& orgID,
             const std::optional<std::string>& type);
    // Writes the rows still held; true when there were none or all went in.
    bool finish();
    // The last add that failed did so because the cancel came while its
    // statement ran (gated batches only): the rows before it are written,
    // the rest are not.
    bool stopped() const { return stopped_; }

private:
    struct Row {
        std::string geometry;
        bool blob = false;
        std::string orgID;
        std::optional<std::string> type;
    };
    bool writeMany();
    // Rows [0, count) through the single-row statement; false at the first
    // that fails.
    bool writeSingly(std::size_t count);

    sqlite3_stmt* single_;
    sqlite3_stmt* many_ = nullptr;
    sqlite3_stmt* manyBlobs_ = nullptr;
    int parameters_;
    bool gated_ = false;
    bool stopped_ = false;
    std::vector<Row> rows_;
    std::size_t held_ = 0;
    std::size_t textsHeld_ = 0;
};

// Points a pass's batch slot at its batch for as long as it lives.
struct BatchInUse {
    FragmentInsertBatch*& slot;
    ~BatchInUse() { slot = nullptr; }
};
