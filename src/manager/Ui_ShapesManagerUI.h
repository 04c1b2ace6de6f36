/*
 * Builds the widgets of one panel on a given form and keeps plain pointers to them, so that the
 * panel's own code can reach each part by name. setupUi() creates the parts from top to bottom,
 * gives each widget its object name and puts it into its layout. It then calls retranslateUi() for
 * the texts and lets Qt connect slots by object name. The pointers are null until setupUi() has
 * run, and retranslateUi() uses them unchecked, so that order has to hold.
 */
#pragma once

// The form of the database manager panel, written as the designer's form
// compiler writes it: the header with its buttons, the import strip and the
// table, one per row of the grid.

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableView>
#include <QWidget>

// Holds pointers but deletes nothing: the widgets and layouts are children of the form and go away
// with it, so this object must not be used after the form is gone.
class Ui_ShapesManagerUI {
public:
    QGridLayout* gridLayout = nullptr;
    QWidget* databaseHeader = nullptr;
    QHBoxLayout* databaseHeaderLayout = nullptr;
    QLabel* DatabaseHeading = nullptr;
    // A spacer is no QObject and has no parent; the header layout owns it once addItem() has taken
    // it.
    QSpacerItem* headerSpacer = nullptr;
    QPushButton* reloadBtn = nullptr;
    QPushButton* openDialog = nullptr;
    QPushButton* importFromImage = nullptr;
    QPushButton* convertImage = nullptr;
    QPushButton* deleteTable = nullptr;
    QWidget* ImportProgressPanel = nullptr;
    QHBoxLayout* ImportProgressLayout = nullptr;
    QLabel* ImportProgressStageLabel = nullptr;
    QProgressBar* ImportProgressBar = nullptr;
    QLabel* ImportProgressStatusLabel = nullptr;
    QPushButton* ImportCancelButton = nullptr;
    QTableView* ShapeTable = nullptr;

    void setupUi(QWidget* form) {
        // A name the caller has already given is kept, since style sheets and lookups may depend
        // on it.
        if (form->objectName().isEmpty()) form->setObjectName("ShapesManagerUI");
        form->resize(670, 569);
        gridLayout = new QGridLayout(form);
        gridLayout->setObjectName("gridLayout");

        databaseHeader = new QWidget(form);
        databaseHeader->setObjectName("databaseHeader");
        databaseHeaderLayout = new QHBoxLayout(databaseHeader);
        databaseHeaderLayout->setObjectName("databaseHeaderLayout");
        // Without this the nested layout would add its own margins to those of the grid, and the
        // header would sit further in than the table.
        databaseHeaderLayout->setContentsMargins(0, 0, 0, 0);
        DatabaseHeading = new QLabel(databaseHeader);
        DatabaseHeading->setObjectName("DatabaseHeading");
        databaseHeaderLayout->addWidget(DatabaseHeading);
        // The expanding width takes the spare space of the row, which keeps the heading at the
        // left and pushes the buttons to the right.
        headerSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        databaseHeaderLayout->addItem(headerSpacer);
        // button() appends to databaseHeaderLayout, so the order of these calls is the order on
        // screen, and the layout must exist before the first one.
        reloadBtn = button(databaseHeader, "reloadBtn");
        openDialog = button(databaseHeader, "openDialog");
        importFromImage = button(databaseHeader, "importFromImage");
        convertImage = button(databaseHeader, "convertImage");
        deleteTable = button(databaseHeader, "deleteTable");
        gridLayout->addWidget(databaseHeader, 0, 0, 1, 1);

        ImportProgressPanel = new QWidget(form);
        ImportProgressPanel->setObjectName("ImportProgressPanel");
        ImportProgressLayout = new QHBoxLayout(ImportProgressPanel);
        ImportProgressLayout->setObjectName("ImportProgressLayout");
        ImportProgressLayout->setContentsMargins(0, 0, 0, 0);
        ImportProgressStageLabel = new QLabel(ImportProgressPanel);
        ImportProgressStageLabel->setObjectName("ImportProgressStageLabel");
        // A fixed least width keeps the bar from shifting when the stage text gets shorter or
        // longer.
        ImportProgressStageLabel->setMinimumWidth(90);
        ImportProgressLayout->addWidget(ImportProgressStageLabel);
        ImportProgressBar = new QProgressBar(ImportProgressPanel);
        ImportProgressBar->setObjectName("ImportProgressBar");
        // The minimum stays at Qt's default of 0, so one step is a hundredth of a percent: a value
        // of 2500 shows as 25%.
        ImportProgressBar->setMaximum(10000);
        ImportProgressBar->setValue(0);
        ImportProgressBar->setTextVisible(true);
        ImportProgressLayout->addWidget(ImportProgressBar);
        ImportProgressStatusLabel = new QLabel(ImportProgressPanel);
        ImportProgressStatusLabel->setObjectName("ImportProgressStatusLabel");
        // The label starts out empty, so without a least width it would take almost no room and
        // the bar would shrink with the first text.
        ImportProgressStatusLabel->setMinimumWidth(180);
        ImportProgressLayout->addWidget(ImportProgressStatusLabel);
        ImportCancelButton = new QPushButton(ImportProgressPanel);
        ImportCancelButton->setObjectName("ImportCancelButton");
        ImportProgressLayout->addWidget(ImportCancelButton);
        gridLayout->addWidget(ImportProgressPanel, 1, 0, 1, 1);

        ShapeTable = new QTableView(form);
        ShapeTable->setObjectName("ShapeTable");
        // A click on one cell selects its whole row.
        ShapeTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        gridLayout->addWidget(ShapeTable, 2, 0, 1, 1);

        retranslateUi(form);
        // Qt matches slots called on_<object name>_<signal> with the form's children, so this
        // works only after the names are set. Renaming an object cuts such a connection without a
        // compile error.
        QMetaObject::connectSlotsByName(form);
    }

    // Can run again after a language change, since it sets texts and creates nothing.
    void retranslateUi(QWidget* form) {
        form->setWindowTitle(QCoreApplication::translate("ShapesManagerUI", "数据库管理"));
        DatabaseHeading->setText(QCoreApplication::translate("ShapesManagerUI", "版图数据"));
        reloadBtn->setText(QCoreApplication::translate("ShapesManagerUI", "刷新"));
        openDialog->setText(QCoreApplication::translate("ShapesManagerUI", "打开"));
        importFromImage->setText(QCoreApplication::translate("ShapesManagerUI", "导入…"));
        convertImage->setText(QCoreApplication::translate("ShapesManagerUI", "切割"));
        deleteTable->setText(QCoreApplication::translate("ShapesManagerUI", "删除"));
        ImportProgressStageLabel->setText(QCoreApplication::translate("ShapesManagerUI", "导入状态"));
        // Running this again also clears a status text that was set in the meantime.
        ImportProgressStatusLabel->setText(QString());
        ImportCancelButton->setText(QCoreApplication::translate("ShapesManagerUI", "取消"));
    }

private:
    // The new button always goes into databaseHeaderLayout, whatever parent is passed, so this
    // helper suits the header row only.
    QPushButton* button(QWidget* parent, const char* name) {
        auto* created = new QPushButton(parent);
        created->setObjectName(name);
        databaseHeaderLayout->addWidget(created);
        return created;
    }
};
