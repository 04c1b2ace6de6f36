#pragma once

// The small modal dialog "切割高级参数" opened from the cutting dialog. Only
// the reverse-tone option is editable; the other options and the beam and EDF
// values are shown disabled, yet OK writes every one of them back. The block
// keeps areas in µm² and sizes in µm; the dialog shows nm² and nm.

#include <QDialog>

#include "cutgeometry/CutParameters.h"

class QCheckBox;
class QDoubleSpinBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

class ConvertAdvanceParam : public QDialog {
    Q_OBJECT

public:
    // block is edited in place on OK; its owner outlives the dialog.
    explicit ConvertAdvanceParam(CutParameters& block, QWidget* parent = nullptr);

private slots:
    void on_ok_clicked();
    void on_cancel_clicked();

private:
    void buildForm();

    CutParameters* block;

public:
    // The form, by object name.
    QVBoxLayout* mainLayout = nullptr;
    QGroupBox* optionsGroup = nullptr;
    QHBoxLayout* optionsLayout = nullptr;
    QCheckBox* m_bReverseTone = nullptr;
    QCheckBox* m_bShotModulation = nullptr;
    QCheckBox* m_bDataCompression = nullptr;
    QGroupBox* parametersGroup = nullptr;
    QGridLayout* parametersLayout = nullptr;
    QDoubleSpinBox* m_dbMaxBeamArea = nullptr;
    QDoubleSpinBox* m_dbMaxBeamSize = nullptr;
    QDoubleSpinBox* m_dbTrapezoidBeamSize = nullptr;
    QDoubleSpinBox* m_fStepPerNano = nullptr;
    QDoubleSpinBox* m_fRatio = nullptr;
    QHBoxLayout* buttonsLayout = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
};
