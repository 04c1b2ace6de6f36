#pragma once

// Shape properties. A property set is a collection of (name, value) variant
// pairs; shapes do not hold sets but the id of their set in the process-wide
// repository, so equal sets share one id. Id 0 is the empty set ("no
// properties"); every non-empty set gets an id from 1 up, kept for the life
// of the process.
//
// The repository is used from several threads at once (import workers insert
// while the GUI thread reads); every operation takes its lock, and a set
// handed out by reference never moves or changes.
//
// A layout gives each of its shapes an id of its own: one set per shape, each
// of one pair, a text name and an integer. Such a set is held as the name's
// number and the value (some 60 bytes with its lookup, against some 250 for
// a set; nothing when it continues a run of consecutive values), and spelled
// out as a set the first time it is asked for.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/klayout/Variant.h"

namespace db {

using properties_id_type = std::uint64_t;

class PropertiesSet {
public:
    using value_type = std::pair<tl::Variant, tl::Variant>;
    using const_iterator = std::multiset<value_type>::const_iterator;

    // Adds one value under the name; a name may hold several values.
    void insert(const tl::Variant& name, const tl::Variant& value) { entries_.emplace(name, value); }
    void insert(tl::Variant&& name, tl::Variant&& value) { entries_.emplace(std::move(name), std::move(value)); }
    // Removes every value of the name.
    void erase(const tl::Variant& name);
    void clear() { entries_.clear(); }

    bool has_value(const tl::Variant& name) const;
    // The (first) value of the name; nil when the name is absent.
    tl::Variant value(const tl::Variant& name) const;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Pairs in order of name, then value.
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Equal sets hash equally.
    std::size_t hash() const;

    friend bool operator==(const PropertiesSet& a, const PropertiesSet& b) { return a.entries_ == b.entries_; }
    friend bool operator!=(const PropertiesSet& a, const PropertiesSet& b) { return !(a == b); }
    friend bool operator<(const PropertiesSet& a, const PropertiesSet& b) { return a.entries_ < b.entries_; }

private:
    std::multiset<value_type> entries_;
};

class PropertiesRepository {
public:
    // The one repository of the process, created on first use.
    static PropertiesRepository& instance();

    // The id of the set, allocating one on first sight; 0 for the empty set.
    properties_id_type properties_id(const PropertiesSet& set);
    // The same, keeping the set itself when it is new instead of a copy.
    properties_id_type properties_id(PropertiesSet&& set);
    // The id of the set holding the one pair (name, value), as
    // properties_id() of that set gives it, without making the set.
    properties_id_type properties_id(const tl::Variant& name, const tl::Variant& value);
    // The set of an id; the empty set for 0 and for ids never handed out.
    const PropertiesSet& properties(properties_id_type id) const;
    // Number of non-empty sets held.
    std::size_t size() const;

    PropertiesRepository(const PropertiesRepository&) = delete;
    PropertiesRepository& operator=(const PropertiesRepository&) = delete;

private:
    PropertiesRepository() = default;

    // A set held, with its id (0 for a pair spelled out as a set).
    struct StoredSet {
        PropertiesSet set;
        properties_id_type id = 0;
    };
    // The other sets in one open-addressing table (linear probing, at most
    // half full) holding each set's hash: a probe compares sets only when the
    // hashes agree, and growing never hashes a set again. A display layout
    // asks for a million of them, one per shape part, so an entry is kept to
    // 16 bytes and the id is read beside the set it compares.
    struct SetEntry {
        std::size_t hash = 0;
        const StoredSet* stored = nullptr;  // null: free
    };
    static std::size_t setIndex(std::size_t hash, std::size_t mask) {
        const std::uint64_t h = static_cast<std::uint64_t>(hash) * 0x9e3779b97f4a7c15ull;
        return static_cast<std::size_t>(h ^ (h >> 32)) & mask;
    }
    // The id of the set of that hash; 0 when not held.
    properties_id_type findSet(const PropertiesSet& set, std::size_t hash) const;
    void addSet(const StoredSet* stored, std::size_t hash);

    // A one-pair set of a text name and an integer value (a double that is
    // a whole number counts: it equals that integer), by name number and the
    // value's sign and magnitude, so that equal sets meet.
    struct PairKey {
        std::uint64_t magnitude = 0;
        std::uint32_t name = 0;
        bool negative = false;
        friend bool operator==(const PairKey&, const PairKey&) = default;
    };
    struct PairHash {
        std::size_t operator()(const PairKey& k) const noexcept {
            std::uint64_t h = (k.magnitude ^ (std::uint64_t(k.name) << 1 | k.negative)) * 0x9e3779b97f4a7c15ull;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    // The pairs' ids in one open-addressing table (linear probing, at most
    // half full): a layout asks for a million of them, one per shape, and a
    // hash node each cost three times the memory and a cache miss more.
    // An id that does not fit 32 bits goes to pairOverflow_.
    struct PairEntry {
        std::uint64_t magnitude = 0;
        std::uint32_t nameAndSign = 0;  // name << 1 | negative
        std::uint32_t id = 0;           // 0: free
    };
    static std::uint32_t nameAndSign(const PairKey& k) { return k.name << 1 | (k.negative ? 1u : 0u); }
    // Consecutive ids given to one name's consecutive values from 0 up (a
    // layout numbering its shapes asks for them in that order) are kept as
    // one run, not a table entry and a slot each. Runs never overlap. A run's
    // first pair is a pair of its own (in the table, with its slot); the
    // others share the run's kind of number and have no slot.
    struct Run {
        properties_id_type firstId = 0;
        std::uint64_t count = 0;
        std::uint64_t firstMagnitude = 0;
        std::uint32_t name = 0;
        tl::Variant::Type type = tl::Variant::Type::Nil;  // of every pair but the first
        std::vector<const PropertiesSet*> spelled;       // by position, once asked for
    };
    using RunKey = std::pair<std::uint32_t, std::uint64_t>;  // name, first magnitude
    properties_id_type findInRuns(const PairKey& key) const;
    // Takes the new pair into a run when it continues the last pair added.
    bool extendRun(const PairKey& key, tl::Variant::Type type, properties_id_type id);
    // The slot holding the key, or the free slot it would take.
    std::size_t pairSlot(const PairKey& key) const;
    properties_id_type findPair(const PairKey& key) const;
    void addPair(const PairKey& key, properties_id_type id);
    // One id: its set once made (null for a pair not yet spelled out), and
    // for a pair the name number and the value as first seen.
    struct Slot {
        const PropertiesSet* set = nullptr;
        std::uint64_t bits = 0;
        std::uint32_t name = 0;
        tl::Variant::Type type = tl::Variant::Type::Nil;
    };
    // Ids from firstId up to the next block's first id: slots from slotBase
    // on, or the members of a run after its first.
    struct Block {
        properties_id_type firstId = 0;
        std::size_t slotBase = 0;
        Run* run = nullptr;
    };
    // A new id with a slot.
    properties_id_type addSlot(const Slot& slot);
    const Block& blockOf(properties_id_type id) const;
    static bool pairMagnitude(const tl::Variant& value, std::uint64_t& magnitude, bool& negative);
    properties_id_type pairId(const tl::Variant& name, const tl::Variant& value);
    // movable: the set itself, to be kept when it is new; null to copy it.
    properties_id_type setId(const PropertiesSet& set, PropertiesSet* movable);

    mutable std::shared_mutex mutex_;
    properties_id_type nextId_ = 1;
    mutable std::deque<Slot> slots_;
    std::vector<Block> blocks_;  // by first id
    mutable std::deque<StoredSet> sets_;  // deque keeps addresses stable
    std::vector<SetEntry> setTable_;  // empty or a power of two long
    std::size_t setCount_ = 0;
    std::vector<PairEntry> pairTable_;  // empty or a power of two long
    std::size_t pairCount_ = 0;
    std::unordered_map<PairKey, properties_id_type, PairHash> pairOverflow_;
    std::map<RunKey, Run> runs_;
    std::map<RunKey, Run>::iterator lastRun_ = runs_.end();
    PairKey lastPair_;                       // the last pair added, and its id
    properties_id_type lastPairId_ = 0;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> nameNumbers_;
};

inline properties_id_type properties_id(const PropertiesSet& set) {
    return PropertiesRepository::instance().properties_id(set);
}
inline properties_id_type properties_id(PropertiesSet&& set) {
    return PropertiesRepository::instance().properties_id(std::move(set));
}
inline properties_id_type properties_id(const tl::Variant& name, const tl::Variant& value) {
    return PropertiesRepository::instance().properties_id(name, value);
}
inline const PropertiesSet& properties(properties_id_type id) {
    return PropertiesRepository::instance().properties(id);
}

// A geometric object together with a properties id.
template <class Obj>
class object_with_properties : public Obj {
public:
    object_with_properties() = default;
    object_with_properties(const Obj& object, properties_id_type id) : Obj(object), id_(id) {}
    object_with_properties(Obj&& object, properties_id_type id) : Obj(std::move(object)), id_(id) {}

    properties_id_type properties_id() const { return id_; }
    void properties_id(properties_id_type id) { id_ = id; }

    friend bool operator==(const object_with_properties& a, const object_with_properties& b) {
        return a.id_ == b.id_ && static_cast<const Obj&>(a) == static_cast<const Obj&>(b);
    }
    friend bool operator!=(const object_with_properties& a, const object_with_properties& b) { return !(a == b); }
    friend bool operator<(const object_with_properties& a, const object_with_properties& b) {
        if (a.id_ != b.id_) return a.id_ < b.id_;
        return static_cast<const Obj&>(a) < static_cast<const Obj&>(b);
    }

private:
    properties_id_type id_ = 0;
};

}  // namespace db
