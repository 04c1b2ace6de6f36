/*
 * Stores text settings per plugin and answers reads by walking up the parent chain, so the nearest
 * plugin that holds the key wins.
 */
#include "platform/klayout/view/Plugin.h"

#include "platform/klayout/view/FaultSwitch.h"

namespace lay {

void Plugin::config_set(const std::string& name, const std::string& value) {
    if (FaultSwitch::hit("config_set")) return;
    auto it = values_.find(name);
    // Compares with this plugin's own value: a key that merely repeats the parent's value is still
    // stored and reported.
    if (it != values_.end() && it->second == value) return;
    values_[name] = value;
    config_changed(name, value);
}

bool Plugin::config_get(const std::string& name, std::string& value) const {
    for (const Plugin* p = this; p != nullptr; p = p->parent_) {
        auto it = p->values_.find(name);
        if (it != p->values_.end()) {
            value = it->second;
            return true;
        }
    }
    return false;
}

std::string Plugin::config_get(const std::string& name) const {
    std::string value;
    config_get(name, value);
    return value;
}

}  // namespace lay
