// The EDB overview over documents: title, path, layer, counts, the canvas
// origin and grid rows, and the outline check box that never reports a
// change it was given.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>

#include "EdbPanelsTestSupport.h"
#include "exposure/EdbViewerDocument.h"
#include "panels/EdbOverviewPanel.h"

namespace {

using edbpanelstest::app;

// The value label of the field row whose caption is caption.
QLabel* fieldValue(EdbOverviewPanel& panel, const QString& caption, QLabel** captionLabel = nullptr) {
    // Value labels share one object name, so the row is told apart by its accessible name, which
    // addEdbFieldRow sets to the caption.
    for (QLabel* value : panel.findChildren<QLabel*>("EdbFieldValue")) {
        if (value->accessibleName() == caption) {
            // This walks from the label to its card and takes the card's first layout item, so it
            // relies on the field grid being added to the card first. If that item is no grid, the
            // caption pointer keeps the caller's null, and the ASSERT_NE on it in the test stops
            // there.
            auto* grid = qobject_cast<QGridLayout*>(value->parentWidget()->layout()->itemAt(0)->layout());
            if (captionLabel != nullptr && grid != nullptr) {
                int row = 0, column = 0, rs = 0, cs = 0;
                // The value's own row leads to its caption, which sits in column 0 of the same
                // row.
                grid->getItemPosition(grid->indexOf(value), &row, &column, &rs, &cs);
                *captionLabel = qobject_cast<QLabel*>(grid->itemAtPosition(row, 0)->widget());
            }
            return value;
        }
    }
    return nullptr;
}

// The metric value under caption.
QLabel* metricValue(EdbOverviewPanel& panel, const QString& caption) {
    for (QLabel* value : panel.findChildren<QLabel*>("EdbMetricValue")) {
        // A tile holds its caption as the first item of its layout, so the search goes from the
        // value up to the tile and down to item 0.
        auto* name = qobject_cast<QLabel*>(value->parentWidget()->layout()->itemAt(0)->widget());
        if (name != nullptr && name->text() == caption) return value;
    }
    return nullptr;
}

// The counts differ on purpose of telling tiles apart: 3 sub field boxes and 7 primitives, against
// the 1 expected for 主场, so a number shown under the wrong caption fails.
EdbViewerDocument document(std::int64_t originX, std::int64_t originY, std::int64_t grid, std::string layerName) {
    EdbViewerDocument d;
    d.path = "/data/edb/run 7/exposure.edb";
    d.layerId = 12;
    d.layerName = std::move(layerName);
    d.subfieldBoxes.resize(3);
    // Ids 1 to 7 are distinct, so each emplace adds an entry and the map ends with 7.
    for (std::int64_t id = 1; id <= 7; ++id) d.primitives.emplace(id, EdbPrimitive{});
    d.displayCentreX = originX;
    d.displayCentreY = originY;
    d.displayGrid = grid;
    return d;
}

TEST(EdbOverviewPanel, ShowsTheDocument) {
    app();
    EdbOverviewPanel panel;
    panel.resize(320, 700);
    // isVisible() is true only when the ancestors are shown too, so without this call the rows
    // expected to be visible would fail.
    panel.show();
    EXPECT_EQ(panel.objectName(), "EdbOverview");
    auto* title = panel.findChild<QLabel*>("EdbPanelTitle");
    auto* path = panel.findChild<QLineEdit*>("EdbFilePath");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->isReadOnly());
    EXPECT_EQ(path->accessibleName(), "EDB 文件路径");
    // With the Ignored policy the label's size hint has no say, so a long file name cannot widen
    // the panel.
    EXPECT_EQ(title->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(title->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ASSERT_NE(metricValue(panel, "图形"), nullptr);
    // The end-to-end test finds the graphic count through this property. On a label that never had
    // it set, toBool() yields false.
    EXPECT_TRUE(metricValue(panel, "图形")->property("edbPrimaryMetric").toBool());
    EXPECT_FALSE(metricValue(panel, "含图子场")->property("edbPrimaryMetric").toBool());
    ASSERT_NE(fieldValue(panel, "坐标单位"), nullptr);
    EXPECT_EQ(fieldValue(panel, "坐标单位")->text(), "pm");

    // The origin and gridText strings are compared only when the matching flag is true, so hidden
    // rows leave them empty.
    struct Case {
        const char* what;
        std::int64_t x, y, grid;
        std::string layerName;
        const char* layer;
        bool originShown;
        const char* origin;
        bool gridShown;
        const char* gridText;
    };
    // The origin row hides only when x and y are both 0: (0, 1500000000) still shows it. Grid 1
    // hides the grid row, while 10 and 500 show it. An empty layer name leaves the bare id, "12",
    // with no separator after it.
    const Case cases[] = {
        {"origin (0,0), grid 1", 0, 0, 1, "metal", "12 · metal", false, "", false, ""},
        {"origin (5,-3), grid 500", 5, -3, 500, "", "12", true, "(5, -3) pm", true, "500 pm"},
        {"origin only in y", 0, 1500000000, 10, "M1", "12 · M1", true, "(0, 1500000000) pm", true, "10 pm"},
        {"line breaks in the name", 0, 0, 1, "a\nb<b>c</b>", "12 · a\nb<b>c</b>", false, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One panel serves all cases, so the rows go from hidden to shown and back to hidden, and
        // nothing from an earlier document may linger.
        panel.setOverview(document(c.x, c.y, c.grid, c.layerName), false);
        EXPECT_EQ(title->text(), "exposure.edb");
        EXPECT_EQ(title->toolTip(), "exposure.edb");
        const QString native = QDir::toNativeSeparators("/data/edb/run 7/exposure.edb");
        EXPECT_EQ(path->text(), native);
        EXPECT_EQ(path->toolTip(), native);
        // A line edit scrolls to its cursor, so with the cursor at the end a narrow field shows
        // the file name instead of the leading folders.
        EXPECT_EQ(path->cursorPosition(), native.size());
        EXPECT_EQ(fieldValue(panel, "图层")->text(), QString::fromStdString(c.layer));
        EXPECT_EQ(metricValue(panel, "主场")->text(), "1");
        EXPECT_EQ(metricValue(panel, "含图子场")->text(), "3");
        EXPECT_EQ(metricValue(panel, "图形")->text(), "7");
        // Starting from null in each pass makes the check below prove that this lookup found the
        // caption.
        QLabel* originCaption = nullptr;
        QLabel* origin = fieldValue(panel, "画布原点", &originCaption);
        ASSERT_NE(originCaption, nullptr);
        EXPECT_EQ(origin->isVisible(), c.originShown);
        // Caption and value are separate widgets in the grid, so hiding just one would leave half
        // a row behind.
        EXPECT_EQ(originCaption->isVisible(), c.originShown);
        if (c.originShown) {
            EXPECT_EQ(origin->text(), c.origin);
        }
        QLabel* gridCaption = nullptr;
        QLabel* grid = fieldValue(panel, "画布网格", &gridCaption);
        ASSERT_NE(gridCaption, nullptr);
        EXPECT_EQ(grid->isVisible(), c.gridShown);
        EXPECT_EQ(gridCaption->isVisible(), c.gridShown);
        if (c.gridShown) {
            EXPECT_EQ(grid->text(), c.gridText);
        }
        // The tool tip is expected even while the row is hidden.
        EXPECT_EQ(grid->toolTip(), "图形属性按文件中的原始精度显示。");
    }
    // A layer name with line breaks or markup stays one plain-text label.
    EXPECT_EQ(panel.findChildren<QLabel*>("EdbFieldValue").size(), 4);
    // QLabel's default format guesses at rich text, so a name with <b> would lose its tags unless
    // each label is set to plain text.
    for (QLabel* label : panel.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

// QCheckBox emits toggled whenever setChecked changes its state, so setOverview has to keep that
// signal back while it applies the flag.
TEST(EdbOverviewPanel, OutlineCheckBoxTakesTheFlagSilently) {
    app();
    EdbOverviewPanel panel;
    QCheckBox* box = panel.fieldOutlinesCheckBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->objectName(), "EdbFieldOutlines");
    EXPECT_EQ(box->text(), "显示主场和子场边框");
    EXPECT_NE(panel.findChild<QFrame*>("EdbMainFieldSwatch"), nullptr);
    EXPECT_NE(panel.findChild<QFrame*>("EdbSubfieldSwatch"), nullptr);

    // The spy is attached before the first setOverview, so a signal from the very first change
    // would be counted too.
    QSignalSpy toggled(box, &QCheckBox::toggled);
    const EdbViewerDocument d = document(0, 0, 1, "m");
    // The sequence covers a repeated value and changes in both directions, and it leaves the box
    // unchecked for the click below.
    for (bool flag : {true, true, false, true, false}) {
        panel.setOverview(d, flag);
        EXPECT_EQ(box->isChecked(), flag);
    }
    EXPECT_EQ(toggled.count(), 0);
    // The user's click still reports.
    box->click();
    // The click turns the unchecked box on and the count goes from 0 to 1. Signals still blocked
    // after setOverview would leave it at 0.
    EXPECT_EQ(toggled.count(), 1);
}

}  // namespace
