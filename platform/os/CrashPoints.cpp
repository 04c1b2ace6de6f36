#include "platform/os/CrashPoints.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace tv::os {

namespace {

using Handler = std::function<void(const char*)>;

struct Slot {
    std::atomic<bool> set{false};
    std::mutex mutex;
    // Replaced as a whole, never changed in place: a thread that took the
    // old handler may still be calling it.
    std::shared_ptr<const Handler> handler;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

}  // namespace

void crashPoint(const char* name) {
    Slot& s = slot();
    if (!s.set.load(std::memory_order_acquire)) return;
    std::shared_ptr<const Handler> handler;
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        handler = s.handler;
    }
    if (handler) (*handler)(name);
}

void setCrashPointHandlerForTesting(std::function<void(const char* name)> handler) {
    Slot& s = slot();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.handler = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    s.set.store(static_cast<bool>(s.handler), std::memory_order_release);
}

}  // namespace tv::os
