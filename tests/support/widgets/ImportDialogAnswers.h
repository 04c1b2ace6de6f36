#pragma once

// Answers the two questions of an import started from the panel while a
// widget test waits: the file dialog of the import command and the top-cell
// choice. Header only; a test using TopCellAnswer links the import library.

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>

#include "import/TopCellSelectionDialog.h"
#include "widgets/FileDialogChoice.h"

namespace tvtest {

// Answers every file dialog that shows while it lives: selects `path` and
// accepts, or rejects with an empty path.
class FileDialogAnswer : public QObject {
public:
    explicit FileDialogAnswer(QString path) : path_(std::move(path)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    int shown = 0;
    QStringList filters;
    QString caption;

private:
    void poll() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            if (dialog == nullptr || !dialog->isVisible() || handled_.contains(dialog)) continue;
            handled_ << QPointer<QFileDialog>(dialog);
            ++shown;
            filters = dialog->nameFilters();
            caption = dialog->windowTitle();
            if (path_.isEmpty()) {
                dialog->reject();
            } else {
                chooseFile(dialog, path_);
                static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own is protected
                // A name the dialog refuses leaves it open, and its exec would
                // never return: the test is to fail on what it expected, not hang.
                if (dialog->isVisible()) dialog->reject();
            }
        }
    }

    QString path_;
    QTimer timer_;
    QList<QPointer<QFileDialog>> handled_;
};

// Answers the top-cell question: the row of `cell` and OK, or Cancel.
class TopCellAnswer : public QObject {
public:
    TopCellAnswer(QString cell, bool accept) : cell_(std::move(cell)), accept_(accept) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    void set(const QString& cell, bool accept) {
        cell_ = cell;
        accept_ = accept;
    }
    int asked = 0;
    QStringList offered;
    // When no row is named `cell`, the first row is chosen.
    bool firstRowWhenAbsent = false;

private:
    void poll() {
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* dialog = qobject_cast<TopCellSelectionDialog*>(widget);
            if (dialog == nullptr || !dialog->isVisible() || handled_.contains(dialog)) continue;
            handled_ << QPointer<TopCellSelectionDialog>(dialog);
            ++asked;
            auto* table = dialog->findChild<QTableWidget*>();
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            offered.clear();
            for (int row = 0; row < table->rowCount(); ++row) {
                offered << table->item(row, 0)->text();
                if (table->item(row, 0)->text() == cell_) table->selectRow(row);
            }
            if (firstRowWhenAbsent && !offered.contains(cell_)) table->selectRow(0);
            buttons->button(accept_ ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        }
    }

    QString cell_;
    bool accept_ = true;
    QTimer timer_;
    QList<QPointer<TopCellSelectionDialog>> handled_;
};

}  // namespace tvtest
