#pragma once

// SQLite's companion files beside a database ("-journal", "-wal", "-shm")
// and whose they are. A connection that is writing, or any connection in WAL
// mode, keeps them; a crash leaves them behind, and SQLite recovers such a
// journal or WAL on the next open of the database (a hot journal is rolled
// back, a WAL is checkpointed and removed with the last connection).
//
// The check recovers what a crash left the way any reader would: one
// read-write connection of its own opens the database, reads its schema and
// closes. Companions still there afterwards that SQLite read past without
// complaint (an empty journal, a WAL of a database in rollback mode) are
// removed unless a descriptor has them open; an open one belongs to another
// connection (a connection in WAL mode keeps the WAL open, a writer its
// journal, which is not hot while its lock is held).

#include <string>

enum class CompanionState {
    None,       // no companion file beside the database
    Recovered,  // there were some, left by a crash; recovered or removed, they are gone
    Held,       // another connection holds them (or their status cannot be read)
    Damaged,    // left behind, but SQLite could not recover them (detail says why)
};

struct CompanionCheck {
    CompanionState state = CompanionState::None;
    std::string detail;  // the companions found, or SQLite's text when recovery failed

    // Whether the database may be replaced or removed now.
    bool clear() const { return state == CompanionState::None || state == CompanionState::Recovered; }
};

// Never throws. The database must be a regular file; its companions are
// looked at without following links.
CompanionCheck settleDatabaseCompanions(const std::string& databasePath);
