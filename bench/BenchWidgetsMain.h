#pragma once

// The main of a benchmark that builds widgets: Qt needs an application object
// before the first widget, and benchmarks run offscreen unless the caller
// chose a platform.

#include <QApplication>
#include <QtGlobal>

#include <benchmark/benchmark.h>

inline int runWidgetBenchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
