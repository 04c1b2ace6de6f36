#pragma once

// The dose mirror's join of a graph row to its sidecar shape, read once from
// a connection into lookups, so that each row costs a constant number of
// them however many placements share its occurrence.
//
// The join meets a GDSShapeSources row g and a source_map row s when they
// carry the same occurrence (source cell, layer, datatype, shape ordinal),
// s's shape lies in g's layout (local_shapes) and their instance paths meet
// by one of three rules: equal, NULL read as ''; s's path '' and g's path
// the source cell's name; s's path the source cell's name and g's path NULL
// or ''. So both sides are filed under (layout, occurrence, path), g's NULL
// path under '', and each rule is one look in that file:
//  1. a slot per (layout, occurrence, path) holds the first shape of the map
//     rows filed there and whether another shape follows, and the same of
//     the graph rows (table, row id) filed there;
//  2. a graph row's shapes are its own slot's, plus those of the '' slot
//     when its path names the cell, plus those of the cell-named slot when
//     its path is NULL or '': read as the graph rows go in, after every map
//     row;
//  3. a shape's graph rows are gathered the same way over its map rows,
//     which stops at the second row;
// then the slots are dropped and only a row's shapes and a shape's rows are
// kept, sorted for lookup. Cell names and instance paths are held once each,
// by id, while the slots are filled: a hierarchy's paths are long, and each
// one appears on both sides and under many occurrences.
//
// Columns that would not compare as SQLite compares them in the join (a
// declared type or collation other than plain integer or text, a value of
// another kind, a shape of two layouts) leave the index unread: the caller
// searches the join on the connection instead.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "display/ShapeProperties.h"

class SidecarDoseIndex {
public:
    enum class Read { Ready, NotPlain, Stopped, Failed };
    // What the join gives for one graph row.
    enum class Mapping { One, None, Several, Shared };
    struct Target {
        Mapping mapping = Mapping::None;
        std::int64_t shapeId = 0;  // with One
    };

    // Reads the three tables on connection; stopRequested is asked between
    // rows (SQLite's own steps are the caller's to interrupt). Null unless
    // outcome is Ready.
    static std::unique_ptr<SidecarDoseIndex> read(sqlite3* connection, const std::function<bool()>& stopRequested,
                                                  Read& outcome);

    // The sidecar shape the join gives the row, and whether that shape maps
    // back to this row alone.
    Target target(const ShapeRowKey& key) const;

    struct RowRef {
        std::uint32_t table = 0;
        std::int64_t row = 0;
        friend bool operator==(const RowRef&, const RowRef&) = default;
    };
    // None, one value, or more than one distinct value of a set.
    template <class T>
    struct FirstOrMore {
        T first{};
        std::uint8_t count = 0;  // 2: two or more
        void add(const T& value) {
            if (count == 0) {
                first = value;
                count = 1;
            } else if (count == 1 && !(value == first)) {
                count = 2;
            }
        }
        void add(const FirstOrMore& other) {
            if (other.count == 2) count = 2;
            if (other.count == 1) add(other.first);
        }
    };

private:
    struct RowShapes {
        RowRef row;
        FirstOrMore<std::int64_t> shapes;
    };
    struct ShapeRows {
        std::int64_t shapeId = 0;
        std::int64_t layoutId = 0;
        FirstOrMore<RowRef> rows;
    };
    std::vector<std::pair<std::string, std::uint32_t>> tables_;  // by name
    std::vector<RowShapes> rowShapes_;  // by (table, row)
    std::vector<ShapeRows> shapeRows_;  // by shape id
    class Loader;
};
