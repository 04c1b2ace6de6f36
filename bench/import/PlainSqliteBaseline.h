#pragma once

// The least plain SQLite can do for the rows an import wrote: every row of a
// published database is read into memory first (not timed), then written
// into a fresh file through one prepared INSERT per table inside one
// transaction, the way a small C program would, with SQLite's default
// settings but for the page cache the import's writer has (64 MiB), and no
// SpatiaLite. The defaults are the import's durability: a rollback journal
// and synchronous FULL, so the commit reaches the disk as the import's last
// commit does. Rows go in by row id, R*Tree entries by the id of their row,
// the order in which the import writes them. Three writes are timed, each into a file of its
// own:
//   all     every table with its indexes (created before the rows, so they
//           are kept up to date row by row) and the R*Trees of the spatial
//           indexes;
//   bare    the same tables without any index or R*Tree;
//   layers  only the layer tables ("<base>_Layer_<n>") with their R*Trees.
// Triggers, views and SpatiaLite's own virtual tables hold no rows and are
// left out; the R*Trees' shadow tables are written by the R*Tree module.

#include <cstdint>
#include <filesystem>

struct PlainSqliteBaseline {
    double allMs = 0.0;
    double bareMs = 0.0;
    double layersMs = 0.0;
    std::int64_t rows = 0;        // rows written by "all", R*Tree entries included
    std::int64_t layerRows = 0;   // rows of the layer tables
};

// Throws std::runtime_error when the database cannot be read or a write fails.
PlainSqliteBaseline runPlainSqliteBaseline(const std::filesystem::path& published,
                                           const std::filesystem::path& scratchFolder);
