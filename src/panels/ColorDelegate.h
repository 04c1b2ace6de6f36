#pragma once

// The colour column of the layer table: a plain colour swatch, edited in a
// QColorDialog window. The dialog is a window of its own, so the delegate
// tells the view when it ended (commitData, closeEditor on finished), and
// only an accepted dialog writes its colour: a cancelled pick must not reach
// the layer's stored style. The dialog's end is told once, by finished:
// the standard editor filter would also end a window editor when it hides,
// but only when the focus happens to be outside it, so it is not relied on.

#include <QStyledItemDelegate>

class ColorDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
};
