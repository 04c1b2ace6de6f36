#pragma once

// Answers the modal windows of one step of a main-window test in order: each
// handler takes the modal widget it expects and returns true, or false to let
// it pass (a progress dialog). A message box no handler takes is recorded and
// closed with its escape button, so a surprise ends the step instead of
// hanging it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

namespace windowtest {

class ModalSteps : public QObject {
public:
    using Step = std::function<bool(QWidget*)>;
    explicit ModalSteps(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start(5);
    }
    bool finished() const { return steps_.empty(); }
    std::size_t left() const { return steps_.size(); }
    // One more step after the others.
    void append(Step step) { steps_.push_back(std::move(step)); }
    // Stops answering: later boxes belong to steps of their own.
    void stop() { timer_.stop(); }
    QStringList unexpected;

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible() || handled_.contains(modal)) return;
        if (!steps_.empty() && steps_.front()(modal)) {
            handled_ << QPointer<QWidget>(modal);
            steps_.pop_front();
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            handled_ << QPointer<QWidget>(modal);
            unexpected << box->windowTitle() + QLatin1Char('|') + box->text();
            box->reject();
        }
    }
    std::deque<Step> steps_;
    QList<QPointer<QWidget>> handled_;
    QTimer timer_;
};

// A message box titled `title`: records its text and clicks the button
// whose text is `button`.
inline ModalSteps::Step clickInBox(const QString& title, const QString& button, QString* text = nullptr) {
    return [=](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || box->windowTitle() != title) return false;
        if (text != nullptr) *text = box->text();
        for (QAbstractButton* b : box->buttons()) {
            if (b->text().remove(QLatin1Char('&')) == button) {
                b->click();
                return true;
            }
        }
        ADD_FAILURE() << "no button " << button.toStdString() << " in " << title.toStdString();
        box->reject();
        return true;
    };
}

}  // namespace windowtest
