// The comparison entry and dialog over a cut made by the runner: the
// question sequences of openCutResultComparison, the dialog's construction
// and note, loading, the view following, the comparison lines, a context
// that cannot be read a second time, and closing during a comparison.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QThreadPool>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "ComparisonFixture.h"
#include "widgets/FileDialogChoice.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"
#include "workflow/CutJobRunner.h"
#include "utils/Logger.h"
#include "utils/DataPaths.h"
#include "import/GdsImportCoordinator.h"

namespace {

using namespace comparisontest;
namespace fs = std::filesystem;

// Wording of a message box, copied out before the box is accepted so that a test can check it
// after the modal call has returned.
struct Shown {
    QString title;
    QString text;
};

// Builds a script step that records a message box and accepts it. A window of another type is left
// untouched and reported with false. The step keeps a reference to shown, which must therefore
// outlive the script.
ModalScript::Handler answerBox(Shown& shown) {
    return [&shown](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr) return false;
        shown = {box->windowTitle(), box->text()};
        box->accept();
        return true;
    };
}

// Chooses path in Qt's own file dialog and accepts it; an empty path cancels.
ModalScript::Handler answerFile(QString& caption, const QString& path) {
    // caption is held by reference and must outlive the script; path is copied, so a temporary may
    // be passed.
    return [&caption, path](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (dialog == nullptr) return false;
        // Title and name filters go into one string, so a single comparison in the test covers
        // both.
        caption = dialog->windowTitle() + "|" + dialog->nameFilters().join(";;");
        if (path.isEmpty()) {
            dialog->reject();
            return true;
        }
        // The name field is refilled while the folder loads, so the path
        // goes in through the dialog's own selection.
        tvtest::chooseFile(dialog, path);
        // accept is protected in QFileDialog; its slot reads the chosen name.
        QMetaObject::invokeMethod(dialog, "accept");
        return true;
    };
}

// Answers an item selection. A choose of 0 or more must be a valid index into the offered items
// and is accepted; a negative one cancels. Either way, seen receives title, label, items,
// preselected item and editability, joined with "|".
ModalScript::Handler answerItem(QString& seen, int choose) {
    return [&seen, choose](QWidget* w) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        if (dialog == nullptr) return false;
        // Read before setTextValue below, so the fourth part is the entry the dialog preselected
        // and not the one chosen here.
        seen = dialog->windowTitle() + "|" + dialog->labelText() + "|" + dialog->comboBoxItems().join(",") + "|" +
               dialog->textValue() + "|" + (dialog->isComboBoxEditable() ? "editable" : "fixed");
        if (choose < 0) {
            dialog->reject();
        } else {
            dialog->setTextValue(dialog->comboBoxItems().at(choose));
            dialog->accept();
        }
        return true;
    };
}

// Recognises the header by its opening characters. Without a match the result is an empty string,
// which then fails the caller's text comparison.
QString headerOf(EBWComparisonDialog& d) {
    for (QLabel* label : d.findChildren<QLabel*>()) {
        if (label->text().startsWith(QStringLiteral("左："))) return label->text();
    }
    return {};
}

// Searches for a phrase from the closing sentence of the note, which is expected in each of the
// note variants tested below.
QString noteOf(EBWComparisonDialog& d) {
    for (QLabel* label : d.findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("比较对象为已保存数据"))) return label->text();
    }
    return {};
}

// Looks the label up by its object name and dereferences it directly, so the dialog must contain a
// label named comparisonStatus.
QString statusOf(EBWComparisonDialog& d) {
    return d.findChild<QLabel*>(QStringLiteral("comparisonStatus"))->text();
}

QPushButton* compareOf(EBWComparisonDialog& d) { return d.findChild<QPushButton*>(QStringLiteral("ebwCompareGeometry")); }
QComboBox* scopeOf(EBWComparisonDialog& d) { return d.findChild<QComboBox*>(QStringLiteral("comparisonScope")); }
ShapeDrawDialog* canvasOf(EBWComparisonDialog& d, const char* name) {
    return d.findChild<ShapeDrawDialog*>(QLatin1String(name));
}
// Passes a missing canvas on as a null host, so callers assert on the result before they use it.
KLayoutPersistentCanvasHost* hostOf(EBWComparisonDialog& d, const char* name) {
    ShapeDrawDialog* canvas = canvasOf(d, name);
    return canvas == nullptr ? nullptr : canvas->persistentCanvasHost();
}

// Takes a dialog from source search to finished comparison. sourceEntry picks the source table,
// loaded waits until both canvases are open, and compare then clicks the button, which stays
// disabled until loading is done.
class ComparisonDialog : public ComparisonTest {
public:
    // Searches without naming a database, unlike vanishedSource. If nothing is found the
    // expectation fails and a blank entry comes back, so the test goes on without reading from an
    // empty vector.
    DBIndexEntry sourceEntry() {
        std::vector<DBIndexEntry> candidates;
        QString message;
        EXPECT_TRUE(findComparisonSourceTables(cutEntry, candidates, message, std::string())) << message.toStdString();
        return candidates.empty() ? DBIndexEntry() : candidates.front();
    }

    // A shown dialog over the first candidate, both canvases loaded.
    std::unique_ptr<EBWComparisonDialog> loaded() {
        // Held by unique_ptr so that a test can either let it go at scope end or release it to Qt,
        // as the closing test does.
        auto d = std::make_unique<EBWComparisonDialog>(sourceEntry(), cutEntry);
        d->show();
        EXPECT_TRUE(spinUntil([&] { return d->loadedCanvasCount() == 2; })) << statusOf(*d).toStdString();
        return d;
    }

    // The source entry of a copy of the source database that is gone by
    // the time a canvas opens it.
    DBIndexEntry vanishedSource() {
        // The order matters: the search has to read the copy while it exists, and the removal
        // comes afterwards. Removed earlier, the search itself would fail and no canvas would ever
        // try to open the file. The folder is created first because copy_file does not create it.
        const fs::path copy = root.path() / "elsewhere" / "copy.db";
        fs::create_directories(copy.parent_path());
        fs::copy_file(path, copy);
        std::vector<DBIndexEntry> candidates;
        QString message;
        EXPECT_TRUE(findComparisonSourceTables(cutEntry, candidates, message, copy.string())) << message.toStdString();
        fs::remove(copy);
        return candidates.empty() ? DBIndexEntry() : candidates.front();
    }

    // Clicks compare and waits for the result lines.
    static QString compare(EBWComparisonDialog& d) {
        // The dialog must disable both controls within the click itself, as they are checked
        // before any event is processed. The button becoming enabled again marks the end of the
        // run, whether it succeeded or was stopped, so callers judge the outcome by the returned
        // status text.
        compareOf(d)->click();
        EXPECT_FALSE(compareOf(d)->isEnabled());
        EXPECT_FALSE(scopeOf(d)->isEnabled());
        EXPECT_TRUE(spinUntil([&] { return compareOf(d)->isEnabled(); })) << statusOf(d).toStdString();
        EXPECT_TRUE(scopeOf(d)->isEnabled());
        return statusOf(d);
    }
};

// ---------------------------------------------------------------------------
// openCutResultComparison

TEST_F(ComparisonDialog, RecordedSourceWithOneTableOpensWithoutAQuestion) {
    QWidget parent;
    // Turns an unwanted question into a test failure and closes it; left open, a modal window
    // would block the call below.
    ModalScript unexpected({[](QWidget* w) {
        ADD_FAILURE() << "unexpected window " << w->metaObject()->className();
        w->close();
        return true;
    }});
    openCutResultComparison(cutEntry, &parent);
    EBWComparisonDialog* d = dialogOf(parent);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(d->isModal());
    EXPECT_TRUE(d->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(headerOf(*d), QStringLiteral("左：原图 chip_Layer_1\u3000\u3000右：切割结果 chip_Layer_1_cut\u3000\u3000缩放和平移同步"));
    // WA_DeleteOnClose defers the deletion to the event loop, so the dialog still exists when
    // close returns. The guarded pointer turns null once it is destroyed, which is why the check
    // has to spin.
    const QPointer<EBWComparisonDialog> guard(d);
    d->close();
    EXPECT_TRUE(spinUntil([&] { return guard.isNull(); })) << "deleted on close";
}

TEST_F(ComparisonDialog, RecordedSourceUnusableAsksForTheDatabase) {
    // Blanks only the recorded path and keeps the row, so the cut result can still be found while
    // its source cannot.
    exec(cutPath, "UPDATE tv_graph_tables SET exposureDatabasePath='';");
    const QString notes = (root.path() / "notes.db").string().c_str();
    // A file that exists but is not a database, so the second message comes from its content and
    // not from a missing path.
    tvtest::writeFile(notes.toStdString(), "text, not a database\n");
    struct Run {
        const char* name;
        QString file;        // empty: the file dialog is cancelled
        bool secondBox;      // the chosen file fails too
        bool opens;
    };
    // Expected sequences: cancelling gives box, file dialog and no comparison; the wrong file
    // gives box, file dialog, a second box and no comparison; the right file gives box, file
    // dialog and an open comparison.
    const std::vector<Run> runs = {{"cancelled", QString(), false, false},
                                   {"a wrong file", notes, true, false},
                                   {"the right file", QString::fromStdString(path), false, true}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        // A new parent for each run, so dialogOf cannot find a comparison opened by the run
        // before.
        QWidget parent;
        Shown first, second;
        QString caption;
        std::vector<ModalScript::Handler> handlers = {answerBox(first), answerFile(caption, run.file)};
        if (run.secondBox) handlers.push_back(answerBox(second));
        ModalScript script(handlers);
        openCutResultComparison(cutEntry, &parent);
        EXPECT_TRUE(script.finished());
        EXPECT_EQ(first.title, QStringLiteral("与原图对比"));
        EXPECT_EQ(first.text, QStringLiteral("原图数据库不可访问，请重新选择原图数据库。"));
        EXPECT_EQ(caption, QStringLiteral("选择原图数据库|图形数据库 (*.db *.sqlite);;所有文件 (*)"));
        if (run.secondBox) {
            EXPECT_EQ(second.title, QStringLiteral("与原图对比"));
            EXPECT_EQ(second.text, QStringLiteral("原图数据库不可访问，请重新选择原图数据库。"));
        }
        EBWComparisonDialog* d = dialogOf(parent);
        EXPECT_EQ(d != nullptr, run.opens);
        if (d != nullptr) {
            EXPECT_TRUE(headerOf(*d).startsWith(QStringLiteral("左：原图 chip_Layer_1\u3000")));
        }
    }
}

TEST_F(ComparisonDialog, TwoCandidatesAreOfferedByCellAndTable) {
    exec(cutPath, "DROP TABLE tv_cut_comparison;");  // an older cut result: no table recorded
    // Index 1 picks the second item although the first is preselected, so the header must name
    // chip_Layer_2. With -1 the selection is cancelled and no comparison may open.
    for (int choose : {1, -1}) {
        SCOPED_TRACE(choose);
        QWidget parent;
        QString seen;
        ModalScript script({answerItem(seen, choose)});
        openCutResultComparison(cutEntry, &parent);
        EXPECT_TRUE(script.finished());
        EXPECT_EQ(seen, QStringLiteral("选择原图|选择本次切割使用的 Cell：|chip_Layer_1 / chip_Layer_1,"
                                       "chip_Layer_2 / chip_Layer_2,chip_Layer_3 / chip_Layer_3|"
                                       "chip_Layer_1 / chip_Layer_1|fixed"));
        EBWComparisonDialog* d = dialogOf(parent);
        if (choose < 0) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr);
            EXPECT_TRUE(headerOf(*d).startsWith(QStringLiteral("左：原图 chip_Layer_2\u3000")));
        }
    }
}

// ---------------------------------------------------------------------------
// Construction

TEST_F(ComparisonDialog, ConstructionAndNoteTable) {
    // Looked up once, before the cases alter the cut database, so the same source is used even
    // where the recorded metadata has been dropped.
    const DBIndexEntry source = sourceEntry();
    const QString tail = QStringLiteral(" 比较对象为已保存数据；同剂量重叠轮廓会合并，不用于检查重复曝光次数。");
    const QString inside = QStringLiteral("默认比较本次切割范围；右侧场外图形仍计入新增。");
    const QString whole = QStringLiteral("历史结果未记录切割范围，当前只能按整张原图比较。场外图形可能计入缺失。");
    const QString toneUnknown = QStringLiteral(" 未记录黑白翻转状态，需结合切割设置判断差异。");
    const QString noFingerprint = QStringLiteral(" 未记录原图内容指纹，无法确认是否为切割时的版本。");
    // A case is the SQL that ages or alters the cut result, with the note and scope items that
    // must follow. The note is built in a fixed order: range, tone, fingerprint, closing sentence,
    // with parts that do not apply left out.
    struct Case {
        const char* name;
        const char* sql;
        QString note;
        QStringList scope;
    };
    const std::vector<Case> cases = {
        {"recorded, tone off", "", inside + tail, {"本次切割范围", "整张原图"}},
        {"recorded, tone on", "UPDATE tv_cut_comparison SET reverseTone=1;",
         inside + QStringLiteral(" 本结果启用了黑白翻转，与原图直接比较存在预期差异。") + tail,
         {"本次切割范围", "整张原图"}},
        {"older result with its grid", "DROP TABLE tv_cut_comparison;", inside + toneUnknown + noFingerprint + tail,
         {"本次切割范围", "整张原图"}},
        {"older result without bounds", "DROP TABLE tv_cut_comparison; DROP TABLE tv_cut_export_metadata;",
         whole + toneUnknown + noFingerprint + tail, {"整张原图"}},
    };
    // The cases are not cumulative. Each starts from these bytes, since otherwise the third case
    // would already have dropped tv_cut_comparison when the fourth tries to drop it.
    const std::string pristine = wftest::fileBytes(cutPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::writeFile(cutPath, pristine);
        if (*c.sql != '\0') exec(cutPath, c.sql);
        // Built but not shown, and no events are spun in the loop, so the checks below see the
        // state the constructor leaves: still loading, with comparing disabled.
        EBWComparisonDialog d(source, cutEntry);
        EXPECT_EQ(d.windowTitle(), QStringLiteral("原图与切割结果"));
        EXPECT_EQ(d.size(), QSize(1400, 850));
        EXPECT_EQ(noteOf(d), c.note);
        QComboBox* scope = scopeOf(d);
        ASSERT_NE(scope, nullptr);
        QStringList items;
        for (int i = 0; i < scope->count(); ++i) {
            items << scope->itemText(i);
            // The item data carries the meaning of the choice: true stands for the cut range,
            // false for the whole layout.
            EXPECT_EQ(scope->itemData(i).toBool(), scope->itemText(i) == QStringLiteral("本次切割范围"));
        }
        EXPECT_EQ(items, c.scope);
        EXPECT_EQ(statusOf(d), QStringLiteral("加载中..."));
        EXPECT_FALSE(compareOf(d)->isEnabled());
        EXPECT_EQ(compareOf(d)->text(), QStringLiteral("计算已保存图形差异"));
        ShapeDrawDialog* left = canvasOf(d, "ebwSourceCanvas");
        ShapeDrawDialog* right = canvasOf(d, "ebwResultCanvas");
        ASSERT_NE(left, nullptr);
        ASSERT_NE(right, nullptr);
        // The canvas is a ShapeDrawDialog, but here it must be an embedded child. Its parent is
        // the splitter, where the source comes first and the result second.
        EXPECT_FALSE(left->isWindow());
        auto* splitter = qobject_cast<QSplitter*>(left->parentWidget());
        ASSERT_NE(splitter, nullptr);
        EXPECT_EQ(splitter->indexOf(left), 0);
        EXPECT_EQ(splitter->indexOf(right), 1);
        EXPECT_EQ(left->tabTitle(), QStringLiteral("chip:chip_Layer_1"));
        EXPECT_EQ(right->tabTitle(), QStringLiteral("chip_chip_Layer_1_cut_cut_result:chip_Layer_1_cut"));
    }
}

// ---------------------------------------------------------------------------
// Loading, following and comparing

TEST_F(ComparisonDialog, LoadedViewsFollowTheCanvasUnderTheMouse) {
    auto d = loaded();
    KLayoutPersistentCanvasHost* source = hostOf(*d, "ebwSourceCanvas");
    KLayoutPersistentCanvasHost* result = hostOf(*d, "ebwResultCanvas");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(statusOf(*d), QStringLiteral("已加载，可以计算差异。"));
    EXPECT_TRUE(compareOf(*d)->isEnabled());
    const CanvasPmBox cutBox = source->viewBoxPm();
    // Bounds instead of exact values: the first view must contain 0..3999 pm on both axes but may
    // extend past it.
    EXPECT_LE(cutBox.left, 0);
    EXPECT_LE(cutBox.bottom, 0);
    EXPECT_GE(cutBox.right, 3999);
    EXPECT_GE(cutBox.top, 3999);
    EXPECT_EQ(result->viewBoxPm(), cutBox) << "the result follows the source";

    // The canvas under the mouse leads.
    QWidget* resultCanvas = canvasOf(*d, "ebwResultCanvas");
    QWidget* sourceCanvas = canvasOf(*d, "ebwSourceCanvas");
    // The pointer has to be over a canvas before that canvas is zoomed, because its position
    // decides which view leads. The target boxes differ, so the second wait cannot be met by the
    // state left from the first.
    QTest::mouseMove(resultCanvas, resultCanvas->rect().center());
    ASSERT_TRUE(result->zoomToBoxPm(CanvasPmBox{1000, 1000, 2000, 2000}));
    EXPECT_TRUE(spinUntil([&] { return source->viewBoxPm() == result->viewBoxPm(); }, 2000));
    QTest::mouseMove(sourceCanvas, sourceCanvas->rect().center());
    ASSERT_TRUE(source->zoomToBoxPm(CanvasPmBox{0, 0, 500, 500}));
    EXPECT_TRUE(spinUntil([&] { return source->viewBoxPm() == result->viewBoxPm(); }, 2000));

    // A view changed without the mouse over it is not followed.
    QLabel* status = d->findChild<QLabel*>(QStringLiteral("comparisonStatus"));
    QTest::mouseMove(status, status->rect().center());
    ASSERT_TRUE(result->zoomToBoxPm(CanvasPmBox{2000, 2000, 3000, 3000}));
    // That nothing happens cannot be polled for, so a fixed time is given in which a wrongly
    // followed view would show up.
    spin(400);
    EXPECT_NE(source->viewBoxPm(), result->viewBoxPm());

    // Full view: the source fitted, the result following.
    for (QPushButton* button : d->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("完整视图")) button->click();
    }
    const CanvasPmBox fitted = source->viewBoxPm();
    EXPECT_EQ(result->viewBoxPm(), fitted);
    // Fitting the source again must not move it. That shows the button really fitted the layout
    // and did not just bring two views to the same box.
    ASSERT_TRUE(source->zoomFit());
    EXPECT_EQ(source->viewBoxPm(), fitted);

    // The scope: the message, the whole layout fitted, then the cut bounds again.
    ASSERT_TRUE(source->zoomToBoxPm(CanvasPmBox{0, 0, 500, 500}));
    // Index 1 is the whole layout and index 0 the cut range. The source was zoomed in just before,
    // so reaching the fitted box, and later cutBox, must come from the scope change.
    scopeOf(*d)->setCurrentIndex(1);
    EXPECT_EQ(statusOf(*d), QStringLiteral("比较范围已改变，请重新计算差异。"));
    EXPECT_EQ(source->viewBoxPm(), fitted);
    EXPECT_EQ(result->viewBoxPm(), fitted);
    scopeOf(*d)->setCurrentIndex(0);
    EXPECT_EQ(source->viewBoxPm(), cutBox);
    EXPECT_EQ(result->viewBoxPm(), cutBox);
}

TEST_F(ComparisonDialog, CompareShowsOneLinePerDoseAndTheChangedSource) {
    auto d = loaded();
    // Baseline: with the source unchanged since the cut, both doses must show zero differences.
    const QString lines = compare(*d);
    EXPECT_EQ(lines.toStdString(), QStringLiteral("差异计算完成：本次切割范围。\n"
                                    "剂量 1：缺失/新增面积 0 / 0 µm²；线长 0 / 0 µm；点 0 / 0\n"
                                    "剂量 2：缺失/新增面积 0 / 0 µm²；线长 0 / 0 µm；点 0 / 0").toStdString());

    // A dose changed in the saved source after the cut: the rectangle's part
    // inside the cut, 3500..4000 x 100..900 pm, moves from dose 1 to dose 3.
    exec(path, "UPDATE chip_Layer_1 SET dose=3.0 WHERE id=3;");
    // The area follows from the moved part: 500 pm x 800 pm = 400000 pm², and 1 µm² is 1e12 pm²,
    // hence 4e-07 µm². The cut still has it under dose 1, where the source no longer does, so it
    // counts as added there; under dose 3 only the source has it, so it counts as missing.
    const QString changed = compare(*d);
    EXPECT_EQ(changed.toStdString(), QStringLiteral("注意：原图内容与切割时不同，以下是与当前已保存原图的差异。\n"
                                      "剂量 1：缺失/新增面积 0 / 4e-07 µm²；线长 0 / 0 µm；点 0 / 0\n"
                                      "剂量 2：缺失/新增面积 0 / 0 µm²；线长 0 / 0 µm；点 0 / 0\n"
                                      "剂量 3：缺失/新增面积 4e-07 / 0 µm²；线长 0 / 0 µm；点 0 / 0").toStdString());
}

// While the canvases open, the status keeps "加载中..." beside a percentage
// and "取消"; both go once the canvases are loaded, and "取消" before that
// closes the dialog.
TEST_F(ComparisonDialog, LoadingShowsAPercentageAndCancel) {
    {
        EBWComparisonDialog d(sourceEntry(), cutEntry);
        d.show();
        auto* bar = d.findChild<QProgressBar*>(QStringLiteral("comparisonProgress"));
        auto* cancel = d.findChild<QPushButton*>(QStringLiteral("ebwCancelComparison"));
        ASSERT_NE(bar, nullptr);
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(statusOf(d), QStringLiteral("加载中..."));
        EXPECT_TRUE(bar->isVisible());
        EXPECT_TRUE(cancel->isVisible());
        EXPECT_EQ(bar->value(), 0);
        int lastPercent = 0;
        bool rising = true;
        EXPECT_TRUE(spinUntil([&] {
            // Sampled on each poll. Once the value has dropped, rising stays false, so a later
            // increase cannot hide a step backwards.
            rising = rising && bar->value() >= lastPercent;
            lastPercent = bar->value();
            return d.loadedCanvasCount() == 2;
        }));
        EXPECT_TRUE(rising);
        EXPECT_FALSE(bar->isVisible());
        EXPECT_FALSE(cancel->isVisible());
    }
    // Cancelled before any events are spun. The wait after the click gives loading already under
    // way a chance to finish, and the count must still stay below two.
    EBWComparisonDialog d(sourceEntry(), cutEntry);
    d.show();
    d.findChild<QPushButton*>(QStringLiteral("ebwCancelComparison"))->click();
    EXPECT_FALSE(d.isVisible());
    spin(300);
    EXPECT_LT(d.loadedCanvasCount(), 2);
}

// The result lines make the status label taller and the canvases shorter;
// both panes keep one viewport, and a zoom on either still moves the other.
TEST_F(ComparisonDialog, ViewsStayInStepAfterTheResultLinesAppear) {
    auto d = loaded();
    KLayoutPersistentCanvasHost* source = hostOf(*d, "ebwSourceCanvas");
    KLayoutPersistentCanvasHost* result = hostOf(*d, "ebwResultCanvas");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(result, nullptr);
    QWidget* resultCanvas = canvasOf(*d, "ebwResultCanvas");
    QWidget* sourceCanvas = canvasOf(*d, "ebwSourceCanvas");
    const int heightBefore = resultCanvas->height();
    compare(*d);
    spin(200);
    // Required for the rest to mean anything: if the canvases kept their height, the test would
    // not cover the resize that could pull the views apart.
    ASSERT_LT(resultCanvas->height(), heightBefore) << "the result lines took room from the canvases";
    EXPECT_EQ(source->viewBoxPm(), result->viewBoxPm());

    // One direction of following: the canvas the mouse is moved over, its host as leader, the
    // other host as follower, and the box to zoom to.
    struct Zoom {
        QWidget* canvas;
        KLayoutPersistentCanvasHost* leader;
        KLayoutPersistentCanvasHost* follower;
        CanvasPmBox box;
    };
    // Both directions are tried with different boxes, so the second wait cannot succeed on the
    // view the first left behind.
    for (const Zoom& zoom : {Zoom{resultCanvas, result, source, CanvasPmBox{1000, 1000, 2000, 2000}},
                             Zoom{sourceCanvas, source, result, CanvasPmBox{0, 0, 500, 500}}}) {
        QTest::mouseMove(zoom.canvas, zoom.canvas->rect().center());
        ASSERT_TRUE(zoom.leader->zoomToBoxPm(zoom.box));
        EXPECT_TRUE(spinUntil([&] { return zoom.follower->viewBoxPm() == zoom.leader->viewBoxPm(); }, 2000));
    }
}

// While a comparison runs, its percentage and "取消" show beside the compare
// button; "取消" stops it with a Chinese note whatever words the comparison
// stopped with, and the next comparison runs whole.
TEST_F(ComparisonDialog, ProgressAndCancelWhileComparing) {
    auto d = loaded();
    auto* bar = d->findChild<QProgressBar*>(QStringLiteral("comparisonProgress"));
    auto* cancel = d->findChild<QPushButton*>(QStringLiteral("ebwCancelComparison"));
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(cancel->isVisible());

    // Every thread of the background pool waits, so the job is still queued when
    // cancel is clicked.
    QThreadPool* pool = &backgroundPool();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // One waiter per thread fills the pool. Each lambda copies the shared future, so a single
    // set_value releases them all.
    for (int i = 0; i < pool->maxThreadCount(); ++i) pool->start([opened] { opened.wait(); });

    compareOf(*d)->click();
    EXPECT_TRUE(bar->isVisible());
    // Still 0% because the job has not been given a thread yet.
    EXPECT_EQ(bar->text(), QStringLiteral("0%"));
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_EQ(cancel->text(), QStringLiteral("取消"));
    cancel->click();
    EXPECT_FALSE(cancel->isEnabled());
    // Must come before the wait below: the compare button is enabled again only when the job has
    // ended, and the job cannot start while the waiters hold the threads.
    gate.set_value();
    EXPECT_TRUE(spinUntil([&] { return compareOf(*d)->isEnabled(); })) << statusOf(*d).toStdString();
    EXPECT_EQ(statusOf(*d), QStringLiteral("已取消差异计算。需要时可再次点击“计算已保存图形差异”。"));
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(cancel->isVisible());
    // Empties the pool before the next comparison, which must run to its end with no trace of the
    // earlier cancel.
    EXPECT_TRUE(pool->waitForDone(20000));

    EXPECT_TRUE(compare(*d).startsWith(QStringLiteral("差异计算完成：本次切割范围。\n剂量 1：")));
}

// The same layer cut again into the same table while the dialog stays open:
// the saved files are compared over the range the saved cut was made for.
TEST_F(ComparisonDialog, ACutRepeatedWhileTheDialogIsOpenIsComparedOverItsOwnRange) {
    auto d = loaded();
    EXPECT_TRUE(compare(*d).startsWith(QStringLiteral("差异计算完成：本次切割范围。\n剂量 1：缺失/新增面积 0 / 0 µm²")));

    // Cuts a narrower range into the table that d already has open. Main field width, sub-field
    // count and chip size are changed together.
    CutTask left = task(1, "chip_Layer_1_cut");
    left.parameters.MainFieldWidth = 2000;
    left.parameters.m_iSubFieldCountX = 2;
    left.chipSizeX = 2000;
    cut(left);
    // Opened after the second cut, so its result serves as the reference. The older dialog was
    // constructed before that cut; equal text shows that it compares over the newly saved range
    // and not the one it started with.
    auto fresh = loaded();
    const QString expected = compare(*fresh);
    EXPECT_EQ(compare(*d).toStdString(), expected.toStdString());
}

TEST_F(ComparisonDialog, AFailingCanvasKeepsCompareDisabled) {
    const DBIndexEntry vanished = vanishedSource();
    ASSERT_FALSE(vanished.Name.empty());
    EBWComparisonDialog d(vanished, cutEntry);
    d.show();
    EXPECT_TRUE(spinUntil([&] { return statusOf(d) != QStringLiteral("加载中..."); }));
    // Extra time after the first error, in case the other canvas finishes later and replaces the
    // message or enables the button.
    spin(300);
    EXPECT_EQ(statusOf(d), QStringLiteral("标准图形数据库不存在或无法读取。"));
    EXPECT_LT(d.loadedCanvasCount(), 2);
    EXPECT_FALSE(compareOf(d)->isEnabled());
}

// The context is read again by the constructor; the file may have changed
// since the search, and the failure must stay inside the dialog.
TEST_F(ComparisonDialog, AContextThatFailsTheSecondReadKeepsCompareDisabled) {
    const DBIndexEntry source = sourceEntry();
    const std::string pristine = wftest::fileBytes(cutPath);
    {
        // Removes the catalog row between the search and the constructor's own read. The error
        // must be visible right after show, before events are spun, and only one scope item is
        // left to offer.
        exec(cutPath, "DELETE FROM tv_graph_tables;");
        EBWComparisonDialog d(source, cutEntry);
        d.show();
        EXPECT_EQ(statusOf(d), QStringLiteral("无法读取对比来源：Cut result catalog entry missing"));
        EXPECT_EQ(scopeOf(d)->count(), 1);
        spin(500);
        EXPECT_FALSE(compareOf(d)->isEnabled());
    }
    // Brings the catalog row back first, so that the version number is the only thing wrong in the
    // second half. Both canvases can then load, and the error must survive the point where the
    // loaded message would normally appear.
    tvtest::writeFile(cutPath, pristine);
    exec(cutPath, "UPDATE tv_cut_comparison SET version=2;");
    EBWComparisonDialog d(source, cutEntry);
    d.show();
    ASSERT_TRUE(spinUntil([&] { return d.loadedCanvasCount() == 2; })) << statusOf(d).toStdString();
    EXPECT_EQ(statusOf(d), QStringLiteral("无法读取对比来源：Invalid cut comparison metadata version"));
    EXPECT_FALSE(compareOf(d)->isEnabled());
    // Qt ignores click on a disabled button, so no comparison starts and the error text stays.
    compareOf(d)->click();
    EXPECT_EQ(statusOf(d), QStringLiteral("无法读取对比来源：Invalid cut comparison metadata version"));
}

// The log keeps every failure the user is shown, once, with its code and
// its file: a refused import, a comparison whose canvas cannot load, a cut
// that fails.
TEST_F(ComparisonDialog, FailuresShownToTheUserAreLoggedOnceWithTheirCode) {
    const std::string logPath = dataFilePath("log", "Tarvelo.log");
    Logger::instance().open(logPath, static_cast<int>(LogLevel::INFO));

    const fs::path broken = root.path() / "sources" / "broken.cif";
    fs::create_directories(broken.parent_path());
    // The definition opened with DS is not closed by DF, and the file has no E command to end it,
    // so the import must fail as incomplete CIF.
    tvtest::writeFile(broken, "DS 1;\nB 2 2 0 0;\n");
    {
        GdsImportCoordinator coordinator;
        const QString id = coordinator.startImportTask(QString::fromStdString(broken.string()), false);
        ASSERT_FALSE(id.isEmpty());
        // Waits for the failed state and for the coordinator to be idle, since it is destroyed at
        // the end of this block. The snapshot may be empty and is tested before it is read.
        ASSERT_TRUE(spinUntil([&] {
            const auto snapshot = coordinator.taskSnapshot(id);
            return snapshot && snapshot->state == GdsImportTaskState::Failed && !coordinator.hasActiveWork();
        }));
    }

    const DBIndexEntry vanished = vanishedSource();
    ASSERT_FALSE(vanished.Name.empty());
    {
        EBWComparisonDialog d(vanished, cutEntry);
        d.show();
        ASSERT_TRUE(spinUntil([&] { return statusOf(d) == QStringLiteral("标准图形数据库不存在或无法读取。"); }));
    }

    // Asks for layer 7, while the source tables offered in these tests are chip_Layer_1 to
    // chip_Layer_3. The run is asserted to fail before the log is read.
    CutJobRunner runner({task(7, "Cut_chipLLayer7")}, &sink, "chip", std::make_shared<std::atomic<bool>>(false));
    const ConversionResult failed = runner.run();
    ASSERT_FALSE(failed.succeeded());

    const std::string log = tvtest::readFile(logPath);
    // Counts occurrences of text in the log, resuming one character after each hit.
    const auto count = [&log](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[ERROR] [import/GdsImportTask:"), 1u) << log;
    EXPECT_EQ(count("Import failed: code=import.parse file=\"" + broken.string() + "\" message=\"CIF 文件不完整"), 1u)
        << log;
    // The short prefix and the full line must each occur once. Together they rule out a second
    // entry for the same failure with another code, file or message.
    EXPECT_EQ(count("Comparison load failed: "), 1u) << log;
    EXPECT_EQ(count("Comparison load failed: code=comparison.source-open file=\"" + vanished.sourcePath +
                    "\" message=\"标准图形数据库不存在或无法读取。\""),
              1u)
        << log;
    EXPECT_EQ(count("Cut failed: "), 1u) << log;
    // The code is taken from the returned result, so the log and the caller must agree on it.
    EXPECT_EQ(count("Cut failed: code=" + std::to_string(failed.errorCode) + " file=\"" + path + "\""), 1u) << log;
}

TEST_F(ComparisonDialog, ClosingDuringAComparisonCancelsItQuietly) {
    auto owned = loaded();
    // From here Qt owns the dialog. WA_DeleteOnClose will destroy it, and a unique_ptr still
    // holding it would delete it a second time.
    EBWComparisonDialog* d = owned.release();
    d->setAttribute(Qt::WA_DeleteOnClose);
    const QPointer<EBWComparisonDialog> guard(d);

    // Every thread of the background pool waits, so the job is still queued when
    // the dialog goes and meets the raised flag at its first poll.
    QThreadPool* pool = &backgroundPool();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    for (int i = 0; i < pool->maxThreadCount(); ++i) pool->start([opened] { opened.wait(); });

    // Starts only after loading, so the text searched below comes from the comparison and the
    // close. It must be paired with GetCapturedStdout.
    testing::internal::CaptureStdout();
    compareOf(*d)->click();
    d->close();
    // The dialog has to be gone while the job is still waiting, and only then are the threads
    // released. The job thus ends with no dialog left to report to.
    EXPECT_TRUE(spinUntil([&] { return guard.isNull(); }));
    gate.set_value();
    EXPECT_TRUE(pool->waitForDone(20000));
    // Delivers events the finished job may have queued, so that a message box raised by them would
    // be seen by the last check.
    spin(100);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ended: Comparison cancelled"), std::string::npos) << log;
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no message shown";
}

}  // namespace
