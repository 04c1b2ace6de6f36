#include "display/ShapeSourceKeyStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "db/TvDBUtils.h"
#include "display/ShapePropertySave.h"

namespace {

// Files whose keys are kept: the layouts a user goes back and forth between.
constexpr std::size_t kFilesKept = 2;

QThreadPool& pool(bool idle) {
    static QThreadPool* const idlePool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(1);
        // Idle priority: an open measured on one core is not slowed by a read
        // that only takes the cycles nothing else wants.
        made->setThreadPriority(QThread::IdlePriority);
        return made;
    }();
    static QThreadPool* const wantedPool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(1);
        return made;
    }();
    return idle ? *idlePool : *wantedPool;
}

// A writer holding the file is waited for, as long as SpatiaLite's
// connections wait, unless the read is cancelled meanwhile.
int waitUnlessCancelled(void* cancelled, int attempts) {
    if (static_cast<const std::atomic<bool>*>(cancelled)->load() || attempts >= 500) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 1;
}

}  // namespace

struct ShapeSourceKeyStore::Read {
    QString path;
    QString stamp;  // the file's state before it was read
    std::atomic<bool> cancelled{false};
    std::atomic<bool> pause{false};
    // GUI thread.
    bool wanted = false;
    bool onIdle = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> listeners;
    // The worker running it (one at a time).
    ScopedSpatialiteDb db;
    std::unique_ptr<ShapeSourceKeys::Reading> reading;
    ShapeSourceKeys::Read outcome = ShapeSourceKeys::Read::Failed;
    std::shared_ptr<const ShapeSourceKeys> keys;
};

ShapeSourceKeyStore::ShapeSourceKeyStore() = default;

ShapeSourceKeyStore& ShapeSourceKeyStore::instance() {
    static ShapeSourceKeyStore store;
    return store;
}

QString ShapeSourceKeyStore::fileStamp(const QString& path) {
    QString stamp;
    for (const QString& file : {path, path + QStringLiteral("-wal")}) {
        const QFileInfo info(file);
        stamp += QStringLiteral("%1:%2;").arg(info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1).arg(info.size());
    }
    return stamp;
}

bool ShapeSourceKeyStore::request(const QString& path, Urgency urgency, QObject* receiver, std::function<void()> done) {
    const QString stamp = fileStamp(path);
    std::erase_if(known_, [&](const Known& k) { return k.path == path && k.stamp != stamp; });
    if (std::any_of(known_.begin(), known_.end(), [&](const Known& k) { return k.path == path; })) return false;
    std::shared_ptr<Read> read;
    for (auto it = running_.begin(); it != running_.end();) {
        if ((*it)->path != path) {
            ++it;
        } else if ((*it)->stamp != stamp) {
            (*it)->cancelled.store(true);
            it = running_.erase(it);
        } else {
            read = *it++;
        }
    }
    if (!read) {
        read = std::make_shared<Read>();
        read->path = path;
        read->stamp = stamp;
        read->wanted = urgency == Urgency::Wanted;
        running_.push_back(read);
        start(read, !read->wanted);
    } else if (urgency == Urgency::Wanted && !read->wanted) {
        read->wanted = true;
        // Goes on at normal priority from where it paused.
        if (read->onIdle) read->pause.store(true);
    }
    if (done) read->listeners.emplace_back(receiver, std::move(done));
    return true;
}

void ShapeSourceKeyStore::start(const std::shared_ptr<Read>& read, bool idle) {
    read->onIdle = idle;
    QObject* context = QCoreApplication::instance();
    if (context != stopsWith_) {
        // The workers post their answers to the application: they are done
        // before it goes.
        stopsWith_ = context;
        qAddPostRoutine([] { ShapeSourceKeyStore::instance().stopAll(); });
    }
    pool(idle).start([this, read, context] {
        {
            // A save of the file fails at once on the read's lock: it stops
            // the read (the keys of a file about to change are of no use)
            // and waits until the read has let go. A pause lets go of the
            // lock, so the turn is taken again when the read goes on.
            const SaveYieldingRead turn(read->path, &read->cancelled);
            if (!turn.entered()) read->cancelled.store(true);
            if (!read->reading && !read->cancelled.load()) {
                // One thread reads through the connection at a time: it needs
                // no mutex of its own.
                if (read->db.open(read->path.toStdString(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)) {
                    sqlite3_busy_handler(read->db.handle, waitUnlessCancelled, &read->cancelled);
                    read->reading = std::make_unique<ShapeSourceKeys::Reading>(read->db.handle);
                }
            }
            read->outcome = ShapeSourceKeys::Read::Failed;
            if (read->cancelled.load()) {
                read->outcome = ShapeSourceKeys::Read::Stopped;
            } else if (read->reading) {
                read->outcome = read->reading->run(&read->cancelled, &read->pause);
            }
            if (read->outcome != ShapeSourceKeys::Read::Paused) {
                if (read->reading) read->keys = read->reading->keys();
                read->reading.reset();
                read->db.close();
            }
        }
        QMetaObject::invokeMethod(context, [this, read] { ended(read); }, Qt::QueuedConnection);
    });
}

void ShapeSourceKeyStore::ended(const std::shared_ptr<Read>& read) {
    const auto it = std::find(running_.begin(), running_.end(), read);
    if (it == running_.end()) return;  // cancelled meanwhile
    if (read->outcome == ShapeSourceKeys::Read::Paused) {
        read->pause.store(false);
        start(read, false);
        return;
    }
    running_.erase(it);
    // Kept only for the file it was read from; a write meanwhile asks for
    // another read at the next request.
    if (read->outcome != ShapeSourceKeys::Read::Stopped && fileStamp(read->path) == read->stamp) {
        std::erase_if(known_, [&](const Known& k) { return k.path == read->path; });
        known_.push_back({read->path, read->stamp, std::move(read->keys)});
        if (known_.size() > kFilesKept) known_.erase(known_.begin());
    }
    for (auto& [receiver, done] : std::exchange(read->listeners, {})) {
        if (receiver) done();
    }
}

std::shared_ptr<const ShapeSourceKeys> ShapeSourceKeyStore::keys(const QString& path) const {
    for (const Known& k : known_) {
        if (k.path == path) return k.stamp == fileStamp(path) ? k.keys : nullptr;
    }
    return nullptr;
}

bool ShapeSourceKeyStore::isReading(const QString& path) const {
    return std::any_of(running_.begin(), running_.end(), [&](const auto& read) { return read->path == path; });
}

void ShapeSourceKeyStore::stopAll() {
    for (const std::shared_ptr<Read>& read : running_) read->cancelled.store(true);
    running_.clear();
    pool(true).waitForDone();
    pool(false).waitForDone();
}
