/*
 * Runs submitted tasks on a set of threads sharing one queue; mutex_ guards the queue and stop_,
 * and tasks run outside the lock, so they can submit more.
 */
#include "GDS/GdsReaderWorkerPool.h"

#include <algorithm>
#include <utility>

GdsReaderWorkerPool::GdsReaderWorkerPool(unsigned reportedThreads) { start(reportedThreads); }

void GdsReaderWorkerPool::restart(unsigned threads) {
    stop();
    // The threads are joined by now, as destroying a joinable one terminates the program. stop_
    // must be false before start, or new workers would leave at once.
    threads_.clear();
    stop_ = false;
    start(threads);
}

void GdsReaderWorkerPool::start(unsigned reportedThreads) {
    const unsigned count = std::max(1u, reportedThreads);
    threads_.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        // When the constructor throws, the destructor does not run, so the threads already started
        // must be joined here.
        stop();
        throw;
    }
}

GdsReaderWorkerPool::~GdsReaderWorkerPool() { stop(); }

std::future<void> GdsReaderWorkerPool::submit(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(packaged));
    }
    wake_.notify_one();
    return done;
}

void GdsReaderWorkerPool::run() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stop_ is set
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void GdsReaderWorkerPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}
