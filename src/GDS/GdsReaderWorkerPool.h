#pragma once

// The reader's worker threads. Tasks run in the order they were submitted
// (first in, first out) as threads become free; stopping the pool lets the
// workers drain the queue before they end, so every submitted task runs.
// Tasks must not destroy the pool they run on.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class GdsReaderWorkerPool {
public:
    // One thread per hardware thread the platform reports, one when it reports
    // 0. Throws std::system_error when a thread cannot be started; the threads
    // already running are stopped and joined first.
    explicit GdsReaderWorkerPool(unsigned reportedThreads = std::thread::hardware_concurrency());
    // stop().
    ~GdsReaderWorkerPool();
    GdsReaderWorkerPool(const GdsReaderWorkerPool&) = delete;
    GdsReaderWorkerPool& operator=(const GdsReaderWorkerPool&) = delete;

    // Queues the task and wakes one worker. The future is ready when the task
    // ran; an exception the task throws comes out of the future's get().
    std::future<void> submit(std::function<void()> task);
    // The same for a task with a result (move-only tasks too): the future
    // carries what the task returns.
    template <typename Task>
        requires(!std::is_convertible_v<Task, std::function<void()>> || !std::is_void_v<std::invoke_result_t<Task&>>)
    std::future<std::invoke_result_t<Task&>> submit(Task task)
    {
        using Result = std::invoke_result_t<Task&>;
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::move(task));
        std::future<Result> result = packaged->get_future();
        submit(std::function<void()>([packaged] { (*packaged)(); }));
        return result;
    }

    // Every queued task still runs, then the threads are joined; later calls
    // do nothing. A task submitted after it never runs: its future reports a
    // broken promise once the pool is destroyed.
    void stop();

    std::size_t threadCount() const { return threads_.size(); }

    // stop(), then a fresh set of threads (at least one). Only while nothing
    // is queued or running: tests give a reader one thread this way.
    void restart(unsigned threads);

private:
    void start(unsigned reportedThreads);
    void run();

    std::vector<std::thread> threads_;
    std::deque<std::packaged_task<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};
