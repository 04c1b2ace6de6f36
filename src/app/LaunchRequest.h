#pragma once

// The automatic open a command line may ask for: "--open-gds-preview <path>"
// opens an un-ingested GDS preview; otherwise "--open-shape <database>
// <shape>" opens a stored layout. Options are matched exactly (letter case
// counts); an option without enough values after it is ignored.

#include <QString>
#include <QStringList>

class MainWinView;

struct LaunchRequest {
    bool present = false;
    int mode = 0;  // 1 stored layout, 2 GDS preview, 0 nothing requested
    QString database;
    QString shapeName;
    QString gdsPath;
};

// arguments as QCoreApplication::arguments gives them (program path first).
LaunchRequest parseLaunchRequest(const QStringList& arguments);

// Performs the request on the window; a failure shows the warning
// "自动打开失败" with the reason, once, and leaves the window as it is.
void runLaunchRequest(MainWinView* window, LaunchRequest request);
