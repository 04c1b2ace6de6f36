#pragma once

// What the coordinator tests share: the application object, an event loop that
// runs until a condition holds, a gate a worker waits at, and the records of
// every callback the coordinator makes.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "CanvasHostTestSupport.h"
#include "tabs/ShapeDialogOpenCoordinator.h"

namespace opentest {

// The one application object of the test executable: the tab tests beside
// these need a QApplication, and a process can hold only one.
inline QCoreApplication* app() { return hosttest::app(); }

inline bool onGuiThread() { return QThread::currentThread() == app()->thread(); }

// Runs the event loop until the condition holds; false after the limit, which
// only keeps a broken build from hanging.
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline void spinFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Gate {
    std::atomic<bool> open{false};
    void wait() const {
        while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Every onResult and onProgress call, with the thread it came on.
struct Calls {
    std::vector<std::pair<std::uint64_t, KLayoutDisplaySourceResult>> results;
    std::vector<std::pair<std::uint64_t, PersistentOpenProgressSnapshot>> progress;
    bool offGuiThread = false;

    ShapeDialogOpenCoordinator::ResultFunction onResult() {
        return [this](std::uint64_t generation, KLayoutDisplaySourceResult result) {
            offGuiThread = offGuiThread || !onGuiThread();
            results.emplace_back(generation, std::move(result));
        };
    }
    ShapeDialogOpenCoordinator::ProgressSnapshotFunction onProgress() {
        return [this](std::uint64_t generation, PersistentOpenProgressSnapshot snapshot) {
            offGuiThread = offGuiThread || !onGuiThread();
            progress.emplace_back(generation, std::move(snapshot));
        };
    }
};

// A shared pointer whose deleter records whether it ran off the GUI thread.
struct ReleaseProbe {
    std::atomic<int> released{0};
    std::atomic<int> releasedOnGui{0};

    template <typename T>
    std::shared_ptr<T> wrap(T* object) {
        return std::shared_ptr<T>(object, [this](T* doomed) {
            if (onGuiThread()) ++releasedOnGui;
            delete doomed;
            ++released;
        });
    }
};

}  // namespace opentest
