/*
 * Builds a form's fixed row of push buttons in one call to setupUi, which creates and places them,
 * sets their texts and then connects slots by object name. The form owns the buttons as their Qt
 * parent, so the pointers kept here are valid only while it lives. No layout is used, so resizing
 * the form moves no button.
 */
#pragma once

// The form of a layout tab, written as the designer's form compiler writes it:
// the ten action buttons over the canvas.

#include <QCoreApplication>
#include <QMetaObject>
#include <QPushButton>
#include <QWidget>

class Ui_ShapeDrawDialog {
public:
    // Null until setupUi has run; retranslateUi dereferences all of these without a check.
    QPushButton* editModeButton = nullptr;
    QPushButton* gdsIngestActionButton = nullptr;
    QPushButton* saveEditButton = nullptr;
    QPushButton* cancelEditButton = nullptr;
    QPushButton* deleteEditShapeButton = nullptr;
    QPushButton* insertCutResultButton = nullptr;
    QPushButton* undoEditButton = nullptr;
    QPushButton* redoEditButton = nullptr;
    QPushButton* hideSelectedOccurrenceButton = nullptr;
    QPushButton* showHiddenOccurrenceButton = nullptr;

    void setupUi(QWidget* form) {
        // A name the caller has already given the form is kept.
        if (form->objectName().isEmpty()) form->setObjectName("ShapeDrawDialog");
        form->resize(400, 300);
        editModeButton = button(form, "editModeButton", 8, 8, 72, 28);
        gdsIngestActionButton = button(form, "gdsIngestActionButton", 88, 8, 96, 28);
        // This covers the edit button, placed at the same corner: siblings created later stack on
        // top, so the edit button can be clicked only while this one is hidden.
        saveEditButton = button(form, "saveEditButton", 8, 8, 88, 28);
        cancelEditButton = button(form, "cancelEditButton", 104, 8, 88, 28);
        deleteEditShapeButton = button(form, "deleteEditShapeButton", 200, 8, 88, 28);
        // The right edge is 296 + 96 = 392, which leaves the 8 pixel margin in the 400 wide form.
        insertCutResultButton = button(form, "insertCutResultButton", 296, 8, 96, 28);
        undoEditButton = button(form, "undoEditButton", 8, 44, 88, 28);
        redoEditButton = button(form, "redoEditButton", 104, 44, 88, 28);
        hideSelectedOccurrenceButton = button(form, "hideSelectedOccurrenceButton", 200, 44, 88, 28);
        showHiddenOccurrenceButton = button(form, "showHiddenOccurrenceButton", 296, 44, 96, 28);
        // An explicit hide outlasts showing the form; the button appears only after its own show
        // call.
        gdsIngestActionButton->hide();
        retranslateUi(form);
        // Comes after the buttons exist and are named, since it matches slots called on_<object
        // name>_<signal>; renaming an object breaks such a match without a compile error.
        QMetaObject::connectSlotsByName(form);
    }

    // Sets texts only, so it can run again after a language change; without a translation the
    // source text is shown.
    void retranslateUi(QWidget* form) {
        form->setWindowTitle(QCoreApplication::translate("ShapeDrawDialog", "ShapeDrawDialog"));
        editModeButton->setText(QCoreApplication::translate("ShapeDrawDialog", "编辑"));
        gdsIngestActionButton->setText(QCoreApplication::translate("ShapeDrawDialog", "开始入库"));
        saveEditButton->setText(QCoreApplication::translate("ShapeDrawDialog", "保存编辑"));
        cancelEditButton->setText(QCoreApplication::translate("ShapeDrawDialog", "取消编辑"));
        deleteEditShapeButton->setText(QCoreApplication::translate("ShapeDrawDialog", "删除图形"));
        insertCutResultButton->setText(QCoreApplication::translate("ShapeDrawDialog", "插入结果"));
        undoEditButton->setText(QCoreApplication::translate("ShapeDrawDialog", "撤销"));
        redoEditButton->setText(QCoreApplication::translate("ShapeDrawDialog", "重做"));
        hideSelectedOccurrenceButton->setText(QCoreApplication::translate("ShapeDrawDialog", "隐藏选中"));
        showHiddenOccurrenceButton->setText(QCoreApplication::translate("ShapeDrawDialog", "恢复隐藏"));
    }

private:
    static QPushButton* button(QWidget* form, const char* name, int x, int y, int width, int height) {
        auto* created = new QPushButton(form);
        created->setObjectName(name);
        created->setGeometry(x, y, width, height);
        return created;
    }
};
