#pragma once

// The base of every test class: a Qt warning (qWarning, qCritical) that the test did not declare
// with QTest::ignoreMessage fails the test function during which it came, whatever thread gave
// it. Qt Test itself only prints such warnings, so a fault that Qt reports that way (a timer id
// that is not valid, a signal connected to nothing) would pass unseen.
//
// Qt Test finds initTestCase(), init(), cleanup() and cleanupTestCase() through the meta-object,
// so a test class that has its own must call the one of this class in it: initTestCase() and
// init() first, cleanup() and cleanupTestCase() last. Warnings of child processes are not seen.

#include <QObject>

class TestCase : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

protected slots:
    // Start watching (Qt Test installs its own message handler when the run starts, and this one
    // passes every message on to it, so QTest::ignoreMessage keeps working).
    void initTestCase();
    // Fails on warnings that came outside any test function (initTestCase, or after a cleanup).
    void init();
    // Fails on warnings that came during the test function, its init and its cleanup.
    void cleanup();
    void cleanupTestCase();
};
