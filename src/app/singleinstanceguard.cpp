#include "app/singleinstanceguard.h"

#include <QDebug>
#include <QSystemSemaphore>

const char *const SingleInstanceGuard::applicationId = "com.velmora.ostrivo";

SingleInstanceGuard::SingleInstanceGuard(const QString &key)
    : memory(QStringLiteral("%1.memory").arg(key))
{
    QSystemSemaphore semaphore(QStringLiteral("%1.semaphore").arg(key), 1);
    if (semaphore.error() != QSystemSemaphore::NoError)
        qDebug() << "System semaphore" << semaphore.key() << "error:" << semaphore.errorString();
    else
        qDebug() << "System semaphore" << semaphore.key();
    semaphore.acquire();
    {
        // A process that was killed leaves its segment behind with nobody attached; attaching and
        // detaching once lets the last detach remove it, so a stale marker never blocks a start.
        QSharedMemory stale(memory.key());
        if (stale.attach())
            stale.detach();
    }
    if (!memory.attach(QSharedMemory::ReadWrite)) {
        acquired = true;
        memory.create(1, QSharedMemory::ReadWrite);
    }
    semaphore.release();
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    if (memory.isAttached())
        memory.detach();
}
