#pragma once

// String configuration of the view: keys and values are texts. Setting a
// key to the value it already has does nothing; any key may be set and
// reads back, known or not. Keys not set on a plugin are looked up in its
// parent, so a dispatcher can hold defaults for every view under it.

#include <map>
#include <string>

namespace lay {

class Plugin {
public:
    explicit Plugin(Plugin* parent = nullptr) : parent_(parent) {}
    virtual ~Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    void config_set(const std::string& name, const std::string& value);
    // False (value unchanged) when neither this plugin nor a parent has it.
    bool config_get(const std::string& name, std::string& value) const;
    // The value, or an empty text when there is none.
    std::string config_get(const std::string& name) const;

    Plugin* plugin_parent() const { return parent_; }

protected:
    // Called after a value changed.
    virtual void config_changed(const std::string& /*name*/, const std::string& /*value*/) {}

private:
    Plugin* parent_;
    std::map<std::string, std::string> values_;
};

// The root of the plugin tree an embedding application creates for its
// views. Standalone dispatchers have no main window behind them.
class Dispatcher : public Plugin {
public:
    explicit Dispatcher(Plugin* parent = nullptr, bool standalone = false) : Plugin(parent), standalone_(standalone) {}
    bool is_standalone() const { return standalone_; }

private:
    bool standalone_;
};

}  // namespace lay
