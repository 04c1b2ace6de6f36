/*
 * Puts real tabs and the real panel in front of a test and reads the results back from the
 * database file. A test writes a database, shows some of its rows with tabShowing, registers the
 * tab and builds the panel, then drives the panel through PanelWidgets. What the panel displays is
 * read from its table and status label, while storedDose asks the file itself, so a change that
 * reached only the screen is told apart from a saved one.
 */
#pragma once

// Fixtures of the selected-shape panel tests: source databases with their
// catalog in the data root of the test, documents whose shapes are bound to
// rows of those databases, and persistent-canvas tabs showing them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BoundDocumentFixtures.h"
#include "TabsTestSupport.h"
#include "TestSupport.h"
#include "panels/SelectedProperty.h"
#include "spatialite/SpatialiteFixture.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace paneltest {

namespace fs = std::filesystem;

inline QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

using tabtest::boundDocument;
using tabtest::BoundShape;
using tabtest::writeSourceDatabase;
using TableSpec = tabtest::SourceTableSpec;

// A shown persistent-canvas tab of kind "db" on database path (empty: no
// database) showing document; name makes its document key unique.
inline std::unique_ptr<ShapeDrawDialog> tabShowing(const fs::path& path, const DisplayDocument& document,
                                                   const QString& name, const std::string& cell = "TOP",
                                                   int layer = 1) {
    // Comes first because Qt cannot construct a widget before the application object exists.
    tabtest::app();
    DBIndexEntry entry;
    // An empty path yields a "preview" entry with an empty sourcePath, which FindOnOtherTabs uses
    // to get the panel's refusal for a tab without a database.
    entry.sourceKind = path.empty() ? "preview" : "db";
    entry.sourcePath = path.string();
    entry.sourceCellName = cell;
    entry.layer = layer;
    entry.coordinateUnitPm = 1000;
    auto tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, name, name, 0, nullptr);
    tab->resize(400, 300);
    tab->show();
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    host->setDocumentActive(true);
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    // EXPECT, not ASSERT, since gtest's fatal assertions need a void function. A failed install or
    // bind is therefore recorded and the tab is still returned.
    EXPECT_TRUE(host->installDocument(document, 1000, index, &error, &reload)) << error.toStdString();
    QString reason;
    EXPECT_TRUE(tab->bindDocument(document, &reason, nullptr)) << reason.toStdString();
    return tab;
}

// The panel's widgets by object name.
struct PanelWidgets {
    // findChild yields null when no descendant has both the type and the name, and nothing checks
    // that here, so an object renamed in the panel must be renamed here too.
    explicit PanelWidgets(SelectedProperty& panel)
        : cellScope(panel.findChild<QComboBox*>("propertyCellScope")),
          layerScope(panel.findChild<QComboBox*>("propertyLayerScope")),
          searchId(panel.findChild<QLineEdit*>("propertySearchId")),
          find(panel.findChild<QPushButton*>("propertyFind")),
          previous(panel.findChild<QPushButton*>("propertyPrevious")),
          next(panel.findChild<QPushButton*>("propertyNext")),
          list(panel.findChild<QComboBox*>("SelectedList")),
          table(panel.findChild<QTableWidget*>("shapePropertyTable")),
          details(panel.findChild<QPushButton*>("propertyGeometryDetails")),
          points(panel.findChild<QPlainTextEdit*>("propertyPoints")),
          save(panel.findChild<QPushButton*>("propertySave")),
          cancel(panel.findChild<QPushButton*>("propertyCancel")),
          batchDose(panel.findChild<QLineEdit*>("propertyBatchDose")),
          batchSelection(panel.findChild<QPushButton*>("propertyBatchSelection")),
          batchCell(panel.findChild<QPushButton*>("propertyBatchCell")),
          batchLayer(panel.findChild<QPushButton*>("propertyBatchLayer")),
          status(panel.findChild<QLabel*>("propertyStatus")) {}

    // The row of a label, -1 when absent.
    int row(const QString& label) const {
        // Labels sit in column 0 and values in column 1; the first matching row wins.
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->item(r, 0)->text() == label) return r;
        }
        return -1;
    }
    QString value(const QString& label) const {
        const int r = row(label);
        // The marker keeps a missing row distinct from one whose value is empty.
        return r < 0 ? QString("<absent>") : table->item(r, 1)->text();
    }
    bool editable(const QString& label) const {
        const int r = row(label);
        // The range test must come first, as row gives -1 for an unknown label; such a label
        // counts as not editable.
        return r >= 0 && (table->item(r, 1)->flags() & Qt::ItemIsEditable);
    }
    void setValue(const QString& label, const QString& text) {
        const int r = row(label);
        // A failure here leaves only setValue, and the calling test runs on.
        ASSERT_GE(r, 0) << label.toStdString();
        // setText ignores the item's flags, so it changes a read-only row as well; use editable to
        // test for that.
        table->item(r, 1)->setText(text);
    }
    QStringList items(const QComboBox* box) const {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }

    // Borrowed from the panel, hence valid only while it lives.
    QComboBox* cellScope;
    QComboBox* layerScope;
    QLineEdit* searchId;
    QPushButton* find;
    QPushButton* previous;
    QPushButton* next;
    QComboBox* list;
    QTableWidget* table;
    QPushButton* details;
    QPlainTextEdit* points;
    QPushButton* save;
    QPushButton* cancel;
    QLineEdit* batchDose;
    QPushButton* batchSelection;
    QPushButton* batchCell;
    QPushButton* batchLayer;
    QLabel* status;
};

// Each call opens its own read-only connection, so it sees committed data only. For "chip_Layer_1"
// and row 5 it runs SELECT dose FROM "chip_Layer_1" WHERE id=5; stod throws if the answer is not a
// number.
inline double storedDose(const fs::path& path, const std::string& table, std::int64_t row) {
    tvtest::SqliteTestConnection c(path, SQLITE_OPEN_READONLY);
    return std::stod(c.text("SELECT dose FROM \"" + table + "\" WHERE id=" + std::to_string(row)));
}

}  // namespace paneltest
