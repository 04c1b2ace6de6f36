#pragma once

// The comparison dialog's fixtures: the three-layer workspace database "chip"
// of the cut-job tests with its layer 1 cut by the runner, the cut result's
// index entry, SQL on either file, an event-loop spin and a script that
// answers the modal windows a call opens, one handler per window in order.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CutJobFixture.h"
#include "WorkflowFixture.h"
#include "workflow/CutJobRunner.h"
#include "workflow/EBWComparisonDialog.h"
#include "workspace/WorkspaceScan.h"

namespace comparisontest {

// Runs the event loop until done holds; false after the limit, which only
// keeps a broken build from hanging.
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void spin(int ms) { spinUntil([] { return false; }, ms); }

// Answers the modal windows in order; a handler returns false for a window
// it does not expect yet.
class ModalScript : public QObject {
public:
    using Handler = std::function<bool(QWidget*)>;
    explicit ModalScript(std::vector<Handler> handlers) : handlers_(handlers.begin(), handlers.end()) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || handled_.contains(modal) || handlers_.empty()) return;
            if (handlers_.front()(modal)) {
                handled_.push_back(modal);
                handlers_.pop_front();
            }
        });
        timer->start(5);
    }
    bool finished() const { return handlers_.empty(); }

private:
    std::deque<Handler> handlers_;
    QList<QPointer<QWidget>> handled_;
};

// The cut job fixture with chip_Layer_1 cut over the whole area into
// "chip_Layer_1_cut" on a thread of its own, as the panel's job does.
class ComparisonTest : public cutjobtest::CutJobTest {
public:
    void SetUp() override {
        wftest::app();
        CutJobTest::SetUp();
        cut(task(1, "chip_Layer_1_cut"));
        ASSERT_TRUE(readCutResultEntry(cutPath, cutEntry));
    }

    void cut(const CutTask& t) {
        CutJobRunner runner({t}, &sink, "chip", std::make_shared<std::atomic<bool>>(false));
        const ConversionResult r = runner.run();
        ASSERT_EQ(r.errorCode, 0) << r.toMessage();
        cutPath = resultPath(t.targetTable);
    }

    static void exec(const std::string& file, const std::string& sql) {
        tvtest::SqliteTestConnection db(file);
        db.exec(sql);
    }

    std::string cutPath;
    DBIndexEntry cutEntry;
};

// The one comparison dialog that is a child of parent, or null.
inline EBWComparisonDialog* dialogOf(QWidget& parent) {
    const auto dialogs = parent.findChildren<EBWComparisonDialog*>(QString(), Qt::FindDirectChildrenOnly);
    return dialogs.size() == 1 ? dialogs.front() : nullptr;
}

}  // namespace comparisontest
