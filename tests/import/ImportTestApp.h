#pragma once

// One QApplication for every test of the binary that needs widgets or an
// event loop; made on first use and kept for the life of the process.

#include <QApplication>

inline QApplication& importTestApp()
{
    static int argc = 1;
    static char name[] = "test_import";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A base of test fixtures whose members are widgets: bases are built first.
struct WithImportTestApp {
    WithImportTestApp() { importTestApp(); }
};
