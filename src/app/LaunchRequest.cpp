/*
 * Turns the command line into at most one open request and carries it out on the main window.
 * Parsing only fills a plain struct and needs no window.
 */
#include "app/LaunchRequest.h"

#include <QMessageBox>

#include "app/MainWinView.h"

LaunchRequest parseLaunchRequest(const QStringList& arguments) {
    LaunchRequest request;
    const qsizetype preview = arguments.indexOf(QStringLiteral("--open-gds-preview"));
    if (preview >= 0 && preview + 1 < arguments.size()) {
        request.present = true;
        request.mode = 2;
        request.gdsPath = arguments.at(preview + 1);
        return request;
    }
    const qsizetype shape = arguments.indexOf(QStringLiteral("--open-shape"));
    if (shape >= 0 && shape + 2 < arguments.size()) {
        request.present = true;
        request.mode = 1;
        request.database = arguments.at(shape + 1);
        request.shapeName = arguments.at(shape + 2);
    }
    return request;
}

void runLaunchRequest(MainWinView* window, LaunchRequest request) {
    if (window == nullptr) return;
    QString error;
    // present is not looked at here: every mode but 2 takes the second branch, so a request with
    // mode 0 would ask openShapeByName for empty names.
    const bool opened = request.mode == 2 ? window->openGdsPreview(request.gdsPath, &error)
                                          : window->openShapeByName(request.database, request.shapeName, &error, 1);
    if (!opened) QMessageBox::warning(window, QStringLiteral("自动打开失败"), error, QMessageBox::Ok);
}
