// The window in the workbench's language: with Qt's own catalogue loaded as
// the program loads it at start, the standard buttons of the boxes the window
// asks with are Chinese.
// A process of its own: the catalogue is installed on the application.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileInfo>
#include <QTranslator>

#include "MainWinViewTestSupport.h"
#include "ManagerTestSupport.h"
#include "app/ProgramEntry.h"
#include "widgets/ModalResponder.h"

namespace {

QStringList buttonTexts(QMessageBox& box) {
    QStringList texts;
    for (QAbstractButton* button : box.buttons()) texts << button->text();
    texts.sort();
    return texts;
}

TEST(MainWinViewLanguage, StandardButtonsOfTheWindowsBoxesAreChinese) {
    windowtest::app();
    const QString catalogue = qtStandardTextsPath();
    ASSERT_TRUE(QFileInfo::exists(catalogue))
        << "Qt's Chinese catalogue " << catalogue.toStdString()
        << " is missing: scripts/bootstrap installs it (Debian package qt6-translations-l10n)";
    QTranslator* translator = installQtStandardTexts();
    ASSERT_NE(translator, nullptr) << catalogue.toStdString();

    MainWinView window;
    window.show();
    MainWinViewProbe probe{window};
    ShapesManagerUI* panel = probe.databaseManager();
    ASSERT_NE(panel, nullptr);
    ShapesManagerUIProbe panelProbe{*panel};

    // The delete confirmation: a question with Qt's Yes and No.
    DBIndexEntry entry;
    entry.baseName = "TOP";
    entry.Name = "chip";
    entry.sourceKind = "db";
    panelProbe.databaseEntries() = {entry};
    panelProbe.model()->refillDatabases(panelProbe.databaseEntries());
    panelProbe.table()->selectRow(0);
    {
        QStringList buttons;
        tvtest::ModalResponder responder({QMessageBox::No}, [&](QMessageBox& box) { buttons = buttonTexts(box); });
        panel->on_deleteTable_clicked();
        ASSERT_EQ(responder.questions().size(), 1u);
        EXPECT_EQ(responder.questions()[0].title, QStringLiteral("确认删除"));
        EXPECT_EQ(buttons, QStringList({QStringLiteral("否(&N)"), QStringLiteral("是(&Y)")}));
    }

    // Without the catalogue the same question is English again: the texts
    // above came from it.
    QCoreApplication::removeTranslator(translator);
    delete translator;
    {
        QStringList buttons;
        tvtest::ModalResponder responder({QMessageBox::No}, [&](QMessageBox& box) { buttons = buttonTexts(box); });
        panel->on_deleteTable_clicked();
        ASSERT_EQ(responder.questions().size(), 1u);
        EXPECT_EQ(buttons, QStringList({QStringLiteral("&No"), QStringLiteral("&Yes")}));
    }
}

}  // namespace
