#pragma once

// Puts a path into Qt's own file dialog the way a user's choice would land,
// whether or not the dialog's window has been activated yet. Header only.

#include <QFileDialog>
#include <QString>
#include <QWidget>

namespace tvtest {

// selectFile leaves the name field alone while the field has the focus (the
// user could be typing in it), and the field takes the focus as soon as the
// dialog's window is activated. A test answering after that moment would
// accept an empty name: the dialog stays open and its exec never returns.
inline void chooseFile(QFileDialog* dialog, const QString& path) {
    if (QWidget* focused = dialog->focusWidget()) focused->clearFocus();
    dialog->selectFile(path);
}

}  // namespace tvtest
