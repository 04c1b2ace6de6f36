/*
 * Keeps one context per thread and carries a job's cancel flag to SQLite: the progress handler
 * asks isCancelled on the thread that runs the statement.
 */
#include "db/CuttingThreadContext.h"

#include <utility>

CuttingThreadContext& CuttingThreadContext::current() {
    thread_local CuttingThreadContext context;
    return context;
}

SharedCancelFlag setThreadCancelFlag(SharedCancelFlag flag) {
    CuttingThreadContext& context = CuttingThreadContext::current();
    SharedCancelFlag previous = std::move(context.cancelFlag);
    context.cancelFlag = std::move(flag);
    return previous;
}

void restoreThreadCancelFlag(SharedCancelFlag saved) {
    CuttingThreadContext::current().cancelFlag = std::move(saved);
}

bool isCancelled() {
    const SharedCancelFlag& flag = CuttingThreadContext::current().cancelFlag;
    // Without a flag the test stops before the load, so an empty pointer is not followed.
    return flag && flag->load(std::memory_order_acquire);
}

int sqliteCancelProgressHandler(void*) { return isCancelled() ? 1 : 0; }
