#pragma once

// A test hook: makes the nth call of a named view operation fail. Off by
// default; while nothing is armed a check costs one atomic load.
//
// Operations check in by name ("zoom_box", "set_layout", ...) at their
// start, before they change anything. When the armed call comes:
//  - Throw: the operation throws tl::Exception("injected fault in <name>");
//  - Skip: the operation returns at once without effect (operations that
//    return a cellview index return one past the last cellview);
//  - Callback: the callback runs, then the operation goes on normally.
// A switch fires once; counting starts when it is armed.

#include <functional>
#include <string>

namespace lay {

class FaultSwitch {
public:
    enum class Action { Throw, Skip, Callback };

    // nth counts from 1.
    static void arm(const std::string& operation, int nth, Action action, std::function<void()> callback = {});
    static void clear();
    // Calls of the operation seen since it was armed.
    static int calls(const std::string& operation);

    // True when the operation must return without effect; throws for
    // Throw; runs the callback for Callback.
    static bool hit(const char* operation);
};

}  // namespace lay
