#pragma once

// The undo manager a view-installed layout is built with. Nothing here
// records undo steps: the workbench keeps its own edit history, so the
// manager only carries the flag it was created with and marks a layout as
// attached (a layout without one is "detached" and may be built on a worker).

namespace db {

class Manager {
public:
    explicit Manager(bool undoEnabled = true) : enabled_(undoEnabled) {}
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    bool is_enabled() const { return enabled_; }
    void set_enabled(bool enabled) { enabled_ = enabled; }

private:
    bool enabled_;
};

}  // namespace db
