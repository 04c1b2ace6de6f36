/*
 * Polls every 5 ms for a modal message box, records it as a question and closes it through a
 * button or a reject.
 */
#include "ModalResponder.h"

#include <QAbstractButton>
#include <QApplication>

namespace tvtest {

ModalResponder::ModalResponder(std::vector<QMessageBox::StandardButton> answers, BeforeAnswer before)
    : answers_(std::move(answers)), before_(std::move(before)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_.start();
}

ModalResponder::~ModalResponder() { timer_.stop(); }

void ModalResponder::poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box == answered_.data() || !box->isVisible()) return;
    // Set before the callback and the click, since either may run an event loop in which the timer
    // fires on this box again.
    answered_ = box;
    Question question{box->windowTitle(), box->text(), QMessageBox::NoButton};
    // The number of questions recorded so far is the index of the next answer.
    if (questions_.size() < answers_.size()) question.answer = answers_[questions_.size()];
    questions_.push_back(question);
    if (before_) before_(*box);
    QAbstractButton* button =
        question.answer != QMessageBox::NoButton ? box->button(question.answer) : box->escapeButton();
    if (button != nullptr) {
        button->click();
    } else {
        box->reject();
    }
}

}  // namespace tvtest
