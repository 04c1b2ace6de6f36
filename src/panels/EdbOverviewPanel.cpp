/*
 * Lays out a summary of one EDB file and refills it for each document it is given. The constructor
 * builds every card once and keeps pointers to the labels that change; setOverview then writes the
 * file name, path, layer, counts and display settings into them. Nothing of the document is kept,
 * so a changed document shows only after another setOverview call. The check box is only set here,
 * and acting on its state is left to whoever connects to it.
 */
#include "panels/EdbOverviewPanel.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "exposure/EdbViewerDocument.h"
#include "panels/EdbPanelBlocks.h"

EdbOverviewPanel::EdbOverviewPanel(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("EdbOverview"));
    QVBoxLayout* surface = prepareEdbPanelSurface(this);

    QVBoxLayout* fileCard = addEdbPanelCard(surface);
    title_ = newEdbLabel(QString(), QStringLiteral("EdbPanelTitle"), true);
    // With the width hint ignored, a long file name cannot force the panel wider than its scroll
    // area. The tooltip set in setOverview gives the name in full.
    title_->setSizePolicy(QSizePolicy::Ignored, title_->sizePolicy().verticalPolicy());
    fileCard->addWidget(title_);
    // A read-only line edit lets a long path be scrolled, selected and copied on a single line.
    filePath_ = new QLineEdit;
    filePath_->setObjectName(QStringLiteral("EdbFilePath"));
    filePath_->setReadOnly(true);
    filePath_->setAccessibleName(QStringLiteral("EDB 文件路径"));
    fileCard->addWidget(filePath_);

    auto* metrics = new QHBoxLayout;
    metrics->setSpacing(8);
    surface->addLayout(metrics);
    // The viewer opens single-main-field files only.
    addEdbMetricTile(metrics, QStringLiteral("主场"), QStringLiteral("1"));
    subfieldCount_ = addEdbMetricTile(metrics, QStringLiteral("含图子场"), QString());
    graphicCount_ = addEdbMetricTile(metrics, QStringLiteral("图形"), QString());
    graphicCount_->setProperty("edbPrimaryMetric", true);

    QGridLayout* fields = addEdbFieldGrid(addEdbPanelCard(surface));
    layer_ = addEdbFieldRow(fields, QStringLiteral("图层"));
    addEdbFieldRow(fields, QStringLiteral("坐标单位"))->setText(QStringLiteral("pm"));
    origin_ = addEdbFieldRow(fields, QStringLiteral("画布原点"), &originCaption_);
    grid_ = addEdbFieldRow(fields, QStringLiteral("画布网格"), &gridCaption_);
    grid_->setToolTip(QStringLiteral("图形属性按文件中的原始精度显示。"));
    // Both rows start hidden. setOverview brings them up only for a document whose display origin
    // or grid differs from the plain values 0, 0 and 1.
    setEdbFieldRow(originCaption_, origin_, false, QString());
    setEdbFieldRow(gridCaption_, grid_, false, QString());

    QVBoxLayout* outlineCard = addEdbPanelCard(surface);
    fieldOutlines_ = new QCheckBox(QStringLiteral("显示主场和子场边框"));
    fieldOutlines_->setObjectName(QStringLiteral("EdbFieldOutlines"));
    outlineCard->addWidget(fieldOutlines_);
    auto* legend = new QHBoxLayout;
    legend->setSpacing(6);
    addEdbSwatch(legend, QStringLiteral("主场"), QStringLiteral("EdbMainFieldSwatch"));
    legend->addSpacing(12);
    addEdbSwatch(legend, QStringLiteral("子场"), QStringLiteral("EdbSubfieldSwatch"));
    legend->addStretch();
    outlineCard->addLayout(legend);

    surface->addStretch();
}

void EdbOverviewPanel::setOverview(const EdbViewerDocument& document, bool outlinesVisible) {
    const QString path = QString::fromStdString(document.path);
    const QString fileName = QFileInfo(path).fileName();
    title_->setText(fileName);
    title_->setToolTip(fileName);

    const QString nativePath = QDir::toNativeSeparators(path);
    filePath_->setText(nativePath);
    // The end of a long path names the file; keep it in sight.
    filePath_->setCursorPosition(static_cast<int>(nativePath.size()));
    filePath_->setToolTip(nativePath);

    const QString layerName = QString::fromStdString(document.layerName);
    // Layer 3 named "M1" reads "3 · M1"; without a name it is just "3".
    layer_->setText(layerName.isEmpty() ? QString::number(document.layerId)
                                        : QStringLiteral("%1 · %2").arg(QString::number(document.layerId), layerName));

    subfieldCount_->setText(QString::number(document.subfieldBoxes.size()));
    graphicCount_->setText(QString::number(document.primitives.size()));

    // One nonzero coordinate is enough to show the row, and both are then printed, for example
    // "(0, 5000) pm".
    setEdbFieldRow(originCaption_, origin_, document.displayCentreX != 0 || document.displayCentreY != 0,
                   QStringLiteral("(%1, %2) pm").arg(document.displayCentreX).arg(document.displayCentreY));
    // A grid of 1 hides the row; a grid of 1000 shows "1000 pm".
    setEdbFieldRow(gridCaption_, grid_, document.displayGrid != 1,
                   QStringLiteral("%1 pm").arg(document.displayGrid));

    // Without the blocker, loading a tab's state into the box would emit toggled and be taken for
    // a click by the user.
    const QSignalBlocker blocker(fieldOutlines_);
    fieldOutlines_->setChecked(outlinesVisible);
}
