#pragma once

// Asks which top cell of a file with several top cells to show. Run modally
// by its owner, which hands the answer and the accept state on.

#include <QDialog>
#include <QList>
#include <QString>

#include <cstdint>

class QTableWidget;

// The GUI side's own copy of one top-cell summary row.
struct TopCellSelectionRow {
    QString name;
    std::int32_t shapeCount = 0;
    std::int32_t layerCount = 0;
    std::int32_t childCellCount = 0;
};

class TopCellSelectionDialog : public QDialog {
    Q_OBJECT

public:
    // The source file's name is taken but not shown.
    TopCellSelectionDialog(const QString& sourceFileName, const QList<TopCellSelectionRow>& rows,
                           QWidget* parent = nullptr);

    // Empty when the dialog was rejected or accepted with nothing selected.
    QString selectedCellName() const { return selectedCellName_; }

private:
    void acceptSelection();

    QString selectedCellName_;
    QTableWidget* table_ = nullptr;
};
