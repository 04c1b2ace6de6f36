/*
 * Gives equal property sets one id and turns ids back into sets. A set of one pair, a text name
 * with a whole number, goes through pairId; other non-empty sets go through setId's hash table.
 * Both draw ids from nextId_, and blocks_ records which stretches of ids have slots and which
 * belong to a run, so that properties() can find its way back. A search takes the shared lock
 * first; on a miss the exclusive lock is taken and the search repeated before anything is added.
 * Helpers such as findPair, addSlot and blockOf take no lock, so their callers must hold it.
 */
#include "platform/klayout/Properties.h"

#include <bit>
#include <cmath>
#include <algorithm>
#include <mutex>
#include <utility>

namespace db {

void PropertiesSet::erase(const tl::Variant& name) {
    auto it = entries_.lower_bound(value_type(name, tl::Variant()));
    while (it != entries_.end() && it->first == name) it = entries_.erase(it);
}

bool PropertiesSet::has_value(const tl::Variant& name) const {
    auto it = entries_.lower_bound(value_type(name, tl::Variant()));
    return it != entries_.end() && it->first == name;
}

tl::Variant PropertiesSet::value(const tl::Variant& name) const {
    // Nil sorts first among values, so lower_bound lands on the first value.
    auto it = entries_.lower_bound(value_type(name, tl::Variant()));
    return it != entries_.end() && it->first == name ? it->second : tl::Variant();
}

// Folds the pairs in the order of the multiset, so the order of insertion has no effect. That
// equal sets hash equally rests on equal variants hashing equally.
std::size_t PropertiesSet::hash() const {
    std::size_t h = entries_.size();
    for (const value_type& e : entries_) {
        h = h * 1000003u ^ e.first.hash();
        h = h * 1000003u ^ e.second.hash();
    }
    return h;
}

PropertiesRepository& PropertiesRepository::instance() {
    static PropertiesRepository repository;  // initialised once, thread-safe
    return repository;
}

// Splits a whole number into sign and magnitude so that equal numbers of different kinds share a
// key: 5 as Int, as UInt or as Double gives magnitude 5, not negative. On false the outputs must
// not be used, and the pair has to be stored as a full set.
bool PropertiesRepository::pairMagnitude(const tl::Variant& value, std::uint64_t& magnitude, bool& negative) {
    switch (value.type()) {
        case tl::Variant::Type::Int: {
            const long long v = value.to_longlong();
            negative = v < 0;
            // Negating after the cast to unsigned avoids signed overflow for the smallest long
            // long, whose magnitude 2^63 does not fit the signed type.
            magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            return true;
        }
        case tl::Variant::Type::UInt:
            negative = false;
            magnitude = value.to_ulonglong();
            return true;
        case tl::Variant::Type::Double: {
            const double d = value.to_double();
            // The negated comparison turns away fractions and NaN; infinities pass it but fail the
            // range test. The range, from -2^63 up to but excluding 2^64, keeps the casts below
            // defined.
            if (!(std::trunc(d) == d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0) return false;
            negative = d < 0.0;
            magnitude = negative ? 0 - static_cast<std::uint64_t>(static_cast<long long>(d)) : static_cast<std::uint64_t>(d);
            return true;
        }
        default: return false;
    }
}

// The test for pairId must stay the same as in setId, or one pair could get two ids.
properties_id_type PropertiesRepository::properties_id(const tl::Variant& name, const tl::Variant& value) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (name.is_string() && pairMagnitude(value, magnitude, negative)) return pairId(name, value);
    PropertiesSet set;
    set.insert(name, value);
    return properties_id(std::move(set));
}

// The mask wraps the index only if the size is a power of two. The loop ends at a match or a free
// entry and nowhere else, so the table must be non-empty and never full; addPair keeps it at most
// half full.
std::size_t PropertiesRepository::pairSlot(const PairKey& key) const {
    const std::size_t mask = pairTable_.size() - 1;
    const std::uint32_t tag = nameAndSign(key);
    for (std::size_t i = PairHash()(key) & mask;; i = (i + 1) & mask) {
        const PairEntry& e = pairTable_[i];
        if (e.id == 0 || (e.magnitude == key.magnitude && e.nameAndSign == tag)) return i;
    }
}

// As runs do not overlap, only the last run starting at or below the magnitude can hold the key.
// For a run from value 5 with first id 10 and count 3, value 6 is at offset 1 and gives id 11;
// value 8 is at offset 3 and is not held.
properties_id_type PropertiesRepository::findInRuns(const PairKey& key) const {
    if (runs_.empty() || key.negative) return 0;
    auto it = runs_.upper_bound(RunKey(key.name, key.magnitude));
    if (it == runs_.begin()) return 0;
    --it;
    if (it->first.first != key.name || key.magnitude - it->first.second >= it->second.count) return 0;
    return it->second.firstId + (key.magnitude - it->first.second);
}

bool PropertiesRepository::extendRun(const PairKey& key, tl::Variant::Type type, properties_id_type id) {
    if (key.negative || (type != tl::Variant::Type::Int && type != tl::Variant::Type::UInt)) return false;
    if (lastRun_ != runs_.end()) {
        const auto& [runKey, run] = *lastRun_;
        // The run grows only when value and id are both next in line: values 5 and 6 from id 10
        // take 7 only as id 12. If something else got id 12, the run is closed for good. The >
        // test precedes the subtraction, which would wrap for a smaller value.
        if (runKey.first == key.name && run.type == type && run.firstId + run.count == id &&
            key.magnitude > runKey.second && key.magnitude - runKey.second == run.count) {
            ++lastRun_->second.count;
            return true;
        }
    }
    // Two neighbours start a run. The earlier pair keeps its slot and table entry, so the run
    // counts 2 while its block begins at the second id. The block may point at the run because map
    // nodes do not move.
    if (lastPairId_ != 0 && lastPairId_ + 1 == id && lastPair_.name == key.name && !lastPair_.negative &&
        key.magnitude > lastPair_.magnitude && key.magnitude - lastPair_.magnitude == 1) {
        lastRun_ = runs_.emplace(RunKey(key.name, lastPair_.magnitude), Run{lastPairId_, 2, lastPair_.magnitude, key.name, type, {}}).first;
        blocks_.push_back(Block{id, 0, &lastRun_->second});
        return true;
    }
    return false;
}

properties_id_type PropertiesRepository::addSlot(const Slot& slot) {
    const properties_id_type id = nextId_++;
    // Within a block, id and slot index differ by a fixed amount. The ids of a run take no slots,
    // so a new block has to start after one.
    if (blocks_.empty() || blocks_.back().run != nullptr) blocks_.push_back(Block{id, slots_.size(), nullptr});
    slots_.push_back(slot);
    return id;
}

// Takes the last block that starts at or below the id: with blocks from 1, 4 and 9, id 6 belongs
// to the one from 4. The id must have been handed out already, since id 0 would step back past the
// beginning.
const PropertiesRepository::Block& PropertiesRepository::blockOf(properties_id_type id) const {
    const auto it = std::upper_bound(blocks_.begin(), blocks_.end(), id,
                                     [](properties_id_type v, const Block& b) { return v < b.firstId; });
    return *(it - 1);
}

properties_id_type PropertiesRepository::findPair(const PairKey& key) const {
    // Name numbers from 2^31 up are kept out of the table, because the shift in nameAndSign would
    // drop their top bit and they could match another name's entry.
    if (!pairTable_.empty() && key.name < 0x80000000u) {
        const PairEntry& e = pairTable_[pairSlot(key)];
        if (e.id != 0) return e.id;
    }
    if (const properties_id_type id = findInRuns(key); id != 0) return id;
    if (pairOverflow_.empty()) return 0;
    const auto it = pairOverflow_.find(key);
    return it != pairOverflow_.end() ? it->second : 0;
}

void PropertiesRepository::addPair(const PairKey& key, properties_id_type id) {
    if (id > 0xFFFFFFFFu || key.name >= 0x80000000u) {
        pairOverflow_.emplace(key, id);
        return;
    }
    // Growth comes before the table is more than half full: at 64 entries, the 33rd pair gives 66
    // > 64 and doubles it to 128. The mask changes with the size, so every used entry is placed
    // anew.
    if ((pairCount_ + 1) * 2 > pairTable_.size()) {
        std::vector<PairEntry> old = std::exchange(pairTable_, std::vector<PairEntry>(std::max<std::size_t>(64, pairTable_.size() * 2)));
        for (const PairEntry& e : old) {
            if (e.id == 0) continue;
            const PairKey moved{e.magnitude, e.nameAndSign >> 1, (e.nameAndSign & 1u) != 0};
            pairTable_[pairSlot(moved)] = e;
        }
    }
    pairTable_[pairSlot(key)] = PairEntry{key.magnitude, nameAndSign(key), static_cast<std::uint32_t>(id)};
    ++pairCount_;
}

properties_id_type PropertiesRepository::pairId(const tl::Variant& name, const tl::Variant& value) {
    PairKey key;
    pairMagnitude(value, key.magnitude, key.negative);
    const std::string text = name.to_string();
    {
        std::shared_lock lock(mutex_);
        const auto number = nameNumbers_.find(text);
        if (number != nameNumbers_.end()) {
            key.name = number->second;
            if (const properties_id_type id = findPair(key); id != 0) return id;
        }
    }
    std::unique_lock lock(mutex_);
    // Another thread may have added the same pair between the two locks.
    const auto [number, fresh] = nameNumbers_.try_emplace(text, static_cast<std::uint32_t>(names_.size()));
    if (fresh) names_.push_back(text);
    key.name = number->second;
    if (const properties_id_type id = findPair(key); id != 0) return id;
    // A pair taken into a run gets no slot and no table entry; findInRuns finds it. lastPair_
    // stays as it is, as its id is then no longer the one before nextId_.
    if (extendRun(key, value.type(), nextId_)) return nextId_++;
    Slot slot;
    slot.name = key.name;
    slot.type = value.type();
    // The slot keeps the kind of number first seen, which the key has lost, so that properties()
    // can return a double as a double.
    switch (slot.type) {
        case tl::Variant::Type::Int: slot.bits = static_cast<std::uint64_t>(value.to_longlong()); break;
        case tl::Variant::Type::UInt: slot.bits = value.to_ulonglong(); break;
        default: slot.bits = std::bit_cast<std::uint64_t>(value.to_double()); break;
    }
    const properties_id_type id = addSlot(slot);
    addPair(key, id);
    lastPair_ = key;
    lastPairId_ = id;
    return id;
}

properties_id_type PropertiesRepository::properties_id(const PropertiesSet& set) { return setId(set, nullptr); }

properties_id_type PropertiesRepository::properties_id(PropertiesSet&& set) { return setId(set, &set); }

properties_id_type PropertiesRepository::setId(const PropertiesSet& set, PropertiesSet* movable) {
    if (set.empty()) return 0;
    if (set.size() == 1 && set.begin()->first.is_string()) {
        std::uint64_t magnitude = 0;
        bool negative = false;
        if (pairMagnitude(set.begin()->second, magnitude, negative)) return pairId(set.begin()->first, set.begin()->second);
    }
    // The hash is taken before the set can be moved from. On the rvalue path set and *movable are
    // one object, so set must not be read after the move below.
    const std::size_t hash = set.hash();
    {
        std::shared_lock lock(mutex_);
        if (const properties_id_type id = findSet(set, hash); id != 0) return id;
    }
    std::unique_lock lock(mutex_);
    // Another thread may have added the same set between the two locks.
    if (const properties_id_type id = findSet(set, hash); id != 0) return id;
    StoredSet& stored = movable != nullptr ? sets_.emplace_back(StoredSet{std::move(*movable), 0})
                                           : sets_.emplace_back(StoredSet{set, 0});
    Slot slot;
    slot.set = &stored.set;
    stored.id = addSlot(slot);
    addSet(&stored, hash);
    return stored.id;
}

properties_id_type PropertiesRepository::findSet(const PropertiesSet& set, std::size_t hash) const {
    if (setTable_.empty()) return 0;
    const std::size_t mask = setTable_.size() - 1;
    for (std::size_t i = setIndex(hash, mask);; i = (i + 1) & mask) {
        const SetEntry& e = setTable_[i];
        if (e.stored == nullptr) return 0;
        if (e.hash == hash && e.stored->set == set) return e.stored->id;
    }
}

void PropertiesRepository::addSet(const StoredSet* stored, std::size_t hash) {
    if ((setCount_ + 1) * 2 > setTable_.size()) {
        std::vector<SetEntry> old = std::exchange(setTable_, std::vector<SetEntry>(std::max<std::size_t>(64, setTable_.size() * 2)));
        const std::size_t mask = setTable_.size() - 1;
        for (const SetEntry& e : old) {
            if (e.stored == nullptr) continue;
            std::size_t i = setIndex(e.hash, mask);
            while (setTable_[i].stored != nullptr) i = (i + 1) & mask;
            setTable_[i] = e;
        }
    }
    const std::size_t mask = setTable_.size() - 1;
    std::size_t i = setIndex(hash, mask);
    while (setTable_[i].stored != nullptr) i = (i + 1) & mask;
    setTable_[i] = SetEntry{hash, stored};
    ++setCount_;
}

const PropertiesSet& PropertiesRepository::properties(properties_id_type id) const {
    static const PropertiesSet empty;
    {
        std::shared_lock lock(mutex_);
        if (id == 0 || id >= nextId_) return empty;
        const Block& block = blockOf(id);
        if (block.run == nullptr) {
            if (const PropertiesSet* set = slots_[block.slotBase + (id - block.firstId)].set) return *set;
        } else {
            const std::uint64_t k = id - block.run->firstId;
            if (k < block.run->spelled.size() && block.run->spelled[k] != nullptr) return *block.run->spelled[k];
        }
    }
    std::unique_lock lock(mutex_);
    // The block is looked up again because blocks_ may have grown, and moved its elements, while
    // no lock was held.
    const Block& block = blockOf(id);
    const PropertiesSet** target = nullptr;
    std::uint32_t name = 0;
    tl::Variant value;
    if (block.run == nullptr) {
        Slot& slot = slots_[block.slotBase + (id - block.firstId)];
        target = &slot.set;
        name = slot.name;
        switch (slot.type) {
            case tl::Variant::Type::Int: value = tl::Variant(static_cast<long long>(slot.bits)); break;
            case tl::Variant::Type::UInt: value = tl::Variant(static_cast<unsigned long long>(slot.bits)); break;
            default: value = tl::Variant(std::bit_cast<double>(slot.bits)); break;
        }
    } else {
        Run& run = *block.run;
        const std::uint64_t k = id - run.firstId;
        // The run may have grown since the vector was last sized. Resizing moves only pointers;
        // the sets stay where they are in sets_.
        if (run.spelled.size() <= k) run.spelled.resize(run.count);
        target = &run.spelled[k];
        name = run.name;
        const std::uint64_t magnitude = run.firstMagnitude + k;
        if (run.type == tl::Variant::Type::Int) {
            value = tl::Variant(static_cast<long long>(magnitude));
        } else {
            value = tl::Variant(static_cast<unsigned long long>(magnitude));
        }
    }
    // Another thread may have spelled out the pair between the two locks; its set is then used, so
    // an id keeps one address.
    if (*target == nullptr) {
        PropertiesSet set;
        set.insert(tl::Variant(names_[name]), value);
        *target = &sets_.emplace_back(StoredSet{std::move(set), 0}).set;
    }
    return **target;
}

// Ids run from 1 without gaps, so the count follows from nextId_. Counting sets_ would miss pairs
// not yet spelled out.
std::size_t PropertiesRepository::size() const {
    std::shared_lock lock(mutex_);
    return nextId_ - 1;
}

}  // namespace db
