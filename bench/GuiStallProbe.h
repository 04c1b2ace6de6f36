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

#include <algorithm>
#include <functional>

class GuiStallProbe {
public:
    GuiStallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }

    void start() {
        longestNs_ = 0;
        clock_.start();
        lastNs_ = 0;
        timer_.start();
    }

    // Ends the measurement; the time since the last tick counts as a gap.
    void stop() {
        tick();
        timer_.stop();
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
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        longestNs_ = std::max(longestNs_, now - lastNs_);
        lastNs_ = now;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 lastNs_ = 0;
    qint64 longestNs_ = 0;
};
