// Rows held for many-row INSERT statements, the statements' text, and the
// savepoint each such statement runs in.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <vector>

#include "utils/SqliteStatement.h"

// `head` ("INSERT INTO t (columns) VALUES ") followed by `rows` copies of
// `row`, one row's values in ?1 to ?parameters, each copy's parameters
// numbered on from the last; empty when SQLite refuses it.
SqliteStatement prepareManyRows(sqlite3* connection, const std::string& head, const std::string& row, int parameters,
                                int rows);

// SAVEPOINT, RELEASE and ROLLBACK TO of one name, run around a many-row
// statement. Inside a transaction SQLite keeps no statement journal for an
// insert of plain values, so a statement failing part-way would keep the rows
// it wrote; in its own savepoint, rolled back, it keeps none, and its rows
// can go again one by one up to the one that fails. Outside a transaction the
// statement is its own and a failure takes back every row of it.
class BatchSavepoint {
public:
    enum class Outcome {
        Written,   // the statement wrote its rows and the savepoint is let go
        NotBegun,  // the savepoint could not be opened: the statement did not run
        Failed,    // the statement failed and what it wrote is taken back
        Lost,      // a savepoint statement failed after the insert: nothing more may be written
    };

    // False when a statement cannot be had; the batch then writes no
    // many-row statement.
    bool prepare(sqlite3* connection, const std::string& name);
    void finalize();

    // `step` runs the bound many-row statement (resetting it as its caller
    // needs) and tells whether it wrote every row. The savepoint statements
    // run with the thread's cancel flag set aside: a cancel does not leave
    // the savepoint open.
    template <typename Step>
    Outcome run(sqlite3* connection, Step&& step) {
        const bool savepoint = sqlite3_get_autocommit(connection) == 0;
        if (savepoint && !runAside(savepoint_)) return Outcome::NotBegun;
        if (step()) return !savepoint || runAside(release_) ? Outcome::Written : Outcome::Lost;
        // A failure that ended the whole transaction took the savepoint with
        // it: nothing is written after it.
        if (savepoint && !(runAside(rollback_) && runAside(release_))) return Outcome::Lost;
        return Outcome::Failed;
    }

private:
    static bool runAside(SqliteStatement& statement);

    SqliteStatement savepoint_;
    SqliteStatement release_;
    SqliteStatement rollback_;
};

// The rows of the next many-row statement: taken one by one until a whole
// statement's are held, then written together. The rows are kept between
// statements so that their buffers are reused.
template <typename Row>
class RowBatch {
public:
    explicit RowBatch(std::size_t rows) : rows_(rows) {}

    // The rows of a whole statement.
    std::size_t size() const { return rows_.size(); }
    void resize(std::size_t rows) { rows_.resize(rows); }
    // The next row to fill; `text` when its geometry is text, which a
    // statement of blobs alone does not parse.
    Row& take(bool text) {
        if (text) ++texts_;
        return rows_[held_++];
    }
    // Counts the row just taken as one with a text geometry.
    void countText() { ++texts_; }
    bool full() const { return held_ >= rows_.size(); }
    std::size_t held() const { return held_; }
    bool anyText() const { return texts_ != 0; }
    // Lets go of the rows held, whose values stay readable until the next
    // take; returns how many there were.
    std::size_t release() {
        const std::size_t count = held_;
        held_ = 0;
        texts_ = 0;
        return count;
    }
    Row& operator[](std::size_t at) { return rows_[at]; }
    const Row& operator[](std::size_t at) const { return rows_[at]; }
    const Row* data() const { return rows_.data(); }

    BatchSavepoint savepoint;

private:
    std::vector<Row> rows_;
    std::size_t held_ = 0;
    std::size_t texts_ = 0;
};
