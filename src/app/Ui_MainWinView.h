#pragma once

// The main window's form, as the designer's form compiler writes it: no
// widgets of its own (the window builds them in code), only the name, the
// size, the title and the connection of slots by name.

#include <QMainWindow>
#include <QMetaObject>
#include <QString>

class Ui_MainWinView {
public:
    void setupUi(QMainWindow* window) {
        if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("MainWinView"));
        window->resize(1354, 1099);
        retranslateUi(window);
        QMetaObject::connectSlotsByName(window);
    }

    void retranslateUi(QMainWindow* window) { window->setWindowTitle(QStringLiteral("Tarvelo")); }
};
