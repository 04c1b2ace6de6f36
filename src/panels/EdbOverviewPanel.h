#pragma once

// The summary of the EDB file an EDB tab shows, with the switch for the
// main-field and sub-field outlines. Read-only: the main window feeds it with
// setOverview when an EDB tab becomes active and connects the check box to
// that tab's outline switch.

#include <QScrollArea>

class QCheckBox;
class QLabel;
class QLineEdit;
struct EdbViewerDocument;

class EdbOverviewPanel : public QScrollArea {
    Q_OBJECT

public:
    explicit EdbOverviewPanel(QWidget* parent = nullptr);

    // Fills every field from document; the check box takes outlinesVisible
    // without emitting toggled.
    void setOverview(const EdbViewerDocument& document, bool outlinesVisible);
    QCheckBox* fieldOutlinesCheckBox() const { return fieldOutlines_; }

private:
    QLabel* title_ = nullptr;
    QLineEdit* filePath_ = nullptr;
    QLabel* subfieldCount_ = nullptr;
    QLabel* graphicCount_ = nullptr;
    QLabel* layer_ = nullptr;
    QLabel* originCaption_ = nullptr;
    QLabel* origin_ = nullptr;
    QLabel* gridCaption_ = nullptr;
    QLabel* grid_ = nullptr;
    QCheckBox* fieldOutlines_ = nullptr;
};
