/*
 * Supplies the workflow tests with source databases, index entries and ways to drive a dialog
 * without a user. SourceDatabase writes shape tables through short-lived connections of its own
 * and then adds the matching catalog row, while rectangle and circle build the shapes it stores.
 * ChipDatabaseTest has a subclass fill such a database and compares the file's bytes before and
 * after the test. The dialog helpers rest on the Qt event loop: pressOk answers a box through
 * withNextModal, and waitForRange polls through turnUntil.
 */
#include "WorkflowFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTimer>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "db/TvDBUtils.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "workflow/ConvertParamWin.h"

namespace wftest {

// QApplication keeps references to argc and argv for its whole life, so both are static. The
// instance is built on the first call and not deleted here, which keeps it out of static
// destruction at exit.
QApplication* app() {
    static int argc = 1;
    static char name[] = "test_workflow";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

FixtureShape rectangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    std::ostringstream wkt;
    wkt << "POLYGON((" << x0 << ' ' << y0 << ", " << x1 << ' ' << y0 << ", " << x1 << ' ' << y1 << ", " << x0 << ' '
        << y1 << ", " << x0 << ' ' << y0 << "))";
    return {"Polygon", wkt.str()};
}

FixtureShape circle(std::int64_t cx, std::int64_t cy, double radius) {
    // The cast drops the fraction, so a radius of 2.7 gives a square reaching 2 to each side while
    // the radius field keeps 2.7.
    const auto r = static_cast<std::int64_t>(radius);
    FixtureShape shape = rectangle(cx - r, cy - r, cx + r, cy + r);
    shape.type = "Circle";
    shape.centerX = cx;
    shape.centerY = cy;
    shape.radius = radius;
    return shape;
}

SourceDatabase::SourceDatabase(std::filesystem::path path, bool withCatalog)
    : path_(std::move(path)), withCatalog_(withCatalog) {
    // The copy comes first because exec opens the file at path_.
    tvtest::copySpatialiteTemplate(path_);
    if (withCatalog_) {
        exec("CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY, role TEXT NOT NULL, schemaVersion INTEGER NOT "
             "NULL, cellName TEXT NOT NULL, layer INTEGER NOT NULL, coordinateUnitPm INTEGER NOT NULL, generation "
             "INTEGER NOT NULL, inputContractVersion INTEGER NOT NULL);");
    }
}

void SourceDatabase::exec(const std::string& sql) {
    tvtest::SqliteTestConnection db(path_);
    db.exec(sql);
}

void SourceDatabase::registerTable(const std::string& table, const std::string& cell, int layer) {
    if (!withCatalog_) return;
    // Values go by position and must follow the column order of the CREATE TABLE in the
    // constructor. tableName is the primary key, so registering the same table twice fails.
    exec("INSERT INTO tv_graph_tables VALUES('" + table + "', 'source', 1, '" + cell + "', " + std::to_string(layer) +
         ", 1000, 0, 1);");
}

void SourceDatabase::addLayerTable(const std::string& table, const std::vector<FixtureShape>& shapes,
                                   const std::string& cell, int layer) {
    {
        // The inner block ends this connection before registerTable opens another one on the same
        // file.
        tvtest::SqliteTestConnection db(path_);
        if (createShapeTableWithBlob(db.get(), table) != 0) throw std::runtime_error("shape table " + table);
        db.exec("BEGIN;");
        for (const FixtureShape& shape : shapes) {
            std::ostringstream sql;
            // Seventeen digits bring a double back exactly; the default of six would write
            // 1234567.5 as 1.23457e+06.
            sql.precision(17);
            sql << "INSERT INTO " << table
                << "(type, dose, extra, centerX, centerY, radius1, radius2, angle1, angle2, orgID, groupID, geometry) "
                   "VALUES('"
                << shape.type << "', 1.0, '', " << shape.centerX << ", " << shape.centerY << ", " << shape.radius
                << ", 0, 0, 0, -1, -1, GeomFromText('" << shape.wkt << "', 3857));";
            db.exec(sql.str());
        }
        db.exec("COMMIT;");
        if (recoverGeometryColumn(db.get(), table) != 0) throw std::runtime_error("geometry column " + table);
    }
    registerTable(table, cell, layer);
}

void SourceDatabase::addSquares(const std::string& table, std::int64_t n, const std::string& cell, int layer) {
    {
        tvtest::SqliteTestConnection db(path_);
        if (createShapeTableWithBlob(db.get(), table) != 0) throw std::runtime_error("shape table " + table);
        // Square i is 5 wide with a pitch of 10, and the layer shifts it in y: i = 3 on layer 2
        // covers (30, 20) to (35, 25). The first SELECT yields its row before n is compared, so n
        // = 0 still stores one square.
        db.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
                ") INSERT INTO " + table +
                "(id, type, dose, extra, centerX, centerY, radius1, radius2, angle1, angle2, orgID, groupID, "
                "geometry) SELECT i, 'Polygon', 1.0, '', 0, 0, 0, 0, 0, 0, -1, -1, BuildMbr(i * 10, " +
                std::to_string(layer * 10) + ", i * 10 + 5, " + std::to_string(layer * 10 + 5) + ", 3857) FROM k;");
        if (recoverGeometryColumn(db.get(), table) != 0) throw std::runtime_error("geometry column " + table);
    }
    registerTable(table, cell, layer);
}

DBIndexEntry layerSetEntry(const std::string& setName, const std::string& databaseName, const std::string& kind,
                           const std::string& sourcePath, const std::string& cell, const std::vector<int>& layers) {
    DBIndexEntry entry;
    entry.baseName = setName;
    entry.Name = databaseName;
    entry.sourceKind = kind;
    entry.sourcePath = sourcePath;
    entry.sourceCellName = cell;
    entry.coordinateUnitPm = 1000;
    for (int layer : layers) {
        const std::string name = "Layer_" + std::to_string(layer);
        // Set "A" with layer 2 gives the description name "Layer_2" and the table "A_Layer_2". The
        // number is narrowed to eight bits, so layers must stay within 127.
        entry.desc.addLayer(static_cast<std::int8_t>(layer), name, setName + "_" + name);
    }
    return entry;
}

void withNextModal(const std::function<void(QWidget*)>& handler, const std::function<void()>& action) {
    bool handled = false;
    // A zero timer fires at the next turn of an event loop. When action opens a modal box, that
    // turn is the box's own nested loop, so the handler runs while action is still blocked.
    QTimer::singleShot(0, app(), [&] {
        if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr) {
            handled = true;
            handler(modal);
        }
    });
    action();
    // With no modal the timer has not fired yet; let it run now, so that it
    // never answers a later test's box.
    if (!handled) QApplication::processEvents();
}

bool turnUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // The condition is tested before the clock, so a condition that already holds returns true
        // without handling any event. One slow event handler can carry the wait past limitMs.
        if (clock.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool waitForRange(const ConvertParamWin& dialog) {
    return turnUntil([&dialog] { return !dialog.isRangePending(); });
}

QString pressOk(ConvertParamWin& dialog) {
    QString text;
    withNextModal(
        [&text](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr) return;
            text = box->windowTitle() + "|" + box->text();
            for (QAbstractButton* button : box->buttons()) {
                // The button is found by role, not by label. A Yes/No box has no button of this
                // role and is closed below instead.
                if (box->buttonRole(button) == QMessageBox::AcceptRole) {
                    button->click();
                    return;
                }
            }
            box->close();
        },
        [&dialog] { dialog.ok->click(); });
    return text;
}

void ChipDatabaseTest::SetUp() {
    app();
    databasePath = dataFilePath("db", "chipdb.db");
    database = std::make_unique<SourceDatabase>(databasePath);
    // fill is virtual and so is called here rather than from a constructor, where the subclass's
    // version would not be reached. The bytes are taken after it, so its writes belong to the
    // baseline.
    fill(*database);
    rememberBytes();
}

void ChipDatabaseTest::TearDown() {
    EXPECT_EQ(fileBytes(databasePath), bytesBefore) << "the source database was written";
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives an empty string, not an error.
    out << in.rdbuf();
    return out.str();
}

int openDescriptorsOf(const std::filesystem::path& path) {
    int count = 0;
    std::error_code ec;
    // The links under /proc/self/fd hold resolved absolute paths, so the wanted path is resolved
    // too. For a missing file it comes back empty and the count is 0.
    const std::filesystem::path wanted = std::filesystem::canonical(path, ec);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), linkError);
        if (!linkError && target == wanted) ++count;
    }
    return count;
}

}  // namespace wftest
