#pragma once

// Answers the modal message boxes a widget test runs into. While it lives, a
// timer looks at QApplication::activeModalWidget(); every new QMessageBox gets
// the next answer of the list (by standard button), after an optional step
// that may change the world first (switch the active tab, close a window).
// Boxes beyond the list are answered with their escape button, so a test
// never hangs on an unexpected question.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

namespace tvtest {

class ModalResponder : public QObject {
public:
    struct Question {
        QString title;
        QString text;
        QMessageBox::StandardButton answer = QMessageBox::NoButton;
    };
    using BeforeAnswer = std::function<void(QMessageBox& box)>;

    explicit ModalResponder(std::vector<QMessageBox::StandardButton> answers, BeforeAnswer before = {});
    ~ModalResponder() override;

    // Every box seen so far, in order, with the answer it got.
    const std::vector<Question>& questions() const { return questions_; }

private:
    void poll();

    std::vector<QMessageBox::StandardButton> answers_;
    BeforeAnswer before_;
    std::vector<Question> questions_;
    QPointer<QMessageBox> answered_;
    QTimer timer_;
};

}  // namespace tvtest
