#pragma once

// A cancel request shared between the GUI thread that raises it and the
// workers that poll it, without a lock. Every operation is sequentially
// consistent.

#include <atomic>

class CancelFlag {
public:
    bool isRaised() const { return raised_.load(); }
    // The previous value: of several racing callers exactly one sees false.
    bool raise() { return raised_.exchange(true); }
    // The previous value.
    bool clear() { return raised_.exchange(false); }

private:
    std::atomic<bool> raised_{false};
};

static_assert(sizeof(CancelFlag) == 1, "a cancel flag is one byte, embedded by value");
