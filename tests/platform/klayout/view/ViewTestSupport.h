#pragma once

// A QApplication for the whole test binary (offscreen platform from the
// test environment), a shown view of a fixed canvas size, and waiting for
// the drawing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>

#include <memory>

#include "platform/klayout/Manager.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewWidget.h"

namespace viewtest {

inline QApplication* app() {
    // Real widgets without a display, whatever the runner's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_platform_klayout_view";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

// Runs the event loop until the canvas reports a finished drawing; false
// after the timeout.
inline bool waitDrawn(lay::LayoutCanvas* canvas, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (canvas->drawing_finished()) return true;
    }
    return false;
}

// Events for a while, without waiting for anything in particular.
inline void spin(int ms = 20) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A top-level host holding a view widget whose canvas is exactly w × h.
struct ShownView {
    db::Manager manager;
    lay::Dispatcher dispatcher{nullptr, true};
    std::unique_ptr<QWidget> host;
    lay::LayoutViewWidget* widget = nullptr;

    ShownView(int w = 256, int h = 256) {
        app();
        host = std::make_unique<QWidget>();
        widget = new lay::LayoutViewWidget(&manager, false, &dispatcher, host.get(), 0xF20);
        widget->setGeometry(0, 0, w, h);
        host->resize(w, h);
        host->show();
        spin(5);
        // The layout may not have run yet; the canvas must have its size.
        canvasWidget()->resize(w, h);
        spin(5);
    }
    lay::LayoutViewBase* view() const { return widget->view(); }
    lay::LayoutCanvas* canvas() const { return view()->canvas(); }
    QWidget* canvasWidget() const { return canvas()->widget(); }
    QImage drawn() {
        EXPECT_TRUE(waitDrawn(canvas()));
        return canvas()->image();
    }
};

}  // namespace viewtest
