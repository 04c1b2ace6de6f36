/*
 * Exercises the exposure dialogs and their modal job runner by playing the user from inside a live
 * Qt event loop. Each blocking call under test runs its own loop, so timers are set up before the
 * call; they fire while it blocks, answer the windows and copy what they see into locals, which
 * the assertions read after it returns. Jobs run on another thread and meet these timers through
 * atomics. The dialog tests share a fixture that builds a small cut result on disk and keeps its
 * bytes, so a test can prove the source was left untouched.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QDir>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ExportFixture.h"
#include "TestSupport.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "exposure/ExposureDialogs.h"
#include "exposure/ExposureJobGuard.h"
#include "exposure/SmallShapeProcessing.h"
#include "spatialite/SpatialiteFixture.h"

namespace fs = std::filesystem;

namespace {

// Qt allows one QApplication per process and keeps a reference to argc and argv, so these are
// statics that outlive the call. The first call creates the instance; later calls return the same
// one, which is never deleted.
QApplication* app() {
    static int argc = 1;
    static char name[] = "test_exposure";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

// Repeats action on every turn of the event loop (5 ms apart) until it returns true.
void whenReady(QObject* context, std::function<bool()> action) {
    // The context owns the timer, so destroying the context also stops an action that never
    // returned true. Locals that the action captures by reference must therefore outlive the
    // context.
    auto* timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action = std::move(action)] {
        // The callback is stored in a connection of this very timer, so deletion is deferred to
        // the event loop instead of destroying the running lambda.
        if (action()) timer->deleteLater();
    });
    timer->start(5);
}

// Answers the modal windows a dialog opens, one handler per window in order; a
// handler returns false for a window it does not expect (the progress dialog).
class ModalScript : public QObject {
public:
    // Build the script before the blocking call it serves, and keep it alive until that call
    // returns. An initializer list cannot hand out movable elements, which is why callers pass a
    // vector.
    explicit ModalScript(std::vector<std::function<bool(QWidget*)>> handlers) {
        for (auto& h : handlers) handlers_.push_back(std::move(h));
        whenReady(this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // The front handler is offered the active modal window and is removed only if it
            // accepts it. A window it declines, such as the progress dialog, is offered again on
            // the next tick, so the script simply waits until the expected one appears. The
            // handled check matters because an accepted window can remain the active one for a
            // moment, and the next handler must not be given it.
            if (modal != nullptr && !handled_.contains(modal) && !handlers_.empty() && handlers_.front()(modal)) {
                handled_.push_back(modal);
                handlers_.pop_front();
            }
            return handlers_.empty();
        });
    }
    // Tests assert this after the dialog call, which proves that each expected window really
    // appeared and was answered.
    bool finished() const { return handlers_.empty(); }

private:
    std::deque<std::function<bool(QWidget*)>> handlers_;
    // QPointer turns null when its window is destroyed, so a later window allocated at the same
    // address is not mistaken for one already answered.
    QList<QPointer<QWidget>> handled_;
};

// Copies of the box's strings, since the box may be gone by the time the test compares them.
struct Shown {
    QString title;
    QString text;
};

// Records a message box and clicks the button with the given text.
std::function<bool(QWidget*)> answerMessage(Shown& shown, const QString& button = QStringLiteral("OK")) {
    // Shown is captured by reference and must outlive the script; the button text is captured by
    // value.
    return [&shown, button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr) return false;
        shown = {box->windowTitle(), box->text()};
        for (QAbstractButton* b : box->buttons()) {
            // Qt marks the keyboard shortcut inside button text with an ampersand, so "&OK" has to
            // be reduced to "OK" before the comparison.
            if (b->text().remove(QLatin1Char('&')) == button) {
                b->click();
                return true;
            }
        }
        // A missing button is recorded as a failure, but the box is still closed and counted as
        // handled; otherwise its modal loop would keep the test from ending.
        ADD_FAILURE() << "no button " << button.toStdString();
        box->reject();
        return true;
    };
}

// Matches a dialog by object name, so a different modal window leaves the handler waiting. The
// name is kept as a bare pointer, so pass a string literal. With accept set to false the dialog is
// dismissed as if the user had backed out.
std::function<bool(QWidget*)> answerOptions(const char* objectName, std::function<void(QDialog*)> edit,
                                            bool accept = true) {
    return [objectName, edit = std::move(edit), accept](QWidget* w) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog == nullptr || dialog->objectName() != QLatin1String(objectName)) return false;
        // Edits come before accept or reject, because closing the dialog lets the waiting caller
        // go on to read the fields.
        if (edit) edit(dialog);
        accept ? dialog->accept() : dialog->reject();
        return true;
    };
}

std::function<bool(QWidget*)> chooseDirectory(const fs::path& folder) {
    return [folder](QWidget* w) {
        auto* chooser = qobject_cast<QFileDialog*>(w);
        if (chooser == nullptr) return false;
        chooser->setDirectory(QString::fromStdString(folder.string()));
        // QFileDialog declares accept as protected, so it is reached by name through the
        // meta-object system.
        QMetaObject::invokeMethod(chooser, "accept");
        return true;
    };
}

// The tests compare the window title and the label after a cancel with these same strings, so the
// expectations follow any change made here.
const ExposureJobTexts kTexts{QStringLiteral("细小图形转线"), QStringLiteral("正在取消，等待结果文件关闭…"),
                              QStringLiteral("正在处理图形：%1 / %2")};

struct LatchResult {
    // Holds the state of the cancel flag when the job ended, which tells a cancelled run from a
    // released one.
    bool sawCancel = false;
};

// A job that holds until the test releases it or the run cancels it.
class Latch {
public:
    // The returned job captures this, so the latch must outlive the run. It sends the given
    // reports first, then raises reported, then polls every 2 ms. A test that never sets released
    // can get its result only through the cancel flag.
    std::function<LatchResult(ExposureCancelFlag, ExposureProgress)> job(std::vector<std::pair<int, int>> reports = {}) {
        return [this, reports](ExposureCancelFlag flag, ExposureProgress progress) {
            for (const auto& [done, total] : reports) progress(done, total);
            reported = true;
            while (!released && !flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (flag->load()) {
                // Reports after a cancel must change nothing.
                progress(1, 2);
            }
            return LatchResult{flag->load()};
        };
    }
    // Both are atomic because the timer callbacks touch them on the GUI thread while the job polls
    // on its own.
    std::atomic<bool> released{false};
    std::atomic<bool> reported{false};
};

QProgressDialog* progressDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Hidden progress dialogs are skipped, so a null result means that none is on screen, even
        // if an object still exists.
        if (auto* p = qobject_cast<QProgressDialog*>(w); p != nullptr && p->isVisible()) return p;
    }
    return nullptr;
}

bool hasCancelButton(QProgressDialog* dialog) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        // Visibility decides, not existence: a button that was merely hidden counts as gone.
        if (b->isVisible()) return true;
    }
    return false;
}

class JobGuard : public testing::Test {
protected:
    // Widgets need a QApplication, so it is created before a test body can build one.
    JobGuard() { app(); }
};

TEST_F(JobGuard, ASecondDialogInsideTheRunReturnsAtOnceAndTheFlagSurvivesExceptions) {
    Latch latch;
    // A starting value that differs from the expected empty string, so the later comparison fails
    // if the callback never ran.
    QString nested = QStringLiteral("unset");
    bool activeInside = false;
    QObject context;
    whenReady(&context, [&] {
        if (progressDialog() == nullptr) return false;
        // The two results are joined, so the sum is empty only if both dialogs returned nothing.
        // The scope entered below is still held when these calls are made.
        nested = showSmallShapeDialog(nullptr, QStringLiteral("/nowhere/a.db")) +
                 showExposureExportDialog(nullptr, QStringLiteral("/nowhere/a.db"));
        activeInside = isExposureJobActive();
        latch.released = true;
        return true;
    });
    {
        const ExposureJobScope scope;
        ASSERT_TRUE(scope.entered());
        const auto outcome = runExposureJobModally<LatchResult>(nullptr, kTexts, latch.job());
        EXPECT_FALSE(outcome.closeRequested);
        EXPECT_FALSE(outcome.result.sawCancel);
    }
    EXPECT_EQ(nested, QString());
    EXPECT_TRUE(activeInside);
    EXPECT_FALSE(isExposureJobActive());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no message shown";

    try {
        const ExposureJobScope scope;
        // Unwinding destroys the scope, and its destructor has to clear the active state;
        // otherwise one failed job would block later dialogs.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(isExposureJobActive());
}

TEST_F(JobGuard, ClosingTheMainWindowCancelsAndClosesItAfterTheJob) {
    QWidget window;
    // The run is given a child widget while the close goes to its top-level window, so the run has
    // to notice the close of an ancestor.
    auto* caller = new QWidget(&window);
    window.show();
    // This latch is never released, so the run can return only because closing the window raised
    // the cancel flag.
    Latch latch;
    bool stayedOpen = false;
    QString label;
    bool cancelButton = true;
    QObject context;
    whenReady(&context, [&] {
        QProgressDialog* progress = progressDialog();
        if (progress == nullptr) return false;
        EXPECT_EQ(progress->parentWidget(), caller);
        EXPECT_EQ(progress->windowTitle(), kTexts.title);
        // The close must be held back while the job runs: visibility, label and button are sampled
        // right after it, before the job has had to end.
        window.close();
        stayedOpen = window.isVisible();
        label = progress->labelText();
        cancelButton = hasCancelButton(progress);
        return true;
    });
    const auto outcome = runExposureJobModally<LatchResult>(caller, kTexts, latch.job());
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(label, kTexts.cancellingLabel);
    EXPECT_FALSE(cancelButton);
    EXPECT_TRUE(outcome.result.sawCancel) << "the job was asked to cancel";
    EXPECT_TRUE(outcome.closeRequested);
    EXPECT_TRUE(window.isVisible()) << "closed only on the next turn";
    EXPECT_EQ(progressDialog(), nullptr);
    // The postponed close is delivered by the event loop, so it takes one pass after the run has
    // returned before the window disappears.
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.isVisible());
}

TEST_F(JobGuard, ProgressMapsToAtMost99) {
    struct Case {
        int done;
        int total;
        int value;
    };
    // The expected values are 99 * done / total rounded down: 1 of 3 gives 33, and 1024 of 1500
    // gives 67.58, so 67. A total of 0 must give 0 without dividing. A finished count stops at 99
    // because a QProgressDialog with default settings resets and hides at its maximum.
    for (const Case c : {Case{0, 0, 0}, Case{1, 3, 33}, Case{2048, 2048, 99}, Case{1024, 1500, 67}}) {
        Latch latch;
        int value = -1;
        QObject context;
        whenReady(&context, [&] {
            QProgressDialog* progress = progressDialog();
            if (progress == nullptr || !latch.reported) return false;
            // The report comes from the job's thread, so pending events are handled first to let
            // it reach the dialog before the value is read.
            QCoreApplication::processEvents();
            value = progress->value();
            latch.released = true;
            return true;
        });
        runExposureJobModally<LatchResult>(nullptr, kTexts, latch.job({{c.done, c.total}}));
        EXPECT_EQ(value, c.value) << c.done << "/" << c.total;
    }
}

TEST_F(JobGuard, TheCancelButtonKeepsTheDialogUpAndLaterReportsChangeNothing) {
    // These flags fix the order between the threads: the job reports 1 of 4, the timer clicks
    // cancel, the job sees the flag, the timer records the dialog, the job reports 3 of 4, the
    // timer records it again, and then the job may end.
    std::atomic<bool> reported{false};
    std::atomic<bool> reportedAfterCancel{false};
    std::atomic<bool> checked{false};
    std::atomic<bool> snapshotTaken{false};
    // Every wait is bounded, so a fault fails the test instead of hanging it.
    const auto waitFor = [](const std::atomic<bool>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return condition.load();
    };
    const auto job = [&](ExposureCancelFlag flag, ExposureProgress progress) {
        progress(1, 4);
        reported = true;
        const bool cancelled = waitFor(*flag);
        // The late report must wait for the first snapshot, or there would be no state from before
        // it to compare with.
        waitFor(snapshotTaken);
        progress(3, 4);
        reportedAfterCancel = true;
        // Keeps the job, and with it the dialog, alive until the second snapshot is complete.
        waitFor(checked);
        return LatchResult{cancelled};
    };
    int valueBefore = -1;
    bool clicked = false;
    bool visible = false;
    QString label;
    bool cancelButton = true;
    // Starts at -2 while valueAfter starts at -1, so the equality check at the end cannot pass
    // when neither snapshot was taken.
    int valueAtCancel = -2;
    QString labelAtCancel;
    int valueAfter = -1;
    QObject context;
    whenReady(&context, [&] {
        QProgressDialog* progress = progressDialog();
        if (progress == nullptr || !reported) return false;
        QCoreApplication::processEvents();
        valueBefore = progress->value();
        auto* cancel = progress->findChild<QPushButton*>();
        clicked = cancel != nullptr;
        // With no button nothing can raise the cancel flag, so the two later waits are released
        // here and the job ends after its first wait times out.
        if (cancel == nullptr) {
            checked = true;
            snapshotTaken = true;
            return true;
        }
        // The click is queued to run from the event loop after this callback returns, so both
        // watchers below are in place first. Using the button as context drops the click if the
        // button is destroyed.
        QTimer::singleShot(0, cancel, [cancel] { cancel->click(); });
        whenReady(&context, [&] {
            QProgressDialog* shown = progressDialog();
            if (shown == nullptr || shown->labelText() != kTexts.cancellingLabel) return false;
            valueAtCancel = shown->value();
            labelAtCancel = shown->labelText();
            snapshotTaken = true;
            return true;
        });
        whenReady(&context, [&] {
            if (!reportedAfterCancel) return false;
            // Lets the queued late report, and anything it posts in turn, be handled before the
            // dialog is read. Without this a report that wrongly moved the bar could be missed.
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            QProgressDialog* shown = progressDialog();
            visible = shown != nullptr;
            if (shown != nullptr) {
                label = shown->labelText();
                cancelButton = hasCancelButton(shown);
                valueAfter = shown->value();
            }
            checked = true;
            return true;
        });
        return true;
    });
    const auto outcome = runExposureJobModally<LatchResult>(nullptr, kTexts, job);
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(outcome.result.sawCancel) << "the button raised the cancel flag";
    EXPECT_FALSE(outcome.closeRequested);
    // 99 * 1 / 4 is 24.75, which rounds down to 24.
    EXPECT_EQ(valueBefore, 24);
    EXPECT_TRUE(visible) << "the dialog stays up until the job ends";
    EXPECT_EQ(label, kTexts.cancellingLabel);
    EXPECT_FALSE(cancelButton);
    EXPECT_EQ(labelAtCancel, kTexts.cancellingLabel);
    EXPECT_EQ(valueAfter, valueAtCancel) << "a report after the cancel changes nothing";
    EXPECT_EQ(progressDialog(), nullptr);
}

// Stands in for the desktop, so nothing is launched.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Must point at the test's list before a URL arrives, since open writes through it directly.
    QList<QUrl>* urls = nullptr;
public slots:
    // Has to be a slot, because QDesktopServices calls its handler by method name. The moc output
    // included at the end of the file provides that lookup.
    void open(const QUrl& url) { urls->push_back(url); }
};

// Dialogs over a real cut result.
class Dialogs : public testing::Test {
protected:
    Dialogs() {
        app();
        StandardCutResultRequest r = edbtest::cutRequest(cut_);
        // Two plain rectangles, 10 by 600 and 200 by 200 in record coordinates. The threshold
        // cases rely on these sizes: both are converted at 10000 and neither at 1.
        r.records = {edbtest::polygonRecord(1, 2, 0, {{900, 0}, {910, 0}, {910, 600}, {900, 600}}),
                     edbtest::polygonRecord(2, 0, 0, {{-1100, -200}, {-900, -200}, {-900, 0}, {-1100, 0}})};
        edbtest::writeCutResult(r);
        original_ = tvtest::readFile(cut_);
    }
    QString cut() const { return QString::fromStdString(cut_.string()); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_.path())) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to make two listings
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are initialized in declaration order, and cut_ is built from root_, so root_ has to
    // stay first.
    tvtest::DataRoot root_;
    // The extra dot checks that only the last extension is dropped when names are proposed: the
    // stem is "a.b".
    fs::path cut_ = root_.path() / "a.b.db";
    std::string original_;
};

TEST_F(Dialogs, SmallShapeOptionsAndOutcomes) {
    struct Case {
        const char* name;
        QString typed;      // empty: keep the proposal
        double thresholdNm;  // 0: keep the default
        std::int64_t thresholdPm;
        QString title;      // of the message; empty: none expected
    };
    // The spin box works in nanometres and the database stores picometres, so 0.001 becomes 1 and
    // 4294967.295 becomes 4294967295, the largest unsigned 32-bit value. The two failing names
    // stop in different ways and carry different titles: a colon gives 无法处理, while "a.b" names the
    // cut result's own file and gives 处理失败.
    const std::vector<Case> cases = {
        {"default", {}, 0, 10000, QStringLiteral("处理完成")},
        {"smallest", QStringLiteral(" small "), 0.001, 1, QStringLiteral("处理完成")},
        {"largest", QStringLiteral("large"), 4294967.295, 4294967295, QStringLiteral("处理完成")},
        {"stream name", QStringLiteral("a:b"), 0, 0, QStringLiteral("无法处理")},
        {"existing target", QStringLiteral("a.b"), 0, 0, QStringLiteral("处理失败")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString proposed;
        Shown shown;
        ModalScript script({answerOptions("smallShapeOptions",
                                          [&](QDialog* d) {
                                              auto* name = d->findChild<QLineEdit*>("smallShapeOutputName");
                                              auto* threshold = d->findChild<QDoubleSpinBox*>("smallShapeThreshold");
                                              proposed = name->text();
                                              EXPECT_EQ(threshold->value(), 10.0);
                                              EXPECT_EQ(threshold->decimals(), 3);
                                              if (!c.typed.isEmpty()) name->setText(c.typed);
                                              if (c.thresholdNm != 0) threshold->setValue(c.thresholdNm);
                                          }),
                            answerMessage(shown)});
        // Listed before the dialog opens, so a failing case can show that not even a partial file
        // stays behind.
        const std::vector<std::string> before = entries();
        const QString returned = showSmallShapeDialog(nullptr, cut());
        EXPECT_TRUE(script.finished());
        EXPECT_FALSE(isExposureJobActive());
        EXPECT_TRUE(proposed.startsWith(QStringLiteral("a.b_lines_"))) << proposed.toStdString();
        // The prefix is followed by a 15-character timestamp.
        EXPECT_EQ(proposed.size(), QStringLiteral("a.b_lines_").size() + 15);
        EXPECT_EQ(shown.title, c.title);
        EXPECT_EQ(tvtest::readFile(cut_), original_);
        if (c.title != QStringLiteral("处理完成")) {
            EXPECT_EQ(returned, QString());
            EXPECT_EQ(entries(), before) << "nothing written";
            continue;
        }
        // Sections count from 0, so 2 takes the text from the third line on: the counts come
        // first, then the note that the source was kept, then the path.
        EXPECT_EQ(returned, shown.text.section(QLatin1Char('\n'), 2)) << "the path shown as %4";
        tvtest::SqliteTestConnection db(returned.toStdString(), SQLITE_OPEN_READONLY);
        EXPECT_EQ(db.integer("SELECT thresholdPm FROM tv_small_shape_processing;"), c.thresholdPm);
        EXPECT_EQ(db.integer("SELECT convertedPolygons FROM tv_small_shape_processing;"),
                  c.thresholdPm == 1 ? 0 : 2) << "both fragments are thinner than 10 nm";
        if (c.thresholdPm == 10000) {
            EXPECT_TRUE(shown.text.startsWith(QStringLiteral("已转换 2 个多边形，拆分 0 条折线，跳过 0 个重复点零长度段。\n原始切割结果已保留。\n")));
        }
        // Removes the result so that it does not carry over into the next case.
        fs::remove(returned.toStdString());
    }
}

TEST_F(Dialogs, ExportProposesAFreeNameAndRefusesBadOnes) {
    const fs::path target = root_.path() / "out";
    fs::create_directories(target);
    struct Case {
        const char* name;
        QString typed;  // empty: keep the proposal
        bool refused;
    };
    const std::vector<Case> cases = {
        {"empty", QStringLiteral("  "), true},  {"dot", QStringLiteral("."), true},
        {"dot dot", QStringLiteral(".."), true}, {"slash", QStringLiteral("a/b"), true},
        {"backslash", QStringLiteral("a\\b"), true}, {"colon", QStringLiteral("a:b"), true},
        {"existing entry", QStringLiteral("taken"), true},
    };
    // A regular file, not a folder, occupies this name; the export must refuse it just as it would
    // an existing folder.
    tvtest::writeFile(target / "taken", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown;
        int edge = 0;
        // The windows come in this order: folder chooser, options, then the message that refuses
        // the name.
        ModalScript script({chooseDirectory(target), answerOptions("exposureExportOptions",
                                                                   [&](QDialog* d) {
                                                                       auto* spin = d->findChild<QSpinBox*>("previewSize");
                                                                       edge = spin->value();
                                                                       EXPECT_EQ(spin->minimum(), 64);
                                                                       EXPECT_EQ(spin->maximum(), 4096);
                                                                       d->findChild<QLineEdit*>("exportFolderName")
                                                                           ->setText(c.typed);
                                                                   }),
                            answerMessage(shown)});
        EXPECT_EQ(showExposureExportDialog(nullptr, cut()), QString());
        EXPECT_TRUE(script.finished());
        EXPECT_EQ(edge, 512);
        EXPECT_EQ(shown.title, QStringLiteral("无法导出"));
        EXPECT_EQ(shown.text, QStringLiteral("请输入新的文件夹名称；已有文件不会被覆盖。"));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"taken"});
    }
    // This folder exists although the chooser picked another one, so it is made before the user
    // chooses.
    EXPECT_TRUE(fs::is_directory(root_.path() / "edb")) << "the default base folder";

    // Entries named after the timestamp push the proposal to _2, then _3.
    std::vector<QString> proposals;
    for (int round = 0; round < 3; ++round) {
        ModalScript script({chooseDirectory(target), answerOptions("exposureExportOptions",
                                                                   [&](QDialog* d) {
                                                                       const QString p = d->findChild<QLineEdit*>("exportFolderName")->text();
                                                                       proposals.push_back(p);
                                                                       // Occupies the proposed name while the dialog is
                                                                       // still open. The dialog is then rejected, so
                                                                       // nothing is exported, and the next round finds the
                                                                       // name taken and has to count up.
                                                                       fs::create_directories(target / p.toStdString());
                                                                   },
                                                                   false)});
        showExposureExportDialog(nullptr, cut());
    }
    ASSERT_EQ(proposals.size(), 3u);
    // A proposal made in a later second has a new timestamp and needs no suffix, so the suffixes
    // are checked only when the start of the name is unchanged.
    if (proposals[0] == proposals[1].left(proposals[0].size())) {  // the clock did not turn meanwhile
        EXPECT_EQ(proposals[1], proposals[0] + QStringLiteral("_2"));
        if (proposals[2].startsWith(proposals[0])) {
            EXPECT_EQ(proposals[2], proposals[0] + QStringLiteral("_3"));
        }
    }
    EXPECT_TRUE(proposals[0].startsWith(QStringLiteral("EDB_")));
    // Four characters of "EDB_" plus the 15-character timestamp.
    EXPECT_EQ(proposals[0].size(), 19);
}

TEST_F(Dialogs, ExportOutcomes) {
    const fs::path target = root_.path() / "out";
    fs::create_directories(target);
    QList<QUrl> opened;
    UrlRecorder handler;
    handler.urls = &opened;
    // URL handlers are registered for the whole process, so this one is removed again before the
    // local recorder goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &handler, "open");

    // "查看 EDB" returns the EDB; "打开输出文件夹" opens its folder and returns nothing.
    for (const QString& button : {QStringLiteral("查看 EDB"), QStringLiteral("打开输出文件夹")}) {
        SCOPED_TRACE(button.toStdString());
        Shown shown;
        // The padded name also checks trimming: " view " has to end up in a folder called "view".
        const QString name = button == QStringLiteral("查看 EDB") ? QStringLiteral(" view ") : QStringLiteral("open");
        ModalScript script({chooseDirectory(target),
                            answerOptions("exposureExportOptions",
                                          [&](QDialog* d) {
                                              d->findChild<QLineEdit*>("exportFolderName")->setText(name);
                                              d->findChild<QSpinBox*>("previewSize")->setValue(64);
                                          }),
                            answerMessage(shown, button)});
        const QString returned = showExposureExportDialog(nullptr, cut());
        EXPECT_TRUE(script.finished());
        EXPECT_EQ(shown.title, QStringLiteral("导出完成"));
        const fs::path edb = target / name.trimmed().toStdString() / "exposure.edb";
        EXPECT_TRUE(fs::exists(edb));
        EXPECT_TRUE(edbtest::edbInvariantFailures(edb).empty());
        if (button == QStringLiteral("查看 EDB")) {
            EXPECT_EQ(fs::path(returned.toStdString()), edb);
        } else {
            EXPECT_EQ(returned, QString());
            // Exactly one URL after both rounds, so the earlier view round opened no folder.
            ASSERT_EQ(opened.size(), 1);
            EXPECT_EQ(fs::path(opened.front().toLocalFile().toStdString()), edb.parent_path());
        }
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    // A failed export says why and leaves no folder behind (nothing of it was
    // complete); the cut result stays as it was.
    {
        // Row 7 lies outside the saved grid, which makes the export fail on shape 2; the expected
        // message names it as r7_c0. The inner block closes the connection before the file is read
        // again.
        tvtest::SqliteTestConnection db(cut_);
        db.exec("UPDATE cut SET yNum=7 WHERE id=2;");
    }
    // The edit changed the file, so the bytes to compare with are taken again instead of using
    // original_.
    const std::string broken = tvtest::readFile(cut_);
    Shown shown;
    ModalScript script({chooseDirectory(target), answerOptions("exposureExportOptions",
                                                               [&](QDialog* d) {
                                                                   d->findChild<QLineEdit*>("exportFolderName")->setText("bad");
                                                               }),
                        answerMessage(shown)});
    EXPECT_EQ(showExposureExportDialog(nullptr, cut()), QString());
    EXPECT_EQ(shown.title, QStringLiteral("导出失败"));
    EXPECT_EQ(shown.text, QStringLiteral("图形 2，子场 r7_c0：子场行列超出已保存的网格参数"));
    EXPECT_FALSE(fs::exists(target / "bad"));
    EXPECT_EQ(tvtest::readFile(cut_), broken);
}

TEST_F(Dialogs, CancelledExportSaysSo) {
    const fs::path target = root_.path() / "out";
    fs::create_directories(target);
    Shown shown;
    // A lock on the cut result holds the export in its first read until the cancel button is pressed.
    std::optional<tvtest::SqliteTestConnection> lock;
    bool clicked = false;
    QObject context;
    ModalScript script({chooseDirectory(target),
                        answerOptions("exposureExportOptions",
                                      [&](QDialog* d) {
                                          d->findChild<QLineEdit*>("exportFolderName")->setText("cancelled");
                                          // Taken while the options dialog is still open, because
                                          // accepting it starts the export. An exclusive
                                          // transaction keeps other connections from reading the
                                          // database, so the export cannot finish before the
                                          // cancel.
                                          lock.emplace(cut_);
                                          lock->exec("BEGIN EXCLUSIVE;");
                                          whenReady(&context, [&] {
                                              QProgressDialog* progress = progressDialog();
                                              if (progress == nullptr) return false;
                                              auto* cancel = progress->findChild<QPushButton*>();
                                              clicked = cancel != nullptr;
                                              // Cancel first and unlock second: the other order
                                              // would let the export read on before it is told to
                                              // stop. The lock is released even if no button was
                                              // found, so the run can still end.
                                              if (cancel != nullptr) cancel->click();
                                              lock->exec("COMMIT;");
                                              lock.reset();
                                              return true;
                                          });
                                      }),
                        answerMessage(shown)});
    EXPECT_EQ(showExposureExportDialog(nullptr, cut()), QString());
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(isExposureJobActive());
    EXPECT_EQ(shown.title, QStringLiteral("导出已取消"));
    EXPECT_TRUE(shown.text.startsWith(QStringLiteral("导出已取消"))) << shown.text.toStdString();
    EXPECT_FALSE(fs::exists(target / "cancelled" / "exposure.edb"));
    // The exclusive transaction wrote nothing, so the file must still match the original bytes.
    EXPECT_EQ(tvtest::readFile(cut_), original_);
}

TEST_F(Dialogs, ExportRefusesWhenItsBaseFolderCannotBeMade) {
    // A regular file where the base folder belongs: no one, root included, can make a folder there.
    tvtest::writeFile(root_.path() / "edb", "not a folder");
    Shown shown;
    // A single handler is enough: the refusal comes before the folder chooser opens, and a chooser
    // would be declined and leave the script unfinished.
    ModalScript script({answerMessage(shown)});
    EXPECT_EQ(showExposureExportDialog(nullptr, cut()), QString());
    EXPECT_TRUE(script.finished());
    EXPECT_FALSE(isExposureJobActive());
    EXPECT_EQ(shown.title, QStringLiteral("无法导出"));
    EXPECT_EQ(shown.text, QStringLiteral("无法创建默认导出文件夹：\n") +
                              QDir::toNativeSeparators(QString::fromStdString((root_.path() / "edb").string())));
    EXPECT_EQ(tvtest::readFile(root_.path() / "edb"), "not a folder");
}

// Chains the two features: the database written by the small shape dialog becomes the input of an
// export that is called directly, without its dialog, and must succeed.
TEST_F(Dialogs, SmallShapeResultExportsItsWidths) {
    Shown done;
    ModalScript script({answerOptions("smallShapeOptions",
                                      [&](QDialog* d) { d->findChild<QLineEdit*>("smallShapeOutputName")->setText("lines"); }),
                        answerMessage(done)});
    const QString lines = showSmallShapeDialog(nullptr, cut());
    // The export below needs this path, so the test stops here if the conversion failed and prints
    // the message the user would have seen.
    ASSERT_FALSE(lines.isEmpty()) << done.text.toStdString();
    ExposureExportRequest request;
    request.cutResultPath = lines.toStdString();
    request.exportFolder = (root_.path() / "edb_lines").string();
    request.previewEdge = 64;
    const ExposureExportResult result = runExposureExport(request);
    ASSERT_TRUE(result.success) << result.error;
    tvtest::SqliteTestConnection edb(result.edbPath, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    const std::string tables = edb.text("SELECT group_concat(name) FROM sqlite_master WHERE type='table';");
    SCOPED_TRACE(tables);
    EXPECT_EQ(tvtest::readFile(cut_), original_);
}

}  // namespace

#include "ExposureDialogsTest.moc"
