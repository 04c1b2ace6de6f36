#pragma once

// Rows a writer holds in memory, as a table one INSERT ... SELECT reads them
// from: name(?1), ?1 the rows as a pointer of the table's name. Binding each
// value of each row would take the connection's lock once a value; the
// table gives them without a copy, from rows that outlive the statement's
// run.
//
// Table supplies: kName; kSchema, the declared columns, the last one
// "source HIDDEN"; kSourceColumn, that column's number; kEstimatedRows;
// Source, what the pointer points to; and the static functions
//   std::size_t rowCount(const Source&);
//   bool endsAt(const Source&, std::size_t row);   // the table ends early
//   void column(const Source&, std::size_t row, sqlite3_context*, int);

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "utils/SqliteStatement.h"

template <typename Table>
struct HeldRowsTable {
    using Source = typename Table::Source;

    struct Cursor {
        sqlite3_vtab_cursor base;  // first: SQLite's pointer is this one's
        const Source* source;
        std::size_t row;
        std::size_t count;
    };

    // SQLite frees what these hold with sqlite3_free: they come from it, zeroed.
    template <typename Block>
    static int zeroed(Block** out) {
        auto* block = static_cast<Block*>(sqlite3_malloc(sizeof(Block)));
        if (block == nullptr) return SQLITE_NOMEM;
        std::memset(block, 0, sizeof(Block));
        *out = block;
        return SQLITE_OK;
    }
    static int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
        const int declared = sqlite3_declare_vtab(db, Table::kSchema);
        if (declared != SQLITE_OK) return declared;
        return zeroed(out);
    }
    static int disconnect(sqlite3_vtab* table) {
        sqlite3_free(table);
        return SQLITE_OK;
    }
    // Only a scan given the rows: without them there is nothing to read.
    static int bestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
        for (int i = 0; i < info->nConstraint; ++i) {
            const auto& constraint = info->aConstraint[i];
            if (constraint.iColumn == Table::kSourceColumn && constraint.op == SQLITE_INDEX_CONSTRAINT_EQ &&
                constraint.usable != 0) {
                info->aConstraintUsage[i].argvIndex = 1;
                info->aConstraintUsage[i].omit = 1;
                info->estimatedCost = 1.0;
                info->estimatedRows = Table::kEstimatedRows;
                return SQLITE_OK;
            }
        }
        return SQLITE_CONSTRAINT;
    }
    static int open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
        Cursor* cursor = nullptr;
        const int made = zeroed(&cursor);
        if (made == SQLITE_OK) *out = &cursor->base;
        return made;
    }
    static int close(sqlite3_vtab_cursor* cursor) {
        sqlite3_free(cursor);
        return SQLITE_OK;
    }
    static int filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
        auto* cursor = reinterpret_cast<Cursor*>(base);
        cursor->source = argc < 1 ? nullptr : static_cast<const Source*>(sqlite3_value_pointer(argv[0], Table::kName));
        cursor->row = 0;
        cursor->count = cursor->source == nullptr ? 0 : Table::rowCount(*cursor->source);
        return SQLITE_OK;
    }
    static int next(sqlite3_vtab_cursor* base) {
        ++reinterpret_cast<Cursor*>(base)->row;
        return SQLITE_OK;
    }
    static int eof(sqlite3_vtab_cursor* base) {
        const auto* cursor = reinterpret_cast<const Cursor*>(base);
        if (cursor->row >= cursor->count) return 1;
        return Table::endsAt(*cursor->source, cursor->row) ? 1 : 0;
    }
    static int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
        *out = static_cast<sqlite3_int64>(reinterpret_cast<const Cursor*>(base)->row) + 1;
        return SQLITE_OK;
    }
    static int column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
        const auto* cursor = reinterpret_cast<const Cursor*>(base);
        Table::column(*cursor->source, cursor->row, context, column);
        return SQLITE_OK;
    }

    static const sqlite3_module& module() {
        static const sqlite3_module methods = [] {
            sqlite3_module m{};
            m.iVersion = 0;
            m.xCreate = nullptr;  // eponymous only: no CREATE VIRTUAL TABLE makes one
            m.xConnect = &connect;
            m.xBestIndex = &bestIndex;
            m.xDisconnect = &disconnect;
            m.xDestroy = &disconnect;
            m.xOpen = &open;
            m.xClose = &close;
            m.xFilter = &filter;
            m.xNext = &next;
            m.xEof = &eof;
            m.xColumn = &column;
            m.xRowid = &rowid;
            return m;
        }();
        return methods;
    }

    // The statement `sql`, which reads the table; empty when it cannot be had.
    static SqliteStatement prepare(sqlite3* connection, const std::string& sql) {
        SqliteStatement statement;
        // The table is made once a connection: made again, it would put
        // every statement prepared with it out of date.
        if (statement.prepare(connection, sql)) return statement;
        if (sqlite3_create_module_v2(connection, Table::kName, &module(), nullptr, nullptr) == SQLITE_OK) {
            statement.prepare(connection, sql);
        }
        return statement;
    }
};
