#pragma once

// What the display benchmarks share: failures that stop the run, plain SQL
// on a connection of their own and one input folder per run.

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "BenchSupport.h"

namespace displaybench {

inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

inline void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    check(rc == SQLITE_OK, sql.substr(0, 60) + ": " + message);
}

inline BenchFolder& folder() {
    static BenchFolder instance;
    return instance;
}

}  // namespace displaybench
