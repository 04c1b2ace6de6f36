#pragma once

// Whether SQLite compares a column's values the way an in-memory match of its
// rows assumes: a text column declared with text affinity and binary
// collation, a number column declared with integer affinity. False when the
// column does not exist.

struct sqlite3;

bool columnComparesPlainly(sqlite3* connection, const char* table, const char* column, bool text);
