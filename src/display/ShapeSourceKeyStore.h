#pragma once

// The shape source keys of database files (ShapeSourceKeys), read once per
// state of a file and shared in the process: a tab begins the read as it
// opens a GDS layout's database, on a thread of idle priority, so that the
// keys are known by the time the layout is drawn without taking the core
// the open needs; the selected-shape panel asks for them once it shows the
// database, and a read still running then goes on at normal priority. A
// save of the file in this process stops a read of it (whose lock would
// fail the save) and waits until it let go; the read also lets go of the
// file every few thousand rows, for writers that wait.
// GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "display/ShapeProperties.h"

class ShapeSourceKeyStore {
public:
    static ShapeSourceKeyStore& instance();

    enum class Urgency { Background, Wanted };
    // Begins a read of the keys of path unless they are known, or being
    // read, for the file as it now is (a read of an older state is
    // cancelled). Wanted raises a read begun in the background to normal
    // priority. True while the read runs: then done is called on the GUI
    // thread once it ended, unless receiver is gone.
    bool request(const QString& path, Urgency urgency, QObject* receiver = nullptr, std::function<void()> done = {});
    // The keys of path read from the file as it now is; null when they are
    // not known, or the file's columns leave every shape to the search.
    std::shared_ptr<const ShapeSourceKeys> keys(const QString& path) const;
    bool isReading(const QString& path) const;
    // Cancels every read and waits for the workers (the end of the process).
    void stopAll();

    // The state of a database file as far as a reader can tell: a write
    // changes the file or its write-ahead log.
    static QString fileStamp(const QString& path);

private:
    ShapeSourceKeyStore();
    struct Read;
    struct Known {
        QString path;
        QString stamp;
        std::shared_ptr<const ShapeSourceKeys> keys;
    };
    void start(const std::shared_ptr<Read>& read, bool idle);
    void ended(const std::shared_ptr<Read>& read);

    std::vector<std::shared_ptr<Read>> running_;
    std::vector<Known> known_;  // the newest last
    QObject* stopsWith_ = nullptr;  // the application whose end stops the reads
};
