#include "db/RowBatch.h"

#include <algorithm>
#include <cctype>

#include "db/CuttingThreadContext.h"

namespace {

// `row` with every parameter ?n renumbered ?(n + first); highest is the
// highest number the statement's text has used before row. A parameter that
// takes the next number is written as a bare ?, which SQLite numbers the
// same: it looks the name of every numbered one up in a list of them all
// while it builds the statement, which for hundreds of them cost more than
// the rest of the preparation.
std::string renumbered(const std::string& row, int first, int& highest) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        out += row[i];
        if (row[i] != '?') continue;
        std::size_t end = i + 1;
        while (end < row.size() && std::isdigit(static_cast<unsigned char>(row[end])) != 0) ++end;
        if (end == i + 1) {
            ++highest;  // SQLite numbers a bare ? on from the highest so far
            continue;
        }
        const int number = std::stoi(row.substr(i + 1, end - i - 1)) + first;
        if (number != highest + 1) out += std::to_string(number);
        highest = std::max(highest, number);
        i = end - 1;
    }
    return out;
}

}  // namespace

SqliteStatement prepareManyRows(sqlite3* connection, const std::string& head, const std::string& row, int parameters,
                                int rows) {
    std::string sql = head;
    int highest = 0;
    for (int k = 0; k < rows; ++k) sql += (k == 0 ? "" : ",") + renumbered(row, k * parameters, highest);
    sql += ";";
    SqliteStatement statement;
    statement.prepare(connection, sql);
    return statement;
}

bool BatchSavepoint::prepare(sqlite3* connection, const std::string& name) {
    return savepoint_.prepare(connection, "SAVEPOINT " + name + ";") &&
           release_.prepare(connection, "RELEASE " + name + ";") &&
           rollback_.prepare(connection, "ROLLBACK TO " + name + ";");
}

void BatchSavepoint::finalize() {
    savepoint_.finalize();
    release_.finalize();
    rollback_.finalize();
}

bool BatchSavepoint::runAside(SqliteStatement& statement) {
    const ScopedThreadCancelFlag detached(nullptr);
    return statement.run();
}
