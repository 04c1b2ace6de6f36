#pragma once

// The exposure graphics selected on an EDB tab's canvas, one at a time: kind,
// id, dose, fields, widths and radii, and the points in picometres, absolute
// and relative to the graphic's sub field, in tables whose cells copy.
//
// The panel keeps only a weak pointer to its tab and reads the tab's EDB
// document afresh on every display, so a tab that is gone only stops updates;
// the next setSelection (another tab or null) empties the list.

#include <QPointer>
#include <QScrollArea>
#include <QTableWidget>

class QComboBox;
class QLabel;
class QResizeEvent;
class QWidget;
class ShapeDrawDialog;
struct EdbPrimitive;

class EdbGraphicPropertiesPanel : public QScrollArea {
    Q_OBJECT

public:
    // Three columns "点位", "X", "Y", every row visible without a vertical
    // scroll bar; the two value columns share the width left by the label
    // column, each at least minimumValueWidth.
    class CoordinateTable : public QTableWidget {
    public:
        explicit CoordinateTable(QWidget* parent = nullptr);
        void fitToContents();
        // Selected cells in row, then column order: tabs between the cells of
        // one row, line breaks between rows; nothing selected leaves the
        // clipboard alone.
        void copySelectedCoordinates();

        int minimumValueWidth = 0;  // px

    protected:
        void resizeEvent(QResizeEvent* event) override;
    };

    explicit EdbGraphicPropertiesPanel(QWidget* parent = nullptr);

    // Lists the tab's selected graphics (none for null or a tab without an
    // EDB document) and shows the current one; the graphic shown before stays
    // current when the same tab still selects it.
    void setSelection(ShapeDrawDialog* tab);
    void showCurrentGraphic();

private:
    QPointer<ShapeDrawDialog> tab_;
    QWidget* hintCard_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* selectionCount_ = nullptr;
    QComboBox* graphics_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* idLine_ = nullptr;
    QLabel* dose_ = nullptr;
    QLabel* layer_ = nullptr;
    QLabel* mainField_ = nullptr;
    QLabel* subfield_ = nullptr;
    QLabel* lineWidthCaption_ = nullptr;
    QLabel* lineWidth_ = nullptr;
    QLabel* outerRadiusCaption_ = nullptr;
    QLabel* outerRadius_ = nullptr;
    QLabel* innerRadiusCaption_ = nullptr;
    QLabel* innerRadius_ = nullptr;
    CoordinateTable* absolute_ = nullptr;
    CoordinateTable* local_ = nullptr;
};

// Row per point: label ("圆心" for circles and rings, else the point's number)
// and x, y in pm, with the sub-field origin added when absolute. Sums are
// exact whatever their size.
void fillCoordinateTable(EdbGraphicPropertiesPanel::CoordinateTable& table, const EdbPrimitive& graphic,
                         bool absolute);
