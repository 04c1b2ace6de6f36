#pragma once

// The offscreen application of the panel tests and a recorder that writes
// every signal of a model into one list, so that tests can assert the order
// of resets, layer signals and dataChanged.

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "CanvasHostTestSupport.h"

namespace paneltest {

// One offscreen application for the whole binary, shared with the tab
// fixtures.
using hosttest::app;

inline std::unique_ptr<QAbstractItemModelTester> fatalTester(QAbstractItemModel* model) {
    return std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
}

// The model's structural signals as words ("reset", "changed 0 0 1 2", ...),
// plus whatever the test appends from its own connections.
class SignalLog {
public:
    explicit SignalLog(QAbstractItemModel* model) {
        connections_ << QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, [this] { events.push_back("beginReset"); });
        connections_ << QObject::connect(model, &QAbstractItemModel::modelReset, [this] { events.push_back("reset"); });
        connections_ << QObject::connect(model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& a, const QModelIndex& b, const QList<int>& roles) {
                             events.push_back("changed " + std::to_string(a.row()) + " " + std::to_string(a.column()) +
                                              " " + std::to_string(b.row()) + " " + std::to_string(b.column()) +
                                              (roles.isEmpty() ? "" : " roles"));
                         });
        connections_ << QObject::connect(model, &QAbstractItemModel::rowsMoved, [this] { events.push_back("moved"); });
        connections_ << QObject::connect(model, &QAbstractItemModel::layoutChanged, [this] { events.push_back("layout"); });
    }
    ~SignalLog() {
        for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
    }
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;

    std::vector<std::string> events;

private:
    QList<QMetaObject::Connection> connections_;
};

}  // namespace paneltest
