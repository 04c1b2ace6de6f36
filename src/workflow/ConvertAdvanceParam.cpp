/*
 * Shows part of a cut's parameter block in a small form and writes it back when OK is pressed. The
 * constructor builds the widgets and fills them from the block, converting units; on_ok_clicked()
 * does the reverse conversion. Between the two, edits live only in the widgets, so cancelling or
 * closing the window leaves the block as it was. The block belongs to the caller, which sees the
 * new values in it directly.
 */
#include "workflow/ConvertAdvanceParam.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

// The form comes first, because the widgets filled here are null until buildForm() has made them.
ConvertAdvanceParam::ConvertAdvanceParam(CutParameters& block_, QWidget* parent) : QDialog(parent), block(&block_) {
    buildForm();
    m_bReverseTone->setChecked(block->m_bReverseTone);
    m_bShotModulation->setChecked(block->m_bShotModulation);
    m_bDataCompression->setChecked(block->m_bDataCompression);
    // One µm² is 1000000 nm², so 0.5 is shown as 500000; the two sizes below are lengths and take
    // a factor of 1000. on_ok_clicked() must divide by the same factors.
    m_dbMaxBeamArea->setValue(block->m_dbMaxBeamArea * 1000000.0);
    m_dbMaxBeamSize->setValue(block->m_dbMaxBeamSize * 1000.0);
    m_dbTrapezoidBeamSize->setValue(block->m_dbTrapezoidBeamSize * 1000.0);
    m_fStepPerNano->setValue(static_cast<double>(block->m_fStepPerNano));
    m_fRatio->setValue(static_cast<double>(block->m_fRatio));
}

// Builds the widgets and gives them their object names. The names are more than labels: the button
// slots are found through them at the end.
void ConvertAdvanceParam::buildForm() {
    setObjectName(QStringLiteral("ConvertAdvanceParam"));
    setWindowTitle(QStringLiteral("切割高级参数"));
    resize(520, 390);

    mainLayout = new QVBoxLayout(this);
    mainLayout->setObjectName(QStringLiteral("mainLayout"));
    mainLayout->setSpacing(12);
    mainLayout->setContentsMargins(20, 16, 20, 16);

    optionsGroup = new QGroupBox(QStringLiteral("切割选项"), this);
    optionsGroup->setObjectName(QStringLiteral("optionsGroup"));
    optionsLayout = new QHBoxLayout(optionsGroup);
    optionsLayout->setObjectName(QStringLiteral("optionsLayout"));
    // Makes a check box and appends it to the options row, so the order of the calls is the order
    // on screen.
    const auto option = [this](const char* name, const char* text, bool enabled) {
        auto* box = new QCheckBox(QString::fromUtf8(text), optionsGroup);
        box->setObjectName(QString::fromLatin1(name));
        box->setEnabled(enabled);
        optionsLayout->addWidget(box);
        return box;
    };
    m_bReverseTone = option("m_bReverseTone", "黑白翻转", true);
    m_bShotModulation = option("m_bShotModulation", "曝光调制", false);
    m_bDataCompression = option("m_bDataCompression", "数据压缩", false);
    mainLayout->addWidget(optionsGroup);

    parametersGroup = new QGroupBox(QStringLiteral("束斑与 EDF 参数（当前不可编辑）"), this);
    parametersGroup->setObjectName(QStringLiteral("parametersGroup"));
    parametersLayout = new QGridLayout(parametersGroup);
    parametersLayout->setObjectName(QStringLiteral("parametersLayout"));
    parametersLayout->setHorizontalSpacing(12);
    parametersLayout->setVerticalSpacing(8);
    const auto label = [this](const char* name, const char* text, int row, int column) {
        auto* widget = new QLabel(QString::fromUtf8(text), parametersGroup);
        widget->setObjectName(QString::fromLatin1(name));
        widget->setEnabled(false);
        parametersLayout->addWidget(widget, row, column);
        return widget;
    };
    // decimals < 0 keeps the spin box's standard settings.
    const auto value = [this](const char* name, int decimals, double maximum, int row) {
        auto* box = new QDoubleSpinBox(parametersGroup);
        box->setObjectName(QString::fromLatin1(name));
        if (decimals >= 0) {
            box->setDecimals(decimals);
            box->setMaximum(maximum);
        }
        box->setEnabled(false);
        parametersLayout->addWidget(box, row, 1);
        return box;
    };
    // Each of these statements makes the caption, creates the spin box, stores it in its member
    // and ties the two together. The number passed last to both helpers is the grid row and must
    // agree.
    label("label", "最大束斑面积", 0, 0)->setBuddy(m_dbMaxBeamArea = value("m_dbMaxBeamArea", 3, 9.999e7, 0));
    label("label_3", "nm²", 0, 2);
    label("label_2", "最大束斑尺寸", 1, 0)->setBuddy(m_dbMaxBeamSize = value("m_dbMaxBeamSize", 3, 99990, 1));
    label("label_4", "nm", 1, 2);
    label("label_7", "梯形光阑缝宽", 2, 0)
        ->setBuddy(m_dbTrapezoidBeamSize = value("m_dbTrapezoidBeamSize", 3, 99990, 2));
    label("label_8", "nm", 2, 2);
    // With -1 the maximum is ignored and Qt's defaults hold: two decimals and a range of 0 to
    // 99.99.
    label("label_9", "EDF图形数据单位", 3, 0)->setBuddy(m_fStepPerNano = value("m_fStepPerNano", -1, 0, 3));
    label("label_10", "步/nm", 3, 2);
    label("label_11", "EDF坐标单位转换比率", 4, 0)->setBuddy(m_fRatio = value("m_fRatio", -1, 0, 4));
    mainLayout->addWidget(parametersGroup);

    buttonsLayout = new QHBoxLayout();
    buttonsLayout->setObjectName(QStringLiteral("buttonsLayout"));
    buttonsLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ok = new QPushButton(QStringLiteral("确认修改"), this);
    ok->setObjectName(QStringLiteral("ok"));
    cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    buttonsLayout->addWidget(ok);
    buttonsLayout->addWidget(cancel);
    mainLayout->addLayout(buttonsLayout);

    // Ties on_ok_clicked() and on_cancel_clicked() to the children named "ok" and "cancel". It
    // must run after both exist and carry their names, or the buttons do nothing.
    QMetaObject::connectSlotsByName(this);
}

// close() ends a QDialog as a rejection, so the result of exec() does not tell OK from cancel; the
// outcome is found in the block.
void ConvertAdvanceParam::on_ok_clicked() {
    block->m_bReverseTone = m_bReverseTone->isChecked();
    block->m_bShotModulation = m_bShotModulation->isChecked();
    block->m_bDataCompression = m_bDataCompression->isChecked();
    block->m_dbMaxBeamArea = m_dbMaxBeamArea->value() / 1000000.0;
    block->m_dbMaxBeamSize = m_dbMaxBeamSize->value() / 1000.0;
    block->m_dbTrapezoidBeamSize = m_dbTrapezoidBeamSize->value() / 1000.0;
    block->m_fStepPerNano = static_cast<float>(m_fStepPerNano->value());
    block->m_fRatio = static_cast<float>(m_fRatio->value());
    close();
}

void ConvertAdvanceParam::on_cancel_clicked() { close(); }
