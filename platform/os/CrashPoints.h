#pragma once

// Named points between the system calls of a publication (before and after a
// rename, a link, a commit), where a test can stop the process as a crash or
// a kill would: the state on disk at each point is one the next start must
// recover from. Without a handler a point costs one atomic load.

#include <functional>

namespace tv::os {

// Calls the handler, if one is set, with the point's name.
void crashPoint(const char* name);

// Test hook: the handler hears every point of every thread until it is
// replaced; an empty function removes it. Set it before the work starts.
void setCrashPointHandlerForTesting(std::function<void(const char* name)> handler);

}  // namespace tv::os
