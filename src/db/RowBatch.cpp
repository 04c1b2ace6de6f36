#include "db/RowBatch.h"

#include "db/CuttingThreadContext.h"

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
