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

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/klayout/Variant.h"

namespace db {

using properties_id_type = std::uint64_t;

class PropertiesSet {
public:
    using value_type = std::pair<tl::Variant, tl::Variant>;
    using const_iterator = std::multiset<value_type>::const_iterator;

    // Adds one value under the name; a name may hold several values.
    void insert(const tl::Variant& name, const tl::Variant& value) { entries_.emplace(name, value); }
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
    // The set of an id; the empty set for 0 and for ids never handed out.
    const PropertiesSet& properties(properties_id_type id) const;
    // Number of non-empty sets held.
    std::size_t size() const;

    PropertiesRepository(const PropertiesRepository&) = delete;
    PropertiesRepository& operator=(const PropertiesRepository&) = delete;

private:
    PropertiesRepository() = default;

    struct Hash {
        std::size_t operator()(const PropertiesSet* s) const { return s->hash(); }
    };
    struct Equal {
        bool operator()(const PropertiesSet* a, const PropertiesSet* b) const { return *a == *b; }
    };

    mutable std::shared_mutex mutex_;
    std::deque<PropertiesSet> sets_;  // id n lives at sets_[n - 1]; deque keeps addresses stable
    std::unordered_map<const PropertiesSet*, properties_id_type, Hash, Equal> ids_;
};

inline properties_id_type properties_id(const PropertiesSet& set) {
    return PropertiesRepository::instance().properties_id(set);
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
