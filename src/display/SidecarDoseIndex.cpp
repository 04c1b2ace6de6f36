#include "display/SidecarDoseIndex.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "display/ColumnComparison.h"
#include "utils/SqliteStatement.h"

namespace {

// The join's occurrence columns with the layout the row lies in: the graph
// row's own, or the local shape's of a map row.
struct Occurrence {
    std::int64_t layoutId = 0;
    std::uint32_t cell = 0;  // the source cell's name, by id
    std::int64_t layer = 0;
    std::int64_t datatype = 0;
    std::int64_t ordinal = 0;
    friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

struct SlotKey {
    Occurrence occurrence;
    std::string path;
};

struct SlotView {
    Occurrence occurrence;
    std::string_view path;
};

SlotView viewOf(const SlotKey& key) { return {key.occurrence, key.path}; }
const SlotView& viewOf(const SlotView& view) { return view; }

std::size_t mixed(std::size_t seed, std::uint64_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

struct SlotHash {
    using is_transparent = void;
    template <class Key>
    std::size_t operator()(const Key& key) const {
        const SlotView& v = viewOf(key);
        std::size_t h = std::hash<std::string_view>()(v.path);
        for (const std::uint64_t part :
             {static_cast<std::uint64_t>(v.occurrence.layoutId), std::uint64_t{v.occurrence.cell},
              static_cast<std::uint64_t>(v.occurrence.layer), static_cast<std::uint64_t>(v.occurrence.datatype),
              static_cast<std::uint64_t>(v.occurrence.ordinal)}) {
            h = mixed(h, part);
        }
        return h;
    }
};

struct SlotEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const SlotView& x = viewOf(a);
        const SlotView& y = viewOf(b);
        return x.occurrence == y.occurrence && x.path == y.path;
    }
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

using TextIds = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

std::string_view textOf(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

constexpr int kTextOrNull = -SQLITE_TEXT;

}  // namespace

class SidecarDoseIndex::Loader {
public:
    Loader(sqlite3* connection, const std::function<bool()>& stopRequested)
        : connection_(connection), stopRequested_(stopRequested) {}

    Read run(SidecarDoseIndex& index) {
        for (const auto& [table, column, text] : std::initializer_list<std::tuple<const char*, const char*, bool>>{
                 {"GDSShapeSources", "layoutId", false}, {"GDSShapeSources", "tableName", true},
                 {"GDSShapeSources", "rowId", false}, {"GDSShapeSources", "sourceCellName", true},
                 {"GDSShapeSources", "sourceLayer", false}, {"GDSShapeSources", "sourceDataType", false},
                 {"GDSShapeSources", "sourceShapeOrdinal", false}, {"GDSShapeSources", "instancePath", true},
                 {"source_map", "shapeId", false}, {"source_map", "sourceCellName", true},
                 {"source_map", "sourceInstancePath", true}, {"source_map", "sourceLayer", false},
                 {"source_map", "sourceDatatype", false}, {"source_map", "sourceShapeOrdinal", false},
                 {"local_shapes", "shapeId", false}, {"local_shapes", "layoutId", false}}) {
            if (!columnComparesPlainly(connection_, table, column, text)) return Read::NotPlain;
        }
        std::vector<ShapeRows>& shapes = index.shapeRows_;
        Read read = eachRow("SELECT shapeId,layoutId FROM local_shapes ORDER BY shapeId", {SQLITE_INTEGER, SQLITE_INTEGER},
                            [&](sqlite3_stmt* row) {
                                const std::int64_t shapeId = sqlite3_column_int64(row, 0);
                                // A shape of two layouts meets graph rows of both.
                                if (!shapes.empty() && shapes.back().shapeId == shapeId) return false;
                                shapes.push_back({shapeId, sqlite3_column_int64(row, 1), {}});
                                return true;
                            });
        if (read != Read::Ready) return read;

        read = eachRow("SELECT shapeId,sourceCellName,sourceLayer,sourceDatatype,sourceShapeOrdinal,sourceInstancePath "
                       "FROM source_map",
                       {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_TEXT},
                       [&](sqlite3_stmt* row) {
                           const std::int64_t shapeId = sqlite3_column_int64(row, 0);
                           const auto shape = std::lower_bound(
                               shapes.begin(), shapes.end(), shapeId,
                               [](const ShapeRows& s, std::int64_t id) { return s.shapeId < id; });
                           if (shape == shapes.end() || shape->shapeId != shapeId) return true;  // joins nothing
                           const std::string_view cell = textOf(row, 1);
                           const std::string_view path = textOf(row, 5);
                           const Occurrence occurrence{shape->layoutId, cellId(cell), sqlite3_column_int64(row, 2),
                                                       sqlite3_column_int64(row, 3), sqlite3_column_int64(row, 4)};
                           const std::uint32_t slot = slotOf({occurrence, path});
                           slots_[slot].shapes.add(shapeId);
                           mapRows_.push_back({static_cast<std::uint32_t>(shape - shapes.begin()), slot, path.empty(),
                                               path == cell});
                           return true;
                       });
        if (read != Read::Ready) return read;

        TextIds tables;
        read = eachRow(
            "SELECT layoutId,tableName,rowId,sourceCellName,sourceLayer,sourceDataType,sourceShapeOrdinal,instancePath "
            "FROM GDSShapeSources",
            {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER,
             kTextOrNull},
            [&](sqlite3_stmt* row) {
                const RowRef self{idOf(tables, textOf(row, 1)), sqlite3_column_int64(row, 2)};
                const std::string_view cell = textOf(row, 3);
                const bool pathNull = sqlite3_column_type(row, 7) == SQLITE_NULL;
                const std::string_view path = textOf(row, 7);  // NULL reads ''
                const Occurrence occurrence{sqlite3_column_int64(row, 0), cellId(cell), sqlite3_column_int64(row, 4),
                                            sqlite3_column_int64(row, 5), sqlite3_column_int64(row, 6)};
                FirstOrMore<std::int64_t> reached;
                // Only map rows filed under the same path, or under '' or
                // the cell's name, ever look for this row's slot.
                const std::uint32_t own =
                    path.empty() || path == cell ? slotOf({occurrence, path}) : findSlot({occurrence, path});
                if (own != kNoSlot) {
                    slots_[own].rows.add(self);
                    reached.add(slots_[own].shapes);
                }
                if (!pathNull && path == cell) addShapes(reached, {occurrence, std::string_view()});
                if (path.empty()) addShapes(reached, {occurrence, cell});
                index.rowShapes_.push_back({self, reached});
                return true;
            });
        if (read != Read::Ready) return read;

        for (std::size_t i = 0; i < mapRows_.size(); ++i) {
            if ((i & 4095) == 0 && stopped()) return Read::Stopped;
            const MapRow& mapRow = mapRows_[i];
            FirstOrMore<RowRef>& rows = shapes[mapRow.shape].rows;
            if (rows.count == 2) continue;  // already more than one
            const Slot& slot = slots_[mapRow.slot];
            rows.add(slot.rows);
            const Occurrence& occurrence = slot.key->occurrence;
            if (mapRow.emptyPath) addRows(rows, {occurrence, cellNames_[occurrence.cell]});
            if (mapRow.cellPath) addRows(rows, {occurrence, std::string_view()});
        }

        std::vector<RowShapes>& rowShapes = index.rowShapes_;
        std::sort(rowShapes.begin(), rowShapes.end(), [](const RowShapes& a, const RowShapes& b) {
            return std::tie(a.row.table, a.row.row) < std::tie(b.row.table, b.row.row);
        });
        // A row of several layouts: the shapes of all of them.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < rowShapes.size(); ++i) {
            if (kept > 0 && rowShapes[kept - 1].row == rowShapes[i].row) {
                rowShapes[kept - 1].shapes.add(rowShapes[i].shapes);
            } else {
                rowShapes[kept++] = rowShapes[i];
            }
        }
        rowShapes.resize(kept);
        rowShapes.shrink_to_fit();
        index.tables_.reserve(tables.size());
        for (auto& [name, id] : tables) index.tables_.emplace_back(name, id);
        std::sort(index.tables_.begin(), index.tables_.end());
        return stopped() ? Read::Stopped : Read::Ready;
    }

private:
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    struct Slot {
        FirstOrMore<std::int64_t> shapes;  // of the map rows filed here
        FirstOrMore<RowRef> rows;          // of the graph rows filed here
        const SlotKey* key = nullptr;
    };
    struct MapRow {
        std::uint32_t shape = 0;  // in shapeRows_
        std::uint32_t slot = 0;
        bool emptyPath = false;
        bool cellPath = false;  // the path is the source cell's name
    };

    bool stopped() const { return stopRequested_ && stopRequested_(); }

    // Steps sql's rows, each value of the kind asked (kTextOrNull: text or
    // NULL), into take, which answers false for a row the index cannot hold.
    template <class Take>
    Read eachRow(const char* sql, std::initializer_list<int> kinds, const Take& take) {
        SqliteStatement statement(connection_, sql);
        if (!statement.ok()) return Read::Failed;
        sqlite3_stmt* raw = statement.get();
        int step = SQLITE_DONE;
        std::size_t rows = 0;
        while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
            int column = 0;
            for (const int kind : kinds) {
                const int type = sqlite3_column_type(raw, column++);
                if (type != kind && !(kind == kTextOrNull && (type == SQLITE_TEXT || type == SQLITE_NULL))) {
                    return Read::NotPlain;
                }
            }
            if ((++rows & 1023) == 0 && stopped()) return Read::Stopped;
            if (!take(raw)) return Read::NotPlain;
        }
        if (stopped()) return Read::Stopped;
        return step == SQLITE_DONE ? Read::Ready : Read::Failed;
    }

    static std::uint32_t idOf(TextIds& ids, std::string_view text) {
        if (const auto found = ids.find(text); found != ids.end()) return found->second;
        const auto id = static_cast<std::uint32_t>(ids.size());
        ids.emplace(std::string(text), id);
        return id;
    }

    std::uint32_t cellId(std::string_view cell) {
        if (const auto found = cells_.find(cell); found != cells_.end()) return found->second;
        const auto id = static_cast<std::uint32_t>(cells_.size());
        cellNames_.push_back(cells_.emplace(std::string(cell), id).first->first);
        return id;
    }

    std::uint32_t findSlot(const SlotView& key) const {
        const auto found = slotIds_.find(key);
        return found == slotIds_.end() ? kNoSlot : found->second;
    }

    std::uint32_t slotOf(const SlotView& key) {
        if (const std::uint32_t found = findSlot(key); found != kNoSlot) return found;
        const auto id = static_cast<std::uint32_t>(slots_.size());
        const auto made = slotIds_.emplace(SlotKey{key.occurrence, std::string(key.path)}, id).first;
        slots_.push_back({{}, {}, &made->first});
        return id;
    }

    void addShapes(FirstOrMore<std::int64_t>& into, const SlotView& key) const {
        if (const std::uint32_t slot = findSlot(key); slot != kNoSlot) into.add(slots_[slot].shapes);
    }

    void addRows(FirstOrMore<RowRef>& into, const SlotView& key) const {
        if (const std::uint32_t slot = findSlot(key); slot != kNoSlot) into.add(slots_[slot].rows);
    }

    sqlite3* connection_;
    const std::function<bool()>& stopRequested_;
    TextIds cells_;
    std::vector<std::string_view> cellNames_;  // by id, into cells_
    std::unordered_map<SlotKey, std::uint32_t, SlotHash, SlotEqual> slotIds_;
    std::vector<Slot> slots_;
    std::vector<MapRow> mapRows_;
};

std::unique_ptr<SidecarDoseIndex> SidecarDoseIndex::read(sqlite3* connection,
                                                         const std::function<bool()>& stopRequested, Read& outcome) {
    auto index = std::make_unique<SidecarDoseIndex>();
    {
        Loader loader(connection, stopRequested);
        outcome = loader.run(*index);
    }
    if (outcome != Read::Ready) index.reset();
    return index;
}

SidecarDoseIndex::Target SidecarDoseIndex::target(const ShapeRowKey& key) const {
    const auto table = std::lower_bound(
        tables_.begin(), tables_.end(), key.tableName,
        [](const std::pair<std::string, std::uint32_t>& entry, const std::string& name) { return entry.first < name; });
    if (table == tables_.end() || table->first != key.tableName) return {};
    const RowRef self{table->second, key.rowId};
    const auto row = std::lower_bound(rowShapes_.begin(), rowShapes_.end(), self, [](const RowShapes& r, const RowRef& k) {
        return std::tie(r.row.table, r.row.row) < std::tie(k.table, k.row);
    });
    if (row == rowShapes_.end() || !(row->row == self) || row->shapes.count == 0) return {};
    if (row->shapes.count == 2) return {Mapping::Several, 0};
    const std::int64_t shapeId = row->shapes.first;
    const auto shape = std::lower_bound(shapeRows_.begin(), shapeRows_.end(), shapeId,
                                        [](const ShapeRows& s, std::int64_t id) { return s.shapeId < id; });
    const bool alone = shape != shapeRows_.end() && shape->shapeId == shapeId && shape->rows.count == 1 &&
                       shape->rows.first == self;
    return {alone ? Mapping::One : Mapping::Shared, shapeId};
}
