#pragma once

// Fault injection for code that opens its own SQLite connections: while an
// SqliteAuthorizerFault lives, every connection opened on its file (through
// sqlite3_auto_extension, so the code under test needs no hook) gets an
// authorizer that asks the fault whether to refuse a statement. A refused
// statement fails to prepare with SQLITE_AUTH, the way a real failure of that
// statement would surface. One fault at a time per process.

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tvtest {

class SqliteAuthorizerFault {
public:
    // action is the authorizer's action code (SQLITE_TRANSACTION,
    // SQLITE_INSERT, ...), first and second its two texts ("" for NULL).
    // True refuses the statement. The function may call back into the test;
    // it runs without any lock of the fault held.
    using Refuse = std::function<bool(int action, const std::string& first, const std::string& second)>;

    SqliteAuthorizerFault(const std::filesystem::path& file, Refuse refuse);
    // Connections opened meanwhile keep the authorizer, which then allows
    // everything.
    ~SqliteAuthorizerFault();
    SqliteAuthorizerFault(const SqliteAuthorizerFault&) = delete;
    SqliteAuthorizerFault& operator=(const SqliteAuthorizerFault&) = delete;

    // "BEGIN", "COMMIT" or "ROLLBACK" (a savepoint's RELEASE is not one).
    static Refuse transaction(const std::string& verb);
    static Refuse insertInto(const std::string& table);
    static Refuse deleteFrom(const std::string& table);

    // Gives a connection that is already open the same authorizer: the shared
    // in-memory copy of a database file is opened on ":memory:", so the open
    // hook never sees it (reach it through TvDBMemory::acquire of the path).
    // The connection keeps the authorizer after the fault, allowing everything.
    void attach(sqlite3* connection) const;

    // A statement calling the SQL function of that name (any letter case).
    static Refuse callTo(const std::string& function);

    // How many statements were refused so far.
    int refusals() const;
};

}  // namespace tvtest
