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

// Runs a test object as QTest::qExec does. With OSTRIVO_TEST_PART=i/n in the environment it runs
// only every n-th test function from the i-th (counted from 1, in the order of the class), so that
// CTest can run a long test in parts side by side (ostrivo_test's PARTS); the functions named on
// the command line, if any, are run as given.
int execTestParts(QObject *test, int argc, char **argv);

// QTEST_GUILESS_MAIN for a test that CTest runs in parts.
#define OSTRIVO_TEST_GUILESS_MAIN(TestObject)                                                                  \
    int main(int argc, char *argv[])                                                                           \
    {                                                                                                          \
        QCoreApplication app(argc, argv);                                                                      \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                               \
        TestObject tc;                                                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                                                             \
        return execTestParts(&tc, argc, argv);                                                                 \
    }
