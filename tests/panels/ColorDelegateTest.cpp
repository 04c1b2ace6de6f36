// The colour column: the painted swatch and the colour dialog editor.
#include <gtest/gtest.h>

#include <QColorDialog>
#include <QImage>
#include <QPainter>
#include <QTableView>

#include "PanelsTestSupport.h"
#include "panels/ColorDelegate.h"
#include "panels/LayerModel.h"

namespace {

// Exercises the colour column of a layer table in two ways: the delegate paints straight into an
// image whose pixels are read, and a real table view opens the colour dialog as an editor. SetUp
// loads one blue layer and collects what the model announces, so a pick can be followed from the
// dialog through the model to a listener.
class ColourColumn : public testing::Test {
protected:
    void SetUp() override {
        model.appendLayer("L5", QColor(0, 0, 255), true, true, 5);
        // Despite its name this signal also reports colour edits. It is connected after the layer
        // is added, so the list holds later changes only.
        QObject::connect(&model, &LayerModel::layerVisibilityChanged, [this](const Layer& l) { changes.push_back(l); });
        view.setModel(&model);
        view.setItemDelegateForColumn(3, &delegate);
        view.setEditTriggers(QAbstractItemView::AllEditTriggers);
        view.resize(500, 200);
        view.show();
    }

    // Opens the editor of the colour cell through the view.
    QColorDialog* openEditor() {
        const QModelIndex cell = model.index(0, 3);
        // AllEditTriggers includes a change of the current cell, so making the colour cell current
        // could open an editor before the explicit call below.
        view.setCurrentIndex(model.index(0, 0));  // the name column has no editor
        view.edit(cell);
        // The view parents its editors to the viewport; null means that none was opened.
        auto* dialog = view.viewport()->findChild<QColorDialog*>();
        return dialog;
    }

    // Members are built before SetUp runs, and a widget needs a QApplication, so the application
    // has to come from an initialiser.
    QApplication* application = paneltest::app();  // before the view below
    LayerModel model;
    ColorDelegate delegate;
    QTableView view;
    std::vector<Layer> changes;
};

TEST_F(ColourColumn, PaintsAnInsetSwatchWithABlackOutlineAndNoHighlight) {
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 40, 30);
    option.state = QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_Enabled;
    {
        // The scope ends the painter before the image is read.
        QPainter painter(&image);
        delegate.paint(&painter, option, model.index(0, 3));
    }
    EXPECT_EQ(image.pixelColor(20, 15), QColor(0, 0, 255)) << "fill";
    // A 4 px inset of the 40 by 30 cell puts the outline's first corner at (4, 4), while (2, 2)
    // and (38, 28) stay outside it.
    EXPECT_EQ(image.pixelColor(4, 4), QColor(Qt::black)) << "outline corner";
    EXPECT_EQ(image.pixelColor(20, 4), QColor(Qt::black)) << "outline top";
    EXPECT_EQ(image.pixelColor(2, 2), QColor(Qt::white)) << "the 4 px margin stays unpainted, no highlight";
    EXPECT_EQ(image.pixelColor(38, 28), QColor(Qt::white));

    // An empty value paints an invalid colour: nothing but the outline.
    LayerModel empty;
    empty.appendLayer("none", QColor(), true, true, 0);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        delegate.paint(&painter, option, empty.index(0, 3));
    }
    EXPECT_EQ(image.pixelColor(4, 4), QColor(Qt::black));
}

TEST_F(ColourColumn, AcceptWritesOnceCancelWritesNothing) {
    QColorDialog* dialog = openEditor();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QColorDialog::ShowAlphaChannel));
    EXPECT_EQ(dialog->currentColor(), QColor(0, 0, 255)) << "starts at the cell's colour";
    dialog->setCurrentColor(QColor(10, 20, 30, 40));
    dialog->accept();
    QCoreApplication::processEvents();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].color, QColor(10, 20, 30, 40));
    EXPECT_EQ(model.layers()[0].color, QColor(10, 20, 30, 40));
    // A closed editor is deleted later, and processEvents alone does not guarantee that. Flushing
    // the deletion keeps the next search from finding the old dialog.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    dialog = openEditor();
    ASSERT_NE(dialog, nullptr);
    dialog->setCurrentColor(QColor(200, 100, 0));
    dialog->reject();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(changes.size(), 1u) << "a cancelled pick reaches no one";
    EXPECT_EQ(model.layers()[0].color, QColor(10, 20, 30, 40));
    EXPECT_EQ(view.viewport()->findChild<QColorDialog*>(), nullptr) << "the view closed the editor";
}

}  // namespace
