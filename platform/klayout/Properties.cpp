#include "platform/klayout/Properties.h"

#include <mutex>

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

properties_id_type PropertiesRepository::properties_id(const PropertiesSet& set) {
    if (set.empty()) return 0;
    {
        std::shared_lock lock(mutex_);
        auto it = ids_.find(&set);
        if (it != ids_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    // Another thread may have added the same set between the two locks.
    auto it = ids_.find(&set);
    if (it != ids_.end()) return it->second;
    sets_.push_back(set);
    const properties_id_type id = sets_.size();
    ids_.emplace(&sets_.back(), id);
    return id;
}

const PropertiesSet& PropertiesRepository::properties(properties_id_type id) const {
    static const PropertiesSet empty;
    std::shared_lock lock(mutex_);
    if (id == 0 || id > sets_.size()) return empty;
    return sets_[id - 1];
}

std::size_t PropertiesRepository::size() const {
    std::shared_lock lock(mutex_);
    return sets_.size();
}

}  // namespace db
