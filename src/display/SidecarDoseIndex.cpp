/*
 * From three sidecar tables, builds in-memory answers to which shape a graph row's dose goes to
 * and whether that shape belongs to the row alone. The loader files source_map rows and
 * GDSShapeSources rows in shared slots, then takes from the slots the shapes each row reaches and
 * the rows each shape is reached by. Both are kept only as none, one or more than one, which is
 * enough for target to tell its cases apart. The steps depend on their order: local shapes, map
 * rows, graph rows, and last the rows of each shape. target then needs only binary searches in the
 * sorted vectors left behind.
 */
#include "display/SidecarDoseIndex.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <tuple>

#include "display/ColumnComparison.h"
#include "utils/SqliteStatement.h"

namespace {

// The lookups' answer for a text or slot that does not exist; used as a path id, it makes findSlot
// find nothing.
constexpr std::uint32_t kNone = UINT32_MAX;

// The order of the mixed values counts, so swapped fields, such as layer 1 with datatype 2 and
// layer 2 with datatype 1, do not cancel out as they would under a plain xor.
std::uint64_t mixed(std::uint64_t seed, std::uint64_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Each distinct text once, in one buffer, by id: a layout's instance paths
// are long and every one of them appears on both sides of the join, many
// also under several occurrences.
class TextIds {
public:
    // Probes from the text's hash up to the first empty entry. intern keeps the table at most half
    // full, so such an entry exists and ends the loop; an unfilled table has no usable mask and is
    // answered first.
    std::uint32_t find(std::string_view text) const {
        if (table_.empty()) return kNone;
        for (std::size_t i = hashOf(text) & mask();; i = (i + 1) & mask()) {
            if (table_[i] == 0) return kNone;
            if (this->text(table_[i] - 1) == text) return table_[i] - 1;
        }
    }

    std::uint32_t intern(std::string_view text) {
        // Growing comes before the probe, since it moves every entry. A table of 64 takes 32
        // texts; with 32 held, 2 * 33 = 66 exceeds 64 and the next call doubles it to 128, even if
        // its text is already known.
        if (2 * (spans_.size() + 1) > table_.size()) grow();
        std::size_t i = hashOf(text) & mask();
        for (; table_[i] != 0; i = (i + 1) & mask()) {
            if (this->text(table_[i] - 1) == text) return table_[i] - 1;
        }
        // An id is a position in spans_, so it stays good when the buffer or the table grows;
        // callers keep ids, not views.
        const auto id = static_cast<std::uint32_t>(spans_.size());
        spans_.push_back({bytes_.size(), text.size()});
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        table_[i] = id + 1;
        return id;
    }

    // Valid until the next intern.
    std::string_view text(std::uint32_t id) const {
        const Span& span = spans_[id];
        return {bytes_.data() + span.offset, span.size};
    }
    std::size_t size() const { return spans_.size(); }

private:
    // An offset instead of a pointer, because bytes_ may move its contents as it grows.
    struct Span {
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    static std::size_t hashOf(std::string_view text) { return std::hash<std::string_view>()(text); }
    std::size_t mask() const { return table_.size() - 1; }

    // Doubling from 64 keeps the size a power of two, which mask() relies on. Every text is filed
    // again because its place depends on the mask; the texts are distinct, so a free entry is all
    // that is looked for.
    void grow() {
        table_.assign(std::max<std::size_t>(64, table_.size() * 2), 0);
        for (std::uint32_t id = 0; id < spans_.size(); ++id) {
            std::size_t i = hashOf(text(id)) & mask();
            while (table_[i] != 0) i = (i + 1) & mask();
            table_[i] = id + 1;
        }
    }

    std::vector<char> bytes_;
    std::vector<Span> spans_;
    std::vector<std::uint32_t> table_;  // id + 1; 0 is empty
};

// Where the join files a row: the layout it lies in (the graph row's own,
// or the local shape's of a map row), the occurrence and the instance path
// (a graph row's NULL as '').
struct SlotKey {
    std::int64_t layoutId = 0;
    std::int64_t layer = 0;
    std::int64_t datatype = 0;
    std::int64_t ordinal = 0;
    std::uint32_t cell = 0;  // the source cell's name, by id
    std::uint32_t path = 0;  // by id
    friend bool operator==(const SlotKey&, const SlotKey&) = default;
};

std::size_t hashOf(const SlotKey& key) {
    std::uint64_t h = 0;
    for (const std::uint64_t part :
         {static_cast<std::uint64_t>(key.layoutId), static_cast<std::uint64_t>(key.layer),
          static_cast<std::uint64_t>(key.datatype), static_cast<std::uint64_t>(key.ordinal), std::uint64_t{key.cell},
          std::uint64_t{key.path}}) {
        h = mixed(h, part);
    }
    // The table is probed by the low bits: spread every bit into them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

// The length is asked after the text, the order SQLite requires for it to match the returned
// bytes. The view lasts only until the statement steps again, so callers intern or compare it
// within the row. NULL gives an empty view; a caller that must tell it from '' asks the column's
// type.
std::string_view textOf(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// SQLite's type codes are positive, so this negative kind equals no value's type and eachRow has
// to treat it separately.
constexpr int kTextOrNull = -SQLITE_TEXT;

}  // namespace

// Holds the slots and interned texts needed only while the index is built; run is meant to be
// called once on a fresh index. The tables are read by separate statements, so they fit together
// only if the connection sees one state of the database throughout.
class SidecarDoseIndex::Loader {
public:
    Loader(sqlite3* connection, const std::function<bool()>& stopRequested)
        : connection_(connection), stopRequested_(stopRequested) {}

    Read run(SidecarDoseIndex& index) {
        // The lookups compare integers by value and texts byte for byte. One column that fails
        // this test ends the read before a row is stepped.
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
        // The order serves twice: equal shape ids come one after the other, so looking at the last
        // one finds a duplicate, and the later binary searches by shape id need sorted rows.
        Read read = eachRow("SELECT shapeId,layoutId FROM local_shapes ORDER BY shapeId", {SQLITE_INTEGER, SQLITE_INTEGER},
                            [&](sqlite3_stmt* row) {
                                const std::int64_t shapeId = sqlite3_column_int64(row, 0);
                                // A shape of two layouts meets graph rows of both.
                                if (!shapes.empty() && shapes.back().shapeId == shapeId) return false;
                                shapes.push_back({shapeId, sqlite3_column_int64(row, 1), {}});
                                return true;
                            });
        if (read != Read::Ready) return read;

        // Sized once: growing would hold the old and the new array at once.
        const std::size_t mapRows = rowCount("source_map");
        slots_.reserve(mapRows);
        mapRows_.reserve(mapRows);
        // Interned ahead of the rows so that the empty path has an id even if no map row uses it.
        const std::uint32_t emptyPath = paths_.intern({});
        read = eachRow("SELECT shapeId,sourceCellName,sourceLayer,sourceDatatype,sourceShapeOrdinal,sourceInstancePath "
                       "FROM source_map",
                       {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_TEXT},
                       [&](sqlite3_stmt* row) {
                           const std::int64_t shapeId = sqlite3_column_int64(row, 0);
                           // source_map names no layout, so it is taken from the local shape; the
                           // position found also serves as the shape's index in the second pass.
                           const auto shape = std::lower_bound(
                               shapes.begin(), shapes.end(), shapeId,
                               [](const ShapeRows& s, std::int64_t id) { return s.shapeId < id; });
                           if (shape == shapes.end() || shape->shapeId != shapeId) return true;  // joins nothing
                           const std::string_view cell = textOf(row, 1);
                           const std::string_view path = textOf(row, 5);
                           const std::uint32_t slot =
                               slotOf({shape->layoutId, sqlite3_column_int64(row, 2), sqlite3_column_int64(row, 3),
                                       sqlite3_column_int64(row, 4), cells_.intern(cell), paths_.intern(path)});
                           slots_[slot].shapes.add(shapeId);
                           // Remembered for the second pass, as the slot's graph rows are not
                           // known yet. The two flags are noted here because the path and cell
                           // texts go with the row.
                           mapRows_.push_back({static_cast<std::uint32_t>(shape - shapes.begin()), slot,
                                               path.empty(), path == cell});
                           return true;
                       });
        if (read != Read::Ready) return read;

        TextIds tables;
        index.rowShapes_.reserve(rowCount("GDSShapeSources"));
        // Must follow the map rows: find then tells for certain that no map row names a cell or
        // path, and each slot's shapes are complete, so a graph row can collect its shapes at
        // once.
        read = eachRow(
            "SELECT layoutId,tableName,rowId,sourceCellName,sourceLayer,sourceDataType,sourceShapeOrdinal,instancePath "
            "FROM GDSShapeSources",
            {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER,
             kTextOrNull},
            [&](sqlite3_stmt* row) {
                const RowRef self{tables.intern(textOf(row, 1)), sqlite3_column_int64(row, 2)};
                const std::string_view cell = textOf(row, 3);
                const bool pathNull = sqlite3_column_type(row, 7) == SQLITE_NULL;
                const std::string_view path = textOf(row, 7);  // NULL reads ''
                // Only map rows filed under the same path, or under '' or
                // the cell's name, ever look for this row's slot; a cell or
                // path no map row names files nothing any look could find.
                const bool lookedFor = path.empty() || path == cell;
                const std::uint32_t cellId = lookedFor ? cells_.intern(cell) : cells_.find(cell);
                const std::uint32_t pathId = lookedFor ? paths_.intern(path) : paths_.find(path);
                FirstOrMore<std::int64_t> reached;
                if (cellId != kNone && pathId != kNone) {
                    const SlotKey key{sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 4),
                                      sqlite3_column_int64(row, 5), sqlite3_column_int64(row, 6), cellId, pathId};
                    const std::uint32_t own = lookedFor ? slotOf(key) : findSlot(key);
                    if (own != kNone) {
                        slots_[own].rows.add(self);
                        reached.add(slots_[own].shapes);
                    }
                    // An empty path and the cell's own name stand for each other. For cell A, a
                    // graph row with path NULL is filed under '' and also takes the shapes filed
                    // under A; one with path A also takes those under ''. Any other path matches
                    // only itself.
                    if (!pathNull && path == cell) addShapes(reached, withPath(key, emptyPath));
                    if (path.empty()) addShapes(reached, withPath(key, paths_.find(cell)));
                }
                // Kept even when nothing was reached; target treats such a row like one it does
                // not know.
                index.rowShapes_.push_back({self, reached});
                return true;
            });
        if (read != Read::Ready) return read;

        // The opposite direction, possible only now that every graph row is filed. It applies the
        // same path rule from the map row's side, so a shape sees the rows that reached it. No
        // slot is added here, so references into slots_ stay valid.
        for (std::size_t i = 0; i < mapRows_.size(); ++i) {
            if ((i & 4095) == 0 && stopped()) return Read::Stopped;
            const MapRow& mapRow = mapRows_[i];
            FirstOrMore<RowRef>& rows = shapes[mapRow.shape].rows;
            if (rows.count == 2) continue;  // already more than one
            const Slot& slot = slots_[mapRow.slot];
            rows.add(slot.rows);
            if (mapRow.emptyPath) addRows(rows, withPath(slot.key, paths_.find(cells_.text(slot.key.cell))));
            if (mapRow.cellPath) addRows(rows, withPath(slot.key, emptyPath));
        }

        std::vector<RowShapes>& rowShapes = index.rowShapes_;
        // Ordered by table id, not by name; target turns the name into its id before searching.
        std::sort(rowShapes.begin(), rowShapes.end(), [](const RowShapes& a, const RowShapes& b) {
            return std::tie(a.row.table, a.row.row) < std::tie(b.row.table, b.row.row);
        });
        // A row of several layouts: the shapes of all of them.
        std::size_t kept = 0;
        // Merges in place: kept never passes i, so no unread entry is overwritten. Entries for
        // rows 5, 5 and 9 of one table become two, the first holding the shapes of both 5s.
        for (std::size_t i = 0; i < rowShapes.size(); ++i) {
            if (kept > 0 && rowShapes[kept - 1].row == rowShapes[i].row) {
                rowShapes[kept - 1].shapes.add(rowShapes[i].shapes);
            } else {
                rowShapes[kept++] = rowShapes[i];
            }
        }
        rowShapes.resize(kept);
        index.tables_.reserve(tables.size());
        for (std::uint32_t id = 0; id < tables.size(); ++id) index.tables_.emplace_back(tables.text(id), id);
        // Ids follow the order in which the tables were met, so the names are sorted separately
        // for target's binary search.
        std::sort(index.tables_.begin(), index.tables_.end());
        return stopped() ? Read::Stopped : Read::Ready;
    }

private:
    // Where both sides of the join meet: a map row and a graph row with equal keys share one slot.
    struct Slot {
        SlotKey key;
        FirstOrMore<std::int64_t> shapes;  // of the map rows filed here
        FirstOrMore<RowRef> rows;          // of the graph rows filed here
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
                // SQLite columns can hold values of any type, so each value is checked, and before
                // take reads it, since reading a value as text may convert it. A NULL where an
                // integer or text is asked ends the read as NotPlain.
                const int type = sqlite3_column_type(raw, column++);
                if (type != kind && !(kind == kTextOrNull && (type == SQLITE_TEXT || type == SQLITE_NULL))) {
                    return Read::NotPlain;
                }
            }
            if ((++rows & 1023) == 0 && stopped()) return Read::Stopped;
            if (!take(raw)) return Read::NotPlain;
        }
        // Asked again after the last step, so that a stop is reported as Stopped even when fewer
        // than 1024 rows were read or the step failed.
        if (stopped()) return Read::Stopped;
        return step == SQLITE_DONE ? Read::Ready : Read::Failed;
    }

    // The rows of a table, to size what is filled from it; 0 when unknown.
    std::size_t rowCount(const std::string& table) const {
        // Only a hint for reserve: a wrong or zero count costs reallocations, not correctness.
        SqliteStatement count(connection_, "SELECT count(*) FROM " + table);
        return count.ok() && count.step() == SQLITE_ROW ? static_cast<std::size_t>(count.int64(0)) : 0;
    }

    static SlotKey withPath(SlotKey key, std::uint32_t path) {
        key.path = path;
        return key;
    }

    std::size_t mask() const { return slotTable_.size() - 1; }

    std::uint32_t findSlot(const SlotKey& key) const {
        // Callers may pass the result of a failed path lookup straight in, which is why kNone is
        // tested here.
        if (key.path == kNone || slotTable_.empty()) return kNone;
        for (std::size_t i = hashOf(key) & mask();; i = (i + 1) & mask()) {
            if (slotTable_[i] == 0) return kNone;
            if (slots_[slotTable_[i] - 1].key == key) return slotTable_[i] - 1;
        }
    }

    std::uint32_t slotOf(const SlotKey& key) {
        // The same half-full rule as in TextIds, which lets the probes here and in findSlot end.
        // Slot numbers are positions in slots_ and survive the refiling, so map rows can keep
        // them.
        if (2 * (slots_.size() + 1) > slotTable_.size()) {
            slotTable_.assign(std::max<std::size_t>(64, slotTable_.size() * 2), 0);
            for (std::uint32_t id = 0; id < slots_.size(); ++id) {
                std::size_t i = hashOf(slots_[id].key) & mask();
                while (slotTable_[i] != 0) i = (i + 1) & mask();
                slotTable_[i] = id + 1;
            }
        }
        std::size_t i = hashOf(key) & mask();
        for (; slotTable_[i] != 0; i = (i + 1) & mask()) {
            if (slots_[slotTable_[i] - 1].key == key) return slotTable_[i] - 1;
        }
        const auto id = static_cast<std::uint32_t>(slots_.size());
        slots_.push_back({key, {}, {}});
        slotTable_[i] = id + 1;
        return id;
    }

    void addShapes(FirstOrMore<std::int64_t>& into, const SlotKey& key) const {
        if (const std::uint32_t slot = findSlot(key); slot != kNone) into.add(slots_[slot].shapes);
    }

    void addRows(FirstOrMore<RowRef>& into, const SlotKey& key) const {
        if (const std::uint32_t slot = findSlot(key); slot != kNone) into.add(slots_[slot].rows);
    }

    sqlite3* connection_;
    // A reference, so the caller's function must outlive the loader.
    const std::function<bool()>& stopRequested_;
    TextIds cells_;
    TextIds paths_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> slotTable_;  // slot + 1; 0 is empty
    std::vector<MapRow> mapRows_;
};

std::unique_ptr<SidecarDoseIndex> SidecarDoseIndex::read(sqlite3* connection,
                                                         const std::function<bool()>& stopRequested, Read& outcome) {
    auto index = std::make_unique<SidecarDoseIndex>();
    {
        // The block frees the slots, texts and map rows before the index is handed out; it keeps
        // only its shapes, rows and table names.
        Loader loader(connection, stopRequested);
        outcome = loader.run(*index);
    }
    // A partly filled index never leaves this function: the caller gets null, and outcome says
    // why.
    if (outcome != Read::Ready) index.reset();
    return index;
}

// An unknown table, an unknown row and a row that reaches no shape all get the default Target.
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
    // More than one shape was reached, so no single id can be given and 0 fills its place.
    if (row->shapes.count == 2) return {Mapping::Several, 0};
    const std::int64_t shapeId = row->shapes.first;
    const auto shape = std::lower_bound(shapeRows_.begin(), shapeRows_.end(), shapeId,
                                        [](const ShapeRows& s, std::int64_t id) { return s.shapeId < id; });
    // One shape from the row's side is not enough; the shape must also lead back to this row
    // alone. If rows 5 and 6 both reach shape 40, each has one shape, but shape 40 has a count of
    // 2, so both get Shared with id 40.
    const bool alone = shape != shapeRows_.end() && shape->shapeId == shapeId && shape->rows.count == 1 &&
                       shape->rows.first == self;
    return {alone ? Mapping::One : Mapping::Shared, shapeId};
}
