#pragma once

// The program entry: start-up up to the event loop and the teardown after it.
//
// 1. The application ("Tarvelo" 1.1.2), with Qt's own texts in Chinese.
// 2. The single-instance rule: an installed copy whose lock another process
//    holds says so and ends with exit code 1; nothing else is built.
// 3. An installed copy works in its install root.
// 4. The comparison opener of the tabs; the main window, the updater with its
//    Help menu, the launch request, the window shown, then two zero-delay
//    timers: the updater's start step and the automatic open.
// 5. The event loop; then the updater, the window and the application go, in
//    that order.

#include <QString>

class QTranslator;

// The install root when this executable is an installed copy, else "".
QString installRootIfInstalled();

// True for a portable copy; for an installed copy, whether this process
// holds the single-instance lock (taken on the first call, kept until the
// process ends).
bool holdInstallMutex();

// Qt's own catalogue of its standard texts in the workbench's language
// (Debian's qt6-translations-l10n installs it beside Qt).
QString qtStandardTextsPath();

// Qt writes its standard buttons (OK, Cancel, Save, Yes, No), its file
// dialogs and its edit menus in English and translates them through that
// catalogue: installed on the application, they follow the window's Chinese.
// Where a box names its buttons itself, its names stay. Null, with a line in
// the log, when the catalogue cannot be read: those texts then stay English.
QTranslator* installQtStandardTexts();

// The whole of main; the executable's main only hands over to it.
int tarveloMain(int argc, char** argv);
