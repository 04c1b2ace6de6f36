/*
 * Paints a colour cell as a bordered swatch and edits it through a colour dialog. When the dialog
 * finishes, commitData makes the view call setModelData(), and closeEditor then lets the view
 * dispose of the dialog.
 */
#include "panels/ColorDelegate.h"

#include <QColorDialog>
#include <QEvent>
#include <QPainter>

void ColorDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The standard item painting is skipped on purpose: no selection
    // highlight, focus frame or text over the swatch.
    const QColor color = index.data(Qt::EditRole).value<QColor>();
    // Four pixels are left free on each side: a cell of 60 by 24 gets a swatch of 52 by 16.
    const QRect inset = option.rect.adjusted(4, 4, -4, -4);
    painter->save();
    painter->fillRect(inset, color);
    painter->setPen(Qt::black);
    painter->drawRect(inset);
    painter->restore();
}

QWidget* ColorDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* dialog = new QColorDialog(parent);
    dialog->setOption(QColorDialog::ShowAlphaChannel, true);
    connect(dialog, &QDialog::finished, this, [this, dialog](int) {
        auto* self = const_cast<ColorDelegate*>(this);
        // Commit comes first, because the view gives up the editor on closeEditor.
        emit self->commitData(dialog);
        emit self->closeEditor(dialog);
    });
    return dialog;
}

void ColorDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* dialog = qobject_cast<QColorDialog*>(editor)) {
        dialog->setCurrentColor(index.data(Qt::EditRole).value<QColor>());
    }
}

void ColorDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* dialog = qobject_cast<QColorDialog*>(editor);
    // finished also fires on a cancel, so the dialog's result decides whether the colour is
    // written.
    if (dialog == nullptr || dialog->result() != QDialog::Accepted) return;
    model->setData(index, dialog->currentColor(), Qt::EditRole);
}

bool ColorDelegate::eventFilter(QObject* object, QEvent* event) {
    // Returning false keeps the hide from the standard filter but still lets the dialog handle it.
    if (event->type() == QEvent::Hide && qobject_cast<QColorDialog*>(object) != nullptr) return false;
    return QStyledItemDelegate::eventFilter(object, event);
}
