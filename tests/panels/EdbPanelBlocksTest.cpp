// The building blocks of the EDB panels: layouts, roles and label formats;
// and the names of the graphic kinds.

#include <gtest/gtest.h>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include "EdbPanelsTestSupport.h"
#include "exposure/EdbPrimitiveContour.h"
#include "panels/EdbPanelBlocks.h"

namespace {

using edbpanelstest::app;

// The text in what names the layout in a failure message, since the margins alone would not tell
// which one was wrong.
void expectMargins(const QLayout* layout, int margin, const char* what) {
    const QMargins m = layout->contentsMargins();
    EXPECT_EQ(m, QMargins(margin, margin, margin, margin)) << what;
}

// The blocks are built onto one surface in order, and the index 0 checks hold because each block
// is the first thing added to its layout.
TEST(EdbPanelBlocks, LayoutsRolesAndLabels) {
    app();
    QScrollArea area;
    QVBoxLayout* surface = prepareEdbPanelSurface(&area);
    EXPECT_EQ(area.frameShape(), QFrame::NoFrame);
    EXPECT_TRUE(area.widgetResizable());
    // With no horizontal scrolling, content wider than the area would be cut off, which is why the
    // value labels below must wrap and ignore their width hint.
    EXPECT_EQ(area.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    ASSERT_NE(area.widget(), nullptr);
    EXPECT_EQ(area.widget()->objectName(), "EdbPanelSurface");
    EXPECT_EQ(area.widget()->layout(), surface);
    expectMargins(surface, 14, "surface");
    EXPECT_EQ(surface->spacing(), 12);

    QVBoxLayout* card = addEdbPanelCard(surface);
    ASSERT_NE(card->parentWidget(), nullptr);
    EXPECT_EQ(card->parentWidget()->objectName(), "EdbPanelCard");
    EXPECT_NE(qobject_cast<QFrame*>(card->parentWidget()), nullptr);
    EXPECT_EQ(surface->indexOf(card->parentWidget()), 0);
    expectMargins(card, 12, "card");
    EXPECT_EQ(card->spacing(), 8);

    QGridLayout* grid = addEdbFieldGrid(card);
    // The overview test finds a row's caption through item 0 of the card, so the grid's place here
    // matters to it as well.
    EXPECT_EQ(card->indexOf(grid), 0);
    EXPECT_EQ(grid->horizontalSpacing(), 16);
    EXPECT_EQ(grid->verticalSpacing(), 8);
    // Only the value column stretches, so captions keep their natural width and values take the
    // rest.
    EXPECT_EQ(grid->columnStretch(1), 1);
    EXPECT_EQ(grid->columnStretch(0), 0);

    // The caption pointer is an optional output: the first row asks for it and the second leaves
    // it out.
    QLabel* firstCaption = nullptr;
    QLabel* first = addEdbFieldRow(grid, "图层", &firstCaption);
    QLabel* second = addEdbFieldRow(grid, "主场");
    struct RowCase {
        QLabel* value;
        int row;
        const char* caption;
    };
    // Rows are appended in call order from 0. QGridLayout reports one row even when empty, so a
    // row number taken straight from rowCount() would put the first field at row 1.
    for (const RowCase& c : {RowCase{first, 0, "图层"}, RowCase{second, 1, "主场"}}) {
        const int index = grid->indexOf(c.value);
        // Row and column start at -1 so that a position never filled in cannot pass for row 0.
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        EXPECT_EQ(row, c.row) << c.caption;
        EXPECT_EQ(column, 1) << c.caption;
        auto* caption = qobject_cast<QLabel*>(grid->itemAtPosition(c.row, 0)->widget());
        ASSERT_NE(caption, nullptr) << c.caption;
        EXPECT_EQ(caption->text(), c.caption);
        EXPECT_EQ(caption->objectName(), "EdbMutedText");
        // A value may wrap over several lines, and top alignment keeps the caption level with the
        // first of them.
        EXPECT_EQ(grid->itemAtPosition(c.row, 0)->alignment(), Qt::AlignTop) << c.caption;
        EXPECT_EQ(c.value->objectName(), "EdbFieldValue");
        EXPECT_EQ(c.value->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        EXPECT_EQ(c.value->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
        EXPECT_TRUE(c.value->wordWrap());
        EXPECT_EQ(c.value->accessibleName(), c.caption);
    }
    // The returned caption must be the very widget in the grid, since setEdbFieldRow hides and
    // shows the row through it.
    EXPECT_EQ(firstCaption, grid->itemAtPosition(0, 0)->widget());

    // Hidden and shown together; the text is set either way.
    area.resize(300, 400);
    // The area is shown first because children of an unshown window report isVisible() as false,
    // whatever setEdbFieldRow did.
    area.show();
    setEdbFieldRow(firstCaption, first, false, "a");
    EXPECT_FALSE(firstCaption->isVisible());
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(first->text(), "a");
    setEdbFieldRow(firstCaption, first, true, "b");
    EXPECT_TRUE(firstCaption->isVisible());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->text(), "b");

    auto* row = new QHBoxLayout;
    // Being part of the surface makes the tile a descendant of the area, so the plain text check
    // at the end reaches its labels.
    surface->addLayout(row);
    QLabel* metric = addEdbMetricTile(row, "图形", "42");
    EXPECT_EQ(metric->objectName(), "EdbMetricValue");
    EXPECT_EQ(metric->text(), "42");
    EXPECT_EQ(metric->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QWidget* tile = metric->parentWidget();
    EXPECT_EQ(tile->objectName(), "EdbPanelCard");
    EXPECT_EQ(row->indexOf(tile), 0);
    // Equal stretch lets tiles added to the same row share its width.
    EXPECT_EQ(row->stretch(0), 1);
    auto* tileCaption = qobject_cast<QLabel*>(tile->layout()->itemAt(0)->widget());
    ASSERT_NE(tileCaption, nullptr);
    EXPECT_EQ(tileCaption->text(), "图形");
    EXPECT_EQ(tileCaption->objectName(), "EdbMutedText");

    auto* legend = new QHBoxLayout;
    surface->addLayout(legend);
    QFrame* swatch = addEdbSwatch(legend, "主场", "EdbMainFieldSwatch");
    EXPECT_EQ(swatch->objectName(), "EdbMainFieldSwatch");
    // Equal minimum and maximum sizes fix the swatch at 18 by 3, so the layout can neither stretch
    // nor squeeze it.
    EXPECT_EQ(swatch->minimumSize(), QSize(18, 3));
    EXPECT_EQ(swatch->maximumSize(), QSize(18, 3));
    // The swatch is much lower than a line of text, so it is centred against its caption.
    EXPECT_EQ(legend->itemAt(0)->alignment(), Qt::AlignVCenter);
    auto* swatchCaption = qobject_cast<QLabel*>(legend->itemAt(1)->widget());
    ASSERT_NE(swatchCaption, nullptr);
    EXPECT_EQ(swatchCaption->text(), "主场");
    EXPECT_EQ(swatchCaption->objectName(), "EdbMutedText");

    // Every label shows its text literally, markup included.
    for (QLabel* label : area.findChildren<QLabel*>()) {
        // The label's text is printed on failure because many of these labels share an object
        // name.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
}

TEST(EdbPanelBlocks, GraphicKindNames) {
    struct Case {
        std::int32_t type;
        int points;
        const char* name;
    };
    // The type alone decides most names, so 0xA014 is 矩形 even with 3 points. For 0xA015 and 0xA016
    // the point count decides as well: 3 gives the triangle, 4 the trapezoid. Types without a
    // name, here 0xA017 and 0, give an empty string.
    const Case cases[] = {
        {0xA011, 2, "直线"},      {0xA012, 1, "圆"},        {0xA013, 1, "圆环"},
        {0xA014, 4, "矩形"},      {0xA015, 3, "X 向三角形"}, {0xA015, 4, "X 向梯形"},
        {0xA016, 3, "Y 向三角形"}, {0xA016, 4, "Y 向梯形"},  {0xA018, 1, "点"},
        {0xA017, 4, ""},          {0, 0, ""},               {0xA014, 3, "矩形"},
    };
    for (const Case& c : cases) {
        EdbPrimitive graphic;
        graphic.type = c.type;
        // Only the number of points matters here, so they keep their default coordinates.
        graphic.localPoints.resize(static_cast<std::size_t>(c.points));
        EXPECT_EQ(edbGraphicKindName(graphic), QString::fromUtf8(c.name)) << std::hex << c.type << " " << c.points;
    }
}

}  // namespace
