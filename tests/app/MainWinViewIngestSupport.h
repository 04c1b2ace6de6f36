#pragma once

// The window of the tests that import a layout from the panel and ingest it
// from its preview tab's own button: the fixture that opens the window, the
// import and ingest through the real buttons, and a catcher of popup menus.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "MainWinViewTestSupport.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "import/GdsImportCoordinator.h"
#include "widgets/ImportDialogAnswers.h"

namespace windowtest {

// One entry of a menu as it was shown.
struct MenuEntry {
    QString text;
    bool enabled = false;
    QString toolTip;
};

// Closes every popup menu that opens while it lives, keeping its entries.
class PopupCloser {
public:
    PopupCloser() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            entries.clear();
            for (QAction* action : menu->actions()) {
                if (!action->isSeparator()) entries.push_back({action->text(), action->isEnabled(), action->toolTip()});
            }
            ++closed;
            menu->close();
        });
        timer_.start();
    }

    QStringList texts() const {
        QStringList out;
        for (const MenuEntry& entry : entries) out << entry.text;
        return out;
    }

    int closed = 0;
    std::vector<MenuEntry> entries;

private:
    QTimer timer_;
};

class IngestWindowTest : public testing::Test {
protected:
    using State = GdsImportTaskState;

    void SetUp() override {
        app();
        std::filesystem::create_directories(workspace().path() / "db");
        window = std::make_unique<MainWinView>();
        window->show();
        probe = std::make_unique<MainWinViewProbe>(MainWinViewProbe{*window});
        panel = probe->databaseManager();
        coordinator = panel->findChild<GdsImportCoordinator*>();
        ASSERT_NE(coordinator, nullptr);
    }
    void TearDown() override {
        window->close();
        window.reset();
        flushDeletes();
    }

    State stateOf(const QString& task) const {
        const std::optional<GdsImportTaskSnapshot> s = coordinator->taskSnapshot(task);
        return s ? s->state : State::Cancelling;
    }

    // Import from the panel's button: the preview tab, waiting for its
    // ingest, or null.
    ShapeDrawDialog* importPreview(const std::filesystem::path& file, const QString& topCell) {
        const std::size_t before = probe->tabs().size();
        tvtest::FileDialogAnswer answer(QString::fromStdString(file.string()));
        tvtest::TopCellAnswer top(topCell, true);
        top.firstRowWhenAbsent = true;
        QTest::mouseClick(panel->findChild<QPushButton*>("importFromImage"), Qt::LeftButton);
        if (!spinUntil([&] { return probe->tabs().size() == before + 1 && probe->tabs().back()->gdsIngestState() == 1; },
                       60000)) {
            ADD_FAILURE() << "no preview tab";
            return nullptr;
        }
        return probe->tabs().back();
    }

    // Import from the panel's button, ingest from the preview's own button;
    // the same tab then shows the published database. The preview tab is
    // handed to onPreview once its first frame is drawn. newName answers the
    // question of a database that exists already with a new name.
    ShapeDrawDialog* importAndIngest(const std::filesystem::path& file, const QString& topCell,
                                     const std::function<void(ShapeDrawDialog*)>& onPreview = {},
                                     const QString& newName = {}) {
        const std::size_t before = probe->tabs().size();
        ShapeDrawDialog* tab = importPreview(file, topCell);
        if (tab == nullptr) return nullptr;
        if (onPreview) {
            EXPECT_TRUE(spinUntil([&] { return !tab->persistentCanvasHost()->canvas()->is_drawing(); }));
            onPreview(tab);
        }
        const QString task = tab->gdsTaskId();
        // CIF and EBW files go into a standard database, named by the user.
        const bool cif = file.extension() == ".cif" || file.extension() == ".ebw";
        QStringList failures;
        // Ends with this call: the tab lives on and may fail an open later.
        QObject failureContext;
        QObject::connect(tab, &ShapeDrawDialog::persistentOpenFailed, &failureContext,
                         [&failures](const QString& why) { failures << why; });
        // A CIF file's ingest asks for its database's name: the one offered.
        // A GDS file whose database exists (a real file in a repeated run)
        // replaces it, or is given the new name when there is one.
        QTimer answers;
        answers.setInterval(10);
        QObject::connect(&answers, &QTimer::timeout, [&newName] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (!w->isVisible()) continue;
                if (w->objectName() == "ImportTargetDatabaseDialog") {
                    if (auto* buttons = w->findChild<QDialogButtonBox*>()) buttons->button(QDialogButtonBox::Ok)->click();
                } else if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "ImportTargetExistsBox") {
                    for (QAbstractButton* button : box->buttons()) {
                        if (button->text() ==
                            (newName.isEmpty() ? QStringLiteral("替换已有数据库") : QStringLiteral("使用新名称…"))) {
                            button->click();
                        }
                    }
                } else if (auto* input = qobject_cast<QInputDialog*>(w)) {
                    input->setTextValue(newName);
                    input->accept();
                }
            }
        });
        answers.start();
        QTest::mouseClick(tab->findChild<QPushButton*>("gdsIngestActionButton"), Qt::LeftButton);
        const bool published = spinUntil(
            [&] {
                // A CIF tab leaves the GDS ingest states when its database opens.
                return stateOf(task) == State::Completed && tab->gdsIngestState() == (cif ? 0 : 5) &&
                       tab->openReadiness().readyEmitted && !tab->persistentCanvasHost()->canvas()->is_drawing();
            },
            60000);
        if (!published) {
            const PersistentOpenReadiness& r = tab->openReadiness();
            ADD_FAILURE() << "the tab did not open on its published database: " << failures.join(" / ").toStdString()
                          << " state " << static_cast<int>(stateOf(task)) << " ingest " << tab->gdsIngestState()
                          << " prepared " << tab->persistentCanvasHost()->isPreparedNativeMode() << " flags "
                          << r.resultReceived << r.canvasOpened << r.documentApplied << r.selectionAvailable
                          << r.layerStylesRestored << r.dataValidated << r.firstFramePresented << " selection "
                          << tab->persistentCanvasHost()->checkSelectionAvailable().message.toStdString();
            return nullptr;
        }
        EXPECT_EQ(probe->tabs().size(), before + 1);
        EXPECT_EQ(probe->tabs().back(), tab) << "the same tab";
        return tab;
    }

    // Where (x, y) nm of the layout lies on the tab's canvas.
    static QPoint device(ShapeDrawDialog* tab, double xNm, double yNm) {
        KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
        const double dbu = host->view()->cellview(static_cast<unsigned>(host->view()->active_cellview_index())).layout()->dbu();
        const QPointF p = canvasWorldToDevice(host->canvas(), db::DPoint(xNm / 1000.0 / dbu, yNm / 1000.0 / dbu), dbu);
        return canvasRoundedPoint(p);
    }

    std::unique_ptr<MainWinView> window;
    std::unique_ptr<MainWinViewProbe> probe;
    ShapesManagerUI* panel = nullptr;
    GdsImportCoordinator* coordinator = nullptr;
};

}  // namespace windowtest
