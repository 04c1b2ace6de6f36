/*
 * Creates the labels, cards, rows and tiles of the EDB panels and names the kinds of graphics. A
 * panel first calls prepareEdbPanelSurface and then hangs cards, grids and tiles on the layout it
 * returns. Widgets are created without a parent and get their owner when a layout that belongs to
 * a widget takes them in. The object names set here are what a style sheet can select by, so
 * renaming one changes the look without any build error.
 */
#include "panels/EdbPanelBlocks.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include "exposure/EdbPrimitiveContour.h"
#include "exposure/ExposureDatabaseFormat.h"

namespace {

QLabel* plainLabel(const QString& text, const char* objectName) {
    return newEdbLabel(text, QString::fromLatin1(objectName));
}

// A card frame with its vertical layout, not yet placed.
QFrame* newCard() {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("EdbPanelCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    return card;
}

// Valid only for frames from newCard, which gives each one a QVBoxLayout; the cast itself checks
// nothing.
QVBoxLayout* cardLayout(QFrame* card) { return static_cast<QVBoxLayout*>(card->layout()); }

}  // namespace

QLabel* newEdbLabel(const QString& text, const QString& objectName, bool selectable) {
    auto* label = new QLabel(text);
    label->setObjectName(objectName);
    // Qt's default format guesses from the content and would render text that looks like markup.
    label->setTextFormat(Qt::PlainText);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QVBoxLayout* prepareEdbPanelSurface(QScrollArea* area) {
    area->setFrameShape(QFrame::NoFrame);
    // Makes the surface follow the width of the viewport. As the horizontal bar is off, content
    // that insists on more width would be cut, which is why labels for long values ignore their
    // width hint.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* surface = new QWidget;
    surface->setObjectName(QStringLiteral("EdbPanelSurface"));
    auto* layout = new QVBoxLayout(surface);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    area->setWidget(surface);
    return layout;
}

QVBoxLayout* addEdbPanelCard(QBoxLayout* parent) {
    QFrame* card = newCard();
    parent->addWidget(card);
    return cardLayout(card);
}

QGridLayout* addEdbFieldGrid(QBoxLayout* parent) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);
    parent->addLayout(grid);
    return grid;
}

QLabel* addEdbFieldRow(QGridLayout* grid, const QString& caption, QLabel** captionLabel) {
    // Every row adds exactly two widgets, so with 3 rows the count is 6 and the next row is 3.
    // This holds only while the grid is filled through this function alone; hidden rows still
    // count, so their places are not reused.
    const int row = grid->count() / 2;
    QLabel* name = plainLabel(caption, "EdbMutedText");
    QLabel* value = newEdbLabel(QString(), QStringLiteral("EdbFieldValue"), true);
    // The ignored width hint and the word wrap work together: a long value breaks into lines
    // within the column instead of widening the panel.
    value->setSizePolicy(QSizePolicy::Ignored, value->sizePolicy().verticalPolicy());
    value->setWordWrap(true);
    // Ties the value to its caption for screen readers, which otherwise meet a label with a bare
    // number.
    value->setAccessibleName(caption);
    grid->addWidget(name, row, 0, Qt::AlignTop);
    grid->addWidget(value, row, 1);
    if (captionLabel != nullptr) *captionLabel = name;
    return value;
}

// Hidden widgets take no room in a layout, so hiding both labels closes the gap as well. The text
// is set even for a hidden row, so it is never left over from an earlier graphic or file.
void setEdbFieldRow(QLabel* captionLabel, QLabel* valueLabel, bool visible, const QString& text) {
    captionLabel->setVisible(visible);
    valueLabel->setVisible(visible);
    valueLabel->setText(text);
}

QLabel* addEdbMetricTile(QHBoxLayout* row, const QString& caption, const QString& value) {
    QFrame* card = newCard();
    QVBoxLayout* layout = cardLayout(card);
    layout->addWidget(plainLabel(caption, "EdbMutedText"));
    QLabel* valueLabel = newEdbLabel(value, QStringLiteral("EdbMetricValue"), true);
    layout->addWidget(valueLabel);
    // Equal stretch lets all tiles of a row share the width, whatever the length of their numbers.
    row->addWidget(card, 1);
    return valueLabel;
}

QFrame* addEdbSwatch(QHBoxLayout* row, const QString& caption, const QString& objectName) {
    auto* swatch = new QFrame;
    swatch->setObjectName(objectName);
    swatch->setFixedSize(18, 3);
    row->addWidget(swatch, 0, Qt::AlignVCenter);
    row->addWidget(plainLabel(caption, "EdbMutedText"));
    return swatch;
}

// Trapezoid types also cover triangles, told apart by the number of points: an XTrapezoid with 3
// local points is "X 向三角形", with 4 it is "X 向梯形". The count has no effect on other types.
QString edbGraphicKindName(const EdbPrimitive& graphic) {
    const bool triangle = graphic.localPoints.size() == 3;
    switch (static_cast<ExposurePrimitiveType>(graphic.type)) {
        case ExposurePrimitiveType::Line:
            return QStringLiteral("直线");
        case ExposurePrimitiveType::Circle:
            return QStringLiteral("圆");
        case ExposurePrimitiveType::Ring:
            return QStringLiteral("圆环");
        case ExposurePrimitiveType::Rectangle:
            return QStringLiteral("矩形");
        case ExposurePrimitiveType::XTrapezoid:
            return triangle ? QStringLiteral("X 向三角形") : QStringLiteral("X 向梯形");
        case ExposurePrimitiveType::YTrapezoid:
            return triangle ? QStringLiteral("Y 向三角形") : QStringLiteral("Y 向梯形");
        case ExposurePrimitiveType::Point:
            return QStringLiteral("点");
    }
    // Reached for a type code that matches no case. The switch has no default, so a compiler can
    // warn when a new enumerator is not handled.
    return QString();
}
