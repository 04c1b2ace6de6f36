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

#include "TabsTestSupport.h"
#include "TestSupport.h"
#include "db/TarveloShapes.h"
#include "panels/SelectedProperty.h"
#include "spatialite/SpatialiteFixture.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace paneltest {

namespace fs = std::filesystem;

inline QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// One shape table of a fixture database: its catalog Cell and layer, and the
// number of 1000 nm squares written into it (row ids 1..rows).
struct TableSpec {
    std::string name;
    std::string cell;
    int layer = 1;
    int rows = 0;
};

// A database "<name>.db" in the data root's "db" folder with EBW-style source
// tables (geometry editable) and their catalog rows.
inline fs::path writeSourceDatabase(const tvtest::DataRoot& root, const std::string& name,
                                    const std::vector<TableSpec>& tables) {
    const fs::path path = tvtest::copySpatialiteTemplate(root.path() / "db" / (name + ".db"));
    for (const TableSpec& table : tables) {
        TarveloShapes shapes(name, table.name, static_cast<std::uint8_t>(table.layer));
        for (std::int64_t i = 0; i < table.rows; ++i) {
            const std::int64_t x = i * 2000000;
            shapes.addPolygon({{x, 0}, {x + 1000000, 0}, {x + 1000000, 1000000}, {x, 1000000}, {x, 0}}, 1.0, "");
        }
        EXPECT_EQ(shapes.save(), TvErrSuccess);
    }
    tvtest::SqliteTestConnection c(path);
    c.exec("CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion INTEGER NOT NULL,"
           "cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER NOT "
           "NULL,inputContractVersion INTEGER NOT NULL);");
    for (const TableSpec& table : tables) {
        c.exec("INSERT INTO tv_graph_tables VALUES('" + table.name + "','source',1,'" + table.cell + "'," +
               std::to_string(table.layer) + ",1000,0,1);");
    }
    return path;
}

// A shape of the canvas bound to one database row.
struct BoundShape {
    std::string table;
    std::int64_t row = 0;
    int layer = 1;
    std::string cell = "TOP";
    ShapeSyncState sync = ShapeSyncState::Synced;
};

// Display ids 1, 2, ... in the order given; 1000 nm squares in a row.
inline DisplayDocument boundDocument(const std::vector<BoundShape>& shapes) {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    for (const BoundShape& s : shapes) {
        if (!document.findCell(s.cell)) document.addCell(s.cell, ShapeSyncState::Synced);
    }
    std::uint64_t id = 0;
    for (const BoundShape& s : shapes) {
        ++id;
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "db";
        shape.layer = static_cast<std::uint8_t>(s.layer);
        shape.cellName = s.cell;
        shape.instancePath = s.cell;
        shape.dbRowId = s.row;
        shape.binding.layer = static_cast<std::uint8_t>(s.layer);
        shape.binding.tableName = s.table;
        shape.binding.shapeId = s.row;
        shape.binding.rowId = s.row;
        shape.occurrences.push_back({static_cast<std::int64_t>(id), s.cell, s.cell, s.layer, 0});
        shape.syncState = s.sync;
        shape.dose = 1.0;
        const std::int64_t x = static_cast<std::int64_t>(id) * 2000000;
        shape.minX = x;
        shape.maxX = x + 1000000;
        shape.maxY = 1000000;
        EXPECT_TRUE(document.addShape(shape));
        DisplayShapeGeometry geometry;
        geometry.displayId = id;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        geometry.primaryPart.outline = {{x, 0}, {x + 1000000, 0}, {x + 1000000, 1000000}, {x, 1000000}};
        geometry.parts = {geometry.primaryPart};
        geometry.updatePointStatistics();
        EXPECT_TRUE(document.setShapeGeometry(geometry));
    }
    return document;
}

// A shown persistent-canvas tab of kind "db" on database path (empty: no
// database) showing document; name makes its document key unique.
inline std::unique_ptr<ShapeDrawDialog> tabShowing(const fs::path& path, const DisplayDocument& document,
                                                   const QString& name, const std::string& cell = "TOP",
                                                   int layer = 1) {
    tabtest::app();
    DBIndexEntry entry;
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
    EXPECT_TRUE(host->installDocument(document, 1000, index, &error, &reload)) << error.toStdString();
    QString reason;
    EXPECT_TRUE(tab->bindDocument(document, &reason, nullptr)) << reason.toStdString();
    return tab;
}

// The panel's widgets by object name.
struct PanelWidgets {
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
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->item(r, 0)->text() == label) return r;
        }
        return -1;
    }
    QString value(const QString& label) const {
        const int r = row(label);
        return r < 0 ? QString("<absent>") : table->item(r, 1)->text();
    }
    bool editable(const QString& label) const {
        const int r = row(label);
        return r >= 0 && (table->item(r, 1)->flags() & Qt::ItemIsEditable);
    }
    void setValue(const QString& label, const QString& text) {
        const int r = row(label);
        ASSERT_GE(r, 0) << label.toStdString();
        table->item(r, 1)->setText(text);
    }
    QStringList items(const QComboBox* box) const {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }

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

inline double storedDose(const fs::path& path, const std::string& table, std::int64_t row) {
    tvtest::SqliteTestConnection c(path, SQLITE_OPEN_READONLY);
    return std::stod(c.text("SELECT dose FROM \"" + table + "\" WHERE id=" + std::to_string(row)));
}

}  // namespace paneltest
