/*
 * Keeps one process-wide table of armed operations under a mutex, with an atomic flag in front so
 * that hit() returns before locking while nothing is armed. Arming a name again replaces its entry
 * and restarts its count. An entry that has fired stays until clear() or a new arm(), so calls()
 * can still report it.
 */
#include "platform/klayout/view/FaultSwitch.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/klayout/Exception.h"

namespace lay {

namespace {

struct Armed {
    int nth = 0;
    int seen = 0;
    FaultSwitch::Action action = FaultSwitch::Action::Throw;
    std::function<void()> callback;
    bool fired = false;
};

std::atomic<bool> anyArmed{false};
std::mutex mutex;
std::map<std::string, Armed>& table() {
    static std::map<std::string, Armed> t;
    return t;
}

}  // namespace

void FaultSwitch::arm(const std::string& operation, int nth, Action action, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    Armed a;
    a.nth = nth;
    a.action = action;
    a.callback = std::move(callback);
    table()[operation] = std::move(a);
    anyArmed.store(true);
}

void FaultSwitch::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    table().clear();
    anyArmed.store(false);
}

int FaultSwitch::calls(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = table().find(operation);
    return it == table().end() ? 0 : it->second.seen;
}

bool FaultSwitch::hit(const char* operation) {
    if (!anyArmed.load(std::memory_order_relaxed)) return false;
    std::function<void()> callback;
    Action action;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = table().find(operation);
        if (it == table().end()) return false;
        Armed& a = it->second;
        // With nth 3, two calls only raise seen and the third fires. Testing fired first freezes
        // seen at nth from then on.
        if (a.fired || ++a.seen != a.nth) return false;
        a.fired = true;
        action = a.action;
        // Copied out so that it runs after the lock is released; a callback that calls arm() or
        // clear() would otherwise deadlock on this mutex.
        callback = a.callback;
    }
    switch (action) {
        case Action::Throw: throw tl::Exception(std::string("injected fault in ") + operation);
        case Action::Skip: return true;
        case Action::Callback:
            if (callback) callback();
            return false;
    }
    return false;
}

}  // namespace lay
