#pragma once

// Makes sure only one instance of the program runs on the machine: a marker segment of shared
// memory, checked and created under a system semaphore so that of several processes started at
// the same moment exactly one finds no marker.

#include <QSharedMemory>
#include <QString>

class SingleInstanceGuard
{
public:
    // The fixed reverse-domain identifier of the product; the key text of both system objects.
    static const char *const applicationId;

    explicit SingleInstanceGuard(const QString &key);
    ~SingleInstanceGuard();

    SingleInstanceGuard(const SingleInstanceGuard &) = delete;
    SingleInstanceGuard &operator=(const SingleInstanceGuard &) = delete;

    bool acquired = false;
    QSharedMemory memory;
};
