// Imports from the panel against the real coordinator and its real parse,
// offscreen: the import command's file dialog and suffix rule, the top-cell
// question, and the preview tabs of EBW and CIF files (their database names,
// titles, a key conflict, and what closing them does to the task). Each
// scenario runs in a child process (the index is a per-process singleton).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <map>
#include <memory>

#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "ShapesManagerUIFixture.h"
#include "display/GdsPreviewIndexEntry.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "import/TopCellSelectionDialog.h"
#include "tabs/ShapeDrawDialog.h"
#include "widgets/ImportDialogAnswers.h"

namespace {

using namespace managertest;
namespace fs = std::filesystem;
using State = GdsImportTaskState;
using tvtest::FileDialogAnswer;
using tvtest::TopCellAnswer;

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// Two unplaced cells: A (10 µm square) and B (20 µm square), 1 nm units.
std::string twoTopCells() {
    const std::vector<tvtest::GdsPoint> small = {{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}};
    const std::vector<tvtest::GdsPoint> large = {{0, 0}, {20000, 0}, {20000, 20000}, {0, 20000}};
    return tvtest::GdsTestWriter()
        .beginStructure("A")
        .boundary(1, 0, small)
        .endStructure()
        .beginStructure("B")
        .boundary(2, 0, large)
        .endStructure()
        .finish();
}

const std::string kCif = "DS 1;\nL 1;\nB 10 10 0 0;\nB 10 10 40 0;\nDF;\nC 1;\nE\n";

std::string oneCellEbw() {
    tvtest::EbwTestModel model;
    model.layer(1);
    model.cell(1, "PATTERN").entities.push_back(tvtest::ebwRectangle(11, 1, {0.0, 0.0}, 1000.0, 1000.0));
    return model.text();
}

// Task states as the coordinator emitted them, by task id, and the id of the
// last task started for each source path.
struct TaskLog {
    explicit TaskLog(GdsImportCoordinator* coordinator) {
        QObject::connect(coordinator, &GdsImportCoordinator::taskChanged, &context,
                         [this](const GdsImportTaskSnapshot& s) {
                             states[s.taskId] = s.state;
                             ids[s.sourcePath] = s.taskId;
                         });
    }
    State state(const QString& id) const {
        const auto it = states.find(id);
        return it == states.end() ? State::Created : it->second;
    }
    QString idFor(const fs::path& path) const {
        for (const auto& [source, id] : ids) {
            if (fs::path(source.toStdString()).filename() == path.filename()) return id;
        }
        return {};
    }
    QObject context;
    std::map<QString, State> states;
    std::map<QString, QString> ids;
};

}  // namespace

TV_CHILD_TEST(PanelImportCommandAndTopCell) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    GdsImportCoordinator* coordinator = probe.importCoordinator();
    TaskLog log(coordinator);
    PanelSignals seen(panel);
    QList<QPointer<ShapeDrawDialog>>& tabs = seen.tabs;
    tvtest::TempDir dir;
    const fs::path capitals = dir / "two.GDS";
    tvtest::writeGdsFile(capitals, twoTopCells());
    const fs::path refusedToo = dir / "three.gds";
    tvtest::writeGdsFile(refusedToo, twoTopCells());
    const fs::path text = dir / "notes.txt";
    tvtest::writeFile(text, "not a layout");
    auto* importButton = panel.findChild<QPushButton*>("importFromImage");
    ModalResponder boxes;

    // The suffix rule, through the panel's button: "txt" refused with its box,
    // an empty answer ignored.
    const struct {
        QString path;
        QStringList boxes;
    } refused[] = {{qpath(text), {"文件类型|请选择 GDS、CIF 或 EBW 图形文件。"}}, {QString(), {}}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path.toStdString());
        boxes.boxes.clear();
        FileDialogAnswer answer(c.path);
        importButton->click();
        EXPECT_EQ(answer.shown, 1);
        EXPECT_EQ(answer.caption, "Open File");
        EXPECT_EQ(answer.filters, QStringList({"图形文件 (*.gds *.cif *.ebw)", "EBW Files (*.ebw)",
                                               "GDS Files (*.gds)", "CIF Files (*.cif)"}));
        loopFor(20);
        EXPECT_EQ(boxes.boxes, c.boxes);
        EXPECT_FALSE(coordinator->hasSourceInWork());
        EXPECT_TRUE(probe.importProgressDialogs().isEmpty());
    }

    // "GDS" in capitals, through the workflow action: two top cells asked
    // for, B chosen; the native preview tab shows B under a "gds:" key.
    TopCellAnswer top("B", true);
    QAction* importAction = nullptr;
    for (QAction* action : panel.workflowActions()) {
        if (action->objectName() == "WorkflowImport") importAction = action;
    }
    ASSERT_NE(importAction, nullptr);
    {
        FileDialogAnswer answer(qpath(capitals));
        importAction->trigger();
        EXPECT_EQ(answer.shown, 1);
    }
    ASSERT_TRUE(loopUntil([&] { return log.state(log.idFor(capitals)) == State::Parsed && !tabs.isEmpty(); }));
    const QString chosenId = log.idFor(capitals);
    EXPECT_EQ(top.asked, 1);
    EXPECT_EQ(top.offered, QStringList({"A", "B"}));
    ASSERT_EQ(tabs.size(), 1);
    ShapeDrawDialog* tab = tabs.first();
    ASSERT_TRUE(tab->cellProjection().has_value());
    EXPECT_EQ(tab->cellProjection()->rootCellName, "B");
    EXPECT_EQ(tab->cellProjection()->maxX - tab->cellProjection()->minX, 20000LL * 1000);
    EXPECT_TRUE(tab->documentKey().startsWith("gds:")) << tab->documentKey().toStdString();
    EXPECT_EQ(probe.importPreviewTabs().value(chosenId).data(), tab);
    ASSERT_TRUE(loopUntil([&] { return tab->gdsIngestState() == 1; }));
    QPointer<GdsImportProgressDialog> dialog = probe.importProgressDialogs().value(chosenId);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());

    // Rejecting the question cancels the task: dialog closed, no tab, no row.
    top.set("A", false);
    panel.importGDS(qpath(refusedToo));
    ASSERT_TRUE(loopUntil([&] { return log.state(log.idFor(refusedToo)) == State::Cancelled; }));
    const QString rejectedId = log.idFor(refusedToo);
    EXPECT_EQ(top.asked, 2);
    loopUntil([&] { return !probe.importProgressDialogs().contains(rejectedId); }, 2000);
    EXPECT_FALSE(probe.importProgressDialogs().contains(rejectedId));
    EXPECT_EQ(tabs.size(), 1);
    EXPECT_FALSE(probe.importPreviewTabs().contains(rejectedId));
    EXPECT_EQ(probe.model()->findImportTaskRow(rejectedId), -1);
    EXPECT_EQ(coordinator->taskSnapshot(chosenId)->state, State::Parsed) << "the other task is untouched";
    delete tab;
}
TEST(ShapesManagerUIImportFlow, ImportCommandAndTopCell) {
    tvtest::expectChildPassed(tvtest::runChild("PanelImportCommandAndTopCell"));
}

// Whether the file dialog's window is activated before the answer comes is a
// matter of timing; once it is, the dialog's name field has the focus.
TV_CHILD_TEST(FileAnswerToAnActivatedDialog) {
    app();
    tvtest::TempDir dir;
    const fs::path file = dir / "one.gds";
    tvtest::writeGdsFile(file, twoTopCells());
    std::unique_ptr<FileDialogAnswer> answer;
    QTimer waitForActivation;
    waitForActivation.setInterval(5);
    QObject::connect(&waitForActivation, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (answer == nullptr && dialog != nullptr && QApplication::activeWindow() == dialog) {
            answer = std::make_unique<FileDialogAnswer>(qpath(file));
        }
    });
    waitForActivation.start();
    QTimer::singleShot(10000, [] {
        if (QWidget* stuck = QApplication::activeModalWidget()) stuck->close();
    });
    const QString chosen = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Open File"), qpath(dir.path()),
                                                        QStringLiteral("GDS Files (*.gds)"));
    ASSERT_NE(answer, nullptr) << "the dialog was never activated";
    EXPECT_EQ(answer->shown, 1);
    EXPECT_EQ(chosen.toStdString(), file.string());
}
TEST(ShapesManagerUIImportFlow, FileAnswerToAnActivatedDialog) {
    tvtest::expectChildPassed(tvtest::runChild("FileAnswerToAnActivatedDialog"));
}

TV_CHILD_TEST(PanelStandardPreviews) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    GdsImportCoordinator* coordinator = probe.importCoordinator();
    TaskLog log(coordinator);
    PanelSignals seen(panel);
    QList<QPointer<ShapeDrawDialog>>& tabs = seen.tabs;
    tvtest::TempDir dir;
    const fs::path cif = dir / "chip.cif";
    tvtest::writeFile(cif, kCif);
    const fs::path ebw = dir / "pattern.ebw";
    tvtest::writeFile(ebw, oneCellEbw());
    static const QRegularExpression previewName("^preview_[0-9a-f]{32}$");

    // Each file opens its preview tab under a fresh preview database; closing
    // the CIF tab before "开始入库" cancels its task, closing the EBW tab after
    // the ingest request leaves the task running.
    const struct {
        fs::path path;
        bool ingestFirst;
    } cases[] = {{cif, false}, {ebw, true}};
    QSet<QString> databases;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const qsizetype before = tabs.size();
        panel.importGDS(qpath(c.path));
        ASSERT_TRUE(loopUntil([&] { return tabs.size() > before; }));
        const QString id = log.idFor(c.path);
        ShapeDrawDialog* tab = tabs.last();
        const QString database = tab->viewState().databaseName;
        EXPECT_TRUE(previewName.match(database).hasMatch()) << database.toStdString();
        databases << database;
        const QString file = QString::fromStdString(c.path.filename().string());
        EXPECT_TRUE(tab->tabTitle().startsWith(file + ":")) << tab->tabTitle().toStdString();
        EXPECT_TRUE(tab->tabTitle().endsWith("（未入库）")) << tab->tabTitle().toStdString();
        EXPECT_EQ(tab->tabTitle(), QStringLiteral("%1:%2（未入库）").arg(file, tab->viewState().tableName));
        EXPECT_EQ(tab->windowTitle(), tab->tabTitle());
        EXPECT_EQ(probe.importPreviewTabs().value(id).data(), tab);
        EXPECT_EQ(tab->gdsIngestState(), 1);
        EXPECT_TRUE(probe.openDocumentKeys().contains(tab->documentKey()));

        if (c.ingestFirst) {
            ASSERT_TRUE(coordinator->startIngest(id));
        }
        const QString key = tab->documentKey();
        delete tab;
        EXPECT_FALSE(probe.importPreviewTabs().contains(id));
        EXPECT_FALSE(probe.openDocumentKeys().contains(key));
        ASSERT_TRUE(loopUntil([&] { return isFinalImportTaskState(log.state(id)); }));
        if (c.ingestFirst) {
            EXPECT_EQ(log.state(id), State::Completed) << coordinator->taskSnapshot(id)->message.toStdString();
        } else {
            EXPECT_EQ(log.state(id), State::Cancelled);
        }
    }
    EXPECT_EQ(databases.size(), 2);

    // A key conflict resolved for the open tab: without a prepared display
    // the preview is keyed by its file; the panel already holds that key and
    // the user switches to the open tab, so the task is cancelled.
    QObject::disconnect(coordinator, &GdsImportCoordinator::previewReady, &panel, nullptr);
    std::map<QString, DisplayDocument> documents;
    QObject::connect(coordinator, &GdsImportCoordinator::previewReady, &seen.context,
                     [&](const QString& id, const DisplayDocument& document) { documents[id] = document; });
    panel.importGDS(qpath(cif));
    ASSERT_TRUE(loopUntil([&] { return documents.count(log.idFor(cif)) != 0; }));
    const QString id = log.idFor(cif);
    EXPECT_NE(coordinator->takePreparedDisplay(id), nullptr);
    const DBIndexEntry entry = makeGdsDocumentIndexEntry(qpath(cif), documents[id]);
    const QString key = panel.documentKeyForEntry(entry, QString::fromStdString(entry.Name),
                                                  QString::fromStdString(entry.baseName));
    probe.openDocumentKeys().insert(key);
    const qsizetype before = tabs.size();
    {
        ModalResponder answer(QStringLiteral("切换到已打开 tab"));
        probe.onPreviewReady(id, documents[id]);
        ASSERT_EQ(answer.boxes.size(), 1);
        EXPECT_TRUE(answer.boxes.first().startsWith("版图已打开|")) << answer.boxes.first().toStdString();
    }
    EXPECT_EQ(seen.activations, QStringList({key}));
    EXPECT_EQ(tabs.size(), before);
    EXPECT_FALSE(probe.importPreviewTabs().contains(id));
    ASSERT_TRUE(loopUntil([&] { return log.state(id) == State::Cancelled; }));
    EXPECT_TRUE(probe.openDocumentKeys().contains(key)) << "the open tab keeps its key";
}
TEST(ShapesManagerUIImportFlow, StandardPreviews) {
    tvtest::expectChildPassed(tvtest::runChild("PanelStandardPreviews"));
}

// A truncated GDS file: the task fails with its text in the progress dialog,
// no tab and no row come of it, and the file can be imported again.
TV_CHILD_TEST(PanelTruncatedGds) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    GdsImportCoordinator* coordinator = probe.importCoordinator();
    TaskLog log(coordinator);
    PanelSignals seen(panel);
    tvtest::TempDir dir;
    const fs::path file = dir / "cut.gds";
    const std::string whole = twoTopCells();
    tvtest::writeGdsFile(file, whole.substr(0, whole.size() / 2));

    panel.importGDS(qpath(file));
    ASSERT_TRUE(loopUntil([&] { return log.state(log.idFor(file)) == State::Failed; }));
    const QString id = log.idFor(file);
    const QString message = coordinator->taskSnapshot(id)->message;
    EXPECT_FALSE(message.isEmpty());
    QPointer<GdsImportProgressDialog> dialog = probe.importProgressDialogs().value(id);
    ASSERT_FALSE(dialog.isNull());
    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(message)) << message.toStdString();
    loopFor(50);
    EXPECT_TRUE(seen.tabs.isEmpty());
    EXPECT_FALSE(probe.importPreviewTabs().contains(id));
    EXPECT_EQ(probe.model()->findImportTaskRow(id), -1);

    panel.importGDS(qpath(file));
    ASSERT_TRUE(loopUntil([&] { return log.idFor(file) != id; })) << "a new task for the same file";
    EXPECT_TRUE(loopUntil([&] { return log.state(log.idFor(file)) == State::Failed; }));
}
TEST(ShapesManagerUIImportFlow, TruncatedGdsFails) {
    tvtest::expectChildPassed(tvtest::runChild("PanelTruncatedGds"));
}
