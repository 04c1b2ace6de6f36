#include "utils/BackgroundPool.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

QThreadPool& backgroundPool() {
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(QThread::idealThreadCount());
        // Jobs still queued or running when the application object goes hold
        // pointers into it; finish them there, as the global pool's jobs are.
        qAddPostRoutine([] { backgroundPool().waitForDone(); });
        return made;
    }();
    return *pool;
}

QThreadPool& memoryReleasePool() {
    // Never deleted, and never waited for: its threads may still be freeing
    // while the process's static objects go, and end with the process.
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(QThread::idealThreadCount());
        return made;
    }();
    return *pool;
}
