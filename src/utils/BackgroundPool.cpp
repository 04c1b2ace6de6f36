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
