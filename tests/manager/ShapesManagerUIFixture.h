#pragma once

// A workspace the panel lists through the real index: a database with two
// layer groups and a single table named like one of them, a database whose
// name holds "top", a cut result, and an unreadable database whose index rows
// (an illegal set, a name that is not UTF-8, an empty layer-set name) the
// scan keeps as they are; and the row menu as a test drives it.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "ManagerTestSupport.h"
#include "workspace/DBIndexStore.h"

namespace managertest {

class FixtureWorkspace {
public:
    FixtureWorkspace() {
        using namespace wstest;
        makeShapeDatabase(ws.database("chipA"), {"TOP_Layer_1", "TOP_Layer_2", "core_Layer_1", "TOP"});
        makeShapeDatabase(ws.database("laptop"), {"misc_Layer_4"});
        CutResultSpec cut;
        cut.cell = "Top";
        cut.table = "chipA_Top_Layer_1_cut";
        makeCutResult(ws.database("cutres"), cut);
        tvtest::writeFile(ws.database("odd"), std::string(4096, 'x'));
        DBIndexStore& store = DBIndexStore::instance();
        store.reload();
        for (const char* baseName : {"weird", "badname", "emptyname"}) {
            DBIndexEntry illegal;
            illegal.baseName = baseName;
            illegal.Name = "odd";
            illegal.sourceKind = "db";
            illegal.sourcePath = ws.database("odd").string();
            illegal.sourceCellName = "cell";
            illegal.desc.mType = 2;
            store.insertEntry(illegal);
        }
        exec(ws.index(), "UPDATE DBIndex SET baseName = CAST(X'626164FF' AS TEXT) WHERE baseName = 'badname';"
                         "UPDATE DBIndex SET baseName = '' WHERE baseName = 'emptyname';");
    }

    wstest::Workspace ws;
};

// Row of the model with these texts in columns 0, 1 and 3; -1 when none.
inline int rowOf(const QAbstractItemModel& model, const QString& baseName, const QString& databaseName,
                 const QString& type) {
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data().toString() == baseName && model.index(row, 1).data().toString() == databaseName &&
            model.index(row, 3).data().toString() == type) {
            return row;
        }
    }
    return -1;
}

// Opens the menu of the row, hands it to inspect, then chooses the enabled
// entry whose text is choose (or none).
inline void runMenu(ShapesManagerUI& panel, ShapesManagerUIProbe& probe, int row,
                    const std::function<void(QMenu*)>& inspect, const QString& choose = QString()) {
    ASSERT_GE(row, 0);
    ShapesManagerUI::setRowMenuAnswerForTesting([&](QMenu& menu) -> QAction* {
        if (inspect) inspect(&menu);
        for (QAction* action : menu.actions()) {
            if (action->text() == choose && action->isEnabled()) return action;
        }
        return nullptr;
    });
    const QRect rect = probe.table()->visualRect(probe.model()->index(row, 0));
    panel.on_shapeTable_contextMenu(rect.center());
    ShapesManagerUI::setRowMenuAnswerForTesting({});
}

// The tabs a panel hands over and the keys it asks to bring forward, in order.
struct PanelSignals {
    explicit PanelSignals(ShapesManagerUI& panel) {
        QObject::connect(&panel, &ShapesManagerUI::DrawDailogUICreated, &context,
                         [this](ShapeDrawDialog* tab) { tabs << QPointer<ShapeDrawDialog>(tab); });
        QObject::connect(&panel, &ShapesManagerUI::DrawDailogUIActivateRequested, &context,
                         [this](const QString& key) { activations << key; });
    }
    QObject context;
    QList<QPointer<ShapeDrawDialog>> tabs;
    QStringList activations;
};

}  // namespace managertest
