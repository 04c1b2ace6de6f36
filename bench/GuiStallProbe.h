#pragma once

// How long the GUI thread went without turning its event loop: a 10 ms timer
// on the GUI thread notes the time of each tick, and the longest gap between
// two ticks (or between the last tick and the end of the measurement) is the
// longest stall a user would have seen. A blocking call made directly by the
// measuring code counts whole, as it should.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

class GuiStallProbe {
public:
    GuiStallProbe() : trace_(qEnvironmentVariableIsSet("TARVELO_GUI_STALL_TRACE")) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }

    void start() {
        longestNs_ = 0;
        clock_.start();
        lastNs_ = 0;
        lastUsage_ = threadUsage();
        startCpuMs_ = lastUsage_.cpuMs;
        if (trace_) std::fprintf(stderr, "GUI_PROBE start %.6f\n", monotonicSeconds());
        timer_.start();
    }

    // Ends the measurement; the time since the last tick counts as a gap.
    void stop() {
        tick();
        timer_.stop();
        if (trace_) {
            std::fprintf(stderr, "GUI_PROBE stop %.6f gui cpu %.1f ms\n", monotonicSeconds(),
                         threadUsage().cpuMs - startCpuMs_);
        }
    }

    double longestGapMs() const { return static_cast<double>(longestNs_) / 1e6; }
    double elapsedMs() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e6; }

    // Turns the event loop, sleeping between events, until done holds or
    // limitMs passed; false on the limit.
    static bool turnUntil(const std::function<bool()>& done, qint64 limitMs = 1200000) {
        QTimer wake;  // done() may turn true without an event of its own
        wake.start(5);
        QElapsedTimer total;
        total.start();
        while (!done()) {
            if (total.elapsed() > limitMs) return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
        }
        return true;
    }

private:
    struct Usage {
        double cpuMs = 0;
        long sleeps = 0;
        long preemptions = 0;
    };
    static Usage threadUsage() {
        Usage usage;
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        usage.cpuMs = static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6;
#ifdef RUSAGE_THREAD
        rusage counts{};
        if (getrusage(RUSAGE_THREAD, &counts) == 0) {
            usage.sleeps = counts.ru_nvcsw;
            usage.preemptions = counts.ru_nivcsw;
        }
#endif
        return usage;
    }

    static double monotonicSeconds() {
        timespec mono{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        return static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) / 1e9;
    }

    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        longestNs_ = std::max(longestNs_, now - lastNs_);
        // With TARVELO_GUI_STALL_TRACE set, every gap over 50 ms is printed
        // on the monotonic clock, to be matched with a profile taken on it
        // (perf record -k mono), with the GUI thread's own CPU time in the
        // gap and how often it slept or was preempted: a long gap with little
        // CPU is the thread waiting (for a lock, or for a core), not working.
        if (trace_) {
            const Usage usage = threadUsage();
            if (now - lastNs_ > 50'000'000) {
                const double end = monotonicSeconds();
                std::fprintf(stderr, "GUI_STALL %.6f %.6f %.1f ms cpu %.1f ms sleeps %ld preempted %ld\n",
                             end - static_cast<double>(now - lastNs_) / 1e9, end,
                             static_cast<double>(now - lastNs_) / 1e6, usage.cpuMs - lastUsage_.cpuMs,
                             usage.sleeps - lastUsage_.sleeps, usage.preemptions - lastUsage_.preemptions);
            }
            lastUsage_ = usage;
        }
        lastNs_ = now;
    }

    bool trace_ = false;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 lastNs_ = 0;
    qint64 longestNs_ = 0;
    Usage lastUsage_;
    double startCpuMs_ = 0;
};
