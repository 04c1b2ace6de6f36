#pragma once

// A failed step in the middle of a result, injected through an SQL function
// of the test's own: step_fault(key, n[, value]) hands value (or key) back
// unless key equals n, where it fails the statement (Error) or interrupts the
// connection it runs on (Interrupt). Keyed on the row rather than on a call
// count, it hits the same row however often SQLite evaluates it. A query must
// not sort on its result, or every row is evaluated before the first comes.

#include <gtest/gtest.h>
#include <sqlite3.h>

enum class StepFault { Error, Interrupt };

inline void installStepFault(sqlite3* db, StepFault kind) {
    static StepFault error = StepFault::Error;
    static StepFault interrupt = StepFault::Interrupt;
    const auto call = [](sqlite3_context* context, int count, sqlite3_value** args) {
        if (sqlite3_value_int64(args[0]) == sqlite3_value_int64(args[1])) {
            if (*static_cast<StepFault*>(sqlite3_user_data(context)) == StepFault::Error) {
                sqlite3_result_error(context, "injected step failure", -1);
                return;
            }
            sqlite3_interrupt(sqlite3_context_db_handle(context));
        }
        sqlite3_result_value(context, args[count > 2 ? 2 : 0]);
    };
    ASSERT_EQ(sqlite3_create_function(db, "step_fault", -1, SQLITE_UTF8, kind == StepFault::Error ? &error : &interrupt,
                                      call, nullptr, nullptr),
              SQLITE_OK);
}
