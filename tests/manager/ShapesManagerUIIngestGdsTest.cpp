// A GDS file imported from the panel with the real coordinator, reader,
// publication and publication gate, offscreen: the ingest starts without a
// target question; a completion refused after the publication leaves the
// task Failed with its database published, indexed and listed at once; the
// retry of that task publishes again and switches the native tab; a re-ingest
// answered No leaves the published database as it was; the promotion's
// sidecar checks made on the persist worker end as on the GUI thread, and
// check the staged rows no second time where the staging checked them. A CIF
// and an EBW file end in tabs reopened from their databases. Child processes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "EbwTestWriter.h"
#include "GdsTestLayouts.h"
#include "GdsTestWriter.h"
#include "IngestTestSupport.h"
#include "ShapesManagerUIFixture.h"
#include "canvas/LayoutGeometrySession.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "spatialite/SpatialiteFixture.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using namespace managertest;
namespace fs = std::filesystem;
using State = GdsImportTaskState;
using Sidecar = std::shared_ptr<const LayoutBusinessSidecarV2>;

std::string squaresGds(int count) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP");
    for (int i = 0; i < count; ++i) {
        const std::int32_t x = i * 20000;
        writer.boundary(1, 0, {{x, 0}, {x + 10000, 0}, {x + 10000, 10000}, {x, 10000}});
    }
    return writer.endStructure().finish();
}

struct Road {
    explicit Road(ShapesManagerUI& panel) : probe{panel}, coordinator(*probe.importCoordinator()) {}
    State state(const QString& id) const {
        const std::optional<GdsImportTaskSnapshot> s = coordinator.taskSnapshot(id);
        return s ? s->state : State::Cancelling;
    }
    // The task of the file once it is Parsed with its preview tab.
    QString parsedTaskOf(const QString& file) {
        QString id;
        EXPECT_TRUE(loopUntil([&] {
            id = coordinator.taskIdForPathKey(GdsImportCoordinator::normalizedPathKey(
                GdsImportCoordinator::canonicalPath(file)));
            return !id.isEmpty() && state(id) == State::Parsed && probe.importPreviewTabs().value(id);
        }));
        return id;
    }
    bool settled(const QString& id, State wanted) {
        const bool done = loopUntil([&] { return state(id) == wanted && !coordinator.hasActiveWork(); }, 60000);
        if (!done) {
            const std::optional<GdsImportTaskSnapshot> s = coordinator.taskSnapshot(id);
            ADD_FAILURE() << "task " << id.toStdString() << " in state " << (s ? static_cast<int>(s->state) : -1)
                          << ": " << (s ? s->message.toStdString() : std::string());
        }
        return done;
    }
    int listRows(const QString& database) {
        int rows = 0;
        for (int row = 0; row < probe.model()->rowCount(); ++row) {
            rows += probe.model()->index(row, 1).data().toString() == database ? 1 : 0;
        }
        return rows;
    }
    QString status() { return probe.panel.findChild<QLabel*>("statusLabel")->text(); }

    ShapesManagerUIProbe probe;
    GdsImportCoordinator& coordinator;
};

}  // namespace

TV_CHILD_TEST(PanelGdsIngestRoad) {
    app();
    // Index rows the publication can read back: no fixture oddities.
    struct { wstest::Workspace ws; } fixture;
    ShapesManagerUI panel;
    Road road(panel);
    ShapesManagerUIProbe& probe = road.probe;
    tvtest::TempDir sources;
    const fs::path gds = sources.path() / "chip.gds";
    tvtest::writeFile(gds, squaresGds(3));
    TargetDialogDriver driver;

    // The panel's own hooks, except that the completion is refused while the
    // index, read on a connection of the test's own, already holds the
    // published database: the refusal comes after the publication.
    std::atomic<bool> committed{false};
    std::atomic<bool> refuseCompletion{true};
    const auto indexed = [&] {
        tvtest::SqliteTestConnection index(fixture.ws.index(), SQLITE_OPEN_READONLY,
                                           tvtest::SqliteTestConnection::Spatialite::Skip);
        return index.integer("SELECT count(*) FROM DBIndex WHERE Name = 'chip' AND sourceKind = 'gds'") == 1;
    };
    probe.importCoordinator()->setNativeLayoutHooks(
        [&](const QString& id, std::uint64_t generation, std::unique_ptr<PreparedLayoutGeometry> layout, QString& e) {
            return probe.install(id, generation, std::move(layout), e);
        },
        [&](const QString& id, std::uint64_t generation, Sidecar sidecar, QString& ticket, QString& e) {
            return probe.prepare(id, generation, sidecar, ticket, e);
        },
        [&](const QString& id, std::uint64_t generation, const QString& ticket, Sidecar sidecar, QString& e) {
            if (refuseCompletion && indexed()) {
                committed = true;
                e = QStringLiteral("completion refused after publication");
                return false;
            }
            return probe.complete(id, generation, ticket, sidecar, e);
        },
        [&](const QString& id, std::uint64_t generation, const QString& ticket, QString& e) {
            return probe.abort(id, generation, ticket, e);
        });

    panel.importGDS(QString::fromStdString(gds.string()));
    const QString first = road.parsedTaskOf(QString::fromStdString(gds.string()));
    ASSERT_FALSE(first.isEmpty());
    QPointer<ShapeDrawDialog> tab = probe.importPreviewTabs().value(first);
    ASSERT_TRUE(probe.layoutSessions().contains(tab.data()));
    const QString previewKey = tab->documentKey();
    EXPECT_EQ(road.listRows("chip"), 0);

    // GDS: the ingest starts at once, no target question.
    EXPECT_TRUE(panel.startIngestForTask(first));
    EXPECT_EQ(driver.opened, 0);
    ASSERT_TRUE(road.settled(first, State::Failed));
    // The panel hears of the failure through a queued signal, after the
    // coordinator has settled.
    ASSERT_TRUE(loopUntil([&] { return probe.persistingTasks().isEmpty() && tab->gdsIngestState() == 4; }))
        << tab->gdsIngestState();
    EXPECT_TRUE(committed);
    EXPECT_EQ(road.coordinator.taskSnapshot(first)->message.toStdString(), "completion refused after publication");
    // Published and indexed, and listed without a reload by the user.
    ASSERT_TRUE(fs::exists(fixture.ws.database("chip")));
    {
        tvtest::SqliteTestConnection index(fixture.ws.index(), SQLITE_OPEN_READONLY,
                                           tvtest::SqliteTestConnection::Spatialite::Skip);
        EXPECT_EQ(index.integer("SELECT count(*) FROM DBIndex WHERE Name = 'chip' AND sourceKind = 'gds'"), 1);
    }
    EXPECT_EQ(road.listRows("chip"), 1);
    EXPECT_TRUE(probe.persistingTasks().isEmpty());
    EXPECT_EQ(tab->gdsIngestState(), 4);
    EXPECT_EQ(tab->documentKey(), previewKey);

    // The retry persists the parsed file again and switches the native tab;
    // the database the failed attempt published is replaced only on the
    // user's word.
    refuseCompletion = false;
    const std::string publishedBefore = tvtest::readFile(fixture.ws.database("chip"));
    {
        ModalResponder boxes("替换已有数据库");
        EXPECT_TRUE(panel.startIngestForTask(first));
        EXPECT_EQ(boxes.boxes.size(), 1);
    }
    const QString retried = tab->gdsTaskId();
    ASSERT_NE(retried, first);
    ASSERT_TRUE(road.settled(retried, State::Completed));
    ASSERT_TRUE(loopUntil([&] { return tab->gdsIngestState() == 5; }));
    EXPECT_EQ(road.status(), "数据库与 native 画布已同步更新");
    EXPECT_TRUE(tab->documentKey().startsWith("gds:"));
    EXPECT_TRUE(tab->tabTitle().startsWith("chip:")) << tab->tabTitle().toStdString();
    EXPECT_EQ(probe.model()->findImportTaskRow(retried), -1);
    EXPECT_EQ(probe.model()->findImportTaskRow(first), -1);
    EXPECT_FALSE(probe.importProgressDialogs().value(retried));
    EXPECT_FALSE(probe.reservedPreviewKeys().contains(retried));
    EXPECT_EQ(road.listRows("chip"), 1);
    EXPECT_EQ(driver.opened, 0);

    // A re-ingest from the tab, answered No: cancelled, the database as it was.
    const std::string published = tvtest::readFile(fixture.ws.database("chip"));
    EXPECT_NE(published, std::string());
    static_cast<void>(publishedBefore);
    {
        ModalResponder boxes("&No");
        auto* button = tab->findChild<QPushButton*>("gdsIngestActionButton");
        ASSERT_EQ(button->text(), "重新入库");
        button->click();
        const QString again = road.parsedTaskOf(QString::fromStdString(gds.string()));
        ASSERT_FALSE(again.isEmpty());
        EXPECT_EQ(probe.importPreviewTabs().value(again), tab.data()) << "the same tab takes the re-read file";
        EXPECT_FALSE(panel.startIngestForTask(again));
        EXPECT_EQ(boxes.boxes.size(), 1);
        ASSERT_TRUE(road.settled(again, State::Cancelled));
        ASSERT_TRUE(loopUntil([&] { return tab->gdsIngestState() == 5; }));
    }
    EXPECT_EQ(tvtest::readFile(fixture.ws.database("chip")), published);
    EXPECT_EQ(road.listRows("chip"), 1);
    delete tab.data();
}
TEST(ShapesManagerUIIngestGds, FailedCompletionRetryAndReingest) {
    tvtest::expectChildPassed(tvtest::runChild("PanelGdsIngestRoad"));
}

// Answers the "使用新名称" input with its proposal, noting it.
class NewNameAnswer : public QObject {
public:
    NewNameAnswer() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* input = qobject_cast<QInputDialog*>(widget);
                if (input == nullptr || !input->isVisible()) continue;
                proposal = input->textValue();
                input->accept();
            }
        });
        timer_.start();
    }
    QString proposal;

private:
    QTimer timer_;
};

// The promotion's two sidecar checks (at a million shapes, seconds each)
// are made on the persist worker: the panel's hooks find both answers
// waiting, and the ingest of a flat and of a turned, mirrored array layout
// ends published as with the checks on the GUI thread. Rows the check
// refuses fail the ingest with the same state and text whether the refusal
// was made ahead or by the GUI thread, and nothing is published.
TV_CHILD_TEST(PanelGdsIngestChecksOnTheWorker) {
    app();
    struct { wstest::Workspace ws; } fixture;
    ShapesManagerUI panel;
    Road road(panel);
    ShapesManagerUIProbe& probe = road.probe;
    tvtest::TempDir sources;

    // What the hooks found, and the rows a refused case hands the preparation
    // in place of the staging's: one shape without its rows.
    bool dropRows = false;
    std::mutex mutex;
    std::map<const LayoutBusinessSidecarV2*, Sidecar> handed;
    const auto rowsHanded = [&](const Sidecar& staged) {
        const std::lock_guard lock(mutex);
        if (!dropRows) return staged;
        Sidecar& changed = handed[staged.get()];
        if (!changed) {
            auto copy = std::make_shared<LayoutBusinessSidecarV2>(*staged);
            copy->localShapes.front().bindings.clear();
            changed = copy;
        }
        return changed;
    };
    std::vector<std::string> waiting;
    QList<QPointer<ShapeDrawDialog>> tabs;
    const auto candidateOf = [&](const QString& id) {
        Sidecar candidate;
        if (const auto session = probe.layoutSessions().value(probe.importPreviewTabs().value(id).data())) {
            session->slotSnapshot(1, &candidate);
        }
        return candidate;
    };
    probe.importCoordinator()->setNativeLayoutHooks(
        [&](const QString& id, std::uint64_t generation, std::unique_ptr<PreparedLayoutGeometry> layout, QString& e) {
            return probe.install(id, generation, std::move(layout), e);
        },
        [&](const QString& id, std::uint64_t generation, Sidecar sidecar, QString& ticket, QString& e) {
            const Sidecar rows = rowsHanded(sidecar);
            if (LayoutGeometrySession::hasAnswerAhead(candidateOf(id), rows)) waiting.push_back("prepare");
            return probe.prepare(id, generation, rows, ticket, e);
        },
        [&](const QString& id, std::uint64_t generation, const QString& ticket, Sidecar sidecar, QString& e) {
            if (LayoutGeometrySession::hasAnswerAhead(candidateOf(id), sidecar)) waiting.push_back("complete");
            return probe.complete(id, generation, ticket, sidecar, e);
        },
        [&](const QString& id, std::uint64_t generation, const QString& ticket, QString& e) {
            return probe.abort(id, generation, ticket, e);
        });

    struct Outcome {
        State state;
        QString message;
        int ingestState = 0;
        std::size_t boundRows = 0;
        std::uint64_t rowChecks = 0;  // passes over the staged rows
        std::uint64_t gateFallbacks = 0;
    };
    // Ingests the stream as <stem>.gds; with the checks ahead made as the
    // panel makes them, or by the test's own hook (the rows handed), or not.
    enum class Checks { Panel, Handed, None };
    const auto ingest = [&](const std::string& stem, const std::string& stream, Checks checks) {
        if (checks == Checks::Handed) {
            probe.importCoordinator()->setPromotionCheckHook([&](Sidecar installed, Sidecar staged, Sidecar confirmed) {
                if (confirmed) LayoutGeometrySession::checkCompletionAhead(staged, confirmed);
                else LayoutGeometrySession::checkPreparationAhead(installed, rowsHanded(staged));
            });
        } else if (checks == Checks::None) {
            probe.importCoordinator()->setPromotionCheckHook(nullptr);
        }
        waiting.clear();
        {
            const std::lock_guard lock(mutex);
            handed.clear();
        }
        const fs::path gds = sources.path() / (stem + ".gds");
        tvtest::writeFile(gds, stream);
        panel.importGDS(QString::fromStdString(gds.string()));
        const QString id = road.parsedTaskOf(QString::fromStdString(gds.string()));
        QPointer<ShapeDrawDialog> tab = probe.importPreviewTabs().value(id);
        EXPECT_TRUE(tab);
        const std::uint64_t checksBefore = LayoutBusinessSidecarV2::writerRowChecks();
        const std::uint64_t fallbacksBefore = LayoutBusinessSidecarV2::provisionalCheckFallbacks();
        EXPECT_TRUE(panel.startIngestForTask(id));
        Outcome out;
        EXPECT_TRUE(loopUntil(
            [&] {
                out.state = road.state(id);
                return (out.state == State::Completed || out.state == State::Failed) && !road.coordinator.hasActiveWork() &&
                       probe.persistingTasks().isEmpty() && tab && tab->gdsIngestState() >= 4 &&
                       (out.state == State::Failed || (tab->gdsIngestState() == 5 && tab->openReadiness().dataValidated));
            },
            60000));
        out.message = road.coordinator.taskSnapshot(id)->message;
        out.rowChecks = LayoutBusinessSidecarV2::writerRowChecks() - checksBefore;
        out.gateFallbacks = LayoutBusinessSidecarV2::provisionalCheckFallbacks() - fallbacksBefore;
        if (tab) {
            out.ingestState = tab->gdsIngestState();
            tabs.push_back(tab);
            Sidecar baseline;
            if (const auto session = probe.layoutSessions().value(tab.data())) session->slotSnapshot(2, &baseline);
            for (std::size_t i = 0; baseline && i < baseline->localShapes.size(); ++i) {
                for (const GdsCandidateBinding& binding : baseline->localShapes[i].bindings) {
                    out.boundRows += binding.confirmed ? 1 : 0;
                }
            }
            if (out.state == State::Completed) {
                EXPECT_TRUE(tab->tabTitle().startsWith(QString::fromStdString(stem) + ":")) << tab->tabTitle().toStdString();
                EXPECT_TRUE(tab->documentKey().startsWith("gds:"));
                EXPECT_EQ(road.status(), "数据库与 native 画布已同步更新");
            }
        }
        EXPECT_EQ(fs::exists(fixture.ws.database(stem)), out.state == State::Completed);
        return out;
    };

    // Published: every occurrence bound (3 squares; 2 squares and 2 shapes
    // of LEAF at 6 places each).
    const struct {
        const char* stem;
        std::string stream;
        std::size_t rows;
    } layouts[] = {{"flat", squaresGds(3), 3}, {"turned", tvtest::turnedArrayGdsStream(), 14}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.stem);
        const Outcome out = ingest(layout.stem, layout.stream, Checks::Panel);
        EXPECT_EQ(out.state, State::Completed) << out.message.toStdString();
        EXPECT_EQ(out.ingestState, 5);
        EXPECT_EQ(out.boundRows, layout.rows);
        EXPECT_EQ(waiting, (std::vector<std::string>{"prepare", "complete"}));
        // The gate takes the staging's check of the rows.
        EXPECT_EQ(out.rowChecks, 1u);
        EXPECT_EQ(out.gateFallbacks, 0u);
    }

    // Refused: the same end, whichever thread checked.
    {
        const std::lock_guard lock(mutex);
        dropRows = true;
    }
    const Outcome ahead = ingest("refusedahead", squaresGds(3), Checks::Handed);
    EXPECT_EQ(waiting, std::vector<std::string>{"prepare"});
    const Outcome here = ingest("refusedhere", squaresGds(3), Checks::None);
    EXPECT_TRUE(waiting.empty());
    EXPECT_EQ(ahead.state, State::Failed);
    EXPECT_TRUE(ahead.message.contains("native layout session rejected the operation (9)")) << ahead.message.toStdString();
    EXPECT_EQ(ahead.message, here.message);
    EXPECT_EQ(ahead.state, here.state);
    EXPECT_EQ(ahead.ingestState, here.ingestState);
    EXPECT_EQ(ahead.boundRows, 0U);
    EXPECT_EQ(here.boundRows, 0U);
    // Rows the staging did not hand over are checked again, on either thread.
    EXPECT_EQ(std::tie(ahead.rowChecks, ahead.gateFallbacks), std::make_tuple(2u, 1u));
    EXPECT_EQ(std::tie(here.rowChecks, here.gateFallbacks), std::make_tuple(2u, 1u));
    for (const QPointer<ShapeDrawDialog>& tab : tabs) delete tab.data();
}
TEST(ShapesManagerUIIngestGds, ThePromotionChecksRunOnTheWorkerAndEndAsOnTheGuiThread) {
    tvtest::expectChildPassed(tvtest::runChild("PanelGdsIngestChecksOnTheWorker"));
}

// A GDS import over a database that exists asks before anything is
// replaced: declined (as Escape and the default button do), the database and
// its index rows stay as they were and the task can start again; with a new
// name the import is published beside it.
TV_CHILD_TEST(PanelGdsImportOverAnExistingDatabase) {
    app();
    struct { wstest::Workspace ws; } fixture;
    wstest::makeShapeDatabase(fixture.ws.database("chip"), {"Old_Layer_1"});
    DBIndexStore().reload();
    const std::string oldBytes = tvtest::readFile(fixture.ws.database("chip"));
    const std::set<wstest::Key> oldRows = wstest::indexKeys(fixture.ws.index());
    ShapesManagerUI panel;
    Road road(panel);
    tvtest::TempDir sources;
    const fs::path gds = sources.path() / "chip.gds";
    tvtest::writeFile(gds, squaresGds(2));

    panel.importGDS(QString::fromStdString(gds.string()));
    const QString id = road.parsedTaskOf(QString::fromStdString(gds.string()));
    ASSERT_FALSE(id.isEmpty());
    QString defaultButton;
    {
        ModalResponder boxes;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box != nullptr && box->objectName() == "ImportTargetExistsBox" && box->defaultButton() != nullptr) {
                    defaultButton = box->defaultButton()->text();
                }
            }
        });
        look.start(1);
        EXPECT_FALSE(panel.startIngestForTask(id));
        ASSERT_EQ(boxes.boxes.size(), 1);
        QStringList buttons = boxes.lastButtons;  // in the style's order
        buttons.sort();
        QStringList expected{"替换已有数据库", "使用新名称…", "取消"};
        expected.sort();
        EXPECT_EQ(buttons, expected);
    }
    EXPECT_EQ(defaultButton, "取消");
    EXPECT_EQ(road.state(id), State::Parsed);
    EXPECT_EQ(tvtest::readFile(fixture.ws.database("chip")), oldBytes);
    EXPECT_EQ(wstest::indexKeys(fixture.ws.index()), oldRows);

    {
        ModalResponder boxes("使用新名称…");
        NewNameAnswer input;
        EXPECT_TRUE(panel.startIngestForTask(id));
        EXPECT_EQ(input.proposal, "chip_2");
    }
    ASSERT_TRUE(road.settled(id, State::Completed));
    EXPECT_EQ(tvtest::readFile(fixture.ws.database("chip")), oldBytes);
    ASSERT_TRUE(fs::exists(fixture.ws.database("chip_2")));
    const std::set<wstest::Key> rows = wstest::indexKeys(fixture.ws.index());
    for (const wstest::Key& key : oldRows) EXPECT_EQ(rows.count(key), 1U) << std::get<0>(key);
    EXPECT_EQ(wstest::indexValue(fixture.ws.index(),
                                 "SELECT count(*) FROM DBIndex WHERE Name = 'chip_2' AND sourceKind = 'gds';"),
              "1");
    delete road.probe.importPreviewTabs().value(id).data();
}
TEST(ShapesManagerUIIngestGds, AnExistingDatabaseIsReplacedOnlyOnTheUsersWord) {
    tvtest::expectChildPassed(tvtest::runChild("PanelGdsImportOverAnExistingDatabase"));
}

TV_CHILD_TEST(PanelStandardFilesCompletion) {
    app();
    // Index rows the publication can read back: no fixture oddities.
    struct { wstest::Workspace ws; } fixture;
    ShapesManagerUI panel;
    Road road(panel);
    ShapesManagerUIProbe& probe = road.probe;
    tvtest::TempDir sources;
    TargetDialogDriver driver;
    const auto accept = [](TargetDialog& d) { d.ok->click(); };

    tvtest::EbwTestModel model;
    model.layer(1);
    model.cell(1, "TOP").entities.push_back(tvtest::ebwRectangle(11, 1, {0.0, 0.0}, 1000.0, 1000.0));
    const fs::path ebw = sources.path() / "pattern.ebw";
    model.writeFile(ebw);
    const fs::path cif = sources.path() / "mask.cif";
    tvtest::writeFile(cif, "DS 1;\nL 1;\nB 10 30 0 0;\nDF;\nC 1;\nE\n");

    for (const fs::path& file : {ebw, cif}) {
        SCOPED_TRACE(file.filename().string());
        panel.importGDS(QString::fromStdString(file.string()));
        const QString id = road.parsedTaskOf(QString::fromStdString(file.string()));
        ASSERT_FALSE(id.isEmpty());
        QPointer<ShapeDrawDialog> tab = probe.importPreviewTabs().value(id);
        const QString previewKey = tab->documentKey();
        driver.then(accept);
        EXPECT_TRUE(panel.startIngestForTask(id));
        ASSERT_TRUE(road.settled(id, State::Completed));
        const QString database = QString::fromStdString(file.stem().string());
        ASSERT_TRUE(loopUntil([&] { return tab && tab->gdsIngestState() == 0; })) << road.status().toStdString();
        EXPECT_TRUE(tab->documentKey().startsWith("db:" + database + ":")) << tab->documentKey().toStdString();
        EXPECT_EQ(*probe.gdsTabKeys().value(tab), tab->documentKey());
        EXPECT_TRUE(probe.openDocumentKeys().contains(tab->documentKey()));
        EXPECT_FALSE(probe.openDocumentKeys().contains(previewKey));
        EXPECT_TRUE(tab->reingestSourcePath().isEmpty());
        EXPECT_GE(road.listRows(database), 1);
        EXPECT_EQ(probe.model()->findImportTaskRow(id), -1);
        // Reopened from the published database.
        ASSERT_TRUE(loopUntil([&] { return tab->displayDocument().shapeCount() > 0; }, 30000));
        delete tab.data();
    }
}
TEST(ShapesManagerUIIngestGds, StandardFilesReopenFromTheirDatabases) {
    tvtest::expectChildPassed(tvtest::runChild("PanelStandardFilesCompletion"));
}
