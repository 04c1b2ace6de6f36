#include "db/SpatialIndexFill.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <strings.h>
#include <string>
#include <utility>
#include <vector>

#include "db/SqlNames.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"
#include "geoformat/SpatialiteBlob.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

// An R*Tree entry as the tree stores it: 32-bit float bounds.
struct PackedEntry {
    std::int64_t id = 0;  // the row id in a leaf, the child node number above
    std::array<float, 4> box{};  // xmin, xmax, ymin, ymax
};

// The R*Tree's own rounding of a double bound to its float: minima never
// grow and maxima never shrink, so the float box holds the double box.
float roundedDown(double d) {
    auto f = static_cast<float>(d);
    if (static_cast<double>(f) > d) f = static_cast<float>(d * (d < 0 ? 1.0 + 1.0 / 8388608.0 : 1.0 - 1.0 / 8388608.0));
    return f;
}

float roundedUp(double d) {
    auto f = static_cast<float>(d);
    if (static_cast<double>(f) < d) f = static_cast<float>(d * (d < 0 ? 1.0 - 1.0 / 8388608.0 : 1.0 + 1.0 / 8388608.0));
    return f;
}

// An index statement: two integers, or an integer and a blob, bound, then
// stepped and reset.
class Statement : public SqliteStatement {
public:
    using SqliteStatement::SqliteStatement;
    explicit operator bool() const { return ok(); }

    bool run(std::int64_t first, std::int64_t second) {
        sqlite3_bind_int64(get(), 1, first);
        sqlite3_bind_int64(get(), 2, second);
        return finish();
    }
    bool run(std::int64_t first, const std::vector<unsigned char>& blob) {
        sqlite3_bind_int64(get(), 1, first);
        bindStaticBlob(2, blob.data(), blob.size());
        return finish();
    }

private:
    bool finish() {
        const bool done = step() == SQLITE_DONE;
        reset();
        return done;
    }
};

struct HiddenColumn {
    const char* table;
};

// Hides the geometry column of one table from the statements prepared while
// it is set: SpatiaLite's fill then reads no bounding box and indexes nothing.
int hideGeometry(void* context, int action, const char* table, const char* column, const char*, const char*) {
    const auto* hidden = static_cast<const HiddenColumn*>(context);
    if (action == SQLITE_READ && table != nullptr && column != nullptr && ::strcasecmp(table, hidden->table) == 0 &&
        ::strcasecmp(column, "geometry") == 0) {
        return SQLITE_IGNORE;
    }
    return SQLITE_OK;
}

void putBigEndian(unsigned char* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

std::array<float, 4> unionOf(const std::vector<PackedEntry>& entries, std::size_t first, std::size_t count) {
    std::array<float, 4> box = entries[first].box;
    for (std::size_t i = first + 1; i < first + count; ++i) {
        const auto& b = entries[i].box;
        box[0] = std::min(box[0], b[0]);
        box[1] = std::max(box[1], b[1]);
        box[2] = std::min(box[2], b[2]);
        box[3] = std::max(box[3], b[3]);
    }
    return box;
}

float centreX(const PackedEntry& e) { return e.box[0] / 2 + e.box[1] / 2; }
float centreY(const PackedEntry& e) { return e.box[2] / 2 + e.box[3] / 2; }

// A float's place in the order of '<' as an unsigned integer; -0 and +0,
// which '<' holds equal, get the same.
std::uint32_t orderKey(float f) {
    if (f == 0.0F) f = 0.0F;
    const auto bits = std::bit_cast<std::uint32_t>(f);
    return (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
}

// Buffers of the radix passes, kept for every slice of a level.
struct SortScratch {
    std::vector<PackedEntry> entries;
    // A key in the high half, the entry's place in the low half.
    std::vector<std::uint64_t> keyed;
    std::vector<std::uint64_t> moved;
};

// Orders count entries from first exactly as std::stable_sort by the
// centre's '<' does: a least-significant-digit radix sort is stable too, and
// the keys keep '<''s order and its ties. Below a thousand entries, or
// with a NaN centre ('<' orders no NaN), std::stable_sort does it itself;
// above, the n log n comparisons and moves of a merge sort cost several
// times the three linear passes. The passes move each key with its entry's
// place, 8 bytes, and the entries move once at the end.
template <typename Centre>
void stableSortByCentre(std::vector<PackedEntry>& entries, std::size_t first, std::size_t count, Centre centre,
                        SortScratch& scratch) {
    const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(first);
    const auto byCentre = [&](const PackedEntry& a, const PackedEntry& b) { return centre(a) < centre(b); };
    constexpr std::size_t kRadixFrom = 1024;
    if (count < kRadixFrom || count > std::numeric_limits<std::uint32_t>::max()) {
        std::stable_sort(begin, begin + static_cast<std::ptrdiff_t>(count), byCentre);
        return;
    }
    scratch.keyed.resize(count);
    scratch.moved.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float c = centre(entries[first + i]);
        if (std::isnan(c)) {
            std::stable_sort(begin, begin + static_cast<std::ptrdiff_t>(count), byCentre);
            return;
        }
        scratch.keyed[i] = static_cast<std::uint64_t>(orderKey(c)) << 32U | i;
    }
    std::uint64_t* from = scratch.keyed.data();
    std::uint64_t* to = scratch.moved.data();
    constexpr unsigned kDigitBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    std::vector<std::size_t> place(kDigits);
    for (unsigned shift = 32; shift < 64; shift += kDigitBits) {
        std::fill(place.begin(), place.end(), 0);
        for (std::size_t i = 0; i < count; ++i) ++place[(from[i] >> shift) & (kDigits - 1)];
        // Every key with the same digit here: the pass would move nothing.
        if (std::find(place.begin(), place.end(), count) != place.end()) continue;
        std::size_t start = 0;
        for (std::size_t& p : place) start += std::exchange(p, start);
        for (std::size_t i = 0; i < count; ++i) to[place[(from[i] >> shift) & (kDigits - 1)]++] = from[i];
        std::swap(from, to);
    }
    scratch.entries.resize(count);
    for (std::size_t i = 0; i < count; ++i) scratch.entries[i] = entries[first + (from[i] & 0xFFFFFFFFU)];
    std::copy(scratch.entries.begin(), scratch.entries.end(), begin);
}

// Orders entries so that consecutive runs of the returned sizes are compact
// nodes (sort-tile-recursive): vertical slices by x, each slice by y. Every
// node gets floor or ceil of entries / nodes cells, so no node but the root
// is less than half full.
std::vector<std::size_t> tile(std::vector<PackedEntry>& entries, std::size_t capacity) {
    const std::size_t n = entries.size();
    const std::size_t nodes = (n + capacity - 1) / capacity;
    std::vector<std::size_t> sizes(nodes, n / nodes);
    for (std::size_t i = 0; i < n % nodes; ++i) ++sizes[i];
    const auto slices = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
    SortScratch scratch;
    stableSortByCentre(entries, 0, n, centreX, scratch);
    std::size_t node = 0;
    std::size_t start = 0;
    for (std::size_t slice = 0; slice < slices && node < nodes; ++slice) {
        const std::size_t sliceNodes = nodes / slices + (slice < nodes % slices ? 1 : 0);
        std::size_t count = 0;
        for (std::size_t i = 0; i < sliceNodes; ++i) count += sizes[node + i];
        stableSortByCentre(entries, start, count, centreY, scratch);
        node += sliceNodes;
        start += count;
    }
    return sizes;
}

class PackedTreeWriter {
public:
    PackedTreeWriter(sqlite3* db, const std::string& index, std::size_t entriesPerNode)
        : nodeSize(entriesPerNode),
          nodes(db, "INSERT OR REPLACE INTO " + quoteSqlIdentifier(index + "_node") + " VALUES (?, ?);"),
          rowids(db, "INSERT INTO " + quoteSqlIdentifier(index + "_rowid") + " VALUES (?, ?);"),
          manyRowids(db, manyRowidsSql(index)),
          appendRowids(db, appendRowidsSql(index)),
          parents(db, "INSERT INTO " + quoteSqlIdentifier(index + "_parent") + " VALUES (?, ?);") {}

    bool ready() const { return static_cast<bool>(nodes) && static_cast<bool>(rowids) && static_cast<bool>(parents); }

    bool write(std::vector<PackedEntry> level) {
        const std::size_t capacity = (nodeSize - 4) / 24;
        if (capacity < 2) return false;
        leafOf.reserve(level.size());
        int depth = 0;
        bool leaves = true;
        std::int64_t nextNode = 2;
        while (level.size() > capacity) {
            const std::vector<std::size_t> sizes = tile(level, capacity);
            std::vector<PackedEntry> above;
            above.reserve(sizes.size());
            std::size_t first = 0;
            for (const std::size_t count : sizes) {
                const std::int64_t node = nextNode++;
                if (!writeNode(node, level, first, count, 0, leaves)) return false;
                above.push_back({node, unionOf(level, first, count)});
                first += count;
            }
            level = std::move(above);
            leaves = false;
            ++depth;
        }
        return writeNode(1, level, 0, level.size(), depth, leaves) && writeLeafRowids();
    }

private:
    bool writeNode(std::int64_t node, const std::vector<PackedEntry>& entries, std::size_t first, std::size_t count,
                   int depth, bool leaf) {
        std::vector<unsigned char>& blob = scratch;
        blob.assign(nodeSize, 0);
        putBigEndian(blob.data(), static_cast<std::uint64_t>(depth), 2);
        putBigEndian(blob.data() + 2, count, 2);
        unsigned char* cell = blob.data() + 4;
        for (std::size_t i = first; i < first + count; ++i, cell += 24) {
            const PackedEntry& e = entries[i];
            putBigEndian(cell, static_cast<std::uint64_t>(e.id), 8);
            for (int c = 0; c < 4; ++c) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, &e.box[static_cast<std::size_t>(c)], 4);
                putBigEndian(cell + 8 + 4 * c, bits, 4);
            }
            if (leaf) {
                leafOf.emplace_back(e.id, node);
            } else if (!parents.run(e.id, node)) {
                return false;
            }
        }
        return nodes.run(node, blob);
    }

    // The rowid table in rowid order: the same rows as in the order the
    // leaves are written, appended instead of inserted all over its b-tree,
    // kRowidsPerStatement to a statement and the rest one by one. A
    // statement's run of ids that goes on from the largest id written (from
    // 1 in the empty table) leaves the ids to SQLite, which then appends
    // without looking each id up: it gives exactly those ids.
    bool writeLeafRowids() {
        sortByEntry(leafOf);
        std::size_t next = 0;
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        std::int64_t last = 0;  // the largest id written so far; SQLite's next id in the empty table is 1
        const auto goesOn = [&](std::size_t first) {
            if (!appendRowids || last == kMax || leafOf[first].first != last + 1) return false;
            for (std::size_t i = first + 1; i < first + kRowidsPerStatement; ++i) {
                if (leafOf[i - 1].first == kMax || leafOf[i].first != leafOf[i - 1].first + 1) return false;
            }
            return true;
        };
        if (manyRowids && leafOf.size() >= kRowidsPerStatement) {
            // Every bind takes the connection's lock; held here, they find it held.
            sqlite3_mutex* lock = sqlite3_db_mutex(sqlite3_db_handle(manyRowids.get()));
            for (; next + kRowidsPerStatement <= leafOf.size(); next += kRowidsPerStatement) {
                const bool appended = goesOn(next);
                sqlite3_stmt* many = appended ? appendRowids.get() : manyRowids.get();
                sqlite3_mutex_enter(lock);
                for (std::size_t i = 0; i < kRowidsPerStatement; ++i) {
                    const auto& [id, node] = leafOf[next + i];
                    if (appended) {
                        sqlite3_bind_int64(many, static_cast<int>(i) + 1, node);
                    } else {
                        sqlite3_bind_int64(many, static_cast<int>(2 * i) + 1, id);
                        sqlite3_bind_int64(many, static_cast<int>(2 * i) + 2, node);
                    }
                }
                sqlite3_mutex_leave(lock);
                const bool done = sqlite3_step(many) == SQLITE_DONE;
                sqlite3_reset(many);
                if (!done) return false;
                last = leafOf[next + kRowidsPerStatement - 1].first;
            }
        }
        for (; next < leafOf.size(); ++next) {
            if (!rowids.run(leafOf[next].first, leafOf[next].second)) return false;
        }
        return true;
    }

    // Row ids are unique and, in a table written in bulk, dense: each pair
    // goes straight to its place in a table of the ids' range when that is
    // at most a few times their number, else they are sorted.
    static void sortByEntry(std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
        if (pairs.empty()) return;
        const auto [low, high] = std::minmax_element(pairs.begin(), pairs.end());
        const std::int64_t first = low->first;
        const auto range = static_cast<std::uint64_t>(high->first) - static_cast<std::uint64_t>(first);
        if (range >= 4 * static_cast<std::uint64_t>(pairs.size())) {
            std::sort(pairs.begin(), pairs.end());
            return;
        }
        constexpr std::int64_t kNone = 0;  // node numbers start at 1
        std::vector<std::int64_t> nodeOf(static_cast<std::size_t>(range) + 1, kNone);
        for (const auto& [id, node] : pairs) {
            std::int64_t& slot = nodeOf[static_cast<std::size_t>(static_cast<std::uint64_t>(id) -
                                                                 static_cast<std::uint64_t>(first))];
            if (slot != kNone || node == kNone) {  // not one node per id after all
                std::sort(pairs.begin(), pairs.end());
                return;
            }
            slot = node;
        }
        std::size_t at = 0;
        for (std::size_t i = 0; i < nodeOf.size(); ++i) {
            if (nodeOf[i] != kNone) pairs[at++] = {first + static_cast<std::int64_t>(i), nodeOf[i]};
        }
    }

    static std::string manyRowidsSql(const std::string& index) {
        std::string sql = "INSERT INTO " + quoteSqlIdentifier(index + "_rowid") + " VALUES (?, ?)";
        for (std::size_t i = 1; i < kRowidsPerStatement; ++i) sql += ", (?, ?)";
        return sql + ";";
    }

    static std::string appendRowidsSql(const std::string& index) {
        std::string sql = "INSERT INTO " + quoteSqlIdentifier(index + "_rowid") + " (nodeno) VALUES (?)";
        for (std::size_t i = 1; i < kRowidsPerStatement; ++i) sql += ", (?)";
        return sql + ";";
    }

    static constexpr std::size_t kRowidsPerStatement = 64;

    std::size_t nodeSize;
    Statement nodes;
    Statement rowids;
    Statement manyRowids;  // may fail to prepare: the rows then go one by one
    Statement appendRowids;  // may fail to prepare: the ids are then given
    Statement parents;
    std::vector<unsigned char> scratch;
    std::vector<std::pair<std::int64_t, std::int64_t>> leafOf;  // entry id, leaf node
};

// The box in the header of a SpatiaLite geometry blob; false for anything
// storedGeometryBox does not take (NULL, a text, a tiny point, a foreign
// blob), which SpatiaLite's functions are asked about.
bool headerBox(sqlite3_stmt* row, int column, std::array<double, 4>& bounds) {
    if (sqlite3_column_type(row, column) != SQLITE_BLOB) return false;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(row, column));
    const auto box = storedGeometryBox(blob, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
    if (!box) return false;
    bounds = *box;
    return true;
}

bool scalarInt(sqlite3* db, const std::string& sql, std::int64_t& out) {
    Statement query(db, sql);
    if (!query || sqlite3_step(query.get()) != SQLITE_ROW) return false;
    out = sqlite3_column_int64(query.get(), 0);
    return true;
}

// Writes the packed tree into the empty R*Tree SpatiaLite created.
bool fillPacked(sqlite3* db, const std::string& table, const std::vector<KnownBox>* leading) {
    const std::string index = "idx_" + table + "_geometry";
    std::int64_t nodeSize = 0;
    std::int64_t indexed = 0;
    if (!scalarInt(db, "SELECT length(data) FROM " + quoteSqlIdentifier(index + "_node") + " WHERE nodeno = 1;",
                   nodeSize) ||
        !scalarInt(db, "SELECT count(*) FROM " + quoteSqlIdentifier(index + "_rowid") + ";", indexed)) {
        return false;
    }
    if (indexed != 0) return true;  // SpatiaLite filled it after all
    // The rows and bounds SpatiaLite's own fill takes (every row whose
    // MbrMinX is not NULL, with MbrMinX, MbrMaxX, MbrMinY and MbrMaxY), the
    // box of a blob read from its header as those functions read it; any
    // other value is asked of them.
    const std::string after = leading != nullptr ? " WHERE ROWID > " + std::to_string(leading->size()) : "";
    Statement boxes(db, "SELECT ROWID, geometry FROM " + quoteSqlIdentifier(table) + after + ";");
    Statement asked(db, "SELECT MbrMinX(?1), MbrMaxX(?1), MbrMinY(?1), MbrMaxY(?1);");
    if (!boxes || !asked) return false;
    // Sized once: grown row by row, the entries of a large table were moved
    // again and again, which cost more than reading them.
    std::int64_t rows = 0;
    if (!scalarInt(db, "SELECT count(*) FROM " + quoteSqlIdentifier(table) + ";", rows)) return false;
    std::vector<PackedEntry> entries;
    entries.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)));
    if (leading != nullptr) {
        for (std::size_t i = 0; i < leading->size(); ++i) {
            const KnownBox& known = (*leading)[i];
            if (known.state == KnownBox::State::Refused) return false;
            if (known.state != KnownBox::State::Indexed) continue;
            entries.push_back({static_cast<std::int64_t>(i) + 1, known.box});
        }
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(boxes.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = boxes.get();
        std::array<double, 4> bounds{};  // xmin, ymin, xmax, ymax
        if (!headerBox(row, 1, bounds)) {
            sqlite3_stmt* ask = asked.get();
            if (sqlite3_bind_value(ask, 1, sqlite3_column_value(row, 1)) != SQLITE_OK ||
                sqlite3_step(ask) != SQLITE_ROW) {
                return false;
            }
            const bool none = sqlite3_column_type(ask, 0) == SQLITE_NULL;
            bounds = {sqlite3_column_double(ask, 0), sqlite3_column_double(ask, 2), sqlite3_column_double(ask, 1),
                      sqlite3_column_double(ask, 3)};
            sqlite3_reset(ask);
            if (none) continue;
        }
        const KnownBox known = knownBox(bounds);
        if (known.state == KnownBox::State::Refused) return false;
        entries.push_back({sqlite3_column_int64(row, 0), known.box});
    }
    if (rc != SQLITE_DONE) return false;
    if (entries.empty()) return true;
    PackedTreeWriter writer(db, index, static_cast<std::size_t>(nodeSize));
    return writer.ready() && writer.write(std::move(entries));
}

bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

KnownBox knownBox(const std::optional<std::array<double, 4>>& bounds) {
    if (!bounds) return {};
    const double xmin = (*bounds)[0];
    const double xmax = (*bounds)[2];
    const double ymin = (*bounds)[1];
    const double ymax = (*bounds)[3];
    // The R*Tree would refuse it.
    if (!(xmin <= xmax && ymin <= ymax)) return {{}, KnownBox::State::Refused};
    return {{roundedDown(xmin), roundedUp(xmax), roundedDown(ymin), roundedUp(ymax)}, KnownBox::State::Indexed};
}

int createPackedSpatialIndex(sqlite3* db, const std::string& table, const std::vector<KnownBox>* leading) {
    sqlite3_mutex* connectionMutex = sqlite3_db_mutex(db);
    if (connectionMutex == nullptr || !isValidSqlIdentifier(table) || spatialIndexEnabled(db, table)) {
        return createSpatialIndex(db, table);
    }
    sqlite3_mutex_enter(connectionMutex);
    if (!execute(db, "SAVEPOINT tv_packed_spatial_index;")) {
        sqlite3_mutex_leave(connectionMutex);
        return createSpatialIndex(db, table);
    }
    HiddenColumn hidden{table.c_str()};
    sqlite3_set_authorizer(db, hideGeometry, &hidden);
    const int created = createSpatialIndex(db, table);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    const bool packed = created == TvErrSuccess && fillPacked(db, table, leading);
    if (!packed) execute(db, "ROLLBACK TO tv_packed_spatial_index;");
    execute(db, "RELEASE tv_packed_spatial_index;");
    sqlite3_mutex_leave(connectionMutex);
    if (packed) return TvErrSuccess;
    TV_LOG(LogLevel::WARN, "packed spatial index fill failed, SpatiaLite fills it");
    return createSpatialIndex(db, table);
}
